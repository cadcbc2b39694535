/*
 * Tests how payments settle invoices and spendings, from the status rule alone up to the ledger
 * and the recurring forecast. The fixture's helpers create rows in the store, payments() records
 * or deletes payments against them, and the tests read back either the stored rows or the ledger
 * built from them. Dates that affect a result are given explicitly, through an argument, the today
 * filter or a fake clock, wherever a status or payment date is checked against the calendar.
 * Ledger paging is checked by comparing joined pages with the ledger read in one go.
 */
#include "services/collections/payment_service.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>

#include "collections_fixture.h"
#include "utils/clock.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

using namespace std::chrono;

// Status is decided by payment first and by due date second: 21 paid of 121 is partial although
// the due date has passed. A due date equal to today is still pending, and a time after the date
// is ignored. For a negative total the signs are mirrored, so +50 against -121 counts as nothing
// paid and the due date decides.
TEST(PaymentStatus, TotalsPaymentsAndTheDueDateDecide) {
  constexpr year_month_day TODAY = 2026y / 3 / 20;
  struct Case {
    // Amounts are compared in whole cents: 99.999 rounds to 100.00 and settles a total of 100,
    // while 99.994 rounds to 99.99 and leaves it partial.
    double total;
    double paid;
    const char* due;
    const char* expected;
  };
  const Case cases[] = {
      {121.0, 121.0, "", "paid"},
      {121.0, 120.995, "", "paid"},  // both sides in cents
      {121.0, 200.0, "", "paid"},
      {121.0, 21.0, "2026-01-01", "partial"},
      {100.0, 99.999, "", "paid"},
      {100.0, 99.994, "2026-01-01", "partial"},
      {100.0, -10.0, "2026-03-19", "overdue"},  // a reversal larger than what came in
      {121.0, 0.0, "2026-03-19T23:00:00", "overdue"},
      {121.0, 0.0, "2026-03-20", "pending"},
      {121.0, 0.0, "", "pending"},
      {0.0, 0.0, "2026-03-19", "overdue"},  // a zero total is never paid
      {0.0, 0.0, "", "pending"},
      {-121.0, -121.0, "", "paid"},  // a credit note refunded in full
      {-121.0, -50.0, "", "partial"},
      {-121.0, 50.0, "2026-03-01", "overdue"},
      {-50.0, -60.0, "", "paid"},
      {-50.0, 0.0, "", "pending"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PaymentService::derive_status(c.total, c.paid, c.due, TODAY), c.expected)
        << c.total << " " << c.paid << " " << c.due;
  }
}

using testing::CollectionsTest;
using testing::InvoiceShape;

// Amounts arrive as JSON numbers or as typed text with a comma or a point. Whatever is not a
// number, is out of range or rounds to zero cents, such as 0.004, is refused. A negative amount
// needs a reason: a method like sepa_return, or a credit note as its source.
TEST_F(CollectionsTest, RecordedAmountsAreReadOnceAndRefusedWhenNothingOrUnexplained) {
  const int64_t invoice_id = invoice();
  const int64_t credit_note = spending(-30.0);
  struct Case {
    std::string source_type;
    int64_t source_id;
    json amount;
    std::string method;
    json stored;  // null: refused with invalid_amount
  };
  const std::vector<Case> cases = {
      {"invoice", invoice_id, "12,50", "cash", 12.5},
      {"invoice", invoice_id, "12.5", "cash", 12.5},
      {"invoice", invoice_id, 0, "cash", nullptr},
      {"invoice", invoice_id, "0,00", "cash", nullptr},
      {"invoice", invoice_id, "doce", "cash", nullptr},
      {"invoice", invoice_id, 0.004, "cash", nullptr},
      {"invoice", invoice_id, "nan", "cash", nullptr},
      {"invoice", invoice_id, "inf", "cash", nullptr},
      {"invoice", invoice_id, std::numeric_limits<double>::infinity(), "cash", nullptr},
      // Beyond what any book or record field holds.
      {"invoice", invoice_id, 1e308, "cash", nullptr},
      {"invoice", invoice_id, "12345678901234567890", "cash", nullptr},
      {"invoice", invoice_id, 1e12, "cash", nullptr},
      {"invoice", invoice_id, "1E+400", "cash", nullptr},
      {"invoice", invoice_id, "1e309", "cash", nullptr},  // once thrown at, not answered
      {"invoice", invoice_id, "-1e309", "sepa_return", nullptr},
      {"invoice", invoice_id, "1e+-5", "cash", nullptr},
      // One reading: the digits of other scripts as float() reads them.
      {"invoice", invoice_id, "\u0661\u0662,\u0665\u0660", "cash", 12.5},
      {"invoice", invoice_id, true, "cash", nullptr},
      {"invoice", invoice_id, -30, "cash", nullptr},
      {"invoice", invoice_id, -30, "sepa_return", -30.0},
      {"spending", credit_note, -30, "cash", -30.0},  // a credit note's refund
  };
  for (const Case& c : cases) {
    // Counting the rows first proves that a refusal writes nothing, which the answer alone could
    // not show.
    const int64_t before = payment_rows();
    const json answer = payments().record_payment({.source_type = c.source_type,
                                                   .source_id = c.source_id,
                                                   .amount = c.amount,
                                                   .method = c.method});
    if (c.stored.is_null()) {
      json refused = {{"ok", false}, {"reason", "invalid_amount"}};
      // A negative amount the ledger refuses names the row that records money going back.
      if (c.amount == -30) refused["refund"] = {{"amount", -30.0}, {"method", "reversal"}};
      EXPECT_EQ(answer, refused) << c.amount;
      EXPECT_EQ(payment_rows(), before) << c.amount;
      continue;
    }
    ASSERT_EQ(answer["ok"], true) << c.amount;
    // Reads the row back from the store, so the check covers the value kept and not the one
    // answered.
    EXPECT_EQ(store().get_payment(answer["id"].get<int64_t>())["amount"], c.stored) << c.amount;
  }
  // No stored amount is ever NULL or infinite.
  EXPECT_EQ(value("SELECT COUNT(*) FROM payments WHERE amount IS NULL OR abs(amount) > 1e300"), 0);
}

TEST_F(CollectionsTest, ASpendingsStoredStatusFollowsItsPayments) {
  const int64_t id = spending(80.0);
  // Fetches the spending again on every call, so each check sees the status as stored at that
  // moment.
  auto status = [&] { return store().get_spending(id)["status"]; };
  // The payments carry no date, so the service takes it from the clock, which is held at noon on 2
  // April 2026 until the test ends.
  const utils::ScopedFakeClock clock{std::chrono::sys_days{std::chrono::year{2026} / 4 / 2} +
                                     std::chrono::hours{12}};
  const json first =
      payments().record_payment({.source_type = "spending", .source_id = id, .amount = 50});
  EXPECT_EQ(status(), "partial");
  EXPECT_EQ(store().get_payment(first["id"].get<int64_t>())["payment_date"], "2026-04-02");
  // 50 + 30 reaches the total of 80, which turns the stored status from partial to paid.
  const json second =
      payments().record_payment({.source_type = "spending", .source_id = id, .amount = 30});
  EXPECT_EQ(status(), "paid");
  EXPECT_EQ(payments().delete_payment(second["id"].get<int64_t>()), json({{"ok", true}}));
  EXPECT_EQ(status(), "paid");  // deleting leaves the stored copy as it was
  // A mirrored spending keeps the status its own store gave it.
  const int64_t mirrored = spending(10.0);
  mirror("spendings", mirrored);
  payments().record_payment({.source_type = "spending", .source_id = mirrored, .amount = 10});
  EXPECT_NE(store().get_spending(mirrored)["status"], "paid");
}

TEST_F(CollectionsTest, LedgerFiltersAndOrdersBothSides) {
  const int64_t a =
      invoice({.total = 100, .due = "2026-03-01", .number = "1", .issue = "2026-03-05"});
  invoice({.total = 50, .number = "2", .issue = "2026-03-01"});
  const int64_t annulled = invoice({.total = 70, .number = "3", .issue = "2026-03-06"});
  // Set directly in the table, after the invoice was created as an ordinary one.
  exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {annulled});
  const int64_t s = spending(40.0, "2026-03-05");
  const int64_t undated = spending(10.0, "");
  payments().record_payment({.source_type = "invoice", .source_id = a, .amount = 30});
  payments().record_payment({.source_type = "spending", .source_id = s, .amount = 40});

  // Both spendings come out as P-1, so these keys cannot tell them apart; where it matters the
  // source_id is checked as well.
  auto keys = [](const json& rows) {
    std::vector<std::string> out;
    for (const json& row : rows) {
      out.push_back(row["source_type"].get<std::string>() + ":" + row["number"].get<std::string>());
    }
    return out;
  };
  // Passing today fixes the day used for overdue, so the statuses do not depend on when the test
  // runs.
  const json all = payments().get_ledger({{"today", "2026-03-10"}}).entries;
  // Same day: the spending first; undated last; the annulled invoice nowhere.
  EXPECT_EQ(keys(all), (std::vector<std::string>{"spending:P-1", "invoice:A-1", "invoice:A-2",
                                                 "spending:P-1"}));
  // Compares the entire row, so adding, renaming or dropping a ledger field fails here. The
  // invoice fell due on 1 March, yet 30 of 100 paid makes it partial with 70 outstanding.
  EXPECT_EQ(all[1], json({{"source_type", "invoice"},
                          {"source_id", a},
                          {"direction", "in"},
                          {"number", "A-1"},
                          {"counterparty_name", "Cliente"},
                          {"counterparty_nif", "12345678Z"},
                          {"issue_date", "2026-03-05T00:00:00"},
                          {"due_date", "2026-03-01T00:00:00"},
                          {"total", 100.0},
                          {"paid", 30.0},
                          {"outstanding", 70.0},
                          {"status", "partial"},
                          {"store_id", ""},
                          {"mirrored", false}}));
  EXPECT_EQ(all[3]["source_id"], undated);

  struct Case {
    json filters;
    std::vector<std::string> expected;
  };
  // Direction and status must match exactly, and an unknown value gives an empty ledger, not an
  // unfiltered one. The nif filter matches part of the number. An undated spending is dropped by
  // date_from but kept by date_to, which is why it follows A-2 in the last case.
  const std::vector<Case> cases = {
      {{{"direction", "in"}}, {"invoice:A-1", "invoice:A-2"}},
      {{{"direction", "out"}}, {"spending:P-1", "spending:P-1"}},
      {{{"direction", "IN"}}, {}},
      {{{"direction", "both"}}, {}},
      {{{"status", "all"}}, keys(all)},
      {{{"status", "paid"}}, {"spending:P-1"}},
      {{{"status", "Paid"}}, {}},
      {{{"status", "pending"}}, {"invoice:A-2", "spending:P-1"}},
      {{{"nif", "1234"}}, {"invoice:A-1", "invoice:A-2"}},
      {{{"nif", "b876"}}, {}},  // case-sensitive
      {{{"date_from", "2026-03-02"}}, {"spending:P-1", "invoice:A-1"}},
      {{{"date_to", "2026-03-02"}}, {"invoice:A-2", "spending:P-1"}},
  };
  for (const Case& c : cases) {
    json filters = c.filters;
    filters["today"] = "2026-03-10";
    EXPECT_EQ(keys(payments().get_ledger(filters).entries), c.expected) << c.filters;
  }
  // The invoice due on the 1st is overdue on the 10th only while nothing is paid.
  EXPECT_EQ(payments().get_ledger({{"today", "2026-03-10"}, {"status", "overdue"}}).entries,
            json::array());
}

// Makes 18 rows: 14 invoices, a spending for i = 0, 5 and 10, and an undated one. Shared days and
// hours test that the order stays the same from page to page.
TEST_F(CollectionsTest, LedgerPagesAreSlicesOfTheWholeLedger) {
  // Invoices at several times of a few days, spendings on some of them, a third paid.
  for (int i = 0; i < 14; ++i) {
    const std::string day = "2026-03-0" + std::to_string(1 + i % 4);
    const int64_t id = invoice({.total = 100.0 + i,
                                .number = fmt::format("{:06}", i),
                                .issue = day + "T0" + std::to_string(i % 7) + ":00:00"});
    if (i % 3 == 0) {
      payments().record_payment({.source_type = "invoice", .source_id = id, .amount = 100.0 + i});
    }
    if (i % 5 == 0) spending(10.0 + i, day);
  }
  spending(5.0, "");
  const auto ids = [](const json& rows) {
    std::vector<std::string> out;
    for (const json& row : rows) {
      out.push_back(row["source_type"].get<std::string>() + ":" + utils::to_str(row["source_id"]));
    }
    return out;
  };
  for (const json& base : {json::object(), json{{"status", "paid"}}, json{{"direction", "in"}},
                           json{{"date_to", "2026-03-02"}}, json{{"nif", "B8"}}}) {
    SCOPED_TRACE(base.dump());
    const std::vector<std::string> whole = ids(payments().get_ledger(base).entries);
    ASSERT_FALSE(whole.empty());
    // A limit of 1 stops at every boundary, 3 divides the unfiltered 18 rows exactly, and 100 fits
    // everything on one page.
    for (const int limit : {1, 3, 100}) {
      std::vector<std::string> joined;
      for (int offset = 0;; offset += limit) {
        json filters = base;
        filters["offset"] = offset;
        filters["limit"] = std::to_string(limit);  // a text as the page may send it
        const PaymentService::LedgerPage page = payments().get_ledger(filters);
        const std::vector<std::string> slice = ids(page.entries);
        joined.insert(joined.end(), slice.begin(), slice.end());
        // After the sixth page of 3 rows all 18 have been read, so more must be false even though
        // that page is full.
        EXPECT_EQ(page.more, joined.size() < whole.size()) << limit << " " << offset;
        if (!page.more) break;
        // A page that promises more has to be full. This also ends the test if empty pages kept
        // claiming more, which would otherwise loop without end.
        ASSERT_EQ(slice.size(), static_cast<std::size_t>(limit));
      }
      EXPECT_EQ(joined, whole) << limit;
    }
  }
  // Within a day, spendings first, then the invoices by issue time, latest first.
  const json latest = payments().get_ledger({{"date_from", "2026-03-03"}}).entries;
  std::vector<std::string> order;
  for (const json& row : latest) order.push_back(row["issue_date"].get<std::string>());
  // The spending of the 3rd has no time and stands before that day's invoices at 06, 03 and 02
  // hours, but after everything from the 4th.
  EXPECT_EQ(order, (std::vector<std::string>{"2026-03-04T04:00:00", "2026-03-04T03:00:00",
                                             "2026-03-04T00:00:00", "2026-03-03",
                                             "2026-03-03T06:00:00", "2026-03-03T03:00:00",
                                             "2026-03-03T02:00:00"}));
  // An offset past the last row is an ordinary empty page, not an error.
  EXPECT_FALSE(payments().get_ledger({{"offset", 500}, {"limit", 5}}).more);
  EXPECT_TRUE(payments().get_ledger({{"offset", 500}, {"limit", 5}}).entries.empty());
  // Numeric text is accepted as a limit, as used above, but negative, fractional, boolean and NaN
  // values throw instead of being rounded or ignored.
  for (const json& bad : {json(-1), json("tres"), json(1.5), json(true), json(NAN)}) {
    EXPECT_THROW(payments().get_ledger({{"limit", bad}}), std::invalid_argument) << bad;
    EXPECT_THROW(payments().get_ledger({{"offset", bad}}), std::invalid_argument) << bad;
  }
}

// The amount is the template's total, or its base when there is no total key. A total that is
// present but null does not fall back: Nulo has a base of 5 and still gives null. Agua has neither
// and gives null too.
TEST_F(CollectionsTest, ForecastListsActiveTemplatesByNextDate) {
  auto recurring_spending = [&](const std::string& name, const std::string& next, json data,
                                bool active = true) {
    store().save_recurring_spending({{"name", name},
                                     {"schedule_type", "monthly"},
                                     {"next_generation_date", next},
                                     {"is_active", active},
                                     {"template_data", data}});
  };
  recurring_spending("Alquiler", "2026-05-01", {{"total", 121.0}, {"base", 100.0}});
  recurring_spending("Luz", "2026-04-01", {{"base", 100.0}});
  recurring_spending("Agua", "2026-04-01", json::object());
  recurring_spending("Nulo", "2026-04-02", {{"total", nullptr}, {"base", 5.0}});
  // Has the earliest date of all, so it would head the list if inactive templates were not left
  // out.
  recurring_spending("Parado", "2026-01-01", {{"total", 1.0}}, false);
  std::vector<std::pair<std::string, json>> got;
  for (const json& row : payments().get_recurring_forecast()) {
    EXPECT_EQ(row["direction"], "out");
    got.emplace_back(row["name"].get<std::string>(), row["amount"]);
  }
  // Luz was saved before Agua with the same date, so the expected order shows that the name breaks
  // the tie.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, json>>{
                     {"Agua", nullptr}, {"Luz", 100.0}, {"Nulo", nullptr}, {"Alquiler", 121.0}}));
}

}  // namespace
}  // namespace qv::services
