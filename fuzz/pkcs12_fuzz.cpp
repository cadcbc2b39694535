// PKCS#12 files from outside: their contents, or an error, never a fault.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "utils/pkcs12.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  try {
    qv::utils::parse_pkcs12(std::string_view(reinterpret_cast<const char*>(data), size), "clave");
  } catch (const std::exception&) {
  }
  return 0;
}
