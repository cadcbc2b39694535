// The bridge's call threads: calls waiting on a native dialog leave the other calls their
// threads, and stopping still drains and joins.
#include "api/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

namespace qv::api {
namespace {

// Stands for a native dialog: the calling thread waits until the dialog is closed.
class Dialogs {
 public:
  explicit Dialogs(std::ptrdiff_t count) : opened_(count), closed_(close_.get_future().share()) {}
  // Touches nothing of this object once the dialogs are closed.
  void open() {
    const CallPool::Blocking waiting;
    const std::shared_future<void> closed = closed_;
    opened_.count_down();
    closed.wait();
  }
  void wait_open() { opened_.wait(); }
  void close_all() { close_.set_value(); }

 private:
  std::latch opened_;
  std::promise<void> close_;
  std::shared_future<void> closed_;
};

TEST(CallPool, OpenDialogsLeaveTheOtherCallsTheirThreads) {
  CallPool pool(4);
  for (int round = 0; round < 2; ++round) {
    Dialogs dialogs(6);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.submit([&dialogs] { dialogs.open(); }));
    dialogs.wait_open();
    std::promise<void> answered[4];
    for (auto& answer : answered) ASSERT_TRUE(pool.submit([&answer] { answer.set_value(); }));
    for (auto& answer : answered) {
      EXPECT_EQ(answer.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
          << "round " << round;
    }
    dialogs.close_all();
  }
  std::atomic<int> drained = 0;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.submit([&drained] { ++drained; }));
  pool.stop();
  EXPECT_EQ(drained, 20);
  EXPECT_FALSE(pool.submit([] {}));
}

TEST(CallPool, BlockingOutsideAPoolChangesNothing) {
  const CallPool::Blocking waiting;
  CallPool pool(1);
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace qv::api
