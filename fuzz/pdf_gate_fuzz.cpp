// The strict second reading against the PDF library on arbitrary bytes (object streams, tables
// and tokens mutated from the seeds): neither faults on any of them, whatever passes both is
// read alike, object for object, by a second strict reading of the same bytes, and each earlier
// revision is judged with that reading at hand as it is alone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <podofo/podofo.h>

#include "utils/pdf_gate.h"
#include "utils/pdf_load.h"
#include "utils/pdf_objects.h"
#include "utils/pdf_reader.h"

namespace {

// Whether the bytes load, read with `whole` at hand when given.
bool loads(std::string_view bytes, const qv::utils::pdf::StrictReading* whole) {
  PoDoFo::PdfMemDocument document;
  try {
    qv::utils::pdf::load_document(document, bytes, false, whole);
  } catch (const qv::utils::pdf_reader::Failure&) {
    return false;
  } catch (const PoDoFo::PdfError&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  qv::utils::pdf::quiet_podofo();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PoDoFo::PdfMemDocument document;
  std::optional<qv::utils::pdf::StrictReading> reading;
  try {
    reading = qv::utils::pdf::load_document(document, bytes);
  } catch (const qv::utils::pdf_reader::Failure&) {
    return 0;
  } catch (const PoDoFo::PdfError&) {
    return 0;
  }
  // What loaded was judged by one reading; another of the same bytes must agree with it.
  try {
    qv::utils::pdf::StrictReading(bytes).check_same_objects(document);
  } catch (const qv::utils::pdf_reader::Failure&) {
    __builtin_trap();
  }
  constexpr std::string_view END = "%%EOF";
  for (std::size_t at = bytes.find(END); at != std::string_view::npos;
       at = bytes.find(END, at + 1)) {
    const std::string_view revision = bytes.substr(0, at + END.size());
    if (revision.size() < bytes.size() && loads(revision, nullptr) != loads(revision, &*reading)) {
      __builtin_trap();
    }
  }
  return 0;
}
