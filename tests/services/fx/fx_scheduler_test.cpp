/*
 * Checks when FxRateScheduler refreshes the exchange rates, through direct calls of trigger_tick
 * and through its background loop. The scheduler works over a real FxRateService whose downloads
 * end at the fake ECB, so the number of recorded requests tells whether a tick refreshed. Its
 * delays go through FakeTimer and its time through `clock`, while the service reads `today` and
 * `wall`; a test that needs both on one day sets them itself. The last-refresh stamp in the store
 * decides between ticks: one that isn't older than the last publication makes the tick skip.
 */
#include "services/fx/fx_rate_scheduler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "fx_test_support.h"

namespace qv::services {
namespace {

namespace fx = fx_rate_service;
using testing::ecb_file;
using testing::ymd;

// A timer that runs only when the test fires it: every wait is recorded and ends at a fire or
// at the stop.
class FakeTimer {
 public:
  // The returned function gives true when stopped and false when the delay is over. Counting fires
  // against used ones keeps a fire() that comes before the wait, and lets each fire end one wait.
  // The stop is tested first, so it wins over a pending fire.
  FxRateScheduler::Wait wait() {
    return [this](double seconds, std::stop_token stop) {
      std::unique_lock lock(mutex_);
      waits_.push_back(seconds);
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return fired_ > used_; });
      if (stop.stop_requested()) return true;
      ++used_;
      return false;
    };
  }
  void fire() {
    std::lock_guard lock(mutex_);
    ++fired_;
    cv_.notify_all();
  }
  // The delays asked for, once `count` waits have begun.
  std::vector<double> waits(std::size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return waits_.size() >= count; });
    return waits_;
  }

 private:
  std::mutex mutex_;
  // The _any variant offers the wait that a stop_token can interrupt.
  std::condition_variable_any cv_;
  std::vector<double> waits_;
  int fired_ = 0;
  int used_ = 0;
};

// 16:30:00 itself counts as published; a microsecond earlier on Monday leads back to Friday 29
// May. Sunday 1 March goes back over the month's end to 27 February. Microseconds of `now` don't
// reach the result.
TEST(FxPublication, TheLastWeekdayHalfPastFour) {
  struct Case {
    utils::DateTime now;
    utils::DateTime publication;
  };
  // 2026-06-01 is a Monday.
  const Case cases[] = {
      {{2026, 6, 2, 9, 0, 0}, {2026, 6, 1, 16, 30, 0}},
      {{2026, 6, 1, 16, 29, 59, 999999}, {2026, 5, 29, 16, 30, 0}},
      {{2026, 6, 1, 16, 30, 0}, {2026, 6, 1, 16, 30, 0}},
      {{2026, 5, 30, 12, 0, 0}, {2026, 5, 29, 16, 30, 0}},
      {{2026, 5, 31, 23, 59, 59}, {2026, 5, 29, 16, 30, 0}},
      {{2026, 5, 29, 23, 0, 0, 5}, {2026, 5, 29, 16, 30, 0}},
      {{2026, 3, 1, 10, 0, 0, 0, 3600}, {2026, 2, 27, 16, 30, 0, 0, 3600}},  // zone kept
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FxRateScheduler::last_publication(c.now), c.publication) << utils::isoformat(c.now);
  }
}

class FxScheduler : public testing::FxTest {
 protected:
  void SetUp() override {
    FxTest::SetUp();
    ecb.serve("eurofxref-daily.xml", ecb_file("eurofxref-daily.xml"));
    ecb.serve("eurofxref-hist-90d.xml", ecb_file("eurofxref-hist-90d.xml"));
  }
  std::unique_ptr<FxRateScheduler> scheduler(FxRateScheduler::Options options = {}) {
    // Reads `clock` at each call, so a test can move the time after building the scheduler.
    options.now = [this] { return clock; };
    if (!options.wait) options.wait = timer.wait();
    return std::make_unique<FxRateScheduler>(
        service(), [this] { return settings; }, options);
  }
  void stamp(const std::string& value) {
    store().set_sync_state(std::string(fx::STATE_LAST_REFRESH), value);
  }

  utils::DateTime clock{2026, 6, 1, 17, 0, 0};  // Monday after the publication
  FakeTimer timer;
};

TEST_F(FxScheduler, TicksFollowTheSwitchAndTheLastRefresh) {
  // The fixture leaves the service on Friday 29 May; this moves it to the Monday of the
  // scheduler's clock.
  today = ymd(2026, 6, 1);
  wall = {2026, 6, 1, 17, 0, 5};
  auto ticks = scheduler();
  settings = {{"auto_update", false}};
  EXPECT_EQ(ticks->trigger_tick(), json({{"ok", true}, {"skipped", "disabled"}}));
  EXPECT_TRUE(ecb.requested().empty());

  struct Case {
    json settings;
    std::string last_refresh;
    bool refreshes;
  };
  // At 17:00 on Monday the publication to compare with is 2026-06-01T16:30:00: a stamp one second
  // older is due, an equal one is done. Null settings, a missing key and the number 1 all leave
  // the ticks on.
  const Case cases[] = {
      {json::object(), "", true},
      {nullptr, "2026-06-01T16:29:59", true},
      {{{"auto_update", true}}, "2026-06-01T16:30:00", false},
      {{{"enabled", {"USD"}}}, "2026-06-01T16:30:01", false},
      {{{"auto_update", 1}}, "2026-05-29T18:00:00", true},  // Friday's refresh
  };
  for (const Case& c : cases) {
    settings = c.settings;
    stamp(c.last_refresh);
    const std::size_t before = ecb.requested().size();
    const json answer = ticks->trigger_tick();
    EXPECT_EQ(ecb.requested().size(), before + (c.refreshes ? 1 : 0)) << c.last_refresh;
    if (!c.refreshes) {
      EXPECT_EQ(answer, json({{"ok", true}, {"skipped", "done"}}));
    }
  }
  // A refresh by the user after the publication holds the next tick back.
  stamp("");
  ASSERT_EQ(service().refresh()["ok"], true);
  // An hour later the last publication is still Monday's, so the refresh above covers it.
  clock.hour = 18;
  EXPECT_EQ(ticks->trigger_tick()["skipped"], "done");
}

TEST_F(FxScheduler, TheRefreshOfATickPicksItsFileAndOfflineTriesAgain) {
  today = ymd(2026, 6, 1);
  cache("2026-05-29", "USD", 1.1);  // Friday's rates
  auto ticks = scheduler();
  EXPECT_EQ(ticks->trigger_tick()["kind"], "daily");
  stamp("");
  // With the table emptied, 15 May becomes the newest cached day, 17 days before `today`, and the
  // tick takes the 90-day file; with 29 May, three days before, it took the daily one.
  exec("DELETE FROM fx_rates");
  cache("2026-05-15", "USD", 1.1);  // two weeks away
  EXPECT_EQ(ticks->trigger_tick()["kind"], "90d");

  // Offline: the stamp stays, so the next tick downloads again.
  stamp("2026-05-29T18:00:00");
  ecb.go_offline();
  EXPECT_EQ(ticks->trigger_tick(), json({{"ok", false}, {"kind", "90d"}, {"error", "offline"}}));
  EXPECT_EQ(store().get_sync_state(std::string(fx::STATE_LAST_REFRESH)), "2026-05-29T18:00:00");
  // FakeEcb records a request before it looks at the offline switch, so a failed download counts
  // too.
  const std::size_t before = ecb.requested().size();
  ticks->trigger_tick();
  EXPECT_EQ(ecb.requested().size(), before + 1);
}

TEST_F(FxScheduler, AFailingTickIsAnsweredNotThrown) {
  exec("DROP TABLE fx_rates");
  const json answer = scheduler()->trigger_tick();
  EXPECT_EQ(answer["ok"], false);
  EXPECT_TRUE(answer.contains("error"));
}

TEST_F(FxScheduler, TheLoopWaitsItsDelaysAndStops) {
  // A tick of 0 seconds falls back to the default, while a start delay of 0 is kept.
  EXPECT_EQ(scheduler({.tick_seconds = 0})->tick_seconds(), FxRateScheduler::TICK_SECONDS);
  EXPECT_EQ(scheduler({.tick_seconds = 60, .start_delay = 0})->start_delay(), 0.0);
  EXPECT_EQ(scheduler()->start_delay(), FxRateScheduler::START_DELAY);

  auto loop = scheduler();
  EXPECT_FALSE(loop->is_running());
  ASSERT_TRUE(loop->start());
  EXPECT_FALSE(loop->start());
  EXPECT_EQ(timer.waits(1), (std::vector<double>{90}));
  timer.fire();
  // Returns once the loop asks for its second delay, so the request count below can't race with
  // the tick.
  EXPECT_EQ(timer.waits(2), (std::vector<double>{90, 3600}));
  EXPECT_EQ(ecb.requested().size(), 1u);  // the tick ran between the two waits
  loop->stop();
  EXPECT_FALSE(loop->is_running());
  loop->stop();
  // Started again, it waits its start delay anew.
  ASSERT_TRUE(loop->start());
  // The list still holds the two waits of the first run. The single fire was used up there, so
  // this wait lasts until the stop.
  EXPECT_EQ(timer.waits(3).back(), 90);
  loop->stop();
  EXPECT_EQ(ecb.requested().size(), 1u);
}

TEST_F(FxScheduler, AStopDuringTheStartDelayRunsNoTick) {
  auto loop = scheduler();
  ASSERT_TRUE(loop->start());
  // Makes sure the loop is inside its delay, so that the stop interrupts the wait itself.
  timer.waits(1);
  loop->stop();
  loop.reset();
  EXPECT_TRUE(ecb.requested().empty());
}

TEST_F(FxScheduler, TheRealWaitEndsAtTheStop) {
  // No options: the scheduler uses its own wait, with the default start delay of 90 seconds, which
  // stop() has to cut short.
  FxRateScheduler loop(service(), [this] { return settings; });
  ASSERT_TRUE(loop.start());
  loop.stop();
  EXPECT_FALSE(loop.is_running());
  EXPECT_TRUE(ecb.requested().empty());
}

}  // namespace
}  // namespace qv::services
