// Header text and mailboxes: refused, or written with no line break but the folding one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/mime.h"

namespace {

// Every CR is followed by LF and a space or tab: a continuation line, never a new header.
void check_folding(const std::string& value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') {
      if (i + 2 >= value.size() || value[i + 1] != '\n' ||
          (value[i + 2] != ' ' && value[i + 2] != '\t')) {
        std::abort();
      }
    } else if (value[i] == '\n' && (i == 0 || value[i - 1] != '\r')) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view name = input.substr(0, split);
  const std::string_view address = split == std::string_view::npos ? "" : input.substr(split + 1);
  try {
    check_folding(qv::utils::mime::encode_header_text(input));
  } catch (const std::invalid_argument&) {
  }
  try {
    check_folding(qv::utils::mime::mailbox(name, address));
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
