/*
 * Builds the JSON forms of budgets and contracts and reads a few values the page sends. A budget
 * has three forms that differ in where full_budget_number comes from: the model's own method, the
 * plain number of a map, or series and number joined for a list row. The readers differ in
 * strictness: budget_kind falls back to a default, parse_budget_date answers none, and
 * text_argument throws.
 */
#include "api/sales_document_values.h"

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "api/bridge_values.h"
#include "api/serializers.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// strptime's patterns, tried before the ISO reading.
constexpr std::array<std::string_view, 3> BUDGET_DATE_FORMATS = {"%Y-%m-%d", "%d/%m/%Y",
                                                                 "%Y-%m-%dT%H:%M:%S"};

// The fallback also replaces a stored empty text, so a row with status "" is listed as "draft".
std::string stored_text(const json& row, const char* key, std::string_view fallback = "") {
  const std::string text = text_or_empty(field(row, key));
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

json serialize_budget(const std::optional<models::Budget>& budget) {
  if (!budget) return json::object();
  json map = budget->to_dict();
  map["full_budget_number"] = budget->full_budget_number();
  return to_jsonable(map);
}

json serialize_budget_map(const json& map) {
  if (map.is_null()) return json::object();
  if (!map.is_object()) throw std::invalid_argument("a budget must be a map");
  json out = map;
  // Read from the input and written to the copy, so a full_budget_number already in the map is
  // overwritten.
  out["full_budget_number"] = map.contains("budget_number") ? map["budget_number"] : json("");
  return to_jsonable(out);
}

// Series and number are trimmed before joining: " A " and "12" give "A-12", and a blank series
// gives "12" without a dash.
json budget_row(const json& summary) {
  const std::string number = utils::strip(text_or_empty(field(summary, "budget_number")));
  const std::string series = utils::strip(text_or_empty(field(summary, "series")));
  // Cut at the 'T' below: "2024-03-05T10:00:00" becomes "2024-03-05", while a text without a 'T'
  // is kept whole because find then returns npos.
  const std::string issue_date = stored_text(summary, "issue_date");
  return {
      {"id", field(summary, "id")},
      {"budget_number", number},
      {"series", series},
      {"full_budget_number", series.empty() ? number : series + "-" + number},
      {"issue_date", issue_date.substr(0, issue_date.find('T'))},
      {"valid_until", stored_text(summary, "valid_until")},
      {"customer_name", stored_text(summary, "customer_name")},
      {"total_amount", number_or_zero(field(summary, "total_amount"))},
      {"status", stored_text(summary, "status", "draft")},
      {"created_at", stored_text(summary, "created_at")},
      {"initial_invoice_id", field(summary, "initial_invoice_id")},
      {"final_invoice_id", field(summary, "final_invoice_id")},
      {"store_id", stored_text(summary, "store_id")},
      {"mirrored", utils::truthy(field(summary, "mirrored"))},
      {"stripe_link", utils::truthy(field(summary, "stripe_link_id"))},
      {"stripe_paid", utils::truthy(field(summary, "stripe_paid_at"))},
      {"doc_kind", stored_text(summary, "doc_kind", "budget")},
      {"derived_ref", stored_text(summary, "derived_ref")},
  };
}

// The comparison is case-sensitive: " proforma " is a proforma, "Proforma" a budget.
std::string budget_kind(const json& kind) {
  return utils::strip(text_or_empty(kind)) == "proforma" ? "proforma" : "budget";
}

std::optional<utils::DateTime> parse_budget_date(const json& raw) {
  if (!utils::truthy(raw)) return std::nullopt;
  const std::string text = utils::strip(utils::to_str(raw));
  // Text of blanks alone can pass the first test and is empty only after trimming.
  if (text.empty()) return std::nullopt;
  // The first pattern that reads the text wins; "05/03/2024" is day first, so 5 March.
  for (std::string_view format : BUDGET_DATE_FORMATS) {
    if (auto read = utils::read_date_pattern(text, format)) return read;
  }
  return utils::parse_iso_datetime(text);
}

// The derived values are set after to_dict, so they replace entries of the same name.
json serialize_contract(const std::optional<models::Contract>& contract) {
  if (!contract) return json::object();
  json map = contract->to_dict();
  map["status_display"] = contract->status_display();
  map["can_sign"] = contract->can_sign();
  map["can_counter_sign"] = contract->can_counter_sign();
  map["can_send"] = contract->can_send();
  map["can_complete"] = contract->can_complete();
  map["can_send_back"] = contract->can_send_back();
  map["is_incoming"] = contract->is_incoming();
  return map;
}

// Nothing is converted: the number 12 throws "<name> must be text, not number".
std::string text_argument(const json& value, std::string_view name) {
  if (!value.is_string()) {
    throw std::invalid_argument(std::string(name) + " must be text, not " + value.type_name());
  }
  return value.get<std::string>();
}

}  // namespace qv::api
