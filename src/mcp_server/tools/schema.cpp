/*
 * Builds JSON Schema values for tool arguments and works through the rows that come back. The
 * small typed builders each return one property's schema; page() and line_item() nest those,
 * items() embeds line_item(), and obj() wraps a property map into a closed object schema. The row
 * helpers are independent of the schemas: ok_rows() gives an array that text_filter() can narrow
 * and amount_sum() can total. The only lasting state is the constant fragments, built on first use
 * and then shared by reference.
 */
#include "mcp_server/tools/schema.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::mcp::tools {
namespace {

// A non-object row, an absent field and a falsy value all read as empty text, which can never
// contain text_filter's non-empty needle.
std::string field_text(const json& row, const std::string& field) {
  if (!row.is_object()) return "";
  auto it = row.find(field);
  if (it == row.end() || !utils::truthy(*it)) return "";
  return utils::to_str(*it);
}

}  // namespace

json obj(const json& properties, const std::vector<std::string>& required) {
  // Anything but an object, such as the default null, becomes an empty property map, so a tool
  // without arguments still gets a valid schema.
  json schema = {{"type", "object"},
                 {"properties", properties.is_object() ? properties : json::object()},
                 {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = required;
  return schema;
}

json string(std::string_view description, const std::vector<std::string>& enum_values) {
  json schema = {{"type", "string"}, {"description", description}};
  if (!enum_values.empty()) schema["enum"] = enum_values;
  return schema;
}

json integer(std::string_view description, std::optional<int64_t> minimum,
             std::optional<int64_t> maximum) {
  json schema = {{"type", "integer"}, {"description", description}};
  // Tests presence, not value: a minimum of 0 is written too, which page() relies on.
  if (minimum) schema["minimum"] = *minimum;
  if (maximum) schema["maximum"] = *maximum;
  return schema;
}

json number(std::string_view description) {
  return {{"type", "number"}, {"description", description}};
}

json boolean(std::string_view description) {
  return {{"type", "boolean"}, {"description", description}};
}

const json& page() {
  static const json fragment = {
      {"limit",
       integer("Max rows to return (default 20, max 100). 0 = only counts and totals.", 0, 100)},
      {"offset", integer("Rows to skip, for paging.", 0)}};
  return fragment;
}

const json& line_item() {
  // The json library reads a braced list of string-led pairs as an object and other lists as an
  // array, so the two plain strings under "required" stay a list of names.
  static const json schema = {
      {"type", "object"},
      {"properties",
       {{"description", string("Line text shown on the document.")},
        {"quantity", number("Units (decimals allowed, e.g. 0.456 kg). Default 1.")},
        {"unit_price", number("Net unit price in EUR, VAT NOT included, before discount.")},
        {"vat_rate", number("VAT % (IVA): 21, 10, 4, 0… Default 21.")},
        {"discount", number("Line discount in % (0-100). Default 0.")},
        {"product_code", string("Optional catalogue product code (search_products).")},
        {"operation_type",
         string("VERI*FACTU operation: S1 (taxed, default), S2 (reverse charge), N1/N2 (not "
                "subject), E1-E6 (exempt).")}}},
      {"required", {"description", "unit_price"}},
      {"additionalProperties", false}};
  return schema;
}

const json& items() {
  static const json schema = {{"type", "array"},
                              {"items", line_item()},
                              {"minItems", 1},
                              {"description", "Document lines."}};
  return schema;
}

json text_filter(const json& rows, const json& query, const std::vector<std::string>& fields) {
  // A query that is not a string counts as empty and so filters nothing out.
  const std::string needle =
      utils::lower(utils::strip(query.is_string() ? query.get<std::string>() : ""));
  if (needle.empty()) return rows;
  json found = json::array();
  for (const json& row : rows) {
    for (const std::string& field : fields) {
      if (utils::lower(field_text(row, field)).find(needle) != std::string::npos) {
        found.push_back(row);
        // Stops at the first matching field; otherwise a row matching in two fields would be
        // returned twice.
        break;
      }
    }
  }
  return found;
}

// Compares text, which follows the calendar only for YYYY-MM-DD. The cut makes "2024-03-31T18:05"
// pass an upper bound of "2024-03-31"; the bounds are not cut, so they must be bare dates. A
// missing value becomes "", which fails any lower bound but passes an upper one.
bool in_range(const json& value, const json& date_from, const json& date_to) {
  const std::string day = utils::truthy(value) ? utils::to_str(value).substr(0, 10) : "";
  if (utils::truthy(date_from) && day < utils::to_str(date_from)) return false;
  if (utils::truthy(date_to) && day > utils::to_str(date_to)) return false;
  return true;
}

double amount_sum(const json& rows, const std::string& key) {
  double sum = 0;
  for (const json& row : rows) {
    // value() throws on anything but an object, so other rows are skipped first.
    if (!row.is_object()) continue;
    if (utils::truthy(row.value("annulled", json(nullptr)))) continue;
    const json value = row.value(key, json(nullptr));
    if (!utils::truthy(value)) continue;
    std::optional<double> number = utils::to_float(value);
    // Fails instead of skipping, so a total is never silently short.
    if (!number) throw std::invalid_argument("not a number: " + utils::to_str(value));
    sum += *number;
  }
  // Rounds once, at the end: 10.004 twice gives 20.01, where rounding each amount first would give
  // 20.00.
  return utils::round2(sum);
}

// A failed result and an empty list look the same here; a caller that must tell them apart has to
// inspect the result itself.
json ok_rows(const json& result, const std::string& key) {
  if (!result.is_object()) return json::array();
  auto it = result.find(key);
  if (it == result.end() || !it->is_array()) return json::array();
  return *it;
}

int64_t whole_value(const json& value, const std::string& what) {
  std::optional<int64_t> number = utils::to_int(value);
  if (!number) throw std::invalid_argument(what + " is not a whole number");
  return *number;
}

int64_t whole_arg(const json& args, const std::string& key) {
  // Missing arguments are passed on as null, so they raise the same error, named after the key.
  return whole_value(args.is_object() ? args.value(key, json(nullptr)) : json(nullptr), key);
}

}  // namespace qv::mcp::tools
