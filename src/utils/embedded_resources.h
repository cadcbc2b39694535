// Data files of the source tree compiled into the program (string tables and the like).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace qv::utils {

// The contents of an embedded file, by its path relative to src/ ("config/translations/es.json").
std::optional<std::string_view> embedded_resource(std::string_view path);

// Every embedded path, in build order.
std::vector<std::string_view> embedded_resource_paths();

}  // namespace qv::utils
