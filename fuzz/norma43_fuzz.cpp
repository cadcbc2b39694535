// A statement never throws, "ok" means no errors, and no two movements of one account block
// share a fingerprint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/collections/norma43_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  nlohmann::json result;
  try {
    result = qv::services::parse_norma43_text(qv::services::decode_bytes(raw));
  } catch (...) {
    std::abort();
  }
  if (result.value("ok", false) && !result["errors"].empty()) std::abort();
  for (const auto& account : result["accounts"]) {
    std::set<std::string> seen;
    for (const auto& mov : account["movements"]) {
      if (!seen.insert(mov["fingerprint"].get<std::string>()).second) std::abort();
    }
  }
  return 0;
}
