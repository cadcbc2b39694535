// The received-invoice XML readers on arbitrary bytes: the loader, then the CII and Facturae
// readers on whatever it loads. Only ImportFailure may leave them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "services/received/spending_import_cii.h"
#include "services/received/spending_import_common.h"
#include "services/received/spending_import_facturae.h"

using namespace qv::services::spending_import;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const qv::utils::XmlDocument doc = load_xml(text);
    try {
      cii::parse(doc.root());
    } catch (const ImportFailure&) {
    }
    try {
      facturae::parse(doc.root());
    } catch (const ImportFailure&) {
    }
    xml_text(text);
  } catch (const ImportFailure&) {
  }
  return 0;
}
