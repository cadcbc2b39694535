// The UBL reader on arbitrary bytes: a refusal, or one invoice whose draft and preview entry
// serialise as valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "services/received/spending_import_service.h"
#include "services/received/spending_import_ubl.h"

using namespace qv::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<spending_import::ParsedInvoice> invoices;
  try {
    const qv::utils::XmlDocument doc = spending_import::load_xml(text);
    invoices = spending_import::ubl::parse(doc.root());
  } catch (const spending_import::ImportFailure&) {
    return 0;
  }
  if (invoices.size() != 1) std::abort();
  // Amounts beyond exact decimal arithmetic refuse to draft (the caller answers ok false).
  try {
    for (const nlohmann::ordered_json& entry :
         SpendingImportService().entries(invoices, "", [](const std::string&) { return 1.5; })) {
      (void)entry.dump();
    }
  } catch (const std::invalid_argument&) {
  } catch (const std::domain_error&) {
  }
  return 0;
}
