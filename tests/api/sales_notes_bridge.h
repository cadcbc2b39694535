// What the budget conversion and delivery-note bridge tests share: a registered issuer, budgets
// and notes made through the bridge itself, SQL run on the store's file by the sqlite3 tool, and
// the launches the desktop was asked for.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "api/sales_bridge.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"

namespace qv::api {

inline constexpr const char* NOTE_CUSTOMER_NIF = "12345678Z";

class NotesBridge : public SalesBridge {
 protected:
  void SetUp() override {
    SalesBridge::SetUp();
    const auto added = services::IssuerRepository(std::make_shared<services::StorageService>())
                           .add({{"nif", "B12345674"},
                                 {"name", "Emisora Ñandú S.L."},
                                 {"address", "Calle Mayor 1"}});
    ASSERT_TRUE(added.ok) << added.message;
  }

  // What the sqlite3 tool prints for the statement (waiting out the bridge's own writers).
  static std::string sql(const std::string& statement) {
    const auto run = qv::testing::run_command("sqlite3 -cmd '.timeout 30000' " +
                                              qv::testing::quoted(data_folder() / "invoices.db") +
                                              " \"" + statement + "\"");
    EXPECT_EQ(run.status, 0) << statement;
    std::string out = run.output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A saved quote of one line of `price` plus 21 % VAT; its id.
  int64_t budget(double price = 1000.0) {
    const json answer =
        call("save_budget",
             json::array(
                 {{{"customer_name", "Cliente Peñalara"},
                   {"customer_nif", NOTE_CUSTOMER_NIF},
                   {"customer_address", "Calle Sol 2"},
                   {"items", json::array({{{"description", "Servicio"}, {"unit_price", price}}})},
                   {"series", "PRES-2026"}}}));
    EXPECT_EQ(answer["ok"], true) << answer;
    return answer["budget"].value("id", int64_t{0});
  }

  // A saved draft note of one line (2 x 10.00 plus 21 % VAT) over the payload's keys; its id.
  int64_t draft(const json& changes = json::object()) {
    json payload = {
        {"customer_name", "Bar Pepe"},
        {"customer_nif", NOTE_CUSTOMER_NIF},
        {"issue_date", "2026-02-15"},
        {"series", "ALB-2026"},
        {"lines",
         json::array(
             {{{"description", "Caja de fruta"}, {"quantity", 2}, {"unit_price", "10.00"}}})}};
    payload.update(changes);
    const json saved = call("save_sales_note", json::array({payload}));
    EXPECT_EQ(saved["ok"], true) << saved;
    return saved.value("id", int64_t{0});
  }
  int64_t delivered(const json& changes = json::object()) {
    const int64_t id = draft(changes);
    const json answer = call("deliver_sales_note", {id});
    EXPECT_EQ(answer["ok"], true) << answer;
    return id;
  }
  // Sets a stored note's total, which the ticket limit reads.
  static void set_note_total(int64_t id, const std::string& total) {
    sql("UPDATE sales_notes SET total_amount = " + total + " WHERE id = " + std::to_string(id));
  }
};

}  // namespace qv::api
