// The ECB rate files on arbitrary bytes: the daily and 90-day XML, the history CSV and its ZIP
// archive each read into a rate table or refused with the readers' own errors.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "services/fx/fx_rate_service.h"

namespace fx = qv::services::fx_rate_service;

namespace {

template <class Read>
void refused_or_read(Read read) {
  try {
    read();
  } catch (const std::exception&) {
    // A refused file: the readers' own errors.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  refused_or_read([&] { fx::parse_ecb_xml(bytes); });
  refused_or_read([&] { fx::parse_ecb_csv(bytes); });
  refused_or_read([&] { fx::parse_ecb_csv(bytes, std::vector<std::string>{"usd", "JPY"}); });
  refused_or_read([&] { fx::parse_ecb_zip(bytes); });
  return 0;
}
