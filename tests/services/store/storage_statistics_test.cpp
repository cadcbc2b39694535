/*
 * Checks the store's yearly, quarterly, monthly and withholding figures, and its invoice listings,
 * against invoice rows written straight to the table with SQL. A test describes a row by the
 * columns that matter to it, inserts it through the fixture and then asks the store, so the
 * store's own saving code takes no part. Expected figures are numbers worked out from the inserted
 * rows, except for the main withholding test, which compares with a second calculation over the
 * stored JSON. The last test drops the tables to show how the queries answer when the database
 * fails.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "services/store/storage_test_support.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

using testing::StoreTest;

class StatisticsTest : public StoreTest {
 protected:
  // The defaults make a pending F1 invoice of 100 + 21 = 121 without withholding, so a test names
  // just the columns in which its row differs.
  struct Row {
    std::string date;
    std::string type = "F1";
    double subtotal = 100;
    double vat = 21;
    // Held as JSON rather than as a number, so that a row can store text, null, an array or an
    // object as its amount.
    json irpf = 0;
    int annulled = 0;
    std::string status = "pending";
    std::string origin;
    std::string store;
    std::string issuer = "B1";
    std::string data;  // empty: the JSON object of the invoice
  };
  int64_t add(const Row& r) {
    // The issue date doubles as the invoice number, which lets a test recognise listed rows by
    // their dates.
    const std::string data =
        r.data.empty() ? json{{"invoice_number", r.date}, {"irpf_amount", r.irpf}}.dump() : r.data;
    // The total is derived from subtotal and VAT, an empty status is stored as NULL, and the
    // counter gives the rows the distinct hashes h1, h2 and so on.
    exec(
        "INSERT INTO invoices (issue_date, invoice_type, subtotal, total_vat, total_amount, "
        "annulled, aeat_status, origin_device_id, store_id, issuer_nif, invoice_data, "
        "hash_value) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {r.date, r.type, r.subtotal, r.vat, r.subtotal + r.vat, r.annulled,
         r.status.empty() ? json(nullptr) : json(r.status), r.origin, r.store, r.issuer, data,
         "h" + std::to_string(++rows_)});
    return value("SELECT MAX(id) FROM invoices").get<int64_t>();
  }
  int rows_ = 0;

  // The withholding figures as reading every row's stored data gives them: the reference the
  // kept figures must answer, bit for bit.
  json withholding_of_rows(int year, std::optional<int> month, const std::string& store_id) {
    // Uses the shared REPORTABLE_SQL condition, so the reference selects rows by the same rule and
    // differs just in how it adds them up.
    std::string sql =
        "SELECT invoice_data FROM invoices WHERE strftime('%Y', issue_date) = ? AND " +
        std::string(REPORTABLE_SQL);
    // The year is bound as text because strftime returns text, and SQLite does not treat the text
    // '2026' as equal to the integer 2026. The month below is cast to an integer and bound as one.
    utils::sqlite::Params params = {std::to_string(year)};
    if (month) {
      sql += " AND CAST(strftime('%m', issue_date) AS INTEGER) = ?";
      params.emplace_back(*month);
    }
    if (!store_id.empty()) {
      sql += " AND store_id = ?";
      params.emplace_back(store_id);
    }
    double total = 0.0;
    int64_t count = 0;
    utils::sqlite::Connection conn = store().get_connection();
    // A floating-point sum depends on the order of its terms, so the rows are read in id order to
    // make the result repeatable.
    for (const json& row : conn.execute(sql + " ORDER BY id", params).rows) {
      if (!row[0].is_string()) continue;
      // With exceptions switched off, unreadable JSON gives a discarded value; that is not an
      // object, so the next line skips the row.
      const json data = json::parse(row[0].get<std::string>(), nullptr, false);
      if (!data.is_object()) continue;
      const std::optional<double> amount = utils::to_float(data.value("irpf_amount", json(0)));
      // Zero, negative and non-numeric amounts add nothing to the total and are left out of the
      // count as well.
      if (!amount || *amount <= 0) continue;
      total += *amount;
      ++count;
    }
    // Rounding happens once, on the finished total; rounding the amounts one by one could give
    // another result for values such as 1.005.
    return {{"irpf_total", utils::round2(total)}, {"irpf_invoice_count", count}};
  }
};

TEST_F(StatisticsTest, EmptyTableGivesZeroFigures) {
  EXPECT_EQ(store().get_statistics(2026),
            (json{{"count", 0}, {"subtotal", 0.0}, {"vat", 0.0}, {"total", 0.0}}));
  EXPECT_EQ(store().get_irpf_statistics(2026),
            (json{{"irpf_total", 0.0}, {"irpf_invoice_count", 0}}));
  const json billing = store().get_billing_stats(2026, 5);
  EXPECT_EQ(billing["month"]["invoice_count"], 0);
  // May belongs to quarter (5 - 1) / 3 + 1 = 2, which is reported even when there is no invoice in
  // it.
  EXPECT_EQ(billing["quarter"], (json{{"number", 2}, {"vat_payable", 0}}));
  EXPECT_EQ(billing["pending_aeat"], 0);
  EXPECT_EQ(store().get_invoices_for_quarter(2026, 1), json::array());
}

TEST_F(StatisticsTest, ReportableFiguresLeaveOutAnnulledAnnulmentAndSeedRows) {
  add({.date = "2026-02-10", .irpf = 15});
  // Has a time after the date, negative amounts and its withholding as text; it must still count
  // as a February row.
  add({.date = "2026-02-11T09:30:00",
       .type = "R1",
       .subtotal = -50,
       .vat = -10.5,
       .irpf = "15.00"});
  add({.date = "2026-02-12", .irpf = 30, .annulled = 1});
  add({.date = "2026-02-12", .type = "ANUL", .subtotal = 0, .vat = 0});
  add({.date = "2026-02-13", .type = "SEED-HEAD", .subtotal = 999});
  add({.date = "2026-03-01", .irpf = -5, .status = "rejected"});
  add({.date = "2026-02-14", .data = "{not json"});

  // Three February rows remain: 100 - 50 + 100 = 150, and for VAT 21 - 10.5 + 21 = 31.5.
  const json february = store().get_statistics(2026, 2);
  EXPECT_EQ(february["count"], 3);  // the row without readable JSON still counts
  EXPECT_DOUBLE_EQ(february["subtotal"].get<double>(), 150.0);
  EXPECT_DOUBLE_EQ(february["vat"].get<double>(), 31.5);
  // Month 0 means the whole year, like no month at all: the three February rows and the one of
  // March.
  EXPECT_EQ(store().get_statistics(2026, 0)["count"], 4);
  EXPECT_EQ(store().get_statistics(2026)["count"], 4);
  for (int quarter : {0, 1, 5})
    EXPECT_EQ(store().get_quarterly_statistics(2026, quarter)["count"], 4);
  EXPECT_EQ(store().get_quarterly_statistics(2026, 2)["count"], 0);

  // 15 and the text "15.00" make 30 over two invoices; the annulled 30 and the negative -5 stay
  // out.
  EXPECT_EQ(store().get_irpf_statistics(2026),
            (json{{"irpf_total", 30.0}, {"irpf_invoice_count", 2}}));

  // The listing needs readable JSON, so the broken row that counted above is absent here, and
  // three rows come back in date order.
  const json listed = store().get_invoices_for_quarter(2026, 1);
  std::vector<std::string> dates;
  for (const json& invoice : listed) dates.push_back(invoice["invoice_number"]);
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-02-10", "2026-02-11T09:30:00", "2026-03-01"}));
  // The JSON written by add() holds just a number and a withholding amount, so the status, the
  // mirrored flag and db_id must have been added from the table's columns.
  EXPECT_EQ(listed[2]["aeat_status"], "rejected");
  EXPECT_EQ(listed[0]["mirrored"], false);
  EXPECT_TRUE(listed[0].contains("db_id"));
}

TEST_F(StatisticsTest, WithholdingFiguresAnswerWhatEveryRowsDataGives) {
  // Amounts of every kind a stored invoice's data may hold, over two months and two stores.
  const std::vector<json> amounts = {
      0.1,           0.2,     0.7, 15, 1.005, 2.675,  true,
      false,         nullptr, -5,  0,  1e300, 123.45, json::array({1}),
      json{{"a", 1}}};
  // Every third amount goes to March and the others to February, while even positions go to S1 and
  // odd ones to S2. For example, 15 at position 3 is dated 2026-03-04 in S2.
  for (std::size_t i = 0; i < amounts.size(); ++i) {
    add({.date = i % 3 == 0 ? "2026-03-0" + std::to_string(i % 9 + 1) : "2026-02-10",
         .irpf = amounts[i],
         .store = i % 2 == 0 ? "S1" : "S2"});
  }
  add({.date = "2026-02-11", .data = R"({"invoice_number": "no amount"})"});
  add({.date = "2026-02-12", .data = "{not json"});
  add({.date = "2026-02-12", .data = R"([1, 2])"});
  add({.date = "2026-02-13", .irpf = 50, .annulled = 1});
  add({.date = "2026-02-13", .type = "ANUL", .irpf = 50});
  add({.date = "2025-02-13", .irpf = 70});

  // Compares the store with the reference for each mix of period and store. It runs again after
  // each group of changes, since the kept figures must follow inserts, deletes and updates alike.
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const std::optional<int> month :
         {std::optional<int>(), std::optional<int>(0), std::optional<int>(2), std::optional<int>(3),
          std::optional<int>(13)}) {
      for (const std::string store_id : {"", "S1", "S2"}) {
        SCOPED_TRACE(store_id + " " + (month ? std::to_string(*month) : "year"));
        // The store reads month 0 as the whole year, but the reference would look for a month
        // numbered 0, so it is given no month instead. Month 13 goes through unchanged and matches
        // no row.
        const std::optional<int> wanted = month == 0 ? std::nullopt : month;
        EXPECT_EQ(store().get_irpf_statistics(2026, month, store_id),
                  withholding_of_rows(2026, wanted, store_id));
      }
    }
  };
  check("numbers");
  // Text the figures cannot follow, readable or not, and an integer too large for their sums.
  const int64_t text = add({.date = "2026-02-14", .irpf = "12.50", .store = "S1"});
  add({.date = "2026-02-14", .irpf = "abc"});
  add({.date = "2026-03-14", .irpf = 3000000000LL, .store = "S2"});
  check("texts and a large integer");
  exec("DELETE FROM invoices WHERE id = ?", {text});
  check("a text deleted");
  // Ids follow the insertion order: row 2 holds 0.2 and leaves the figures, row 4 goes from 15 to
  // 9.99, and row 1 takes its 0.1 from March to February.
  exec("UPDATE invoices SET annulled = 1 WHERE id = 2");
  exec(
      "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.irpf_amount', 9.99) WHERE "
      "id = 4");
  exec("UPDATE invoices SET issue_date = '2026-02-20' WHERE id = 1");
  check("rows annulled, their data and dates changed");
}

TEST_F(StatisticsTest, BillingSummaryCountsFTypesAndPendingOwnRecords) {
  add({.date = "2026-05-03"});
  add({.date = "2026-05-04", .annulled = 1});
  add({.date = "2026-04-20", .type = "R1", .subtotal = -10, .vat = -2.1});
  add({.date = "2026-06-20", .type = "F2", .vat = 4, .status = "Local"});
  add({.date = "2026-05-05", .type = "ANUL", .subtotal = 0, .vat = 0});
  add({.date = "2026-05-06", .status = "", .origin = ""});
  add({.date = "2026-05-07", .origin = "dev-b", .store = "B"});
  add({.date = "2026-01-07"});

  const json billing = store().get_billing_stats(2026, 5);
  // The F rows of 3, 4, 6 and 7 May count, the annulled and the mirrored one included. The year
  // adds those of 20 June and 7 January, which makes 6.
  EXPECT_EQ(billing["month"]["invoice_count"], 4);
  EXPECT_EQ(billing["year"]["invoice_count"], 6);
  EXPECT_DOUBLE_EQ(billing["quarter"]["vat_payable"].get<double>(), 21 * 4 + 4 + 2.1);
  EXPECT_EQ(billing["pending_aeat"], 6);  // ANUL and NULL count; Local and mirrored do not
  EXPECT_EQ(billing["period"], (json{{"year", 2026}, {"month", 5}}));
  EXPECT_EQ(store().get_billing_stats(2026, 5, "B")["month"]["invoice_count"], 1);

  // Fixes the current time at noon on 15 May 2026, so the call without arguments has a known
  // period to fall back on.
  utils::ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 5 / 15} +
                               std::chrono::hours{12});
  const json now = store().get_billing_stats();
  EXPECT_EQ(now["period"], (json{{"year", 2026}, {"month", 5}}));
  EXPECT_EQ(now["quarter"]["number"], 2);
}

TEST_F(StatisticsTest, StoreFilterAndDateRangeBounds) {
  add({.date = "2026-12-31T23:59:59", .store = "B"});
  add({.date = "2027-01-01", .origin = "dev-b", .store = "B"});
  add({.date = "2026-06-01", .store = "", .issuer = "B2"});
  add({.date = "2026-06-01", .store = "b"});
  // Store codes are compared with regard to case, so "b" is not "B", and the 2027 row of B lies
  // outside the year.
  EXPECT_EQ(store().get_statistics(2026, {}, "B")["count"], 1);
  EXPECT_EQ(store().get_statistics(2026)["count"], 3);
  // The end date covers its whole day: the row issued at 23:59:59 on 31 December is inside the
  // range.
  EXPECT_EQ(store().get_invoices_for_date_range("2026-01-01", "2026-12-31").size(), 3u);
  EXPECT_EQ(store().get_invoices_for_date_range("2026-01-01", "2026-12-31", "B2").size(), 1u);
  const json b = store().get_invoices_for_date_range("2026-01-01", "2027-12-31", "", "B");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1]["mirrored"], true);
  EXPECT_EQ(b[1]["store_id"], "B");
  // Two rows of the same issue date come in row-id order.
  const json june = store().get_invoices_for_date_range("2026-06-01", "2026-06-01");
  EXPECT_LT(june[0]["db_id"].get<int64_t>(), june[1]["db_id"].get<int64_t>());
}

TEST_F(StatisticsTest, DatabaseErrorsAreLoggedAndAnswerZeroFigures) {
  // The figures are read from the kept period figures, the rows from the invoices.
  exec("DROP TABLE invoice_period_figures");
  exec("DROP TABLE invoices");
  std::ostringstream log;
  auto logger = utils::get_logger("services.storage_service");
  // The sink keeps a reference to the local stream, so it has to be taken off again before the
  // stream goes out of scope; being the last one added, pop_back() removes it.
  logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(store().get_statistics(2026)["count"], 0);
  EXPECT_EQ(store().get_invoices_for_quarter(2026, 1), json::array());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  logger->sinks().pop_back();
  EXPECT_EQ(printed, "");
  EXPECT_NE(log.str().find("Error getting statistics: "), std::string::npos);
  EXPECT_NE(log.str().find("Error getting invoices: "), std::string::npos);
  // Unlike the two calls above, which log the error and answer with empty figures, the billing
  // summary passes the failure on to its caller.
  EXPECT_THROW(store().get_billing_stats(2026, 1), DatabaseError);
}

}  // namespace
}  // namespace qv::services
