// The store knows its own database: another program's file is refused without a write, an
// earlier store of ours gets its mark, a transaction a killed writer left is rolled back, and the
// start's checks name the file and the cause.
#include "shell/store_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "config/secure_config.h"
#include "services/backups/pending_restore.h"
#include "services/issuing/issuer_repository.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "support/obey_permission_bits.h"
#include "support/test_env.h"
#include "utils/chain_lock.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_write_gate.h"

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
    const char* printed = "";
  } cases[] = {
      {"a notes table",
       "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT);"
       "INSERT INTO notes (text) VALUES ('mine');"},
      {"an invoices table of another shape", "CREATE TABLE invoices (id INTEGER, total REAL);"},
      {"another program's mark", "PRAGMA application_id = 1234; CREATE TABLE t (x);"},
      {"a file under the write-ahead log", "PRAGMA journal_mode = WAL; CREATE TABLE t (x);",
       "wal\n"},
  };
  for (const auto& c : cases) {
    fs::remove(db());
    ASSERT_EQ(sqlite3(db(), c.sql), c.printed) << c.name;
    const std::string before = qv::testing::read_file(db());
    config::SecureConfig settings;
    const StoreCheck check = check_store(db(), settings);
    ASSERT_TRUE(check.failure) << c.name;
    EXPECT_EQ(check.failure->file, db().string());
    EXPECT_EQ(check.failure->cause, "not this program's database") << c.name;
    EXPECT_THROW(StorageService{}, services::storage_schema::ForeignDatabase) << c.name;
    EXPECT_EQ(qv::testing::read_file(db()), before) << c.name;
    EXPECT_FALSE(fs::exists(db().string() + "-wal")) << c.name;
    EXPECT_FALSE(fs::exists(db().string() + "-shm")) << c.name;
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
  EXPECT_EQ(prior_use_sign(config::SecureConfig(), db()), std::nullopt);
  mark_prior_use(settings, db());
  EXPECT_EQ(prior_use_sign(config::SecureConfig(), db()), "its settings hold database_in_use");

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

// What a used installation leaves beside its database counts as well, so a removed database is
// refused in an installation of a release that never wrote the marker, whatever sign it left;
// the way out the refusal gives (the settings moved aside) still starts anew.
TEST_F(StoreCheckTest, AMissingDatabaseIsRefusedWhereverTheInstallationLeftASignOfUse) {
  config::SecureConfig settings;
  const fs::path data = db().parent_path();
  const fs::path record = data / "invoices" / "local_xml" / "F1-1.xml";
  const fs::path pdf = data / "invoices" / "F1-1.pdf";
  const fs::path key = data / "keys" / "B12345674.pem";
  const fs::path contract = data / "contracts" / "C-1.pdf";
  const fs::path note = data / "sales_notes" / "Albaran_AL-1.pdf";
  const fs::path report = data / "reports" / "modelo_303_2025_1T.pdf";
  const fs::path backup = data / "backups" / "quorvanta_backup_20250101_000000.qvb";
  const struct {
    const char* setting;
    fs::path file;
    std::string sign;
  } cases[] = {
      {"v650_local_default_done", {}, "its settings hold v650_local_default_done"},
      {"entry_password", {}, "its settings hold entry_password"},
      {"certificate_path", {}, "its settings hold certificate_path"},
      {nullptr, record, "it left " + record.string()},
      {nullptr, pdf, "it left " + pdf.string()},
      {nullptr, key, "it left " + key.string()},
      {nullptr, contract, "it left " + contract.string()},
      {nullptr, note, "it left " + note.string()},
      {nullptr, report, "it left " + report.string()},
      {nullptr, backup, "it left the backup " + backup.string()},
  };
  for (const auto& c : cases) {
    if (c.setting != nullptr) settings.set(c.setting, "x");
    if (!c.file.empty()) {
      fs::create_directories(c.file.parent_path());
      qv::testing::write_file(c.file, "x");
    }
    const StoreCheck check = check_store(db(), settings);
    ASSERT_TRUE(check.failure) << c.sign;
    EXPECT_EQ(check.failure->cause,
              "the database is missing although this installation was used (" + c.sign + ")");
    EXPECT_FALSE(fs::exists(db())) << c.sign;
    if (c.setting != nullptr) settings.set(c.setting, nullptr);
    if (!c.file.empty()) fs::remove(c.file);
  }
  // Empty folders, a backup still being written and an empty backup file are no sign.
  qv::testing::write_file(data / "backups" / ".quorvanta_backup_20250101_000000.qvb", "x");
  qv::testing::write_file(backup, "");
  EXPECT_FALSE(check_store(db(), settings).failure);
  // Settings moved aside start anew on purpose, beside the files left, to restore a backup.
  qv::testing::write_file(backup, "x");
  fs::remove(settings.get_config_path());
  EXPECT_FALSE(check_store(db(), settings).failure);
}

// Settings that are there but did not load may hide any sign of use: beside a missing database
// they count as one (unreadable for root too, who obeys the permission bits here). A database
// that is not a file is refused whatever the settings hold.
TEST_F(StoreCheckTest, SettingsThatDidNotLoadAndADatabaseThatIsNoFileStopTheStart) {
  const fs::path file = data_dir() / "secure_config.json";
  fs::create_directories(data_dir());
  const struct {
    const char* name;
    std::string content;
    bool unreadable;
    std::string sign;
  } cases[] = {
      {"unreadable", R"({"theme": "dark"})", true,
       "its settings file cannot be read: cannot read settings file " + file.string() +
           ": Permission denied"},
      {"cut short", R"({"entry_password": {"ha)", false,
       "its settings file cannot be read: settings file " + file.string() +
           " is not valid JSON (byte "},
  };
  for (const auto& c : cases) {
    qv::testing::write_file(file, c.content);
    if (c.unreadable) fs::permissions(file, fs::perms::none, fs::perm_options::replace);
    {
      const qv::testing::ObeyPermissionBits as_its_owner_only;
      config::SecureConfig settings;
      const StoreCheck check = check_store(db(), settings);
      ASSERT_TRUE(check.failure) << c.name;
      EXPECT_EQ(check.failure->cause.rfind(
                    "the database is missing although this installation was used (" + c.sign, 0),
                0u)
          << check.failure->cause;
      EXPECT_NE(check.failure->advice.find("move " + file.string() + " aside"), std::string::npos)
          << check.failure->advice;
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    EXPECT_EQ(qv::testing::read_file(file), c.content) << c.name;
    EXPECT_FALSE(fs::exists(db())) << c.name;
  }

  fs::remove(file);
  fs::create_directories(db());
  config::SecureConfig settings;
  const StoreCheck check = check_store(db(), settings);
  ASSERT_TRUE(check.failure);
  EXPECT_EQ(failure_text(*check.failure),
            db().string() +
                ": the database is a folder, not a file. Move it aside, then start again, or "
                "point QUORVANTA_DATA_DIR at this program's own folder.");
  EXPECT_TRUE(fs::is_directory(db()));

  // A link to a database file, elsewhere or to nothing: refused by the link's name and target,
  // both left as they were.
  fs::remove(db());
  const fs::path target = root() / "disk" / "invoices.db";
  fs::create_directories(target.parent_path());
  StorageService{target.string()};
  const std::string bytes = qv::testing::read_file(target);
  for (const fs::path& leads_to : {target, root() / "nothing.db"}) {
    fs::remove(db());
    fs::create_symlink(leads_to, db());
    const StoreCheck linked = check_store(db(), settings);
    ASSERT_TRUE(linked.failure) << leads_to;
    EXPECT_EQ(linked.failure->file, db().string());
    EXPECT_EQ(linked.failure->cause,
              "the database is a link to " + leads_to.string() + ", not a file");
    EXPECT_NE(linked.failure->advice.find("replace the link by the file it leads to"),
              std::string::npos);
    EXPECT_EQ(fs::read_symlink(db()), leads_to);
  }
  EXPECT_EQ(qv::testing::read_file(target), bytes);
  EXPECT_FALSE(fs::exists(root() / "nothing.db"));

  // A second name of the database file on the disk (a hard link, in another folder): refused by
  // the name the start uses, with the way out, both names left as they were; once the other name
  // is gone the start goes on.
  fs::remove(db());
  fs::create_hard_link(target, db());
  const StoreCheck hard = check_store(db(), settings);
  ASSERT_TRUE(hard.failure);
  EXPECT_EQ(hard.failure->file, db().string());
  EXPECT_EQ(hard.failure->cause.rfind("the database has 2 names on the disk (a hard link", 0), 0u)
      << hard.failure->cause;
  EXPECT_NE(hard.failure->advice.find("copy the file, never link it"), std::string::npos);
  EXPECT_EQ(qv::testing::read_file(target), bytes);
  EXPECT_EQ(qv::testing::read_file(db()), bytes);
  fs::remove(target);
  EXPECT_FALSE(check_store(db(), settings).failure);
}

// A restore whose plan of moves is damaged can be neither finished nor taken back by any start:
// the refusal says to give it up and restore again, and giving it up as it says lets the start
// go on with the database as it was.
TEST_F(StoreCheckTest, ARestoreWithADamagedPlanIsRefusedWithTheWayOutThatHelps) {
  StorageService{};
  const std::string live = qv::testing::read_file(db());
  const services::PendingRestore pending(db());
  for (const char* plan : {R"({"moves": [{"path": "invoices/)", "[]", R"({"keys": []})"}) {
    fs::create_directories(pending.folder() / "candidate.db.files");
    fs::copy_file(db(), pending.folder() / "candidate.db", fs::copy_options::overwrite_existing);
    qv::testing::write_file(pending.folder() / "plan.json", plan);
    pending.mark(pending.folder() / "candidate.db");

    const std::optional<StartFailure> refused = settle_interrupted_restore(db());
    ASSERT_TRUE(refused) << plan;
    EXPECT_EQ(refused->file, pending.folder().string()) << plan;
    EXPECT_EQ(refused->cause.rfind("a restore interrupted earlier cannot be finished: the plan of "
                                   "its moves is damaged (",
                                   0),
              0u)
        << refused->cause;
    EXPECT_NE(refused->advice.find("Delete this folder to give the restore up"), std::string::npos)
        << refused->advice;
    EXPECT_NE(refused->advice.find("restore the backup again"), std::string::npos);
    EXPECT_EQ(refused->advice.find("Free space"), std::string::npos) << refused->advice;
    EXPECT_TRUE(pending.marked()) << plan;

    fs::remove_all(pending.folder());
    EXPECT_EQ(settle_interrupted_restore(db()), std::nullopt) << plan;
    config::SecureConfig settings;
    EXPECT_FALSE(check_store(db(), settings).failure) << plan;
    EXPECT_EQ(qv::testing::read_file(db()), live) << plan;
  }
}

// A writer killed inside a transaction leaves a hot rollback journal beside the database, which a
// read-only connection cannot roll back: the check rolls it back and the store opens with its
// last committed state.
TEST_F(StoreCheckTest, AWriterKilledInATransactionLeavesTheLastCommittedStateToOpen) {
  StorageService{};
  ASSERT_EQ(sqlite3(db(),
                    "PRAGMA journal_mode = DELETE; "
                    "INSERT INTO issuers (nif, name) VALUES ('B12345674', 'E')"),
            "delete\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(ready[0]);
    try {
      // A cache of two pages spills the transaction's pages into the file before its commit.
      utils::sqlite::Connection conn = utils::sqlite::Connection::open(db().string());
      conn.execute("PRAGMA cache_size = 2");
      conn.begin();
      conn.execute("DELETE FROM issuers");
      conn.execute("CREATE TABLE scratch (x BLOB)");
      conn.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
          "INSERT INTO scratch SELECT randomblob(1000) FROM n");
      if (::write(ready[1], "w", 1) != 1) ::_exit(2);
      ::pause();
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char written = 0;
  ASSERT_EQ(::read(ready[0], &written, 1), 1);
  ::close(ready[0]);
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // The journal is hot: a read-only connection refuses the file.
  try {
    utils::sqlite::Connection::open_read_only(db().string()).query_value("PRAGMA schema_version");
    FAIL() << "the journal was rolled back by a read-only connection";
  } catch (const utils::sqlite::DatabaseError& e) {
    ASSERT_EQ(e.code(), SQLITE_READONLY_ROLLBACK) << e.what();
  }

  config::SecureConfig settings;
  const StoreCheck check = check_store(db(), settings);
  EXPECT_FALSE(check.failure) << failure_text(*check.failure);
  EXPECT_FALSE(fs::exists(db().string() + "-journal"));
  EXPECT_EQ(sqlite3(db(), "SELECT nif FROM issuers"), "B12345674\n");
  EXPECT_EQ(sqlite3(db(), "SELECT count(*) FROM sqlite_master WHERE name = 'scratch'"), "0\n");
  EXPECT_EQ(services::IssuerRepository().get("B12345674").value("name", ""), "E");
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

// The connection that opens the store while the start checks it (another window on the same data
// folder, a hub or agent server) is made here by an automatic extension, which SQLite runs at
// every open in this process, at the check's first open. Two connections of one process stand for
// two processes: SQLite's locks of a file are its own per file (inode), counted across the
// connections of a process, so the other's hold of the database keeps the check off its log as
// another process's would.
std::optional<utils::sqlite::Connection> beside_the_check;
std::string beside_the_check_path;

int open_beside_the_check(struct sqlite3*, char**, const void*) {
  if (beside_the_check_path.empty()) return SQLITE_OK;
  const std::string path = std::exchange(beside_the_check_path, "");
  beside_the_check.emplace(utils::sqlite::Connection::open(path));
  beside_the_check->query_value("SELECT count(*) FROM issuers");
  return SQLITE_OK;
}

TEST_F(StoreCheckTest, TheChecksLeaveNoLogOfTheirOwnAndKeepTheLogOfAnotherConnection) {
  const std::string store = db().string();
  StorageService{store};
  utils::sqlite::close_idle_connections(store);
  ASSERT_FALSE(fs::exists(store + "-wal"));
  config::SecureConfig settings;

  // The checks alone leave the folder as they found it.
  EXPECT_FALSE(check_store(db(), settings).failure);
  EXPECT_FALSE(fs::exists(store + "-wal"));
  EXPECT_FALSE(fs::exists(store + "-shm"));

  const auto extension = reinterpret_cast<void (*)()>(&open_beside_the_check);
  ASSERT_EQ(sqlite3_auto_extension(extension), SQLITE_OK);
  beside_the_check_path = store;
  const StoreCheck check = check_store(db(), settings);
  sqlite3_cancel_auto_extension(extension);
  ASSERT_TRUE(beside_the_check.has_value());
  EXPECT_FALSE(check.failure);
  // What the other connection commits after the check reaches every later reader.
  beside_the_check->execute("CREATE TABLE kept (x)");
  beside_the_check->execute("INSERT INTO kept VALUES (1)");
  beside_the_check->commit();
  EXPECT_EQ(sqlite3(db(), "SELECT count(*) FROM kept"), "1\n");
  beside_the_check.reset();
  EXPECT_EQ(sqlite3(db(), "SELECT count(*) FROM kept"), "1\n");
}

// SQLite's "readonly" is read-only on the disk only where the folder or the file cannot be
// written (AReadOnlyDataFolderIsNamedAndTheTrailGoesToTemp); elsewhere its own cause is named.
// The start looks at every file SQLite keeps beside the database and every lock file of the
// store before anything opens one: a FIFO, a folder or a link there stops it, naming the file and
// the way out; regular files there are the control.
TEST_F(StoreCheckTest, ALockOrCompanionFileThatIsNoRegularFileStopsTheStartByName) {
  const std::string store = db().string();
  const std::vector<fs::path> files = {
      store + "-wal",
      store + "-shm",
      *utils::chain_lock_file(store),
      *utils::chain_lock_file(services::conversion_lock_path(store)),
      utils::sqlite::gate_of(store),
  };
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> kinds = {
      {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }},
      {"link", [this](const fs::path& f) { fs::create_symlink(db(), f); }},
      {"dangling link", [](const fs::path& f) { fs::create_symlink(f.string() + ".gone", f); }},
  };
  StorageService{store};
  utils::sqlite::close_idle_connections(store);
  for (const fs::path& file : files) {
    for (const auto& [label, make] : kinds) {
      SCOPED_TRACE(file.filename().string() + " as a " + label);
      std::error_code ignored;
      fs::remove(file, ignored);
      make(file);
      const std::optional<StartFailure> refused = check_lock_files(db());
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->file, file.string());
      EXPECT_NE(refused->cause.find("not a regular file"), std::string::npos) << refused->cause;
      EXPECT_NE(refused->advice.find("move it aside"), std::string::npos);
      fs::remove(file, ignored);
    }
    qv::testing::write_file(file, "");
  }
  // The store with each of them a regular file of this user.
  EXPECT_EQ(check_lock_files(db()), std::nullopt);
}

TEST(StartFailure, TheCauseIsReadFromTheError) {
  const fs::path db = "/srv/q/data/invoices.db";
  const std::string readonly = "attempt to write a readonly database";
  const struct {
    utils::sqlite::DatabaseError error;
    std::string cause;
  } cases[] = {
      {{readonly, SQLITE_READONLY}, "the database cannot be written (" + readonly + ")"},
      {{readonly, SQLITE_READONLY_ROLLBACK},
       "a transaction cut short must be rolled back first (" + readonly + ")"},
      {{readonly, SQLITE_READONLY_DBMOVED},
       "the database file was moved or replaced while it was open (" + readonly + ")"},
      {{"database or disk is full", SQLITE_FULL}, "the disk is full"},
      {{"file is not a database", SQLITE_NOTADB},
       "the database is damaged (file is not a database)"},
      {{"database disk image is malformed", SQLITE_CORRUPT},
       "the database is damaged (database disk image is malformed)"},
  };
  for (const auto& c : cases) {
    const StartFailure failure = failure_from_error(db, c.error);
    EXPECT_EQ(failure.cause, c.cause) << c.error.what();
    EXPECT_EQ(failure.file, db) << c.error.what();
  }
  const StartFailure foreign =
      failure_from_error(db, services::storage_schema::ForeignDatabase(db.string()));
  EXPECT_EQ(failure_text(foreign).rfind(db.string() + ": not this program's database. ", 0), 0u);
}

}  // namespace
}  // namespace qv::shell
