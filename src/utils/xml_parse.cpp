#include "utils/xml_parse.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace qv::utils {
namespace {

// Set while this thread parses outside text: every external entity is refused then, and the
// loader libxml2 had before serves the other readers of the process.
thread_local bool refuse_external = false;
xmlExternalEntityLoader previous_loader = nullptr;

xmlParserInputPtr refusing_loader(const char* url, const char* id, xmlParserCtxtPtr context) {
  if (refuse_external) return nullptr;
  return previous_loader ? previous_loader(url, id, context) : nullptr;
}

struct RefuseExternal {
  RefuseExternal() { refuse_external = true; }
  ~RefuseExternal() { refuse_external = false; }
  RefuseExternal(const RefuseExternal&) = delete;
  RefuseExternal& operator=(const RefuseExternal&) = delete;
};

void init_libxml() {
  static const bool initialised = [] {
    xmlInitParser();
    previous_loader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(refusing_loader);
    return true;
  }();
  (void)initialised;
}

// Keeps libxml2 from printing its errors; the message is read from the context afterwards.
void ignore_error(void*, xmlErrorPtr) {}

struct ContextFree {
  void operator()(xmlParserCtxtPtr context) const { xmlFreeParserCtxt(context); }
};

// Whether `text` holds a declaration "<!" followed by one of `words` (upper case) in any case
// of its ASCII letters, read in place.
bool declares_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::size_t at = text.find("<!"); at != std::string_view::npos;
       at = text.find("<!", at + 1)) {
    const std::string_view rest = text.substr(at + 2);
    for (const std::string_view word : words) {
      if (rest.size() >= word.size() &&
          std::equal(word.begin(), word.end(), rest.begin(), [](char upper, char c) {
            return upper == (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
          })) {
        return true;
      }
    }
  }
  return false;
}

struct WideForm {
  std::size_t unit = 1;  // bytes per code unit
  bool big_endian = false;
};

// UTF-16 or UTF-32 by the byte-order mark or by how the first "<" is written; bytes otherwise.
WideForm wide_form(std::string_view text) {
  const auto starts = [&](std::string_view prefix) { return text.starts_with(prefix); };
  using namespace std::string_view_literals;
  if (starts("\xFF\xFE\0\0"sv) || starts("<\0\0\0"sv)) return {4, false};
  if (starts("\0\0\xFE\xFF"sv) || starts("\0\0\0<"sv)) return {4, true};
  if (starts("\xFF\xFE"sv) || starts("<\0"sv)) return {2, false};
  if (starts("\xFE\xFF"sv) || starts("\0<"sv)) return {2, true};
  return {};
}

// The ASCII of wide text, one byte per code unit; every other unit becomes a byte that no
// marker holds.
std::string ascii_of_units(std::string_view text, WideForm form) {
  std::string ascii;
  ascii.reserve(text.size() / form.unit);
  for (std::size_t pos = 0; pos + form.unit <= text.size(); pos += form.unit) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < form.unit; ++i) {
      const auto byte =
          static_cast<unsigned char>(text[pos + (form.big_endian ? i : form.unit - 1 - i)]);
      value = (value << 8) | byte;
    }
    ascii.push_back(value < 0x80 ? static_cast<char>(value) : '\x80');
  }
  return ascii;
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
  const WideForm form = wide_form(text);
  if (form.unit > 1) return declares_any(ascii_of_units(text, form), {"DOCTYPE", "ENTITY"});
  return declares_any(text, {"DOCTYPE", "ENTITY"});
}

namespace {

// Refuses, before parsing, text over the limits or declaring a DOCTYPE or an ENTITY.
void check_before_parsing(std::string_view text, const XmlParseOptions& options) {
  if (text.size() > options.max_bytes || text.size() > static_cast<std::size_t>(INT_MAX)) {
    throw XmlParseError("XML of " + std::to_string(text.size()) + " bytes exceeds the limit of " +
                            std::to_string(options.max_bytes) + " bytes",
                        XmlErrorKind::too_large);
  }
  if (declares_dtd_or_entity(text)) {
    throw XmlParseError("XML declaring a DOCTYPE or an ENTITY is refused", XmlErrorKind::dtd);
  }
  if (most_attributes(text, options.max_attributes) > options.max_attributes) {
    throw XmlParseError("XML with an element of more than " +
                        std::to_string(options.max_attributes) + " attributes is refused");
  }
}

// Parses the checked text with the context's handlers; the document libxml2 made, refused
// unless well-formed and free of a DOCTYPE.
XmlDocument run_parser(xmlParserCtxtPtr context, std::string_view text,
                       const XmlParseOptions& options) {
  context->sax->serror = ignore_error;
  int flags = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;
  if (options.huge) flags |= XML_PARSE_HUGE;
  if (options.read_only) flags |= XML_PARSE_COMPACT;
  const RefuseExternal refuse;
  XmlDocument doc(xmlCtxtReadMemory(context, text.data(), static_cast<int>(text.size()), nullptr,
                                    nullptr, flags));
  if (!doc || !context->wellFormed) {
    throw XmlParseError("XML does not parse: " + trimmed_message(context->lastError.message));
  }
  // A declaration the text scan could not see (another encoding) still never reaches a caller.
  if (doc.get()->intSubset || doc.get()->extSubset) {
    throw XmlParseError("XML declaring a DOCTYPE or an ENTITY is refused", XmlErrorKind::dtd);
  }
  return doc;
}

std::unique_ptr<xmlParserCtxt, ContextFree> new_context() {
  init_libxml();
  std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
  if (!context) throw XmlParseError("cannot create the XML parser");
  return context;
}

XmlEvents& events_of(void* context) {
  return *static_cast<XmlEvents*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void on_start(void* context, const xmlChar* local_name, const xmlChar*, const xmlChar*, int,
              const xmlChar**, int, int, const xmlChar**) {
  events_of(context).start(reinterpret_cast<const char*>(local_name));
}

void on_end(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  events_of(context).end();
}

void on_text(void* context, const xmlChar* characters, int length) {
  events_of(context).text(
      {reinterpret_cast<const char*>(characters), static_cast<std::size_t>(length)});
}

}  // namespace

XmlDocument parse_xml(std::string_view text, const XmlParseOptions& options) {
  check_before_parsing(text, options);
  const auto context = new_context();
  XmlDocument doc = run_parser(context.get(), text, options);
  if (!doc.root()) throw XmlParseError("XML has no root element");
  return doc;
}

void read_xml_events(std::string_view text, XmlEvents& events, const XmlParseOptions& options) {
  check_before_parsing(text, options);
  const auto context = new_context();
  // The parser's own handlers make no element or text node; white space is text, as the tree
  // keeps it.
  context->_private = &events;
  context->sax->startElementNs = on_start;
  context->sax->endElementNs = on_end;
  context->sax->characters = on_text;
  context->sax->ignorableWhitespace = on_text;
  context->sax->cdataBlock = on_text;
  run_parser(context.get(), text, options);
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
