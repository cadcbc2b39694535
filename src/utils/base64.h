// Base64 with the standard alphabet and padding (RFC 4648, section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::utils {

std::string base64_encode(std::string_view bytes);

// The bytes of `text`; none unless it is non-empty padded Base64 of the standard alphabet with
// nothing else in it (no white space, no line breaks) and is the one text of those bytes (the
// unused bits of its last symbol zero).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qv::utils
