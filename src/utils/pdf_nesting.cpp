#include "utils/pdf_nesting.h"

#include <podofo/podofo.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "utils/pdf_reader.h"
#include "utils/zlib_inflate.h"

namespace qv::utils::pdf {
namespace {

using namespace PoDoFo;

// How many times its bytes the measure may read, beyond a floor for small files.
constexpr std::size_t READS_PER_BYTE = 8;
constexpr std::size_t READ_FLOOR = 1u << 20;

[[noreturn]] void too_deep() {
  throw pdf_reader::Failure("pdf_unreadable", "the PDF is too deeply nested (more than " +
                                                  std::to_string(MAX_NESTING) + " levels)");
}

// The library's white space and delimiters.
bool is_white(char c) {
  return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool is_delimiter(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case '{':
    case '}':
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

// A value read from the bytes: where it ends, and whether it is a dictionary.
struct Value {
  std::size_t end = 0;
  bool dictionary = false;
};

// Reads values the way the library's tokenizer takes them, counting their nesting.
class Reader {
 public:
  Reader(std::string_view bytes, std::size_t& budget) : bytes_(bytes), budget_(budget) {}

  // After white space and comments.
  std::size_t skip_blank(std::size_t at) const {
    while (at < bytes_.size()) {
      if (is_white(bytes_[at])) {
        ++at;
      } else if (bytes_[at] == '%') {
        while (at < bytes_.size() && bytes_[at] != '\n' && bytes_[at] != '\r') ++at;
      } else {
        break;
      }
    }
    return at;
  }

  // The end of the token at `at` (which is not blank), and whether it opens (+1) or closes (-1)
  // a dictionary or an array.
  std::size_t token_end(std::size_t at, int& nesting) const {
    nesting = 0;
    const char c = bytes_[at];
    const bool doubled = at + 1 < bytes_.size() && bytes_[at + 1] == c;
    switch (c) {
      case '(':
        return string_end(at);
      case '<':
        if (doubled) {
          nesting = 1;
          return at + 2;
        }
        while (at < bytes_.size() && bytes_[at] != '>') ++at;
        return std::min(at + 1, bytes_.size());
      case '>':
        if (doubled) nesting = -1;
        return at + (doubled ? 2 : 1);
      case '[':
        nesting = 1;
        return at + 1;
      case ']':
        nesting = -1;
        return at + 1;
      case '/':
        ++at;
        break;
      default:
        if (is_delimiter(c)) return at + 1;
    }
    while (at < bytes_.size() && !is_white(bytes_[at]) && !is_delimiter(bytes_[at])) ++at;
    return at;
  }

  // Reads the value that starts after `at`; refuses the file past MAX_NESTING or the budget.
  Value value(std::size_t at) {
    Value value;
    int depth = 0;
    for (std::size_t pos = skip_blank(at); pos < bytes_.size(); pos = skip_blank(pos)) {
      int nesting = 0;
      const std::size_t end = token_end(pos, nesting);
      spend(end - at);
      at = end;
      if (nesting < 0 && depth == 0) break;  // a stray closing token: the library stops there
      if (nesting > 0 && depth == 0) value.dictionary = bytes_[pos] == '<';
      depth += nesting;
      if (depth > MAX_NESTING) too_deep();
      pos = end;
      if (depth == 0) break;
    }
    value.end = at;
    return value;
  }

  // The number token at `at` and where it ends; none for another token.
  std::optional<long long> number(std::size_t& at) const {
    at = skip_blank(at);
    if (at >= bytes_.size()) return std::nullopt;
    int nesting = 0;
    const std::size_t end = token_end(at, nesting);
    long long number = 0;
    const auto [stop, error] = std::from_chars(bytes_.data() + at, bytes_.data() + end, number);
    if (error != std::errc() || stop != bytes_.data() + end) return std::nullopt;
    at = end;
    return number;
  }

 private:
  // Past the literal string that opens at `at`: balanced parentheses, a backslash escaping the
  // byte after it.
  std::size_t string_end(std::size_t at) const {
    int open = 0;
    for (; at < bytes_.size(); ++at) {
      const char c = bytes_[at];
      if (c == '\\') {
        ++at;
      } else if (c == '(') {
        ++open;
      } else if (c == ')' && --open == 0) {
        return at + 1;
      }
    }
    return bytes_.size();
  }

  void spend(std::size_t bytes) {
    if (bytes > budget_) too_deep();
    budget_ -= bytes;
  }

  std::string_view bytes_;
  std::size_t& budget_;
};

// The stream data after a dictionary that ends at `end`, when the keyword "stream" follows it.
std::optional<std::string_view> stream_data(std::string_view bytes, const Reader& reader,
                                            std::size_t end, const PdfObject* length) {
  constexpr std::string_view KEYWORD = "stream";
  std::size_t at = reader.skip_blank(end);
  if (bytes.substr(at, KEYWORD.size()) != KEYWORD) return std::nullopt;
  at += KEYWORD.size();
  if (bytes.substr(at, 2) == "\r\n") {
    at += 2;
  } else if (at < bytes.size() && (bytes[at] == '\n' || bytes[at] == '\r')) {
    ++at;
  }
  const std::string_view rest = bytes.substr(std::min(at, bytes.size()));
  if (length != nullptr && length->IsNumber() && length->GetNumber() >= 0 &&
      static_cast<unsigned long long>(length->GetNumber()) <= rest.size()) {
    return rest.substr(0, static_cast<std::size_t>(length->GetNumber()));
  }
  return rest.substr(0, rest.find("endstream"));
}

const PdfObject* key_of(const PdfDictionary& dictionary, const char* key) {
  return dictionary.GetKey(PdfName(key));
}

// The objects of the object stream whose dictionary lies in bytes[begin, end), as the library
// reads them: each at its offset from /First, and one after another.
void check_object_stream(std::string_view bytes, const Reader& reader, std::size_t begin,
                         std::size_t end, std::size_t& budget) {
  PdfVariant parsed;
  try {
    PdfTokenizer tokenizer(bytes.data() + begin, end - begin);
    tokenizer.GetNextVariant(parsed, nullptr);
  } catch (const PdfError&) {
    return;  // the library cannot read it either
  }
  if (!parsed.IsDictionary()) return;
  const PdfDictionary& dictionary = parsed.GetDictionary();
  const PdfObject* type = key_of(dictionary, "Type");
  if (type == nullptr || !type->IsName() || type->GetName() != PdfName("ObjStm")) return;
  const PdfObject* filter = key_of(dictionary, "Filter");
  if (filter != nullptr && filter->IsArray() && filter->GetArray().size() == 1) {
    filter = &filter->GetArray()[0];
  }
  const bool flate = filter != nullptr && filter->IsName() &&
                     filter->GetName() == PdfName("FlateDecode") &&
                     key_of(dictionary, "DecodeParms") == nullptr;
  if (filter != nullptr && !flate) return;
  const std::optional<std::string_view> data =
      stream_data(bytes, reader, end, key_of(dictionary, "Length"));
  if (!data) return;
  std::string objects;
  if (flate) {
    try {
      objects = inflate_bounded(*data, MAX_OBJECT_STREAM_BYTES + 1);
    } catch (const InflateError&) {
      return;  // encrypted, or damaged: the library cannot inflate it as it stands
    }
    if (objects.size() > MAX_OBJECT_STREAM_BYTES) {
      throw pdf_reader::Failure("pdf_unreadable", "an object stream of the PDF inflates past " +
                                                      std::to_string(MAX_OBJECT_STREAM_BYTES) +
                                                      " bytes");
    }
  } else {
    objects = std::string(*data);
  }
  budget += READS_PER_BYTE * objects.size();
  Reader inner(objects, budget);
  for (std::size_t at = 0; at < objects.size();) {
    const std::size_t next = inner.value(at).end;
    if (next == at || inner.skip_blank(next) >= objects.size()) break;
    at = next;
  }
  const PdfObject* count = key_of(dictionary, "N");
  const PdfObject* first = key_of(dictionary, "First");
  if (count == nullptr || !count->IsNumber() || first == nullptr || !first->IsNumber()) return;
  std::size_t at = 0;
  for (pdf_int64 i = 0; i < count->GetNumber(); ++i) {
    const std::optional<long long> number = inner.number(at);
    const std::optional<long long> offset = number ? inner.number(at) : std::nullopt;
    if (!offset) break;
    const long long start = first->GetNumber() + *offset;
    if (start < 0 || static_cast<unsigned long long>(start) >= objects.size()) continue;
    inner.value(static_cast<std::size_t>(start));
  }
}

void check_values(std::string_view bytes, std::size_t& budget) {
  Reader reader(bytes, budget);
  for (const std::string_view keyword : {std::string_view("obj"), std::string_view("trailer")}) {
    for (std::size_t at = bytes.find(keyword); at != std::string_view::npos;
         at = bytes.find(keyword, at + 1)) {
      const std::size_t begin = reader.skip_blank(at + keyword.size());
      const Value value = reader.value(at + keyword.size());
      if (value.dictionary && keyword == "obj" &&
          bytes.substr(begin, value.end - begin).find("/ObjStm") != std::string_view::npos) {
        check_object_stream(bytes, reader, begin, value.end, budget);
      }
    }
  }
}

}  // namespace

void check_nesting(std::string_view bytes) {
  std::size_t budget = READ_FLOOR + READS_PER_BYTE * bytes.size();
  check_values(bytes, budget);
}

}  // namespace qv::utils::pdf
