/*
 * Builds the CSS page rule that printed documents share; page_rule passes the number and the
 * caption words through css_string before they go inside the quoted content strings.
 */
#include "services/documents/document_pages.h"

#include "services/documents/document_service.h"

namespace qv::services::document_pages {

std::string css_string(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        // The space ends the hex escape; without it a following "b" would be read as another hex
        // digit.
        out += "\\A ";
        break;
      case '\r':
        out += "\\D ";
        break;
      case '<':
        out += "\\3C ";
        break;
      case '>':
        out += "\\3E ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string page_rule(std::string_view size, std::string_view margin, std::string_view number,
                      std::string_view language) {
  const CaptionChooser t{std::string(language)};
  // The first space after B7 ends the escape and the second one prints, giving "F-12 · " before
  // the caption.
  const std::string lead = number.empty() ? "" : css_string(number) + " \\B7  ";
  return "@page{size:" + std::string(size) + ";margin:" + std::string(margin) +
         ";margin-bottom:1.6cm;@bottom-right{content:\"" + lead +
         css_string(t("Página", "Page", "Pàgina")) + " \" counter(page) \" " +
         css_string(t("de", "of", "de")) +
         " \" counter(pages);font-family:Helvetica,Arial,sans-serif;font-size:8pt;"
         "color:#555;}}";
}

}  // namespace qv::services::document_pages
