// The customers of invoices, budgets, recurring templates, price lists and mandates: the pickers'
// names and look-up, the full records with the credit their quotes hold, the checked save under
// its store key, and the delete.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/invoice_payload.h"
#include "api/serializers.h"
#include "config/tax_profiles.h"
#include "services/catalogue/price_list_service.h"
#include "services/sales/budget_service.h"
#include "services/store/customer_credit.h"
#include "services/store/storage_service.h"
#include "utils/party_keys.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// The upper bound is included: 47 is accepted and 47.5 is refused.
constexpr double IRPF_MAX = 47.0;
constexpr std::size_t ACCOUNT_MAX = 12;

json refusal(const char* reason) { return {{"ok", false}, {"reason", reason}}; }

// The record's text under `key`; "" for a missing or empty one.
std::string record_text(const json& record, const char* key) {
  // value() throws when the record is not an object, so callers rule out a null record first. A
  // false value such as 0 also reads as "".
  const json value = record.value(key, json());
  return utils::truthy(value) ? utils::to_str(value) : "";
}

// The text form of a value, trimmed; "" for a false one.
std::string text_form(const json& value) { return utils::strip(text_or_empty(value)); }

// The IRPF default of a present value: null clears it; a number from 0 to 47 (decimal comma
// accepted; not-a-number and the infinities are no number); none refuses.
std::optional<json> irpf_default(const json& value) {
  std::string text = value.is_null() ? "" : utils::strip(utils::to_str(value));
  // Blank text clears the default as null does. The json null inside the optional means "clear
  // it", while an empty optional means "refuse"; the caller depends on that difference. "19,5"
  // becomes 19.5.
  if (text.empty()) return json(nullptr);
  std::replace(text.begin(), text.end(), ',', '.');
  const std::optional<double> rate = utils::parse_float(text);
  if (!rate || *rate < 0 || *rate > IRPF_MAX) return std::nullopt;
  return json(*rate);
}

// An empty account passes, since all_of holds for an empty range; that is how a page can clear the
// account.
bool account_ok(const std::string& account) {
  return account.size() <= ACCOUNT_MAX &&
         std::all_of(account.begin(), account.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Each customer's credit: what its quotes hold of card money none of their invoices takes.
std::map<std::string, double> customer_credits(const services::StorageService& store) {
  // One query covers all customers, so a caller with many records should fetch the map once and
  // look each record up in it.
  return store.with_connection([](utils::sqlite::Connection& conn) {
    return services::customer_credit::held_by_customer(conn);
  });
}

double credit_of(const std::map<std::string, double>& credits, const json& record) {
  // The map is searched by the record's store key, not by its name or tax ID; a customer not in it
  // has a credit of 0.
  const auto it = credits.find(record_text(record, "key"));
  return it == credits.end() ? 0.0 : it->second;
}

}  // namespace

std::string AppApi::customer_store_key(const std::string& nif, const std::string& key,
                                       const std::string& name) {
  // Settles the key the record is saved under; "" means that the tax ID could not be taken, which
  // save_customer answers as "duplicate_nif". This can already change the store, because a rename
  // happens in here.
  services::StorageService& store = *storage_service_;
  if (nif.empty()) {
    if (utils::is_internal_key(key)) {
      // A key no customer holds is kept only when the store assigned it: a higher "~id" would
      // later be a new row's own key.
      if (!store.get_customer(key).is_null() || store.customer_key_assigned(key)) return key;
    }
    // Reached with no key, with a key that is not internal, or with an internal key that the store
    // neither holds nor assigned.
    return store.keyless_customer_key(name);
  }
  // A customer kept without a tax ID now has one: its row is moved to the new key, so no second
  // record appears beside it. A failed rename gives "".
  if (utils::is_internal_key(key) && !store.get_customer(key).is_null()) {
    return store.rename_customer_key(key, nif) ? nif : "";
  }
  // The tax ID is the key, both for a new customer and when it replaces another tax ID;
  // save_customer handles the record left behind.
  return nif;
}

json AppApi::save_customer(const json& given) {
  // A null payload becomes an empty object and so ends in "name_required"; any other value that is
  // not an object throws.
  const json payload = given.is_null() ? json::object() : given;
  if (!payload.is_object()) throw std::invalid_argument("the customer must be an object");
  const std::string name = payload_text(payload, "name");
  std::string nif = payload_text(payload, "nif");
  const std::string key = payload_text(payload, "key");
  const std::string id_type = payload_text(payload, "id_type");
  if (name.empty()) return refusal("name_required");

  // The optional fields of the save are filled only when the payload has their key, which keeps
  // "not sent" apart from "sent empty". A page that knows nothing of a field can therefore leave
  // it out.
  services::StorageService::CustomerSave save;
  const bool has_country = payload.contains("country_code");
  const std::string country = utils::upper(payload_text(payload, "country_code"));
  if (has_country) save.country_code = country;
  if (payload.contains("secondary_id")) {
    const std::string secondary = utils::upper(payload_text(payload, "secondary_id"));
    // An empty secondary ID skips the check and is still stored, so it can be cleared.
    if (!secondary.empty() &&
        !config::secondary_id_ok(
            secondary, services::customer_country_for(*storage_service_, nullptr, country))) {
      return refusal("invalid_secondary_id");
    }
    save.secondary_id = secondary;
  }
  if (payload.contains("tax_exempt")) save.tax_exempt = utils::truthy(payload["tax_exempt"]);
  if (payload.contains("buyer_reference"))
    save.buyer_reference = text_form(payload["buyer_reference"]);
  if (payload.contains("ubl_opt_out")) save.ubl_opt_out = utils::truthy(payload["ubl_opt_out"]);
  std::string id_country =
      payload.contains("id_type") ? utils::upper(payload_text(payload, "id_country")) : "";

  // With an ID type, the number is upper-cased and judged together with its type and country;
  // without one, it is judged by the tax ID rules of the customer's country. An empty number is
  // accepted only on the second path without a check.
  if (!id_type.empty()) {
    nif = utils::upper(nif);
    const std::string objection = payload_recipient_id_error(
        {{"recipient", {{"nif", nif}, {"id_type", id_type}, {"id_country", id_country}}}});
    if (!objection.empty()) {
      return {{"ok", false}, {"reason", "invalid_id"}, {"error", objection}};
    }
    // Runs after the check, which therefore saw the country as it was sent. For type "02",
    // "de123456789" has become "DE123456789" by now and gives the country "DE".
    if (id_type == "02" && id_country.empty()) id_country = utils::first_chars(nif, 2);
  } else if (!nif.empty()) {
    bool valid = true;
    try {
      const std::string rules = services::customer_country_for(
          *storage_service_, nullptr, payload_text(payload, "country_code"));
      valid = config::validate_tax_id(nif, rules);
    } catch (const std::exception&) {
      // A check that cannot run lets the tax ID through.
    }
    if (!valid) return refusal("invalid_nif");
  }
  // Tested by presence and not by content, so an empty id_type is saved too and can replace an
  // earlier one.
  if (payload.contains("id_type")) {
    save.id_type = id_type;
    save.id_country = id_country;
  }

  if (payload.contains("default_irpf_rate")) {
    save.default_irpf_rate = irpf_default(payload["default_irpf_rate"]);
    if (!save.default_irpf_rate) return refusal("irpf_invalid");
  }
  if (payload.contains("recargo_equivalencia")) {
    save.recargo_equivalencia = utils::truthy(payload["recargo_equivalencia"]);
  }
  // Only checked here; it is written after the customer, because it is stored under the final
  // store key.
  std::optional<std::string> account;
  if (payload.contains("accounting_account")) {
    account = text_form(payload["accounting_account"]);
    if (!account_ok(*account)) return refusal("account_invalid");
  }
  // Three states: unset leaves the assignment alone, a json null means no list, and a number names
  // the list. The later test of the optional asks only whether a choice was sent, so null still
  // reaches assign_customer.
  std::optional<json> price_list;
  if (payload.contains("price_list_id")) {
    const json& choice = payload["price_list_id"];
    if (services::names_no_list(choice)) {
      price_list = nullptr;
    } else {
      // A choice that is not a whole number and one that names no existing list get the same
      // refusal.
      const std::optional<int64_t> list_id = utils::to_int(choice);
      if (!list_id || price_list_service_->get_list(*list_id).is_null()) {
        return refusal("price_list_invalid");
      }
      price_list = *list_id;
    }
  }

  // Must stay after all the field checks: it may rename a row, and a refusal above leaves the
  // store as it was.
  const std::string store_key = customer_store_key(nif, key, name);
  if (store_key.empty()) return refusal("duplicate_nif");
  save.nif = store_key;
  // A saved customer's tax ID changed: the new record corrects the one it leaves.
  if (!key.empty() && key != store_key && !utils::is_internal_key(key) &&
      !storage_service_->get_customer(key).is_null()) {
    // With key "A1" and new tax ID "B2", the store key is "B2" and the save names "A1" as the
    // record it corrects. Internal keys are left out because customer_store_key has already moved
    // their row.
    save.corrects = key;
  }
  save.name = name;
  save.address = payload_text(payload, "address");
  save.email = payload_text(payload, "email");
  save.phone = payload_text(payload, "phone");
  save.notes = payload_text(payload, "notes");
  // The customer is saved first, since the account and the price list below are attached through
  // its store key.
  const int64_t id = storage_service_->save_customer(save);
  if (account) storage_service_->set_customer_accounting_account(store_key, *account);
  if (price_list)
    price_list_service_->assign_customer(store_key, *price_list);
  return {{"ok", true}, {"id", id}, {"key", store_key}};
}

void AppApi::register_customer_methods() {
  methods_.add(
      {.name = "get_customer_list", .failure_keys = keep_on_failure({{"names", json::array()}})},
      [this](const Args&) {
        json names = json::array();
        for (const json& record : storage_service_->get_all_customers()) {
          std::string name = record_text(record, "name");
          // Names made only of blanks are dropped, but the others are sent untrimmed, exactly as
          // stored.
          if (!utils::strip(name).empty()) names.push_back(std::move(name));
        }
        return json{{"ok", true}, {"names", std::move(names)}};
      });
  methods_.add({.name = "load_customer"}, [this](const Args& args) -> json {
    const json record =
        storage_service_->get_customer_by_name(utils::strip(text_or_empty(args[0])));
    if (record.is_null()) return refusal("not_found");
    json answer = {{"ok", true}};
    for (const char* key : {"name", "nif", "key", "address", "email", "phone", "notes"}) {
      answer[key] = record_text(record, key);
    }
    // Passed on as stored and not as text, so the page can tell no default (null) from a default
    // of 0.
    answer["default_irpf_rate"] = record.value("default_irpf_rate", json());
    answer["accounting_account"] = record_text(record, "accounting_account");
    answer["credit"] = credit_of(customer_credits(*storage_service_), record);
    return to_jsonable(answer);
  });
  methods_.add(
      {.name = "get_all_customers", .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args&) {
        json rows = storage_service_->get_all_customers();
        // Fetched once before the loop; asking per record would repeat the whole query for each
        // customer.
        const std::map<std::string, double> credits = customer_credits(*storage_service_);
        for (json& record : rows) record["credit"] = credit_of(credits, record);
        return rows_answer(std::move(rows));
      });
  methods_.add({.name = "save_customer"},
               [this](const Args& args) { return save_customer(args[0]); });
  methods_.add({.name = "delete_customer"}, [this](const Args& args) -> json {
    const std::string key = utils::strip(text_or_empty(args[0]));
    if (key.empty()) return refusal("nif_required");
    if (!storage_service_->delete_customer(key)) return refusal("not_found");
    return {{"ok", true}};
  });
}

}  // namespace qv::api
