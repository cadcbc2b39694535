#include "utils/pdf_nesting.h"

#include <podofo/podofo.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/pdf_reader.h"
#include "utils/pdf_tokens.h"

namespace qv::utils::pdf {
namespace {

using namespace PoDoFo;

// How many times its bytes the measure may read, beyond a floor for small files.
constexpr std::size_t READS_PER_BYTE = 8;
constexpr std::size_t READ_FLOOR = 1u << 20;

// A value read from the bytes: where it ends, and whether it is a dictionary.
struct Value {
  std::size_t end = 0;
  bool dictionary = false;
};

// Reads values the way the library's tokenizer takes them, counting their nesting.
class Reader {
 public:
  Reader(std::string_view bytes, std::size_t& budget) : bytes_(bytes), budget_(budget) {}

  std::size_t skip_blank(std::size_t at) const { return pdf::skip_blank(bytes_, at); }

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
    return regular_end(bytes_, at);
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
      if (depth > MAX_NESTING) refuse_too_deep();
      pos = end;
      if (depth == 0) break;
    }
    value.end = at;
    return value;
  }

  // The number the library reads from the token at `at` where it expects one (an object
  // stream's table), and where the token ends; none for a token it cannot take as a number.
  std::optional<long long> listed_number(std::size_t& at) const {
    return number(at, pdf::listed_number);
  }

  // The integer the library reads from the token at `at` as a value, and where the token ends.
  std::optional<long long> integer_value(std::size_t& at) const {
    return number(at, pdf::integer_value);
  }

 private:
  template <typename Reading>
  std::optional<long long> number(std::size_t& at, Reading reading) const {
    at = skip_blank(at);
    if (at >= bytes_.size()) return std::nullopt;
    int nesting = 0;
    const std::size_t end = token_end(at, nesting);
    if (is_delimiter(bytes_[at])) return std::nullopt;
    const std::optional<long long> number = reading(bytes_.substr(at, end - at));
    if (number) at = end;
    return number;
  }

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
    if (bytes > budget_) refuse_too_deep();
    budget_ -= bytes;
  }

  std::string_view bytes_;
  std::size_t& budget_;
};

// The stream data after a dictionary that ends at `end`, when the keyword "stream" follows it;
// `length` is the data's length when known, else it runs to the next "endstream".
std::optional<std::string_view> stream_data(std::string_view bytes, const Reader& reader,
                                            std::size_t end, std::optional<long long> length) {
  constexpr std::string_view KEYWORD = "stream";
  std::size_t at = reader.skip_blank(end);
  if (bytes.substr(at, KEYWORD.size()) != KEYWORD) return std::nullopt;
  at = skip_stream_padding(bytes, at + KEYWORD.size());
  if (bytes.substr(at, 2) == "\r\n") {
    at += 2;
  } else if (at < bytes.size() && (bytes[at] == '\n' || bytes[at] == '\r')) {
    ++at;
  }
  const std::string_view rest = bytes.substr(std::min(at, bytes.size()));
  if (length && *length >= 0 && static_cast<unsigned long long>(*length) <= rest.size()) {
    return rest.substr(0, static_cast<std::size_t>(*length));
  }
  return rest.substr(0, rest.find("endstream"));
}

bool follows_stream(std::string_view bytes, const Reader& reader, std::size_t end) {
  return bytes.substr(reader.skip_blank(end), 6) == "stream";
}

const PdfObject* key_of(const PdfDictionary& dictionary, const char* key) {
  return dictionary.GetKey(PdfName(key));
}

bool is_name(const PdfObject* value, const char* name) {
  return value != nullptr && value->IsName() && value->GetName() == PdfName(name);
}

[[noreturn]] void cannot_measure(const std::string& why) {
  throw pdf_reader::Failure("pdf_unreadable", "an object stream of the PDF " + why);
}

// The dictionary the library's tokenizer reads from bytes[begin, end), where the measure found
// one; refused when the tokenizer cannot read it there, since the library, reading on past its
// end, may take it for another.
PdfDictionary dictionary_at(std::string_view bytes, std::size_t begin, std::size_t end) {
  PdfVariant parsed;
  bool read = false;
  try {
    PdfTokenizer tokenizer(bytes.data() + begin, end - begin);
    tokenizer.GetNextVariant(parsed, nullptr);
    read = parsed.IsDictionary();
  } catch (const PdfError&) {
  }
  if (!read) {
    throw pdf_reader::Failure("pdf_unreadable",
                              "a dictionary of the PDF cannot be read to its end to be measured");
  }
  return parsed.GetDictionary();
}

// What the library writes a decoded stream to: refuses it past MAX_OBJECT_STREAM_BYTES.
class BoundedOutput : public PdfOutputStream {
 public:
  pdf_long Write(const char* data, pdf_long length) override {
    if (length < 0 || bytes_.size() + static_cast<std::size_t>(length) > MAX_OBJECT_STREAM_BYTES) {
      too_large_ = true;
      PODOFO_RAISE_ERROR(ePdfError_ValueOutOfRange);
    }
    bytes_.append(data, static_cast<std::size_t>(length));
    return length;
  }
  void Close() override {}

  bool too_large() const { return too_large_; }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
  bool too_large_ = false;
};

// The stream's data decoded by the library's own filters, as it decodes an object stream, into at
// most MAX_OBJECT_STREAM_BYTES; refuses what cannot be decoded here.
std::string decoded(const PdfDictionary& dictionary, std::string_view data) {
  // The library would look up filters named by reference in a document this measure does not
  // have.
  const PdfObject* filter = key_of(dictionary, "Filter");
  if (filter != nullptr && !filter->IsName() && !filter->IsArray()) {
    cannot_measure("names its filter in a way that cannot be decoded here");
  }
  if (filter != nullptr && filter->IsArray()) {
    for (const PdfObject& item : filter->GetArray()) {
      if (!item.IsName()) cannot_measure("names its filter in a way that cannot be decoded here");
    }
  }
  BoundedOutput output;
  try {
    const PdfObject holder(dictionary);
    const TVecFilters filters = PdfFilterFactory::CreateFilterList(&holder);
    if (filters.empty()) return std::string(data);
    std::unique_ptr<PdfOutputStream> decoder(
        PdfFilterFactory::CreateDecodeStream(filters, &output, &dictionary));
    decoder->Write(data.data(), static_cast<pdf_long>(data.size()));
    decoder->Close();
  } catch (const PdfError&) {
    if (output.too_large()) {
      cannot_measure("decodes past " + std::to_string(MAX_OBJECT_STREAM_BYTES) + " bytes");
    }
    cannot_measure("cannot be decoded to be measured");
  }
  return output.take();
}

// A stream of the file that the library may read as an object stream: any stream with an /N,
// whatever its /Type, since the library reads the objects of whatever stream a
// cross-reference stream names as holding them.
struct StreamObject {
  std::size_t begin = 0;  // its dictionary, in the file's bytes
  std::size_t end = 0;
  PdfDictionary dictionary;
};

// What the measure finds in a first reading of the file's values.
struct Survey {
  std::vector<StreamObject> object_streams;
  bool cross_reference_stream = false;  // only those name objects in object streams
  bool encrypted = false;
  // Where each keyword "obj" lies.
  std::vector<std::size_t> objects;
};

bool names_encryption(const PdfDictionary& dictionary) {
  const PdfObject* entry = key_of(dictionary, "Encrypt");
  return entry != nullptr && !entry->IsNull();
}

// Whether the "obj" at `at` follows the object number and generation `wanted`, as the library
// reads them from the two tokens before it, or from where an offset into the first may start.
bool defines(std::string_view bytes, std::size_t at, std::pair<long long, long long> wanted) {
  std::size_t end = at;
  if (listed_number(token_before(bytes, end)) != wanted.second) return false;
  const std::string_view number = token_before(bytes, end);
  for (std::size_t from = 0; from < number.size(); ++from) {
    if (listed_number(number.substr(from)) == wanted.first) return true;
  }
  return false;
}

// The integers the library may take for a dictionary's entry: the entry's own, or the integer
// held by each object the file defines under the number it references (a later revision may
// define it again); none when the entry is missing or of another kind. `what` names the entry
// where a referenced one cannot be found.
std::vector<std::optional<long long>> entry_integers(std::string_view bytes, Reader& reader,
                                                     const Survey& survey,
                                                     const PdfDictionary& dictionary,
                                                     const char* key, const char* what) {
  const PdfObject* entry = key_of(dictionary, key);
  if (entry != nullptr && entry->IsNumber()) return {entry->GetNumber()};
  if (entry == nullptr || !entry->IsReference()) return {std::nullopt};
  const PdfReference& reference = entry->GetReference();
  const std::pair<long long, long long> wanted{
      reference.ObjectNumber(), static_cast<long long>(reference.GenerationNumber())};
  std::vector<std::optional<long long>> integers;
  for (const std::size_t at : survey.objects) {
    if (!defines(bytes, at, wanted)) continue;
    std::size_t value = at + 3;
    if (const std::optional<long long> number = reader.integer_value(value)) {
      integers.push_back(number);
    }
  }
  if (integers.empty())
    cannot_measure(std::string("has ") + what + " that cannot be found to measure it");
  return integers;
}

// The objects of an object stream's decoded data, as the library reads them: each at its offset
// from each /First it may take (0 where it would take /First as missing), and one after another
// where it calls itself an object stream.
void check_objects(const std::string& objects, const PdfDictionary& dictionary,
                   const std::vector<std::optional<long long>>& listed_firsts,
                   std::size_t& budget) {
  budget += READS_PER_BYTE * objects.size();
  Reader inner(objects, budget);
  if (is_name(key_of(dictionary, "Type"), "ObjStm")) {
    for (std::size_t at = 0; at < objects.size();) {
      const std::size_t next = inner.value(at).end;
      if (next == at || inner.skip_blank(next) >= objects.size()) break;
      at = next;
    }
  }
  const PdfObject* first = key_of(dictionary, "First");
  std::vector<long long> firsts;
  for (const std::optional<long long>& listed : listed_firsts) firsts.push_back(listed.value_or(0));
  if (first != nullptr && first->IsReal()) {
    firsts.push_back(static_cast<long long>(first->GetReal()));
  }
  // Every pair of the table is measured, however many /N counts.
  for (std::size_t at = 0; at < objects.size();) {
    const std::optional<long long> number = inner.listed_number(at);
    const std::optional<long long> offset = number ? inner.listed_number(at) : std::nullopt;
    if (!offset) break;
    for (const long long from : firsts) {
      // The library refuses a position past the largest; one before the data reads nothing.
      if (*offset > 0 ? from > LLONG_MAX - *offset : from < LLONG_MIN - *offset) continue;
      const long long start = from + *offset;
      if (start < 0) continue;
      if (static_cast<unsigned long long>(start) >= objects.size()) continue;
      inner.value(static_cast<std::size_t>(start));
    }
  }
}

// The objects of the object stream whose dictionary lies in bytes[begin, end), under each length
// the library may take.
void check_object_stream(std::string_view bytes, Reader& reader, const Survey& survey,
                         const StreamObject& stream, std::size_t& budget) {
  // /First by reference is resolved by the library as /Length is.
  const std::vector<std::optional<long long>> firsts =
      entry_integers(bytes, reader, survey, stream.dictionary, "First", "a /First");
  for (const std::optional<long long> length :
       entry_integers(bytes, reader, survey, stream.dictionary, "Length", "a length")) {
    const std::optional<std::string_view> data = stream_data(bytes, reader, stream.end, length);
    if (data) check_objects(decoded(stream.dictionary, *data), stream.dictionary, firsts, budget);
  }
}

Survey survey_values(std::string_view bytes, std::size_t& budget) {
  Survey survey;
  Reader reader(bytes, budget);
  for (const std::string_view keyword : {std::string_view("obj"), std::string_view("trailer")}) {
    for (std::size_t at = bytes.find(keyword); at != std::string_view::npos;
         at = bytes.find(keyword, at + 1)) {
      const std::size_t begin = reader.skip_blank(at + keyword.size());
      const Value value = reader.value(at + keyword.size());
      if (keyword == "trailer") {
        if (!value.dictionary) continue;
        survey.encrypted =
            survey.encrypted || names_encryption(dictionary_at(bytes, begin, value.end));
        continue;
      }
      survey.objects.push_back(at);
      if (!value.dictionary || !follows_stream(bytes, reader, value.end)) continue;
      PdfDictionary dictionary = dictionary_at(bytes, begin, value.end);
      if (is_name(key_of(dictionary, "Type"), "XRef")) {
        survey.cross_reference_stream = true;
        survey.encrypted = survey.encrypted || names_encryption(dictionary);
      }
      if (dictionary.HasKey(PdfName("N")) || is_name(key_of(dictionary, "Type"), "ObjStm")) {
        survey.object_streams.push_back({begin, value.end, std::move(dictionary)});
      }
    }
  }
  return survey;
}

void check_values(std::string_view bytes, std::size_t& budget) {
  Survey survey = survey_values(bytes, budget);
  // Only a cross-reference stream names objects in object streams; a stream that calls itself
  // one is measured all the same.
  std::erase_if(survey.object_streams, [&](const StreamObject& stream) {
    return !survey.cross_reference_stream && !is_name(key_of(stream.dictionary, "Type"), "ObjStm");
  });
  if (survey.object_streams.empty()) return;
  if (survey.encrypted) cannot_measure("is encrypted and cannot be measured");
  Reader reader(bytes, budget);
  for (const StreamObject& stream : survey.object_streams) {
    check_object_stream(bytes, reader, survey, stream, budget);
  }
}

}  // namespace

void refuse_too_deep() {
  throw pdf_reader::Failure("pdf_unreadable", "the PDF is too deeply nested (more than " +
                                                  std::to_string(MAX_NESTING) + " levels)");
}

void check_nesting(std::string_view bytes) {
  std::size_t budget = READ_FLOOR + READS_PER_BYTE * bytes.size();
  check_values(bytes, budget);
}

}  // namespace qv::utils::pdf
