#include "config/stored_paths.h"

#include <cstddef>
#include <system_error>
#include <vector>

#include "config/app_data.h"
#include "utils/safe_paths.h"

namespace qv::config {

namespace fs = std::filesystem;

std::optional<fs::path> find_in_data_folder(const fs::path& stored) {
  if (stored.empty() || !stored.is_absolute()) return std::nullopt;
  const fs::path data = get_data_subdir();
  const auto existing = [&](const fs::path& path) -> std::optional<fs::path> {
    std::optional<fs::path> inside = utils::resolve_inside(path, data);
    std::error_code error;
    if (!inside || !fs::exists(*inside, error)) return std::nullopt;
    return inside;
  };
  if (utils::resolve_inside(stored, data)) return existing(stored);
  // Another data folder wrote it: the longest tail of its path that is a file of this one.
  const fs::path normal = stored.lexically_normal().relative_path();
  const std::vector<fs::path> parts(normal.begin(), normal.end());
  for (std::size_t first = 0; first < parts.size(); ++first) {
    fs::path tail;
    for (std::size_t i = first; i < parts.size(); ++i) tail /= parts[i];
    if (std::optional<fs::path> found = existing(data / tail)) return found;
  }
  return std::nullopt;
}

}  // namespace qv::config
