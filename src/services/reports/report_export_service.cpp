// The report CSV files: UTF-8 with a byte-order mark, ";" between cells, CR LF after every record,
// amounts with two decimals and a decimal comma.
#include "services/reports/report_export_service.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "services/reports/reports_service.h"
#include "utils/atomic_file.h"
#include "utils/csv.h"
#include "utils/money.h"
#include "utils/party_keys.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace report_export_service {
namespace {

constexpr mode_t FILE_MODE = 0644;

// The cell text of a row value: amounts as format_decimal_es, whole numbers in digits, a text
// from the data in its safe form.
std::string cell_text(const json& value) {
  if (value.is_number_float()) return format_decimal_es(value.get<double>());
  if (value.is_string()) return utils::spreadsheet_safe(value.get_ref<const std::string&>());
  if (value.is_null()) return "";
  return utils::to_str(value);
}

template <std::size_t N>
std::string header_record(const std::array<Column, N>& columns) {
  std::vector<std::string> fields;
  for (const Column& column : columns) fields.emplace_back(column.header);
  return std::string(utils::UTF8_BOM) + utils::csv_line(fields, ';', "\r\n");
}

template <std::size_t N>
std::string record(const std::array<Column, N>& columns, const json& row) {
  std::vector<std::string> fields;
  for (const Column& column : columns) {
    const auto found = row.find(column.key);
    fields.push_back(found == row.end() ? "" : cell_text(*found));
  }
  return utils::csv_line(fields, ';', "\r\n");
}

const json& list_in(const json& map, const char* key, const std::string& where) {
  static const json none = json::array();
  if (!map.contains(key) || map[key].is_null()) return none;
  const json& list = map[key];
  if (!list.is_array())
    throw std::invalid_argument("'" + std::string(key) + "' of " + where + " is not a list");
  return list;
}

// The map of quarter `q` of a register; null (no rows) when absent, null or empty.
const json& quarter_of(const json& data, int q) {
  static const json none;
  const auto quarters = data.find("quarters");
  if (quarters == data.end() || !quarters->is_object()) return none;
  const auto quarter = quarters->find(std::to_string(q));
  if (quarter == quarters->end() || !utils::truthy(*quarter)) return none;
  if (!quarter->is_object()) {
    throw std::invalid_argument("quarter " + std::to_string(q) + " of the register is not a map");
  }
  return *quarter;
}

json annual_totals(const json& data) {
  const json totals = data.is_object() ? data.value("annual_totals", json()) : json();
  return totals.is_object() ? totals : json::object();
}

std::string count_text(const json& totals) {
  const json count = totals.value("count", json());
  return (count.is_null() ? "0" : utils::to_str(count)) + " facturas";
}

// float(totals.get(key) or 0): an entry that is present but no number fails.
double register_total(const json& totals, const char* key) {
  const json value = totals.value(key, json());
  if (!utils::truthy(value)) return 0.0;
  const std::optional<double> number = utils::to_float(value);
  if (!number) {
    throw std::invalid_argument("'" + std::string(key) +
                                "' of the annual totals is not a number: " + utils::to_str(value));
  }
  return *number;
}

}  // namespace

std::string format_decimal_es(double value) {
  std::string text = utils::format_fixed(value, 2);
  const std::size_t point = text.find('.');
  if (point != std::string::npos) text[point] = ',';
  return text;
}

json prepare_row(const json& inv) {
  const json recipient = inv.is_object() ? inv.value("recipient", json::object()) : json();
  if (!recipient.is_null() && !recipient.is_object()) {
    throw std::invalid_argument("an invoice's recipient is not a map");
  }
  const json& items = reports::invoice_items(inv);
  if (!items.empty() && !items.front().is_object()) {
    throw std::invalid_argument("an invoice line must be a map");
  }
  const double subtotal = reports::invoice_subtotal(inv);
  const double vat = reports::invoice_vat(inv);
  const double irpf = reports::invoice_irpf(inv);
  const double total = utils::round2(subtotal + vat + reports::invoice_recargo(inv) - irpf);
  const json irpf_rate = inv.is_object() ? inv.value("irpf_rate", json(0)) : json(0);
  return {
      {"full_invoice_number",
       reports::text_field(inv, "full_invoice_number", reports::text_field(inv, "invoice_number"))},
      {"issue_date", reports::format_es_date(json(reports::text_field(inv, "issue_date")))},
      {"_recipient_nif", utils::public_tax_id(reports::text_field(recipient, "nif"))},
      {"_recipient_name", reports::text_field(recipient, "name")},
      {"_description", items.empty() ? "" : reports::text_field(items.front(), "description")},
      {"_subtotal", subtotal},
      {"_vat_rate", items.empty() ? 0.0 : reports::line_vat_rate(items.front())},
      {"_vat_amount", vat},
      {"irpf_rate", utils::to_float(irpf_rate).value_or(0.0)},
      {"_irpf_amount", irpf},
      {"_total", total},
      {"aeat_status", reports::text_field(inv, "aeat_status", "pending")},
  };
}

}  // namespace report_export_service

using namespace report_export_service;

void SpreadsheetReportExportService::export_csv(const json& data,
                                                const std::filesystem::path& output_path) const {
  std::string out = header_record(CSV_COLUMNS);
  for (const json& inv : list_in(data, "invoices", "the quarterly report data")) {
    out += record(CSV_COLUMNS, prepare_row(inv));
  }
  utils::write_file_atomically(output_path, out, FILE_MODE);
}

void SpreadsheetReportExportService::export_register_csv(
    const json& data, const std::filesystem::path& output_path) const {
  std::string out = header_record(REGISTER_CSV_COLUMNS);
  for (int q = 1; q <= 4; ++q) {
    const json& quarter = quarter_of(data, q);
    if (quarter.is_null()) continue;
    for (const json& inv : list_in(quarter, "invoices", "quarter " + std::to_string(q))) {
      json row = prepare_row(inv);
      row["_quarter"] = "T" + std::to_string(q);
      row["invoice_type"] = reports::text_field(inv, "invoice_type", "F1");
      out += record(REGISTER_CSV_COLUMNS, row);
    }
  }
  const json totals = annual_totals(data);
  out += utils::csv_line({"TOTAL ANUAL", count_text(totals), "", "", "",
                          format_decimal_es(register_total(totals, "subtotal")), "",
                          format_decimal_es(register_total(totals, "total_vat")), "", ""},
                         ';', "\r\n");
  utils::write_file_atomically(output_path, out, FILE_MODE);
}

void SpreadsheetReportExportService::export_received_register_csv(
    const json& data, const std::filesystem::path& output_path) const {
  std::string out = header_record(RECEIVED_REGISTER_CSV_COLUMNS);
  for (int q = 1; q <= 4; ++q) {
    const json& quarter = quarter_of(data, q);
    if (quarter.is_null()) continue;
    for (const json& spending : list_in(quarter, "spendings", "quarter " + std::to_string(q))) {
      json row = {
          {"_quarter", "T" + std::to_string(q)},
          {"invoice_number", reports::text_field(spending, "invoice_number")},
          {"_issue_date",
           reports::format_es_date(json(reports::text_field(spending, "issue_date")))},
          {"supplier_nif", reports::text_field(spending, "supplier_nif")},
          {"supplier_name", reports::text_field(spending, "supplier_name")},
      };
      for (const char* key :
           {"base", "vat_rate", "vat_amount", "irpf_rate", "irpf_amount", "total"}) {
        row[key] = reports::amount_or_zero(spending, key);
      }
      out += record(RECEIVED_REGISTER_CSV_COLUMNS, row);
    }
  }
  const json totals = annual_totals(data);
  const auto amount = [&](const char* key) {
    return format_decimal_es(reports::amount_or_zero(totals, key));
  };
  out += utils::csv_line({"TOTAL ANUAL", count_text(totals), "", "", "", amount("subtotal"), "",
                          amount("total_vat"), "", amount("total_irpf"), amount("total_amount")},
                         ';', "\r\n");
  utils::write_file_atomically(output_path, out, FILE_MODE);
}

}  // namespace qv::services
