// The ledger screens' book members: the frame every ledger member runs in, the issuer and the
// author they work for, the book's status and its activation, and the setup of the chart of
// accounts, the posting configuration, the opening balances and the lock date.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/chart_templates.h"
#include "config/secure_config.h"
#include "config/verifactu_mode.h"
#include "models/issuer.h"
#include "services/doc_locale/doc_locale.h"
#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_service.h"
#include "services/store/storage_issuer_directory.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

// The book configuration's closed years, ascending; none without a book or a close.
json closed_years(const json& book) {
  json years = json::array();
  // The closed years are the keys of an object and its values are not used here. A book without
  // that object gives an empty list.
  const json closed = field(field(book, "config"), "closed_years");
  if (closed.is_object()) {
    for (const auto& item : closed.items()) years.push_back(item.key());
  }
  // The years are sorted as text, which matches the order in time as long as they have the same
  // number of digits.
  std::sort(years.begin(), years.end());
  return years;
}

}  // namespace

// An absent password means the member needs no confirmation. One that is present, even as empty
// text, asks for it, so a member that changes the setup must pass a value and not nullopt.
json AppApi::ledger_call(const std::function<json()>& work,
                         const std::optional<json>& admin_password) {
  // The ledger members share the purchases frame: the admin confirmation, then the work.
  return purchases_call(work, admin_password);
}

// Read anew on each call, and the members call it inside their work, so they follow a change of
// the accounting issuer without being registered again.
std::string AppApi::ledger_nif() const {
  return text_or_empty(accounting_issuer().value("nif", json()));
}

// The name written as an entry's author: the display name, else the username, else "". Holding the
// shared pointer keeps the user object alive while it is read.
std::string AppApi::ledger_user() const {
  const std::shared_ptr<const json> user = session_user();
  for (const char* key : {"display_name", "username"}) {
    std::string text = text_or_empty(field(*user, key));
    if (!text.empty()) return text;
  }
  return "";
}

// Starts from the ledger service's own status and adds what the screen needs around it. Keys set
// here replace any of the same name in that status.
json AppApi::get_ledger_status() const {
  const json issuer = accounting_issuer();
  const std::string nif = text_or_empty(issuer.value("nif", json()));
  json answer = ledger_service_->status(nif);
  services::StorageIssuerDirectory issuers(*storage_service_);
  const std::string country = config::stored_issuer_country(nif, &issuers);
  // Only the connection is passed to the count, not the NIF, so the figure is not limited to the
  // accounting issuer.
  const int64_t unassigned = ledger_service_->store().read([](utils::sqlite::Connection& conn) {
    return services::ledger_posting::count_unassigned_spendings(conn);
  });
  const json all = storage_service_->get_all_issuers();
  json templates = json::array();
  for (const config::ChartTemplate* chart : config::templates()) templates.push_back(chart->key);
  answer["issuer"] = issuer;
  answer["templates"] = std::move(templates);
  // Suggests a chart from the issuer's stored country; the full list of keys goes out beside it.
  answer["default_template"] = config::default_template_for(country);
  answer["issuers_count"] = all.is_array() ? all.size() : 0;
  answer["unassigned_spendings"] = unassigned;
  // Taken from the book inside the status. Without a book this is an empty list, so the key is
  // always present.
  answer["closed_years"] = closed_years(answer.value("book", json()));
  return answer;
}

// Fills in what the form leaves out and passes the rest on. A missing start date or template
// reaches the service as "", and judging it is left to the service.
json AppApi::activate_ledger(const json& payload_arg) {
  const json payload = object_or_empty(payload_arg);
  const std::string nif = ledger_nif();
  services::StorageIssuerDirectory issuers(*storage_service_);
  std::string currency = text_or_empty(field(payload, "currency"));
  // A currency given in the form wins; only an empty one is replaced by the currency of the
  // issuer's document locale.
  if (currency.empty()) {
    currency = services::doc_locale::locale_for(config::stored_issuer(nif, &issuers)).currency;
  }
  // The export settings are kept per issuer: for NIF B1 the entry read is "accounting_config:B1".
  json export_config = secure_config_->get("accounting_config:" + nif);
  return ledger_service_->activate(
      nif, text_or_empty(field(payload, "start_date")), text_or_empty(field(payload, "template")),
      config::stored_issuer_country(nif, &issuers), currency, current_lang(), export_config,
      utils::truthy(field(payload, "claim_unassigned")));
}

void AppApi::register_ledger_book_methods() {
  // Dereferenced at once and captured by reference in the bodies below. The service must therefore
  // exist before this runs and outlive the method table.
  services::LedgerService& ledger = *ledger_service_;
  const auto add = [this](const char* name, MethodTable::Body body) {
    methods_.add({.name = name}, std::move(body));
  };
  // The admin acts re-check the password always: a missing one is the empty text.
  const auto password = [](const Args& args, std::size_t index) {
    // Always yields a text value, so the confirmation is never skipped for lack of an argument.
    // The members copy this helper into their captures because it is a local that ends with the
    // registration.
    return json(text_or_empty(args[index]));
  };

  add("get_ledger_status",
      [this](const Args&) { return ledger_call([&] { return get_ledger_status(); }); });
  // The inner lambda refers to args by reference, so ledger_call has to run the work before it
  // returns. The password is the argument after the payload.
  add("activate_ledger", [this, password](const Args& args) {
    return ledger_call([&] { return activate_ledger(args[0]); }, password(args, 1));
  });
  add("list_ledger_accounts", [this, &ledger](const Args&) {
    return ledger_call([&] { return ledger.list_accounts(ledger_nif()); });
  });
  add("save_ledger_account", [this, &ledger, password](const Args& args) {
    return ledger_call([&] { return ledger.save_account(ledger_nif(), object_or_empty(args[0])); },
                       password(args, 1));
  });
  add("delete_ledger_account", [this, &ledger, password](const Args& args) {
    return ledger_call([&] { return ledger.delete_account(ledger_nif(), text_or_empty(args[0])); },
                       password(args, 1));
  });
  add("get_ledger_config", [this, &ledger](const Args&) {
    return ledger_call([&]() -> json {
      json book = ledger.get_book(ledger_nif());
      // Having no book yet is a normal state before activation, so it is answered with a reason
      // and not thrown.
      if (book.is_null()) return {{"ok", false}, {"reason", "no_book"}};
      return {{"ok", true}, {"book", std::move(book)}};
    });
  });
  add("save_ledger_config", [this, &ledger, password](const Args& args) {
    return ledger_call([&] { return ledger.save_config(ledger_nif(), object_or_empty(args[0])); },
                       password(args, 1));
  });
  add("save_ledger_opening_balances", [this, &ledger, password](const Args& args) {
    return ledger_call(
        [&] {
          // The second argument is the plug flag, which moves the password to index 2 for this
          // member.
          return ledger.save_opening_balances(ledger_nif(), list_or_empty(args[0]),
                                              utils::truthy(args[1]));
        },
        password(args, 2));
  });
  add("set_ledger_lock_date", [this, &ledger, password](const Args& args) {
    // The date goes on as JSON text; a missing one arrives at the service as "" and not as null.
    return ledger_call(
        [&] { return ledger.set_lock_date(ledger_nif(), json(text_or_empty(args[0]))); },
        password(args, 1));
  });
}

}  // namespace qv::api
