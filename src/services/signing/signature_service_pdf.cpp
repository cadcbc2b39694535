#include "services/signing/signature_service_pdf.h"

#include <algorithm>
#include <mutex>

namespace qv::services::signature_pdf {

using namespace PoDoFo;

PdfObject* resolve(PdfDocument& document, PdfObject* object) {
  while (object != nullptr && object->IsReference()) {
    object = document.GetObjects()->GetObject(object->GetReference());
  }
  return object;
}

PdfObject* entry(PdfDocument& document, PdfObject* dictionary, const char* key) {
  if (dictionary == nullptr || !dictionary->IsDictionary()) return nullptr;
  return resolve(document, dictionary->GetDictionary().GetKey(PdfName(key)));
}

namespace {

long long signed_end_of(PdfDocument& document, PdfObject* value) {
  PdfObject* range = entry(document, value, "ByteRange");
  if (range == nullptr || !range->IsArray() || range->GetArray().size() != 4) return 0;
  const PdfArray& numbers = range->GetArray();
  return numbers[2].GetNumber() + numbers[3].GetNumber();
}

void collect(PdfDocument& document, PdfObject* field, const std::string& parent_name,
             bool parent_is_signature, int depth, std::vector<EmbeddedSignature>& found) {
  field = resolve(document, field);
  if (field == nullptr || !field->IsDictionary() || depth > 32) return;
  std::string name = parent_name;
  std::string partial;
  if (entry_text(field, "T", partial)) name = name.empty() ? partial : name + "." + partial;
  PdfObject* type = entry(document, field, "FT");
  bool is_signature =
      type != nullptr ? type->IsName() && type->GetName() == PdfName("Sig") : parent_is_signature;
  PdfObject* kids = entry(document, field, "Kids");
  if (kids != nullptr && kids->IsArray()) {
    for (auto& kid : kids->GetArray()) {
      collect(document, const_cast<PdfObject*>(&kid), name, is_signature, depth + 1, found);
    }
  }
  PdfObject* value = entry(document, field, "V");
  if (is_signature && value != nullptr && value->IsDictionary()) {
    found.push_back({name, value, signed_end_of(document, value)});
  }
}

}  // namespace

std::vector<EmbeddedSignature> embedded_signatures(PdfMemDocument& document) {
  std::vector<EmbeddedSignature> found;
  PdfObject* catalog = document.GetCatalog();
  PdfObject* form = entry(document, catalog, "AcroForm");
  PdfObject* fields = entry(document, form, "Fields");
  if (fields == nullptr || !fields->IsArray()) return found;
  for (auto& field : fields->GetArray()) {
    collect(document, const_cast<PdfObject*>(&field), "", false, 0, found);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.signed_end < b.signed_end; });
  return found;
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

}  // namespace qv::services::signature_pdf
