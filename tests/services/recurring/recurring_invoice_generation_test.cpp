/*
 * Checks how a recurring template turns into an issued invoice, working on stored records
 * throughout. The tests save a monthly template through the fixture, generate from it alone or in
 * a run over what is due, and then look at the result and at what the store holds. The template
 * service and the invoice service work on the same store, so the invoice, the moved dates and the
 * history entry can be checked against each other. A success moves the dates and adds one history
 * entry, while a failure has to leave both as they were.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "models/system_info.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/recurring/calendar_dates.h"
#include "services/recurring/recurring_service.h"
#include "support/forked_workers.h"
#include "utils/clock.h"
#include "utils/sqlite_db.h"

namespace qv::services::invoice_test {
namespace {

using std::chrono::year_month_day;

class RecurringInvoiceGeneration : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    // The customer is looked up by NIF when an invoice is generated, so this record must be stored
    // first. A NIF with no record ends in "Customer not found", as X9 does below.
    store_->save_customer(
        {.nif = CUSTOMER_NIF, .name = "Cliente Peñalara", .address = "Calle Sol 2"});
    recurring_ = std::make_unique<RecurringService>(store_);
    invoices_ = service();
  }

  json content(json items) {
    return {{"issuer",
             {{"name", "Emisora Ñandú S.L."}, {"nif", SPANISH_NIF}, {"address", "Calle Mayor 1"}}},
            {"items", std::move(items)},
            {"invoice_series", "R"}};
  }

  // Returns the template as read back from the store, not as built here, so that it carries the id
  // it was given. The history and date checks look the template up by that id.
  RecurringInvoice add(const std::string& name, json data,
                       const std::string& customer = CUSTOMER_NIF) {
    const int64_t id = recurring_->create_recurring(
        RecurringInvoice::from_dict({{"name", name},
                                     {"customer_nif", customer},
                                     {"schedule_type", "monthly"},
                                     {"day_of_month", 1},
                                     {"next_generation_date", "2025-03-02"},
                                     {"template_data", std::move(data)}}));
    return *recurring_->get_recurring(id);
  }

  GenerationResult generate(const RecurringInvoice& recurring) {
    return recurring_->generate_invoice(recurring, *invoices_, models::SystemInfo{});
  }

  std::unique_ptr<RecurringService> recurring_;
  std::unique_ptr<InvoiceService> invoices_;
};

TEST_F(RecurringInvoiceGeneration, IssuesFromTheContentAndMovesOnePeriodPastToday) {
  const utils::ScopedFakeClock clock(std::chrono::sys_days{ymd(2025, 3, 12)} +
                                     std::chrono::hours{12});
  // The amounts come in three forms: a decimal string, a plain number and a percentage with a
  // decimal comma. A successful issue needs all of them to be readable.
  const RecurringInvoice recurring = add("Office rent", content({{{"description", "Alquiler"},
                                                                  {"quantity", "2.5"},
                                                                  {"unit_price", 100},
                                                                  {"discount", "12,5 %"}}}));
  const GenerationResult result = generate(recurring);
  ASSERT_TRUE(result.success) << result.message;
  const json stored = store_->get_invoice_with_status(*result.id);
  EXPECT_EQ(stored["issue_date"].get<std::string>().substr(0, 10), "2025-03-12");
  EXPECT_EQ(stored["invoice_series"], "R");
  EXPECT_EQ(stored["description"], "Generated from: Office rent");
  const RecurringInvoice after = *recurring_->get_recurring(*recurring.id);
  EXPECT_EQ(after.last_generated_date, ymd(2025, 3, 12));
  // One month on from the faked today, 12 March, with day 1 gives 1 April.
  EXPECT_EQ(after.next_generation_date, "2025-04-01");
  const json history = recurring_->get_history(*recurring.id);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["invoice_id"], *result.id);
}

TEST_F(RecurringInvoiceGeneration, FailuresIssueNothingAndKeepTheDates) {
  const struct {
    const char* name;
    json data;
    std::string customer;
    // Only the start of the expected message: the two "Error ..." cases go on with a detail that
    // the test leaves open.
    std::string message;
  } cases[] = {
      {"no customer", content({{{"unit_price", 1}}}), "X9", "Customer not found: X9"},
      {"no items", content(json::array()), CUSTOMER_NIF, "No items in recurring template"},
      {"unreadable quantity", content({{{"quantity", "two"}}}), CUSTOMER_NIF,
       "Error generating invoice: "},
      {"refused by the issue",
       [&] {
         // The items here are readable, so the content gets past the template stage. The control
         // character in the series is what makes the issue itself refuse, hence "Error creating"
         // where the unreadable quantity gives "Error generating".
         json data = content({{{"unit_price", 1}}});
         data["invoice_series"] = "R\u0001";
         return data;
       }(),
       CUSTOMER_NIF, "Error creating invoice: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecurringInvoice recurring = add(c.name, c.data, c.customer);
    const GenerationResult result = generate(recurring);
    EXPECT_FALSE(result.success) << result.message;
    // `rfind` with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(result.message.rfind(c.message, 0), 0u) << result.message;
    const RecurringInvoice after = *recurring_->get_recurring(*recurring.id);
    EXPECT_EQ(after.next_generation_date, "2025-03-02");
    EXPECT_FALSE(after.last_generated_date);
    EXPECT_TRUE(recurring_->get_history(*recurring.id).empty());
  }
}

TEST_F(RecurringInvoiceGeneration, RunOverEveryDueTemplate) {
  const utils::ScopedFakeClock clock(std::chrono::sys_days{ymd(2025, 3, 12)} +
                                     std::chrono::hours{12});
  EXPECT_EQ(recurring_->generate_all_due(*invoices_, models::SystemInfo{}).generated, 0);
  add("a", content({{{"unit_price", 10}}}));
  add("b", content(json::array()));
  add("c", content({{{"unit_price", 20}}}));
  // b has no items and fails, but a and c are still issued: one failure does not end the run. The
  // failure text is prefixed with the template's name.
  const GenerationRun run = recurring_->generate_all_due(*invoices_, models::SystemInfo{});
  EXPECT_EQ(run.generated, 2);
  EXPECT_EQ(run.failed, 1);
  EXPECT_EQ(run.failures, std::vector<std::string>{"b: No items in recurring template"});
  // a and c have moved on to April, while b kept its date of 2 March, so it is due again and fails
  // again.
  EXPECT_EQ(recurring_->generate_all_due(*invoices_, models::SystemInfo{}).failed, 1);
}

// Three generator processes of two threads each run over the same due templates: each
// template's period is issued once; a second generation from a record read before the first
// is refused.
TEST_F(RecurringInvoiceGeneration, GeneratorProcessesIssueEachDuePeriodOnce) {
  const utils::ScopedFakeClock clock(std::chrono::sys_days{ymd(2025, 3, 12)} +
                                     std::chrono::hours{12});
  std::vector<int64_t> ids;
  for (const char* name : {"a", "b", "c", "d"}) ids.push_back(*add(name, content({{{"unit_price", 10}}})).id);
  qv::testing::run_forked_workers(3, 2, [&](int, int) {
    const GenerationRun run = recurring_->generate_all_due(*invoices_, models::SystemInfo{});
    // An expectation that fails in a forked child is recorded in that child's memory only, so the
    // worker throws instead. A worker that finds a template already taken by another must not
    // count it as failed, or this would throw.
    if (run.failed != 0) throw std::runtime_error(run.failures.front());
  });
  for (const int64_t id : ids) {
    EXPECT_EQ(recurring_->get_history(id).size(), 1u) << id;
    EXPECT_EQ(recurring_->get_recurring(id)->next_generation_date, "2025-04-01");
  }
  // Counts the whole table, one invoice for each of the four templates. This also catches an
  // invoice issued without a history entry, which the loop above would miss.
  const int64_t invoices = store_->with_connection([](utils::sqlite::Connection& conn) {
    return conn.query_value("SELECT COUNT(*) FROM invoices").get<int64_t>();
  });
  EXPECT_EQ(invoices, 4);

  // `read` is passed by const reference and keeps its next date of 2 March, although the first
  // call moves the stored template on to April. The second call therefore asks for a period that
  // is already done.
  const RecurringInvoice read = add("e", content({{{"unit_price", 10}}}));
  ASSERT_TRUE(generate(read).success);
  const GenerationResult again = generate(read);
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.message, "already_generated");
  EXPECT_EQ(recurring_->get_history(*read.id).size(), 1u);
}

}  // namespace
}  // namespace qv::services::invoice_test
