// A restore made by another process while this one holds pooled connections to the store: the
// replacement goes through SQLite's own pages, so this process's connections read the restored
// store at their next act and write into it, whether the restorer finished, was killed before its
// mark (nothing replaced) or after it (writes refused by name until a start finishes it); and a
// third process that opens and closes the store meanwhile takes nothing from under them.
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "services/backups/backup_service.h"
#include "services/backups/database_manager.h"
#include "services/backups/pending_restore.h"
#include "services/backups/restore_sequence_fixture.h"
#include "support/database_copy.h"
#include "support/kill_on_file_event.h"
#include "support/store_dump.h"
#include "utils/sqlite_write_gate.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;

class RestoreByAnotherProcessTest : public RestoreSequenceFixture {
 protected:
  void add_customers(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      StorageService::CustomerSave customer;
      customer.nif = prefix + std::to_string(i);
      customer.name = "Cliente " + customer.nif;
      store().save_customer(customer);
    }
  }
  // The customers' keys, as this process's pooled connections read them.
  std::set<std::string> pooled_customers() {
    utils::sqlite::PooledConnection lease(db_file());
    std::set<std::string> keys;
    for (const json& row : lease.get().execute("SELECT nif FROM customers").rows) {
      keys.insert(row[0].get<std::string>());
    }
    return keys;
  }
  // The same, as a process of its own (the sqlite3 shell) reads them.
  std::set<std::string> shell_customers() {
    const qv::testing::CommandResult read =
        qv::testing::run_command("sqlite3 '" + db_file() + "' 'SELECT nif FROM customers'");
    std::set<std::string> keys;
    std::size_t at = 0;
    for (std::size_t end; (end = read.output.find('\n', at)) != std::string::npos; at = end + 1) {
      keys.insert(read.output.substr(at, end - at));
    }
    return keys;
  }
};

TEST_F(RestoreByAnotherProcessTest, ThisProcesssConnectionsActOnTheStoreAnotherProcessRestored) {
  struct Case {
    const char* name;
    bool restore;
    std::optional<qv::testing::KillPoint> kill;
  };
  const Case cases[] = {
      {"no restore", false, std::nullopt},
      {"a restore", true, std::nullopt},
      {"the restorer killed as its copy is set down", true,
       qv::testing::KillPoint{"set down", IN_CREATE, qv::testing::named("restore.pending"), 1}},
      {"the restorer killed writing the live store's log", true,
       qv::testing::KillPoint{"log", IN_MODIFY, qv::testing::named("invoices.db-wal"), 2}},
      {"the restorer killed as it removes its work", true,
       qv::testing::KillPoint{"done", IN_DELETE, qv::testing::named("restore.pending"), 1}},
  };
  start_service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string round = std::to_string(&c - cases);
    add_customers("C" + round + "-", 20);
    const std::set<std::string> copied = pooled_customers();
    const fs::path copy = root() / ("copy-" + round + ".db");
    qv::testing::copy_database(db_file(), copy);
    add_customers("L" + round + "-", 20);
    const std::set<std::string> live = pooled_customers();
    const json asked = describe_database_file(db_file(), copy);
    ASSERT_EQ(asked.value("success", false), true) << asked;

    const auto work = [&] {
      if (!c.restore) return;
      const json answer = restore_database_file(db_file(), copy, asked.value("confirmation", ""));
      if (answer.value("success", false) != true) throw std::runtime_error(answer.dump());
    };
    bool killed = false;
    if (c.kill) {
      killed = qv::testing::run_until({data_dir(), work_dir()}, *c.kill, work);
      ASSERT_TRUE(killed) << "the restorer ended before its kill";
    } else {
      Child restorer(work);
      ASSERT_TRUE(restorer.reap());
    }
    // Killed past its mark, the store takes no write until a start finishes the restore.
    const bool marked = utils::sqlite::writes_kept_closed(db_file());
    if (marked) {
      std::string refusal;
      try {
        add_customers("R" + round + "-", 1);
      } catch (const std::exception& e) {
        refusal = e.what();
      }
      EXPECT_NE(refusal.find(utils::sqlite::WRITES_CLOSED_MESSAGE), std::string::npos) << refusal;
      EXPECT_EQ(pooled_customers(), live) << "a refused write was half applied";
      const InterruptedRestore start = finish_interrupted_restore(db_file());
      EXPECT_EQ(start.outcome, InterruptedRestore::Outcome::finished) << start.error;
    }
    const std::set<std::string> now = pooled_customers();
    const bool restored = now == copied;
    EXPECT_TRUE(restored || now == live) << "neither the copy nor the live store";
    // A kill lands at its point or a little after it: marked, the start set the copy in whole;
    // unmarked, the copy or the live store stands whole (checked above).
    if (!killed) {
      EXPECT_EQ(restored, c.restore);
    }
    if (marked) {
      EXPECT_TRUE(restored);
    }

    // A third process opens and closes the store: the log and its index stay this process's.
    qv::testing::store_dump(db_file(), true);
    add_customers("W" + round + "-", 2);
    std::set<std::string> expected = restored ? copied : live;
    expected.insert({"W" + round + "-0", "W" + round + "-1"});
    EXPECT_EQ(pooled_customers(), expected);
    EXPECT_EQ(shell_customers(), expected);
    const json split = DatabaseManager(db_file()).check_and_split_if_needed(nullptr, true);
    EXPECT_EQ(split.value("split_performed", false), true) << split;
    EXPECT_EQ(pooled_customers(), expected) << "the split kept the customers";
    EXPECT_EQ(
        qv::testing::run_command("sqlite3 '" + db_file() + "' 'PRAGMA integrity_check'").output,
        "ok\n");
  }
}

}  // namespace
}  // namespace qv::services::testing
