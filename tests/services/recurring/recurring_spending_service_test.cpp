/*
 * Checks recurring spending templates from their JSON form through storage to generation.
 * Generation hands a payload to a callable that stands for the spending service, so the tests
 * decide whether it accepts, refuses or throws, and can inspect what it was given. A template's
 * dates move only when the callable reports success. Today comes either from a faked clock or from
 * a date passed to the run, which keeps the expected dates fixed.
 */
#include "services/recurring/recurring_spending_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "services/recurring/calendar_dates.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/datetime.h"

namespace qv::services {
namespace {

using std::chrono::year_month_day;

class RecurringSpendings : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_shared<StorageService>((root() / "invoices.db").string());
    service_ = std::make_unique<RecurringSpendingService>(store_);
  }
  // The service is released before the store it was built on, and both before the base class tears
  // down.
  void TearDown() override {
    service_.reset();
    store_.reset();
    IsolatedTest::TearDown();
  }

  // Day 31 is the default, so next dates show what happens in shorter months. Keys in `extra`
  // replace those set here.
  int64_t add(const std::string& name, const std::string& next, json data, json extra = {}) {
    json map = {{"name", name},
                {"schedule_type", "monthly"},
                {"day_of_month", 31},
                {"next_generation_date", next},
                {"template_data", std::move(data)}};
    // The default `extra` is a JSON null, not an empty object, and `update` throws on anything but
    // an object.
    if (extra.is_object()) map.update(extra);
    return service_->create_recurring(RecurringSpending::from_dict(map));
  }

  RecurringSpending stored(int64_t id) { return *service_->get_recurring(id); }

  // A spending service that records the payloads and answers as told.
  CreateSpending recorder(std::vector<json>& payloads, json answer = {{"ok", true}, {"id", 7}}) {
    // `payloads` is held by reference and must outlive the returned callable; the answer is copied
    // into it.
    return [&payloads, answer](const json& payload) {
      payloads.push_back(payload);
      return answer;
    };
  }

  std::shared_ptr<StorageService> store_;
  std::unique_ptr<RecurringSpendingService> service_;
};

TEST(RecurringSpendingRecord, MapsReadAndWrite) {
  const RecurringSpending empty = RecurringSpending::from_dict(json::object());
  EXPECT_FALSE(empty.id || empty.custom_days || empty.next_generation_date ||
               empty.last_generated_date);
  EXPECT_EQ(empty.schedule_type, "monthly");
  EXPECT_EQ(empty.day_of_month, 1);
  EXPECT_TRUE(empty.is_active);
  EXPECT_EQ(empty.template_data, json::object());

  const json map = {{"id", 4},
                    {"name", "Luz"},
                    {"supplier_nif", "B1"},
                    {"schedule_type", "custom"},
                    {"custom_days", 10},
                    {"day_of_month", 5},
                    {"next_generation_date", "2025-03-31"},
                    {"last_generated_date", "2025-02-28"},
                    {"is_active", false},
                    {"template_data", {{"base", 10}}},
                    {"created_at", "2025-01-01 00:00:00"},
                    {"store_id", "x"}};
  // `created_at` and `store_id` are not part of the record and disappear, and `is_active` changes
  // from false to 0. Mapping the result once more, below, must change nothing further.
  const json back = RecurringSpending::from_dict(map).to_dict();
  EXPECT_EQ(
      back.dump(),
      R"({"id":4,"name":"Luz","supplier_nif":"B1","schedule_type":"custom","custom_days":10,)"
      R"("day_of_month":5,"next_generation_date":"2025-03-31","last_generated_date":"2025-02-28",)"
      R"("is_active":0,"template_data":{"base":10}})");
  EXPECT_EQ(RecurringSpending::from_dict(back).to_dict(), back);
  // The two dates treat an empty string differently: the next date keeps it as it is, while the
  // last date turns it into null.
  const RecurringSpending blank =
      RecurringSpending::from_dict({{"next_generation_date", ""}, {"last_generated_date", ""}});
  EXPECT_EQ(blank.to_dict()["next_generation_date"], "");
  EXPECT_TRUE(blank.to_dict()["last_generated_date"].is_null());
  // A day that does not exist, a date with a time, and a day-first date.
  for (const char* bad : {"2025-02-30", "2025-03-31 10:00:00", "31/03/2025"}) {
    EXPECT_THROW(RecurringSpending::from_dict({{"next_generation_date", bad}}),
                 std::invalid_argument)
        << bad;
  }
}

TEST_F(RecurringSpendings, TemplatesAreStoredChangedCancelledAndDeleted) {
  const int64_t id = add("Luz", "2025-02-01", {{"base", 50}});
  RecurringSpending r = stored(id);
  EXPECT_EQ(r.name, "Luz");
  r.name = "Luz y gas";
  r.last_generated_date = ymd(2025, 1, 1);
  EXPECT_TRUE(service_->update_recurring(r));
  EXPECT_EQ(stored(id).name, "Luz y gas");
  // Clearing the date in the record has to clear it in the database too, so an update also writes
  // empty values.
  r.last_generated_date.reset();
  EXPECT_TRUE(service_->update_recurring(r));
  EXPECT_FALSE(stored(id).last_generated_date);
  RecurringSpending unsaved = r;
  unsaved.id.reset();
  EXPECT_FALSE(service_->update_recurring(unsaved));

  r.custom_days = -1;
  EXPECT_THROW(service_->update_recurring(r), std::invalid_argument);
  EXPECT_THROW(service_->create_recurring(r), std::invalid_argument);

  // A template is due on its date itself, not only after it.
  EXPECT_EQ(service_->get_due_for_generation(ymd(2025, 2, 1)).size(), 1u);
  // Cancelling keeps the row but takes it out of the due list, whatever the date. Deleting removes
  // it, so a second delete finds nothing and answers false.
  EXPECT_TRUE(service_->cancel_recurring(id));
  EXPECT_TRUE(service_->get_due_for_generation(ymd(2030, 1, 1)).empty());
  EXPECT_EQ(service_->get_all_recurring().size(), 1u);
  EXPECT_TRUE(service_->delete_recurring(id));
  EXPECT_FALSE(service_->get_recurring(id));
  EXPECT_FALSE(service_->delete_recurring(id));
}

TEST_F(RecurringSpendings, GenerationOnTheLocalClock) {
  const int64_t id =
      add("Alquiler", "2024-11-30",
          {{"supplier_name", "Casero"}, {"base", 500}, {"vat_amount", 0}, {"total", nullptr}},
          {{"supplier_nif", "B1"}});
  // Noon on 31 January 2025, which is that day on any local clock within twelve hours of UTC.
  const utils::ScopedFakeClock clock(std::chrono::sys_days{ymd(2025, 1, 31)} +
                                     std::chrono::hours{12});
  std::vector<json> payloads;
  // No date is passed, so the run takes today from the faked clock.
  const GenerationRun run = service_->generate_all_due(recorder(payloads));
  EXPECT_EQ(run.generated, 1);
  EXPECT_EQ(run.failed, 0);
  ASSERT_EQ(payloads.size(), 1u);
  // The issue date is today, not the missed 30 November, and the due date is 30 days later: 28
  // days reach 28 February, two more reach 2 March. The null total is left out, whereas a VAT
  // amount of 0 is a real value and is passed on.
  EXPECT_EQ(
      payloads[0].dump(),
      R"({"supplier_nif":"B1","supplier_name":"Casero","invoice_number":"","concept":"","category":"",)"
      R"("base":500,"vat_rate":21.0,"irpf_rate":0.0,"currency":"EUR","issue_date":"2025-01-31",)"
      R"("due_date":"2025-03-02","status":"pending","source":"recurring",)"
      R"("notes":"Generated from: Alquiler","vat_amount":0})");
  const RecurringSpending after = stored(id);
  EXPECT_EQ(after.last_generated_date, ymd(2025, 1, 31));
  // One month on from 31 January, day 31 becomes 28 because February is shorter. The periods
  // missed since November are not made up: there was one spending, and the next run finds nothing
  // due.
  EXPECT_EQ(after.next_generation_date, "2025-02-28");
  EXPECT_EQ(service_->generate_all_due(recorder(payloads)).generated, 0);
}

TEST_F(RecurringSpendings, RefusalsAndErrorsKeepTheDates) {
  const int64_t refused = add("B", "2025-01-01", {{"base", 0}});
  // This text cannot be read as a number of days, so the payload fails to build and the callable
  // is never reached for C.
  const int64_t broken = add("C", "2025-01-02", {{"due_days", "soon"}});
  const int64_t fine = add("A", "2025-01-03", {{"base", 10}, {"notes", ""}});
  std::vector<json> payloads;
  int calls = 0;
  const CreateSpending service = [&](const json& payload) {
    payloads.push_back(payload);
    // Refuses the first call only, so B must be handled before A for the expectations below to
    // hold.
    return ++calls == 1 ? json{{"ok", false}, {"reason", "amount_required"}}
                        : json{{"ok", true}, {"id", 9}};
  };
  const GenerationRun run = service_->generate_all_due(service, ymd(2025, 2, 10));
  EXPECT_EQ(run.generated, 1);
  EXPECT_EQ(run.failed, 2);
  ASSERT_EQ(run.failures.size(), 2u);
  EXPECT_EQ(run.failures[0], "B: amount_required");
  EXPECT_EQ(run.failures[1].rfind("C: Error generating spending: ", 0), 0u) << run.failures[1];
  // Three templates were due but only B and A reached the callable, so the second payload is A's.
  // Its empty notes were given explicitly and are not replaced by the "Generated from" text.
  EXPECT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1]["notes"], "");
  EXPECT_EQ(stored(refused).next_generation_date, "2025-01-01");
  EXPECT_FALSE(stored(refused).last_generated_date);
  EXPECT_EQ(stored(broken).next_generation_date, "2025-01-02");
  // Counted from the run's date, not from the old due date: one month on from 10 February is
  // March, where day 31 exists.
  EXPECT_EQ(stored(fine).next_generation_date, "2025-03-31");

  // An exception from the callable is caught and becomes a failed result with its text, and the
  // dates stay as they were.
  const GenerationResult thrown = service_->generate_spending(
      stored(refused), [](const json&) -> json { throw std::runtime_error("disk full"); },
      ymd(2025, 2, 10));
  EXPECT_FALSE(thrown.success);
  EXPECT_EQ(thrown.message, "Error generating spending: disk full");
  EXPECT_EQ(stored(refused).next_generation_date, "2025-01-01");
  // A refusal that gives no reason falls back to "create_failed".
  const GenerationResult unanswered = service_->generate_spending(
      stored(refused),
      [](const json&) {
        return json{{"ok", false}};
      },
      ymd(2025, 2, 10));
  EXPECT_EQ(unanswered.message, "create_failed");
}

TEST_F(RecurringSpendings, ConcurrentRunsMakeOneSpending) {
  add("Cuota", "2025-01-01", {{"base", 10}});
  // Atomic because both threads may call the service at the same time.
  std::atomic<int> made = 0;
  const CreateSpending service = [&](const json&) {
    ++made;
    return json{{"ok", true}, {"id", 1}};
  };
  std::thread first([&] { service_->generate_all_due(service, ymd(2025, 1, 15)); });
  std::thread second([&] { service_->generate_all_due(service, ymd(2025, 1, 15)); });
  first.join();
  second.join();
  // Which thread makes the spending is left open; the other must not reach the callable at all,
  // since even a refused second call would raise the count.
  EXPECT_EQ(made.load(), 1);
}

}  // namespace
}  // namespace qv::services
