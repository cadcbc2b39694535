// Safe reading of XML that comes from outside (stored records, imported files, the agency's
// answers): refused over a size limit, when it declares a DOCTYPE or an ENTITY (also in UTF-16
// or UTF-32 text) or when an element carries too many attributes, before parsing; parsed by
// libxml2 without network access, without entity substitution and with every external entity
// refused, within its depth limit.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

// libxml2's document and node types, kept out of this header.
struct _xmlDoc;
struct _xmlNode;

namespace qv::utils {

// Why a text was refused.
enum class XmlErrorKind {
  too_large,  // over the size limit
  dtd,        // a DOCTYPE or ENTITY declaration
  malformed,  // not well-formed XML, or beyond the attribute or depth limits
};

class XmlParseError : public std::runtime_error {
 public:
  explicit XmlParseError(const std::string& message, XmlErrorKind kind = XmlErrorKind::malformed)
      : std::runtime_error(message), kind_(kind) {}
  XmlErrorKind kind() const { return kind_; }

 private:
  XmlErrorKind kind_;
};

struct XmlParseOptions {
  // Larger input is refused unread.
  std::size_t max_bytes = 16 * 1024 * 1024;
  // An element with more attributes is refused before parsing: libxml2's check for repeated
  // attributes takes time that grows with the square of their number.
  std::size_t max_attributes = 256;
  // Lift libxml2's own limits on single text nodes and depth, for documents with large
  // embedded content; only ever applied after the size check.
  bool huge = false;
  // Keep small texts inside their nodes (fewer allocations), for a tree that is only read:
  // libxml2 cannot change such a tree afterwards.
  bool read_only = false;
};

// Owns one libxml2 document and frees it.
class XmlDocument {
 public:
  XmlDocument() = default;
  explicit XmlDocument(_xmlDoc* doc) : doc_(doc) {}
  ~XmlDocument();
  XmlDocument(XmlDocument&& other) noexcept : doc_(other.release()) {}
  XmlDocument& operator=(XmlDocument&& other) noexcept;
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  _xmlDoc* get() const { return doc_; }
  // The root element, or null for an empty document object.
  _xmlNode* root() const;
  // Hands the document over to the caller, who then frees it.
  _xmlDoc* release();
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  _xmlDoc* doc_ = nullptr;
};

// True when the text holds "<!DOCTYPE" or "<!ENTITY" (in any letter case); text that starts as
// UTF-16 or UTF-32 (by its byte-order mark or its first "<") is searched in those code units.
bool declares_dtd_or_entity(std::string_view text);

// Parses a whole document; white space between elements is kept. Throws XmlParseError on text
// over the limits, a DOCTYPE or ENTITY declaration, or text that is not well-formed XML (with
// libxml2's message), its kind telling which.
XmlDocument parse_xml(std::string_view text, const XmlParseOptions& options = {});

// What a streamed read reports of a document, in document order.
class XmlEvents {
 public:
  virtual ~XmlEvents() = default;
  // An element opens, named without its prefix.
  virtual void start(std::string_view local_name) = 0;
  // The innermost open element closes.
  virtual void end() = 0;
  // Character data or a CDATA section of the innermost open element, in one or more pieces.
  virtual void text(std::string_view characters) = 0;
};

// Reads a whole document as parse_xml does, with the same limits and refusals thrown the same
// way, without building its tree: its elements and texts go to `events` as the parser meets
// them, so a read that fails after some events reports them too.
void read_xml_events(std::string_view text, XmlEvents& events, const XmlParseOptions& options = {});

// The character data directly inside an element (text and CDATA), before its first child
// element.
std::string own_text(const _xmlNode* element);

}  // namespace qv::utils
