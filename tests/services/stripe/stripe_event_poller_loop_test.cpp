// The poller's own thread: its waits, one loop at a time, and a stop that aborts the request in
// flight instead of waiting for it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>
#include <vector>

#include "services/stripe/stripe_event_poller.h"
#include "stripe_poller_fixture.h"

namespace qv::services {
namespace {

using testing::StripeEventPollerTest;

TEST_F(StripeEventPollerTest, TheLoopWaitsTheStartDelayThenThePeriodAndRunsOnce) {
  accounts_ = {};
  std::mutex mutex;
  std::condition_variable waited;
  std::vector<double> delays;
  StripeEventPoller::Options timed = options();
  timed.tick_seconds = 30.0;
  // The first two waits end at once; the later ones last until stop.
  timed.wait = [&](std::stop_token stop, double seconds) {
    std::unique_lock lock(mutex);
    delays.push_back(seconds);
    waited.notify_all();
    if (delays.size() % 3 != 0) return false;
    std::condition_variable_any until_stop;
    until_stop.wait(lock, stop, [] { return false; });
    return true;
  };
  poller_ = std::make_unique<StripeEventPoller>(store_ptr(), service_, std::move(timed));
  const auto waits = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    return waited.wait_for(lock, std::chrono::seconds(30), [&] { return delays.size() >= count; });
  };

  EXPECT_TRUE(poller().start());
  EXPECT_FALSE(poller().start());
  ASSERT_TRUE(waits(3));
  EXPECT_EQ(delays, (std::vector<double>{10.0, 30.0, 30.0}));
  EXPECT_EQ(key_reads_, 2);
  EXPECT_TRUE(poller().status()["running"]);

  poller().stop();
  EXPECT_FALSE(poller().status()["running"]);
  poller().stop();  // nothing more to stop

  EXPECT_TRUE(poller().start());  // a new thread, which waits the start delay again
  ASSERT_TRUE(waits(6));
  EXPECT_EQ(delays[3], 10.0);
  EXPECT_EQ(key_reads_, 4);
  // The thread waits on the locals above: it is joined before they go.
  poller_.reset();
}

TEST_F(StripeEventPollerTest, StopAbortsAStalledRequestAndSyncNowAnswersBusyMeanwhile) {
  stand_in().script("/events", {.hold = true});
  StripeEventPoller::Options at_once = options();
  at_once.start_delay = 0.0;
  poller_ = std::make_unique<StripeEventPoller>(store_ptr(), service_, std::move(at_once));
  ASSERT_TRUE(poller().start());
  ASSERT_TRUE(stand_in().wait_for_request("/events"));

  EXPECT_EQ(poller().trigger_tick(), json({{"ok", true}, {"skipped", "busy"}}));
  poller().stop();
  // The tick ended inside stop: its page event is out, the stalled account offline.
  ASSERT_EQ(page().size(), 1u);
  EXPECT_EQ(page()[0]["payload"]["error"], "offline");
  const json shown = poller().status();
  EXPECT_FALSE(shown["running"]);
  EXPECT_EQ(shown["accounts"][0]["error"], "offline");
  EXPECT_EQ(cursor(), "");
}

// A tick asked by hand (the page's "Sync now") asks the caller's stop, the program's ending: a
// stop while its request is held aborts it, the account offline. Control: a tick whose stop is
// not asked stores Stripe's answer.
TEST_F(StripeEventPollerTest, AStopAbortsATickAskedByHand) {
  stand_in().script("/events", {.hold = true});
  poller_ = std::make_unique<StripeEventPoller>(store_ptr(), service_, options());
  std::stop_source ending;
  json answer;
  std::thread by_hand([&] { answer = poller().trigger_tick(ending.get_token()); });
  EXPECT_TRUE(stand_in().wait_for_request("/events"));
  ending.request_stop();
  by_hand.join();
  stand_in().release();
  EXPECT_EQ(answer["error"], "offline") << answer;
  EXPECT_EQ(poller().status()["accounts"][0]["error"], "offline");

  stand_in().unscript("/events");
  const json whole = poller().trigger_tick(std::stop_source().get_token());
  EXPECT_EQ(whole.value("error", ""), "") << whole;
  EXPECT_EQ(poller().status()["accounts"][0].value("error", ""), "");
}

}  // namespace
}  // namespace qv::services
