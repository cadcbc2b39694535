// The keys invoices name each other by are kept whatever road wrote the row: a row written
// beside the store, a stored invoice or number changed beside it, a store from before the keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "services/store/storage_test_support.h"

namespace qv::services::testing {
namespace {

class ReferenceKeysTest : public StoreTest {
 protected:
  // An invoice of the issuer B1 written beside the store, with no keys.
  void insert(const std::string& type, const std::string& number, const json& data) const {
    exec(
        "INSERT INTO invoices (invoice_type, invoice_data, environment, issuer_nif, "
        "full_invoice_number, hash_value) VALUES (?, ?, 'production', 'B1', ?, ?)",
        {type, data.dump(), number, "h" + number});
  }
  std::vector<std::string> rectifying(const std::string& reference) {
    std::vector<std::string> out;
    for (const json& found : store().find_rectifications("B1", reference)) {
      out.push_back(found["number"].get<std::string>());
    }
    return out;
  }
  json keys(const std::string& number) const {
    const json r = row(
        "SELECT number_key, corrects_key FROM invoices WHERE full_invoice_number = ?", {number});
    return {r["number_key"], r["corrects_key"]};
  }
};

TEST_F(ReferenceKeysTest, RowsAreKeyedWhateverRoadWroteThem) {
  insert("F1", "A-000123", {{"invoice_series", "A"}, {"invoice_number", "000123"}});
  insert("R1", "R-1",
         {{"invoice_type", "R1"},
          {"invoice_series", "R"},
          {"invoice_number", "1"},
          {"original_invoice_number", "\u200Ba-000123"}});
  EXPECT_EQ(rectifying("A-000123"), std::vector<std::string>{"R-1"});
  EXPECT_EQ(store().find_invoice_by_reference("B1", "\uFF21-000123\u00A0")["number"], "A-000123");
  EXPECT_EQ(keys("R-1"), json({"R-1", "A-000123"}));

  // The stored invoice changed beside the store names another invoice now.
  exec(
      "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.original_invoice_number', "
      "'A-000999') WHERE full_invoice_number = 'R-1'");
  EXPECT_TRUE(rectifying("A-000123").empty());
  EXPECT_EQ(rectifying("a-000999"), std::vector<std::string>{"R-1"});

  // A store from before the keys is keyed when it is opened.
  {
    utils::sqlite::Connection c = conn();
    for (const char* statement :
         {"DROP TRIGGER invoices_reference_keys_stale",
          "DROP TRIGGER invoices_receivable_named_add",
          "DROP TRIGGER invoices_receivable_chain_update",
          "DROP TRIGGER invoices_receivable_named_delete",
          "DROP TRIGGER invoices_open_list_named_delete",
          "DROP TRIGGER invoices_open_list_chain_update",
          "DROP TRIGGER invoices_open_list_rectified_update", "DROP INDEX idx_invoices_number_key",
          "DROP INDEX idx_invoices_corrects_key", "DROP INDEX idx_invoices_unkeyed",
          "ALTER TABLE invoices DROP COLUMN number_key",
          "ALTER TABLE invoices DROP COLUMN corrects_key"}) {
      c.execute(statement);
    }
    c.commit();
  }
  StorageService upgraded(db_file());
  EXPECT_EQ(keys("A-000123"), json({"A-000123", ""}));
  EXPECT_EQ(keys("R-1"), json({"R-1", "A-000999"}));
  EXPECT_EQ(upgraded.find_rectifications("B1", "A-000999").size(), 1u);
}

}  // namespace
}  // namespace qv::services::testing
