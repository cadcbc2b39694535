/*
 * Checks where StorageService puts its database, how its exception types relate, and how hub
 * settings decide what is queued for sync. apply_flags turns settings into process-wide flags,
 * enqueue obeys them and writes to sync_outbox on the caller's connection, and clear_flags
 * switches them off. The flags do not belong to a store, so a test that sets them has to clear
 * them before it ends.
 */
#include "services/store/storage_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "config/verifactu_mode.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_issuer_directory.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

class StorageServiceTest : public qv::testing::IsolatedTest {};

TEST_F(StorageServiceTest, DefaultLocationIsTheDataFolder) {
  StorageService store;
  EXPECT_EQ(store.db_path(), (data_dir() / "data" / "invoices.db").string());
  EXPECT_TRUE(fs::exists(store.db_path()));
  StorageService again("");
  EXPECT_EQ(again.db_path(), store.db_path());
}

// db_path returns the text as given, with the .. still in it, while the file itself lands in a/b
// after the missing folders are made.
TEST_F(StorageServiceTest, PathInMissingFoldersIsKeptAsGiven) {
  const std::string path = (root() / "a" / "b" / ".." / "b" / "x.db").string();
  StorageService store(path);
  EXPECT_EQ(store.db_path(), path);
  EXPECT_TRUE(fs::exists(root() / "a" / "b" / "x.db"));
}

TEST_F(StorageServiceTest, FolderThatCannotBeMadeFailsTheConstruction) {
  qv::testing::write_file(root() / "file", "x");
  EXPECT_THROW(StorageService((root() / "file" / "sub" / "x.db").string()), fs::filesystem_error);
}

TEST_F(StorageServiceTest, DuplicateNumberMessageAndKinds) {
  struct Case {
    const char* issuer;
    const char* series;
    const char* number;
    const char* message;
  };
  // The hyphen is written even when the series is empty, giving -000007. An empty issuer becomes
  // (no issuer) in the message but stays empty in issuer_nif.
  const Case cases[] = {
      {"B12345678", "A", "000007", "invoice number A-000007 already issued for B12345678"},
      {"", "A", "000007", "invoice number A-000007 already issued for (no issuer)"},
      {"B12345678", "", "000007", "invoice number -000007 already issued for B12345678"},
  };
  for (const Case& c : cases) {
    const DuplicateInvoiceNumber error(c.issuer, c.series, c.number);
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.issuer_nif, c.issuer);
    EXPECT_EQ(error.series, c.series);
    EXPECT_EQ(error.number, c.number);
  }
  EXPECT_THROW(throw DuplicateInvoiceNumber("B1", "A", "1"), IntegrityError);
  EXPECT_THROW(throw DuplicateInvoiceNumber("B1", "A", "1"), DatabaseError);
  EXPECT_THROW(throw ChainNotHead("x"), std::invalid_argument);
  // Handlers are tried in order, so the derived ChainNotHead must come first; placed after
  // invalid_argument it would never be reached.
  try {
    throw std::invalid_argument("Cannot delete an invoice with an AEAT CSV.");
  } catch (const ChainNotHead&) {
    FAIL() << "another refusal is not ChainNotHead";
  } catch (const std::invalid_argument&) {
  }
}

TEST_F(StorageServiceTest, OutboxQueuesOneEntryPerRowAndUsersOnlyForAManager) {
  StorageService store((root() / "x.db").string());
  utils::sqlite::Connection conn = store.get_connection();
  auto count = [&] { return conn.query_value("SELECT COUNT(*) FROM sync_outbox").get<int64_t>(); };
  hub_sync::enqueue(conn, "invoices", "u1");
  EXPECT_EQ(count(), 0);  // outbox off
  hub_sync::apply_flags(json{{"enabled", true}, {"role", "store"}});
  // Even with the outbox on, an empty row id is not queued, and app_users needs the manager role.
  hub_sync::enqueue(conn, "invoices", "");
  hub_sync::enqueue(conn, "app_users", "u2");
  EXPECT_EQ(count(), 0);
  hub_sync::enqueue(conn, "invoices", "u1");
  // The second entry for u1 replaces the first, leaving one row with the later op and version.
  hub_sync::enqueue(conn, "invoices", "u1", "delete", 5);
  EXPECT_EQ(conn.execute("SELECT op, version FROM sync_outbox").rows,
            (std::vector<json>{json::array({"delete", 5})}));
  hub_sync::apply_flags(json{{"enabled", true}, {"role", "manager"}});
  hub_sync::enqueue(conn, "app_users", "u2");
  EXPECT_EQ(count(), 2);
  conn.rollback();
  EXPECT_EQ(count(), 0);  // the entries belong to the caller's transaction
  hub_sync::clear_flags();
}

// The directory is built before the issuer exists and still finds it afterwards, so it has to ask
// the store at each call.
TEST_F(StorageServiceTest, IssuerDirectoryReadsTheStore) {
  StorageService store((root() / "x.db").string());
  StorageIssuerDirectory directory(store);
  EXPECT_FALSE(directory.get_issuer("B1").has_value());
  EXPECT_EQ(directory.get_issuer_count(), 0);
  store.set_issuer_commitment("B1", "production", "2026-12-31");
  ASSERT_TRUE(directory.get_issuer("B1").has_value());
  EXPECT_EQ(directory.get_issuer_count(), 1);
  EXPECT_EQ(config::stored_issuer_country("B1", &directory), "ESP");
}

// The outbox needs enabled plus the role store or manager; the users flag needs manager. When the
// outbox is off the store code is emptied, otherwise it is put in capitals, so tda1 becomes TDA1.
TEST_F(StorageServiceTest, HubFlagsFollowTheSettings) {
  struct Case {
    json settings;
    bool outbox;
    bool users;
    const char* code;
  };
  const Case cases[] = {
      {{{"enabled", true}, {"role", "store"}, {"store_code", "tda1"}}, true, false, "TDA1"},
      {{{"enabled", true}, {"role", "manager"}}, true, true, ""},
      {{{"enabled", true}, {"role", "viewer"}, {"store_code", "x"}}, false, false, ""},
      {{{"enabled", false}, {"role", "manager"}, {"store_code", "x"}}, false, false, ""},
  };
  for (const Case& c : cases) {
    hub_sync::apply_flags(c.settings);
    EXPECT_EQ(SYNC_OUTBOX_ENABLED.load(), c.outbox) << c.settings.dump();
    EXPECT_EQ(SYNC_USERS_OUTBOX.load(), c.users) << c.settings.dump();
    EXPECT_EQ(sync_store_code(), c.code) << c.settings.dump();
  }
  // The last case left both flags off, so the manager settings are applied again to give
  // clear_flags something to reset.
  hub_sync::apply_flags(cases[1].settings);
  hub_sync::clear_flags();
  EXPECT_FALSE(SYNC_OUTBOX_ENABLED.load());
  EXPECT_FALSE(SYNC_USERS_OUTBOX.load());
  EXPECT_EQ(sync_store_code(), "");
}

}  // namespace
}  // namespace qv::services
