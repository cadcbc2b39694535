#include "services/reports/report_pdf_service.h"

#include <regex>

#include "utils/atomic_file.h"
#include "utils/html_pdf.h"

namespace qv::services::report_pdf_service {

std::string fill_empty_cells(std::string_view html) {
  static const std::regex EMPTY_CELL(R"((<td\b[^>]*>)\s*(</td>))", std::regex::icase);
  return std::regex_replace(std::string(html), EMPTY_CELL, "$1&nbsp;$2");
}

void render_pdf(std::string_view html, const std::filesystem::path& output_path) {
  const std::string pdf = utils::get_html_pdf_renderer().render(fill_empty_cells(html));
  utils::write_file_atomically(output_path, pdf, 0644);
}

}  // namespace qv::services::report_pdf_service
