// The store code rule, the one the hub and its clients share: how a typed code is read and
// which codes are store codes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::utils {

inline constexpr std::string_view STORE_CODE_RE = "^[A-Z0-9_-]{1,16}$";
inline constexpr std::size_t STORE_CODE_MAX_LENGTH = 16;

// A code as every part compares it: surrounding Unicode white space trimmed, then upper-cased
// with the full Unicode mapping ("straße-1" reads "STRASSE-1", "ſ1" reads "S1").
std::string normalise_store_code(std::string_view code);

// Whether a normalised code is a store code (STORE_CODE_RE). Look-alikes (full-width letters,
// Cyrillic, invisible marks) are not.
bool valid_store_code(std::string_view code);

}  // namespace qv::utils
