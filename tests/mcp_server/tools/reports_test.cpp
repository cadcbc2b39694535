// The report tools over the real bridge: the dashboard (given its `ok`), the quarterly report of
// the active issuer, profit and loss over a stored spending, the ledger's trial balance, and the
// refusals of the token's role and of the window's user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp_server/tools/finance_tool_fixture.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_test_support.h"
#include "utils/timezone.h"

namespace qv::mcp::tools::testing {
namespace {

// Shared by the registered issuer and the stored invoice: the quarterly report counts the invoice
// only because both carry the same NIF.
constexpr const char* NIF = "B12345674";

class ReportTools : public FinanceToolTest {};

TEST_F(ReportTools, TheDashboardFillsWhatIsMissingAndAnswersOk) {
  const utils::DateTime now = utils::now_local();
  struct Case {
    json args;
    int year, month, quarter;
  };
  // The quarter left out follows the month in use: for month 12, (12 - 1) / 3 + 1 is 4 in whole
  // numbers. One that is passed stands even where it disagrees with the month, as quarter 3 with
  // month 2.
  const std::vector<Case> cases = {
      {json::object(), now.year, now.month, (now.month - 1) / 3 + 1},
      {{{"month", 12}}, now.year, 12, 4},
      {{{"year", 2024}, {"month", 2}, {"quarter", 3}}, 2024, 2, 3},
  };
  for (const Case& c : cases) {
    const json stats = run("get_dashboard_stats", c.args);
    // "ok" must be the first member of the answer, not merely present.
    EXPECT_EQ(stats.begin().key(), "ok") << stats;
    EXPECT_EQ(stats["ok"], true);
    EXPECT_EQ(stats["year"], c.year) << c.args;
    EXPECT_EQ(stats["month"], c.month) << c.args;
    EXPECT_EQ(stats["quarter"], c.quarter) << c.args;
    EXPECT_TRUE(stats.contains("quarter_vat"));
    EXPECT_EQ(stats["pending_count"], 0);
  }
  // A good read is audited as one.
  const json audited = tools->audit().list(1)["rows"][0];
  // The audit lists the newest call first, so a list of one row holds the last dashboard read.
  EXPECT_EQ(audited["tool"], "get_dashboard_stats");
  EXPECT_EQ(audited["ok"], 1);
  // No bridge guard: a window user without reports may still read it.
  open(user("eva", "employee"));
  EXPECT_EQ(run("get_dashboard_stats", json::object(), token("employee"))["ok"], true);
}

TEST_F(ReportTools, TheQuarterlyReportIsTheActiveIssuersAndTakesWholeNumbers) {
  // A registry over this test's own store and settings; the first issuer becomes the active one.
  services::IssuerRepository issuers;
  ASSERT_TRUE(
      issuers.add({{"nif", NIF}, {"name", "Emisora S.L."}, {"address", "Calle Mayor 1"}}).ok);
  models::Invoice invoice = services::testing::make_invoice({.issuer_nif = NIF});
  api->storage_service().save_invoice(invoice, "F00D0001", "");

  // The quarter is accepted as text when the text is a whole number.
  const json report = run("get_quarterly_report", {{"year", 2026}, {"quarter", "1"}});
  ASSERT_EQ(report["ok"], true) << report;
  EXPECT_EQ(report["issuer"]["nif"], NIF);
  EXPECT_EQ(report["totals"]["count"], 1);
  // A year of 2026.9 passed as a number is not refused: the answer has its totals, with no invoice
  // in them. The text "1.5" below is refused.
  EXPECT_EQ(run("get_quarterly_report", {{"year", 2026.9}, {"quarter", 2}})["totals"]["count"], 0);

  // Nothing that is not a whole number of 64 bits reaches the bridge.
  for (const json& args : {json{{"year", 2026}}, json{{"year", 2026}, {"quarter", "1.5"}},
                           json{{"year", nullptr}, {"quarter", 1}},
                           json::parse(R"({"year": 18446744073709551617, "quarter": 1})")}) {
    // The four are a missing quarter, a text with a fraction, a null year and 2^64 + 1. The last
    // is parsed from JSON text because no C++ integer literal of 64 bits can hold it.
    const json refused = run("get_quarterly_report", args);
    EXPECT_EQ(refused["reason"], "exception") << args;
    EXPECT_FALSE(refused.value("error", "").empty());
  }
}

TEST_F(ReportTools, ProfitAndLossDefaultsToTheCurrentYearAndTheWholeYear) {
  spending();  // 100 of base on 2026-03-01
  const json year = run("get_profit_and_loss", {{"year", 2026}});
  ASSERT_EQ(year["ok"], true) << year;
  // With no sales stored, the result is the spending alone: 0 - 100 = -100.
  EXPECT_EQ(year["spending"]["count"], 1);
  EXPECT_EQ(year["spending"]["base"], 100.0);
  EXPECT_EQ(year["benefit_before_tax"], -100.0);
  EXPECT_FALSE(year.contains("projection"));
  // The spending is of March, so asking for April leaves it out; without a month the whole year
  // counts.
  EXPECT_EQ(run("get_profit_and_loss", {{"year", 2026}, {"month", 4}})["spending"]["count"], 0);
  EXPECT_TRUE(run("get_profit_and_loss", {{"year", 2026}, {"include_projection", true}})
                  .contains("projection"));
  // A year of 0 is treated like one left out: both answer for the current year.
  for (const json& args : {json::object(), json{{"year", 0}}}) {
    EXPECT_EQ(run("get_profit_and_loss", args)["year"], utils::now_local().year) << args;
  }
}

TEST_F(ReportTools, TheTrialBalanceReadsTheLedgerByDatesAndLevel) {
  api->storage_service().save_issuer({.nif = "B12345678", .name = "Taller Sol SL"});
  ASSERT_EQ(call("activate_ledger", {{{"start_date", "2024-01-01"}}, ""})["ok"], true);
  // Both sides come to 100, so the entry balances, and its date falls after the start of the
  // ledger activated above.
  const json entry = call(
      "create_ledger_entry",
      {{{"entry_date", "2024-06-01"},
        {"description", "Venta"},
        {"lines", {{{"account", "430"}, {"debit", 100}}, {{"account", "700"}, {"credit", 100}}}}}});
  ASSERT_EQ(entry["ok"], true) << entry;

  const json full = run("get_trial_balance");
  ASSERT_EQ(full["ok"], true) << full;
  EXPECT_EQ(full["balanced"], true);
  EXPECT_EQ(full["rows"].size(), 2u) << full;
  // Accounts 430 and 700 do not share even their first digit, so grouping them still leaves two
  // rows.
  const json grouped = run("get_trial_balance", {{"level", 2}});
  ASSERT_EQ(grouped["ok"], true) << grouped;
  EXPECT_EQ(grouped["rows"].size(), 2u) << grouped;
  // The period ends the day before the entry, so there is nothing to list; that is an empty array,
  // not a failure.
  EXPECT_EQ(run("get_trial_balance", {{"date_to", "2024-05-31"}})["rows"], json::array());
  const json refused = run("get_trial_balance", {{"level", 4}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused.value("reason", ""), "bad_level") << refused;
}

TEST_F(ReportTools, TheTokensRoleAndTheWindowUserMustBothHoldTheReportsKey) {
  const json role =
      run("get_quarterly_report", {{"year", 2026}, {"quarter", 1}}, token("employee"));
  EXPECT_EQ(role["reason"], "forbidden");
  EXPECT_EQ(role["permission"], "reports_view");
  EXPECT_EQ(run("get_trial_balance", json::object(), token("employee"))["reason"], "forbidden");

  open(user("eva", "employee"));
  for (const char* tool : {"get_profit_and_loss", "get_trial_balance"}) {
    // The token's role holds the permission here, so the refusal comes from the guard of the
    // window's user and names that user's role.
    const json window_user = run(tool, json::object(), token("manager"));
    EXPECT_EQ(window_user["reason"], "forbidden") << tool;
    EXPECT_EQ(window_user["role"], "employee") << tool;
    EXPECT_TRUE(window_user.contains("hint")) << tool;
  }
}

}  // namespace
}  // namespace qv::mcp::tools::testing
