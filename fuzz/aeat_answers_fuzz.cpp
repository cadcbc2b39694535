// The agency's answer parsers never throw, whatever the body.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "services/aeat/xml_service_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  qv::services::parse_response(body);
  qv::services::parse_batch_response(body);
  return 0;
}
