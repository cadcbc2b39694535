// The nesting measure against the PDF library on arbitrary bytes: whatever the measure lets
// through, the library loads in this process (deeper nesting would end it on a stack overflow)
// and holds no value nested deeper than the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <podofo/podofo.h>

#include "utils/pdf_load.h"
#include "utils/pdf_nesting.h"
#include "utils/pdf_objects.h"
#include "utils/pdf_reader.h"

namespace {

using namespace PoDoFo;

// How deep the dictionaries and arrays of a value nest: 1 for one that holds none.
int nesting_of(const PdfObject& value) {
  int deepest = 0;
  std::vector<std::pair<const PdfObject*, int>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [object, depth] = pending.back();
    pending.pop_back();
    if (object->IsArray()) {
      for (const PdfObject& item : object->GetArray()) pending.push_back({&item, depth + 1});
    } else if (object->IsDictionary()) {
      for (const auto& [key, item] : object->GetDictionary().GetKeys()) {
        pending.push_back({item, depth + 1});
      }
    } else {
      continue;
    }
    deepest = std::max(deepest, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  qv::utils::pdf::quiet_podofo();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    PdfMemDocument document;
    qv::utils::pdf::load_document(document, bytes);
    for (PdfObject* object : document.GetObjects()) {
      if (nesting_of(*object) > qv::utils::pdf::MAX_NESTING) __builtin_trap();
    }
    if (nesting_of(*document.GetTrailer()) > qv::utils::pdf::MAX_NESTING) __builtin_trap();
  } catch (const qv::utils::pdf_reader::Failure&) {
  } catch (const PdfError&) {
  }
  return 0;
}
