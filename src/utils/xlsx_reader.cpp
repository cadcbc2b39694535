/*
 * Turns the active sheet of a workbook into rows of text, one per call of next(). The constructor
 * follows the relationships from the package to the workbook and its sheet, and loads the styles
 * and shared strings first, because cell_text needs them to read a cell. Small parts are parsed
 * into trees, while the sheet and the shared strings are streamed. The sheet has one forward-only
 * XML reader, so a helper that reads an element must leave it on that element's end tag for the
 * loop around it. State carries the row read ahead and the row number due between calls.
 */
#include "utils/xlsx_reader.h"

#include <libxml/tree.h>
#include <libxml/xmlreader.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "utils/decimal.h"
#include "utils/pyconv.h"
#include "utils/regex.h"
#include "utils/xml_parse.h"
#include "utils/zip_archive.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

// How much of a streamed part is searched for declarations before the parser sees any of it.
constexpr std::size_t PROLOGUE_BYTES = 65536;
constexpr const char* OFFICE_DOCUMENT =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr const char* RELATIONSHIPS_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// libxml2 keeps the prefix apart from the name, so elements match whatever prefix the file uses.
bool named(const xmlNode* node, const char* local) {
  return node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), local) == 0;
}

// Direct children only. A null parent gives an empty list, so lookups can be nested without
// testing each level.
std::vector<const xmlNode*> children(const xmlNode* parent, const char* local) {
  std::vector<const xmlNode*> found;
  if (parent == nullptr) return found;
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (named(child, local)) found.push_back(child);
  }
  return found;
}

const xmlNode* child(const xmlNode* parent, const char* local) {
  std::vector<const xmlNode*> found = children(parent, local);
  return found.empty() ? nullptr : found.front();
}

// Without `ns` only an attribute in no namespace matches. An absent attribute gives nullopt, a
// present but empty one the empty text.
std::optional<std::string> attribute(const xmlNode* node, const char* name,
                                     const char* ns = nullptr) {
  xmlChar* value = ns == nullptr ? xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name))
                                 : xmlGetNsProp(node, reinterpret_cast<const xmlChar*>(name),
                                                reinterpret_cast<const xmlChar*>(ns));
  if (value == nullptr) return std::nullopt;
  // libxml2 hands out an allocated copy, which has to be freed here once it is in the string.
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

// A path inside the package: `target` relative to the folder of `base`, or from the root.
std::string part_path(const std::string& base, const std::string& target) {
  // From "xl/workbook.xml", "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml", while
  // "/xl/styles.xml" gives "xl/styles.xml".
  fs::path path =
      target.starts_with("/") ? fs::path(target.substr(1)) : fs::path(base).parent_path() / target;
  // Folds "." and ".." by text alone, without touching the disk, since the result is looked up as
  // an archive entry name.
  return path.lexically_normal().generic_string();
}

// The relationship targets of a part, by id and by type.
struct Relationships {
  std::map<std::string, std::string> by_id;
  std::map<std::string, std::string> by_type;
};

// Negative values are refused because callers use the result as an index or a position; `what`
// completes the error message.
int64_t parse_index(const std::string& text, const char* what) {
  const std::optional<int64_t> value = parse_int(text);
  if (!value || *value < 0) throw XlsxError(std::string("the workbook has an invalid ") + what);
  return *value;
}

// The first section of a number format with quoted texts and bracketed parts (other than
// elapsed hours, minutes and seconds) removed shows a date or time letter.
bool is_date_format(const std::string& format) {
  // `[Red]0.00" days"` is cut to `0.00`; otherwise the letters in "Red" and "days" would make it a
  // date. `[h]:mm` keeps its bracket and counts as one.
  static const Regex strip(R"(".*?"|\[(?!hh?\]|mm?\]|ss?\])[^\]]*\])");
  // The character before the letter must not be a backslash, so an escaped literal letter does not
  // count.
  static const Regex letter(R"([^\\][dmhysDMHYS])");
  const std::string first = strip.replace_all(format.substr(0, format.find(';')), "");
  return letter.search(first).has_value();
}

// The built-in number formats that show dates and times (elapsed time included: it reads as
// a date and time too).
bool builtin_date_format(int64_t id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// The first section of a number format shows its number as a percentage: a "%" outside quoted
// text, brackets and escapes.
bool is_percent_format(const std::string& format) {
  // The first ";" outside quotes, brackets and escapes ends the section, so `0.0%` is a percentage
  // and `0"%"` is not.
  for (std::size_t i = 0; i < format.size() && format[i] != ';'; ++i) {
    const char c = format[i];
    if (c == '%') return true;
    if (c == '\\') {
      // Steps over the escaped character, which is literal even when it is a "%", a quote or a
      // ";".
      ++i;
    } else if (c == '"' || c == '[') {
      const std::size_t end = format.find(c == '"' ? '"' : ']', i + 1);
      // An unclosed quote or bracket takes in the rest of the format, so no "%" after it can
      // count.
      if (end == std::string::npos) return false;
      i = end;
    }
  }
  return false;
}

bool builtin_percent_format(int64_t id) { return id == 9 || id == 10; }

std::string two(int64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// 1000 gives ".001000". The value must lie below 1,000,000, or the padding length would wrap
// around.
std::string micro_suffix(int64_t micro) {
  if (micro == 0) return "";
  std::string digits = std::to_string(micro);
  return "." + std::string(6 - digits.size(), '0') + digits;
}

constexpr int64_t MICROS_PER_SECOND = 1'000'000;

// "HH:MM:SS", with ".ffffff" when there are microseconds.
std::string clock_text(int64_t micros_of_day) {
  // 45,296,500,000 microseconds are 45,296 seconds, which reads "12:34:56.500000".
  const int64_t seconds = micros_of_day / MICROS_PER_SECOND;
  return two(seconds / 3600) + ":" + two(seconds / 60 % 60) + ":" + two(seconds % 60) +
         micro_suffix(micros_of_day % MICROS_PER_SECOND);
}

// A serial day number as a date and time, a time of day for a fraction of the first day.
std::string serial_text(double value, bool mac_epoch) {
  if (!std::isfinite(value)) return "#VALUE!";
  const double day = std::floor(value);
  // A double holds most times of day inexactly, so the fraction is rounded to whole milliseconds:
  // 0.75 gives 64,800,000, or 18:00.
  const double millis = std::nearbyint((value - day) * 86'400'000.0);
  // A fraction that rounds up to a full day is no time of day; it goes on and becomes midnight of
  // the following date.
  if (value >= 0 && value < 1 && millis < 86'400'000.0) {
    return clock_text(static_cast<int64_t>(millis) * 1000);
  }
  using namespace std::chrono;
  // The 1900 system counts a 29 February 1900 that did not exist. Starting at 30 December 1899
  // absorbs it, so serial 61 is 1 March 1900.
  const sys_days epoch =
      mac_epoch ? sys_days(year(1904) / January / 1) : sys_days(year(1899) / December / 30);
  double offset = day;
  // Serials before that extra day need one more: 1 has to give 1 January 1900, not 31 December
  // 1899.
  if (!mac_epoch && value > 0 && value < 60) offset += 1;
  // Bounds the offset before the cast and the multiplication, which could overflow int64_t; the
  // exact year range is tested further down.
  if (std::fabs(offset) > 4.0e6) return "#VALUE!";
  const int64_t total_millis =
      static_cast<int64_t>(offset) * 86'400'000 + static_cast<int64_t>(millis);
  int64_t whole_days = total_millis / 86'400'000;
  int64_t rest = total_millis % 86'400'000;
  // Division truncates towards zero, so a negative total has to be moved to the day before. Serial
  // -1.25 gives -1 day and -21,600,000 ms, which becomes -2 days and 18:00.
  if (rest < 0) {
    rest += 86'400'000;
    --whole_days;
  }
  const year_month_day date(epoch + days(whole_days));
  const int y = static_cast<int>(date.year());
  // Keeps the year to at most four digits, which the padding below relies on.
  if (y < 1 || y > 9999) return "#VALUE!";
  std::string digits = std::to_string(y);
  // Serial 45292.5 in the 1900 system gives "2024-01-01 12:00:00".
  return std::string(4 - digits.size(), '0') + digits + "-" +
         two(static_cast<unsigned>(date.month())) + "-" + two(static_cast<unsigned>(date.day())) +
         " " + clock_text(rest * 1000);
}

// int() of a cell's digits, as decimal text.
std::string integer_text(const std::string& value) {
  // Works on the digits as text, so a number longer than an int64_t keeps every digit.
  std::string_view text = value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The emptiness test comes after the sign is taken off, so a lone "-" is refused as well.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    throw XlsxError("the sheet holds a number that cannot be read: " + value);
  }
  // Keeps the last digit when all are zeros: "000" gives "0", "-007" gives "-7" and "-0" gives
  // "0".
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
  text.remove_prefix(first);
  return (negative && text != "0" ? "-" : "") + std::string(text);
}

// What the reader's callbacks read the sheet from: the prologue already taken, then the rest.
struct SheetSource {
  ZipReader::Entry entry;
  std::string prologue;
  std::size_t served = 0;
  std::string error;
};

// Follows libxml2's read contract: the number of bytes given, 0 at the end, -1 on failure. An
// exception must not pass through the C library, so its message is stored for PartStream::advance
// to raise.
int read_sheet(void* context, char* buffer, int length) {
  auto* source = static_cast<SheetSource*>(context);
  try {
    if (source->served < source->prologue.size()) {
      // May give less than was asked for; the parser calls again for the rest.
      const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(length),
                                                      source->prologue.size() - source->served);
      std::memcpy(buffer, source->prologue.data() + source->served, count);
      source->served += count;
      return static_cast<int>(count);
    }
    return static_cast<int>(source->entry.read(buffer, static_cast<std::size_t>(length)));
  } catch (const std::exception& e) {
    source->error = e.what();
    return -1;
  }
}

// Nothing to close: PartStream owns the source and outlives the reader's use of it.
int close_sheet(void*) { return 0; }

// A part read as a stream from its bounded archive entry, its prologue checked first; `what`
// names it in the errors ("the sheet").
class PartStream {
 public:
  PartStream(const ZipReader& archive, const std::string& name, std::string what)
      : what_(std::move(what)) {
    // Entry is created inside a lambda so that a failed open can be turned into an XlsxError while
    // the result still initialises one variable.
    ZipReader::Entry entry = [&] {
      try {
        return archive.open(name, XlsxRowReader::MAX_PART_BYTES);
      } catch (const ZipReadError& e) {
        throw XlsxError(e.what());
      }
    }();
    source_ = std::make_unique<SheetSource>(SheetSource{.entry = std::move(entry)});
    source_->prologue.resize(PROLOGUE_BYTES);
    std::size_t filled = 0;
    // One read may return fewer bytes than asked, so it repeats until the prologue is full or the
    // part ends.
    while (filled < PROLOGUE_BYTES) {
      const std::size_t got =
          source_->entry.read(source_->prologue.data() + filled, PROLOGUE_BYTES - filled);
      if (got == 0) break;
      filled += got;
    }
    source_->prologue.resize(filled);
    // Checked before a reader exists, so the parser gets nothing of a part that declares one.
    if (declares_dtd_or_entity(source_->prologue)) {
      throw XlsxError("the workbook part " + name + " declares a DOCTYPE or an ENTITY");
    }
    // XML_PARSE_NONET forbids network access; the other two flags stop libxml2 from printing,
    // since errors are reported through advance().
    reader_ = xmlReaderForIO(read_sheet, close_sheet, source_.get(), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (reader_ == nullptr) throw XlsxError(what_ + " cannot be read");
  }
  // Runs before the members are destroyed, so the reader is freed while the source its callbacks
  // use is still alive.
  ~PartStream() { xmlFreeTextReader(reader_); }
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;

  xmlTextReaderPtr reader() const { return reader_; }

  // Advances the reader; false at the end of the part.
  bool advance() {
    const int rc = xmlTextReaderRead(reader_);
    if (rc < 0) {
      // A failed archive read also surfaces as a parse failure, so the stored message goes first
      // to name the real cause.
      throw XlsxError(source_->error.empty() ? what_ + " is not well-formed XML"
                                             : what_ + " cannot be read: " + source_->error);
    }
    // Catches a DOCTYPE that lies beyond the prologue, for instance after a very long comment.
    if (rc == 1 && xmlTextReaderNodeType(reader_) == XML_READER_TYPE_DOCUMENT_TYPE) {
      throw XlsxError(what_ + " declares a DOCTYPE");
    }
    return rc == 1;
  }

 private:
  std::string what_;
  std::unique_ptr<SheetSource> source_;  // the callbacks' context: its place never changes
  xmlTextReaderPtr reader_ = nullptr;
};

// White-space nodes are included so that a text of blanks alone is kept.
bool is_text_node(int type) {
  return type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
         type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE;
}

bool is_local(xmlTextReaderPtr reader, const char* local) {
  const xmlChar* name = xmlTextReaderConstLocalName(reader);
  return name != nullptr && std::strcmp(reinterpret_cast<const char*>(name), local) == 0;
}

// The shared-string table of a workbook, its texts end to end in one buffer: a table as large
// as the sheet costs its texts' bytes, not a document tree.
class SharedStrings {
 public:
  std::size_t size() const { return ends_.size(); }
  // The caller must keep `index` below size(). A text runs from the end of the one before it to
  // its own end.
  std::string at(std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return text_.substr(begin, ends_[index] - begin);
  }

  // Each string item (<si>) of the part: its plain text (its last <t>), then the text of each
  // of its runs (the run's last <t>); phonetic runs left out.
  void read(const ZipReader& archive, const std::string& name) {
    PartStream part(archive, name, "the workbook part " + name);
    const xmlTextReaderPtr reader = part.reader();
    int item = -1;  // the depth of the <si> being read, of its run, of the <t> being collected
    int run = -1;
    int text = -1;
    std::string plain;
    std::string runs;
    std::string run_text;
    std::string* into = nullptr;
    // Stores an entry even for an item without text; otherwise the index of each later string
    // would shift.
    const auto end_item = [&] {
      text_ += plain;
      text_ += runs;
      ends_.push_back(text_.size());
      item = run = text = -1;
      plain.clear();
      runs.clear();
      into = nullptr;
    };
    // A <t> the item or run takes: its text replaces that of an earlier one.
    const auto start_text = [&](int depth, std::string& target, bool empty) {
      // Cleared before the test for emptiness, so an empty <t/> also replaces the earlier text. It
      // has no end tag, so collecting must not start for it.
      target.clear();
      if (empty) return;
      text = depth;
      into = &target;
    };
    while (part.advance()) {
      const int type = xmlTextReaderNodeType(reader);
      const int depth = xmlTextReaderDepth(reader);
      if (type == XML_READER_TYPE_ELEMENT) {
        const bool empty = xmlTextReaderIsEmptyElement(reader) == 1;
        if (item < 0) {
          // Depth 1 is a direct child of the root element.
          if (depth == 1 && is_local(reader, "si")) {
            item = depth;
            // An empty element brings no end-tag event, so the item has to be finished at once.
            if (empty) end_item();
          }
        } else if (text >= 0) {
          // Markup inside a <t>: its text is the <t>'s.
        } else if (depth == item + 1 && is_local(reader, "t")) {
          start_text(depth, plain, empty);
        } else if (depth == item + 1 && is_local(reader, "r")) {
          // Emptied per run, so a run without a <t> does not repeat the text of the one before.
          run_text.clear();
          if (!empty) run = depth;
        } else if (run >= 0 && depth == run + 1 && is_local(reader, "t")) {
          // The <t> of a phonetic run lies at the same depth, but `run` is -1 there, so no branch
          // takes it.
          start_text(depth, run_text, empty);
        }
      } else if (type == XML_READER_TYPE_END_ELEMENT) {
        // An end tag has the depth of its start tag, and -1 matches none, so each comparison finds
        // just the element being tracked.
        if (depth == text) {
          text = -1;
          into = nullptr;
        } else if (depth == run) {
          runs += run_text;
          run = -1;
        } else if (depth == item) {
          end_item();
        }
      } else if (into != nullptr && is_text_node(type)) {
        // A text can arrive in several pieces, such as plain text and CDATA, so they are appended.
        // The pointer belongs to the reader.
        if (const xmlChar* value = xmlTextReaderConstValue(reader)) {
          into->append(reinterpret_cast<const char*>(value));
        }
      }
    }
  }

 private:
  std::string text_;
  // Where each text ends in text_. "ab", "" and "c" give 2, 2, 3, so text 1 is empty.
  std::vector<std::size_t> ends_;
};

}  // namespace

struct XlsxRowReader::State {
  std::unique_ptr<ZipReader> archive;
  SharedStrings shared_strings;
  // Positions in the cellXfs list, which is what a cell's "s" attribute names, not number-format
  // ids.
  std::set<int64_t> date_styles;
  std::set<int64_t> percent_styles;
  bool mac_epoch = false;
  std::unique_ptr<PartStream> sheet;
  xmlTextReaderPtr reader = nullptr;  // the sheet's
  // The bounds from the sheet's <dimension>; both stay unset when it is absent or incomplete.
  std::optional<int64_t> max_row;
  std::optional<int64_t> max_column;
  int64_t next_row = 1;  // the row number the next answer is
  int64_t file_row = 0;  // the number of the last row element read
  // Column n is at index n - 1 in both vectors. `notes` may be shorter than `cells`, or empty when
  // no cell has one.
  struct FileRow {
    int64_t number = 0;
    std::vector<std::string> cells;
    std::vector<XlsxCellNote> notes;
  };
  std::optional<FileRow> pending;   // read ahead
  std::vector<XlsxCellNote> notes;  // of the row answered last
  bool done = false;

  // Loads a whole part into memory as a tree, and turns archive and XML errors into XlsxError with
  // the part's name on a parse failure.
  XmlDocument part(const std::string& name) const {
    try {
      return parse_xml(archive->read(name, MAX_PART_BYTES),
                       {.max_bytes = MAX_PART_BYTES, .huge = true});
    } catch (const ZipReadError& e) {
      throw XlsxError(e.what());
    } catch (const XmlParseError& e) {
      throw XlsxError("the workbook part " + name + " cannot be read: " + e.what());
    }
  }

  Relationships relationships(const std::string& of) const {
    const fs::path path(of);
    // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the empty name gives
    // "_rels/.rels", the package's own list.
    const std::string name =
        (path.parent_path() / "_rels" / (path.filename().string() + ".rels")).generic_string();
    Relationships found;
    // A part without a relationship file has no relationships; that is not an error.
    if (!archive->has(name)) return found;
    const XmlDocument doc = part(name);
    for (const xmlNode* rel : children(doc.root(), "Relationship")) {
      const std::string target = part_path(of, attribute(rel, "Target").value_or(""));
      // A repeated id keeps its last target, whereas emplace keeps the first target of a type.
      found.by_id[attribute(rel, "Id").value_or("")] = target;
      found.by_type.emplace(attribute(rel, "Type").value_or(""), target);
    }
    return found;
  }

  // Compares only the end of the type URI, so different namespace roots are accepted. The suffix
  // should begin with "/" to match a whole last segment.
  std::optional<std::string> typed(const Relationships& rels, std::string_view suffix) const {
    for (const auto& [type, target] : rels.by_type) {
      if (type.ends_with(suffix)) return target;
    }
    return std::nullopt;
  }

  void read_styles(const std::string& name) {
    const XmlDocument doc = part(name);
    std::map<int64_t, std::string> custom;
    for (const xmlNode* format : children(child(doc.root(), "numFmts"), "numFmt")) {
      custom[parse_index(attribute(format, "numFmtId").value_or(""), "number format")] =
          attribute(format, "formatCode").value_or("");
    }
    // Advances for every <xf>, with or without a format of interest, because its position is the
    // style number cells use.
    int64_t index = 0;
    for (const xmlNode* xf : children(child(doc.root(), "cellXfs"), "xf")) {
      const int64_t id = parse_index(attribute(xf, "numFmtId").value_or("0"), "number format");
      const auto found = custom.find(id);
      // A format the workbook defines itself takes precedence over the built-in meaning of the
      // same id. The date test comes first, so no style lands in both sets.
      if (found != custom.end() ? is_date_format(found->second) : builtin_date_format(id)) {
        date_styles.insert(index);
      } else if (found != custom.end() ? is_percent_format(found->second)
                                       : builtin_percent_format(id)) {
        percent_styles.insert(index);
      }
      ++index;
    }
  }

  void open_sheet(const std::string& name) {
    sheet = std::make_unique<PartStream>(*archive, name, "the sheet");
    reader = sheet->reader();
  }

  // Advances the sheet reader; false at the end of the sheet.
  bool advance() { return sheet->advance(); }

  std::string local_name() const {
    const xmlChar* name = xmlTextReaderConstLocalName(reader);
    return name == nullptr ? "" : reinterpret_cast<const char*>(name);
  }

  std::optional<std::string> reader_attribute(const char* name) const {
    xmlChar* value = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
  }

  bool at_start(const char* name) const {
    return xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT && local_name() == name;
  }
  bool at_end(const char* name) const {
    return xmlTextReaderNodeType(reader) == XML_READER_TYPE_END_ELEMENT && local_name() == name;
  }

  // The character data of the element the reader stands on, which it then leaves.
  std::string element_text() {
    // An empty element has no end tag; waiting for one would swallow what follows it.
    if (xmlTextReaderIsEmptyElement(reader)) return "";
    const std::string name = local_name();
    std::string text;
    // Ends with the reader on the element's end tag, so the caller's next advance() moves on to
    // what follows.
    while (advance() && !at_end(name.c_str())) {
      if (is_text_node(xmlTextReaderNodeType(reader))) {
        if (const xmlChar* value = xmlTextReaderConstValue(reader)) {
          text += reinterpret_cast<const char*>(value);
        }
      }
    }
    return text;
  }

  // An inline string: its plain text and its runs' texts, phonetic runs left out.
  std::string inline_string() {
    if (xmlTextReaderIsEmptyElement(reader)) return "";
    std::string text;
    int phonetic = 0;
    while (advance() && !at_end("is")) {
      // An empty <rPh/> has no end tag to lower the counter again, so it must not raise it.
      if (at_start("rPh") && !xmlTextReaderIsEmptyElement(reader)) ++phonetic;
      if (at_end("rPh")) --phonetic;
      // element_text consumes the text up to </t>, so the loop goes on behind it.
      if (at_start("t") && phonetic == 0) text += element_text();
    }
    return text;
  }

  std::string cell_text(const std::string& type, const std::optional<std::string>& value,
                        int64_t style) const {
    // No value, or an empty one, reads as an empty cell whatever its type.
    if (!value || value->empty()) return "";
    if (type == "n") {
      // A point or an exponent decides the path: whole numbers stay text, so a 20-digit identifier
      // is not rounded through a double.
      const bool is_float = value->find_first_of(".eE") != std::string::npos;
      double number = 0;
      if (is_float) {
        const std::optional<double> read = parse_float(*value, NonFinite::accept);
        if (!read) throw XlsxError("the sheet holds a number that cannot be read: " + *value);
        number = *read;
      }
      const std::string whole = is_float ? "" : integer_text(*value);
      if (date_styles.contains(style)) {
        // Whole serials are dates too: 45292 becomes "2024-01-01 00:00:00" in the 1900 system.
        if (!is_float) number = std::stod(whole);
        return serial_text(number, mac_epoch);
      }
      // Text the bounded decimal reader refuses ("1E-30000000", which the double reads as 0)
      // stays as written, for the caller to refuse as it refuses that text in a CSV.
      if (is_float && !Decimal::parse(*value)) return *value;
      return is_float ? float_repr(number) : whole;
    }
    if (type == "s") {
      // For this type the value is a position in the shared-string table, not the text; one past
      // the end is refused before at() indexes with it.
      const int64_t index = parse_index(*value, "shared string");
      if (static_cast<std::size_t>(index) >= shared_strings.size()) {
        throw XlsxError("the sheet names a shared string that does not exist");
      }
      return shared_strings.at(static_cast<std::size_t>(index));
    }
    if (type == "b") return integer_text(*value) == "0" ? "False" : "True";
    return *value;  // "str", "e" and dates written as text
  }

  // The next <row> of the file with its number, or none at the end of the sheet data.
  std::optional<FileRow> read_row() {
    while (advance()) {
      if (at_start("dimension")) {
        // The dimension stands before the sheet data, so the bounds are known when the first row
        // is returned.
        read_dimension(reader_attribute("ref").value_or(""));
      } else if (at_start("row")) {
        const std::optional<std::string> number = reader_attribute("r");
        // A row without a number follows the one before it; file_row keeps the count across calls.
        file_row = number ? parse_index(*number, "row number") : file_row + 1;
        const int64_t row = file_row;
        std::vector<std::string> cells;
        std::vector<XlsxCellNote> notes;
        if (!xmlTextReaderIsEmptyElement(reader)) {
          int64_t column = 0;
          while (advance() && !at_end("row")) {
            if (!at_start("c")) continue;
            const std::optional<std::string> reference = reader_attribute("r");
            // Cells follow the same rule: one without a reference takes the next column.
            column = reference ? column_of(*reference) : column + 1;
            const std::string type = reader_attribute("t").value_or("n");
            const int64_t style = parse_index(reader_attribute("s").value_or("0"), "style");
            std::optional<std::string> value;
            std::string inline_text;
            bool formula = false;
            if (!xmlTextReaderIsEmptyElement(reader)) {
              // Reads up to </c> and takes value, inline text and formula in whatever order they
              // come.
              while (advance() && !at_end("c")) {
                if (at_start("v")) value = element_text();
                if (at_start("is")) inline_text = inline_string();
                if (at_start("f")) formula = true;
              }
            }
            const bool is_inline = type == "inlineStr";
            const std::string text = is_inline ? inline_text : cell_text(type, value, style);
            // A reference without leading letters gives column 0 and the cell is dropped, but only
            // here, once the reader has passed its contents.
            if (column < 1) continue;
            // Columns the file leaves out become empty texts: a row that starts at C gets two
            // before it.
            if (cells.size() < static_cast<std::size_t>(column)) cells.resize(column);
            cells[column - 1] = text;
            XlsxCellNote note = XlsxCellNote::none;
            // Such a cell's text is as empty as a blank one's, and the note is what tells them
            // apart.
            if (formula && !is_inline && (!value || value->empty())) {
              note = XlsxCellNote::formula_without_value;
            } else if (type == "n" && !text.empty() && percent_styles.contains(style)) {
              // The text keeps the stored number, so 19% still reads 0.19 and the note tells how
              // it was shown.
              note = XlsxCellNote::percent;
            }
            if (note != XlsxCellNote::none) {
              // Grows to the noted column only, with earlier gaps filled by the enum's zero value;
              // std::max keeps it from shrinking.
              notes.resize(std::max(notes.size(), static_cast<std::size_t>(column)));
              notes[column - 1] = note;
            }
          }
        }
        return FileRow{row, std::move(cells), std::move(notes)};
      } else if (at_end("sheetData")) {
        // Nothing behind the sheet data is read.
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Letters are digits of base 26 from A = 1: "AB12" gives 1 * 26 + 2 = 28. Reading stops at the
  // first character that is not a capital letter, and no letters give 0.
  static int64_t column_of(const std::string& reference) {
    int64_t column = 0;
    for (char c : reference) {
      if (c < 'A' || c > 'Z') break;
      column = column * 26 + (c - 'A' + 1);
      // Tested inside the loop, so a long run of letters can neither overflow the number nor make
      // read_row allocate a huge row. XFD is exactly 16384.
      if (column > 16384) throw XlsxError("the sheet names a column beyond the last");
    }
    return column;
  }

  void read_dimension(const std::string& ref) {
    // "A1:C10" leaves "C10", so 3 columns and 10 rows; a single reference such as "A1" is taken
    // whole.
    const std::string last = ref.substr(ref.find(':') == std::string::npos ? 0 : ref.find(':') + 1);
    const int64_t column = column_of(last);
    const std::size_t digits = last.find_first_of("0123456789");
    // A reference lacking its column or row sets neither bound, so the two are known together or
    // not at all.
    if (column < 1 || digits == std::string::npos) return;
    const std::optional<int64_t> row = parse_int(last.substr(digits));
    if (!row) return;
    max_column = column;
    max_row = *row;
  }
};

XlsxRowReader::XlsxRowReader(const std::filesystem::path& path)
    : state_(std::make_unique<State>()) {
  try {
    state_->archive = std::make_unique<ZipReader>(path);
  } catch (const ZipReadError& e) {
    throw XlsxError(e.what());
  }
  // Refuses an overfull archive before any of its parts is read.
  if (state_->archive->entry_count() > MAX_ENTRIES) {
    throw XlsxError("the workbook holds more parts than a workbook has");
  }
  State& state = *state_;
  Relationships package = state.relationships("");
  // The usual place, kept when the package names no office document.
  std::string workbook_name = "xl/workbook.xml";
  for (const auto& [type, target] : package.by_type) {
    if (type == OFFICE_DOCUMENT) workbook_name = target;
  }
  const XmlDocument workbook = state.part(workbook_name);
  if (const xmlNode* properties = child(workbook.root(), "workbookPr")) {
    const std::string date1904 = attribute(properties, "date1904").value_or("0");
    // Shifts what each serial number means, so it has to be known before any cell is read.
    state.mac_epoch = date1904 == "1" || date1904 == "true";
  }
  int64_t active = 0;
  if (const xmlNode* view = child(child(workbook.root(), "bookViews"), "workbookView")) {
    active = parse_index(attribute(view, "activeTab").value_or("0"), "active sheet");
  }
  const std::vector<const xmlNode*> sheets = children(child(workbook.root(), "sheets"), "sheet");
  if (sheets.empty()) throw XlsxError("the workbook has no sheet");
  // An active tab beyond the last sheet falls back to the first one.
  if (static_cast<std::size_t>(active) >= sheets.size()) active = 0;
  const Relationships rels = state.relationships(workbook_name);
  // The namespaced "id" attribute links to the relationship; the sheet element's other attributes
  // do not lead to its part.
  const std::string sheet_id =
      attribute(sheets[static_cast<std::size_t>(active)], "id", RELATIONSHIPS_NS).value_or("");
  const auto sheet = rels.by_id.find(sheet_id);
  if (sheet == rels.by_id.end()) throw XlsxError("the workbook's active sheet is missing");
  // Styles are optional: without them no cell counts as a date or a percentage, and numbers read
  // as plain numbers.
  if (std::optional<std::string> styles = state.typed(rels, "/styles")) {
    state.read_styles(*styles);
  }
  // Also optional; the table stays empty then, and a cell that refers to it is an error.
  if (std::optional<std::string> strings = state.typed(rels, "/sharedStrings")) {
    state.shared_strings.read(*state.archive, *strings);
  }
  state.open_sheet(sheet->second);
}

// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
XlsxRowReader::~XlsxRowReader() = default;

// Returns rows in unbroken numbering. With rows 1 and 3 in the file, the second call reads row 3
// ahead, keeps it and answers an empty row, and the third call answers row 3.
std::optional<std::vector<std::string>> XlsxRowReader::next() {
  State& state = *state_;
  // A row numbered before the one due (repeated or out of order) is passed over.
  while (!state.done && (!state.pending || state.pending->number < state.next_row)) {
    state.pending = state.read_row();
    // A row below the declared dimension ends the sheet just as the end of its data does.
    if (!state.pending || (state.max_row && state.pending->number > *state.max_row)) {
      state.done = true;
    }
  }
  // `done` stays set, so later calls answer nullopt without touching the reader.
  if (state.done) return std::nullopt;
  std::vector<std::string> row;
  // Cleared first, so a row the file leaves out does not carry the notes of the one before.
  state.notes.clear();
  if (state.pending->number == state.next_row) {
    row = std::move(state.pending->cells);
    state.notes = std::move(state.pending->notes);
    // Emptying `pending` is what makes the next call read on.
    state.pending.reset();
  }  // else the file leaves this row out: it reads as an empty one
  ++state.next_row;
  // Brings every row to the declared width: shorter ones gain empty texts, longer ones lose the
  // cells beyond it.
  if (state.max_column) row.resize(static_cast<std::size_t>(*state.max_column));
  return row;
}

// The reference shows the last row answered, so the next row replaces what it refers to. A column
// beyond the vector's end has no note.
const std::vector<XlsxCellNote>& XlsxRowReader::notes() const { return state_->notes; }

}  // namespace qv::utils
