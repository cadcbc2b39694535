// The XML reader on arbitrary bytes: a document or XmlParseError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/xml_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  try {
    qv::utils::parse_xml(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const qv::utils::XmlParseError&) {
  }
  return 0;
}
