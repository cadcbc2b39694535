// Whether another process takes the chain lock of a store at once: what an operation holds
// while a step of it runs (a render) is seen from outside.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "utils/chain_lock.h"

namespace qv::services::invoice_test {

inline bool chain_lock_free_for_others(const std::string& db_path) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    try {
      const utils::ChainLock lock(db_path, std::chrono::milliseconds(500));
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace qv::services::invoice_test
