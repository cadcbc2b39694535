// The agency's query answers: a page is read or refused with the reader's own errors, and the
// chain head is picked from what it holds without any date, however far from now, overflowing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "services/aeat/background_service.h"
#include "services/aeat/xml_service_query.h"
#include "utils/xml_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  qv::services::ConsultaPage page;
  try {
    page = qv::services::parse_consulta_response(body);
  } catch (const qv::services::AeatAnswerError&) {
    return 0;
  } catch (const qv::utils::XmlParseError&) {
    return 0;
  }
  for (const qv::services::QueriedRecord& record : page.records) {
    qv::services::generated_at(record);
  }
  if (!page.records.empty()) {
    const qv::services::QueriedRecord& first = page.records.front();
    qv::services::pick_chain_head(page.records, first.producer_nif, first.system_id,
                                  first.installation);
  }
  return 0;
}
