// Received invoices from a spreadsheet another accounting program exported (CSV or XLSX, one
// row per invoice and VAT rate, headers in seven languages), and the downloadable template.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "services/received/spending_import_common.h"

namespace qv::services::spending_import::sheet {

inline constexpr std::string_view FORMAT = "csv";
inline constexpr std::size_t MAX_ROWS = 5000;
// Larger sheet files are refused unopened.
inline constexpr std::uintmax_t MAX_SHEET_BYTES = 31457280;
inline constexpr std::array<std::string_view, 14> FIELDS = {
    "supplier_nif", "supplier_name", "number",     "issue_date",  "due_date",
    "base",         "vat_rate",      "vat_amount", "withholding", "withholding_rate",
    "total",        "currency",      "category",   "concept"};

struct RowError {
  int row = 0;  // 2 for the first data row
  std::string reason;

  bool operator==(const RowError&) const = default;
};

struct SheetResult {
  std::vector<ParsedInvoice> invoices;  // in the order of each invoice's first row
  std::vector<RowError> errors;         // in row order
};

// The name ends in ".csv", ".xlsx" or ".xlsm", in any letter case.
bool is_sheet(std::string_view path);

// The invoices of a sheet (an XLSX name read as a workbook, any other as CSV); a row that cannot
// be read is listed and left out. Throws the readers' errors for a file that cannot be read, and
// std::length_error for a file over MAX_SHEET_BYTES.
SheetResult parse_sheet(const std::string& path);

// The template in a language ("en" headers for one without its own), as XLSX for an XLSX name
// and CSV otherwise; false when it cannot be written.
bool write_template(const std::string& output_path, std::string_view lang = "es");

// The normalised accepted header texts to their fields.
const std::map<std::string, std::string>& header_aliases();

}  // namespace qv::services::spending_import::sheet
