/*
 * Runs the ledger under contention, from several threads and from forked processes that share one
 * database file, and checks that no work is lost or done twice. The fixture's helper runs the same
 * work in parent and child and adds up small counts, so a test states how many callers may win or
 * fail. Two further tests stop a drain halfway: one kills the draining process inside a batch, the
 * other holds a poster open while a second thread writes. They then drain again and look at the
 * queue, entries and lines left behind. Forks happen before the test's own threads start.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "ledger_test_support.h"
#include "services/ledger/ledger_posting.h"

namespace qv::services {
namespace {

using testing::ISSUER;
using testing::two_lines;

// Threads per process, so on_two_processes makes 2 x 4 = 8 callers, with indices 0 to 3 in the
// parent and 4 to 7 in the child.
constexpr int THREADS = 4;

class LedgerConcurrencyTest : public testing::LedgerTest {
 protected:
  // Runs `work(thread index)` on THREADS threads in this process and in one forked child at
  // once; answers the sum of what every thread returned. The child reports through its exit
  // status, so `work` answers small counts.
  int on_two_processes(const std::function<int(int)>& work) {
    // The child gets its own copy of the fixture and of any in-memory lock in it, so the database
    // file is what the two processes have to agree through.
    const pid_t child = ::fork();
    // _exit ends the child without running destructors or the rest of the test program, which
    // belong to the parent. An exit status keeps eight bits, so the sum is capped: 256 would
    // otherwise arrive as 0, a clean result.
    if (child == 0) ::_exit(std::min(run_threads(work, THREADS), 250));
    const int here = run_threads(work, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    return here + WEXITSTATUS(status);
  }
  // Adds `base` to the thread number so that both processes get distinct indices. An exception
  // leaving a thread function would terminate the process, hence the catch inside the thread.
  static int run_threads(const std::function<int(int)>& work, int base) {
    std::atomic<int> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        try {
          total += work(base + t);
        } catch (const std::exception&) {
          total += 100;  // shows up as a wrong sum
        }
      });
    }
    // The total is complete after the joins; until then the threads also hold references to this
    // function's locals.
    for (std::thread& thread : threads) thread.join();
    return total;
  }
};

// Eight callers attempt the same step and each answers 1 on success, so a sum of 1 means one
// winner and seven orderly refusals. An exception would add 100.
TEST_F(LedgerConcurrencyTest, OneActivationAndOneReversalWin) {
  EXPECT_EQ(on_two_processes([&](int) {
              return ledger().activate(ISSUER, "2024-01-01")["ok"].get<bool>() ? 1 : 0;
            }),
            1);
  EXPECT_EQ(count("ledger_books"), 1);
  // The chart of accounts is there once, as a single activation leaves it.
  EXPECT_EQ(count("ledger_accounts"), 157);

  const json made = ledger().create_manual_entry(
      ISSUER, "2024-02-01", "",
      {{{"account", "430"}, {"debit", 1}}, {{"account", "700"}, {"credit", 1}}});
  const int64_t id = made["entry"]["id"].get<int64_t>();
  EXPECT_EQ(on_two_processes([&](int) {
              return ledger().reverse_entry(ISSUER, id, "2024-03-01")["ok"].get<bool>() ? 1 : 0;
            }),
            1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE reverses_entry_id = ?", {id}), 1);
}

TEST_F(LedgerConcurrencyTest, ConfigurationLockAndOpeningSavesNeverLoseAClosedYear) {
  ledger().register_source(std::string(SOURCE_OPENING), post_opening);
  activate();
  // A year close as the reports do it: under the service lock, one write of the configuration.
  auto close_year = [&](int year) {
    // The lock holds off threads of this process and the write transaction holds off the other
    // process. The configuration is read through the same connection inside that transaction; read
    // earlier, it could overwrite a year closed in between.
    std::lock_guard<std::recursive_mutex> guard(ledger().lock());
    ledger().store().write([&](utils::sqlite::Connection& c) {
      json config = ledger().store().get_book(ISSUER, &c)["config"];
      config["closed_years"][std::to_string(year)] = {{"entry_id", year}};
      ledger().store().update_book(ISSUER, &c, {{"config", config}});
    });
  };
  const int wrong = on_two_processes([&](int t) {
    int failures = 0;
    for (int round = 0; round < 6; ++round) {
      // Thread and round together pick the operation, so at any round the threads are spread over
      // the four cases. Years are unique because a round stays below 10: thread 3 in round 1
      // closes 1031.
      switch ((t + round) % 4) {
        case 0:
          close_year(1000 + t * 10 + round);
          break;
        case 1:
          failures += !ledger().save_config(ISSUER, {{"digits", 8 + round % 4}})["ok"].get<bool>();
          break;
        case 2:
          // The answer is not counted here; an exception would still reach the sum as 100.
          ledger().set_lock_date(ISSUER, "3000-12-31");
          break;
        default:
          failures += !ledger()
                           .save_opening_balances(
                               ISSUER, {{{"account", "5720"}, {"debit", round + 1}},
                                        {{"account", "100"}, {"credit", round + 1}}})["ok"]
                           .get<bool>();
      }
    }
    return failures;
  });
  EXPECT_EQ(wrong, 0);
  const json config = ledger().get_book(ISSUER)["config"];
  // Replays the same choice over all eight indices to know which years must exist. Indices 0 to 3
  // give 2, 1, 1 and 2 closes, and 4 to 7 the same, so 12 in all.
  int closes = 0;
  for (int t = 0; t < 2 * THREADS; ++t) {
    for (int round = 0; round < 6; ++round) {
      if ((t + round) % 4 != 0) continue;
      ++closes;
      EXPECT_TRUE(config["closed_years"].contains(std::to_string(1000 + t * 10 + round)))
          << t << round;
    }
  }
  EXPECT_EQ(config["closed_years"].size(), static_cast<size_t>(closes));
  // Two lines are one whole save; lines of competing saves must not pile up, and one opening entry
  // is left live below.
  EXPECT_EQ(config["opening"].size(), 2u);
  EXPECT_EQ(
      value("SELECT COUNT(*) FROM ledger_entries WHERE source_type = 'opening' AND reversed = 0 "
            "AND kind <> 'reversal'"),
      1);
}

TEST_F(LedgerConcurrencyTest, TwoProcessesDrainingPostEachSourceOnceAndAKillLosesNothing) {
  activate();
  fake_source("invoice");
  constexpr int64_t SOURCES = 240;
  // There have to be more sources than KILLED_AT, or the victim would finish before reaching the
  // point where it waits.
  for (int64_t id = 1; id <= SOURCES; ++id) {
    answer("invoice", id, two_lines(ISSUER, "2024-02-01", id));
    enqueue("invoice", id);
  }
  // A drainer killed in the middle of its work: inside its second batch, where it waits for the
  // kill, the first one committed whole.
  constexpr int64_t KILLED_AT = DRAIN_BATCH + 20;
  int pipe_fds[2];
  // Made before the fork so that both processes inherit it. Each closes the end it does not use.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t victim = ::fork();
  if (victim == 0) {
    ::close(pipe_fds[0]);
    int64_t posted = 0;
    ledger().register_source(
        "invoice",
        [&](LedgerService&, utils::sqlite::Connection&, int64_t id) -> std::optional<Posting> {
          // One byte per poster call tells the parent how far the child has come. At KILLED_AT the
          // child stops inside the poster, with its second batch still uncommitted.
          const char byte = 1;
          [[maybe_unused]] const auto written = ::write(pipe_fds[1], &byte, 1);
          if (++posted == KILLED_AT) {
            for (;;) ::pause();
          }
          return two_lines(ISSUER, "2024-02-01", id);
        });
    ledger().drain();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char byte;
  // The parent has closed its write end, so read answers 0 if the child ends early, and the loop
  // stops instead of hanging.
  for (int seen = 0; seen < KILLED_AT && ::read(pipe_fds[0], &byte, 1) == 1; ++seen) {
  }
  ::kill(victim, SIGKILL);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(victim, &status, 0), victim);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Each source is posted and dequeued, or still queued.
  EXPECT_EQ(
      value(
          "SELECT COUNT(*) FROM ledger_entries e JOIN ledger_queue q ON q.source_id = e.source_id"),
      0);
  // The uncommitted postings of the second batch are gone and their sources are still queued, so
  // entries and queue together make up the 240.
  EXPECT_EQ(count("ledger_entries") + count("ledger_queue"), SOURCES);
  EXPECT_GE(count("ledger_entries"), DRAIN_BATCH);

  const int failed = on_two_processes([&](int) {
    const json counts = ledger().drain();
    return counts.contains("failed") ? 1 : 0;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(count("ledger_queue"), 0);
  EXPECT_EQ(count("ledger_issues"), 0);
  EXPECT_EQ(count("ledger_entries"), SOURCES);
  // As many distinct sources as entries: none was posted twice by the two drainers.
  EXPECT_EQ(value("SELECT COUNT(DISTINCT source_id) FROM ledger_entries"), SOURCES);
}

TEST_F(LedgerConcurrencyTest, AWriteDuringAPausedPosterWaitsAndTheNextDrainPostsIt) {
  activate();
  // The insert by itself queues the spending; there is no enqueue call before the drain.
  exec("INSERT INTO spendings (issuer_nif, issue_date, total) VALUES (?, '2024-02-01', 10)",
       {ISSUER});
  std::mutex mutex;
  std::condition_variable cv;
  bool reading_done = false;
  bool gate_open = false;
  ledger().register_source(
      "spending",
      [&](LedgerService&, utils::sqlite::Connection& c, int64_t id) -> std::optional<Posting> {
        // The total is read before the pause, so the poster is holding 10 while the writer tries
        // to store 25. cv.wait gives the mutex back during the pause, which lets the main thread
        // go on.
        const json total = c.query_value("SELECT total FROM spendings WHERE id = ?", {id});
        std::unique_lock<std::mutex> lock(mutex);
        reading_done = true;
        cv.notify_all();
        cv.wait(lock, [&] { return gate_open; });
        return two_lines(ISSUER, "2024-02-01", to_cents(total), "629", "400");
      });
  std::thread drainer([&] { ledger().drain(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return reading_done; });
  }
  std::atomic<bool> written{false};
  std::thread writer([&] {
    exec("UPDATE spendings SET total = 25 WHERE id = 1");
    written = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The writer notifies without holding the mutex, so a notification can be missed; the
    // predicate is checked again at the deadline, and the cost is at most the 300 ms.
    cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return written.load(); });
    // EXPECT lets the test go on to open the gate and join. Returning here would destroy threads
    // that are still joinable, which terminates the program.
    EXPECT_FALSE(written.load()) << "the document changed under the poster's snapshot";
    gate_open = true;
  }
  cv.notify_all();
  drainer.join();
  writer.join();
  EXPECT_EQ(count("ledger_queue"), 1);  // the write queued the spending again
  // The gate stays open, so this pass does not pause. It reads 25 and the live entry goes from
  // 1000 to 2500 cents.
  ledger().drain();
  EXPECT_EQ(
      value("SELECT debit_cents FROM ledger_lines l JOIN ledger_entries e ON e.id = l.entry_id "
            "WHERE e.reversed = 0 AND e.kind <> 'reversal' AND l.line_no = 1"),
      2500);
}

}  // namespace
}  // namespace qv::services
