// JSON from outside: refused within its limits, or read into a value whose text reads back
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "utils/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  qv::json value;
  try {
    value = qv::utils::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const qv::json::exception&) {
    return 0;
  } catch (const qv::utils::JsonLimitError&) {
    return 0;
  }
  const std::string text = qv::utils::dump_json(value);
  if (qv::utils::dump_json(qv::utils::parse_json(text)) != text) std::abort();
  return 0;
}
