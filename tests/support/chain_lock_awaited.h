// Whether another process holds, or waits for, the chain lock of a database, seen from its lock
// file without taking the lock.
#pragma once

#include <fcntl.h>

#include <filesystem>

#include "utils/chain_lock.h"
#include "utils/unique_fd.h"

namespace qv::testing {

// Whether another process locks the byte `at` of the database's lock file.
inline bool chain_lock_byte_taken(const std::filesystem::path& db, int at) {
  const utils::UniqueFd fd(::open(utils::chain_lock_file(db)->c_str(), O_RDWR | O_CLOEXEC));
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = at;
  probe.l_len = 1;
  return fd.valid() && ::fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// A waiter read-locks the lock file's wait byte.
inline bool chain_lock_awaited(const std::filesystem::path& db) {
  return chain_lock_byte_taken(db, utils::WAIT_BYTE);
}

// The holder write-locks its hold byte.
inline bool chain_lock_held(const std::filesystem::path& db) {
  return chain_lock_byte_taken(db, utils::HOLD_BYTE);
}

}  // namespace qv::testing
