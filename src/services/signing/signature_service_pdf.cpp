#include "services/signing/signature_service_pdf.h"

#include "utils/pdf_objects.h"

#include <algorithm>

namespace qv::services::signature_pdf {

using namespace PoDoFo;
using utils::pdf::entry;
using utils::pdf::entry_text;
using utils::pdf::resolve;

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

}  // namespace qv::services::signature_pdf
