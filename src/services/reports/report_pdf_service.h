// The report PDF writer's rendering step: an HTML document of a report turned into a PDF file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qv::services::report_pdf_service {

// Every empty table cell (a <td ...> with only white space before its </td>) given one
// non-breaking space, so it keeps its border and shading.
std::string fill_empty_cells(std::string_view html);

// Renders the UTF-8 document (page size and margins from its style sheet; a table's first row
// repeated on every page) to `output_path` through a temporary file beside it and a rename:
// on any failure what stood at the path stays. Throws utils::HtmlPdfError when the renderer
// fails and std::system_error when the file cannot be written.
void render_pdf(std::string_view html, const std::filesystem::path& output_path);

}  // namespace qv::services::report_pdf_service
