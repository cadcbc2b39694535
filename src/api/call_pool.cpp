/*
 * Runs queued jobs on worker threads that share one mutex and one condition variable. submit()
 * wakes a thread for each job, and a job about to wait holds a Blocking, which finds its pool
 * through a thread-local pointer. Surplus threads leave by themselves and are joined at the next
 * thread start or by stop().
 */
#include "api/call_pool.h"

#include <algorithm>

#include "utils/logging.h"

namespace qv::api {
namespace {

thread_local CallPool* current_pool = nullptr;

}  // namespace

CallPool::CallPool(std::size_t threads) : size_(threads) {
  std::lock_guard lock(mutex_);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) start_thread();
}

CallPool::~CallPool() { stop(); }

CallPool::Blocking::Blocking() : pool_(current_pool) {
  if (pool_ == nullptr) return;
  std::lock_guard lock(pool_->mutex_);
  ++pool_->blocked_;
  // With size 4 and one blocked call, a fifth thread starts only while fewer than 5 run; a surplus
  // thread that has not left yet is reused.
  if (!pool_->stopping_ && pool_->running_ < pool_->blocked_ + pool_->size_) {
    pool_->start_thread();
  }
}

CallPool::Blocking::~Blocking() {
  if (pool_ == nullptr) return;
  {
    std::lock_guard lock(pool_->mutex_);
    --pool_->blocked_;
  }
  // A thread started in this one's stead may now leave.
  pool_->wake_.notify_all();
}

bool CallPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void CallPool::stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taken out under the lock but joined without it, because the workers need the mutex to drain
    // the queue.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }
}

bool CallPool::surplus() const { return running_ > blocked_ + size_; }

void CallPool::start_thread() {
  for (const std::thread::id id : left_) {
    const auto gone = std::find_if(threads_.begin(), threads_.end(),
                                   [id](const std::jthread& thread) { return thread.get_id() == id; });
    if (gone == threads_.end()) continue;
    gone->join();  // it has released the lock and is returning
    threads_.erase(gone);
  }
  left_.clear();
  ++running_;
  threads_.emplace_back([this] { work(); });
}

void CallPool::work() {
  current_pool = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty() || surplus(); });
      // The queue is tested before anything else, so a stopping or surplus thread leaves only when
      // no job waits.
      if (jobs_.empty()) {
        --running_;
        if (!stopping_) left_.push_back(std::this_thread::get_id());
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      utils::get_logger("api.call_pool")->error("bridge call failed: {}", e.what());
    }
  }
}

}  // namespace qv::api
