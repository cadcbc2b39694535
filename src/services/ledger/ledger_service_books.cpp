// Book activation, the posting configuration, the lock date and the opening balances.
#include <algorithm>

#include "config/chart_templates.h"
#include "services/accounting/accounting_export_service.h"
#include "services/ledger/ledger_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;

// The key is looked up in the export settings and in their defaults, the role is written under
// posting. The names differ for two rows: vat feeds output_vat and irpf feeds irpf_receivable.
struct ExportRole {
  const char* key;
  const char* role;
};
// Which account of the accounting-export settings feeds which posting role.
constexpr std::array<ExportRole, 6> EXPORT_ROLES = {{{"customers", "customers"},
                                                     {"sales", "sales"},
                                                     {"vat", "output_vat"},
                                                     {"irpf", "irpf_receivable"},
                                                     {"cash", "cash"},
                                                     {"bank", "bank"}}};

// The roles a payment method may point to; validate_config reports bad_role for others.
constexpr std::array<std::string_view, 3> TREASURY_ROLES = {"cash", "bank", "stripe_clearing"};
// Configuration maps whose values are account codes, each checked against the postable accounts.
constexpr std::array<const char*, 4> CODE_MAPS = {"sales_by_rate", "vat_by_rate", "recargo_by_rate",
                                                  "categories"};

// Null and other values that truthy rejects become empty text, which the callers read as no code
// given.
std::string trimmed_text(const json& value) {
  return utils::truthy(value) ? utils::strip(ledger_text(value)) : "";
}

// The (key, value) pairs of a map, or of a list of pairs; nothing for an empty value.
std::vector<std::pair<std::string, json>> entries_of(const json& value, const char* name) {
  std::vector<std::pair<std::string, json>> out;
  if (!utils::truthy(value)) return out;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) out.emplace_back(key, item);
  } else if (value.is_array()) {
    for (const json& pair : value) {
      // Malformed structure is thrown as invalid_argument, unlike a wrong account, which
      // validate_config collects in its error map. In a list of pairs a repeated key is kept here,
      // and the later pair overwrites the earlier once the caller builds its map.
      if (!pair.is_array() || pair.size() != 2) {
        throw std::invalid_argument(std::string(name) + " holds an entry that is not a pair");
      }
      out.emplace_back(ledger_text(pair[0]), pair[1]);
    }
  } else {
    throw std::invalid_argument(std::string(name) + " is not a map");
  }
  return out;
}

// digits as an integer: 0 when empty, numbers cut toward zero, whole decimal text; else -1.
int64_t digits_of(const json& value) {
  // The -1 for unreadable input is neither 0 nor within 6 to 12, so validate_config reports it as
  // digits_range without a test of its own.
  if (!utils::truthy(value)) return 0;
  if (value.is_number() || value.is_boolean()) return utils::to_int(value).value_or(-1);
  if (value.is_string()) return utils::parse_int(value.get<std::string>()).value_or(-1);
  return -1;
}

}  // namespace

// --- activation ---

json LedgerService::seed_from_export(Connection& conn, const std::string& nif, const json& config,
                                     const json& export_cfg) {
  if (!export_cfg.is_object()) throw std::invalid_argument("export settings are not a map");
  // Changes are made to a copy; storing the result is left to the caller.
  json copy = config;
  const json& defaults = accounting_default_config();
  for (const ExportRole& row : EXPORT_ROLES) {
    const std::string code = trimmed_text(export_cfg.value(row.key, json()));
    // A code still equal to the export's own default is not taken as a choice, so the role keeps
    // the account the chart template gave it.
    if (code.empty() || code == ledger_text(defaults.at(row.key))) continue;
    // The account has to exist before the configuration names it. No name is passed, so a new one
    // is called after its nearest ancestor or its code.
    ensure_account(conn, nif, code);
    copy["posting"][row.role] = code;
  }
  for (const char* name : {"sales_by_rate", "vat_by_rate"}) {
    // The rate maps are laid over the template's: a rate with a code replaces or adds one entry,
    // and rates not mentioned keep theirs. No default is compared here.
    for (const auto& [rate, value] : entries_of(export_cfg.value(name, json()), name)) {
      const std::string code = trimmed_text(value);
      if (code.empty()) continue;
      ensure_account(conn, nif, code);
      copy[name][rate] = code;
    }
  }
  return copy;
}

// Answers bad input before taking the lock, then writes the book, its chart, the export settings,
// the hooks' work and the queue in a single write. The queue is drained only after that write has
// ended.
json LedgerService::activate(const std::string& issuer_nif, const std::string& start_date,
                             const std::string& chart, const std::string& country_code,
                             const std::string& currency, const std::string& lang,
                             const json& export_config, bool claim_unassigned) {
  // The stripped upper-case form is the key under which the book and its accounts are stored, so
  // everything below uses nif and not the argument.
  const std::string nif = utils::upper(utils::strip(issuer_nif));
  if (nif.empty()) return {{"ok", false}, {"reason", "no_issuer"}};
  std::string start;
  try {
    start = iso_date(start_date);
  } catch (const LedgerError& error) {
    return refusal_answer(error, false);
  }
  const std::string key = chart.empty() ? config::default_template_for(country_code) : chart;
  if (!config::is_template(key)) return {{"ok", false}, {"reason", "bad_template"}};
  // Only three characters are kept: " euros " is stripped, raised to "EUROS" and cut to "EUR".
  std::string money =
      utils::first_chars(utils::upper(utils::strip(currency.empty() ? "EUR" : currency)), 3);
  // The default above covers an empty argument; this one covers text made only of spaces, which
  // strip has emptied.
  if (money.empty()) money = "EUR";
  const json config = config::default_config(key);

  int64_t count = 0;
  bool created = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    created = store_->write([&](Connection& conn) {
      // Asked inside the write and under the lock, so two activations of the same issuer cannot
      // both create a book. The false becomes book_exists below.
      if (!store_->get_book(nif, &conn).is_null()) return false;
      // The order matters: ensure_account, reached through seed_from_export, reads the template
      // from the book and parent names from the chart, so both have to be written first.
      store_->create_book(conn, nif, key, start, money, config);
      for (const json& row : config::build_accounts(key, lang)) {
        store_->insert_account(conn, nif, row);
      }
      if (utils::truthy(export_config) && key == "pgc_pymes") {
        store_->update_book(nif, &conn,
                            {{"config", seed_from_export(conn, nif, config, export_config)}});
      }
      // Hooks run before the listers, so what they change is seen when the documents are listed.
      // The book is read again because the export settings may have altered its configuration.
      for (const ActivationHook& hook : activation_hooks_) hook(conn, nif, claim_unassigned);
      const json book = store_->get_book(nif, &conn);
      for (const Source& source : sources_) {
        if (!source.lister) continue;
        for (const int64_t id : (*source.lister)(conn, book)) {
          store_->enqueue(conn, source.type, id);
          ++count;
        }
      }
      return true;
    });
  }
  if (!created) return {{"ok", false}, {"reason", "book_exists"}};
  utils::get_logger("services.ledger_service")
      ->info("ledger: book for {} activated ({} from {}), {} queued", nif, key, start, count);
  request_drain();
  return {{"ok", true}, {"book", get_book(nif)}, {"queued", count}};
}

// --- posting configuration ---

ConfigCheck LedgerService::validate_config(const json& current, const json& raw,
                                           const std::set<std::string>& postable) {
  // Builds the whole new configuration from the stored one and the request, and collects wrong
  // values under names such as posting.sales. Only a request of the wrong shape throws. The result
  // may be stored only when the error map is empty, since wrong codes are left in it.
  if (!raw.is_object()) throw std::invalid_argument("configuration request is not a map");
  json merged = current.is_object() ? current : json::object();
  for (const auto& [key, value] : raw.items()) {
    const bool engine =
        std::find(ENGINE_CONFIG.begin(), ENGINE_CONFIG.end(), key) != ENGINE_CONFIG.end();
    // A request can change only keys the configuration already has, and none of those listed in
    // ENGINE_CONFIG. Other keys are dropped without an error.
    if (merged.contains(key) && !engine) merged[key] = value;
  }
  json errors = json::object();

  // Roles are laid over the stored ones one by one, so a request may send just those that change.
  // The loop above has put the bare request under merged, which is why posting starts from current
  // and replaces it below.
  json posting =
      current.is_object() && current.contains("posting") && current["posting"].is_object()
          ? current["posting"]
          : json::object();
  if (raw.contains("posting") && utils::truthy(raw["posting"])) {
    if (!raw["posting"].is_object()) throw std::invalid_argument("posting is not a map");
    for (const auto& [role, code] : raw["posting"].items()) posting[role] = code;
  }
  json clean = json::object();
  // Going through the fixed list of roles drops any role the engine does not know.
  for (const std::string_view role_view : config::POSTING_ROLES) {
    const std::string role(role_view);
    std::string code = trimmed_text(posting.value(role, json()));
    // An empty role borrows the code of its fallback. It is read from posting and not from clean,
    // so the result does not depend on which role is handled first; the first fallback with a code
    // wins.
    for (const config::RoleFallback& pair : config::ROLE_FALLBACKS) {
      if (code.empty() && pair.role == role) {
        code = trimmed_text(posting.value(std::string(pair.fallback), json()));
      }
    }
    // A role that is still empty is looked up like any other code, so it is reported as
    // bad_account too.
    if (!postable.contains(code)) errors["posting." + role] = "bad_account";
    clean[role] = code;
  }
  merged["posting"] = clean;

  for (const char* name : CODE_MAPS) {
    json out = json::object();
    // Unlike posting, a map sent here replaces the stored one entirely, and an entry with a blank
    // code is left out. Leaving a rate out or blanking it therefore removes it.
    for (const auto& [key, value] : entries_of(merged.value(name, json()), name)) {
      const std::string code = trimmed_text(value);
      if (code.empty()) continue;
      if (!postable.contains(code)) errors[std::string(name) + "." + key] = "bad_account";
      // Categories are stored under their normalised key, while the error above names the key as
      // it was sent.
      out[std::string(name) == "categories" ? config::normalise_key(key) : key] = code;
    }
    merged[name] = out;
  }

  json methods = json::object();
  for (const auto& [method, role] : entries_of(merged.value("methods", json()), "methods")) {
    const bool known =
        role.is_string() && std::find(TREASURY_ROLES.begin(), TREASURY_ROLES.end(),
                                      role.get<std::string>()) != TREASURY_ROLES.end();
    if (!known) errors["methods." + method] = "bad_role";
    // Method names are stored trimmed and in lower case, so " Card " becomes "card".
    methods[utils::lower(utils::strip(method))] = role;
  }
  merged["methods"] = methods;
  merged["party_subaccounts"] = utils::truthy(merged.value("party_subaccounts", json()));
  const int64_t digits = digits_of(merged.value("digits", json()));
  // Accepts 0 and 6 to 12; 5, 13 and the -1 of unreadable input are reported.
  if (digits != 0 && (digits < 6 || digits > 12)) errors["digits"] = "digits_range";
  merged["digits"] = digits;
  return {merged, errors};
}

// The account list is read, the request checked and the result stored in one write under the lock,
// so an account cannot be changed or deleted between check and update.
json LedgerService::save_config(const std::string& issuer_nif, const json& raw) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  json answer = store_->write([&](Connection& conn) -> json {
    const json book = issuer_nif.empty() ? json() : store_->get_book(issuer_nif, &conn);
    if (book.is_null()) return {{"ok", false}, {"reason", "no_book"}};
    std::set<std::string> postable;
    for (const json& account : store_->list_accounts(issuer_nif, &conn)) {
      // An inactive account counts as unusable, just like one that is not postable.
      if (account["postable"].get<bool>() && account["active"].get<bool>()) {
        postable.insert(account["code"].get<std::string>());
      }
    }
    // A null request is checked as an empty map, which changes no setting but still tests the
    // stored codes against the present chart.
    const ConfigCheck check =
        validate_config(book["config"], raw.is_null() ? json::object() : raw, postable);
    if (!check.errors.empty()) {
      return {{"ok", false}, {"reason", "invalid"}, {"errors", check.errors}};
    }
    store_->update_book(issuer_nif, &conn, {{"config", check.config}});
    return {{"ok", true}};
  });
  if (answer["ok"].get<bool>()) answer["book"] = get_book(issuer_nif);
  return answer;
}

// --- lock date and opening balances ---

json LedgerService::set_lock_date(const std::string& issuer_nif, const json& lock_date) {
  std::string value;
  if (utils::truthy(lock_date)) {
    try {
      value = iso_date(lock_date);
    } catch (const LedgerError& error) {
      return refusal_answer(error, false);
    }
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The closed years are read in the transaction that writes, so a close made meanwhile counts.
  json answer = store_->write([&](Connection& conn) -> json {
    const json book = issuer_nif.empty() ? json() : store_->get_book(issuer_nif, &conn);
    if (book.is_null()) return {{"ok", false}, {"reason", "no_book"}};
    const json closed = book["config"].value("closed_years", json());
    if (closed.is_object() && !closed.empty()) {
      std::string latest;
      // Years are compared as text, which gives the latest one because four-digit years sort the
      // same way as numbers.
      for (const auto& [year, record] : closed.items()) latest = std::max(latest, year);
      // The lock may not fall before the end of the last closed year. With 2023 closed, 2023-12-30
      // is refused and 2023-12-31 accepted; the empty text sorts before both, so clearing the lock
      // is refused too.
      if (value < latest + "-12-31") {
        return {{"ok", false}, {"reason", "year_closed"}, {"year", latest}};
      }
    }
    store_->update_book(issuer_nif, &conn, {{"lock_date", value}});
    return {{"ok", true}};
  });
  if (answer["ok"].get<bool>()) answer["book"] = get_book(issuer_nif);
  return answer;
}

// Converts and checks the lines, stores them under opening in the configuration, then has the
// opening source synced. If plug is set, one extra line takes up whatever the lines lack to
// balance.
json LedgerService::save_opening_balances(const std::string& issuer_nif, const json& lines,
                                          bool plug) {
  const json book = get_book(issuer_nif);
  if (book.is_null()) return {{"ok", false}, {"reason", "no_book"}};
  try {
    json kept = json::array();
    // The sum is kept in 128 bits, so adding up 64-bit amounts cannot overflow.
    __int128 difference = 0;
    for (const json& line : lines.is_array() ? lines : json::array()) {
      const int64_t debit = to_cents(line.value("debit", json()));
      const int64_t credit = to_cents(line.value("credit", json()));
      // Amounts are not negative and a line has one side only. Lines with nothing on either side
      // are dropped next.
      if (debit < 0 || credit < 0 || (debit != 0 && credit != 0)) throw LedgerError("bad_line");
      if (debit == 0 && credit == 0) continue;
      kept.push_back({{"account", utils::strip(ledger_text(line.value("account", json())))},
                      {"debit", debit},
                      {"credit", credit},
                      {"party_nif", ledger_text(line.value("party_nif", json()))},
                      {"party_name", ledger_text(line.value("party_name", json()))}});
      difference += static_cast<__int128>(debit) - credit;
    }
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      // Only `opening` changes, on the configuration as it is now.
      store_->write([&](Connection& conn) {
        json config = store_->get_book(issuer_nif, &conn)["config"];
        // The plug goes on the lighter side: debits of 100000 and credits of 90000 cents leave
        // 10000, so it gets a credit of 10000. The configuration is read here again, so its
        // account is the one in force at the time of writing.
        if (!kept.empty() && difference != 0 && plug) {
          const json posting = config.value("posting", json::object());
          const auto amount = static_cast<int64_t>(difference < 0 ? -difference : difference);
          kept.push_back(
              {{"account",
                ledger_text(posting.is_object() ? posting.value("opening_plug", json()) : json())},
               {"debit", difference < 0 ? amount : 0},
               {"credit", difference > 0 ? amount : 0}});
        }
        // An empty list skips the check and is stored as it is, which is how existing opening
        // balances are removed.
        if (!kept.empty()) check_lines(conn, issuer_nif, kept);
        config["opening"] = kept;
        store_->update_book(issuer_nif, &conn, {{"config", config}});
      });
    }
    // Comes after the lock and the write have ended, so the source finds the new balances stored.
    // The opening's source id is the id of the book.
    sync(std::string(SOURCE_OPENING), book["id"].get<int64_t>());
  } catch (const LedgerError& error) {
    return refusal_answer(error);
  }
  return {{"ok", true}, {"book", get_book(issuer_nif)}};
}

}  // namespace qv::services
