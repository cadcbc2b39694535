#include "utils/sqlite_write_gate.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/sqlite_db.h"

namespace qv::utils::sqlite {
namespace {

constexpr std::string_view GATE_SUFFIX = ".writes.lock";

std::string gate_of(std::string_view db_path) {
  return std::string(db_path) + std::string(GATE_SUFFIX);
}

using FileId = std::pair<dev_t, ino_t>;

// The gates this thread holds: its own commits pass them (the holder replaces the database).
thread_local std::vector<FileId> held_here;

FileId id_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? FileId{info.st_dev, info.st_ino} : FileId{};
}

// Whether another holder than this thread keeps the gate of the database at `db_path` closed. A
// gate never made is open.
bool closed(const char* db_path) {
  const UniqueFd fd(::open(gate_of(db_path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  if (!held_here.empty() &&
      std::find(held_here.begin(), held_here.end(), id_of(fd.get())) != held_here.end()) {
    return false;
  }
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  return false;
}

int refuse_while_closed(void* db) {
  const char* file = sqlite3_db_filename(static_cast<sqlite3*>(db), "main");
  return file != nullptr && *file != '\0' && closed(file) ? 1 : 0;
}

}  // namespace

WritesClosed::WritesClosed(const std::string& path) {
  std::error_code absent;
  std::optional<Connection> conn;
  if (std::filesystem::exists(path, absent)) conn.emplace(Connection::open(path));
  // Named as each commit looks for it, by SQLite's name of the file: a link to the database
  // leads every writer to the same gate.
  const std::string gate = gate_of(conn ? sqlite3_db_filename(conn->handle(), "main") : path);
  lock_.reset(::open(gate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock_.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + gate);
  }
  while (::flock(lock_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "cannot lock " + gate);
    }
  }
  held_here.push_back(id_of(lock_.get()));
  if (!conn) return;
  // A transaction that took the write lock before the gate closed commits or rolls back before
  // this one gets it; every later commit finds the gate closed.
  try {
    conn->begin_immediate();
    conn->rollback();
  } catch (...) {
    held_here.pop_back();
    throw;
  }
}

WritesClosed::~WritesClosed() {
  const auto own = std::find(held_here.begin(), held_here.end(), id_of(lock_.get()));
  if (own != held_here.end()) held_here.erase(own);
}

void refuse_commits_while_closed(sqlite3* db) { sqlite3_commit_hook(db, refuse_while_closed, db); }

}  // namespace qv::utils::sqlite
