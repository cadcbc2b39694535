/*
 * Turns report data into PDF files in two steps: a build function makes the complete HTML
 * document, then render_pdf renders it and writes the result. The three generate methods differ
 * only in the builder they call. The small text helpers supply the logo, the date and the VAT
 * rates in the form the reports print.
 */
#include "services/reports/report_pdf_service.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "services/documents/document_service_layout.h"
#include "services/reports/reports_service.h"
#include "utils/atomic_file.h"
#include "utils/timezone.h"

namespace qv::services {
namespace report_pdf_service {
namespace {

constexpr document_layout::LogoBox REPORT_LOGO_BOX{160, 60};

}  // namespace

void render_pdf(std::string_view html, const std::filesystem::path& output_path,
                utils::HtmlPdfRenderer& renderer) {
  // The PDF is complete in memory before the path is touched, so a renderer failure leaves the old
  // file alone.
  const std::string pdf = renderer.render(document_layout::fill_empty_cells(html));
  utils::write_file_atomically(output_path, pdf, 0644);
}

std::string embed_logo(const std::optional<std::string>& logo_path) {
  return document_layout::logo_block(logo_path, REPORT_LOGO_BOX);
}

std::string generation_date() {
  return reports::format_es_date(utils::date_of(utils::now_local()));
}

std::string rates_text(const json& inv) {
  const std::vector<double> rates = reports::vat_rates(inv);
  // Without rates the loop would return an empty text, so the zero is spelled out.
  if (rates.empty()) return "0%";
  std::string text;
  for (double rate : rates) {
    if (!text.empty()) text += " / ";
    text += reports::format_es_number(rate, 0) + "%";
  }
  return text;
}

}  // namespace report_pdf_service

HtmlReportPDFService::HtmlReportPDFService(utils::HtmlPdfRenderer* renderer)
    : renderer_(renderer) {}

// Resolved on each call, so the process-wide renderer is not requested until a report is
// generated; a renderer passed in is not owned.
utils::HtmlPdfRenderer& HtmlReportPDFService::renderer() const {
  return renderer_ != nullptr ? *renderer_ : utils::get_html_pdf_renderer();
}

void HtmlReportPDFService::generate_quarterly_pdf(
    const json& data, const std::filesystem::path& output_path,
    const std::optional<std::string>& logo_path) const {
  report_pdf_service::render_pdf(report_pdf_service::build_quarterly_html(data, logo_path),
                                 output_path, renderer());
}

void HtmlReportPDFService::generate_register_pdf(
    const json& data, const std::filesystem::path& output_path,
    const std::optional<std::string>& logo_path) const {
  report_pdf_service::render_pdf(report_pdf_service::build_register_html(data, logo_path),
                                 output_path, renderer());
}

void HtmlReportPDFService::generate_received_register_pdf(
    const json& data, const std::filesystem::path& output_path,
    const std::optional<std::string>& logo_path) const {
  report_pdf_service::render_pdf(report_pdf_service::build_received_register_html(data, logo_path),
                                 output_path, renderer());
}

}  // namespace qv::services
