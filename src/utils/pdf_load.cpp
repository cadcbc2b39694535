#include "utils/pdf_load.h"

#include <algorithm>
#include <string>
#include <vector>

#include "utils/pdf_gate.h"
#include "utils/pdf_nesting.h"
#include "utils/pdf_tokens.h"
#include "utils/pkcs12.h"

namespace qv::utils::pdf {
namespace {

using namespace PoDoFo;

constexpr std::string_view ENCRYPT_KEY = "Encrypt";
// The key under another name, written over the key's bytes (blanks fill the rest), so that every
// offset in the file still holds.
constexpr std::string_view HIDDEN_SPELLING = "/Encryp_";
const PdfName HIDDEN_KEY("Encryp_");
// The buffer PoDoFo's parser reads tokens into.
constexpr std::size_t PDF_TOKEN_BUFFER_BYTES = 4096;

[[noreturn]] void refuse(const char* why) {
  throw PdfError(ePdfError_InvalidEncryptionDict, __FILE__, __LINE__, why);
}

const PdfObject* key_of(const PdfObject& dictionary, const char* key) {
  return dictionary.GetDictionary().GetKey(PdfName(key));
}

bool is_integer(const PdfObject* value) { return value != nullptr && value->IsNumber(); }

bool string_of_at_least(const PdfObject* value, pdf_long bytes) {
  return value != nullptr && (value->IsString() || value->IsHexString()) &&
         value->GetString().GetLength() >= bytes;
}

// The crypt filter method of the dictionary's stream filter, as PoDoFo looks it up.
std::string stream_filter_method(const PdfObject& encryption) {
  const PdfObject* stream_filter = key_of(encryption, "StmF");
  const PdfObject* filters = key_of(encryption, "CF");
  if (stream_filter == nullptr || !stream_filter->IsName() || filters == nullptr ||
      !filters->IsDictionary()) {
    return "";
  }
  const PdfObject* filter = filters->GetDictionary().GetKey(stream_filter->GetName());
  if (filter == nullptr || !filter->IsDictionary()) return "";
  const PdfObject* method = key_of(*filter, "CFM");
  return method != nullptr && method->IsName() ? method->GetName().GetName() : "";
}

// Refuses what PdfEncrypt::CreatePdfEncrypt and the keys' computation would read past: /V, /R,
// /P, /O and /U taken as they are, /O and /U copied as 32 bytes (48 for 256-bit AES, which also
// takes 32 of /OE and /UE and 16 of /Perms), and an RC4 key as long as /Length says.
void check_dictionary(const PdfObject& encryption) {
  if (!encryption.IsDictionary()) refuse("the encryption entry is not a dictionary");
  const PdfObject* version = key_of(encryption, "V");
  const PdfObject* revision = key_of(encryption, "R");
  if (!is_integer(version) || !is_integer(revision) || !is_integer(key_of(encryption, "P"))) {
    refuse("the encryption dictionary lacks /V, /R or /P");
  }
  const bool aes_256 = version->GetNumber() == 5;
  const pdf_long key_bytes = aes_256 ? 48 : 32;
  if (!string_of_at_least(key_of(encryption, "O"), key_bytes) ||
      !string_of_at_least(key_of(encryption, "U"), key_bytes)) {
    refuse("the encryption dictionary's /O or /U is missing or short");
  }
  if (aes_256 && (!string_of_at_least(key_of(encryption, "OE"), 32) ||
                  !string_of_at_least(key_of(encryption, "UE"), 32) ||
                  !string_of_at_least(key_of(encryption, "Perms"), 16))) {
    refuse("the encryption dictionary's /OE, /UE or /Perms is missing or short");
  }
  const bool rc4_of_length = (version->GetNumber() == 2 && revision->GetNumber() == 3) ||
                             stream_filter_method(encryption) == "V2";
  const PdfObject* length = key_of(encryption, "Length");
  if (rc4_of_length && length != nullptr &&
      (!is_integer(length) || length->GetNumber() < 40 || length->GetNumber() > 128)) {
    refuse("the encryption dictionary's /Length is not from 40 to 128 bits");
  }
}

// The object PoDoFo reads for the encryption dictionary: whatever lies at the offset of the
// entry of its number, parsed there as PoDoFo parses it.
PdfObject object_at(std::string_view bytes, long long offset) {
  PdfVecObjects objects;
  PdfRefCountedInputDevice device(bytes.data(), bytes.size());
  // The tokenizer's buffer, of the size PoDoFo's parser gives it.
  PdfRefCountedBuffer buffer(PDF_TOKEN_BUFFER_BYTES);
  PdfParserObject object(&objects, device, buffer, static_cast<pdf_long>(offset));
  object.SetLoadOnDemand(false);
  try {
    object.ParseFile(nullptr);
  } catch (const PdfError&) {
    refuse("the encryption dictionary cannot be read where the cross-reference puts it");
  }
  return PdfObject(object);
}

// Whether a trailer (or a cross-reference stream, which is one) holds an encryption entry.
bool has_encryption_entry(const PdfObject& trailer) {
  if (!trailer.IsDictionary()) return false;
  const PdfObject* entry = trailer.GetDictionary().GetKey(HIDDEN_KEY);
  return entry != nullptr && !entry->IsNull();
}

// Checks a trailer's encryption entry, and the document identifier that the keys are computed
// from.
void check_trailer(const PdfObject& trailer, std::string_view bytes, const StrictReading& reading) {
  if (!has_encryption_entry(trailer)) return;
  const PdfObject* id = key_of(trailer, "ID");
  if (id != nullptr && (!id->IsArray() || id->GetArray().empty())) {
    refuse("the document identifier is not a list of strings");
  }
  const PdfObject* entry = trailer.GetDictionary().GetKey(HIDDEN_KEY);
  if (!entry->IsReference()) return check_dictionary(*entry);
  // PoDoFo reads whatever lies at the offset the cross-reference gives for that number, which
  // may be another object, or for an object in an object stream its place there; the
  // encryption dictionary is never in an object stream, so a sound file holds it as an object
  // of its own.
  const std::optional<long long> offset =
      reading.offset_of(static_cast<int>(entry->GetReference().ObjectNumber()));
  if (!offset) refuse("the encryption dictionary is not an object of its own in the file");
  check_dictionary(object_at(bytes, *offset));
}

// The cross-reference streams among the objects: their dictionaries are trailers.
std::vector<const PdfObject*> cross_reference_streams(const PdfVecObjects& objects) {
  std::vector<const PdfObject*> streams;
  for (const PdfObject* object : objects) {
    try {
      if (!object->IsDictionary()) continue;
      const PdfObject* type = key_of(*object, "Type");
      if (type != nullptr && type->IsName() && type->GetName() == PdfName("XRef")) {
        streams.push_back(object);
      }
    } catch (const PdfError&) {
      // an object that does not parse is no trailer
    }
  }
  return streams;
}

// Each dictionary after a "trailer" keyword.
std::vector<PdfObject> trailer_dictionaries(std::string_view bytes) {
  std::vector<PdfObject> trailers;
  constexpr std::string_view KEYWORD = "trailer";
  for (std::size_t at = 0; (at = bytes.find(KEYWORD, at)) != std::string_view::npos;) {
    at += KEYWORD.size();
    try {
      PdfTokenizer tokenizer(bytes.data() + at, bytes.size() - at);
      PdfVariant dictionary;
      tokenizer.GetNextVariant(dictionary, nullptr);
      if (dictionary.IsDictionary()) trailers.emplace_back(dictionary);
    } catch (const PdfError&) {
      // no dictionary follows: the word in some other text
    }
  }
  return trailers;
}

// Where each name the library may read as /Encrypt lies, from its slash to the end of its token:
// the tokenizer skips comments between the two (blanks too, taken here as well) and decodes #xx
// escapes.
std::vector<std::pair<std::size_t, std::size_t>> encryption_keys(std::string_view bytes) {
  std::vector<std::pair<std::size_t, std::size_t>> keys;
  // The last comment skipped: one that starts within it ends where it ends, so a line of slashes
  // and percent signs is read once.
  std::size_t comment_start = 0;
  std::size_t comment_end = 0;
  auto skip = [&](std::size_t at) {
    while (at < bytes.size()) {
      if (is_white(bytes[at])) {
        ++at;
      } else if (bytes[at] != '%') {
        break;
      } else if (at >= comment_start && at < comment_end) {
        at = comment_end;
      } else {
        comment_start = at;
        comment_end = std::min(bytes.find_first_of("\r\n", at), bytes.size());
        at = comment_end;
      }
    }
    return at;
  };
  for (std::size_t at = bytes.find('/'); at != std::string_view::npos;
       at = bytes.find('/', at + 1)) {
    const std::size_t token = skip(at + 1);
    const std::size_t end = regular_end(bytes, token);
    // No escape makes a name longer than its spelling.
    if (end - token < ENCRYPT_KEY.size()) continue;
    if (name_text(bytes.substr(token, end - token)) == ENCRYPT_KEY) keys.emplace_back(at, end);
  }
  return keys;
}

// Finds the encryption entry PoDoFo takes by parsing a copy with the key renamed, which parses as
// an unencrypted file, and checks what it names. PoDoFo sets up the encryption before it reads
// any other object, so a file whose parse fails later (an encrypted object stream fails the
// copy's) is checked on every trailer it may take, and refused when none holds the entry.
void check_encryption(std::string_view bytes, const StrictReading& reading) {
  const std::vector<std::pair<std::size_t, std::size_t>> keys = encryption_keys(bytes);
  if (keys.empty()) return;
  std::string copy(bytes);
  for (const auto& [begin, end] : keys) {
    copy.replace(begin, end - begin, end - begin, ' ');
    copy.replace(begin, HIDDEN_SPELLING.size(), HIDDEN_SPELLING);
  }
  PdfVecObjects objects;
  objects.SetAutoDelete(true);
  PdfParser parser(&objects);
  try {
    parser.ParseFile(copy.data(), static_cast<long>(copy.size()), true);
  } catch (const PdfError&) {
    // The parse kept no trailer: every one the file may give PoDoFo is checked.
    const std::vector<PdfObject> dictionaries = trailer_dictionaries(copy);
    std::vector<const PdfObject*> trailers = cross_reference_streams(objects);
    for (const PdfObject& dictionary : dictionaries) trailers.push_back(&dictionary);
    bool found = false;
    for (const PdfObject* trailer : trailers) {
      found = found || has_encryption_entry(*trailer);
      check_trailer(*trailer, copy, reading);
    }
    if (!found) refuse("no trailer of the file holds its encryption entry");
    return;
  }
  check_trailer(*parser.GetTrailer(), copy, reading);
}

}  // namespace

StrictReading load_document(PdfMemDocument& document, std::string_view bytes, bool for_update,
                            const StrictReading* whole) {
  // PoDoFo decrypts through OpenSSL, and the key check of every cipher but 256-bit AES uses RC4,
  // which only the legacy provider holds.
  load_crypto_providers();
  check_nesting(bytes);
  StrictReading reading(bytes, whole);
  check_encryption(bytes, reading);
  document.LoadFromBuffer(bytes.data(), static_cast<long>(bytes.size()), for_update);
  reading.check_same_objects(document);
  return reading;
}

}  // namespace qv::utils::pdf
