#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "services/store/storage_test_support.h"
#include "utils/clock.h"
#include "utils/logging.h"

namespace qv::services {
namespace {

using testing::StoreTest;

class StatisticsTest : public StoreTest {
 protected:
  struct Row {
    std::string date;
    std::string type = "F1";
    double subtotal = 100;
    double vat = 21;
    json irpf = 0;
    int annulled = 0;
    std::string status = "pending";
    std::string origin;
    std::string store;
    std::string issuer = "B1";
    std::string data;  // empty: the JSON object of the invoice
  };
  int64_t add(const Row& r) {
    const std::string data =
        r.data.empty() ? json{{"invoice_number", r.date}, {"irpf_amount", r.irpf}}.dump() : r.data;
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
};

TEST_F(StatisticsTest, EmptyTableGivesZeroFigures) {
  EXPECT_EQ(store().get_statistics(2026),
            (json{{"count", 0}, {"subtotal", 0.0}, {"vat", 0.0}, {"total", 0.0}}));
  EXPECT_EQ(store().get_irpf_statistics(2026),
            (json{{"irpf_total", 0.0}, {"irpf_invoice_count", 0}}));
  const json billing = store().get_billing_stats(2026, 5);
  EXPECT_EQ(billing["month"]["invoice_count"], 0);
  EXPECT_EQ(billing["quarter"], (json{{"number", 2}, {"vat_payable", 0}}));
  EXPECT_EQ(billing["pending_aeat"], 0);
  EXPECT_EQ(store().get_invoices_for_quarter(2026, 1), json::array());
}

TEST_F(StatisticsTest, ReportableFiguresLeaveOutAnnulledAnnulmentAndSeedRows) {
  add({.date = "2026-02-10", .irpf = 15});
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

  const json february = store().get_statistics(2026, 2);
  EXPECT_EQ(february["count"], 3);  // the row without readable JSON still counts
  EXPECT_DOUBLE_EQ(february["subtotal"].get<double>(), 150.0);
  EXPECT_DOUBLE_EQ(february["vat"].get<double>(), 31.5);
  EXPECT_EQ(store().get_statistics(2026, 0)["count"], 4);
  EXPECT_EQ(store().get_statistics(2026)["count"], 4);
  for (int quarter : {0, 1, 5})
    EXPECT_EQ(store().get_quarterly_statistics(2026, quarter)["count"], 4);
  EXPECT_EQ(store().get_quarterly_statistics(2026, 2)["count"], 0);

  EXPECT_EQ(store().get_irpf_statistics(2026),
            (json{{"irpf_total", 30.0}, {"irpf_invoice_count", 2}}));

  const json listed = store().get_invoices_for_quarter(2026, 1);
  std::vector<std::string> dates;
  for (const json& invoice : listed) dates.push_back(invoice["invoice_number"]);
  EXPECT_EQ(dates, (std::vector<std::string>{"2026-02-10", "2026-02-11T09:30:00", "2026-03-01"}));
  EXPECT_EQ(listed[2]["aeat_status"], "rejected");
  EXPECT_EQ(listed[0]["mirrored"], false);
  EXPECT_TRUE(listed[0].contains("db_id"));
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
  EXPECT_EQ(billing["month"]["invoice_count"], 4);
  EXPECT_EQ(billing["year"]["invoice_count"], 6);
  EXPECT_DOUBLE_EQ(billing["quarter"]["vat_payable"].get<double>(), 21 * 4 + 4 + 2.1);
  EXPECT_EQ(billing["pending_aeat"], 6);  // ANUL and NULL count; Local and mirrored do not
  EXPECT_EQ(billing["period"], (json{{"year", 2026}, {"month", 5}}));
  EXPECT_EQ(store().get_billing_stats(2026, 5, "B")["month"]["invoice_count"], 1);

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
  EXPECT_EQ(store().get_statistics(2026, {}, "B")["count"], 1);
  EXPECT_EQ(store().get_statistics(2026)["count"], 3);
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
  logger->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(store().get_statistics(2026)["count"], 0);
  EXPECT_EQ(store().get_invoices_for_quarter(2026, 1), json::array());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  logger->sinks().pop_back();
  EXPECT_EQ(printed, "");
  EXPECT_NE(log.str().find("Error getting statistics: "), std::string::npos);
  EXPECT_NE(log.str().find("Error getting invoices: "), std::string::npos);
  EXPECT_THROW(store().get_billing_stats(2026, 1), DatabaseError);
}

}  // namespace
}  // namespace qv::services
