// What the bridge's report members use of the report services: the figures of a quarter and of
// a year's registers, and the writers of their PDF, CSV and XLSX files. Each writer writes the
// file at the path it is given, replacing any file there, and throws on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "utils/json_fwd.h"

namespace qv::services {

// The report computations over the store. `issuer_info` and `recipient_info` only head the
// report; an empty `issuer_nif` or `store_id` takes every issuer or every store.
class ReportsService {
 public:
  virtual ~ReportsService() = default;
  // {issuer, period {year, quarter, start_date, end_date}, invoices, vat_breakdown,
  // irpf_summary, client_breakdown, ytd_accumulated, totals, self_assessed}.
  virtual json get_quarterly_report_data(int64_t year, int64_t quarter, const json& issuer_info,
                                         const std::string& issuer_nif,
                                         const std::string& store_id) const = 0;
  // What the bridge answers of a quarter: {period, totals, vat_breakdown, irpf_summary,
  // client_count}, the figures get_quarterly_report_data gives; by default read from it.
  virtual json get_quarterly_summary(int64_t year, int64_t quarter, const json& issuer_info,
                                     const std::string& issuer_nif,
                                     const std::string& store_id) const;
  // The issued-invoice register of a year: {issuer, year, quarters, annual_totals,
  // total_invoices}.
  virtual json get_register_data(int64_t year, const json& issuer_info,
                                 const std::string& issuer_nif) const = 0;
  // The received-invoice register of a year: {recipient, year, quarters, annual_totals,
  // total_spendings}; an `issuer_nif` keeps that issuer's spendings and the unassigned ones.
  virtual json get_received_register_data(int64_t year, const json& recipient_info,
                                          const std::string& issuer_nif) const = 0;
};

// The report PDF writer; the logo, when given, heads the page.
class ReportPDFService {
 public:
  virtual ~ReportPDFService() = default;
  virtual void generate_quarterly_pdf(const json& data, const std::filesystem::path& output_path,
                                      const std::optional<std::string>& logo_path) const = 0;
  virtual void generate_register_pdf(const json& data, const std::filesystem::path& output_path,
                                     const std::optional<std::string>& logo_path) const = 0;
  virtual void generate_received_register_pdf(
      const json& data, const std::filesystem::path& output_path,
      const std::optional<std::string>& logo_path) const = 0;
};

// The CSV (UTF-8 with byte-order mark, semicolons) and XLSX writer of the report data.
class ReportExportService {
 public:
  virtual ~ReportExportService() = default;
  virtual void export_csv(const json& data, const std::filesystem::path& output_path) const = 0;
  virtual void export_xlsx(const json& data, const std::filesystem::path& output_path) const = 0;
  virtual void export_register_csv(const json& data,
                                   const std::filesystem::path& output_path) const = 0;
  virtual void export_received_register_csv(const json& data,
                                            const std::filesystem::path& output_path) const = 0;
};

// The report services as the bridge is handed them; a null one is not available.
struct ReportServices {
  std::shared_ptr<const ReportsService> reports;
  std::shared_ptr<const ReportPDFService> pdf;
  std::shared_ptr<const ReportExportService> exports;
};

}  // namespace qv::services
