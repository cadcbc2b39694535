// Chart of accounts maintenance: listing, on-demand creation, edits and deletion.
#include <algorithm>

#include "config/chart_templates.h"
#include "services/ledger/ledger_service.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;

// Bytes are compared with fixed ASCII ranges, so any byte of an accented letter fails whatever the
// locale. The first flag shuts out punctuation at the start: "4.30" passes, ".430" does not.
bool is_code_char(char c, bool first) {
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return alnum || (!first && (c == '.' || c == '-'));
}

// One ASCII letter or digit, then at most 19 letters, digits, dots or hyphens.
bool valid_code(const std::string& code) {
  if (code.empty() || code.size() > 20) return false;
  for (size_t i = 0; i < code.size(); ++i) {
    if (!is_code_char(code[i], i == 0)) return false;
  }
  return true;
}

json refusal(const char* reason) { return {{"ok", false}, {"reason", reason}}; }

}  // namespace

json LedgerService::list_accounts(const std::string& issuer_nif) const {
  if (get_book(issuer_nif).is_null()) return refusal("no_book");
  return {{"ok", true}, {"accounts", store_->list_accounts(issuer_nif)}};
}

// Returns the stored account untouched when the code exists, even if the given name differs.
// Otherwise it creates a postable account on the caller's connection, so the insert belongs to the
// caller's write.
json LedgerService::ensure_account(Connection& conn, const std::string& issuer_nif,
                                   const std::string& code, const std::string& name) {
  const json existing = store_->get_account(conn, issuer_nif, code);
  if (!existing.is_null()) return existing;
  const json book = store_->get_book(issuer_nif, &conn);
  // Without a book there is no template to classify by, so the default template decides the type
  // and section.
  const config::ChartTemplate& chart = config::get_template(
      book.is_null() ? config::DEFAULT_TEMPLATE : book["template"].get<std::string>());
  const config::Classification kind = config::classify(chart, code);
  std::string label = name;
  // With no name given, the nearest existing ancestor lends its own, trying prefixes from longest
  // to shortest: "43001" looks up "4300", "430", "43" and "4". A one-character code has no prefix
  // to try, and a code without ancestors ends up named after itself.
  for (size_t length = code.size(); label.empty() && length-- > 1;) {
    const json parent = store_->get_account(conn, issuer_nif, code.substr(0, length));
    if (!parent.is_null()) label = parent["name"].get<std::string>();
  }
  store_->insert_account(conn, issuer_nif,
                         {{"code", code},
                          {"name", label.empty() ? code : label},
                          {"type", kind.type},
                          {"section", kind.section},
                          {"postable", true}});
  // Read back so that the caller gets the decoded row, including the flags that insert_account
  // filled in by default.
  return store_->get_account(conn, issuer_nif, code);
}

// Creates the account or edits it, depending on whether the code is already in the chart. The form
// of the request is checked first without the lock; existence is looked up inside the write, so
// the choice rests on the same state that is then changed.
json LedgerService::save_account(const std::string& issuer_nif, const json& data) {
  const json book = get_book(issuer_nif);
  if (book.is_null()) return refusal("no_book");
  const std::string code = utils::strip(ledger_text(data.value("code", json())));
  const std::string name = utils::strip(ledger_text(data.value("name", json())));
  if (!valid_code(code)) return refusal("bad_code");
  if (name.empty()) return refusal("name_required");
  const json type = data.value("type", json());
  // A null type means none was given: a new account is then classified from its code, an existing
  // one keeps the type it has.
  if (!type.is_null() &&
      (!type.is_string() || std::find(config::ACCOUNT_TYPES.begin(), config::ACCOUNT_TYPES.end(),
                                      type.get<std::string>()) == config::ACCOUNT_TYPES.end())) {
    return refusal("bad_type");
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return store_->write([&](Connection& conn) -> json {
    const json existing = store_->get_account(conn, issuer_nif, code);
    if (existing.is_null()) {
      const config::Classification kind =
          config::classify(config::get_template(book["template"].get<std::string>()), code);
      store_->insert_account(
          conn, issuer_nif,
          {{"code", code},
           {"name", name},
           {"type", type.is_null() ? json(kind.type) : type},
           {"section", data.contains("section") ? data["section"] : json(kind.section)},
           {"postable", data.contains("postable") ? utils::truthy(data["postable"]) : true},
           {"active", data.contains("active") ? utils::truthy(data["active"]) : true}});
    } else {
      json changes = {{"name", name}};
      if (!type.is_null()) changes["type"] = type;
      // Here a null section leaves the stored one alone, while on creation a null is stored as
      // empty text.
      if (data.contains("section") && !data["section"].is_null())
        changes["section"] = data["section"];
      for (const char* flag : {"postable", "active"}) {
        if (data.contains(flag)) changes[flag] = utils::truthy(data[flag]);
      }
      const bool not_postable = changes.contains("postable") && !changes["postable"].get<bool>();
      const bool inactive = changes.contains("active") && !changes["active"].get<bool>();
      // A system account can still be renamed or given another type or section; it just cannot
      // stop being postable or active. Both refusals come before the update, so nothing has been
      // changed when they return.
      if ((not_postable || inactive) && existing["system"].get<bool>()) {
        return refusal("system_account");
      }
      // Use matters only when postable is taken away. An account that has lines may still be made
      // inactive.
      if (not_postable && store_->account_used(conn, issuer_nif, code)) {
        return refusal("account_in_use");
      }
      store_->update_account(conn, issuer_nif, code, changes);
    }
    return {{"ok", true}, {"account", store_->get_account(conn, issuer_nif, code)}};
  });
}

// Searches the configuration maps whose values are account codes; methods is left out because its
// values are roles. The book arrives through decode_book, so a role that was filled from its
// fallback counts as a use of that code.
bool LedgerService::config_uses(const std::string& issuer_nif, const std::string& code,
                                Connection& conn) const {
  const json book = store_->get_book(issuer_nif, &conn);
  if (book.is_null()) return false;
  for (const char* name :
       {"posting", "sales_by_rate", "vat_by_rate", "recargo_by_rate", "categories"}) {
    const json map = book["config"].value(name, json());
    if (!map.is_object()) continue;
    for (const auto& [key, value] : map.items()) {
      if (value.is_string() && value.get<std::string>() == code) return true;
    }
  }
  return false;
}

json LedgerService::delete_account(const std::string& issuer_nif, const std::string& code) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return store_->write([&](Connection& conn) -> json {
    const json account = store_->get_account(conn, issuer_nif, code);
    if (account.is_null()) return refusal("not_found");
    // An account named by the configuration gets the same answer as a system one, since deleting
    // it would leave a role, rate or category pointing at a code that is gone.
    if (account["system"].get<bool>() || config_uses(issuer_nif, code, conn)) {
      return refusal("system_account");
    }
    // Entry lines refer to accounts by code, so an account with lines stays in the chart, even if
    // those entries were reversed.
    if (store_->account_used(conn, issuer_nif, code)) return refusal("account_in_use");
    store_->delete_account(conn, issuer_nif, code);
    return {{"ok", true}};
  });
}

}  // namespace qv::services
