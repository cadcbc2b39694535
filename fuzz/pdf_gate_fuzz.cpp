// The strict second reading against the PDF library on arbitrary bytes (object streams, tables
// and tokens mutated from the seeds): neither faults on any of them, and whatever passes both is
// read alike, object for object, by a second strict reading of the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <podofo/podofo.h>

#include "utils/pdf_gate.h"
#include "utils/pdf_load.h"
#include "utils/pdf_objects.h"
#include "utils/pdf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  qv::utils::pdf::quiet_podofo();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  PoDoFo::PdfMemDocument document;
  try {
    qv::utils::pdf::load_document(document, bytes);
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
  return 0;
}
