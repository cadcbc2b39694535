#include "utils/pdf_gate.h"

#include <qpdf/BufferInputSource.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFCryptoProvider.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QUtil.hh>

#include <algorithm>
#include <climits>
#include <iterator>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "utils/pdf_gate_crypto.h"
#include "utils/pdf_nesting.h"
#include "utils/pdf_reader.h"
#include "utils/pdf_tokens.h"

// Every cipher and digest qpdf uses comes from here. Defined in this program, qpdf's own provider
// (which registers gnutls's) is never linked, so gnutls is neither loaded nor set up at each start
// of the reader.
std::shared_ptr<QPDFCryptoImpl> QPDFCryptoProvider::getImpl() {
  return qv::utils::pdf::make_openssl_crypto();
}

namespace qv::utils::pdf {
namespace {

constexpr std::string_view SIZE_WARNING = "reported number of objects";

[[noreturn]] void refuse(const std::string& why) {
  throw pdf_reader::Failure("pdf_unreadable", why);
}

// The shape of a value as text, the same from either library's objects: its kinds, integers,
// names, references and dictionary keys (sorted, those that read as null left out), but
// not the bytes of its strings, which each library decodes and decrypts its own way. Walked
// without recursion; deeper than MAX_NESTING is refused.
template <typename Node>
using Parts = std::vector<std::variant<std::string, Node>>;

template <typename Node, typename Visit>
std::string shape_of(const Node& root, Visit visit) {
  std::string shape;
  // Text still to write, or a value with its depth.
  std::vector<std::variant<std::string, std::pair<Node, int>>> pending;
  pending.emplace_back(std::pair<Node, int>{root, 0});
  Parts<Node> parts;
  while (!pending.empty()) {
    auto item = std::move(pending.back());
    pending.pop_back();
    if (const std::string* text = std::get_if<std::string>(&item)) {
      shape += *text;
      continue;
    }
    auto& [node, depth] = std::get<std::pair<Node, int>>(item);
    if (depth > MAX_NESTING) refuse_too_deep();
    parts.clear();
    visit(node, depth == 0, shape, parts);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (const std::string* text = std::get_if<std::string>(&*it)) {
        pending.emplace_back(*text);
      } else {
        pending.emplace_back(std::pair<Node, int>{std::get<Node>(*it), depth + 1});
      }
    }
  }
  return shape;
}

std::string reference_text(long long number, long long generation) {
  return "R" + std::to_string(number) + "." + std::to_string(generation) + " ";
}

using Objects = std::vector<std::pair<int, int>>;

// What the shapes of one object's values depend on beyond its bytes.
struct Naming {
  // Dictionaries or arrays whose shapes were taken from an earlier reading: none is null.
  const std::set<std::pair<int, int>>& taken;
  // The objects its dictionaries' values name: whether each reads as null decides whether its
  // key shows.
  Objects named;
  // The numbers of every object it names, in its arrays too.
  std::set<int>& numbers;
};

// A stream's /Length is left out: PoDoFo sets it to the length of the data it loaded.
void dictionary_parts(QPDFObjectHandle dictionary, bool stream, std::string& shape,
                      Parts<QPDFObjectHandle>& parts, Naming& naming) {
  shape += stream ? "stream << " : "<< ";
  for (auto& [key, value] : dictionary.getDictAsMap()) {
    bool null = false;
    if (value.isIndirect()) {
      const std::pair<int, int> object{value.getObjectID(), value.getGeneration()};
      naming.named.push_back(object);
      naming.numbers.insert(object.first);
      null = naming.taken.count(object) == 0 && value.isNull();
    } else {
      null = value.isNull();
    }
    if (null || (stream && key == "/Length")) continue;
    parts.emplace_back(key + " ");
    parts.emplace_back(value);
  }
  parts.emplace_back(">> ");
}

void visit_qpdf(QPDFObjectHandle handle, bool top, std::string& shape,
                Parts<QPDFObjectHandle>& parts, Naming& naming) {
  if (!top && handle.isIndirect()) {
    naming.numbers.insert(handle.getObjectID());
    shape += reference_text(handle.getObjectID(), handle.getGeneration());
    return;
  }
  switch (handle.getTypeCode()) {
    case ::ot_null:
      shape += "null ";
      return;
    case ::ot_boolean:
      shape += handle.getBoolValue() ? "true " : "false ";
      return;
    case ::ot_integer:
      shape += "i" + std::to_string(handle.getIntValue()) + " ";
      return;
    case ::ot_real:
      shape += "f ";
      return;
    case ::ot_string:
      shape += "s ";
      return;
    case ::ot_name:
      shape += handle.getName() + " ";
      return;
    case ::ot_array:
      shape += "[ ";
      for (QPDFObjectHandle item : handle.aitems()) parts.emplace_back(item);
      parts.emplace_back("] ");
      return;
    case ::ot_stream:
      return dictionary_parts(handle.getDict(), true, shape, parts, naming);
    case ::ot_dictionary:
      return dictionary_parts(handle, false, shape, parts, naming);
    default:
      shape += "? ";
      return;
  }
}

// Whether qpdf reads the value as null: a null, or a reference to a null or missing object.
bool null_to_qpdf(PoDoFo::PdfVecObjects& objects, const PoDoFo::PdfObject* value) {
  if (value->IsReference()) value = objects.GetObject(value->GetReference());
  return value == nullptr || value->IsNull();
}

void visit_podofo(PoDoFo::PdfVecObjects& objects, const PoDoFo::PdfObject* object, bool top,
                  std::string& shape, Parts<const PoDoFo::PdfObject*>& parts) {
  switch (object->GetDataType()) {
    case PoDoFo::ePdfDataType_Reference:
      shape += reference_text(object->GetReference().ObjectNumber(),
                              object->GetReference().GenerationNumber());
      return;
    case PoDoFo::ePdfDataType_Null:
      shape += "null ";
      return;
    case PoDoFo::ePdfDataType_Bool:
      shape += object->GetBool() ? "true " : "false ";
      return;
    case PoDoFo::ePdfDataType_Number:
      shape += "i" + std::to_string(object->GetNumber()) + " ";
      return;
    case PoDoFo::ePdfDataType_Real:
      shape += "f ";
      return;
    case PoDoFo::ePdfDataType_String:
    case PoDoFo::ePdfDataType_HexString:
      shape += "s ";
      return;
    case PoDoFo::ePdfDataType_Name:
      shape += "/" + object->GetName().GetName() + " ";
      return;
    case PoDoFo::ePdfDataType_Array:
      shape += "[ ";
      for (const PoDoFo::PdfObject& item : object->GetArray()) parts.emplace_back(&item);
      parts.emplace_back("] ");
      return;
    case PoDoFo::ePdfDataType_Dictionary: {
      const bool stream = top && object->HasStream();
      shape += stream ? "stream << " : "<< ";
      for (const auto& [key, value] : object->GetDictionary().GetKeys()) {
        // qpdf leaves out what reads as null.
        if (null_to_qpdf(objects, value) || (stream && key == PoDoFo::PdfName::KeyLength)) continue;
        parts.emplace_back("/" + key.GetName() + " ");
        parts.emplace_back(value);
      }
      parts.emplace_back(">> ");
      return;
    }
    default:
      shape += "? ";
      return;
  }
}

// What an object stream's table lists, read by qpdf's tokenizer from its decoded data.
struct StreamTable {
  long long count = 0;  // its /N
  std::vector<int> numbers;
  std::vector<long long> offsets;  // past /First
  // Whether the first object's first byte lies at /First: neither a blank nor a comment before.
  bool first_at_first = false;
};

// The most objects one object stream may hold for every reader to read it.
constexpr long long MAX_STREAM_OBJECTS = 1000000;

// The one layout every reader reads alike, whether it takes each object at its offset or reads
// them one after another from /First: 1 to MAX_STREAM_OBJECTS objects, the first exactly at
// /First (offset 0), each numbered above 0 and below the cross-reference's `size`. What the
// table does otherwise; empty when it does not.
std::string uneven_layout(const StreamTable& table, long long size) {
  if (table.count < 1 || table.count > MAX_STREAM_OBJECTS) {
    return "holds " + std::to_string(table.count) + " objects, not 1 to " +
           std::to_string(MAX_STREAM_OBJECTS);
  }
  if (table.offsets.front() != 0 || !table.first_at_first) {
    return "places its first object past /First";
  }
  for (const int number : table.numbers) {
    if (number <= 0 || number >= size) {
      return "numbers an object " + std::to_string(number) +
             ", outside the cross-reference's 1 to " + std::to_string(size - 1);
    }
  }
  return "";
}

// Each object is read as qpdf reads it, from its offset past /First; it must end before the next
// one's offset (or the data's end), with nothing but blanks between, and the table must end
// before /First, so that a reader that takes each object up to the next offset, or reads the
// objects one after another, reads the same objects.
StreamTable read_table(QPDF& qpdf, QPDFObjectHandle stream) {
  QPDFObjectHandle dictionary = stream.getDict();
  long long count = 0;
  if (!dictionary.getKey("/N").getValueAsInt(count) || count < 0) {
    refuse("an object stream of the PDF has no count of its objects");
  }
  long long first = 0;
  if (!dictionary.getKey("/First").getValueAsInt(first)) {
    refuse("an object stream of the PDF does not say where its objects start");
  }
  std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_generalized);
  auto input = std::make_shared<BufferInputSource>("object stream", data.get());
  QPDFTokenizer tokenizer;
  StreamTable table{.count = count};
  std::vector<int>& numbers = table.numbers;
  std::vector<long long>& offsets = table.offsets;
  for (long long i = 0; i < 2 * count; ++i) {
    const QPDFTokenizer::Token token = tokenizer.readToken(input, "object stream", true);
    if (token.getType() != QPDFTokenizer::tt_integer) {
      refuse("an object stream of the PDF has a table that is not a list of numbers");
    }
    const long long value = QUtil::string_to_ll(token.getValue().c_str());
    if (i % 2 == 0) {
      numbers.push_back(static_cast<int>(value));
    } else {
      offsets.push_back(value);
    }
  }
  const std::string_view bytes(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  const auto size = static_cast<long long>(bytes.size());
  // Where the table or the object before ends.
  long long end = input->tell();
  // Whether only white space and comments lie from `from` to `to`, and `to` in none of them.
  auto only_blanks = [&](long long from, long long to) {
    for (auto at = static_cast<std::size_t>(from); static_cast<long long>(at) < to;) {
      if (is_white(bytes[at])) {
        ++at;
      } else if (bytes[at] == '%') {
        at = std::min(bytes.find_first_of("\r\n", at), bytes.size());
        if (static_cast<long long>(at) > to) return false;
      } else {
        return false;
      }
    }
    return true;
  };
  if (first < end || !only_blanks(end, std::min(first, size))) {
    refuse("an object stream of the PDF places its objects over its table");
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::string object = "object " + std::to_string(numbers[i]);
    if (i > 0 && offsets[i] <= offsets[i - 1]) {
      refuse("an object stream of the PDF lists its offsets out of order at " + object);
    }
    if (offsets[i] < 0 || offsets[i] > size - first - 1) {
      refuse("an object stream of the PDF places " + object + " past its data");
    }
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::string object = "object " + std::to_string(numbers[i]);
    const long long start = first + offsets[i];
    if (start < end) {
      refuse("an object stream of the PDF places " + object + " inside object " +
             std::to_string(numbers[i - 1]));
    }
    if (!only_blanks(end, start)) {
      refuse("an object stream of the PDF holds bytes before " + object + " that are no object");
    }
    input->seek(start, SEEK_SET);
    bool empty = false;
    QPDFObjectHandle::parse(input, "object stream", tokenizer, empty, nullptr, &qpdf);
    if (empty) refuse("an object stream of the PDF places " + object + " where none is");
    end = input->tell();
  }
  if (!only_blanks(end, size)) {
    refuse("an object stream of the PDF holds bytes after its objects that are no object");
  }
  table.first_at_first = first < size && !is_white(bytes[static_cast<std::size_t>(first)]) &&
                         bytes[static_cast<std::size_t>(first)] != '%';
  return table;
}

// Each object stream names every object once, and each object the cross-reference places in one
// at the place it gives. Answers the streams laid out otherwise than every reader reads alike,
// each with what uneven_layout says of it.
std::map<int, std::string> check_object_streams(QPDF& qpdf,
                                                const std::map<QPDFObjGen, QPDFXRefEntry>& table) {
  long long size = 0;
  if (!qpdf.getTrailer().getKey("/Size").getValueAsInt(size)) size = 0;
  std::map<int, std::vector<int>> streams;
  std::map<int, std::string> uneven;
  for (const auto& [id, entry] : table) {
    if (entry.getType() != 2) continue;
    auto [stream, added] = streams.try_emplace(entry.getObjStreamNumber());
    if (added) {
      StreamTable read = read_table(qpdf, qpdf.getObject(entry.getObjStreamNumber(), 0));
      if (std::string why = uneven_layout(read, size); !why.empty()) {
        uneven.emplace(entry.getObjStreamNumber(), std::move(why));
      }
      stream->second = std::move(read.numbers);
      const std::set<int> distinct(stream->second.begin(), stream->second.end());
      if (distinct.size() != stream->second.size()) {
        refuse("an object stream of the PDF names one object twice");
      }
    }
    const int index = entry.getObjStreamIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= stream->second.size() ||
        stream->second[static_cast<std::size_t>(index)] != id.getObj()) {
      refuse("an object stream of the PDF disagrees with the cross-reference about object " +
             std::to_string(id.getObj()));
    }
  }
  return uneven;
}

bool only_digits(std::string_view token) {
  return !token.empty() &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ends_token(std::string_view bytes, std::size_t at) {
  return at >= bytes.size() || is_white(bytes[at]) || is_delimiter(bytes[at]);
}

// Where the last definition past `from` of each object (number and generation) starts.
std::map<std::pair<long long, long long>, std::size_t> last_definitions(std::string_view bytes,
                                                                        std::size_t from) {
  constexpr std::string_view KEYWORD = "obj";
  std::map<std::pair<long long, long long>, std::size_t> found;
  for (std::size_t at = bytes.find(KEYWORD, from); at != std::string_view::npos;
       at = bytes.find(KEYWORD, at + 1)) {
    if (at == 0 || !ends_token(bytes, at - 1) || !ends_token(bytes, at + KEYWORD.size())) continue;
    std::size_t start = at;
    const std::string_view generation = token_before(bytes, start);
    const std::string_view number = token_before(bytes, start);
    if (start < from || !only_digits(generation) || !only_digits(number)) continue;
    found[{*listed_number(number), *listed_number(generation)}] = start;
  }
  return found;
}

// Where the cross-reference sections that a "startxref" or an /XRefStm names start.
std::set<std::size_t> section_offsets(std::string_view bytes) {
  std::set<std::size_t> offsets;
  for (const std::string_view keyword :
       {std::string_view("startxref"), std::string_view("/XRefStm")}) {
    for (std::size_t at = bytes.find(keyword); at != std::string_view::npos;
         at = bytes.find(keyword, at + 1)) {
      const std::size_t begin = skip_blank(bytes, at + keyword.size());
      const std::string_view token = bytes.substr(begin, regular_end(bytes, begin) - begin);
      if (only_digits(token)) offsets.insert(static_cast<std::size_t>(*listed_number(token)));
    }
  }
  return offsets;
}

}  // namespace

StrictReading::StrictReading(std::string_view bytes, const StrictReading* whole) {
  try {
    QPDF qpdf;
    qpdf.setAttemptRecovery(false);
    qpdf.setSuppressWarnings(true);
    qpdf.processMemoryFile("PDF", bytes.data(), bytes.size(), "");
    encrypted_ = qpdf.isEncrypted();
    const std::map<QPDFObjGen, QPDFXRefEntry> table = qpdf.getXRefTable();
    for (const auto& [id, entry] : table) {
      if (entry.getType() == 1 || entry.getType() == 2) {
        places_[{id.getObj(), id.getGen()}] =
            entry.getType() == 1 ? std::optional<long long>(entry.getOffset()) : std::nullopt;
      }
    }
    // First what an earlier reading may give, so that no other object's shape parses it.
    std::set<std::pair<int, int>> taken;
    if (whole != nullptr && !whole->encrypted_ && !encrypted_) {
      auto alike = [&](std::pair<int, int> object) {
        return listed_alike(places_, whole->places_, object);
      };
      for (auto place = places_.begin(); place != places_.end(); ++place) {
        const auto& [object, offset] = *place;
        const auto next = std::next(place);
        const bool one_generation =
            (place == places_.begin() || std::prev(place)->first.first != object.first) &&
            (next == places_.end() || next->first.first != object.first);
        const auto read = whole->entries_.find(object.first);
        if (!one_generation || read == whole->entries_.end() || !read->second.named ||
            read->second.generation != object.second || read->second.offset != offset ||
            !alike(object) ||
            !std::all_of(read->second.named->begin(), read->second.named->end(), alike)) {
          continue;
        }
        Entry& listed = entries_[object.first];
        listed = read->second;
        taken.insert(object);
      }
      // What the objects taken name is among what the earlier reading's objects name.
      if (!taken.empty()) named_numbers_ = whole->named_numbers_;
    }
    for (const auto& [id, entry] : table) {
      if (entry.getType() != 1 && entry.getType() != 2) continue;
      if (taken.count({id.getObj(), id.getGen()}) > 0) continue;
      Entry& listed = entries_[id.getObj()];
      listed.generation = id.getGen();
      if (entry.getType() == 1) listed.offset = entry.getOffset();
      QPDFObjectHandle object = qpdf.getObject(id);
      Naming naming{taken, {}, named_numbers_};
      listed.shape =
          shape_of(object, [&naming](QPDFObjectHandle handle, bool top, std::string& shape,
                                     Parts<QPDFObjectHandle>& parts) {
            visit_qpdf(handle, top, shape, parts, naming);
          });
      listed.optional =
          object.isStream() && (object.getDict().getKey("/Type").isNameAndEquals("/ObjStm") ||
                                object.getDict().getKey("/Type").isNameAndEquals("/XRef"));
      if (!encrypted_ && entry.getType() == 1 && (object.isDictionary() || object.isArray())) {
        listed.named = std::move(naming.named);
      }
    }
    QPDFObjectHandle trailer = qpdf.getTrailer();
    Naming trailer_naming{taken, {}, named_numbers_};
    shape_of(trailer, [&trailer_naming](QPDFObjectHandle handle, bool top, std::string& shape,
                                        Parts<QPDFObjectHandle>& parts) {
      visit_qpdf(handle, top, shape, parts, trailer_naming);
    });
    if (QPDFObjectHandle root = trailer.getKey("/Root"); root.isIndirect()) {
      root_ = std::to_string(root.getObjectID()) + " " + std::to_string(root.getGeneration());
    }
    if (QPDFObjectHandle encryption = trailer.getKey("/Encrypt"); encryption.isIndirect()) {
      if (const auto found = entries_.find(encryption.getObjectID()); found != entries_.end()) {
        found->second.optional = true;
      }
    }
    uneven_streams_ = check_object_streams(qpdf, table);
    for (const QPDFExc& warning : qpdf.getWarnings()) {
      // An incremental update that does not count its objects again changes no reading.
      if (warning.getMessageDetail().compare(0, SIZE_WARNING.size(), SIZE_WARNING) == 0) continue;
      refuse(std::string("the PDF is damaged: ") + warning.what());
    }
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) {
      throw pdf_reader::Failure("pdf_encrypted", "the PDF is protected by a password");
    }
    refuse(std::string("the PDF is damaged: ") + e.what());
  } catch (const pdf_reader::Failure&) {
    throw;
  } catch (const std::exception& e) {
    refuse(std::string("the PDF is damaged: ") + e.what());
  }
}

bool StrictReading::listed_alike(const Places& one, const Places& other,
                                 std::pair<int, int> object) {
  const auto here = one.find(object);
  const auto there = other.find(object);
  if (here == one.end() || there == other.end()) return here == one.end() && there == other.end();
  return here->second && here->second == there->second;
}

std::optional<long long> StrictReading::offset_of(int number) const {
  const auto found = entries_.find(number);
  return found == entries_.end() ? std::nullopt : found->second.offset;
}

bool StrictReading::lists_offset(long long offset) const {
  for (const auto& [number, entry] : entries_) {
    if (entry.offset == offset) return true;
  }
  return false;
}

std::optional<std::string> StrictReading::unlisted_definition(std::string_view bytes,
                                                              std::size_t from) const {
  std::optional<std::set<std::size_t>> sections;
  for (const auto& [object, start] : last_definitions(bytes, from)) {
    const auto found =
        object.first > INT_MAX ? entries_.end() : entries_.find(static_cast<int>(object.first));
    const bool listed = found != entries_.end() && found->second.generation == object.second &&
                        found->second.offset && *found->second.offset >= 0 &&
                        skip_blank(bytes, static_cast<std::size_t>(*found->second.offset)) == start;
    if (listed) continue;
    if (!sections) sections = section_offsets(bytes);
    if (sections->count(start) == 0) {
      return std::to_string(object.first) + " " + std::to_string(object.second);
    }
  }
  return std::nullopt;
}

std::optional<std::string> StrictReading::uneven_object_stream(std::size_t from) const {
  for (const auto& [number, why] : uneven_streams_) {
    const std::optional<long long> at = offset_of(number);
    if (at && *at >= static_cast<long long>(from)) {
      return "object stream " + std::to_string(number) + " " + why;
    }
  }
  return std::nullopt;
}

void StrictReading::check_same_objects(PoDoFo::PdfMemDocument& document) const {
  std::string root;
  // With no /Size, PoDoFo lists every object it finds: none is past it.
  long long size = LLONG_MAX;
  if (const PoDoFo::PdfObject* trailer = document.GetTrailer();
      trailer != nullptr && trailer->IsDictionary()) {
    const PoDoFo::PdfDictionary& keys = trailer->GetDictionary();
    if (const PoDoFo::PdfObject* named = keys.GetKey(PoDoFo::PdfName("Root"));
        named != nullptr && named->IsReference()) {
      root = std::to_string(named->GetReference().ObjectNumber()) + " " +
             std::to_string(named->GetReference().GenerationNumber());
    }
    if (const PoDoFo::PdfObject* count = keys.GetKey(PoDoFo::PdfName("Size"));
        count != nullptr && count->IsNumber()) {
      size = count->GetNumber();
    }
  }
  if (root != root_) {
    refuse("the PDF's readers disagree about its catalog: PoDoFo reads " +
           (root.empty() ? std::string("none") : root + " R") + ", qpdf " +
           (root_.empty() ? std::string("none") : root_ + " R"));
  }
  // PoDoFo makes an information dictionary for a file that has none (or takes one from an
  // earlier trailer), and dates the one it has.
  const PoDoFo::PdfObject* info = document.GetInfo()->GetObject();
  std::set<int> seen;
  PoDoFo::PdfVecObjects& objects = *static_cast<PoDoFo::PdfDocument&>(document).GetObjects();
  auto visit = [&objects](const PoDoFo::PdfObject* object, bool top, std::string& shape,
                          Parts<const PoDoFo::PdfObject*>& parts) {
    visit_podofo(objects, object, top, shape, parts);
  };
  for (const PoDoFo::PdfObject* object : objects) {
    const int number = static_cast<int>(object->Reference().ObjectNumber());
    const auto found = entries_.find(number);
    const std::string name = std::to_string(number);
    // Its number may be one PoDoFo freed: that of an object it set aside.
    if (object == info && (found == entries_.end() || found->second.optional)) continue;
    if (found == entries_.end()) {
      refuse("the PDF's readers disagree: only PoDoFo reads an object " + name);
    }
    if (found->second.generation != object->Reference().GenerationNumber() ||
        (object != info && found->second.shape != shape_of(object, visit))) {
      refuse("the PDF's readers disagree about object " + name);
    }
    seen.insert(number);
  }
  for (const auto& [number, entry] : entries_) {
    const bool shown_by_none = number >= size && named_numbers_.count(number) == 0;
    if (!entry.optional && !shown_by_none && seen.count(number) == 0) {
      refuse("the PDF's readers disagree: only qpdf reads an object " + std::to_string(number));
    }
  }
}

}  // namespace qv::utils::pdf
