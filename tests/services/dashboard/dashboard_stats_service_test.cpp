/*
 * Fills small stores by hand, asks the dashboard service for its charts answer and checks the
 * JSON: date ranges, tiles, months, customer ranking, receivables, store filter and failure
 * answer. The shorter tests compare with literal figures. The longer ones keep a plain whole-table
 * query beside the service and expect both to agree after rows were inserted, changed, moved or
 * deleted; some of them then remove the kept figures, reopen the store and compare again. The last
 * two look at the query plans and at the error log.
 */
#include "services/dashboard/dashboard_stats_service.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "services/dashboard/dashboard_test_support.h"
#include "services/store/statement_recorder.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/money.h"

namespace qv::services {
namespace {

using testing::DashboardTest;
using testing::ymd;

// Keys come out in the object's own iteration order, so comparing the result with a list checks
// the order of the fields as well as their presence.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// The changes are percentages against the two earlier figures, to one decimal: 250 against 125
// gives 100.0, and 250 against 500 gives -50.0. They are null where the earlier figure is zero or
// negative.
json tile(json value, json previous, json year_ago, json change, json change_year) {
  return {{"value", value},
          {"previous", previous},
          {"year_ago", year_ago},
          {"change", change},
          {"change_year", change_year}};
}

// The former month series: the rows of `table` whose date(issue_date) falls in [first, last]
// and that meet `where` (empty or starting with " AND ") and the store, grouped by
// strftime('%Y-%m') and summed in stored order; the sums rounded to cents, with the counts.
std::map<std::string, std::pair<double, int64_t>> grouped_by_month(
    utils::sqlite::Connection conn, const std::string& table, const std::string& sum,
    const std::string& where, const std::string& first, const std::string& last,
    const std::string& store) {
  // Months without a matching row get no entry here, while the service shows them with zeros, so
  // callers must treat a missing key as zero.
  std::map<std::string, std::pair<double, int64_t>> months;
  // NOT INDEXED keeps the reference reading on the table itself, away from the indexes. The inner
  // ORDER BY id matters because floating-point sums depend on the order of addition. A date that
  // date() cannot read gives NULL, which BETWEEN rejects, so the month key is text in every row
  // returned. The third parameter is bound only when the store clause adds its placeholder; the
  // two conditions on `store` must stay in step.
  for (const json& r :
       conn.execute("SELECT strftime('%Y-%m', issue_date), COALESCE(SUM(" + sum +
                        "), 0), COUNT(*) FROM (SELECT * FROM " + table +
                        " NOT INDEXED WHERE date(issue_date) BETWEEN ? AND ?" + where +
                        (store.empty() ? "" : " AND store_id = ?") + " ORDER BY id) GROUP BY 1",
                    store.empty() ? utils::sqlite::Params{first, last}
                                  : utils::sqlite::Params{first, last, store})
           .rows) {
    // Rounding comes once, after the whole month is summed; rounding the single rows first could
    // move the total by a cent.
    months[r[0].get<std::string>()] = {utils::round2(r[1].get<double>()), r[2].get<int64_t>()};
  }
  return months;
}

// A reference day, the first day of the months it shows and the last, and the store.
struct MonthCase {
  dashboard_stats::Date today;
  std::string first;
  std::string last;
  std::string store;
};

// A reference day, the period whose range ends on it, and the store.
struct RangeCase {
  dashboard_stats::Date today;
  std::string period;
  std::string store;
};

// With no rows stored, the answer still has its full shape: each section is present and filled
// with zeros, so a reader of the JSON needs no special case for a new store.
TEST_F(DashboardTest, EmptyStoreAnswersZerosNullChangesAndFiveEmptyBuckets) {
  const json answer = charts(ymd(2025, 3, 15));
  EXPECT_EQ(keys(answer),
            (std::vector<std::string>{"period", "date_from", "date_to", "previous", "year_ago",
                                      "store_id", "has_expenses", "has_customers", "kpis", "months",
                                      "customers", "receivables", "ok"}));
  EXPECT_EQ(answer["period"], "month");
  EXPECT_EQ(answer["date_from"], "2025-03-01");
  EXPECT_EQ(answer["date_to"], "2025-03-15");
  // The earlier range starts with the previous month and covers as many days as have passed in
  // this one: 15 days of March stand against 1 to 15 February.
  EXPECT_EQ(answer["previous"], json::array({"2025-02-01", "2025-02-15"}));
  EXPECT_EQ(answer["year_ago"], json::array({"2024-03-01", "2024-03-15"}));
  EXPECT_EQ(answer["store_id"], "");
  EXPECT_EQ(answer["has_expenses"], true);
  EXPECT_EQ(answer["ok"], true);

  EXPECT_EQ(keys(answer["kpis"]),
            (std::vector<std::string>{"invoiced", "invoices", "average", "expenses", "result"}));
  // A zero base gives no percentage, so both changes are null rather than 0 or an infinite value.
  EXPECT_EQ(answer["kpis"]["invoices"], tile(0, 0, 0, nullptr, nullptr));
  // The JSON library compares numbers by value, so 0 == 0.0 holds there. Only the dumped text
  // tells an integer from a floating-point zero, which is why dump() is compared wherever the
  // written form matters.
  EXPECT_EQ(answer["kpis"]["average"].dump(),
            tile(0.0, 0.0, 0.0, nullptr, nullptr).dump());  // 0.0, not 0
  EXPECT_EQ(answer["kpis"]["result"].dump(), tile(0.0, 0.0, 0.0, nullptr, nullptr).dump());

  const json& months = answer["months"];
  // The size is asserted, not just expected, because the lines below index up to entry 11.
  ASSERT_EQ(months.size(), 12u);
  // The oldest month comes first: with a reference day in March 2025 the twelve entries run from
  // 2024-04 to 2025-03, each beside the same month a year before.
  EXPECT_EQ(months[0].dump(), json({{"key", "2024-04"},
                                    {"net", 0.0},
                                    {"count", 0},
                                    {"prev_key", "2023-04"},
                                    {"prev_net", 0.0},
                                    {"partial", false},
                                    {"expenses", 0.0},
                                    {"result", 0.0}})
                                  .dump());
  EXPECT_EQ(months[11]["key"], "2025-03");
  EXPECT_EQ(months[11]["prev_key"], "2024-03");
  // Only the month that holds the reference day is marked as partial; on 15 March that is the last
  // entry, index 11.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(months[i]["partial"], i == 11);

  // With nobody to fold, the net under "other" is an integer 0 while its share is 0.0. The dump
  // pins that difference.
  EXPECT_EQ(answer["customers"].dump(), json({{"top", json::array()},
                                              {"total", 0},
                                              {"other", {{"net", 0}, {"count", 0}, {"pct", 0.0}}}})
                                            .dump());
  json buckets = json::array();
  // The five buckets are listed even when empty, and in this fixed order, since the comparison is
  // on an array.
  for (const char* key : {"not_due", "d30", "d60", "d90", "older"}) {
    buckets.push_back({{"key", key}, {"amount", 0.0}, {"count", 0}, {"pct", 0.0}});
  }
  EXPECT_EQ(answer["receivables"].dump(), json({{"total", 0.0},
                                                {"overdue", 0.0},
                                                {"overdue_pct", 0.0},
                                                {"count", 0},
                                                {"buckets", buckets},
                                                {"credit", 0.0},
                                                {"net", 0.0}})
                                              .dump());
}

// The period name is matched exactly, case included: "Year" is not "year" and is answered as a
// month. The answer reports the period it used, not the one asked for.
TEST_F(DashboardTest, PeriodOtherThanTheThreeCountsAsMonth) {
  struct Case {
    std::string period;
    std::string used;
    std::string date_from;
    json previous;
    json year_ago;
  };
  // The previous range is counted in days elapsed, the year-ago range by calendar date. For the
  // quarter, 1 January to 29 February 2024 is 31 + 29 = 60 days, and 60 days from 1 October end on
  // 29 November (31 + 29). The year-ago end keeps month and day and falls back to 28 February, as
  // 2023 has no 29th.
  const Case cases[] = {
      {"", "month", "2024-02-01", {"2024-01-01", "2024-01-29"}, {"2023-02-01", "2023-02-28"}},
      {"Year", "month", "2024-02-01", {"2024-01-01", "2024-01-29"}, {"2023-02-01", "2023-02-28"}},
      {"week", "month", "2024-02-01", {"2024-01-01", "2024-01-29"}, {"2023-02-01", "2023-02-28"}},
      {"quarter",
       "quarter",
       "2024-01-01",
       {"2023-10-01", "2023-11-29"},
       {"2023-01-01", "2023-02-28"}},
      // counted in days: the 60th day of 2023 is 1 March
      {"year", "year", "2024-01-01", {"2023-01-01", "2023-03-01"}, {"2023-01-01", "2023-02-28"}},
  };
  // 29 February: the year-ago range ends on 28 February
  for (const Case& c : cases) {
    const json answer = charts(ymd(2024, 2, 29), c.period);
    EXPECT_EQ(answer["period"], c.used) << c.period;
    EXPECT_EQ(answer["date_from"], c.date_from) << c.period;
    EXPECT_EQ(answer["date_to"], "2024-02-29") << c.period;
    EXPECT_EQ(answer["previous"], c.previous) << c.period;
    EXPECT_EQ(answer["year_ago"], c.year_ago) << c.period;
  }
}

// On the first day of a quarter each of the three ranges shrinks to a single day. The rows of 1000
// lie one day past the end of their range, so an end that is off by one day would show at once in
// the tile.
TEST_F(DashboardTest, FirstDayOfThePeriodComparesOneDayWithOneDay) {
  add_invoice({.date = "2040-01-01", .subtotal = 80});
  add_invoice({.date = "2040-01-02", .subtotal = 1000});
  add_invoice({.date = "2039-10-01", .subtotal = 40});
  add_invoice({.date = "2039-10-02", .subtotal = 1000});
  add_invoice({.date = "2039-01-01", .subtotal = 100});
  const json answer = charts(ymd(2040, 1, 1), "quarter");
  EXPECT_EQ(answer["date_from"], answer["date_to"]);
  EXPECT_EQ(answer["previous"], json::array({"2039-10-01", "2039-10-01"}));
  EXPECT_EQ(answer["year_ago"], json::array({"2039-01-01", "2039-01-01"}));
  // 80 against 40 is +100 %, and 80 against 100 is -20 %.
  EXPECT_EQ(answer["kpis"]["invoiced"], tile(80.0, 40.0, 100.0, 100.0, -20.0));
  // the month entry holds the whole month, days after the reference day included
  EXPECT_EQ(answer["months"][11]["key"], "2040-01");
  // 80 + 1000: the month chart does not stop at the reference day as the tiles do.
  EXPECT_EQ(answer["months"][11]["net"], 1080.0);
}

// Holds one set of rows for the tests on tiles and months. Each range gets rows inside it, rows
// just past its end and, for the current one, rows that must not count at all. The odd amounts
// (999, 777) make a wrongly counted row easy to recognise in a failing total.
class DashboardTilesTest : public DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    // current range 2025-03-01 .. 03-15
    add_invoice({.date = "2025-03-02", .subtotal = 100});
    // A time of day after the date does not take the row out of its day.
    add_invoice({.date = "2025-03-10T09:30:00", .subtotal = 200});
    // A credit note lowers the sum and still counts as an invoice: 100 + 200 - 50 = 250 over 3
    // invoices.
    add_invoice({.date = "2025-03-12", .subtotal = -50, .vat = -10.5, .type = "R1"});
    // The annulled flag alone excludes this row, as its type is left at the default; the two rows
    // that follow are excluded by their type alone. Each rule is therefore tested apart from the
    // others.
    add_invoice({.date = "2025-03-05", .subtotal = 999, .annulled = 1});
    add_invoice({.date = "2025-03-05", .subtotal = 999, .type = "SEED-A"});
    add_invoice({.date = "2025-03-05", .subtotal = 999, .type = "ANUL"});
    // date() cannot read day/month/year text and gives NULL, so this row belongs to no range and
    // no month.
    add_invoice({.date = "05/03/2025", .subtotal = 777});
    // Counts in the March entry of the months (250 + 400 = 650) but not in the tiles, which end on
    // 15 March.
    add_invoice({.date = "2025-03-20", .subtotal = 400});  // after the reference day
    // previous range 2025-02-01 .. 02-15
    add_invoice({.date = "2025-02-15", .subtotal = 125});
    // Left out of the previous range, which ends on 15 February, yet part of the February entry:
    // 125 + 1000 = 1125.
    add_invoice({.date = "2025-02-16", .subtotal = 1000});  // past the cut
    // year-ago range 2024-03-01 .. 03-15
    add_invoice({.date = "2024-03-15 18:00:00", .subtotal = 500});
    // One day after the year-ago range: the tile compares with 500, the month entry with 500 + 60
    // = 560.
    add_invoice({.date = "2024-03-16", .subtotal = 60});

    // Against the tiles, only the first two spendings count: 50 now and 300 before. The 20 falls
    // after the February cut and reaches just the month entry (320). The 7 lies past the year-ago
    // range and before the twelve months shown, so it appears nowhere.
    add_spending("2025-03-03", 50);
    add_spending("2025-02-10", 300);
    add_spending("2025-02-20", 20);
    add_spending("2024-03-20", 7);
  }
};

// Checks the five tiles on the rows of the fixture. Result is invoiced less expenses in each
// range: 250 - 50 = 200, 125 - 300 = -175 and 500 - 0 = 500.
TEST_F(DashboardTilesTest, TilesCompareTheRangesUnderTheStatisticsRowRules) {
  const json kpis = charts(ymd(2025, 3, 15))["kpis"];
  EXPECT_EQ(kpis["invoiced"], tile(250.0, 125.0, 500.0, 100.0, -50.0));
  EXPECT_EQ(kpis["invoices"], tile(3, 1, 1, 200.0, 200.0));
  // 250 / 3 is 83.33, which is 33.3 % below 125 and 83.3 % below 500. Unlike the count, the
  // average is rounded to cents.
  EXPECT_EQ(kpis["average"], tile(83.33, 125.0, 500.0, -33.3, -83.3));
  // The year-ago expenses are zero, hence the null change; (50 - 300) / 300 gives -83.3 for the
  // other.
  EXPECT_EQ(kpis["expenses"], tile(50.0, 300.0, 0.0, -83.3, nullptr));
  // a negative earlier result is no base, even for a positive current one
  EXPECT_EQ(kpis["result"], tile(200.0, -175.0, 500.0, nullptr, -60.0));
}

TEST_F(DashboardTilesTest, MonthsSetEachMonthBesideTheSameMonthAYearEarlier) {
  const json months = charts(ymd(2025, 3, 15))["months"];
  ASSERT_EQ(months.size(), 12u);
  // The invoice of 20 March is in this entry, so net and count are 650 and 4 where the tiles show
  // 250 and 3. The result follows the entry's own figures: 650 - 50 = 600.
  EXPECT_EQ(months[11], (json{{"key", "2025-03"},
                              {"net", 650.0},
                              {"count", 4},
                              {"prev_key", "2024-03"},
                              {"prev_net", 560.0},
                              {"partial", true},
                              {"expenses", 50.0},
                              {"result", 600.0}}));
  EXPECT_EQ(months[10]["key"], "2025-02");
  EXPECT_EQ(months[10]["net"], 1125.0);
  EXPECT_EQ(months[10]["count"], 2);
  EXPECT_EQ(months[10]["expenses"], 320.0);
  // 1125 - 320: both sides take the whole of February, not just the days up to the 15th.
  EXPECT_EQ(months[10]["result"], 805.0);
  // January has no rows and still takes its place in the list, so the position of a month depends
  // only on the reference day.
  EXPECT_EQ(months[9]["key"], "2025-01");
  EXPECT_EQ(months[9]["net"], 0.0);
  EXPECT_EQ(months[9]["count"], 0);
  EXPECT_EQ(months[0]["key"], "2024-04");
  EXPECT_EQ(months[0]["expenses"], 0.0);  // the spending of 2024-03 lies before the shown months
}

// The last argument turns the finance part off. Its fields are then missing altogether, not null
// or zero, and the two flags let a reader tell "not shown" from "nothing there". The sales figures
// stay the same.
TEST_F(DashboardTilesTest, WithoutFinanceTheFinanceFiguresAreLeftOut) {
  const json answer = charts(ymd(2025, 3, 15), "month", "", false);
  EXPECT_EQ(answer["has_expenses"], false);
  EXPECT_EQ(answer["has_customers"], false);
  EXPECT_FALSE(answer.contains("customers"));
  EXPECT_FALSE(answer.contains("receivables"));
  EXPECT_EQ(keys(answer["kpis"]), (std::vector<std::string>{"invoiced", "invoices", "average"}));
  EXPECT_EQ(keys(answer["months"][11]),
            (std::vector<std::string>{"key", "net", "count", "prev_key", "prev_net", "partial"}));
  EXPECT_EQ(answer["kpis"]["invoiced"]["value"], 250.0);
  EXPECT_EQ(answer["ok"], true);
}

// Customers C101 to C110 invoice 100 to 1000, which makes 5500 in all. Eight are listed from the
// largest down, and the remaining two are summed under "other".
TEST_F(DashboardTest, TenCustomersListTheEightLargestAndFoldTheRest) {
  for (int i = 1; i <= 10; ++i) {
    const std::string nif = "C" + std::to_string(100 + i);
    add_invoice({.date = "2025-03-03",
                 .subtotal = 100.0 * i,
                 .nif = nif,
                 .name = i == 10 ? json("") : json("Cliente " + std::to_string(i))});
  }
  // With 5000 this customer would lead the ranking if the range let February in.
  add_invoice({.date = "2025-02-28", .subtotal = 5000, .nif = "C999"});  // outside the range
  const json customers = charts(ymd(2025, 3, 15))["customers"];
  ASSERT_EQ(customers["top"].size(), 8u);
  // without a stored name the customer shows its tax ID
  EXPECT_EQ(
      customers["top"][0],
      (json{{"name", "C110"}, {"nif", "C110"}, {"net", 1000.0}, {"count", 1}, {"pct", 18.2}}));
  // The eighth of the list is the one with 300; those with 200 and 100 are folded.
  EXPECT_EQ(customers["top"][7]["nif"], "C103");
  EXPECT_EQ(customers["top"][7]["name"], "Cliente 3");
  // The total counts the folded customers too, not just the eight listed.
  EXPECT_EQ(customers["total"], 10);
  // 100 + 200 = 300, and 300 of 5500 is 5.45 %, shown as 5.5. The shares refer to all ranked
  // customers, so the 1000 on top is 18.2 %.
  EXPECT_EQ(customers["other"], (json{{"net", 300.0}, {"count", 2}, {"pct", 5.5}}));
}

// The group key is the trimmed tax ID or, when that is blank or null, the trimmed name. The halves
// and quarters are exact in binary, so three groups reach exactly 1.0 and the order among them
// rests on the key alone.
TEST_F(DashboardTest, CustomersGroupByTrimmedTaxIdOrNameAndCreditNotesCancel) {
  add_invoice({.date = "2025-03-01", .subtotal = 0.5, .nif = " B22 ", .name = "Alfa SL"});
  add_invoice({.date = "2025-03-02", .subtotal = 0.5, .nif = "B22", .name = "Zeta SL"});
  add_invoice({.date = "2025-03-03", .subtotal = 0.25, .nif = "", .name = "  Nombre  "});
  add_invoice({.date = "2025-03-04", .subtotal = 0.75, .nif = nullptr, .name = "Nombre"});
  // Same name as the two rows before, but it has a tax ID, so it forms a customer of its own.
  add_invoice({.date = "2025-03-05", .subtotal = 1, .nif = "X1", .name = "Nombre"});
  add_invoice({.date = "2025-03-06", .subtotal = 100, .nif = "Z9", .name = "Devuelto"});
  // Brings Z9 to a net of zero. A customer whose net is not positive is left out of the list and
  // of its total, which is why 3 customers remain and not 4.
  add_invoice({.date = "2025-03-07", .subtotal = -100, .type = "R1", .nif = "Z9"});
  const json answer = charts(ymd(2025, 3, 15));
  // equal nets in ascending order of the group key; each a third of the whole
  EXPECT_EQ(
      answer["customers"],
      (json{{"top",
             {{{"name", "Zeta SL"}, {"nif", "B22"}, {"net", 1.0}, {"count", 2}, {"pct", 33.3}},
              {{"name", "Nombre"}, {"nif", ""}, {"net", 1.0}, {"count", 2}, {"pct", 33.3}},
              {{"name", "Nombre"}, {"nif", "X1"}, {"net", 1.0}, {"count", 1}, {"pct", 33.3}}}},
            {"total", 3},
            {"other", {{"net", 0}, {"count", 0}, {"pct", 0.0}}}}));
  // the credit note and its invoice still count in the tiles
  EXPECT_EQ(answer["kpis"]["invoices"]["value"], 7);
  // 1 + 1 + 1 + 100 - 100: the pair cancels in the sum but adds two to the number of invoices.
  EXPECT_EQ(answer["kpis"]["invoiced"]["value"], 3.0);
}

// Each row differs in its store: T1, T2, none and lower-case t1. The store code is compared
// exactly, so "T1" must not pick up the row of "t1", and an empty code means every store,
// including rows that have none.
TEST_F(DashboardTest, StoreCodeNarrowsEveryFigureAndIsEchoed) {
  // The id is kept because the payment further down must refer to this invoice.
  const int64_t own = add_invoice({.date = "2025-03-02", .subtotal = 100, .store = "T1"});
  add_invoice({.date = "2025-03-02", .subtotal = 40, .nif = "B2", .store = "T2"});
  add_invoice({.date = "2025-03-02", .subtotal = 10, .nif = "B3"});
  add_invoice({.date = "2025-03-03", .subtotal = 10, .nif = "B4", .store = "t1"});
  add_spending("2025-03-04", 30, "T1");
  add_spending("2025-03-04", 70, "T2");
  add_payment(own, 21);

  const json t1 = charts(ymd(2025, 3, 15), "month", "T1");
  EXPECT_EQ(t1["store_id"], "T1");
  EXPECT_EQ(t1["kpis"]["invoiced"]["value"], 100.0);
  EXPECT_EQ(t1["kpis"]["expenses"]["value"], 30.0);
  EXPECT_EQ(t1["months"][11]["net"], 100.0);
  EXPECT_EQ(t1["months"][11]["expenses"], 30.0);
  EXPECT_EQ(t1["customers"]["total"], 1);
  EXPECT_EQ(t1["receivables"]["total"], 100.0);  // 121 less the payment of 21
  EXPECT_EQ(t1["receivables"]["count"], 1);

  // Without a store the figures add up over all rows: 100 + 40 + 10 + 10 = 160 invoiced and 30 +
  // 70 = 100 spent.
  const json all = charts(ymd(2025, 3, 15));
  EXPECT_EQ(all["kpis"]["invoiced"]["value"], 160.0);
  EXPECT_EQ(all["kpis"]["expenses"]["value"], 100.0);
  EXPECT_EQ(all["customers"]["total"], 4);
  EXPECT_EQ(all["receivables"]["count"], 4);

  // A code that no row carries is no error; the answer is the same as for an empty store.
  const json none = charts(ymd(2025, 3, 15), "month", "NONE");
  EXPECT_EQ(none["kpis"]["invoices"]["value"], 0);
  EXPECT_EQ(none["months"][11]["net"], 0.0);
  EXPECT_EQ(none["customers"]["total"], 0);
  EXPECT_EQ(none["receivables"]["count"], 0);
}

// Here the service is called directly and without a day, so the date has to come from the clock,
// which is held at 29 February 2044. The fake clock must exist before the call and stay in scope
// during it.
TEST_F(DashboardTest, ReferenceDayDefaultsToTheLocalDateOfTheClock) {
  // noon UTC falls on the same calendar day in every zone the machine can be set to
  utils::ScopedFakeClock clock(std::chrono::sys_days{ymd(2044, 2, 29)} + std::chrono::hours(12));
  // Dated on the last day of the year-ago range, so it is counted only if the leap day was moved
  // back to the 28th.
  add_invoice({.date = "2043-02-28", .subtotal = 90});
  const json answer = DashboardStatsService(store()).charts("year");
  EXPECT_EQ(answer["date_to"], "2044-02-29");
  EXPECT_EQ(answer["year_ago"], json::array({"2043-01-01", "2043-02-28"}));
  EXPECT_EQ(answer["kpis"]["invoiced"]["year_ago"], 90.0);
}

// Every stored issue date counts in the ranges its date() falls in, as a whole-table reading
// would count it: times, offsets, day numbers, text that reads no date.
TEST_F(DashboardTest, EveryStoredIssueDateCountsWhereItsDateFalls) {
  // In UTC the two offsets move back across midnight: 01:00+03:00 on 16 March is 22:00 on the
  // 15th, and 00:30+02:00 on 16 February is 22:30 on the 15th. The day number 2460749.5 is
  // midnight of 15 March 2025, and date() reads it as a number or as text. A trailing space is
  // accepted; a leading space and "2025-3-5" are not, and give NULL.
  const std::vector<json> dates = {"2025-03-05",
                                   "2025-03-15T23:59:59",
                                   "2025-03-16T01:00:00+03:00",
                                   "2025-02-16T00:30:00+02:00",
                                   "2025-02-31",
                                   "2025-03-05 ",
                                   " 2025-03-05",
                                   2460749.5,
                                   "2460749.5",
                                   "2024-03-15 18:00:00",
                                   "2025-3-5",
                                   "now",
                                   nullptr};
  // The amounts double from row to row (1, 2, 4, ...), so every sum stands for exactly one set of
  // rows, and a wrong total tells which dates were misread. The sums are also exact, so they can
  // be compared without rounding.
  double subtotal = 1;
  for (const json& date : dates) {
    add_invoice({.date = date, .subtotal = subtotal});
    // The same dates and amounts go into the spendings, so both tables are held to the same
    // reading of dates.
    exec("INSERT INTO spendings (issue_date, base) VALUES (?, ?)", {date, subtotal});
    subtotal *= 2;
  }
  // The reference needs no rule on type, annulment or store, because the rows above leave all of
  // those at their defaults. Table and column names are joined into the text, as SQL can bind only
  // values.
  auto former = [&](const std::string& table, const std::string& column, const char* first,
                    const char* last) {
    return value("SELECT COALESCE(SUM(" + column + "), 0) FROM " + table +
                     " NOT INDEXED WHERE date(issue_date) BETWEEN ? AND ?",
                 {first, last})
        .get<double>();
  };
  const json answer = charts(ymd(2025, 3, 15));
  const json& invoiced = answer["kpis"]["invoiced"];
  const json& expenses = answer["kpis"]["expenses"];
  EXPECT_EQ(invoiced["value"], former("invoices", "subtotal", "2025-03-01", "2025-03-15"));
  EXPECT_EQ(invoiced["previous"], former("invoices", "subtotal", "2025-02-01", "2025-02-15"));
  EXPECT_EQ(invoiced["year_ago"], former("invoices", "subtotal", "2024-03-01", "2024-03-15"));
  EXPECT_EQ(expenses["value"], former("spendings", "base", "2025-03-01", "2025-03-15"));
  EXPECT_EQ(expenses["previous"], former("spendings", "base", "2025-02-01", "2025-02-15"));
  EXPECT_EQ(answer["months"][11]["net"],
            former("invoices", "subtotal", "2025-03-01", "2025-03-31"));
  EXPECT_EQ(answer["months"][11]["expenses"],
            former("spendings", "base", "2025-03-01", "2025-03-31"));
  // No row names a customer of its own, so they all fall into one group, and its net must equal
  // the whole invoiced sum of the range.
  EXPECT_EQ(answer["customers"]["top"][0]["net"],
            former("invoices", "subtotal", "2025-03-01", "2025-03-15"));
  // The day number, the times and the offsets land in the current range.
  EXPECT_EQ(invoiced["value"], 1.0 + 2 + 4 + 32 + 128 + 256);
}

// The two years of months answer what grouping the reportable rows by strftime('%Y-%m') over
// the window's date() range answered, sums in stored order to the bit, on every path the kept
// figures take: rows added in order, rows changed, annulled or removed after (stale periods),
// a row stored before others (late), and values their state cannot follow (read from the rows).
TEST_F(DashboardTest, MonthsAnswerAsTheRowsGroupedByMonth) {
  // The date is kept as JSON because the rows mix text, a day number and null; each is bound with
  // its own type, and SQLite stores what it is given.
  struct Row {
    json date;
    json subtotal;
    std::string type = "F1";
    int annulled = 0;
    std::string store;
  };
  const Row rows[] = {
      {"2026-05-31", 0.1},
      {"2026-05-31", 0.2, "F1", 0, "S1"},
      {"2026-05-31", 0.7},
      {"2026-06-01", 10.0, "F1", 0, "S1"},
      {"2026-05-31T23:30:00-02:00", 1.25},                // June in UTC, as date() reads it
      {"2026-06-01T00:30:00+02:00", 2.5, "F1", 0, "S2"},  // May
      {"2026-02-29", 3.3},  // days past the month's end: where date() reads them
      {"2026-04-31", 4.4},
      {"2026-06-30 23:59:59", 5.5},
      {"2026-05-15", 1000.0, "F1", 1},
      {"2026-05-15", 2000.0, "ANUL"},
      {"2026-05-15", 3000.0, "SEED"},
      {"2026-05-20", -40.1, "R1", 0, "S1"},
      {"2026-05-20", -0.3, "R4"},
      {2461200.5, 6.6},  // a day number
      {nullptr, 7.7},
      {"junio", 8.8},
      {"2025-06-30", 9.9},
      {"2025-07-01", 11.1, "F2"},
      {"2039-12-31", 12.3},
      {"2040-01-31", 13.2, "F1", 0, "S2"},
      {"2040-02-01", 14.1},
      {"2040-02-29", 15.0},
      {"2041-01-01T00:00:00", 16.9, "F1", 0, "S2"},
  };
  // The hash is made from the number of rows stored so far (h0, h1, ...). As nothing is deleted
  // inside the loop, each row gets a different one.
  for (const Row& r : rows) {
    exec(
        "INSERT INTO invoices (issue_date, invoice_type, subtotal, total_vat, total_amount, "
        "annulled, store_id, hash_value) VALUES (?, ?, ?, 0, ?, ?, ?, ?)",
        {r.date, r.type, r.subtotal, r.subtotal, r.annulled, r.store,
         "h" + std::to_string(value("SELECT COUNT(*) FROM invoices").get<int64_t>())});
  }
  // A row stored before others, one changed, one annulled later, one removed, one whose
  // subtotal is text.
  exec(
      "INSERT INTO invoices (id, issue_date, invoice_type, subtotal, annulled, store_id, "
      "hash_value) VALUES (0, '2026-06-10', 'F1', 0.15, 0, 'S1', 'h-late')");
  // These statements change rows that are already stored, so figures kept at insertion have to
  // follow. The amounts 14.1 and 13.2 each occur once in the list and serve as the row's key.
  exec("UPDATE invoices SET subtotal = 0.35 WHERE issue_date = '2026-06-30 23:59:59'");
  exec("UPDATE invoices SET annulled = 1 WHERE subtotal = 14.1");
  exec("DELETE FROM invoices WHERE subtotal = 13.2");
  exec(
      "INSERT INTO invoices (issue_date, invoice_type, subtotal, annulled, store_id, hash_value) "
      "VALUES ('2040-02-10', 'F1', '1.5', 0, '', 'h-text')");

  // The condition on reportable rows comes from the shared constant, so this reference applies the
  // same text of the rule, and only the way of summing differs.
  auto former = [&](const std::string& first, const std::string& last, const std::string& store) {
    return grouped_by_month(conn(), "invoices", "subtotal", " AND " + std::string(REPORTABLE_SQL),
                            first, last, store);
  };
  // The first of the 24 months shown, the last day of the last.
  const MonthCase cases[] = {
      {ymd(2026, 6, 15), "2024-07-01", "2026-06-30", ""},
      {ymd(2026, 6, 1), "2024-07-01", "2026-06-30", "S1"},
      {ymd(2026, 6, 30), "2024-07-01", "2026-06-30", "S2"},
      {ymd(2027, 5, 31), "2025-06-01", "2027-05-31", ""},
      {ymd(2040, 2, 29), "2038-03-01", "2040-02-29", ""},
      {ymd(2041, 1, 1), "2039-02-01", "2041-01-31", "S2"},
  };
  // Each case covers 24 months, because every one of the 12 entries also shows the month a year
  // before it.
  for (const MonthCase& c : cases) {
    SCOPED_TRACE(utils::format_iso_date(c.today) + " " + c.store);
    const auto expected = former(c.first, c.last, c.store);
    // A month that the grouping does not return had no rows, and the service must show it as 0.0
    // with a count of 0.
    auto of = [&](const json& key) {
      const auto found = expected.find(key.get<std::string>());
      return found == expected.end() ? std::pair<double, int64_t>{0.0, 0} : found->second;
    };
    const json months = charts(c.today, "month", c.store, false)["months"];
    ASSERT_EQ(months.size(), 12u);
    int64_t shown = 0;
    for (const json& month : months) {
      SCOPED_TRACE(month.dump());
      // Exact equality on floating-point values is meant here: both sides round a sum taken in
      // stored order, so no tolerance is needed.
      EXPECT_EQ(month["net"], of(month["key"]).first);
      EXPECT_EQ(month["count"], of(month["key"]).second);
      EXPECT_EQ(month["prev_net"], of(month["prev_key"]).first);
      // Counts the invoices seen on both sides of the comparison. Without the check after the
      // loop, a case whose window holds no rows would pass by comparing zeros with zeros.
      shown += month["count"].get<int64_t>() + of(month["prev_key"]).second;
    }
    EXPECT_GT(shown, 0);
  }
  // The last month by hand: May as date() reads it, annulments and seeds out, rectifications in.
  EXPECT_EQ(charts(ymd(2026, 5, 31), "month", "", false)["months"][11]["net"],
            utils::round2(((0.1 + 0.2) + 0.7) + 2.5 - 40.1 - 0.3));
}

// The spendings of each month answer what grouping them by strftime('%Y-%m') over the
// window's date() range answered, on every path of their kept figures, and a store of before
// those figures has them counted once when it opens.
TEST_F(DashboardTest, MonthExpensesAnswerAsTheSpendingsGroupedByMonth) {
  // Spendings have neither type nor annulment, so three fields are enough. The base is JSON
  // because one row stores a null, which a SUM skips.
  struct Row {
    json date;
    json base;
    std::string store;
  };
  const Row rows[] = {
      {"2026-05-31", 0.1},
      {"2026-05-31", 0.2, "S1"},
      {"2026-05-31", 0.7},
      {"2026-06-01", 10.0, "S1"},
      {"2026-05-31T23:30:00-02:00", 1.25},       // June in UTC, as date() reads it
      {"2026-06-01T00:30:00+02:00", 2.5, "S2"},  // May
      {"2026-02-29", 3.3},                       // days past the month's end
      {"2026-04-31", 4.4},
      {"2026-06-30 23:59:59", 5.5},
      {"2026-05-20", -40.1, "S1"},
      {2461200.5, 6.6},  // a day number
      {nullptr, 7.7},
      {"junio", 8.8},
      {"2025-06-30", 9.9},
      {"2025-07-01", 11.1},
      {"2039-12-31", 12.3},
      {"2040-01-31", 13.2, "S2"},
      {"2040-02-01", 14.1},
      {"2040-02-29", 15.0},
      {"2041-01-01T00:00:00", 16.9, "S2"},
      {"2026-03-10", nullptr},
  };
  for (const Row& r : rows) {
    exec("INSERT INTO spendings (issue_date, base, store_id) VALUES (?, ?, ?)",
         {r.date, r.base, r.store});
  }
  // A row stored before others, one changed, one moved to another month, one removed, one
  // whose base is text.
  exec(
      "INSERT INTO spendings (id, issue_date, base, store_id) VALUES (0, '2026-06-10', 0.15, "
      "'S1')");
  // Moving a spending to another month has to change two months: February 2040 loses the 14.1 and
  // March 2040 gains it. A figure that only added to the new month would count it twice.
  exec("UPDATE spendings SET base = 0.35 WHERE issue_date = '2026-06-30 23:59:59'");
  exec("UPDATE spendings SET issue_date = '2040-03-01' WHERE base = 14.1");
  exec("DELETE FROM spendings WHERE base = 13.2");
  exec("INSERT INTO spendings (issue_date, base, store_id) VALUES ('2040-02-10', '1.5', '')");

  // No extra condition is passed: every spending that falls in the window counts.
  auto former = [&](const std::string& first, const std::string& last, const std::string& store) {
    return grouped_by_month(conn(), "spendings", "base", "", first, last, store);
  };
  // The first of the 12 months shown, the last day of the last.
  const MonthCase cases[] = {
      {ymd(2026, 6, 15), "2025-07-01", "2026-06-30", ""},
      {ymd(2026, 6, 1), "2025-07-01", "2026-06-30", "S1"},
      {ymd(2026, 5, 31), "2025-06-01", "2026-05-31", "S2"},
      {ymd(2040, 3, 1), "2039-04-01", "2040-03-31", ""},
      {ymd(2041, 1, 1), "2040-02-01", "2041-01-31", "S2"},
  };
  // Kept as a function because the comparison runs twice, on figures maintained row by row and on
  // figures counted at opening. The label goes into the trace, so a failure tells which of the two
  // went wrong.
  auto expect_former = [&](const char* when) {
    for (const MonthCase& c : cases) {
      SCOPED_TRACE(std::string(when) + " " + utils::format_iso_date(c.today) + " " + c.store);
      const auto expected = former(c.first, c.last, c.store);
      int shown = 0;
      const json answer = charts(c.today, "month", c.store);
      for (const json& month : answer["months"]) {
        const auto found = expected.find(month["key"].get<std::string>());
        EXPECT_EQ(month["expenses"], found == expected.end() ? 0.0 : found->second.first) << month;
        // Adds one for each shown month that has spendings, so that a case cannot pass on twelve
        // zeros alone.
        shown += found != expected.end();
      }
      EXPECT_GT(shown, 0);
    }
  };
  expect_former("kept");
  // The last month by hand: May as date() reads it.
  EXPECT_EQ(charts(ymd(2026, 5, 31))["months"][11]["expenses"],
            utils::round2(((0.1 + 0.2) + 0.7) + 2.5 - 40.1));

  // Takes the store back to a state without spending figures: the figures go, and so does the
  // record of the step that counts them. Both deletions are needed to have the opening do the
  // count again.
  exec("DELETE FROM invoice_period_figures WHERE kind = 'spent'");
  exec("DELETE FROM schema_steps WHERE name = 'spending_period_figures'");
  // The temporary opens the same file and is gone at the end of the statement; only what its
  // constructor does to the file matters.
  StorageService{db_file()};
  // Shows that the opening really stored figures. Without it the comparison below could agree just
  // because the answer was read from the rows.
  EXPECT_GT(value("SELECT COUNT(*) FROM invoice_period_figures WHERE kind = 'spent'"), 0);
  expect_former("counted at opening");
}

// The customer ranking answers what grouping the range's reportable rows by customer answered
// (the trimmed tax ID, else the trimmed name; the greatest name and tax ID stored; net, count
// and ranking to the cent), from the kept customer figures on every path they take: rows
// changed, moved, annulled or removed after storing, a row stored before others, a text
// subtotal (read from the rows), and a store of before the figures, counted when it opens.
TEST_F(DashboardTest, CustomersAnswerAsTheRowsGroupedByCustomer) {
  // Tax ID and name are JSON so that null, empty and blank can be stored as different values, all
  // of which the grouping has to deal with.
  struct Row {
    json date;
    double subtotal;
    json nif;
    json name;
    std::string type = "F1";
    std::string store;
  };
  // Rows without any customer form two groups, not one: null tax ID and null name give a null key,
  // while two empty texts give an empty key. Their nets of 9.0 and 8.0 therefore stay apart.
  const Row rows[] = {
      {"2026-06-01", 0.1, "B1", "Beta SL"},
      {"2026-06-01", 0.2, " B1 ", "beta sl", "F1", "S1"},  // the same customer, trimmed
      {"2026-06-15", 30.0, "B1", "Beta SL ", "R1"},        // rectified up, the greatest name
      {"2026-06-15", -5.25, "B1", "Beta SL", "R4"},
      {"2026-06-02", 40.0, "", "Ana"},  // no tax ID: by the name, trimmed, case kept apart
      {"2026-06-03", 2.0, "", " Ana ", "F1", "S1"},
      {"2026-06-04", 3.5, nullptr, "ana"},
      {"2026-06-13", 60.0, "D1", "Borrada"},
      {"2026-06-05", 25.0, "   ", "Ñandú SA"},  // non-ASCII names
      {"2026-06-05", 25.5, "X9", "Peñalara Diseño"},
      {"2026-06-06", 25.5, "X8", "Ébano"},  // the same net: by who
      {"2026-06-07", 9.0, nullptr, nullptr},
      {"2026-06-07", 8.0, "", ""},
      {"2026-06-08", 7.0, "C7", nullptr},
      {"2026-06-08", 6.0, "C6", "Seis"},
      {"2026-06-09", 5.0, "C5", "Cinco", "F1", "S2"},
      {"2026-06-09", 4.0, "C4", "Cuatro"},
      {"2026-06-10", 3.0, "C3", "Tres"},
      {"2026-06-10", -3.0, "C3", "Tres", "R1"},  // nets to nothing
      {"2026-06-11", 1000.0, "C2", "Anulada", "ANUL"},
      {"2026-06-11", 1000.0, "C2", "Semilla", "SEED"},
      {"2026-06-30 23:59:59", 11.0, "C1", "Último día"},
      {"2026-05-31T23:30:00-02:00", 12.0, "C1", "Uno"},  // 1 June in UTC
      {"2026-06-30T23:30:00-02:00", 13.0, "C1", "Uno"},  // 1 July
      {"2026-05-31", 14.0, "C1", "Uno"},
      {"2026-04-01", 15.0, "C1", "Uno", "F1", "S1"},
      {"2026-01-01", 16.0, "C0", "Enero"},
      {"2025-12-31", 17.0, "C0", "Enero"},
      {2461202.5, 18.0, "C0", "Enero"},  // a day number in June
      {"2040-02-29", 19.0, "C9", "Bisiesto", "F1", "S1"},
      {"2040-02-01", 20.0, "C9", "Bisiesto"},
      {"2040-01-31", 21.0, "C8", "Enero 2040"},
      {"2039-12-31", 22.0, "C8", "Enero 2040"},
  };
  for (const Row& r : rows) {
    add_invoice({.date = r.date,
                 .subtotal = r.subtotal,
                 .type = r.type,
                 .nif = r.nif,
                 .name = r.name,
                 .store = r.store});
  }
  exec(
      "INSERT INTO invoices (id, issue_date, invoice_type, subtotal, annulled, recipient_nif, "
      "recipient_name, store_id, hash_value) VALUES (0, '2026-06-12', 'F1', 0.15, 0, 'C6', "
      "'Seis SL', 'S1', 'h-late')");
  // Each update picks its row by an amount that occurs once in the list. Together they touch
  // everything a customer's figures depend on: amount, name, tax ID, date, store, annulment and
  // type.
  exec("UPDATE invoices SET subtotal = 0.35 WHERE subtotal = 0.2");
  exec("UPDATE invoices SET recipient_name = 'Cuatro SA' WHERE subtotal = 4.0");
  // C5 takes over the 6.0, and C6 keeps only the late row of 0.15, so the change has to be taken
  // from one customer and given to the other.
  exec("UPDATE invoices SET recipient_nif = 'C5' WHERE subtotal = 6.0");  // to another customer
  exec("UPDATE invoices SET issue_date = '2026-06-20' WHERE subtotal = 16.0");
  exec("UPDATE invoices SET store_id = 'S2' WHERE subtotal = 2.0");
  exec("UPDATE invoices SET annulled = 1 WHERE subtotal = 7.0");
  // Type and amount change in one statement. C9 then nets 19.0 - 1.5 = 17.5 in February 2040.
  exec("UPDATE invoices SET invoice_type = 'R1', subtotal = -1.5 WHERE subtotal = 20.0");
  // At 60.0 this customer would lead June, so a deletion that is not followed shows in first
  // place.
  exec("DELETE FROM invoices WHERE subtotal = 60.0");

  struct Former {
    std::string name;
    json nif;
    double net;
    int64_t count;
  };
  // The former ranking of the range [first, last] and the store.
  auto former = [&](const std::string& first, const std::string& last, const std::string& store) {
    std::vector<Former> out;
    utils::sqlite::Params params = {first, last};
    if (!store.empty()) params.emplace_back(store);
    // NULLIF turns a blank trimmed tax ID into NULL, so that COALESCE moves on to the trimmed
    // name. MAX compares text byte by byte and picks the name and tax ID to show, as stored and
    // not trimmed. The order is by net, then by key, which settles equal nets.
    for (const json& r :
         conn()
             .execute(
                 "SELECT COALESCE(NULLIF(TRIM(recipient_nif), ''), TRIM(recipient_name)) AS who, "
                 "MAX(recipient_name), MAX(recipient_nif), COALESCE(SUM(subtotal), 0) AS net, "
                 "COUNT(*) FROM (SELECT * FROM invoices NOT INDEXED WHERE date(issue_date) "
                 "BETWEEN ? AND ? AND " +
                     std::string(REPORTABLE_SQL) + (store.empty() ? "" : " AND store_id = ?") +
                     " ORDER BY id) GROUP BY who ORDER BY net DESC, who",
                 params)
             .rows) {
      // The test is on the unrounded sum, before round2. C3 with 3.0 - 3.0 drops out here and
      // counts neither in the list nor in the total.
      if (r[3].get<double>() <= 0) continue;
      const std::string name = r[1].is_string() ? r[1].get<std::string>() : "";
      // A customer without a name shows the group key instead. The key itself is null when both
      // columns are, and the is_string() check then leaves the name empty.
      out.push_back({name.empty() && r[0].is_string() ? r[0].get<std::string>() : name,
                     r[2].is_null() ? json("") : r[2], utils::round2(r[3].get<double>()),
                     r[4].get<int64_t>()});
    }
    return out;
  };
  const RangeCase cases[] = {
      {ymd(2026, 6, 30), "month", ""},   {ymd(2026, 6, 15), "month", ""},
      {ymd(2026, 6, 1), "month", ""},    {ymd(2026, 6, 30), "month", "S1"},
      {ymd(2026, 6, 30), "quarter", ""}, {ymd(2026, 6, 30), "year", "S2"},
      {ymd(2026, 7, 1), "month", ""},    {ymd(2026, 12, 31), "year", ""},
      {ymd(2040, 2, 29), "month", ""},   {ymd(2040, 2, 29), "year", "S1"},
  };
  // The range is taken from the answer itself, so this compares the ranking within a range;
  // whether the range is right is left to other tests.
  auto expect_former = [&](const char* when) {
    for (const RangeCase& c : cases) {
      SCOPED_TRACE(std::string(when) + " " + utils::format_iso_date(c.today) + " " + c.period +
                   " " + c.store);
      const json answer = charts(c.today, c.period, c.store);
      const std::vector<Former> expected = former(answer["date_from"], answer["date_to"], c.store);
      const json& customers = answer["customers"];
      EXPECT_EQ(customers["total"], expected.size());
      const std::size_t listed = std::min<std::size_t>(expected.size(), 8);
      // Stops this run of the comparison on a wrong size, since the loop below indexes both lists
      // up to `listed`.
      ASSERT_EQ(customers["top"].size(), listed) << customers;
      for (std::size_t i = 0; i < listed; ++i) {
        const json& shown = customers["top"][i];
        EXPECT_EQ(shown["name"], expected[i].name) << shown;
        EXPECT_EQ(shown["nif"], expected[i].nif) << shown;
        EXPECT_EQ(shown["net"], expected[i].net) << shown;
        EXPECT_EQ(shown["count"], expected[i].count) << shown;
      }
      // The folded net is the sum of nets already rounded to cents, rounded once more. Summing the
      // raw values instead could differ by a cent.
      double rest = 0;
      for (std::size_t i = listed; i < expected.size(); ++i) rest += expected[i].net;
      EXPECT_EQ(customers["other"]["count"], expected.size() - listed);
      EXPECT_EQ(customers["other"]["net"], utils::round2(rest));
    }
  };
  expect_former("kept");
  // June by hand: "Ana" and " Ana " one customer, the tie of X8 and X9 by who, B1 under its
  // greatest name and tax ID.
  const json june = charts(ymd(2026, 6, 30))["customers"]["top"];
  // The share is copied from the answer, so this line checks the other four fields and leaves the
  // percentage open. The net is 40.0 + 2.0; "ana" in lower case is another customer.
  EXPECT_EQ(
      june[0],
      json({{"name", "Ana"}, {"nif", ""}, {"net", 42.0}, {"count", 2}, {"pct", june[0]["pct"]}}));
  // X8 was stored after X9 with the same 25.5, so its place shows that the key decides and not the
  // order of storage. Second place, at index 1, goes to C0 with 16.0 + 18.0 = 34.0.
  EXPECT_EQ(june[2]["nif"], "X8");
  EXPECT_EQ(june[3]["nif"], "X9");
  // Lower-case letters sort after capitals by byte, so "beta sl" is greater than "Beta SL" and
  // "Beta SL ". In the same way "B1" is greater than " B1 ", which begins with a space.
  EXPECT_EQ(june[4]["name"], "beta sl");
  EXPECT_EQ(june[4]["nif"], "B1");
  EXPECT_EQ(june[4]["net"], utils::round2(0.1 + 0.35 + 30.0 - 5.25));

  exec("DELETE FROM invoice_customer_days");
  exec("DELETE FROM schema_steps WHERE name = 'invoice_customer_days'");
  StorageService{db_file()};
  EXPECT_GT(value("SELECT COUNT(*) FROM invoice_customer_days"), 0);
  expect_former("counted at opening");
  // This time the whole table goes and the record of its step is not touched, so the opening must
  // notice the missing table on its own.
  exec("DROP TABLE invoice_customer_days");
  StorageService{db_file()};
  expect_former("counted again when lost");

  // With a decimal comma the subtotal is no number and stays text. SUM reads its leading digits,
  // so it counts as 2.
  exec(
      "INSERT INTO invoices (issue_date, invoice_type, subtotal, recipient_nif, recipient_name, "
      "store_id, hash_value) VALUES ('2026-06-20', 'F1', '2,5', 'C4', 'Cuatro', 'S1', 'h-text')");
  // One row of S1 is marked as having such a value; the mark belongs to the store, day and
  // customer figures and is summed here over the store.
  EXPECT_EQ(value("SELECT SUM(odd_values) FROM invoice_customer_days WHERE store_key = 'S1'"), 1);
  expect_former("a text subtotal");
  // C4 leads S1 with the 2 read from the text, ahead of B1 with 0.35 and C6 with 0.15. The answer
  // thus includes the row that the kept figures cannot add up.
  EXPECT_EQ(charts(ymd(2026, 6, 30), "month", "S1")["customers"]["top"][0]["nif"], "C4");
}

// The tiles answer what summing the rows whose date(issue_date) falls in each range answered,
// from the kept day figures of invoices and spendings, on every path those take: rows changed,
// annulled, moved or removed after storing, a row stored before others, a text value (read from
// the rows), and stores of before the day figures, counted when they open.
TEST_F(DashboardTest, TilesAnswerAsTheRowsOfTheirRanges) {
  struct Row {
    json date;
    double amount;
    std::string type = "F1";
    std::string store;
  };
  const Row rows[] = {
      {"2026-06-01", 0.1},
      {"2026-06-01", 0.2, "F1", "S1"},
      {"2026-06-15", 0.7},
      {"2026-06-16", 50.0},
      {"2026-05-31T23:30:00-02:00", 1.25, "F1", "S1"},  // 1 June in UTC
      {"2026-06-15T23:30:00-02:00", 2.5},               // 16 June
      {"2026-05-15", 3.3, "R1"},
      {"2026-05-16", 4.4},
      {"2026-04-30", 5.5, "F1", "S1"},
      {"2026-04-31", 6.6},  // read as itself, past the month's end
      {"2026-01-01", 7.7},
      {"2026-03-31", 8.8, "ANUL"},
      {"2025-06-10", 9.9},
      {"2025-12-31", 10.1},
      {"2040-02-29", 11.1, "F1", "S1"},
      {"2040-01-15", 12.2},
      {"2039-02-28", 13.3},
      {"2026-06-10", 14.4, "SEED"},
  };
  // Each invoice has a spending of half its amount on the same day and store. The two sums then
  // differ, and a mix-up between the tables cannot go unnoticed. Spendings know no type, so those
  // beside the ANUL and SEED rows do count.
  for (const Row& r : rows) {
    add_invoice(
        {.date = r.date, .subtotal = r.amount, .vat = 0.21, .type = r.type, .store = r.store});
    exec("INSERT INTO spendings (issue_date, base, store_id) VALUES (?, ?, ?)",
         {r.date, r.amount / 2, r.store});
  }
  exec(
      "INSERT INTO invoices (id, issue_date, invoice_type, subtotal, total_vat, total_amount, "
      "annulled, store_id, hash_value) VALUES (0, '2026-06-05', 'F1', 0.15, 0, 0.15, 0, 'S1', "
      "'h-late')");
  exec("UPDATE invoices SET subtotal = 0.35 WHERE subtotal = 0.7");
  exec("UPDATE invoices SET annulled = 1 WHERE subtotal = 4.4");
  exec("UPDATE invoices SET issue_date = '2026-06-02' WHERE subtotal = 7.7");
  exec("DELETE FROM invoices WHERE subtotal = 10.1");
  // Halving a floating-point number is exact, so 0.7 / 2, 12.2 / 2 and 5.5 / 2 equal the literals
  // 0.35, 6.1 and 2.75 and the conditions find their rows.
  exec("UPDATE spendings SET base = 0.45 WHERE base = 0.35");
  exec("UPDATE spendings SET issue_date = '2040-02-28' WHERE base = 6.1");
  exec("DELETE FROM spendings WHERE base = 2.75");

  // Returns one row with the count first and the sum second. An empty range still gives a row, 0
  // and 0, as the query has no GROUP BY and COALESCE replaces the null sum.
  auto former = [&](const std::string& table, const std::string& sums, const std::string& where,
                    const json& range, const std::string& store) {
    return conn().query_one("SELECT COUNT(*), " + sums + " FROM (SELECT * FROM " + table +
                                " NOT INDEXED WHERE date(issue_date) BETWEEN ? AND ?" + where +
                                (store.empty() ? "" : " AND store_id = ?") + " ORDER BY id)",
                            store.empty() ? utils::sqlite::Params{range[0], range[1]}
                                          : utils::sqlite::Params{range[0], range[1], store});
  };
  const RangeCase cases[] = {
      {ymd(2026, 6, 15), "month", ""},   {ymd(2026, 6, 1), "month", "S1"},
      {ymd(2026, 6, 30), "quarter", ""}, {ymd(2026, 6, 15), "year", "S1"},
      {ymd(2040, 2, 29), "month", ""},   {ymd(2040, 3, 31), "quarter", "S1"},
      {ymd(2027, 6, 15), "year", ""},    {ymd(2026, 7, 1), "month", ""},
  };
  // For each case the three ranges are read from the answer and summed again from the rows, once
  // per table. The ranges are thus taken as given, and only the figures within them are tested.
  auto expect_former = [&](const char* when) {
    for (const RangeCase& c : cases) {
      SCOPED_TRACE(std::string(when) + " " + utils::format_iso_date(c.today) + " " + c.period +
                   " " + c.store);
      const json answer = charts(c.today, c.period, c.store);
      const json ranges = json::array({json::array({answer["date_from"], answer["date_to"]}),
                                       answer["previous"], answer["year_ago"]});
      int64_t counted = 0;
      for (std::size_t i = 0; i < 3; ++i) {
        const char* part = i == 0 ? "value" : i == 1 ? "previous" : "year_ago";
        const json invoiced = former("invoices", "COALESCE(SUM(subtotal), 0)",
                                     " AND " + std::string(REPORTABLE_SQL), ranges[i], c.store);
        const json spent = former("spendings", "COALESCE(SUM(base), 0)", "", ranges[i], c.store);
        EXPECT_EQ(answer["kpis"]["invoices"][part], invoiced[0]) << part;
        EXPECT_EQ(answer["kpis"]["invoiced"][part], utils::round2(invoiced[1].get<double>()))
            << part;
        EXPECT_EQ(answer["kpis"]["expenses"][part], utils::round2(spent[1].get<double>())) << part;
        // At least one of the three ranges must hold invoices; for 2027, for example, they lie in
        // the previous range, as no row is dated in that year.
        counted += invoiced[0].get<int64_t>();
      }
      EXPECT_GT(counted, 0);
    }
  };
  expect_former("kept");
  // A text amount cannot be followed by the kept state: those ranges are read from the rows.
  add_invoice({.date = "2026-06-03", .subtotal = 0, .vat = 0});
  // The invoice still counts as one, while its text adds nothing to the sum because it has no
  // leading digits.
  exec("UPDATE invoices SET subtotal = 'n/a' WHERE issue_date = '2026-06-03'");
  // If the column turned the value into a number, the comparison that follows would test nothing
  // new, so the stored type is asserted first.
  ASSERT_EQ(value("SELECT typeof(subtotal) FROM invoices WHERE issue_date = '2026-06-03'"), "text");
  expect_former("text value");

  // The pattern is not limited to one kind, so the day figures of invoices and spendings go
  // together, and the records of both steps have to go with them.
  exec("DELETE FROM invoice_period_figures WHERE period LIKE 'D%'");
  exec(
      "DELETE FROM schema_steps WHERE name IN ('invoice_day_figures', "
      "'spending_period_figures')");
  StorageService{db_file()};
  // Proves that day figures exist again before the last comparison, which runs with the text value
  // still stored.
  EXPECT_GT(value("SELECT COUNT(*) FROM invoice_period_figures WHERE period LIKE 'D%'"), 0);
  expect_former("counted at opening");
}

// Guards the way the figures are read rather than their values: for each statement it looks up the
// recorded query plan and expects searches by key or index. A change that keeps the answers right
// but reads whole tables fails here.
TEST_F(DashboardTest, RangeSumsReadTheDateIndexesNotTheRows) {
  testing::StatementRecorder recorder;
  // Connections opened before the recorder are not traced: a store of another file.
  StorageService traced((root() / "traced" / "invoices.db").string());
  struct Case {
    std::string store;
    std::string statement;  // a fragment of the statement's text
    std::vector<std::string> plan;
  };
  // Each case names a fragment that identifies one statement of the service and the steps its plan
  // must contain. The order counts: the case that stores a text subtotal comes after the S1 cases
  // that expect the kept figures to be used.
  const Case cases[] = {
      {"",
       "SUM(i3) / 100 END FROM invoice_period_figures",
       {"SEARCH invoice_period_figures USING PRIMARY KEY (kind=? AND store_key=? AND year=? AND "
        "period>? AND period<?)"}},
      {"S1",
       "SELECT period FROM invoice_period_figures",
       {"SEARCH invoice_period_figures USING PRIMARY KEY (kind=? AND store_key=? AND year=? AND "
        "period>? AND period<?)"}},
      {"S1",
       "FROM invoice_customer_days",
       {"SEARCH invoice_customer_days USING PRIMARY KEY (store_key=? AND year=? AND day>? AND "
        "day<?)"}},
      // A text subtotal of S1 sends the ranking back to the rows.
      {"S1",
       "GROUP BY who ORDER BY net",
       {"COVERING INDEX idx_invoices_dashboard (issue_date>? AND issue_date<?)",
        "idx_invoices_unusual_issue_date"}},
      {"", "FROM receivable_days", {"SEARCH receivable_days USING PRIMARY KEY (store_key=?)"}},
      {"",
       "FROM receivable_changes",
       {"SCAN c", "SEARCH i USING INTEGER PRIMARY KEY (rowid=?)", "SEARCH payments USING ",
        "(source_type=? AND source_id=?)"}},
  };
  for (const Case& c : cases) {
    // The row is added only on reaching this case. Stored from the start, it would send the
    // earlier S1 ranking to the rows too, away from the kept figures that case looks for.
    if (c.statement == "GROUP BY who ORDER BY net") {
      utils::sqlite::Connection conn = traced.get_connection();
      conn.execute(
          "INSERT INTO invoices (issue_date, invoice_type, subtotal, store_id, hash_value) VALUES "
          "('2025-03-02', 'F1', '1,5', 'S1', 'h-text')");
      // Other connections see the row only once it is committed.
      conn.commit();
    }
    // Drops what was recorded by the previous case and by the insert, so the plan looked up below
    // comes from this call.
    recorder.clear();
    DashboardStatsService(traced).charts("month", c.store, true, ymd(2025, 3, 15));
    const std::string plan = recorder.plan_of(c.statement);
    for (const std::string& step : c.plan) {
      EXPECT_NE(plan.find(step), std::string::npos) << c.statement << "\n" << plan;
    }
    // The line break is part of the pattern: a plan line that ends right after the table name is a
    // scan of the whole table, while a scan through an index continues with its name and is not
    // matched.
    EXPECT_EQ(plan.find("SCAN invoices\n"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN spendings\n"), std::string::npos) << plan;
  }
}

// Each case hides one table by renaming it and asks for the charts. A query that fails must leave
// no partial figures in the answer, and one error line in the log. The cases that do not fail show
// which tables are not needed: spendings, and payments when finance is off.
TEST_F(DashboardTest, AFailingQueryGivesOnlyTheFailureAnswerAndIsLogged) {
  struct Case {
    std::string table;
    bool finance;
    bool fails;
  };
  const Case cases[] = {
      {"invoice_period_figures", false, true},
      {"receivable_days", true, true},
      {"payments", true, true},
      {"spendings", true, false},  // the kept figures answer for them
      {"payments", false, false},
  };
  auto logger = utils::get_logger("services.dashboard_stats_service");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + (c.finance ? " with finance" : " without finance"));
    exec("ALTER TABLE " + c.table + " RENAME TO hidden");
    // Room for four messages, although one is expected: with room for just one, a second message
    // would push out the first and the size check could not notice it.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
    logger->sinks().push_back(sink);
    const json answer = charts(ymd(2025, 3, 15), "month", "", c.finance);
    // Removes the sink pushed above, which is the last one. Sink and table are both put back
    // before the checks, so a failed assertion leaves neither behind.
    logger->sinks().pop_back();
    exec("ALTER TABLE hidden RENAME TO " + c.table);

    if (!c.fails) {
      EXPECT_EQ(answer["ok"], true);
      // An answer that succeeds must not log anything through this logger either.
      EXPECT_TRUE(sink->last_raw().empty());
      continue;
    }
    // The whole object is compared, so any figure left beside these two fields would fail the
    // test.
    EXPECT_EQ(answer, (json{{"ok", false}, {"reason", "query_failed"}}));
    const auto lines = sink->last_raw();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    // The payload is a range of characters without a guaranteed end mark, so the text is built
    // from its two ends.
    const std::string text(lines[0].payload.begin(), lines[0].payload.end());
    // rfind() with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(text.rfind("dashboard charts query failed", 0), 0u) << text;
  }
}

}  // namespace
}  // namespace qv::services
