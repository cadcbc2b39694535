/*
 * Checks that a bank account is identified by its IBAN text together with its issuer: a second
 * save updates the first row, and a change in either part makes a new one.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/store/storage_test_support.h"

namespace qv::services {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, BankAccountsAreOnePerIbanAndIssuer) {
  const int64_t id = store().save_bank_account("Main", "Banco", "ES12 3456", "BICX", "B1", "Uno");
  // An old created_at makes it visible whether the second save updates the row in place or
  // replaces it.
  exec("UPDATE saved_bank_accounts SET created_at = '2001-01-01 00:00:00'");
  EXPECT_EQ(store().save_bank_account("Principal", "Banco 2", "ES12 3456", "BICY", "B1", "Uno SL"),
            id);
  json row = this->row("SELECT * FROM saved_bank_accounts WHERE id = ?", {id});
  EXPECT_EQ(row["label"], "Principal");
  EXPECT_EQ(row["swift"], "BICY");
  EXPECT_EQ(row["created_at"], "2001-01-01 00:00:00");
  EXPECT_NE(store().save_bank_account("Other", "", "ES12 3456", "", "B2"), id);
  EXPECT_NE(store().save_bank_account("Spaced", "", "ES123456", "", "B1"), id);
  store().save_bank_account("apart", "", "ES99", "", "B1");

  std::vector<std::string> labels;
  // The B1 accounts come before Other of B2, and uppercase Spaced before lowercase apart.
  for (const json& a : store().get_all_bank_accounts()) labels.push_back(a["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Principal", "Spaced", "apart", "Other"}));
  EXPECT_EQ(store().get_all_bank_accounts()[0].size(), 7u);
  EXPECT_TRUE(store().delete_bank_account(id));
  EXPECT_FALSE(store().delete_bank_account(id));
  EXPECT_EQ(store().get_all_bank_accounts().size(), 3u);
}

}  // namespace
}  // namespace qv::services
