// The program's version, kept in this one place.
#pragma once

#include <string_view>

namespace qv::config {

inline constexpr std::string_view APP_VERSION = "7.2.0";

}  // namespace qv::config
