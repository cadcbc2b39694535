/*
 * Walks two contracts, one saved from an empty object and one filled in, through saving, status
 * changes, listing and deletion in a single test. The steps share one table, so the later
 * expectations rest on the rows and times that the earlier ones left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/app_data.h"

#include "services/store/storage_test_support.h"

namespace qv::services {
namespace {

using testing::StoreTest;

TEST_F(StoreTest, ContractsStoreTheirStepsAndTimes) {
  const int64_t draft = store().save_contract(json::object());
  json c = store().get_contract(draft);
  EXPECT_EQ(c["title"], "");
  EXPECT_EQ(c["status"], "draft");
  EXPECT_TRUE(c["notes"].is_null());
  // Pins the number of keys in a record: a field added to it has to be counted here too.
  EXPECT_EQ(c.size(), 16u);
  EXPECT_EQ(c["pdf_sha256"], "");
  const int64_t received = store().save_contract({{"title", "NDA"},
                                                  {"counterparty_name", "Ana"},
                                                  {"counterparty_email", "ana@example.com"},
                                                  {"pdf_path", "in.pdf"},
                                                  {"status", "received"},
                                                  {"notes", "firmado"},
                                                  {"other", 1}});
  c = store().get_contract(received);
  EXPECT_EQ(c["status"], "received");
  EXPECT_TRUE(c["signed_at"].is_null());
  EXPECT_FALSE(c["created_at"].is_null());
  // A missing title is stored as "", but an explicit null is refused and leaves no row, as the
  // count of two below confirms.
  EXPECT_THROW(store().save_contract({{"title", nullptr}}), IntegrityError);

  EXPECT_TRUE(store().update_contract_status(draft, "user_signed",
                                             {{"signed_pdf_path", "s.pdf"}, {"title", "ignored"}}));
  c = store().get_contract(draft);
  EXPECT_EQ(c["status"], "user_signed");
  // A relative path is one of the data folder, read as today's.
  EXPECT_EQ(c["signed_pdf_path"],
            (std::filesystem::path(config::get_data_subdir()) / "s.pdf").string());
  EXPECT_EQ(c["title"], "");
  EXPECT_FALSE(c["signed_at"].is_null());
  // Plants an old time in both rows: a new stamp on one shows up, and so does an untouched value
  // on the other.
  exec("UPDATE contracts SET sent_at = '2000-01-01 00:00:00'");
  EXPECT_TRUE(store().update_contract_status(draft, "sent"));
  EXPECT_NE(store().get_contract(draft)["sent_at"], "2000-01-01 00:00:00");
  EXPECT_TRUE(store().update_contract_status(received, "draft", {{"notes", nullptr}}));
  c = store().get_contract(received);
  EXPECT_TRUE(c["notes"].is_null());
  EXPECT_EQ(c["sent_at"], "2000-01-01 00:00:00");  // a status without a time stamps nothing
  EXPECT_FALSE(store().update_contract_status(999, "sent"));

  // Status matching is case-sensitive, and no match gives an empty array, not null.
  EXPECT_EQ(store().get_contracts_by_status("Draft"), json::array());
  EXPECT_EQ(store().get_contracts_by_status("draft").size(), 1u);
  EXPECT_EQ(store().get_all_contracts().size(), 2u);
  EXPECT_TRUE(store().get_contract(999).is_null());
  EXPECT_TRUE(store().delete_contract(draft));
  EXPECT_FALSE(store().delete_contract(draft));
}

}  // namespace
}  // namespace qv::services
