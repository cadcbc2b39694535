// A CSV field is left bare only when nothing in it could split or end the field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char delimiter = static_cast<char>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string field = qv::utils::csv_field(text, delimiter);
  const bool quoted = field.size() >= 2 && field.front() == '"' && field.back() == '"';
  if (!quoted &&
      field.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != std::string::npos) {
    std::abort();
  }
  return 0;
}
