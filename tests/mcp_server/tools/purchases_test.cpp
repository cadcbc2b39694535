// The purchase tools over the real bridge: spendings filtered by the bridge and searched in
// memory, with the total of every match; suppliers active or all; and the refusals of the
// token's role and of the window's user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp_server/tools/finance_tool_fixture.h"

namespace qv::mcp::tools::testing {
namespace {

class PurchaseTools : public FinanceToolTest {};

TEST_F(PurchaseTools, SpendingsAreFilteredSearchedPagedAndTotalledOverEveryMatch) {
  spending({{"invoice_number", "Q1-A"},
            {"issue_date", "2024-01-01"},
            {"supplier_name", "ACME Servicios"},
            {"supplier_nif", "B11111111"}},
           10.1);
  spending(
      {{"invoice_number", "Q1-B"}, {"issue_date", "2024-03-31"}, {"concept", "Reparación Acme"}},
      20.2);
  spending({{"invoice_number", "Q2"}, {"issue_date", "2024-04-01"}}, 5.0);
  spending({{"invoice_number", "Q4"}, {"issue_date", "2023-12-31"}}, 2.0);
  spending({{"invoice_number", "ABONO"}, {"issue_date", "2024-02-01"}, {"doc_type", "credit_note"}},
           -4.0);
  // Booked to an issuer that is not the active one: never listed, counted or summed.
  spending({{"invoice_number", "OTRO"}, {"issue_date", "2024-02-15"}, {"issuer_nif", "B87654323"}},
           7.0);
  struct Case {
    json args;
    std::vector<std::string> numbers;
    int total;
    double amount_total;
  };
  const std::vector<Case> cases = {
      {json::object(), {"Q2", "Q1-B", "ABONO", "Q1-A", "Q4"}, 5, 33.3},
      {{{"limit", 0}}, {}, 5, 33.3},
      {{{"limit", 2}, {"offset", 1}}, {"Q1-B", "ABONO"}, 5, 33.3},
      {{{"date_from", "2024-01-01"}, {"date_to", "2024-03-31"}},
       {"Q1-B", "ABONO", "Q1-A"},
       3,
       26.3},
      {{{"query", " acme "}}, {"Q1-B", "Q1-A"}, 2, 30.3},
      {{{"supplier_nif", "B11111111"}}, {"Q1-A"}, 1, 10.1},
      {{{"status", "paid"}}, {}, 0, 0.0},
  };
  for (const Case& c : cases) {
    const json page = run("list_spendings", c.args);
    ASSERT_EQ(page["ok"], true) << page;
    EXPECT_EQ(column(page, "invoice_number"), c.numbers) << c.args;
    EXPECT_EQ(page["total"], c.total) << c.args;
    EXPECT_EQ(page["amount_total"], c.amount_total) << c.args;
  }
}

TEST_F(PurchaseTools, OnlyThe2000NewestSpendingsAreCountedSearchedAndSummed) {
  // 2001 spendings of 1 euro, one a day from 2020-01-01; the oldest is also the only "OLDEST".
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO spendings (supplier_name, supplier_nif, invoice_number, issue_date, base, "
      "total, status) SELECT 'Proveedor', 'B87654321', CASE i WHEN 0 THEN 'OLDEST' ELSE 'G-' || i "
      "END, date('2020-01-01', '+' || i || ' days'), 1, 1, 'pending' FROM n");
  const json all = run("list_spendings", {{"limit", 0}});
  EXPECT_EQ(all["total"], 2000) << all;
  EXPECT_EQ(all["amount_total"], 2000.0);
  EXPECT_EQ(run("list_spendings", {{"query", "oldest"}})["total"], 0);
}

TEST_F(PurchaseTools, SuppliersAreTheActiveOnesUnlessAskedForAll) {
  ASSERT_EQ(call("save_supplier", {{{"name", "Harinas Norte"}, {"nif", "B11111111"}}})["ok"], true);
  ASSERT_EQ(call("save_supplier", {{{"name", "Aceites Sur"}, {"active", false}}})["ok"], true);
  struct Case {
    json args;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {json::object(), {"Harinas Norte"}},
      {{{"include_inactive", true}}, {"Aceites Sur", "Harinas Norte"}},
      {{{"include_inactive", true}, {"query", "b111"}}, {"Harinas Norte"}},
      {{{"include_inactive", true}, {"limit", 1}}, {"Aceites Sur"}},
  };
  for (const Case& c : cases) {
    const json page = run("list_suppliers", c.args);
    ASSERT_EQ(page["ok"], true) << page;
    EXPECT_EQ(column(page, "name"), c.names) << c.args;
  }
}

TEST_F(PurchaseTools, TheTokensRoleAndTheWindowUsersGuardRefuse) {
  spending();
  for (const char* tool : {"list_spendings", "list_suppliers"}) {
    const json role = run(tool, json::object(), token("employee"));
    EXPECT_EQ(role["reason"], "forbidden") << tool;
    EXPECT_EQ(role["permission"], "finance_view") << tool;
  }
  open(user("eva", "employee"));
  const json window_user = run("list_spendings", json::object(), token("manager"));
  EXPECT_EQ(window_user["reason"], "forbidden");
  EXPECT_EQ(window_user["role"], "employee");
  EXPECT_FALSE(window_user.contains("items"));
  // The suppliers have no bridge guard: the token's role is their only check.
  EXPECT_EQ(run("list_suppliers", json::object(), token("manager"))["ok"], true);
}

}  // namespace
}  // namespace qv::mcp::tools::testing
