// The one writer of XML text whose bytes are fixed: an element tree written with the layout
// rules (declaration and its quotes, empty-element form, indentation, escaping) as options, so
// each document sets its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::utils {

// One element: its qualified name ("sum1:Huella"), attributes in writing order, its text and
// its children. The writer puts the text before the children when an element has both.
struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;
  std::vector<XmlElement> children;

  XmlElement() = default;
  explicit XmlElement(std::string element_name, std::string element_text = {})
      : name(std::move(element_name)), text(std::move(element_text)) {}

  // Appends a child and answers it (valid until the next child is appended here).
  XmlElement& add(std::string child_name, std::string child_text = {});
  // The first child of that name, or none.
  const XmlElement* find(std::string_view child_name) const;
};

struct XmlWriteOptions {
  // `<?xml version="1.0" encoding="..."?>` and a line feed before the root.
  bool declaration = true;
  // The quotation mark of the declaration's pseudo-attributes.
  char declaration_quote = '"';
  std::string encoding = "utf-8";
  // Per nesting level, each element on its own line and every line ended by a line feed; none
  // writes the whole tree on one line with no line feed after the root.
  std::optional<std::string> indent = "  ";
  // An element without text and children as `<a/>` (or `<a />`), else as `<a></a>`.
  bool self_close_empty = true;
  bool space_before_self_close = false;
  // Beyond "&" and "<", which are always escaped in text and attributes.
  bool escape_gt = true;
  bool escape_quot_in_text = true;
  bool escape_apos = false;
  // CR LF and a lone CR in text become LF, as a parser would read them; in an attribute value
  // a CR is always written as &#13;.
  bool normalize_newlines = true;
};

// The escaped form of a text or attribute value under the options. Throws std::invalid_argument
// on text that is not UTF-8 or holds a character XML 1.0 does not allow (a control character
// other than tab, line feed and carriage return, U+FFFE, U+FFFF).
std::string escape_xml_text(std::string_view text, const XmlWriteOptions& options = {});
// Attribute values always escape the double quotation mark.
std::string escape_xml_attribute(std::string_view text, const XmlWriteOptions& options = {});

// The document text of the tree from `root`; throws as escape_xml_text.
std::string write_xml(const XmlElement& root, const XmlWriteOptions& options = {});

}  // namespace qv::utils
