// The owned worker threads on which the page's bridge calls run, several at once. Stopping
// refuses new work, lets the queued and running calls finish, then joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::api {

class CallPool {
 public:
  explicit CallPool(std::size_t threads);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False once the pool is stopping: the job is not run.
  bool submit(std::function<void()> job);
  // Drains and joins; a second call does nothing.
  void stop();

 private:
  void work();

  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace qv::api
