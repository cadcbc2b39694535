// What a restore left in the backup work folder: anything but its lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::services::testing {

inline std::vector<std::string> work_folder_leftovers(const std::filesystem::path& work_dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(work_dir)) {
    if (entry.path().filename() != ".lock") found.push_back(entry.path().filename().string());
  }
  return found;
}

}  // namespace qv::services::testing
