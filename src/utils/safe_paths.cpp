#include "utils/safe_paths.h"

#include <algorithm>
#include <system_error>

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  fs::path result = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

}  // namespace

std::optional<fs::path> resolve_inside(const fs::path& path, const fs::path& root) {
  if (path.empty() || root.empty()) return std::nullopt;
  const auto target = resolved(path);
  const auto base = resolved(root);
  if (!target || !base) return std::nullopt;
  // Compared element by element, so "/data-other" is not inside "/data".
  const bool inside =
      std::mismatch(base->begin(), base->end(), target->begin(), target->end()).first ==
      base->end();
  return inside ? target : std::nullopt;
}

}  // namespace qv::utils
