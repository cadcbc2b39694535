// Whether anything changed the live store since a restore compared it: a commit of any
// connection or process (the data version of a connection of its own), the file at its path
// replaced, a store created where there was none, or a file of the folders a backup carries
// added, removed or written (its name, inode, size and change times).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "utils/sqlite_db.h"

namespace qv::services {

class LiveStoreVersion {
 public:
  explicit LiveStoreVersion(const std::filesystem::path& db_path);

  bool changed();

 private:
  struct FileStamp {
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileStamp& other) const;
  };
  using FileStamps = std::map<std::string, FileStamp>;
  FileStamps file_stamps() const;
  std::int64_t data_version();

  std::filesystem::path db_path_;
  std::filesystem::path data_dir_;
  std::optional<utils::sqlite::Connection> conn_;
  std::int64_t data_version_ = 0;
  FileStamps files_;
};

}  // namespace qv::services
