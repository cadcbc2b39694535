#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <set>
#include <thread>

#include "ledger_test_support.h"
#include "utils/logging.h"

namespace qv::services {
namespace {

using testing::ISSUER;
using testing::two_lines;

// Hands each logged message to the test as it comes.
class NotifyingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool wait_for_text(const std::string& text) {
    std::unique_lock<std::mutex> lock(seen_mutex_);
    return seen_cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard<std::mutex> lock(seen_mutex_);
      lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    seen_cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex seen_mutex_;
  std::condition_variable seen_cv_;
  std::vector<std::string> lines_;
};

class LedgerWorkerTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    activate();
    sink_ = std::make_shared<NotifyingSink>();
    utils::get_logger("services.ledger_service")->sinks().push_back(sink_);
    ledger().register_source(
        "invoice",
        [this](LedgerService&, utils::sqlite::Connection&, int64_t id) -> std::optional<Posting> {
          std::unique_lock<std::mutex> lock(mutex_);
          callers_.emplace_back(id, static_cast<pid_t>(::syscall(SYS_gettid)));
          cv_.notify_all();
          cv_.wait(lock, [&] { return open_ || id != 1; });
          return two_lines(ISSUER, "2024-02-01", id);
        });
  }
  void TearDown() override {
    release();
    ledger().stop_worker();
    auto& sinks = utils::get_logger("services.ledger_service")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    LedgerTest::TearDown();
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait_calls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return callers_.size() >= n; });
  }
  // The n-th poster call has begun; a stop lets the worker commit that source's batch and end.
  void wait_posted(size_t n) {
    wait_calls(n);
    ledger().stop_worker(60);
    EXPECT_EQ(count("ledger_entries"), static_cast<int64_t>(n));
  }

  std::shared_ptr<NotifyingSink> sink_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::pair<int64_t, pid_t>> callers_;  // source id, kernel thread id
};

TEST_F(LedgerWorkerTest, AStopDuringALongDrainReturnsAndARestartRunsOneDrain) {
  for (int64_t id = 1; id <= 3; ++id) enqueue("invoice", id);
  ledger().start_worker(3600);
  wait_calls(1);  // the worker is inside the first source's poster
  ledger().stop_worker(0.05);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_FALSE(open_);  // returned while the drain still runs
    EXPECT_EQ(callers_.size(), 1u);
  }
  const pid_t first_worker = callers_[0].second;
  std::thread restart([this] { ledger().start_worker(3600); });
  release();
  restart.join();
  wait_posted(3);
  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(callers_.size(), 3u);
  EXPECT_EQ(callers_[1].first, 2);
  // The stopped worker ended after its batch, which held all three; the new one found the
  // queue empty and posted nothing twice.
  EXPECT_EQ(callers_[1].second, first_worker);
  EXPECT_EQ(callers_[2].second, first_worker);
  EXPECT_EQ(count("ledger_queue"), 0);
}

// A stop is seen between batches: the batch it arrives in commits whole, the next one is left
// queued for the next drain.
TEST_F(LedgerWorkerTest, AStopEndsTheDrainBetweenBatches) {
  // Source 1, whose poster waits, opens the second batch.
  const int64_t batch = DRAIN_BATCH;
  for (int64_t id = 2; id <= batch + 1; ++id) enqueue("invoice", id);
  enqueue("invoice", 1);
  for (int64_t id = batch + 2; id <= 2 * batch + 50; ++id) enqueue("invoice", id);
  ledger().start_worker(3600);
  wait_calls(static_cast<size_t>(batch + 1));
  ledger().stop_worker(0.05);  // returns while source 1 waits; the stop is set
  release();
  wait_calls(static_cast<size_t>(2 * batch));
  // A write waits for the second batch's transaction to commit; the stop ends the drain there.
  exec("DELETE FROM ledger_issues");
  EXPECT_EQ(count("ledger_entries"), 2 * batch);
  EXPECT_EQ(count("ledger_queue"), 50);
}

// A started worker first queues the entries its sources' adjusters settle, once per store, and
// drains them into adjusting entries.
TEST_F(LedgerWorkerTest, AStartedWorkerFirstAdjustsWhatItsAdjusterSettles) {
  release();
  for (int64_t id = 1; id <= 3; ++id) enqueue("invoice", id);
  ASSERT_EQ(ledger().drain(), json({{"posted", 3}}));
  // Posted by an earlier release, whose store never looked at its entries.
  exec("DELETE FROM schema_steps WHERE name = 'ledger_adjustments_invoice'");
  // The rule now asks a cent more of each; its adjuster settles that by an adjusting entry.
  ledger().register_source(
      "invoice",
      [](LedgerService&, utils::sqlite::Connection&, int64_t id) -> std::optional<Posting> {
        return two_lines(ISSUER, "2024-02-01", id + 1);
      },
      std::nullopt, std::nullopt,
      [](LedgerService&, utils::sqlite::Connection&, const Posting&,
         const LedgerService::Difference&) -> std::optional<std::string> { return "Ajuste"; });
  ledger().start_worker(3600);
  for (const char* entry : {"entry 1 differs", "entry 2 differs", "entry 3 differs"}) {
    EXPECT_TRUE(sink_->wait_for_text(entry));
  }
  ledger().stop_worker(60);
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE kind = 'adjustment' AND "
                  "adjusts_entry_id IS NOT NULL"),
            3);
  EXPECT_EQ(count("ledger_queue"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM schema_steps WHERE name = 'ledger_adjustments_invoice'"),
            1);
}

TEST_F(LedgerWorkerTest, ARequestWakesTheWorkerAndAFailedPassIsLoggedAndSurvived) {
  release();
  ledger().start_worker(3600);
  ledger().start_worker(0.001);  // alive: ignored
  enqueue("invoice", 2);
  ledger().request_drain();
  wait_posted(1);
  ledger().start_worker(3600);
  exec("ALTER TABLE ledger_queue RENAME TO ledger_queue_away");
  ledger().request_drain();
  EXPECT_TRUE(sink_->wait_for_text("ledger: background drain failed"));
  exec("ALTER TABLE ledger_queue_away RENAME TO ledger_queue");
  enqueue("invoice", 3);
  ledger().request_drain();
  wait_posted(2);
  ledger().stop_worker();  // stopping a stopped worker changes nothing
}

}  // namespace
}  // namespace qv::services
