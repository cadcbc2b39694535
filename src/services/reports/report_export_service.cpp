// The report CSV files: UTF-8 with a byte-order mark, ";" between cells, CR LF after every record,
// amounts with two decimals and a decimal comma.
#include "services/reports/report_export_service.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <unordered_map>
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

// Owner may write, everyone may read; the three CSV exports share this mode.
constexpr mode_t FILE_MODE = 0644;

// One cell of a record: a text from the data (written in its safe form) or an amount (two
// decimals and a decimal comma); a missing cell is empty.
struct Cell {
  // A view, not a copy: the string behind it must live until append_record has written the cell,
  // which is why the exports keep their texts in named locals for the whole row.
  std::string_view text;
  // When set, it wins over `text`; when empty, `text` is written, even if that is blank.
  std::optional<double> amount;
};

// Must come first in the output and only once, since it puts the byte-order mark in front of the
// headings.
template <std::size_t N>
std::string header_record(const std::array<Column, N>& columns) {
  std::vector<std::string> fields;
  for (const Column& column : columns) fields.emplace_back(column.header);
  return std::string(utils::UTF8_BOM) + utils::csv_line(fields, ';', "\r\n");
}

// The record of the columns' cells, as `cell_of(key)` gives them, appended to `out`.
template <std::size_t N, class CellOf>
void append_record(std::string& out, const std::array<Column, N>& columns, CellOf cell_of) {
  for (std::size_t i = 0; i < N; ++i) {
    // The separator goes out before the cell is looked up, so a missing cell still holds its
    // position: cells a, none, b give "a;;b" and the later columns do not shift.
    if (i > 0) out += ';';
    const std::optional<Cell> cell = cell_of(columns[i].key);
    if (!cell) continue;
    if (cell->amount) {
      // An amount needs no quoting: its decimal comma does not clash with the ';' separator.
      out += format_decimal_es(*cell->amount);
    } else {
      utils::append_safe_csv_field(out, cell->text, ';');
    }
  }
  out += "\r\n";
}

// format_es_date of each date text, worked out once per export: a quarter has few days.
class DateForms {
 public:
  // The reference stays valid while further dates are added, because an unordered_map does not
  // move its elements when it rehashes. It ends with the DateForms object, which each export
  // creates for itself.
  const std::string& of(const std::string& text) {
    auto found = forms_.find(text);
    if (found == forms_.end()) {
      found = forms_.emplace(text, reports::format_es_date(json(text))).first;
    }
    return found->second;
  }

 private:
  // Keyed by the stored text exactly as it came, so two spellings of one day are two entries.
  std::unordered_map<std::string, std::string> forms_;
};

// An invoice's cells as the report lists show them.
struct PreparedInvoice {
  std::string number;
  std::string issue_date;  // ISO text as stored; shown by format_es_date
  std::string recipient_nif;
  std::string recipient_name;
  std::string description;
  double subtotal = 0.0;
  // Empty prints as a rate of 0, one entry as a number, several as a joined text.
  std::vector<double> vat_rates;
  double vat_amount = 0.0;
  double recargo_amount = 0.0;
  double irpf_rate = 0.0;
  double irpf_amount = 0.0;
  double total = 0.0;
  std::string aeat_status;
};

// The single source of an invoice's figures for both the CSV exports and prepare_row, so the CSV
// list and the workbook agree. The date stays unformatted here because the CSV exports format it
// through DateForms.
PreparedInvoice prepare_invoice(const json& inv) {
  // Stands in for an absent recipient, so that absent and null take the same path below and no map
  // has to be copied.
  static const json no_recipient;
  const json* found = &no_recipient;
  if (inv.is_object()) {
    const auto entry = inv.find(std::string_view("recipient"));
    if (entry != inv.end()) found = &*entry;
  }
  const json& recipient = *found;
  if (!recipient.is_null() && !recipient.is_object()) {
    throw std::invalid_argument("an invoice's recipient is not a map");
  }
  const json& items = reports::invoice_items(inv);
  const reports::InvoiceFigures figures = reports::invoice_figures(inv);
  PreparedInvoice row;
  row.subtotal = figures.subtotal;
  row.vat_amount = figures.vat;
  row.recargo_amount = figures.recargo;
  row.irpf_amount = figures.irpf;
  // Computed from the four figures rather than read from the invoice, and rounded once after the
  // sum to drop binary residue: 100 + 21 + 5.20 - 15 gives 111.20.
  row.total = utils::round2(row.subtotal + row.vat_amount + row.recargo_amount - row.irpf_amount);
  // The plain invoice number is the fallback for the full one.
  row.number =
      reports::text_field(inv, "full_invoice_number", reports::text_field(inv, "invoice_number"));
  row.issue_date = reports::text_field(inv, "issue_date");
  row.recipient_nif = utils::public_tax_id(reports::text_field(recipient, "nif"));
  row.recipient_name = reports::text_field(recipient, "name");
  // Only the first line describes the invoice; the test for empty matters because front() on an
  // empty list is undefined.
  row.description = items.empty() ? "" : reports::text_field(items.front(), "description");
  row.vat_rates = reports::vat_rates(inv);
  // A withholding rate that does not convert to a number counts as 0 instead of failing the
  // export.
  row.irpf_rate = utils::to_float(reports::irpf_rate_of(inv)).value_or(0.0);
  row.aeat_status = reports::text_field(inv, "aeat_status", "pending");
  return row;
}

// The rates of a multi-rate invoice in one cell: "21,00 / 10,00".
std::string rates_text(const std::vector<double>& rates) {
  std::string text;
  for (double rate : rates) {
    // An empty `text` marks the first rate, so no separator leads or trails.
    if (!text.empty()) text += " / ";
    text += format_decimal_es(rate);
  }
  return text;
}

// The cell of a prepared invoice under a key of the column tables; none for another key. The
// VAT rate cell holds `rates` when the invoice has several.
std::optional<Cell> invoice_cell(const PreparedInvoice& row, const std::string& date,
                                 const std::string& rates, std::string_view key) {
  // The cells borrow from `row`, `date` and `rates`, so all three must outlive the returned cell.
  // Text cells leave the amount unset; amount cells leave the text blank.
  if (key == "full_invoice_number") return Cell{row.number, {}};
  if (key == "issue_date") return Cell{date, {}};
  if (key == "_recipient_nif") return Cell{row.recipient_nif, {}};
  if (key == "_recipient_name") return Cell{row.recipient_name, {}};
  if (key == "_description") return Cell{row.description, {}};
  if (key == "_subtotal") return Cell{{}, row.subtotal};
  if (key == "_vat_rate") {
    // `rates` is looked at only here, which lets the callers pass an empty text for an invoice
    // with fewer than two rates.
    if (row.vat_rates.size() > 1) return Cell{rates, {}};
    return Cell{{}, row.vat_rates.empty() ? 0.0 : row.vat_rates.front()};
  }
  if (key == "_vat_amount") return Cell{{}, row.vat_amount};
  if (key == "_recargo_amount") return Cell{{}, row.recargo_amount};
  if (key == "irpf_rate") return Cell{{}, row.irpf_rate};
  if (key == "_irpf_amount") return Cell{{}, row.irpf_amount};
  if (key == "_total") return Cell{{}, row.total};
  if (key == "aeat_status") return Cell{row.aeat_status, {}};
  // A column whose key has no branch above comes out as an empty cell, without an error.
  return std::nullopt;
}

// Returns a reference into `map` or to the shared empty list, so `map` must outlive the loop over
// it. Absent and null both mean no rows; another type throws, with `where` naming the place.
const json& list_in(const json& map, const char* key, const std::string& where) {
  static const json none = json::array();
  // The presence test must come first: operator[] on a const map with a missing key is undefined.
  if (!map.contains(key) || map[key].is_null()) return none;
  const json& list = map[key];
  if (!list.is_array())
    throw std::invalid_argument("'" + std::string(key) + "' of " + where + " is not a list");
  return list;
}

// The map of quarter `q` of a register; null (no rows) when absent, null or empty.
const json& quarter_of(const json& data, int q) {
  // The null result is what the register exports test to skip a quarter.
  static const json none;
  const auto quarters = data.find("quarters");
  if (quarters == data.end() || !quarters->is_object()) return none;
  // Quarters are keyed by text, "1" to "4", not by number.
  const auto quarter = quarters->find(std::to_string(q));
  // Tested before the type, so a value that counts as empty is skipped whatever its type, and only
  // a filled one that is no map throws.
  if (quarter == quarters->end() || !utils::truthy(*quarter)) return none;
  if (!quarter->is_object()) {
    throw std::invalid_argument("quarter " + std::to_string(q) + " of the register is not a map");
  }
  return *quarter;
}

// The result is a map in every case, which the callers rely on: value() on any other JSON type
// throws.
json annual_totals(const json& data) {
  const json totals = data.is_object() ? data.value("annual_totals", json()) : json();
  return totals.is_object() ? totals : json::object();
}

// The count is the one stored in the totals, not the number of rows written; without it the cell
// reads "0 facturas".
std::string count_text(const json& totals) {
  const json count = totals.value("count", json());
  return (count.is_null() ? "0" : utils::to_str(count)) + " facturas";
}

// float(totals.get(key) or 0): an entry that is present but no number fails.
double register_total(const json& totals, const char* key) {
  const json value = totals.value(key, json());
  // Missing, null and empty values end here as 0, so the throw below is left for filled entries
  // that cannot be read.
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
  // With no grouping there is one point at most: -1234.5 becomes "-1234.50", then "-1234,50". A
  // text without a point is returned as it is.
  const std::size_t point = text.find('.');
  if (point != std::string::npos) text[point] = ',';
  return text;
}

json prepare_row(const json& inv) {
  const PreparedInvoice row = prepare_invoice(inv);
  // The JSON type carries meaning: the workbook writes a number as a numeric cell and the joined
  // rates of a multi-rate invoice as text.
  const json rates = row.vat_rates.size() > 1 ? json(rates_text(row.vat_rates))
                     : row.vat_rates.empty()  ? json(0.0)
                                              : json(row.vat_rates.front());
  return {
      {"full_invoice_number", row.number},
      {"issue_date", reports::format_es_date(json(row.issue_date))},
      {"_recipient_nif", row.recipient_nif},
      {"_recipient_name", row.recipient_name},
      {"_description", row.description},
      {"_subtotal", row.subtotal},
      {"_vat_rate", rates},
      {"_vat_amount", row.vat_amount},
      {"irpf_rate", row.irpf_rate},
      {"_irpf_amount", row.irpf_amount},
      {"_total", row.total},
      {"aeat_status", row.aeat_status},
      {"_recargo_amount", row.recargo_amount},
  };
}

}  // namespace report_export_service

using namespace report_export_service;

// The whole text is gathered in memory and written last, so an invoice that throws leaves the
// existing file untouched.
void SpreadsheetReportExportService::export_csv(const json& data,
                                                const std::filesystem::path& output_path) const {
  std::string out = header_record(CSV_COLUMNS);
  DateForms dates;
  for (const json& inv : list_in(data, "invoices", "the quarterly report data")) {
    const PreparedInvoice row = prepare_invoice(inv);
    const std::string& date = dates.of(row.issue_date);
    const std::string rates = row.vat_rates.size() > 1 ? rates_text(row.vat_rates) : "";
    append_record(out, CSV_COLUMNS,
                  [&](std::string_view key) { return invoice_cell(row, date, rates, key); });
  }
  utils::write_file_atomically(output_path, out, FILE_MODE);
}

void SpreadsheetReportExportService::export_register_csv(
    const json& data, const std::filesystem::path& output_path) const {
  std::string out = header_record(REGISTER_CSV_COLUMNS);
  DateForms dates;
  // The fixed loop sets the row order, T1 to T4, however the data orders its quarters.
  for (int q = 1; q <= 4; ++q) {
    const json& quarter = quarter_of(data, q);
    if (quarter.is_null()) continue;
    const std::string quarter_name = "T" + std::to_string(q);
    for (const json& inv : list_in(quarter, "invoices", "quarter " + std::to_string(q))) {
      const PreparedInvoice row = prepare_invoice(inv);
      const std::string& date = dates.of(row.issue_date);
      const std::string type = reports::text_field(inv, "invoice_type", "F1");
      const std::string rates = row.vat_rates.size() > 1 ? rates_text(row.vat_rates) : "";
      // The return type is spelled out because the branches return a Cell and an optional. The two
      // register-only keys are answered here, the others by invoice_cell.
      append_record(out, REGISTER_CSV_COLUMNS, [&](std::string_view key) -> std::optional<Cell> {
        if (key == "_quarter") return Cell{quarter_name, {}};
        if (key == "invoice_type") return Cell{type, {}};
        return invoice_cell(row, date, rates, key);
      });
    }
  }
  const json totals = annual_totals(data);
  // Cells are placed by position and must match the ten register columns: the base falls in the
  // sixth, the VAT in the eighth. A change to REGISTER_CSV_COLUMNS needs the same change here. The
  // record is written even when no quarter has rows.
  out += utils::csv_line({"TOTAL ANUAL", count_text(totals), "", "", "",
                          format_decimal_es(register_total(totals, "subtotal")), "",
                          format_decimal_es(register_total(totals, "total_vat")), "", ""},
                         ';', "\r\n");
  utils::write_file_atomically(output_path, out, FILE_MODE);
}

void SpreadsheetReportExportService::export_received_register_csv(
    const json& data, const std::filesystem::path& output_path) const {
  std::string out = header_record(RECEIVED_REGISTER_CSV_COLUMNS);
  DateForms dates;
  for (int q = 1; q <= 4; ++q) {
    const json& quarter = quarter_of(data, q);
    if (quarter.is_null()) continue;
    const std::string quarter_name = "T" + std::to_string(q);
    for (const json& spending : list_in(quarter, "spendings", "quarter " + std::to_string(q))) {
      // These texts are copied into locals because the cells below only view them.
      const std::string number = reports::text_field(spending, "invoice_number");
      const std::string& date = dates.of(reports::text_field(spending, "issue_date"));
      const std::string nif = reports::text_field(spending, "supplier_nif");
      const std::string name = reports::text_field(spending, "supplier_name");
      append_record(out, RECEIVED_REGISTER_CSV_COLUMNS,
                    [&](std::string_view key) -> std::optional<Cell> {
                      if (key == "_quarter") return Cell{quarter_name, {}};
                      if (key == "invoice_number") return Cell{number, {}};
                      if (key == "_issue_date") return Cell{date, {}};
                      if (key == "supplier_nif") return Cell{nif, {}};
                      if (key == "supplier_name") return Cell{name, {}};
                      // Every key not named above is read as an amount, so a new text column needs
                      // its own branch. The key is copied to a string since a string_view need not
                      // end in a null character.
                      return Cell{{}, reports::amount_or_zero(spending, std::string(key).c_str())};
                    });
    }
  }
  const json totals = annual_totals(data);
  const auto amount = [&](const char* key) {
    return format_decimal_es(reports::amount_or_zero(totals, key));
  };
  // Eleven cells matched by position to RECEIVED_REGISTER_CSV_COLUMNS, with the withholding and
  // the grand total in the last two; the rate columns stay blank, as rates do not add up.
  out += utils::csv_line({"TOTAL ANUAL", count_text(totals), "", "", "", amount("subtotal"), "",
                          amount("total_vat"), "", amount("total_irpf"), amount("total_amount")},
                         ';', "\r\n");
  utils::write_file_atomically(output_path, out, FILE_MODE);
}

}  // namespace qv::services
