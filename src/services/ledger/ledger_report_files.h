// The ledger report files: any ReportTable printed as CSV (";", byte-order mark, CR LF), as an
// XLSX workbook of one sheet or as an A4 landscape PDF. Each writer replaces the file at the
// path through a temporary file beside it, so a failure leaves what stood there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "services/ledger/ledger_report_service.h"

namespace qv::services::ledger_report_files {

// An amount with two decimals, "-" when negative, grouped by thousands when asked: "1,234.56"
// in English, "1.234,56" in every other language; "" for a blank (empty text or null).
std::string money_text(const json& value, std::string_view lang, bool grouped = true);

// Throw std::system_error (or utils::XlsxWriteError) when the file cannot be written.
void write_csv(const std::filesystem::path& path, const ReportTable& table, std::string_view lang);
void write_xlsx(const std::filesystem::path& path, const ReportTable& table, std::string_view lang);
// The document handed to the PDF renderer.
std::string pdf_html(const ReportTable& table, std::string_view lang);
void write_pdf(const std::filesystem::path& path, const ReportTable& table, std::string_view lang);

}  // namespace qv::services::ledger_report_files
