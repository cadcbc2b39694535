// Whether anything changed the live store since a restore compared it: a commit of any
// connection or process (the data version of a connection of its own), the file at its path
// replaced, a store created where there was none, or a file of the folders a backup carries
// added, removed or written (its name, inode, size and change times).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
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

  std::filesystem::path db_path_;
  std::filesystem::path data_dir_;
  std::optional<utils::sqlite::Connection> conn_;
  nlohmann::json data_version_;
  FileStamps files_;
};

}  // namespace qv::services
