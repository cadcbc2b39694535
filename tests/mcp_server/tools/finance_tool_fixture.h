// The agent tools over the real bridge with the store's rows at hand: what the sqlite3 tool
// prints for a query of the store's file, direct statements for the rows no tool writes, and
// the spendings and products the finance tools read.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp_server/tools/tool_fixture.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::mcp::tools::testing {

class FinanceToolTest : public ToolTest {
 protected:
  // Spendings are saved for the active issuer: one is registered, and so active.
  void SetUp() override {
    ToolTest::SetUp();
    services::get_issuer_repository().add(
        {{"name", "Emisora S.L."}, {"nif", "B12345674"}, {"address", "Calle Mayor 1"}});
  }
  // What sqlite3 prints for the query (no double quotes in it), without the last newline.
  std::string sqlite(const std::string& query) {
    const qv::testing::CommandResult result = qv::testing::run_command(
        "sqlite3 '" + api->storage_service().db_path() + "' \"" + query + "\"");
    EXPECT_EQ(result.status, 0) << query;
    std::string out = result.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void sql(const std::string& statement, const utils::sqlite::Params& params = {}) {
    api->storage_service().with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(statement, params);
      conn.commit();
    });
  }
  // A saved spending of base `base` without VAT, with the payload's changes; its id.
  int64_t spending(const json& changes = json::object(), double base = 100) {
    json payload = {{"supplier_name", "Proveedor Uno"},
                    {"supplier_nif", "B87654321"},
                    {"invoice_number", "G-1"},
                    {"issue_date", "2026-03-01"},
                    {"due_date", "2026-03-31"},
                    {"base", base},
                    {"vat_rate", 0}};
    payload.update(changes);
    const json saved = call("save_spending", json::array({payload}));
    EXPECT_EQ(saved.value("ok", false), true) << saved;
    return saved.value("id", int64_t{0});
  }
  void product(const json& payload) {
    const json saved = call("save_product", json::array({payload}));
    ASSERT_EQ(saved.value("ok", false), true) << saved;
  }
  // The member's text in each item of a page, in order.
  static std::vector<std::string> column(const json& page, const char* member) {
    std::vector<std::string> found;
    for (const json& item : page.value("items", json::array())) found.push_back(item[member]);
    return found;
  }
  // The row came from another store through the hub.
  void mirror(const std::string& table, int64_t id) {
    sql("UPDATE " + table + " SET origin_device_id = 'device-b', store_id = 'B-2' WHERE id = ?",
        {id});
  }
};

}  // namespace qv::mcp::tools::testing
