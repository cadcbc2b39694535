// The flat invoice table: one row per document, a base and VAT pair per rate of the export, and
// what the customer was billed: the record's total less the withholding plus the rounding of an
// invoice stored before every total was the sum of its rounded parts.
#include <algorithm>
#include <map>

#include "services/accounting/accounting_export_service.h"
#include "utils/atomic_file.h"
#include "utils/csv.h"
#include "utils/xlsx_writer.h"

namespace qv::services::accounting {

using utils::Decimal;

// Works in two passes: the first gathers the rates of the whole export so that each row gets the
// same columns, the second fills one row per record. Records that do not count are listed too,
// with "No" under Computa, so summing a column here can differ from the totals of summarize().
FlatTable flat_table(const std::vector<AccountingRecord>& records) {
  // Keyed by the normalized text of the rate, so 21 and 21.00 end in one pair of columns.
  std::map<std::string, Decimal> keys;  // rate key to its value
  for (const AccountingRecord& rec : records) {
    for (const RateRow& row : rec.rates) keys.try_emplace(rate_key(row.rate), row.rate);
  }
  std::vector<std::pair<std::string, Decimal>> order(keys.begin(), keys.end());
  // The map hands the keys over in text order, which would put "4" after "21" and "10" first;
  // sorting by value gives 21, 10, 4.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  FlatTable table;
  table.headers = {"Fecha", "Tipo", "Número", "NIF", "Cliente", "Rectifica", "Computa"};
  for (const auto& [key, rate] : order) {
    table.headers.push_back("Base " + key + "%");
    table.headers.push_back("IVA " + key + "%");
  }
  for (const char* header : {"Base total", "IVA total", "Recargo equivalencia", "Retención IRPF",
                             "Total factura", "Total a cobrar", "Redondeo"}) {
    table.headers.push_back(header);
  }
  for (const AccountingRecord& rec : records) {
    // A record can hold several rows of one rate, since its rows also differ by operation type and
    // surcharge rate. They are added up here: an S1 row at 0 and an exempt row, which is stored
    // with rate 0, share the "0" pair.
    std::map<std::string, std::pair<Decimal, Decimal>> sums;
    for (const RateRow& row : rec.rates) {
      auto& [base, vat] = sums[rate_key(row.rate)];
      base += row.base;
      vat += row.vat;
    }
    CellRow cells = {dmy(rec.date),
                     rec.type,
                     rec.number,
                     rec.nif,
                     rec.name,
                     rec.rectified,
                     rec.counted ? "Sí" : "No"};
    for (const auto& [key, rate] : order) {
      const auto found = sums.find(key);
      // A rate the record lacks still takes two cells, or the totals after it would slide under
      // the wrong headers. They are empty text rather than 0.00, which tells "no such rate" from a
      // rate that sums to zero.
      if (found == sums.end()) {
        cells.insert(cells.end(), {std::string(), std::string()});
      } else {
        cells.insert(cells.end(), {found->second.first, found->second.second});
      }
    }
    // The order must match the fixed headers pushed after the rate columns. The rounding is not
    // set on a record whose total agrees, so money() brings it to cents like the rest.
    cells.insert(cells.end(), {rec.base, rec.vat, rec.recargo, rec.irpf, rec.total, rec.billed,
                               money(rec.rounding)});
    table.rows.push_back(std::move(cells));
  }
  return table;
}

std::vector<std::string> write_flat_xlsx(const std::filesystem::path& path,
                                         const std::vector<AccountingRecord>& records) {
  const FlatTable table = flat_table(records);
  utils::XlsxWriter book(path);
  const auto sheet = book.add_sheet("Facturas");
  const auto bold = book.add_style({.bold = true});
  const auto amount = book.add_style({.num_format = "#,##0.00"});
  for (uint16_t c = 0; c < table.headers.size(); ++c) {
    book.write_text(sheet, 0, c, table.headers[c], bold);
  }
  // Row 0 holds the headers, so the data starts at 1.
  uint32_t r = 1;
  for (const CellRow& row : table.rows) {
    for (uint16_t c = 0; c < row.size(); ++c) {
      // Amounts go in as numbers, so the sheet can add them up; the double is made only here,
      // after the sums were done in Decimal. Empty text writes no cell at all.
      if (const auto* value = std::get_if<Decimal>(&row[c])) {
        book.write_number(sheet, r, c, value->to_double(), amount);
      } else if (const std::string& text = std::get<std::string>(row[c]); !text.empty()) {
        book.write_text(sheet, r, c, text);
      }
    }
    ++r;
  }
  book.freeze_panes(sheet, 1, 0);
  book.finish();
  return {};
}

std::vector<std::string> write_flat_csv(const std::filesystem::path& path,
                                        const std::vector<AccountingRecord>& records) {
  const FlatTable table = flat_table(records);
  // The byte order mark has to come first in the file; it lets Excel read the accents of the
  // headers as UTF-8.
  std::string bytes(utils::UTF8_BOM);
  bytes += utils::csv_line(table.headers, ';', "\r\n");
  std::vector<std::string> cells;
  for (const CellRow& row : table.rows) {
    cells.clear();
    for (const CellValue& value : row) {
      if (const auto* amount = std::get_if<Decimal>(&value)) {
        cells.push_back(comma_amount(*amount));
      } else {
        cells.push_back(utils::spreadsheet_safe(std::get<std::string>(value)));
      }
    }
    bytes += utils::csv_line(cells, ';', "\r\n");
  }
  // The whole text is built in memory and handed over in one call, so an exception while building
  // a row leaves the path untouched.
  utils::write_file_atomically(path, bytes, 0644);
  return {};
}

}  // namespace qv::services::accounting
