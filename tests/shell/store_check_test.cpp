// The store knows its own database: another program's file is refused without a write, an
// earlier store of ours gets its mark, and the start's checks name the file and the cause.
#include "shell/store_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using services::StorageService;

std::string sqlite3(const fs::path& db, const std::string& sql) {
  return qv::testing::run_command("sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1").output;
}

class StoreCheckTest : public qv::testing::IsolatedTest {
 protected:
  fs::path db() const { return StorageService::resolve_db_path(); }
};

TEST_F(StoreCheckTest, AnotherProgramsDatabaseIsRefusedAndLeftAsItWas) {
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"a notes table",
       "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
       "INSERT INTO notes (text) VALUES ('mine');"},
      {"an invoices table of another shape", "CREATE TABLE invoices (id INTEGER, total REAL);"},
      {"another program's mark", "PRAGMA application_id = 1234; CREATE TABLE t (x);"},
  };
  for (const auto& c : cases) {
    fs::remove(db());
    ASSERT_EQ(sqlite3(db(), c.sql), "") << c.name;
    const std::string before = qv::testing::read_file(db());
    config::SecureConfig settings;
    const StoreCheck check = check_store(db(), settings);
    ASSERT_TRUE(check.failure) << c.name;
    EXPECT_EQ(check.failure->file, db().string());
    EXPECT_EQ(check.failure->cause, "not this program's database") << c.name;
    EXPECT_THROW(StorageService{}, services::storage_schema::ForeignDatabase) << c.name;
    EXPECT_EQ(qv::testing::read_file(db()), before) << c.name;
    EXPECT_FALSE(fs::exists(db().string() + "-wal")) << c.name;
  }
}

TEST_F(StoreCheckTest, OurStoresCarryTheMarkOldOnesGetIt) {
  StorageService{};
  EXPECT_EQ(sqlite3(db(), "PRAGMA application_id"),
            std::to_string(services::storage_schema::APPLICATION_ID) + "\n");

  // A store of an earlier version: this program's tables, no mark.
  ASSERT_EQ(sqlite3(db(), "PRAGMA application_id = 0"), "");
  config::SecureConfig settings;
  EXPECT_FALSE(check_store(db(), settings).failure);
  StorageService{};
  EXPECT_EQ(sqlite3(db(), "PRAGMA application_id"),
            std::to_string(services::storage_schema::APPLICATION_ID) + "\n");
}

// An emptied or removed database beside settings that show the installation held data is
// refused with the way back; a fresh installation starts.
TEST_F(StoreCheckTest, AnEmptiedDatabaseBesideUsedSettingsIsRefused) {
  config::SecureConfig settings;
  for (const bool present : {false, true}) {
    if (present) qv::testing::write_file(db(), "");
    EXPECT_FALSE(check_store(db(), settings).failure) << "fresh, present=" << present;
  }

  // The store of a used installation marks the settings once it holds data.
  fs::remove(db());
  services::IssuerRepository().add({{"nif", "B12345674"}, {"name", "E"}, {"address", "C 1"}});
  settings.set("active_issuer_nif", nullptr);
  mark_prior_use(settings, db());
  EXPECT_TRUE(settings_show_prior_use(config::SecureConfig()));

  for (const bool present : {false, true}) {
    fs::remove(db());
    if (present) qv::testing::write_file(db(), "");
    const StoreCheck check = check_store(db(), settings);
    ASSERT_TRUE(check.failure) << present;
    EXPECT_EQ(check.failure->cause.rfind(
                  present ? "the database is empty" : "the database is missing", 0),
              0u)
        << check.failure->cause;
    const std::string text = failure_text(*check.failure);
    EXPECT_NE(text.find("restore the last backup"), std::string::npos) << text;
    EXPECT_NE(text.find(settings.get_config_path()), std::string::npos) << text;
    EXPECT_EQ(fs::exists(db()), present);
  }
}

TEST_F(StoreCheckTest, DamageIsFoundByQuickCheckOrLeftForLater) {
  StorageService{};
  config::SecureConfig settings;
  EXPECT_FALSE(check_store(db(), settings).failure);
  ASSERT_EQ(sqlite3(db(), "PRAGMA wal_checkpoint(TRUNCATE)"), "0|0|0\n");
  const std::uintmax_t size = fs::file_size(db());
  ASSERT_GT(size, 104u * 4096);
  std::string bytes = qv::testing::read_file(db());
  bytes.replace(100 * 4096, 8400, std::string(8400, '\xa5'));  // pages 101 to 103
  qv::testing::write_file(db(), bytes);

  const StoreCheck now = check_store(db(), settings);
  ASSERT_TRUE(now.failure);
  EXPECT_EQ(now.failure->cause.rfind("the database is damaged (quick_check: ", 0), 0u)
      << now.failure->cause;
  EXPECT_NE(now.failure->advice.find("Restore the last backup"), std::string::npos);

  const StoreCheck later = check_store(db(), settings, size - 1);
  EXPECT_FALSE(later.failure);
  EXPECT_TRUE(later.damage_check_pending);
  EXPECT_TRUE(check_store_damage(db()));
  EXPECT_EQ(qv::testing::read_file(db()), bytes);
}

TEST(StartFailure, TheCauseIsReadFromTheError) {
  const fs::path db = "/srv/q/data/invoices.db";
  const struct {
    std::string error;
    std::string cause;
    std::string file;
  } cases[] = {
      {"attempt to write a readonly database", "the data folder is read-only", "/srv/q/data"},
      {"database or disk is full", "the disk is full", db},
      {"file is not a database", "the database is damaged (file is not a database)", db},
      {"database disk image is malformed",
       "the database is damaged (database disk image is malformed)", db},
  };
  for (const auto& c : cases) {
    const StartFailure failure = failure_from_error(db, std::runtime_error(c.error));
    EXPECT_EQ(failure.cause, c.cause) << c.error;
    EXPECT_EQ(failure.file, c.file) << c.error;
  }
  const StartFailure foreign =
      failure_from_error(db, services::storage_schema::ForeignDatabase(db.string()));
  EXPECT_EQ(failure_text(foreign).rfind(db.string() + ": not this program's database. ", 0), 0u);
}

}  // namespace
}  // namespace qv::shell
