/*
 * Checks saving, listing and deleting bank accounts through the bridge calls. An IBAN is validated
 * and reduced to one spelling before it is stored, and that spelling together with issuer_nif
 * decides whether a save adds a row or overwrites one. The tests save through one helper and read
 * the result back from the list.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/master_data_fixture.h"
#include "support/iban_cases.h"

namespace qv::api {
namespace {

class BankAccounts : public MasterData {
 protected:
  json save(const json& payload) { return call("save_bank_account", {payload}); }
};

TEST_F(BankAccounts, AnAccountIsOnePerIbanAndOwnerInTheIbansCanonicalForm) {
  for (const json& payload : {json(nullptr), json{{"iban", "   "}}, json{{"label", "Sin IBAN"}}}) {
    EXPECT_EQ(reason(save(payload)), "iban_required") << payload;
  }
  for (const auto& c : qv::testing::refused_ibans()) {
    const json refused = save({{"label", "L"}, {"iban", c.typed}});
    EXPECT_EQ(reason(refused), "invalid_iban") << c.name;
    EXPECT_NE(refused.value("error", "").find(c.reason), std::string::npos) << c.name << refused;
  }
  // Read from the table itself: no refused save may leave a row behind.
  EXPECT_EQ(rows_of({"saved_bank_accounts"}), "");

  const json first = save({{"label", " Caja "},
                           {"bank_name", "Banco"},
                           {"iban", " ES91 2100 0418 4502 0005 1332 "},
                           {"issuer_nif", "B12345674"}});
  ASSERT_EQ(first["ok"], true) << first;
  // The same IBAN and owner, spelt otherwise: the same row, every field overwritten (an empty
  // one included).
  const json again = save({{"label", "Caja nueva"},
                           {"iban", "es91-2100-0418-4502-0005-1332"},
                           {"issuer_nif", "B12345674"}});
  EXPECT_EQ(again["id"], first["id"]);
  // No owner, another owner: other rows.
  save({{"label", "b"}, {"iban", "ES91 2100 0418 4502 0005 1332"}});
  // The owner is empty in both this save and the one before, so "C" overwrites "b" and five
  // accepted saves leave three rows.
  save({{"label", "C"}, {"iban", "ES9121000418450200051332"}});
  save({{"label", "A"}, {"iban", "es91 2100 0418 4502 0005 1332"}, {"issuer_nif", "A00000000"}});

  const json rows = call("get_all_bank_accounts")["rows"];
  ASSERT_EQ(rows.size(), 3u) << rows;
  EXPECT_EQ(rows[0], (json{{"id", rows[0]["id"]},
                           {"label", "C"},
                           {"bank_name", ""},
                           {"iban", "ES9121000418450200051332"},
                           {"swift", ""},
                           {"issuer_nif", ""},
                           {"issuer_name", ""}}));
  std::vector<std::string> labels;
  for (const json& row : rows) {
    labels.push_back(row["label"]);
    EXPECT_EQ(row["iban"], "ES9121000418450200051332");
  }
  // The order follows the owner: empty, then A00000000, then B12345674. Sorting by label would put
  // "A" first, and the order of saving "Caja nueva".
  EXPECT_EQ(labels, (std::vector<std::string>{"C", "A", "Caja nueva"}));
  // The second save left bank_name out, which stores an empty value over "Banco".
  EXPECT_EQ(rows[2]["bank_name"], "");
}

TEST_F(BankAccounts, DeleteByIdAsNumberOrText) {
  const int64_t id = save({{"iban", "ES9121000418450200051332"}})["id"];
  // One row exists, so the next id belongs to none.
  EXPECT_EQ(reason(call("delete_bank_account", {id + 1})), "not_found");
  const json letters = call("delete_bank_account", {"doce"});
  EXPECT_EQ(letters["ok"], false);
  EXPECT_FALSE(letters.value("error", "").empty());
  EXPECT_EQ(call("delete_bank_account", {std::to_string(id)}), (json{{"ok", true}}));
  EXPECT_EQ(call("get_all_bank_accounts")["rows"], json::array());
}

}  // namespace
}  // namespace qv::api
