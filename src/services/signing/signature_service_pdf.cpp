/*
 * Finds the signatures of a PDF by walking its form's field tree from the catalog down, and hands
 * them back ordered by where their signed revisions end. The walk passes each field's name and
 * type to its kids and records a signature dictionary together with its checked byte range. The
 * records hold plain pointers to those dictionaries, so the document must outlive them.
 */
#include "services/signing/signature_service_pdf.h"

#include "utils/pdf_objects.h"

#include <algorithm>
#include <limits>

namespace qv::services::signature_pdf {

using namespace PoDoFo;
using utils::pdf::entry;
using utils::pdf::entry_text;
using utils::pdf::resolve;

namespace {

void collect(PdfDocument& document, PdfObject* field, const std::string& parent_name,
             bool parent_is_signature, int depth, std::vector<EmbeddedSignature>& found) {
  field = resolve(document, field);
  // The depth limit ends the recursion when /Kids leads back to an ancestor; depths 0 to 32 are
  // read.
  if (field == nullptr || !field->IsDictionary() || depth > 32) return;
  std::string name = parent_name;
  std::string partial;
  // A kid without /T keeps its parent's name; "form" with a kid "sig" gives "form.sig".
  if (entry_text(field, "T", partial)) name = name.empty() ? partial : name + "." + partial;
  PdfObject* type = entry(document, field, "FT");
  // A field's own /FT wins over the inherited type, even when it is not a signature.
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
    const std::optional<ByteRange> range = byte_range(document, value);
    // A signature without a usable range is still recorded; its end of 0 sorts it first.
    found.push_back({name, field->Reference(), value, range, range ? range->end() : 0});
  }
}

}  // namespace

bool ByteRange::within(std::size_t size) const {
  for (int part = 0; part < 2; ++part) {
    // The sum cannot overflow for ranges from byte_range(). A span may end exactly at the size:
    // start 150 with length 50 fits 200 bytes, not 199.
    if (static_cast<unsigned long long>(start[part] + length[part]) > size) return false;
  }
  return true;
}

std::optional<ByteRange> byte_range(PdfDocument& document, PdfObject* value) {
  PdfObject* range = entry(document, value, "ByteRange");
  if (range == nullptr || !range->IsArray() || range->GetArray().size() != 4) return std::nullopt;
  const PdfArray& numbers = range->GetArray();
  ByteRange spans{};
  for (int part = 0; part < 2; ++part) {
    const PdfObject& start = numbers[part * 2];
    const PdfObject& length = numbers[part * 2 + 1];
    if (!start.IsNumber() || !length.IsNumber()) return std::nullopt;
    spans.start[part] = start.GetNumber();
    spans.length[part] = length.GetNumber();
    // Subtracting from the maximum tests the sum without computing it, which could overflow; the
    // sign checks must come first.
    if (spans.start[part] < 0 || spans.length[part] < 0 ||
        spans.length[part] > std::numeric_limits<long long>::max() - spans.start[part]) {
      return std::nullopt;
    }
  }
  return spans;
}

std::vector<EmbeddedSignature> embedded_signatures(PdfMemDocument& document) {
  std::vector<EmbeddedSignature> found;
  PdfObject* catalog = document.GetCatalog();
  PdfObject* form = entry(document, catalog, "AcroForm");
  PdfObject* fields = entry(document, form, "Fields");
  if (fields == nullptr || !fields->IsArray()) return found;
  for (auto& field : fields->GetArray()) {
    collect(document, const_cast<PdfObject*>(&field), "", false, 0, found);
  }
  // Signatures with equal ends keep the order of the walk, kids before their parent.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.signed_end < b.signed_end; });
  return found;
}

}  // namespace qv::services::signature_pdf
