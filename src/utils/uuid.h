// Random (version 4) UUIDs from the system's random source.
#pragma once

#include <string>

namespace qv::utils {

// 32 lower-case hexadecimal digits, no hyphens. Throws std::runtime_error when the random
// source fails.
std::string uuid4_hex();

}  // namespace qv::utils
