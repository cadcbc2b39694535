// The report data as files for spreadsheets: the quarter's invoice list and both registers of a
// year as CSV in Spanish conventions, and the quarterly report as an XLSX workbook. Each file is
// built whole before it replaces what stood at the path.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "services/reports/report_services.h"
#include "utils/json_fwd.h"

namespace qv::services {
namespace report_export_service {

// A column of a report file: its heading and the key of the row map that fills it.
struct Column {
  std::string_view header;
  std::string_view key;
};

// The quarterly invoice list (also the "Facturas" sheet of the workbook). Columns are only ever
// appended, so that readers by position keep working.
inline constexpr std::array<Column, 13> CSV_COLUMNS = {{
    {"NumFactura", "full_invoice_number"},
    {"FechaEmision", "issue_date"},
    {"NIFCliente", "_recipient_nif"},
    {"NombreCliente", "_recipient_name"},
    {"Descripcion", "_description"},
    {"BaseImponible", "_subtotal"},
    {"TipoIVA", "_vat_rate"},
    {"CuotaIVA", "_vat_amount"},
    {"TipoRetencion", "irpf_rate"},
    {"Retencion", "_irpf_amount"},
    {"Total", "_total"},
    {"EstadoVerifactu", "aeat_status"},
    {"CuotaRecargo", "_recargo_amount"},
}};

inline constexpr std::array<Column, 10> REGISTER_CSV_COLUMNS = {{
    {"Trimestre", "_quarter"},
    {"NumFactura", "full_invoice_number"},
    {"FechaEmision", "issue_date"},
    {"NIFCliente", "_recipient_nif"},
    {"NombreCliente", "_recipient_name"},
    {"BaseImponible", "_subtotal"},
    {"TipoIVA", "_vat_rate"},
    {"CuotaIVA", "_vat_amount"},
    {"TipoFactura", "invoice_type"},
    {"EstadoVerifactu", "aeat_status"},
}};

inline constexpr std::array<Column, 11> RECEIVED_REGISTER_CSV_COLUMNS = {{
    {"Trimestre", "_quarter"},
    {"NumFactura", "invoice_number"},
    {"FechaEmision", "_issue_date"},
    {"NIFProveedor", "supplier_nif"},
    {"NombreProveedor", "supplier_name"},
    {"BaseImponible", "base"},
    {"TipoIVA", "vat_rate"},
    {"CuotaIVA", "vat_amount"},
    {"TipoRetencion", "irpf_rate"},
    {"Retencion", "irpf_amount"},
    {"Total", "total"},
}};

// One invoice of the report data as a row of the quarterly list: the keys of CSV_COLUMNS, texts
// as texts and the amounts and rates as floating-point numbers, the invoice's own where it stores
// them, else recomputed from the lines; the total is base + VAT + surcharge - withholding. An
// invoice of several VAT rates lists them all under "_vat_rate", as text in the CSV's form
// ("21,00 / 10,00"). The customer's tax ID is its public form (blank for an internal key). Throws
// std::invalid_argument for a line that is no map or whose VAT rate does not read, and a
// recipient that is no map.
json prepare_row(const json& inv);

// The CSV text of an amount: two decimals from the exact binary value (ties to even), a decimal
// comma, no grouping: 1234.5 gives "1234,50", 2.675 gives "2,67".
std::string format_decimal_es(double value);

}  // namespace report_export_service

class SpreadsheetReportExportService : public ReportExportService {
 public:
  void export_csv(const json& data, const std::filesystem::path& output_path) const override;
  void export_xlsx(const json& data, const std::filesystem::path& output_path) const override;
  void export_register_csv(const json& data,
                           const std::filesystem::path& output_path) const override;
  void export_received_register_csv(const json& data,
                                    const std::filesystem::path& output_path) const override;
};

}  // namespace qv::services
