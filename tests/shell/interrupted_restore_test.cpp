// A restore killed on its way, then starts of the real program (without a display) that cannot
// finish it: the start is refused, naming the restore, and leaves the store as it was; once the
// cause is gone a start finishes it, and what is written afterwards stays through later starts.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "services/backups/backup_service.h"
#include "services/store/storage_test_support.h"
#include "support/kill_on_file_event.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_write_gate.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using qv::testing::run_command;

constexpr int RECORDS = 40;
constexpr const char* PASSWORD = "correct horse 7";

std::string record_name(int n) { return "Factura_B12345678_A-" + std::to_string(n) + ".xml"; }

class InterruptedRestoreStart : public services::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    program = fs::read_symlink("/proc/self/exe").parent_path() / "quorvanta";
    if (!fs::exists(program)) GTEST_SKIP() << "the program is not built beside the tests";
  }

  // The program started on the data folder `folder`, behind `prefix` (a command that runs it
  // with a limit): its status and what it printed.
  qv::testing::CommandResult start(const fs::path& folder, const std::string& prefix = "") {
    return run_command("env -u DISPLAY -u WAYLAND_DISPLAY QUORVANTA_DATA_DIR='" + folder.string() +
                       "' " + prefix + "'" + program.string() + "' 2>&1 < /dev/null");
  }

  // The invoices of the store at `db`, once SQLite has rolled back what a kill left; 0 when
  // there is none.
  static int64_t invoices(const fs::path& db) {
    if (!fs::exists(db)) return 0;
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(db.string());
    EXPECT_EQ(conn.query_value("PRAGMA integrity_check"), "ok") << db;
    if (conn.query_value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'invoices'") == 0) {
      return 0;
    }
    return conn.query_value("SELECT COUNT(*) FROM invoices").get<int64_t>();
  }

  // The record files of the backup found in `records`.
  static int placed(const fs::path& records) {
    int found = 0;
    for (int n = 1; n <= RECORDS; ++n) found += fs::exists(records / record_name(n)) ? 1 : 0;
    return found;
  }

  fs::path program;
};

TEST_F(InterruptedRestoreStart, AStartThatCannotFinishItIsRefusedAndALaterOneLosesNothing) {
  for (int n = 1; n <= RECORDS; ++n) {
    services::testing::InvoiceCase shape;
    shape.number = std::to_string(n);
    append(shape, utils::sha256_hex("record " + std::to_string(n)));
    const fs::path file = fs::path(db_file()).parent_path() / "invoices/local_xml" / record_name(n);
    fs::create_directories(file.parent_path());
    qv::testing::write_file(file, "<signed " + std::to_string(n) + "/>");
  }
  const std::string environment =
      value("SELECT environment FROM invoices LIMIT 1").get<std::string>();
  const services::BackupOptions source{
      .db_path = db_file(), .password = PASSWORD, .backup_dir = (root() / "backups").string()};
  const json made = services::BackupService(source).create_backup(false);
  ASSERT_EQ(made["success"], true) << made.dump();
  const std::string backup = made["local_path"];

  // What keeps a start from finishing the restore, run as the program's own prefix; and what
  // takes it away again.
  const bool root_user = ::geteuid() == 0;
  const struct {
    const char* name;
    std::function<std::string(const fs::path& records)> impose;
    std::function<void(const fs::path& records)> lift;
  } causes[] = {
      {"a read-only record folder",
       [&](const fs::path& records) {
         fs::permissions(records, fs::perms::owner_read | fs::perms::owner_exec);
         // Root writes through any folder mode unless it gives up that power.
         return std::string(root_user ? "setpriv --bounding-set=-dac_override " : "");
       },
       [](const fs::path& records) { fs::permissions(records, fs::perms::owner_all); }},
      {"a full disk",
       [](const fs::path&) {
         return std::string(
             "sh -c \"trap '' XFSZ; exec prlimit --fsize=65536:65536 -- \\\"\\$0\\\"\" ");
       },
       [](const fs::path&) {}},
  };
  const auto record = [](const std::string& seen) { return seen.starts_with("Factura_"); };
  const std::vector<qv::testing::KillPoint> points = {
      {"first record file placed", IN_MOVED_TO, record, 1},
      {"half the record files placed", IN_MOVED_TO, record, RECORDS / 2},
      {"database being replaced", IN_MODIFY, qv::testing::named("invoices.db"), 1},
      {"database replaced", IN_CLOSE_WRITE, qv::testing::named("invoices.db"), 1}};

  std::map<std::string, int> refused;
  int round = 0;
  for (const auto& cause : causes) {
    for (const qv::testing::KillPoint& point : points) {
      const std::string label = std::string(cause.name) + ", killed at " + point.label;
      fs::path folder, db, records, pending;
      // The kill reaches the child a moment after the point: on a busy machine the restore may
      // end first, which leaves nothing to finish, and the round is made again.
      bool interrupted = false;
      for (int attempt = 0; attempt < 20 && !interrupted; ++attempt) {
        folder = root() / ("start" + std::to_string(round++));
        db = folder / "data" / "invoices.db";
        records = folder / "data" / "invoices/local_xml";
        const fs::path work = folder / "data" / services::BACKUP_WORK_FOLDER;
        pending = work / "restore.pending";
        fs::create_directories(records);
        fs::create_directories(work);
        services::BackupOptions into = source;
        into.db_path = db.string();
        if (!qv::testing::run_until({db.parent_path(), records, work}, point, [&] {
              services::BackupService(into).restore_backup(backup);
            })) {
          break;
        }
        interrupted = fs::exists(pending);
      }
      if (!interrupted) continue;

      const qv::testing::CommandResult first = start(folder, cause.impose(records));
      cause.lift(records);
      if (first.status == 1) {
        ++refused[cause.name];
        EXPECT_NE(first.output.find(pending.string() + ": a restore interrupted earlier"),
                  std::string::npos)
            << label << "\n"
            << first.output;
        EXPECT_TRUE(fs::exists(pending / "ready")) << label;
        // As it was, or already replaced whole by a process killed just before it was done.
        const int64_t held = invoices(db);
        EXPECT_TRUE(held == 0 || held == RECORDS) << label << ": " << held;
      } else {
        EXPECT_EQ(first.status, 2) << label << "\n" << first.output;
      }

      // Without the cause the start finishes it (2: no display, past the store's checks).
      const qv::testing::CommandResult second = start(folder);
      EXPECT_EQ(second.status, 2) << label << "\n" << second.output;
      EXPECT_FALSE(fs::exists(pending)) << label;
      EXPECT_EQ(invoices(db), RECORDS) << label;
      EXPECT_EQ(placed(records), RECORDS) << label;

      // Work done after it outlives the next start.
      {
        const services::StorageService store_after(db.string());
        for (int n = RECORDS + 1; n <= RECORDS + 2; ++n) {
          services::testing::InvoiceCase shape;
          shape.number = std::to_string(n);
          models::Invoice invoice = services::testing::make_invoice(shape);
          invoice.environment = environment;
          const auto head = store_after.get_last_invoice_hash("B12345678", environment);
          store_after.save_invoice(invoice, utils::sha256_hex("later " + std::to_string(n)),
                                   head.hash_value);
        }
      }
      EXPECT_EQ(start(folder).status, 2) << label;
      EXPECT_EQ(invoices(db), RECORDS + 2) << label;
    }
  }
  for (const auto& cause : causes) EXPECT_GT(refused[cause.name], 0) << cause.name;
}

// A restore killed once its mark is on the disk, then another process commits a customer, then
// a start finishes the restore: the customer was refused (the writes stay closed from the mark
// until the restore is finished) or is kept, never acknowledged and then lost; once the start is
// done, writes land and stay.
TEST_F(InterruptedRestoreStart, ACommitAfterAKilledRestoreIsRefusedOrKept) {
  for (int n = 1; n <= 3; ++n) {
    services::testing::InvoiceCase shape;
    shape.number = std::to_string(n);
    append(shape, utils::sha256_hex("record " + std::to_string(n)));
  }
  const services::BackupOptions source{
      .db_path = db_file(), .password = PASSWORD, .backup_dir = (root() / "backups").string()};
  const json made = services::BackupService(source).create_backup(false);
  ASSERT_EQ(made["success"], true) << made.dump();
  const std::string backup = made["local_path"];

  const auto customers = [](const fs::path& db) {
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(db.string());
    return conn.query_value("SELECT COUNT(*) FROM customers WHERE name = 'Later'").get<int64_t>();
  };
  const fs::path folder = root() / "killed";
  const fs::path db = folder / "data" / "invoices.db";
  const fs::path pending = folder / "data" / services::BACKUP_WORK_FOLDER / "restore.pending";
  fs::create_directories(db.parent_path());
  // The live store of this folder holds a row of its own, which the restore replaces.
  services::StorageService(db.string()).save_customer({.nif = "12345678Z", .name = "Earlier"});
  services::BackupOptions into = source;
  into.db_path = db.string();
  // Killed as the live database is being replaced (its first page in the write-ahead log): the
  // mark is on the disk by then.
  const qv::testing::KillPoint replacing{
      "the database being replaced", IN_MODIFY,
      [](const std::string& seen) { return seen == "invoices.db-wal"; }};
  ASSERT_TRUE(qv::testing::run_until({db.parent_path()}, replacing, [&] {
    services::BackupService service(into);
    // Confirmed as the user confirms it: the live store's own rows give way to the backup's.
    service.restore_backup(backup, service.describe_backup(backup).value("confirmation", ""));
  })) << "the restore ended before the point";
  ASSERT_FALSE(qv::testing::read_file(pending / "ready").empty());

  // Another process writes in between: acknowledged, or refused with the restore's message.
  bool acknowledged = false;
  try {
    services::StorageService(db.string()).save_customer({.nif = "87654321X", .name = "Later"});
    acknowledged = true;
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(utils::sqlite::WRITES_CLOSED_MESSAGE), std::string::npos)
        << e.what();
  }

  const qv::testing::CommandResult started = start(folder);
  EXPECT_EQ(started.status, 2) << started.output;
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(invoices(db), 3);
  EXPECT_EQ(customers(db), acknowledged ? 1 : 0) << "acknowledged, then lost";

  // The writes are open again and what lands stays.
  services::StorageService(db.string()).save_customer({.nif = "11111111H", .name = "Later"});
  EXPECT_EQ(start(folder).status, 2);
  EXPECT_EQ(customers(db), acknowledged ? 2 : 1);
}

}  // namespace
}  // namespace qv::shell
