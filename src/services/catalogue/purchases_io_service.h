// Reading and writing of the purchasing screens' files: the one reader of typed and cell dates,
// the import of a supplier's delivery-note lines from a workbook or CSV file, its template, and
// the stock sheet.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/number.h"
#include "services/sheets/csv_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// A date typed in a form or held by a sheet cell as "YYYY-MM-DD": an ISO 8601 date in the first
// ten characters (anything after them ignored), else a whole day-first date up to the first
// blank (d/m/y with "/", "-" or "." as separators, a year of two or four digits, below 100 in
// the 2000s). None for an empty, unreadable or impossible date; never throws.
std::optional<std::string> parse_date(const json& value);

namespace purchases_io_service {

// The fields of an import row, in order.
inline const std::vector<std::string> LINE_FIELDS = {"code",      "barcode", "name",  "quantity",
                                                     "unit_cost", "lot",     "expiry"};
// Every accepted header (Spanish, English, Catalan), normalised, to its field.
const HeaderAliases& header_aliases();
inline const std::vector<std::string> TEMPLATE_HEADERS = {
    "Código", "Código de barras", "Nombre", "Cantidad", "Coste unitario", "Lote", "Caducidad"};
inline constexpr std::array<std::string_view, 7> STOCK_SHEET_HEADERS = {
    "Código", "Producto", "Stock", "Mínimo", "Estado", "Último coste", "Valor a coste"};

// A quantity cell: a stock quantity, 0 when blank or unreadable (may be 0 or negative).
models::Number parse_quantity(const json& value);
// A cost cell to 6 decimals, never negative; 0 when blank, unreadable or not finite.
double parse_cost(const json& value);

// {ok, lines, matched, unmatched, dropped_no_qty, dropped_bad_date}, the lines matched to the
// catalogue by code, barcode or case-folded name; {ok: false, file_not_found} or {ok: false,
// unreadable, error} for a file that cannot be read, nothing kept of it.
json import_lines(const std::string& path, const StorageService& storage);
// The import template: a workbook for an XLSX name, else CSV text; false on any failure.
bool write_lines_template(const std::string& output_path);
// The stock overview's rows and totals as the "Stock" workbook; false (logged) on any failure,
// leaving what stood at the path.
bool write_stock_xlsx(const std::string& output_path, const json& rows, const json& totals);

}  // namespace purchases_io_service

}  // namespace qv::services
