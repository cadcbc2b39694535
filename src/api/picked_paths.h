// The paths this run's own file dialogs answered. A path the page hands back to be read or
// removed is taken only when a dialog answered it, or when it lies in a folder one answered.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>

namespace qv::api {

class PickedPaths {
 public:
  enum class Kind { file, folder };

  // Keeps the path resolved as it is now (absolute, links followed).
  void remember(const std::filesystem::path& path, Kind kind);
  // Whether the path, resolved now, is one a dialog answered, file or folder.
  bool holds(const std::filesystem::path& path) const;
  // Whether the path, resolved now, is a picked folder or lies below one.
  bool folder_holds(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;  // guards both sets
  std::set<std::filesystem::path> files_;
  std::set<std::filesystem::path> folders_;
};

}  // namespace qv::api
