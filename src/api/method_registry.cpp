/*
 * Turns the declared method rows of the bridge into a checked, ordered registry. Each row's
 * parameter text is split, parsed and validated, and the stretches fix the order in which rows
 * from different areas are joined. Any mistake in a declaration throws std::logic_error while the
 * registry is being built, so a finished registry holds only rows that passed every check.
 * app_api_registry builds the application's registry once, on first use.
 */
#include "api/method_registry.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "utils/json_text.h"

namespace qv::api {
namespace {

// The type words a declaration may use, matched exactly. The " or null" ending is handled by
// known_type and must not be added here; a new word also needs the array size raised.
constexpr std::array<std::string_view, 16> TYPE_WORDS = {"text",
                                                         "int",
                                                         "float",
                                                         "bool",
                                                         "object",
                                                         "object of text",
                                                         "object of float",
                                                         "list",
                                                         "list of object",
                                                         "list of text",
                                                         "list of int",
                                                         "list of any",
                                                         "tuple",
                                                         "any",
                                                         "EventEmitter",
                                                         "date-time"};
constexpr std::array<std::string_view, 3> RESULT_WORDS = {"object", "object of text", "nothing"};
constexpr std::string_view OR_NULL = " or null";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool known_type(std::string_view type) {
  // Removes one ending only: "int or null" is checked as "int", but "int or null or null" leaves
  // "int or null", which is not in the list.
  if (type.ends_with(OR_NULL)) type.remove_suffix(OR_NULL.size());
  return one_of(TYPE_WORDS, type);
}

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Strips spaces only; a tab stays and makes the name or type check fail.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Splits at the commas that stand outside quoted defaults.
std::vector<std::string_view> split_parameters(std::string_view text) {
  std::vector<std::string_view> parts;
  // Tracks whether the scan is inside a quoted default: a: text = "x,y", b: int gives two parts,
  // not three. A quote after a backslash doesn't end the text.
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) quoted = !quoted;
    if (text[i] == ',' && !quoted) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is added even when empty, so a trailing comma yields a part without a colon,
  // which parse_parameter refuses.
  parts.push_back(text.substr(start));
  return parts;
}

// Reads one "name: type = default" declaration. For password: text = "" the name is password, the
// type is text and the default is the JSON text "". Without an equals sign the parameter has no
// default and is required.
Parameter parse_parameter(std::string_view text) {
  std::string_view whole = trim(text);
  auto colon = whole.find(':');
  if (colon == std::string_view::npos) {
    throw std::logic_error("parameter without a type: " + std::string(whole));
  }
  Parameter parameter;
  parameter.name = std::string(trim(whole.substr(0, colon)));
  if (parameter.name.empty() ||
      !std::all_of(parameter.name.begin(), parameter.name.end(), name_char)) {
    throw std::logic_error("not a parameter name: " + std::string(whole));
  }
  std::string_view rest = whole.substr(colon + 1);
  auto equals = rest.find('=');
  // With no equals sign, equals is npos and substr takes the whole rest as the type.
  parameter.type = std::string(trim(rest.substr(0, equals)));
  if (!known_type(parameter.type)) {
    throw std::logic_error("unknown declared type of " + parameter.name + ": " + parameter.type);
  }
  if (equals != std::string_view::npos) {
    // Defaults are written as JSON, so a text needs its quotes and a bool is true or false. Lists
    // and objects are refused, as is anything that doesn't parse.
    json value = utils::parse_trusted_json_or_discarded(trim(rest.substr(equals + 1)));
    if (value.is_discarded() || value.is_structured()) {
      throw std::logic_error("default of " + parameter.name + " is not a constant");
    }
    parameter.default_value = std::move(value);
  }
  return parameter;
}

// Throws when the name is absent, so a renamed or removed row that still marks the end of a
// stretch is noticed while the registry is built.
std::size_t position_of(std::span<const MethodRow> rows, std::string_view name) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].name == name) return i;
  }
  throw std::logic_error("stretch end not among its rows: " + std::string(name));
}

}  // namespace

std::vector<Parameter> parse_parameters(std::string_view text) {
  std::vector<Parameter> parameters;
  // Needed because split_parameters returns one empty part for an empty text, which would be
  // refused as a parameter without a type.
  if (trim(text).empty()) return parameters;
  for (std::string_view part : split_parameters(text)) {
    parameters.push_back(parse_parameter(part));
    // Compares the newest parameter with those before it, so every pair is checked once.
    for (std::size_t i = 0; i + 1 < parameters.size(); ++i) {
      if (parameters[i].name == parameters.back().name) {
        throw std::logic_error("parameter declared twice: " + parameters.back().name);
      }
    }
  }
  // Once one parameter has a default, all later ones need one too: "a: int = 1, b: int" is refused
  // at b.
  bool defaulted = false;
  for (const auto& parameter : parameters) {
    if (defaulted && !parameter.default_value) {
      throw std::logic_error("parameter without default after a default: " + parameter.name);
    }
    defaulted = defaulted || parameter.default_value.has_value();
  }
  return parameters;
}

// Runs in three passes: list every row of the areas named, add the rows of each stretch in order,
// then look for rows left out. Adding a method to an area therefore also means that a stretch must
// reach it.
MethodRegistry::MethodRegistry(std::span<const Stretch> order) {
  // Every row of an area lies in exactly one stretch.
  std::map<const MethodRow*, int> covered;
  for (const auto& stretch : order) {
    // Rows are told apart by address, so stretches of one area must refer to the same row array;
    // copies would count as different rows. emplace leaves an area already listed unchanged.
    for (const auto& row : stretch.rows) covered.emplace(&row, 0);
  }
  for (const auto& stretch : order) {
    std::size_t first = position_of(stretch.rows, stretch.first);
    std::size_t last = position_of(stretch.rows, stretch.last);
    // Both ends belong to the stretch, so equal ends are allowed and give a stretch of one row.
    if (last < first) {
      throw std::logic_error("stretch out of order: " + std::string(stretch.first));
    }
    for (std::size_t i = first; i <= last; ++i) {
      const MethodRow& row = stretch.rows[i];
      if (++covered[&row] > 1) {
        throw std::logic_error("row in two stretches: " + std::string(row.name));
      }
      // A leading underscore is refused although name_char accepts it elsewhere in a name.
      if (row.name.empty() || !std::all_of(row.name.begin(), row.name.end(), name_char) ||
          row.name.front() == '_') {
        throw std::logic_error("not a page method name: " + std::string(row.name));
      }
      if (!one_of(RESULT_WORDS, row.result)) {
        throw std::logic_error("unknown result of " + std::string(row.name));
      }
      // The index is the size before the row is appended, which is the position it gets just
      // below; these two steps must stay together and in this order.
      if (!index_.emplace(row.name, methods_.size()).second) {
        throw std::logic_error("bridge method registered twice: " + std::string(row.name));
      }
      try {
        methods_.push_back({row.name, parse_parameters(row.parameters), row.result, row.guard});
      } catch (const std::logic_error& e) {
        // Puts the method's name in front, since the parser's messages name only the parameter.
        throw std::logic_error(std::string(row.name) + ": " + e.what());
      }
    }
  }
  // A count of 0 marks a row that lies before, between or after its area's stretches.
  for (const auto& [row, count] : covered) {
    if (count == 0) throw std::logic_error("row in no stretch: " + std::string(row->name));
  }
}

// Returns the method's position in the joined order, or none for an unknown name.
std::optional<std::size_t> MethodRegistry::index_of(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

const MethodRegistry& app_api_registry() {
  // The static is initialised once even when several threads call first. An area may appear in
  // several stretches: the sales document rows come in four, with collection and issuing rows
  // between them. Moving a stretch changes the positions index_of returns.
  static const MethodRegistry registry([] {
    // The class's order, stretch by stretch.
    const std::array<Stretch, 15> order = {{
        {shell_rows(), "bind_emitter", "toggle_background_service"},
        {spending_rows(), "get_spendings", "save_accounting_config"},
        {ledger_rows(), "preview_accounting_export", "export_ledger_report"},
        {invoice_record_rows(), "get_invoice_list", "open_reports_folder"},
        {shell_rows(), "open_external_url", "read_file_base64"},
        {sales_document_rows(), "list_contracts", "open_contracts_folder"},
        {sales_document_rows(), "list_budgets", "cancel_budget_payment_link"},
        {collection_rows(), "create_invoice_payment_link", "mark_sepa_item_returned"},
        {sales_document_rows(), "precheck_budget_aeat", "precheck_budget_aeat"},
        {issuing_rows(), "get_signing_setup_status", "precheck_invoice_cert"},
        {sales_document_rows(), "convert_budget_to_invoice", "invoice_sales_notes"},
        {master_data_rows(), "get_all_customers", "pick_image_file"},
        {master_data_rows(), "get_saved_logo_path", "should_prompt_issuer_registration"},
        {issuing_rows(), "create_invoice", "set_alert_setting"},
        {hub_rows(), "get_mcp_status", "reveal_path_in_os"},
    }};
    // The constructor only reads the stretches while it runs, so the local array can end with this
    // lambda.
    return MethodRegistry(order);
  }());
  return registry;
}

}  // namespace qv::api
