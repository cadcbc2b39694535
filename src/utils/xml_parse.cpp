#include "utils/xml_parse.h"

#include "utils/text_case.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <string>

namespace qv::utils {
namespace {

void init_libxml() {
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
}

// Keeps libxml2 from printing its errors; the message is read from the context afterwards.
void ignore_error(void*, xmlErrorPtr) {}

struct ContextFree {
  void operator()(xmlParserCtxtPtr context) const { xmlFreeParserCtxt(context); }
};

bool contains_ascii_nocase(std::string_view text, std::string_view word) {
  return utils::ascii_upper(text).find(word) != std::string::npos;
}

std::string trimmed_message(const char* message) {
  std::string text = message ? message : "unknown error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The largest number of attributes (namespace declarations included) in one start tag of the
// text, read without parsing it: comments, CDATA sections, processing instructions and quoted
// values are passed over. Stops once an element passes `limit`.
std::size_t most_attributes(std::string_view text, std::size_t limit) {
  std::size_t most = 0;
  std::size_t pos = 0;
  // Moves past the next `end` after `from`, or to the end of the text.
  const auto skip_past = [&](std::size_t from, std::string_view end) {
    const std::size_t found = text.find(end, from);
    return found == std::string_view::npos ? text.size() : found + end.size();
  };
  while ((pos = text.find('<', pos)) != std::string_view::npos && most <= limit) {
    const std::string_view rest = text.substr(pos);
    if (rest.starts_with("<!--")) {
      pos = skip_past(pos + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      pos = skip_past(pos + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      pos = skip_past(pos + 2, "?>");
    } else if (rest.starts_with("</") || rest.starts_with("<!")) {
      pos = skip_past(pos + 2, ">");
    } else {
      // A start tag: each attribute has one '=' outside its quoted value.
      std::size_t count = 0;
      char quote = 0;
      for (++pos; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          ++count;
        } else if (c == '>' || c == '<') {
          break;
        }
      }
      most = std::max(most, count);
    }
  }
  return most;
}

}  // namespace

XmlDocument::~XmlDocument() {
  if (doc_) xmlFreeDoc(doc_);
}

XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept {
  if (this != &other) {
    if (doc_) xmlFreeDoc(doc_);
    doc_ = other.release();
  }
  return *this;
}

_xmlNode* XmlDocument::root() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }

_xmlDoc* XmlDocument::release() {
  _xmlDoc* doc = doc_;
  doc_ = nullptr;
  return doc;
}

bool declares_dtd_or_entity(std::string_view text) {
  return contains_ascii_nocase(text, "<!DOCTYPE") || contains_ascii_nocase(text, "<!ENTITY");
}

XmlDocument parse_xml(std::string_view text, const XmlParseOptions& options) {
  if (text.size() > options.max_bytes || text.size() > static_cast<std::size_t>(INT_MAX)) {
    throw XmlParseError("XML of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                        std::to_string(options.max_bytes) + " bytes");
  }
  if (declares_dtd_or_entity(text)) {
    throw XmlDeclarationRefused("XML declaring a DOCTYPE or an ENTITY is refused");
  }
  if (most_attributes(text, options.max_attributes) > options.max_attributes) {
    throw XmlParseError("XML with an element of more than " +
                        std::to_string(options.max_attributes) + " attributes is refused");
  }
  init_libxml();
  std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
  if (!context) throw XmlParseError("cannot create the XML parser");
  context->sax->serror = ignore_error;
  int flags = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;
  if (options.huge) flags |= XML_PARSE_HUGE;
  XmlDocument doc(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()),
                                    nullptr, nullptr, flags));
  if (!doc || !context->wellFormed) {
    throw XmlParseError("XML does not parse: " + trimmed_message(context->lastError.message));
  }
  // A declaration the text scan could not see (another encoding) still never reaches a caller.
  if (doc.get()->intSubset || doc.get()->extSubset) {
    throw XmlDeclarationRefused("XML declaring a DOCTYPE or an ENTITY is refused");
  }
  if (!doc.root()) throw XmlParseError("XML has no root element");
  return doc;
}

std::string own_text(const xmlNode* element) {
  std::string text;
  for (const xmlNode* child = element->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) break;
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr) {
      text += reinterpret_cast<const char*>(child->content);
    }
  }
  return text;
}

}  // namespace qv::utils
