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

  // Held by a call while it waits on something outside the pool (a native dialog): the pool
  // starts a thread in its stead, so as many threads as it was made with stay free for the
  // other calls. Does nothing on a thread that is not one of a pool's.
  class Blocking {
   public:
    Blocking();
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

   private:
    CallPool* pool_;
  };

  // False once the pool is stopping: the job is not run.
  bool submit(std::function<void()> job);
  // Drains and joins; a second call does nothing.
  void stop();

 private:
  void work();
  // More threads run than the blocked ones and the pool's size; caller holds mutex_.
  bool surplus() const;
  // Joins the threads that left as surplus, then starts one; caller holds mutex_.
  void start_thread();

  const std::size_t size_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::size_t running_ = 0;  // threads inside work()
  std::size_t blocked_ = 0;  // of those, the ones inside a Blocking
  std::vector<std::thread::id> left_;
  std::vector<std::jthread> threads_;
};

}  // namespace qv::api
