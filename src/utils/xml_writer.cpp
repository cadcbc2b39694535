/*
 * Turns an XmlElement tree into text by walking it depth first and appending to one output string.
 * write_xml puts the optional declaration in front and starts write_element at depth 0, which
 * recurses through the children. Text and attribute values pass through escape, the same routine
 * behind the two public escape functions. A refused character throws out of the whole walk, so the
 * caller gets a complete document or none.
 */
#include "utils/xml_writer.h"

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/utf8.h"

namespace qv::utils {
namespace {

bool allowed_in_xml(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

// Walks by code point, so each one is checked as UTF-8 and against allowed_in_xml before it
// reaches the output. Characters without a special case are copied as their source bytes, not
// encoded anew.
std::string escape(std::string_view text, const XmlWriteOptions& options, bool attribute) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    const Utf8Step step = next_code_point(text, at);
    at += step.length;
    if (step.code_point < 0) throw std::invalid_argument("XML text is not valid UTF-8");
    const auto c = static_cast<char32_t>(step.code_point);
    if (!allowed_in_xml(c)) {
      throw std::invalid_argument(
          fmt::format("character U+{:04X} is not allowed in XML 1.0", static_cast<uint32_t>(c)));
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += options.escape_gt ? "&gt;" : ">";
        break;
      case '"':
        out += attribute || options.escape_quot_in_text ? "&quot;" : "\"";
        break;
      case '\'':
        out += options.escape_apos ? "&apos;" : "'";
        break;
      case '\r':
        // An attribute keeps its CR as a reference: a raw one would read back as a space.
        if (options.normalize_newlines && !attribute) {
          // The LF of a CR LF pair is skipped so that the pair yields one line feed: "a\r\nb" and
          // "a\rb" both become "a\nb".
          out += '\n';
          if (at < text.size() && text[at] == '\n') ++at;
        } else {
          out += attribute ? "&#13;" : "\r";
        }
        break;
      // In an attribute value a parser reads a raw line feed or tab as a space, hence the
      // references here and below.
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        out.append(text.substr(start, at - start));
    }
  }
  return out;
}

void write_element(const XmlElement& element, const XmlWriteOptions& options, int depth,
                   std::string& out) {
  const bool pretty = options.indent.has_value();
  if (pretty) {
    for (int i = 0; i < depth; ++i) out += *options.indent;
  }
  out += '<';
  out += element.name;
  for (const auto& [name, value] : element.attributes) {
    out += ' ';
    out += name;
    out += "=\"";
    out += escape(value, options, true);
    out += '"';
  }
  if (element.text.empty() && element.children.empty() && options.self_close_empty) {
    out += options.space_before_self_close ? " />" : "/>";
  } else {
    out += '>';
    out += escape(element.text, options, false);
    // With indentation on, the line feeds and indents around children become character data of
    // this element for a parser that keeps white space. An element without children gets no
    // padding around its text.
    if (!element.children.empty()) {
      if (pretty) out += '\n';
      for (const XmlElement& child : element.children) {
        write_element(child, options, depth + 1, out);
      }
      if (pretty) {
        for (int i = 0; i < depth; ++i) out += *options.indent;
      }
    }
    out += "</";
    out += element.name;
    out += '>';
  }
  if (pretty) out += '\n';
}

}  // namespace

XmlElement& XmlElement::add(std::string child_name, std::string child_text) {
  return children.emplace_back(std::move(child_name), std::move(child_text));
}

const XmlElement* XmlElement::find(std::string_view child_name) const {
  for (const XmlElement& child : children) {
    if (child.name == child_name) return &child;
  }
  return nullptr;
}

std::string escape_xml_text(std::string_view text, const XmlWriteOptions& options) {
  return escape(text, options, false);
}

std::string escape_xml_attribute(std::string_view text, const XmlWriteOptions& options) {
  return escape(text, options, true);
}

std::string write_xml(const XmlElement& root, const XmlWriteOptions& options) {
  std::string out;
  if (options.declaration) {
    const char q = options.declaration_quote;
    out += "<?xml version=";
    out += q;
    out += "1.0";
    out += q;
    out += " encoding=";
    out += q;
    // This only names the encoding: the text stays UTF-8 whatever is set here.
    out += options.encoding;
    out += q;
    out += "?>\n";
  }
  write_element(root, options, 0, out);
  return out;
}

}  // namespace qv::utils
