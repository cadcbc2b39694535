// Races across processes and threads: forked processes of several threads each run the same
// work on one data folder, the way two program windows and their bridge threads would.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace qv::testing {

// Runs `work(process, thread)` on `processes` forked children of `threads` threads each and
// waits for them; a child whose thread throws fails the test.
inline void run_forked_workers(int processes, int threads,
                               const std::function<void(int, int)>& work) {
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<int> failures = 0;
      std::vector<std::thread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          try {
            work(p, t);
          } catch (const std::exception&) {
            ++failures;
          }
        });
      }
      for (auto& worker : workers) worker.join();
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace qv::testing
