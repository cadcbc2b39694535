// A database copied as one file of its own, through SQLite's backup API: the live file alone
// lacks what its write-ahead log still holds.
#pragma once

#include <filesystem>

#include "utils/sqlite_db.h"

namespace qv::testing {

inline void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  utils::sqlite::Connection source = utils::sqlite::Connection::open_read_only(from.string());
  utils::sqlite::Connection copy = utils::sqlite::Connection::open(to.string());
  utils::sqlite::backup_database(source, copy);
}

}  // namespace qv::testing
