/*
 * Drives the dashboard's bridge calls by name and checks their JSON answers: period totals,
 * charts, the state of the sending queue, and the commands that run or switch it. The fixture pins
 * the local clock, so default periods and timestamps are fixed values. Invoices go straight into
 * the store through `save`, which reads the mode from the settings, so a test that needs another
 * mode sets it before saving. Tests that call `open` again also set the clock again on `api`.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/aeat/background_service.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"

namespace qv::api {
namespace {

class DashboardBridge : public Bridge {
 protected:
  // Calls the isolated base directly instead of `Bridge::SetUp`, so the producer's tax ID is in
  // the settings before this fixture's first `open`.
  void SetUp() override {
    qv::testing::IsolatedTest::SetUp();
    // A configured producer, so that only the certificates decide what blocks an issuer.
    config::SecureConfig().set("verifactu_producer_nif", "B87654321");
    open(nullptr);
    // The lambda reads `now` at each call, so a test that changes the field moves the clock.
    api->set_local_clock([this] { return now; });
  }
  // Stores an invoice of the issuer, dated in March 2026, from the store `store_code`, in the
  // mode of the setting.
  void save(const std::string& issuer, const std::string& number,
            const std::string& store_code = "") {
    // The store code reaches the row through this setting, not through the invoice, so it must be
    // in place before `save_invoice`. It is cleared afterwards so that later calls do not inherit
    // it.
    services::set_sync_store_code(store_code);
    models::Invoice invoice =
        services::testing::make_invoice({.number = number, .issuer_nif = issuer});
    invoice.environment =
        config::SecureConfig().get("verifactu_mode", "local_compliance").get<std::string>();
    auto& store = api->storage_service();
    // The previous hash is looked up per issuer and environment, which keeps one chain for each
    // pair. After number 000001 of B12345678, the next invoice of that pair gets
    // "HB12345678000001" as its previous hash.
    auto head = store.get_last_invoice_hash(issuer, invoice.environment);
    store.save_invoice(invoice, "H" + issuer + number, head.hash_value);
    services::set_sync_store_code("");
  }

  utils::DateTime now{2026, 3, 20, 9, 30, 0};
};

TEST_F(DashboardBridge, TheEffectivePeriodComesFromTheArgumentsOrTheClock) {
  struct Case {
    json args;
    int year, month, quarter;
  };
  // Null, zero and absent values fall back to the clock. Without a quarter it follows from the
  // month, so November gives 4, but an explicit 2 wins even beside November. A whole number
  // written as 7.0 is taken as month 7.
  const Case cases[] = {
      {json::array(), 2026, 3, 1},  {{nullptr, 0, 0}, 2026, 3, 1}, {{2025, 11}, 2025, 11, 4},
      {{2025, 11, 2}, 2025, 11, 2}, {{2041, 7.0}, 2041, 7, 3},
  };
  for (const auto& c : cases) {
    json answer = call("get_dashboard_stats", c.args);
    EXPECT_EQ(answer["year"], c.year) << c.args;
    EXPECT_EQ(answer["month"], c.month) << c.args;
    EXPECT_EQ(answer["quarter"], c.quarter) << c.args;
  }
  json answer = call("get_dashboard_stats");
  std::vector<std::string> keys;
  for (const auto& item : answer.items()) keys.push_back(item.key());
  // Comparing vectors pins the order of the keys as well as their names, so the answer must keep
  // insertion order rather than sort them.
  EXPECT_EQ(keys, (std::vector<std::string>{"year", "month", "quarter", "month_stats", "year_stats",
                                            "irpf_month", "irpf_year", "quarter_vat",
                                            "pending_count", "store_id", "generated_at"}));
  EXPECT_EQ(answer["generated_at"], "2026-03-20T09:30:00");
  EXPECT_EQ(answer["store_id"], "");
  // A successful answer carries no "ok" at all; the key appears with false when an argument cannot
  // be read as a year.
  EXPECT_FALSE(answer.contains("ok"));
  EXPECT_EQ(call("get_dashboard_stats", {"marzo"})["ok"], false);
}

TEST_F(DashboardBridge, AStoreNarrowsTheTotalsButNeverThePendingCount) {
  config::SecureConfig().set("verifactu_mode", "preproduction");
  save("B12345678", "000001", "ST1");
  save("B12345678", "000002", "ST2");
  save("B12345678", "000003", "ST1");

  json all = call("get_dashboard_stats");
  EXPECT_EQ(all["month_stats"]["count"], 3);
  EXPECT_EQ(all["year_stats"]["count"], 3);
  EXPECT_EQ(all["pending_count"], 3);

  // The nulls keep the clock's period while the store argument is trimmed and put in upper case
  // before it filters.
  json one = call("get_dashboard_stats", {nullptr, nullptr, nullptr, "  st1 "});
  EXPECT_EQ(one["store_id"], "ST1");
  EXPECT_EQ(one["month_stats"]["count"], 2);
  // The three invoices have equal amounts, so the two of ST1 hold two thirds of the quarter's VAT.
  EXPECT_DOUBLE_EQ(one["quarter_vat"].get<double>(), 2 * all["quarter_vat"].get<double>() / 3);
  EXPECT_EQ(one["pending_count"], 3);
}

TEST_F(DashboardBridge, TheChartsShowFinanceOnlyToWhoMayViewIt) {
  save("B12345678", "000001", "X1");
  save("B12345678", "000002", "Y2");
  json all = call("get_dashboard_charts");
  EXPECT_EQ(all["ok"], true);
  EXPECT_EQ(all["period"], "month");
  EXPECT_EQ(all["date_from"], "2026-03-01");
  // The period ends on the clock's day, not on the last day of the month.
  EXPECT_EQ(all["date_to"], "2026-03-20");
  EXPECT_EQ(all["store_id"], "");
  EXPECT_EQ(all["kpis"]["invoices"]["value"], 2);
  EXPECT_EQ(all["has_expenses"], true);
  EXPECT_TRUE(all.contains("customers"));
  EXPECT_TRUE(all.contains("receivables"));

  json one = call("get_dashboard_charts", {"", " x1 "});
  EXPECT_EQ(one["store_id"], "X1");
  EXPECT_EQ(one["kpis"]["invoices"]["value"], 1);
  EXPECT_EQ(call("get_dashboard_charts", {"year"})["date_from"], "2026-01-01");

  // The same store is reopened for an employee: both invoices still count, but the financial
  // sections are left out as keys, not sent empty, and the `has_` flags say so.
  open(user("ana", "employee"));
  api->set_local_clock([this] { return now; });
  json limited = call("get_dashboard_charts", {"quarter"});
  EXPECT_EQ(limited["ok"], true);
  EXPECT_EQ(limited["has_expenses"], false);
  EXPECT_EQ(limited["has_customers"], false);
  EXPECT_FALSE(limited.contains("customers"));
  EXPECT_FALSE(limited.contains("receivables"));
  EXPECT_FALSE(limited["kpis"].contains("expenses"));
  EXPECT_EQ(limited["kpis"]["invoices"]["value"], 2);

  // A failed read is the service's own answer, passed on.
  api->storage_service().with_connection(
      [](utils::sqlite::Connection& conn) { conn.execute("DROP TABLE invoice_period_figures"); });
  EXPECT_EQ(call("get_dashboard_charts"), json({{"ok", false}, {"reason", "query_failed"}}));
}

TEST_F(DashboardBridge, TheQueuePanelNamesTheIssuersItCannotSend) {
  EXPECT_EQ(call("get_queue_status"), json({{"pending_count", 0},
                                            {"service_running", false},
                                            {"last_error", ""},
                                            {"time_until_next", 0},
                                            {"blocked_issuers", json::array()},
                                            {"chain_attention", json::array()}}));

  config::SecureConfig().set("verifactu_mode", "preproduction");
  // Saved with a hyphen, yet its name must be found for invoices that write the tax ID without
  // one.
  api->storage_service().save_issuer({.nif = "B-12345678", .name = "Beta"});
  save("B12345678", "000001");
  save("B12345678", "000002");
  save("A58818501", "000001");
  save("", "000009");  // no tax ID: never counted
  json status = call("get_queue_status");
  // Two invoices of B12345678, one of A58818501 and the one without a tax ID make 4. That last one
  // is missing only from `blocked_issuers`, whose pending counts add up to 3.
  EXPECT_EQ(status["pending_count"], 4);
  // The order is part of the check: A58818501 comes first although it was saved later, and its
  // name is empty because no issuer was stored for it.
  EXPECT_EQ(status["blocked_issuers"],
            json::parse(R"([{"nif": "A58818501", "name": "", "pending": 1, "reason": "missing"},
                            {"nif": "B12345678", "name": "Beta", "pending": 2,
                             "reason": "missing"}])"));
}

TEST_F(DashboardBridge, RunNowAndTheSwitchRefuseWithoutACertificate) {
  EXPECT_EQ(call("trigger_queue_now"), json({{"ok", false}, {"reason", "no_certificate"}}));
  // Unlike the run command, the switch also reports `running`, so a refusal still tells the page
  // the service's state.
  EXPECT_EQ(call("toggle_background_service"),
            json({{"ok", false}, {"running", false}, {"reason", "no_certificate"}}));
  EXPECT_FALSE(api->background_service()->is_running());
}

TEST_F(DashboardBridge, TheSwitchStartsAndStopsTheQueue) {
  config::SecureConfig settings;
  // The content is plain text, not a real key container, so this test passes only while starting
  // the service does not parse the certificate.
  qv::testing::write_file(root() / "global.p12", "opened only by a run");
  settings.set_certificate_path((root() / "global.p12").string());
  settings.set_certificate_password("clave");
  // Opened again after the certificate's path and password are stored, so the bridge under test
  // starts with them configured.
  open(nullptr);
  api->set_local_clock([this] { return now; });
  EXPECT_EQ(call("toggle_background_service"), json({{"ok", true}, {"running", true}}));
  EXPECT_EQ(call("get_queue_status")["service_running"], true);
  // The same call reverses the state each time, so this second one stops the service and leaves
  // nothing running when the test ends.
  EXPECT_EQ(call("toggle_background_service"), json({{"ok", true}, {"running", false}}));
  EXPECT_FALSE(api->background_service()->is_running());
}

}  // namespace
}  // namespace qv::api
