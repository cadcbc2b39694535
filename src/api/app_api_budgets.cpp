// Quotes and proforma invoices as the budgets screen and the agent tools read and keep them:
// lists of one kind, one document in full, the series in use and the next number, the save of
// the budget form (an edit rewrites the stored row in place), approval, the copy into
// a proforma invoice and deletion. The budget service does the work; the bridge reads the form.
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "api/issuer_resolution.h"
#include "api/sales_document_values.h"
#include "config/secure_config.h"
#include "config/stored_paths.h"
#include "config/tax_profiles.h"
#include "models/banking_info.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"
#include "utils/validators.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;

// The members registered here read their arguments through the bridge helpers, ask the budget
// service or the storage service, and answer an object with "ok" and, when refused, a reason.
// Those that change a stored document pass mirrored_guard first and then check that the budget
// service exists. save_budget builds one models::Budget from the form through the helpers below
// and hands it over only in its last step, so an earlier refusal returns before create_budget is
// called. Malformed input is either refused with a reason or thrown as std::invalid_argument,
// which save_budget does not catch as a whole.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// A text field of the form: "" for a missing or false value, else the text trimmed; anything
// but text fails the save.
std::string form_text(const json& payload, const char* key) {
  const json value = field(payload, key);
  // The truth test comes before text_argument, so a null from an untouched field gives "" instead
  // of failing as something that is not text.
  if (!utils::truthy(value)) return "";
  return utils::strip(text_argument(value, key));
}

// A finite number, 0.0 for a missing or false value; std::invalid_argument otherwise.
double finite_number(const json& value) {
  const double number = number_or_zero(value);
  // Infinity and NaN are doubles as well, so the conversion alone does not rule them out; one of
  // them in a price would spread through every sum it enters.
  if (!std::isfinite(number)) throw std::invalid_argument("not a finite number");
  return number;
}

// One line of the form, or none when its price or VAT rate is no number. A line that is not an
// object fails the save.
std::optional<models::InvoiceItem> form_line(const json& line) {
  if (!line.is_object()) throw std::invalid_argument("a budget line must be an object");
  models::InvoiceItemFields fields;
  fields.description = utils::strip(text_or_empty(field(line, "description")));
  // Quantity and discount have parsers of their own, called outside the try, so what they throw is
  // not turned into "no line".
  fields.quantity = models::parse_quantity(field(line, "quantity"), 1);
  try {
    fields.unit_price = finite_number(field(line, "unit_price"));
    // Only an absent key takes 21.0. A key that is present but null or false goes through
    // finite_number and gives 0.0, so an exempt line keeps its zero rate.
    fields.vat_rate = line.contains("vat_rate") ? finite_number(line["vat_rate"]) : 21.0;
  } catch (const std::invalid_argument&) {
    // The caller turns this into the "items_required" refusal for the whole document; the line is
    // not dropped on its own, which would change the total unnoticed.
    return std::nullopt;
  }
  fields.discount = models::parse_discount(field(line, "discount"));
  fields.operation_type = operation_type(line);
  fields.product_code = text_or_empty(field(line, "product_code"));
  return models::InvoiceItem(fields);
}

// The bank block: each value trimmed, an empty one none; the IBAN as it was typed, for the IBAN
// rule to read.
models::BankingInfo form_banking(const json& banking) {
  // A missing or null block is read as an empty object, so a form without bank details gives three
  // nulls; a non-empty text or list still throws.
  const json block = utils::truthy(banking) ? banking : json::object();
  if (!block.is_object()) throw std::invalid_argument("banking must be an object");
  const auto value = [&](const char* key) {
    const std::string text = form_text(block, key);
    // Null rather than "" marks a detail that was not given.
    return text.empty() ? json(nullptr) : json(text);
  };
  const json iban = field(block, "iban");
  // The initialiser is positional: bank name, IBAN, SWIFT. The IBAN goes through text_argument
  // directly because form_text would trim it.
  return {value("bank_name"),
          utils::truthy(iban) ? json(text_argument(iban, "iban")) : json(nullptr), value("swift")};
}

}  // namespace

// Registers the sales document members group by group; only the budget group is defined below.
void AppApi::register_sales_document_methods() {
  register_contract_methods();
  register_budget_methods();
  register_budget_document_methods();
  register_budget_link_methods();
}

// Collects the issuer's printed details in two independent steps, profile and logo. Neither
// failure reaches the caller: a failed profile leaves only the logo, and a failed logo leaves only
// the profile.
json AppApi::budget_issuer_data() const {
  json block = json::object();
  try {
    const json issuer = resolve_default_issuer(*storage_service_, *secure_config_);
    for (std::string_view key : BUDGET_ISSUER_FIELDS) {
      block[std::string(key)] = text_or_empty(field(issuer, std::string(key).c_str()));
    }
  } catch (const std::exception& e) {
    logger()->error("issuer profile fetch failed (non-fatal): {}", e.what());
    // The loop may have stopped halfway, so the fields copied so far are dropped; the block holds
    // the whole profile or none of it.
    block = json::object();
  }
  try {
    // The settings keep a logo of the data folder relative to it.
    const std::string logo =
        config::resolve_stored(text_or_empty(secure_config_->get(std::string(LAST_LOGO_KEY), "")));
    std::error_code error;
    // The overload with an error code makes a path that cannot be examined count as missing
    // instead of throwing.
    if (!logo.empty() && fs::exists(logo, error)) block["logo_path"] = logo;
  } catch (const std::exception&) {
    // The block is printed without a logo.
  }
  return block;
}

void AppApi::register_budget_methods() {
  methods_.add(
      {.name = "list_budgets", .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args& args) {
        if (!budget_service_) {
          return json{{"ok", false}, {"reason", "service_unavailable"}, {"rows", json::array()}};
        }
        const std::optional<std::string> status = text_or_none(args[0]);
        // Trimmed and uppercased before it is used as a filter: " b123 " is looked up as "B123".
        const std::string store = utils::upper(utils::strip(text_or_empty(args[1])));
        json rows = json::array();
        for (const json& summary :
             budget_service_->list_budgets(status, store, budget_kind(args[2]))) {
          rows.push_back(budget_row(summary));
        }
        return json{{"ok", true}, {"rows", std::move(rows)}};
      });

  methods_.add({.name = "get_budget"}, [this](const Args& args) {
    if (!budget_service_) return refused("service_unavailable");
    const auto budget = budget_service_->get_budget(to_id(args[0]));
    if (!budget) return refused("not_found");
    return json{{"ok", true}, {"budget", serialize_budget(budget)}};
  });

  methods_.add(
      {.name = "get_budget_series", .failure_keys = keep_on_failure({{"series", json::array()}})},
      [this](const Args& args) {
        const std::string kind = budget_kind(args[0]);
        // The series offered when none is stored joins a prefix to the current local year: in 2025
        // a proforma gets "PF-2025" and any other kind "PRES-2025". It is also the "default" of
        // the answer, even when stored series exist.
        const std::string fallback = std::string(kind == "proforma" ? "PF" : "PRES") + "-" +
                                     std::to_string(utils::now_local().year);
        json series = json::array();
        for (const std::string& stored : storage_service_->get_budget_series(kind)) {
          series.push_back(stored);
        }
        if (series.empty()) series.push_back(fallback);
        return json{{"ok", true}, {"series", std::move(series)}, {"default", fallback}};
      });

  methods_.add(
      {.name = "get_next_budget_number", .failure_keys = keep_on_failure({{"number", "0000001"}})},
      [this](const Args& args) {
        std::string number =
            storage_service_->get_next_budget_number(utils::strip(text_or_empty(args[0])));
        // An empty answer from the store is replaced by the first number, seven digits wide, the
        // same value the failure answer carries.
        return json{{"ok", true}, {"number", number.empty() ? "0000001" : number}};
      });

  methods_.add({.name = "save_budget"}, [this](const Args& args) { return save_budget(args[0]); });

  methods_.add({.name = "delete_budget"}, [this](const Args& args) {
    // The name refused is a local value inside this if and hides the helper function; its scope
    // ends with the statement, so the next line calls the helper again.
    if (json refused = mirrored_guard("budgets", args[0]); !refused.is_null()) return refused;
    if (!budget_service_) return refused("service_unavailable");
    const int64_t id = to_id(args[0]);
    if (budget_service_->delete_budget(id)) return json{{"ok", true}};
    // The service answers only true or false, so the reason is worked out afterwards: no stored
    // row means there was nothing to delete, while a row still there is reported as holding
    // customer credit.
    return storage_service_->get_budget(id).is_null() ? refused("not_found")
                                                      : refused("holds_customer_credit");
  });

  methods_.add({.name = "mark_budget_approved"}, [this](const Args& args) {
    if (json refused = mirrored_guard("budgets", args[0]); !refused.is_null()) return refused;
    if (!budget_service_) return refused("service_unavailable");
    const int64_t id = to_id(args[0]);
    budget_service_->mark_approved(id);
    // mark_approved's result is not used here; reading the budget back supplies the answer and
    // also shows whether the id exists.
    const auto budget = budget_service_->get_budget(id);
    if (!budget) return refused("not_found");
    return json{{"ok", true}, {"budget", serialize_budget(budget)}};
  });

  methods_.add({.name = "create_proforma_from_budget"}, [this](const Args& args) {
    if (json refused = mirrored_guard("budgets", args[0]); !refused.is_null()) return refused;
    if (!budget_service_) return refused("service_unavailable");
    const services::BudgetAnswer made =
        budget_service_->create_proforma_from_budget(to_id(args[0]));
    // An answer without a budget is a refusal, and the service's message serves as its reason.
    if (!made.budget) return worded({{"ok", false}, {"reason", made.message}});
    return json{{"ok", true}, {"budget", serialize_budget(made.budget)}};
  });
}

// Validates the form, builds the budget, checks that its number is free and stores it. A truthy
// "id" makes it an edit of that row, otherwise a new document is created. Expected problems come
// back as refusals with a reason, wrongly typed values as exceptions.
json AppApi::save_budget(const json& sent) const {
  const json payload = sent.is_null() ? json::object() : sent;
  if (!payload.is_object()) throw std::invalid_argument("the budget must be an object");
  const json id_value = field(payload, "id");
  // Runs before any other check, so an edit that the guard refuses gets the guard's answer
  // whatever else the form contains.
  if (json refused = mirrored_guard("budgets", id_value); !refused.is_null()) return refused;
  if (!budget_service_) return refused("service_unavailable");

  const std::string customer_name = form_text(payload, "customer_name");
  if (customer_name.empty()) return refused("customer_required");
  const json lines = field(payload, "items");
  // Catches missing and empty lists. Something truthy that is not a list passes here and throws at
  // the array check further down.
  if (!utils::truthy(lines)) return refused("items_required");

  const std::string customer_nif = form_text(payload, "customer_nif");
  const std::string customer_email = form_text(payload, "customer_email");
  try {
    const std::string country = services::customer_country_for(*storage_service_, nullptr);
    // A blank NIF or email is accepted; only a filled one is checked, the NIF by the rules of the
    // country found above.
    if (!customer_nif.empty() && !config::validate_tax_id(customer_nif, country)) {
      return refused("invalid_nif");
    }
    if (!customer_email.empty() && !utils::validate_email(customer_email)) {
      return refused("invalid_email");
    }
  } catch (const std::exception&) {
    // Checked softly: a check that cannot run never blocks the save.
  }

  models::Budget budget;
  // A date that yields no value becomes the present moment for the issue date, while valid_until
  // simply stays unset.
  budget.issue_date = parse_budget_date(field(payload, "issue_date")).value_or(utils::now_local());
  budget.valid_until = parse_budget_date(field(payload, "valid_until"));
  if (!lines.is_array()) throw std::invalid_argument("items must be a list");
  for (const json& line : lines) {
    std::optional<models::InvoiceItem> item = form_line(line);
    // One unreadable price or rate refuses the whole save, so no document is stored with fewer
    // lines than the user saw.
    if (!item) return refused("items_required");
    budget.items.push_back(std::move(*item));
  }
  try {
    budget.irpf_rate = finite_number(field(payload, "irpf_rate"));
  } catch (const std::invalid_argument&) {
    // Unlike a bad line price, an unreadable withholding rate does not stop the save; it counts as
    // none.
    budget.irpf_rate = 0.0;
  }
  budget.series = form_text(payload, "series");
  budget.budget_number = form_text(payload, "budget_number");
  if (budget.budget_number.empty()) {
    // The number depends on the series, so the series must be set first. A number typed in the
    // form is kept as it is and tested for duplicates below.
    budget.budget_number = storage_service_->get_next_budget_number(budget.series);
    if (budget.budget_number.empty()) budget.budget_number = "0000001";
  }
  budget.customer_nif = customer_nif;
  budget.customer_name = customer_name;
  budget.customer_address = form_text(payload, "customer_address");
  budget.customer_email = customer_email;
  const std::string payment_method = form_text(payload, "payment_method");
  budget.payment_method = payment_method.empty() ? "01" : payment_method;
  budget.payment_terms = form_text(payload, "payment_terms");
  budget.notes = form_text(payload, "notes");
  budget.doc_kind = budget_kind(field(payload, "doc_kind"));
  models::BankingInfo banking = form_banking(field(payload, "banking"));
  // Works on the local banking before it is moved into the budget. A non-empty text means the IBAN
  // was rejected, and it goes to the user beside the fixed reason.
  if (const std::string error = models::prepare_new_document_iban(banking); !error.empty()) {
    return worded({{"ok", false}, {"reason", "invalid_iban"}, {"error", error}});
  }
  budget.banking = std::move(banking);

  const std::optional<int64_t> current =
      utils::truthy(id_value) ? std::optional<int64_t>(to_id(id_value)) : std::nullopt;
  const json holder = storage_service_->find_budget_id(budget.series, budget.budget_number);
  // An edit may keep its own number: saving id 7 passes when the holder is 7 or nobody and is
  // refused when it is 9. A new document is refused for any holder.
  if (!holder.is_null() && (!current || holder != json(*current))) {
    return refused("duplicate_number");
  }
  // An edit rewrites the stored budget in place, its state kept by the store; one that is gone
  // is not created again.
  if (current && !budget_service_->get_budget(*current)) return refused("not_found");
  // The budget is moved away here and must not be read afterwards; the answer is built from the
  // stored one.
  const services::BudgetAnswer stored = budget_service_->create_budget(std::move(budget), current);
  if (!stored.budget) {
    // Without a rule the failure carries only the message. With one, refused_by_rule also receives
    // the rule as JSON, so the answer can tell which billing rule stopped the save.
    if (!stored.rule) {
      return worded({{"ok", false}, {"reason", "insert_failed"}, {"message", stored.message}});
    }
    return refused_by_rule(
        {{"ok", false}, {"reason", "insert_failed"}, {"message", stored.message}},
        services::billing_rule::to_json(*stored.rule));
  }
  return {{"ok", true}, {"budget", serialize_budget(stored.budget)}, {"message", stored.message}};
}

}  // namespace qv::api
