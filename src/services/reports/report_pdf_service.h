// The report PDF writer: the quarterly report and the registers of issued and received invoices
// as HTML documents with their own style sheets, and the rendering step that turns a report's
// HTML (these and the ledger reports) into a PDF file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/reports/report_services.h"
#include "utils/html_pdf.h"
#include "utils/json_fwd.h"

namespace qv::services {
namespace report_pdf_service {

// Renders the UTF-8 document (page size and margins from its style sheet; every empty table
// cell given a non-breaking space) to `output_path` through a temporary file beside it and a
// rename: on any failure what stood at the path stays. Throws utils::HtmlPdfError when the
// renderer fails and std::system_error when the file cannot be written.
void render_pdf(std::string_view html, const std::filesystem::path& output_path,
                utils::HtmlPdfRenderer& renderer = utils::get_html_pdf_renderer());

// The logo block: a <div class="logo"> holding the image flattened on white and fitted into
// 160 x 60 pixels as a JPEG data URI; empty text without a path or when the image cannot be used.
std::string embed_logo(const std::optional<std::string>& logo_path);

// Today's date on the local clock as the reports print it (format_es_date).
std::string generation_date();

// Every VAT rate of an invoice as the report tables print it: "21%", "21% / 10%" (reports::
// vat_rates; "0%" without lines).
std::string rates_text(const json& inv);

// The whole HTML document of each report. A key the layout needs that the data lacks throws
// std::invalid_argument naming it; nothing else of the data is required.
std::string build_quarterly_html(const json& data, const std::optional<std::string>& logo_path);
std::string build_register_html(const json& data, const std::optional<std::string>& logo_path);
std::string build_received_register_html(const json& data,
                                         const std::optional<std::string>& logo_path);

}  // namespace report_pdf_service

// The writer the bridge is handed: builds the report's document and renders it to the path.
class HtmlReportPDFService : public ReportPDFService {
 public:
  // The process-wide renderer unless another is given (it must outlive the service).
  explicit HtmlReportPDFService(utils::HtmlPdfRenderer* renderer = nullptr);

  void generate_quarterly_pdf(const json& data, const std::filesystem::path& output_path,
                              const std::optional<std::string>& logo_path) const override;
  void generate_register_pdf(const json& data, const std::filesystem::path& output_path,
                             const std::optional<std::string>& logo_path) const override;
  void generate_received_register_pdf(const json& data, const std::filesystem::path& output_path,
                                      const std::optional<std::string>& logo_path) const override;

 private:
  utils::HtmlPdfRenderer& renderer() const;

  utils::HtmlPdfRenderer* renderer_;
};

}  // namespace qv::services
