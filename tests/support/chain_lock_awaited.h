// Whether another holder waits for the chain lock of a database, seen from its lock file without
// taking the lock.
#pragma once

#include <fcntl.h>

#include <filesystem>

#include "utils/chain_lock.h"
#include "utils/unique_fd.h"

namespace qv::testing {

// A waiter read-locks the lock file's wait byte.
inline bool chain_lock_awaited(const std::filesystem::path& db) {
  const utils::UniqueFd fd(::open(utils::chain_lock_file(db)->c_str(), O_RDWR | O_CLOEXEC));
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = utils::WAIT_BYTE;
  probe.l_len = 1;
  return fd.valid() && ::fcntl(fd.get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

}  // namespace qv::testing
