/*
 * Stores picked paths in resolved form and resolves each queried path the same way, so different
 * spellings of one file compare equal. Resolving happens before the mutex is taken, so the lock
 * covers only the sets.
 */
#include "api/picked_paths.h"

#include <optional>

#include "utils/safe_paths.h"

namespace qv::api {

namespace fs = std::filesystem;

namespace {

// An empty path gives none: remember then keeps nothing and both queries answer false.
std::optional<fs::path> resolved(const fs::path& path) {
  if (path.empty()) return std::nullopt;
  return utils::resolve_inside(path, fs::path("/"));
}

}  // namespace

void PickedPaths::remember(const fs::path& path, Kind kind) {
  const std::optional<fs::path> full = resolved(path);
  if (!full) return;
  std::lock_guard lock(mutex_);
  (kind == Kind::folder ? folders_ : files_).insert(*full);
}

bool PickedPaths::holds(const fs::path& path) const {
  const std::optional<fs::path> full = resolved(path);
  if (!full) return false;
  std::lock_guard lock(mutex_);
  return files_.contains(*full) || folders_.contains(*full);
}

bool PickedPaths::folder_holds(const fs::path& path) const {
  const std::optional<fs::path> full = resolved(path);
  if (!full) return false;
  std::lock_guard lock(mutex_);
  for (const fs::path& folder : folders_) {
    if (utils::resolve_inside(*full, folder)) return true;
  }
  return false;
}

}  // namespace qv::api
