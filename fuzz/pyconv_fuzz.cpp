// float() and int() of a text: a number or none, never a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/pyconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::utils::parse_float(text);
  qv::utils::parse_int(text);
  qv::utils::ascii_number_text(text);
  return 0;
}
