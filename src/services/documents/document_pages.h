// What the pages of every printed document share: the page rule whose bottom margin names the
// document and counts its pages, and the rules that keep a table readable across pages.
#pragma once

#include <string>
#include <string_view>

namespace qv::services::document_pages {

// A table's header row (its <thead>) is printed again at the top of each page, no row is split
// between two pages, and the cells of amounts, rates and quantities (class "num") never wrap.
inline constexpr std::string_view TABLE_RULES =
    "thead{display:table-header-group;}tr{break-inside:avoid;}"
    "td.num{white-space:nowrap;}";

// The @page rule of a document: its `size`, the margins `margin` with room at the bottom for
// the footer, and in the bottom right margin "<number> · page n of m" in the language's words
// (Spanish, English or Catalan, as the document's captions choose).
std::string page_rule(std::string_view size, std::string_view margin, std::string_view number,
                      std::string_view language);

// `text` as the inside of a double-quoted CSS string: quotes, backslashes, line breaks and the
// "<" that could end the style element are escaped.
std::string css_string(std::string_view text);

}  // namespace qv::services::document_pages
