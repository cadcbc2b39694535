/*
 * Turns delivery-note files into purchase lines and stock figures into a workbook, with one date
 * parser for both typed and cell dates. import_lines indexes the catalogue by code and by
 * case-folded name, then pulls rows one at a time from a CSVService reader, converts the cells
 * with parse_quantity, parse_date and parse_cost, and matches what remains to a product. The
 * reader finds its columns through header_aliases(), built once from accepted_headers(). A file
 * that cannot be read gives a reason object, a failed export gives false, and an unreadable date
 * gives nullopt.
 */
#include "services/catalogue/purchases_io_service.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "models/invoice_item.h"
#include "services/sheets/csv_service.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/regex.h"
#include "utils/unicode_text.h"
#include "utils/xlsx_writer.h"

namespace qv::services {
namespace {

// Compiled on the first call and reused. The two separators need not be equal, so "1/2-26"
// matches, while a three-digit year does not.
const utils::Regex& dmy_re() {
  static const utils::Regex re(R"(^([0-9]{1,2})[/.\-]([0-9]{1,2})[/.\-]([0-9]{2}|[0-9]{4})$)",
                               {.utf = true});
  return re;
}

// The conversion result is not examined: parse_date passes regex groups of one to four digits,
// which always fit an int.
int to_int(std::string_view digits) {
  int out = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return out;
}

}  // namespace

std::optional<std::string> parse_date(const json& value) {
  try {
    const std::string text = safe_str(value);
    if (text.empty()) return std::nullopt;
    // Ten characters is the length of YYYY-MM-DD, so "2026-12-31 00:00:00" is read from its date
    // part alone.
    const std::string head = utils::first_chars(text, 10);
    // Year 0 is turned down here and then fails the day-first pattern too, so "0000-01-01" gives
    // nullopt.
    if (const auto iso = utils::parse_iso_date_forms(head); iso && int(iso->year()) > 0) {
      return utils::format_iso_date(*iso);
    }
    const std::string first = text.substr(0, text.find(' '));
    const auto match = dmy_re().search(first);
    if (!match) return std::nullopt;
    int year = to_int(*match->groups[3]);
    // The test is on the value, not the digit count: "26" and "0026" both become 2026.
    if (year < 100) year += 2000;
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{unsigned(to_int(*match->groups[2]))},
                                           std::chrono::day{unsigned(to_int(*match->groups[1]))}};
    // Building a year_month_day accepts impossible combinations; ok() is what rejects 31/02/2026.
    if (!date.ok()) return std::nullopt;
    return utils::format_iso_date(date);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace purchases_io_service {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.purchases_io_service");
}

// Texts are listed as people write them, since header_aliases() normalises each one. The first
// member of a pair must be a name from LINE_FIELDS, which import_lines reads the cells by.
const std::vector<std::pair<const char*, std::vector<const char*>>>& accepted_headers() {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> headers = {
      {"code",
       {"code", "codigo", "código", "cod", "ref", "referencia", "reference", "sku", "codi",
        "product code", "codigo producto", "codi producte"}},
      {"barcode",
       {"barcode", "codigo de barras", "código de barras", "ean", "ean13", "gtin", "codi de barres",
        "bar code"}},
      {"name",
       {"name", "nombre", "nom", "descripcion", "descripción", "description", "producto", "product",
        "producte", "article", "articulo", "artículo", "concepto", "concepte"}},
      {"quantity",
       {"quantity", "qty", "cantidad", "unidades", "uds", "units", "quantitat", "unitats"}},
      {"unit_cost",
       {"unit_cost", "unit cost", "cost", "coste", "coste unitario", "precio", "precio unitario",
        "precio coste", "price", "unit price", "cost unitari", "preu", "preu unitari",
        "importe unitario"}},
      {"lot", {"lot", "lote", "batch", "lot number", "numero de lote", "número de lote"}},
      {"expiry",
       {"expiry", "expiry date", "expiration", "caducidad", "fecha caducidad", "fecha de caducidad",
        "vencimiento", "consumo preferente", "caducitat", "data de caducitat", "best before"}},
  };
  return headers;
}

// Cells stand in the order of TEMPLATE_HEADERS. The rows show the three ways to identify a
// product: by code, by barcode and by name alone.
const std::vector<std::vector<json>>& template_example_rows() {
  static const std::vector<std::vector<json>> rows = {
      {"PROD001", "", "", "12", "3,40", "L2609A", "31/12/2026"},
      {"", "8412345678905", "", "6", "1,15", "", ""},
      {"", "", "Artículo sin código", "2", "10", "", ""},
  };
  return rows;
}

// A cell read as CSVService::to_float does, 0 when it is not a number.
double cell_number(const json& value) {
  try {
    return CSVService::to_float(value, 0.0);
  } catch (const NumberFormatError&) {
    return 0.0;
  }
}

const char* state_label(const std::string& state) {
  if (state == "ok") return "OK";
  if (state == "low") return "Bajo";
  if (state == "out") return "Agotado";
  return nullptr;
}

bool blank_or_zero(const json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.is_number() && value.get<double>() == 0.0;
}

}  // namespace

const HeaderAliases& header_aliases() {
  static const HeaderAliases aliases = [] {
    HeaderAliases out;
    for (const auto& [field, texts] : accepted_headers()) {
      // Spellings that normalise to the same key overwrite one another, so one text must not be
      // listed under two fields: the later field would win.
      for (const char* text : texts) out[norm_header(text)] = field;
    }
    return out;
  }();
  return aliases;
}

models::Number parse_quantity(const json& value) {
  return models::stock_qty(json(cell_number(value)), 0);
}

double parse_cost(const json& value) {
  // Rounding comes before the sign test, so 0.0000004 becomes 0 and -2.5 is replaced by 0.
  const double cost = utils::round_to(cell_number(value), 6);
  return std::isfinite(cost) && cost > 0 ? cost : 0.0;
}

json import_lines(const std::string& path, const StorageService& storage) {
  std::unordered_map<std::string, json> by_code;
  std::unordered_map<std::string, json> by_name;
  for (const json& product : storage.get_all_products()) {
    // When two products share a code or a case-folded name, the one read last is kept.
    by_code[safe_str(product.value("code", json(nullptr)))] = product;
    const json name = product.value("name", json(nullptr));
    by_name[name.is_string() ? utils::casefold(name.get<std::string>()) : ""] = product;
  }
  std::error_code missing;
  if (path.empty() || !std::filesystem::exists(path, missing)) {
    return json{{"ok", false}, {"reason", "file_not_found"}};
  }
  json lines = json::array();
  int64_t matched = 0, unmatched = 0, dropped_no_qty = 0, dropped_bad_date = 0;
  try {
    std::unique_ptr<SheetRows> rows =
        CSVService::is_xlsx(path) ? CSVService::iter_xlsx_rows(path, LINE_FIELDS, header_aliases())
                                  : CSVService::iter_csv_rows(path, LINE_FIELDS, header_aliases());
    while (const std::optional<SheetRow> row = rows->next()) {
      bool empty = true;
      for (const std::string& field : LINE_FIELDS) empty = empty && row->get(field).empty();
      // Blank rows are passed over before the quantity test, so they do not raise dropped_no_qty.
      if (empty) continue;
      const models::Number quantity = parse_quantity(row->get("quantity"));
      // Quantity is judged before the date, so a row that fails on both is counted once, under
      // dropped_no_qty.
      if (quantity.as_double() <= 0) {
        ++dropped_no_qty;
        continue;
      }
      std::string expiry;
      if (!row->get("expiry").empty()) {
        const auto date = parse_date(row->get("expiry"));
        // A blank expiry is accepted as "", but a date that is given and unreadable drops the row,
        // so no line is imported with its expiry silently lost.
        if (!date) {
          ++dropped_bad_date;
          continue;
        }
        expiry = *date;
      }
      const std::string& code = row->get("code");
      const std::string& barcode = row->get("barcode");
      const std::string& name = row->get("name");
      // Code is tried first, then the barcode cell, looked up among the product codes, then the
      // name. The pointer stays valid because neither map changes after the loop that fills it.
      const json* product = nullptr;
      if (auto it = by_code.find(code); it != by_code.end()) {
        product = &it->second;
      } else if (auto at = by_code.find(barcode); at != by_code.end()) {
        product = &at->second;
      } else if (!name.empty()) {
        if (auto named = by_name.find(utils::casefold(name)); named != by_name.end()) {
          product = &named->second;
        }
      }
      std::string description;
      if (product) {
        ++matched;
        description = safe_str(product->value("name", json(nullptr)));
      } else {
        ++unmatched;
        // Without a product the first filled cell of name, code and barcode describes the line,
        // and product_code stays empty; a row with only a quantity then gets an empty description.
        description = !name.empty() ? name : !code.empty() ? code : barcode;
      }
      lines.push_back(
          {{"product_code", product ? safe_str(product->value("code", json(nullptr))) : ""},
           {"description", description},
           {"quantity", quantity.to_json()},
           {"unit_cost", parse_cost(row->get("unit_cost"))},
           {"lot", row->get("lot")},
           {"expiry", expiry}});
    }
  } catch (const SheetFileNotFound&) {
    // The file can vanish between the exists() check and the opening; the reason is then the same.
    return json{{"ok", false}, {"reason", "file_not_found"}};
  } catch (const std::exception& error) {
    logger()->error("delivery-note line import failed: {}", error.what());
    return json{{"ok", false}, {"reason", "unreadable"}, {"error", error.what()}};
  }
  return json{{"ok", true},
              {"lines", lines},
              {"matched", matched},
              {"unmatched", unmatched},
              {"dropped_no_qty", dropped_no_qty},
              {"dropped_bad_date", dropped_bad_date}};
}

bool write_lines_template(const std::string& output_path) {
  return CSVService::create_simple_template(output_path, "Albarán", TEMPLATE_HEADERS,
                                            template_example_rows());
}

// The row fields are read with at(), so a row lacking one fails the whole export, while missing
// totals only leave their cells blank.
bool write_stock_xlsx(const std::string& output_path, const json& rows, const json& totals) {
  try {
    utils::XlsxWriter workbook(output_path);
    utils::XlsxWriter::Sheet sheet = workbook.add_sheet("Stock");
    utils::XlsxWriter::Style bold = workbook.add_style({.bold = true});
    utils::XlsxWriter::Style money = workbook.add_style({.num_format = "#,##0.00"});
    for (size_t column = 0; column < STOCK_SHEET_HEADERS.size(); ++column) {
      workbook.write_text(sheet, 0, uint16_t(column), std::string(STOCK_SHEET_HEADERS[column]),
                          bold);
    }
    uint32_t at = 1;
    for (const json& row : rows) {
      // Text from outside goes in as text: "=1+1" stays a name, never a formula.
      workbook.write_text(sheet, at, 0, safe_str(row.at("code")));
      workbook.write_text(sheet, at, 1, safe_str(row.at("name")));
      workbook.write_number(sheet, at, 2, row.at("stock_quantity").get<double>());
      const json& minimum = row.at("low_stock_threshold");
      if (!blank_or_zero(minimum)) workbook.write_number(sheet, at, 3, minimum.get<double>());
      const std::string state = safe_str(row.at("state"));
      const char* label = state_label(state);
      workbook.write_text(sheet, at, 4, label ? label : state);
      const json& cost = row.at("cost_price");
      // An unknown cost stays blank, so it can be told from a cost of 0, which prints as 0.00.
      if (cost.is_null() || (cost.is_string() && cost.get_ref<const std::string&>().empty())) {
        workbook.write_text(sheet, at, 5, "", money);
      } else {
        workbook.write_number(sheet, at, 5, cost.get<double>(), money);
      }
      workbook.write_number(sheet, at, 6, row.at("value").get<double>(), money);
      ++at;
    }
    // Row left free between products and totals: with two products it is row 3 and the totals go
    // to row 4.
    workbook.write_text(sheet, at, 5, "", money);
    workbook.write_text(sheet, at, 6, "", money);
    ++at;
    workbook.write_text(sheet, at, 1, "Total", bold);
    if (const json units = totals.value("units", json(nullptr)); units.is_number()) {
      workbook.write_number(sheet, at, 2, units.get<double>());
    }
    workbook.write_text(sheet, at, 5, "", money);
    if (const json value = totals.value("value", json(nullptr)); value.is_number()) {
      workbook.write_number(sheet, at, 6, value.get<double>(), money);
    } else {
      workbook.write_text(sheet, at, 6, "", money);
    }
    constexpr std::array<double, 7> widths = {16, 40, 10, 10, 12, 14, 14};
    for (size_t column = 0; column < widths.size(); ++column) {
      workbook.set_column_width(sheet, uint16_t(column), uint16_t(column), widths[column]);
    }
    workbook.freeze_panes(sheet, 1, 0);
    workbook.finish();
    return true;
  } catch (const std::exception& error) {
    logger()->error("stock export failed: {}", error.what());
    return false;
  }
}

}  // namespace purchases_io_service

}  // namespace qv::services
