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

#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::utils::sqlite {
namespace {

constexpr std::string_view GATE_SUFFIX = ".writes.lock";

// No links, no waits: the gate is never a way to create or open a file elsewhere, and what is no
// regular file of this user is refused (UnusableLockFile).
int open_gate(const std::string& gate, int flags) { return open_lock_file(gate, flags); }

// The gates this thread holds: its own commits pass them (the holder replaces the database).
thread_local std::vector<FileIdentity> held_here;

FileIdentity id_of(int fd) { return file_identity(fd).value_or(FileIdentity{}); }

// Whether the gate file says the writes stay closed without a holder (keep_closed).
bool kept_closed(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && info.st_size > 0;
}

// Whether another holder than this thread keeps `gate` closed, or a holder killed on its way
// left it closed. A gate never made is open.
bool closed(const std::string& gate) {
  const UniqueFd fd(open_gate(gate, O_RDONLY));
  if (!fd.valid()) return false;
  if (!held_here.empty() &&
      std::find(held_here.begin(), held_here.end(), id_of(fd.get())) != held_here.end()) {
    return false;
  }
  while (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  return kept_closed(fd.get());
}

// Why the gate last refused a commit of this thread, read when SQLite answers the refusal.
thread_local std::string refusal;

// Called by SQLite, so nothing is thrown through it: a gate that is no regular file refuses the
// commit, as it cannot say whether a restore holds it.
int refuse_while_closed(void* gate) {
  const auto& name = *static_cast<const std::string*>(gate);
  try {
    if (name.empty() || !closed(name)) return 0;
    refusal = WRITES_CLOSED_MESSAGE;
  } catch (const std::exception& error) {
    get_logger("utils.sqlite_write_gate")->error("Commit refused: {}", error.what());
    refusal = error.what();
  }
  return 1;
}

void sync_gate(int fd, const std::string& what) {
  if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// Named as every other lock of the store: each name of one database (a link to it, to its
// folder) leads every writer to the same gate.
std::string gate_of(const std::string& db_path) { return lock_file(db_path, GATE_SUFFIX); }

WritesClosed::WritesClosed(const std::string& path) : gate_(gate_of(path)) {
  lock_.reset(open_gate(gate_, O_RDWR | O_CREAT));
  if (!lock_.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + gate_);
  }
  // Within a hold of this thread's: the gate is closed already.
  if (std::find(held_here.begin(), held_here.end(), id_of(lock_.get())) != held_here.end()) {
    return;
  }
  while (::flock(lock_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "cannot lock " + gate_);
    }
  }
  held_here.push_back(id_of(lock_.get()));
  outermost_ = true;
  std::error_code absent;
  if (!std::filesystem::exists(path, absent)) return;
  // A transaction that took the write lock before the gate closed commits or rolls back before
  // this one gets it; every later commit finds the gate closed.
  try {
    Connection conn = Connection::open(path);
    conn.begin_immediate();
    conn.rollback();
  } catch (...) {
    held_here.pop_back();
    throw;
  }
}

WritesClosed::~WritesClosed() {
  if (!outermost_) return;
  const auto own = std::find(held_here.begin(), held_here.end(), id_of(lock_.get()));
  if (own != held_here.end()) held_here.erase(own);
}

void WritesClosed::keep_closed() const {
  if (kept_closed(lock_.get())) return;
  if (::pwrite(lock_.get(), "1", 1, 0) != 1) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + gate_);
  }
  sync_gate(lock_.get(), "cannot write " + gate_);
}

void WritesClosed::end_keep_closed() const {
  if (!kept_closed(lock_.get())) return;
  if (::ftruncate(lock_.get(), 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + gate_);
  }
  sync_gate(lock_.get(), "cannot write " + gate_);
}

bool writes_kept_closed(const std::string& path) {
  const UniqueFd fd(open_gate(gate_of(path), O_RDONLY));
  return fd.valid() && kept_closed(fd.get());
}

bool writes_closed(const std::string& path) { return closed(gate_of(path)); }

std::string commit_refusal() {
  return refusal.empty() ? std::string(WRITES_CLOSED_MESSAGE) : refusal;
}

void refuse_commits_while_closed(sqlite3* db, const std::string& gate) {
  sqlite3_commit_hook(db, refuse_while_closed, const_cast<std::string*>(&gate));
}

}  // namespace qv::utils::sqlite
