/*
 * Reaches PoDoFo objects through indirect references and turns entries and failures into text.
 * entry looks up a key and hands the value to resolve, while entry_text takes the value as stored
 * and follows no reference. quiet_podofo stands apart from the lookups and switches off PoDoFo's
 * process-wide logging once, whichever thread comes first.
 */
#include "utils/pdf_objects.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace qv::utils::pdf {

using namespace PoDoFo;

PdfObject* resolve(PdfDocument& document, PdfObject* object) {
  // A chain of references that comes back to itself or runs on past the limit leads nowhere.
  std::array<PdfReference, MAX_REFERENCE_HOPS> followed;
  for (std::size_t hops = 0; object != nullptr && object->IsReference(); ++hops) {
    const PdfReference& reference = object->GetReference();
    // The size test comes first, so followed is never indexed past its end: a 33rd reference gives
    // null. For a loop of 5 to 7 and back to 5, the third pass finds 5 already in the array and
    // stops.
    if (hops == followed.size() || std::find(followed.begin(), followed.begin() + hops,
                                             reference) != followed.begin() + hops) {
      return nullptr;
    }
    followed[hops] = reference;
    object = document.GetObjects()->GetObject(reference);
  }
  return object;
}

PdfObject* entry(PdfDocument& document, PdfObject* dictionary, const char* key) {
  if (dictionary == nullptr || !dictionary->IsDictionary()) return nullptr;
  return resolve(document, dictionary->GetDictionary().GetKey(PdfName(key)));
}

bool entry_text(const PdfObject* dictionary, const char* key, std::string& text) {
  if (dictionary == nullptr || !dictionary->IsDictionary()) return false;
  const PdfObject* value = dictionary->GetDictionary().GetKey(PdfName(key));
  if (value == nullptr) return false;
  if (value->IsString() || value->IsHexString()) {
    text = value->GetString().GetStringUtf8();
  } else if (value->IsName()) {
    text = value->GetName().GetName();
  } else {
    // Other values are written in PDF syntax, so an unresolved reference comes out as text such as
    // "12 0 R".
    value->ToString(text);
  }
  return true;
}

std::string error_text(const PdfError& error) {
  const char* message = PdfError::ErrorMessage(error.GetError());
  const char* name = PdfError::ErrorName(error.GetError());
  std::string text = name ? name : "PoDoFo error";
  if (message != nullptr && *message != '\0') text += std::string(": ") + message;
  return text;
}

void quiet_podofo() {
  static std::once_flag once;
  std::call_once(once, [] {
    PdfError::EnableLogging(false);
    PdfError::EnableDebug(false);
  });
}

}  // namespace qv::utils::pdf
