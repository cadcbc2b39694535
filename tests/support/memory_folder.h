// A fresh folder in memory-backed storage (/dev/shm), removed with its contents: for tests that
// commit thousands of times and check what is written, not the disk's flush latency. The path is
// empty where the system has no such storage, and the test then stays on its own folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qv::testing {

struct MemoryFolder {
  explicit MemoryFolder(const std::string& prefix) {
    std::string pattern = "/dev/shm/" + prefix + "-XXXXXX";
    if (std::filesystem::is_directory("/dev/shm") && ::mkdtemp(pattern.data()) != nullptr) {
      path = pattern;
    }
  }
  ~MemoryFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  MemoryFolder(const MemoryFolder&) = delete;
  MemoryFolder& operator=(const MemoryFolder&) = delete;

  std::filesystem::path path;
};

}  // namespace qv::testing
