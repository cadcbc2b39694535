#include "services/event_log/event_summary_scheduler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/event_log/event_log_service.h"
#include "services/store/storage_test_support.h"
#include "services/verifactu/hash_service.h"

namespace qv::services::testing {
namespace {

class SchedulerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    EventLogEnvironment environment = default_event_log_environment();
    environment.active_nif = [this] { return active_; };
    log_ = std::make_unique<EventLogService>(store(), hash_, nullptr, EventLogService::Emitter{},
                                             environment);
    scheduler_ = std::make_unique<EventSummaryScheduler>(*log_, store(), std::nullopt,
                                                         [this] { return now_; });
  }
  void TearDown() override {
    scheduler_.reset();
    log_.reset();
    StoreTest::TearDown();
  }
  void advance(int64_t seconds) { now_ += std::chrono::seconds(seconds); }
  int64_t summaries() {
    return store().count_events(
        {.issuer_nif = "B12345678", .event_type = "RegistroResumenEventos"});
  }

  HashService hash_;
  std::string active_ = "B12345678";
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::unique_ptr<EventLogService> log_;
  std::unique_ptr<EventSummaryScheduler> scheduler_;
};

TEST_F(SchedulerTest, UptimeIsCreditedAndEachPeriodFiresOneSummary) {
  ASSERT_TRUE(scheduler_->start());
  EXPECT_FALSE(scheduler_->start());
  EXPECT_EQ(scheduler_->tick_seconds(), 60);
  struct Step {
    int64_t advance;
    int64_t accumulated;
    bool fired;
  };
  const Step steps[] = {{21599, 21599, false}, {31, 30, true}, {100, 130, false}};
  for (const Step& step : steps) {
    advance(step.advance);
    const json tick = scheduler_->trigger_tick();
    EXPECT_EQ(tick["accumulated_seconds"], step.accumulated) << tick;
    EXPECT_EQ(tick["summary_fired"], step.fired);
    EXPECT_EQ(tick["elapsed_seconds"], step.advance);
  }
  EXPECT_EQ(summaries(), 1);
  scheduler_->stop();
  scheduler_->stop();
  EXPECT_FALSE(scheduler_->is_running());

  // A stored backlog is worked off one summary per tick; downtime is never credited.
  store().upsert_uptime_bookkeeping("B12345678", 50000, "2026-01-01T00:00:00+01:00");
  advance(3 * 24 * 3600);
  ASSERT_TRUE(scheduler_->start());
  advance(60);
  json tick = scheduler_->trigger_tick();
  EXPECT_EQ(tick["accumulated_seconds"], 50000 + 60 - 21600);
  tick = scheduler_->trigger_tick();
  EXPECT_EQ(tick["accumulated_seconds"], 50000 + 60 - 2 * 21600);
  EXPECT_EQ(summaries(), 3);
  scheduler_->stop();
}

TEST_F(SchedulerTest, TicksOutsideTheLocalModeOnlyMoveTheBaseline) {
  scheduler_->start();
  advance(500);
  set_mode("preproduction");
  EXPECT_EQ(scheduler_->trigger_tick()["skipped"], "not_local_mode");
  set_mode("local_compliance");
  active_ = "";
  advance(500);
  EXPECT_EQ(scheduler_->trigger_tick()["skipped"], "no_active_issuer");
  active_ = "B12345678";
  advance(7);
  EXPECT_EQ(scheduler_->trigger_tick()["accumulated_seconds"], 7);
  scheduler_->stop();
}

TEST_F(SchedulerTest, SummariesFollowEachOtherWithoutGaps) {
  log_->record_event("SIF_ARRANQUE_NO_VERIFACTU");
  const json first = log_->generate_periodic_summary();
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["event_counts"], json({{"SIF_ARRANQUE_NO_VERIFACTU", 1}}));
  log_->record_event("CAMBIO_CONFIG_OT");
  const json second = log_->generate_shutdown_summary();
  EXPECT_EQ(second["period_start"], first["period_end"]);
  EXPECT_EQ(second["reason"], "shutdown");
  EXPECT_EQ(second["event_counts"], json({{"CAMBIO_CONFIG_OT", 1}, {"RegistroResumenEventos", 1}}));
  EXPECT_EQ(store().get_uptime_bookkeeping("B12345678"), nullptr);
}

}  // namespace
}  // namespace qv::services::testing
