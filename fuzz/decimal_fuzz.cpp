// A decimal read from text writes a text that reads back as the same number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/decimal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto read =
      qv::utils::Decimal::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  const auto again = qv::utils::Decimal::parse(read->to_string());
  if (!again || !(*again == *read)) std::abort();
  return 0;
}
