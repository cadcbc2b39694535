// Every wait on the agency ends by itself: a record the billing rule waits on whose send was
// answered with a fault is sent again, and a record sent without an answer (the agency slower
// than the client's time-out) is asked for through the agency's query before it is sent again,
// so that what the agency registered is known at the next cycle.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "services/aeat/aeat_consulta_pages.h"
#include "services/aeat/background_service_test_support.h"

namespace qv::services::testing {
namespace {

using qv::testing::LineVerdict;
using qv::testing::StandInAnswer;
using qv::testing::StandInRecord;

// An agency that registers what it accepts and answers its query from that register. While
// `slow`, its answers come after the client gave up: the record is registered, the answer lost.
class SlowAgency {
 public:
  struct Held {
    std::string date;
    std::string hash;
    std::string state = "Correcta";
    bool annulled = false;
  };

  LineVerdict answer(const StandInRecord& record) {
    std::lock_guard lock(mutex_);
    ++sends_;
    if (record.annulment) {
      held_[record.number].annulled = true;
    } else {
      held_[record.number] = {.date = record.date, .hash = record.hash};
    }
    LineVerdict verdict;
    verdict.lost = slow_;
    return verdict;
  }
  StandInAnswer query(const std::string& number) {
    std::lock_guard lock(mutex_);
    ++queries_;
    return qv::testing::register_answer(held_, number);
  }
  void set_slow(bool slow) {
    std::lock_guard lock(mutex_);
    slow_ = slow;
  }
  int sends() {
    std::lock_guard lock(mutex_);
    return sends_;
  }
  int queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  std::mutex mutex_;  // guards everything below
  std::map<std::string, Held> held_;
  bool slow_ = false;
  int sends_ = 0;
  int queries_ = 0;
};

class AwaitedRecords : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    stand_in_->answer_records([this](const StandInRecord& r) { return agency_.answer(r); }, "0");
    stand_in_->answer_queries([this](const std::string& n) { return agency_.query(n); });
  }
  // Runs the queue until no record of `ids` awaits the agency's answer, at most `bound` times;
  // answers how many runs it took, bound + 1 when some record still awaits it.
  int runs_until_answered(const std::vector<int64_t>& ids, int bound) {
    for (int run = 1; run <= bound; ++run) {
      queue().process_pending_invoices();
      bool answered = true;
      for (const int64_t id : ids) {
        const std::string status = status_of(id);
        answered &= status != "pending" && status != "Unknown" && !status.starts_with("Error");
      }
      if (answered) return run;
    }
    return bound + 1;
  }

  SlowAgency agency_;
};

// Every send outlasts the client's time-out; the agency registers the record each time. The
// second run asks the agency's query and stores the record as accepted, without sending it
// again. The control: an agency that answers in time, one run.
TEST_F(AwaitedRecords, ARecordTheAgencyRegisteredUnansweredIsKnownAtTheNextCycle) {
  struct Case {
    const char* name;
    bool slow;
    int runs;
    int sends;
    int queries;
  };
  const Case cases[] = {
      {"answers in time", false, 1, 1, 0},
      {"answers after the client's time-out", true, 2, 1, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sends = agency_.sends();
    const int queries = agency_.queries();
    agency_.set_slow(c.slow);
    const std::string series = "T" + std::to_string(++n);
    const int64_t invoice = append({.series = series}, "HASH" + series);
    const int64_t credit = append({.series = series, .number = "000002", .type = "R1"},
                                  "HASHR" + series);
    EXPECT_EQ(runs_until_answered({invoice, credit}, 4), c.runs);
    EXPECT_EQ(status_of(invoice), "Correcto");
    EXPECT_EQ(status_of(credit), "Correcto");
    EXPECT_EQ(agency_.sends() - sends, 2 * c.sends);
    EXPECT_EQ(agency_.queries() - queries, 2 * c.queries);
    EXPECT_EQ(value("SELECT COUNT(*) FROM aeat_in_flight"), 0);
  }
  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
}

// A record sent without an answer that the agency did not register (the connection broke before
// it came there) is sent again once the query shows the agency does not hold it.
TEST_F(AwaitedRecords, ARecordTheAgencyDoesNotHoldIsSentAgainAfterTheQuery) {
  const int64_t id = append({}, "HASH1");
  stand_in_->script({{.status = 200, .drop = true}});
  queue().process_pending_invoices();
  ASSERT_EQ(status_of(id), "pending");
  EXPECT_EQ(runs_until_answered({id}, 1), 1);
  EXPECT_EQ(status_of(id), "Correcto");
  EXPECT_EQ(agency_.queries(), 1);
  EXPECT_EQ(agency_.sends(), 1);
}

// A deposit's annulment and a rectificative answered with a fault: the billing rule waits on
// them, so the next run sends them again and stores the agency's answer. The control: an invoice the rule does not wait on keeps its fault until the user resends it.
TEST_F(AwaitedRecords, ARecordTheRuleWaitsOnAnsweredWithAFaultIsSentAgain) {
  const int64_t deposit = append({.series = "D"}, "HASHD");
  const int64_t plain = append({.series = "P"}, "HASHP");
  ASSERT_EQ(runs_until_answered({deposit, plain}, 1), 1);

  models::Invoice annul = make_invoice({.series = "D", .type = "ANUL"});
  annul.environment = "preproduction";
  const int64_t annulment = store().save_invoice(annul, "HASHND", "HASHP");
  const int64_t credit =
      append({.series = "R", .number = "000001", .type = "R1"}, "HASHR");
  const int64_t later = append({.series = "P", .number = "000002"}, "HASHP2");
  stand_in_->script({StandInAnswer::fault("fault_4102.xml")});
  queue().process_pending_invoices();
  for (const int64_t id : {annulment, credit, later}) EXPECT_EQ(status_of(id), "Error:4102");

  const int sends = agency_.sends();
  EXPECT_EQ(runs_until_answered({annulment, credit}, 3), 1);
  EXPECT_EQ(status_of(annulment), "Correcto");
  EXPECT_EQ(status_of(credit), "Correcto");
  EXPECT_EQ(value("SELECT annulled FROM invoices WHERE id = ?", {deposit}), 1);
  EXPECT_EQ(agency_.sends() - sends, 2);
  EXPECT_EQ(status_of(later), "Error:4102");

  EXPECT_EQ(stand_in_->schema_failures(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::services::testing
