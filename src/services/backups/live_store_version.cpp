/*
 * Takes a baseline at construction, the data version seen by its own read-only connection plus a
 * stamp per file in the backup folders, and changed() measures both again. The baseline is never
 * renewed, so a later comparison needs a new object.
 */
#include "services/backups/live_store_version.h"

#include <sys/stat.h>

#include <system_error>

#include "services/backups/backup_service.h"

namespace qv::services {

namespace fs = std::filesystem;

namespace {

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool LiveStoreVersion::FileStamp::operator==(const FileStamp& other) const {
  // The change time also catches a rewrite that keeps the size and puts the modification time
  // back.
  return inode == other.inode && size == other.size && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

LiveStoreVersion::LiveStoreVersion(const fs::path& db_path)
    : db_path_(db_path), data_dir_(fs::absolute(db_path).parent_path()) {
  std::error_code absent;
  if (fs::exists(db_path_, absent)) {
    conn_.emplace(utils::sqlite::Connection::open_read_only(db_path_.string()));
    data_version_ = data_version();
  }
  files_ = file_stamps();
}

bool LiveStoreVersion::changed() {
  std::error_code absent;
  if (!conn_) return fs::exists(db_path_, absent) || file_stamps() != files_;
  // After a replacement the connection still reads the old file, whose data version may stand
  // still, so the path is checked too.
  return !conn_->opens_current_file() || data_version() != data_version_ || file_stamps() != files_;
}

std::int64_t LiveStoreVersion::data_version() {
  // SQLite's values compare only within one connection, which is why conn_ stays open between
  // calls.
  return conn_->query_value("PRAGMA data_version").get<std::int64_t>();
}

// The files directly in the folders a backup carries; a folder that cannot be read has none.
LiveStoreVersion::FileStamps LiveStoreVersion::file_stamps() const {
  FileStamps stamps;
  for (const std::string_view folder : BACKUP_FILE_FOLDERS) {
    std::error_code unreadable;
    for (fs::directory_iterator it(data_dir_ / folder, unreadable), end; !unreadable && it != end;
         it.increment(unreadable)) {
      struct stat info {};
      // A link is stamped itself, not its target; a file gone since the listing gets no stamp.
      if (::lstat(it->path().c_str(), &info) != 0) continue;
      stamps[it->path().lexically_relative(data_dir_).generic_string()] = {.inode = info.st_ino,
                                                                           .size = info.st_size,
                                                                           .modified = info.st_mtim,
                                                                           .changed = info.st_ctim};
    }
  }
  return stamps;
}

}  // namespace qv::services
