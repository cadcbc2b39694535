// A start brings a store to the whole schema in one transaction, whatever state it finds it in
// and whoever opens it beside it: several processes opening one store at once, a start killed
// half-way, kept figures' tables or triggers dropped or changed by another program. After each,
// every open succeeds, every saved record is there and the kept figures equal a recount.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "services/store/agent_audit_schema.h"
#include "services/store/profit_and_loss_figures.h"
#include "services/store/statement_recorder.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_test_support.h"
#include "support/forked_workers.h"
#include "support/kill_on_file_event.h"
#include "support/test_env.h"
#include "utils/chain_lock.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

// Kept figures a recount must give again, read in a stable order.
const std::vector<std::string> FIGURE_TABLES = {"invoice_period_figures", "invoice_series_counts",
                                                "invoice_pending_counts"};

// What a store holds: its schema's names, its invoices and its kept figures.
struct Held {
  std::vector<std::string> schema;
  json invoices;
  json figures;
};

Held held_by(const std::string& path) {
  Connection conn = Connection::open(path);
  Held held;
  for (const json& row : sorted_rows(
           conn, "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master")) {
    held.schema.push_back(row[0].get<std::string>());
  }
  if (!conn.has_table("invoices")) return held;
  held.invoices = sorted_rows(conn, "SELECT invoice_series, invoice_number FROM invoices");
  held.figures = json::object();
  for (const std::string& table : FIGURE_TABLES) {
    if (conn.has_table(table)) held.figures[table] = sorted_rows(conn, "SELECT * FROM " + table);
  }
  return held;
}

class StoreStartTest : public qv::testing::IsolatedTest {
 protected:
  std::string db_file() const { return (root() / "store" / "invoices.db").string(); }
  json value(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    Connection conn = Connection::open(db_file());
    return conn.query_value(sql, params);
  }
  void exec(const std::string& sql) const {
    Connection conn = Connection::open(db_file());
    conn.execute(sql);
    conn.commit();
  }
  // A store of nothing: its files gone, no connection of this process left open on them.
  void remove_store() const {
    utils::sqlite::close_idle_connections(db_file());
    fs::create_directories(fs::path(db_file()).parent_path());
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_file() + suffix);
  }
  // A store another release left: a record, then one figure trigger of its own and a row
  // written under it.
  void make_store_of_another_release() {
    save("B99999999", "000001");
    leave_as_another_release();
    utils::sqlite::close_idle_connections(db_file());
  }

  // The kept figures as a start that trusts none of them counts them from the rows: on a copy
  // whose recorded version is forgotten.
  json recounted() { return held_by(recount_copy()).figures; }
  // A copy of the store opened with its recorded version forgotten.
  std::string recount_copy() {
    const std::string copy = (root() / ("recount" + std::to_string(++copies_) + ".db")).string();
    {
      Connection source = Connection::open(db_file());
      Connection target = Connection::open(copy);
      utils::sqlite::backup_database(source, target);
      target.execute("DELETE FROM kept_figures_schema");
      target.commit();
    }
    StorageService{copy};
    return copy;
  }

  // The store's figures equal a recount, and it opens again.
  void expect_whole() {
    StorageService again(db_file());
    EXPECT_EQ(held_by(db_file()).figures, recounted());
    EXPECT_EQ(held_by(db_file()).schema, whole_schema());
  }

  std::vector<std::string> whole_schema() {
    if (whole_.empty()) {
      const std::string fresh = (root() / "whole.db").string();
      StorageService{fresh};
      whole_ = held_by(fresh).schema;
    }
    return whole_;
  }

  // Opens the store, then saves a record of `issuer` in its chain.
  void save(const std::string& issuer, const std::string& number) {
    StorageService opened(db_file());
    const utils::ChainLock hold(db_file());
    models::Invoice invoice = make_invoice({.number = number, .issuer_nif = issuer});
    invoice.environment = "local_compliance";
    const auto head = opened.get_last_invoice_hash(issuer, invoice.environment);
    opened.save_invoice(invoice, issuer + "-" + number, head.hash_value);
  }

  // Leaves the store as another release would: one of its figure triggers written under the
  // same name, and a row written under it.
  void leave_as_another_release() {
    exec("DROP TRIGGER invoices_figures_add");
    exec(
        "CREATE TRIGGER invoices_figures_add AFTER INSERT ON invoices BEGIN UPDATE "
        "invoice_period_figures SET row_count = row_count + 7; END");
    exec(
        "INSERT INTO invoices (issue_date, invoice_type, subtotal, total_vat, total_amount, "
        "hash_value, environment, invoice_data) VALUES ('2026-01-20', 'F1', 50, 10.5, 60.5, "
        "'OLD1', 'production', '{}')");
  }

 private:
  int copies_ = 0;
  std::vector<std::string> whole_;
};

// Another program drops every kept table (the fault), one of them, or none (the controls): the
// next open drops the triggers that name what is missing, makes the tables again and counts them
// from the rows, so that the first write after it succeeds.
TEST_F(StoreStartTest, KeptTablesDroppedByAnotherProgramAreMadeAgainAndCounted) {
  struct DropCase {
    const char* label;
    bool every;
    bool one;
  };
  const std::vector<DropCase> cases = {
      {"every kept table", true, false}, {"one kept table", false, true}, {"none", false, false}};
  int n = 0;
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string issuer = "B0000000" + std::to_string(n++);
    save(issuer, "000001");
    {
      Connection conn = Connection::open(db_file());
      if (c.every) {
        for (const std::string_view table : storage_schema::kept_figure_tables()) {
          conn.execute("DROP TABLE " + std::string(table));
        }
      } else if (c.one) {
        conn.execute("DROP TABLE invoice_period_figures");
      }
      conn.commit();
    }
    ASSERT_NO_THROW(save(issuer, "000002"));
    expect_whole();
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE issuer_nif = ?", {issuer}), 2);
  }
}

// Processes opening one store at the same moment, each then saving: from a fresh store and from
// one another release left, over seeded rounds. Each start is one transaction that the others
// wait for: no start fails, none sees half a schema, and the figures equal a recount.
TEST_F(StoreStartTest, StartsAtTheSameMomentEachFindTheSchemaWhole) {
  std::mt19937 seeded(127);
  for (int round = 0; round < 6; ++round) {
    const bool upgrade = round % 2 == 1;
    const int processes = 2 + static_cast<int>(seeded() % 3);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(processes) +
                 " processes" + (upgrade ? ", from another release" : ", fresh"));
    remove_store();
    if (upgrade) make_store_of_another_release();
    // All start together: each waits at one barrier of every process.
    auto* barrier = static_cast<pthread_barrier_t*>(::mmap(nullptr, sizeof(pthread_barrier_t),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(barrier, MAP_FAILED);
    pthread_barrierattr_t shared;
    pthread_barrierattr_init(&shared);
    pthread_barrierattr_setpshared(&shared, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(barrier, &shared, static_cast<unsigned>(processes));
    qv::testing::run_forked_workers(processes, 1, [&](int process, int) {
      pthread_barrier_wait(barrier);
      save("B1000000" + std::to_string(process), "00000" + std::to_string(round + 1));
    });
    pthread_barrier_destroy(barrier);
    ::munmap(barrier, sizeof(pthread_barrier_t));
    for (int process = 0; process < processes; ++process) {
      EXPECT_EQ(value("SELECT COUNT(*) FROM invoices WHERE issuer_nif = ?",
                      {"B1000000" + std::to_string(process)}),
                1);
    }
    expect_whole();
  }
}

// A start killed at points of its schema work, on a fresh store and on one another release left:
// the store it leaves is the one it found or the whole one, never a part, and the next open
// makes it whole with its figures counted.
TEST_F(StoreStartTest, AStartKilledHalfWayLeavesTheStoreAsItFoundIt) {
  std::mt19937 seeded(7);
  const fs::path folder = fs::path(db_file()).parent_path();
  for (int round = 0; round < 8; ++round) {
    const bool upgrade = round % 2 == 1;
    const int nth = 1 + static_cast<int>(seeded() % 40);
    SCOPED_TRACE("round " + std::to_string(round) + ", the write " + std::to_string(nth) +
                 (upgrade ? ", from another release" : ", fresh"));
    remove_store();
    if (upgrade) make_store_of_another_release();
    const Held before = held_by(db_file());
    const qv::testing::KillPoint point{"a write of the log", IN_MODIFY,
                                       qv::testing::named("invoices.db-wal"), nth};
    qv::testing::run_until({folder}, point, [&] { StorageService{db_file()}; });
    const Held after = held_by(db_file());
    EXPECT_TRUE(after.schema == before.schema || after.schema == whole_schema());
    if (after.schema == before.schema) {
      EXPECT_EQ(after.figures, before.figures);
    }
    expect_whole();
    EXPECT_EQ(held_by(db_file()).invoices,
              before.invoices.is_null() ? json::array() : before.invoices);
  }
}

// A unique index another program adds on spendings, keyed on a column or on an expression (with
// its collation and order, partial): after the start that finds it, a REPLACE through it by
// another program removes the row it conflicts with, and the profit and loss's kept sums at the
// next start are those of the rows left, as a recount gives them.
TEST_F(StoreStartTest, AUniqueIndexAnotherProgramAddsIsFollowedByTheKeptFigures) {
  const struct {
    const char* label;
    std::string index;
    const char* replacing_number;
  } cases[] = {
      {"a column", "(invoice_number)", "f-1"},
      {"an expression", "(lower(invoice_number))", "F-1"},
      {"an expression with its collation and order",
       "(\"Lower\"(Invoice_Number) COLLATE NOCASE DESC, [supplier_nif])", "F-1"},
      {"a partial expression", "(lower(invoice_number)) WHERE base > 0", "F-1"},
      {"an expression a line comment ends", "(lower(invoice_number) -- its key, in lower case\n)",
       "F-1"},
  };
  const auto spent = [](const std::string& path) {
    Connection conn = Connection::open(path);
    const auto cents = storage_rows::kept_profit_and_loss(conn, 2025, 0);
    return cents ? json::array({cents->spending_count, cents->spending_base}) : json();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    remove_store();
    { StorageService opened(db_file()); }
    exec(
        "INSERT INTO spendings (id, issue_date, invoice_number, base, total) VALUES (1, "
        "'2025-03-10', 'f-1', 100, 121)");
    exec("CREATE UNIQUE INDEX other_unique ON spendings" + c.index);
    { StorageService opened(db_file()); }
    exec(std::string("INSERT OR REPLACE INTO spendings (id, issue_date, invoice_number, base, "
                     "total) VALUES (2, '2025-03-11', '") +
         c.replacing_number + "', 50, 60.5)");
    utils::sqlite::close_idle_connections(db_file());
    { StorageService again(db_file()); }
    EXPECT_EQ(value("SELECT COUNT(*) FROM spendings"), 1);
    EXPECT_EQ(spent(db_file()), json::array({1, 5000}));
    EXPECT_EQ(spent(db_file()), spent(recount_copy()));
  }
}

// Columns another program dropped (a plain one with its rows' saves and reads, one whose default
// SQLite cannot add, a NOT NULL one without a default over a stored row, the kept figures'
// fingerprint): the next start puts each back, the table holds the columns of a fresh store's,
// the saves and reads through it succeed and the kept figures equal a recount.
TEST_F(StoreStartTest, ColumnsAnotherProgramDroppedArePutBack) {
  const struct {
    const char* table;
    const char* column;
    const char* row;  // a row written before the drop
  } cases[] = {
      {"customers", "notes", "INSERT INTO customers (nif, name, notes) VALUES ('B1', 'Uno', 'x')"},
      {"spendings", "created_at",
       "INSERT INTO spendings (issue_date, base) VALUES ('2025-02-01', 5)"},
      {"recurring_spendings", "name",
       "INSERT INTO recurring_spendings (name, schedule_type, next_generation_date, "
       "template_data) VALUES ('Luz', 'monthly', '2025-03-01', '{}')"},
      {"kept_figures_schema", "fingerprint", ""},
      {"sales_note_lines", "note_id", ""},
      {"agent_audit_log", "reason", ""},
  };
  const auto columns_of = [](const std::string& path, const std::string& table) {
    Connection conn = Connection::open(path);
    std::vector<std::string> names = utils::sqlite::table_columns(conn, table);
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string fresh = (root() / "fresh.db").string();
  StorageService{fresh};
  // The agent audit log makes its table in the store when it first writes.
  const auto with_audit_log = [](const std::string& path) {
    Connection conn = Connection::open(path);
    init_agent_audit_schema(conn);
    conn.commit();
  };
  with_audit_log(fresh);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    remove_store();
    save("B12345678", "000001");
    with_audit_log(db_file());
    if (*c.row != '\0') exec(c.row);
    // What names the column goes first, as SQLite drops none that a trigger or an index names
    // (the start makes the index again, on the column it puts back).
    std::vector<json> naming;
    {
      Connection conn = Connection::open(db_file());
      naming = sorted_rows(conn,
                           "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', "
                           "'index') AND sql LIKE '%" +
                               std::string(c.column) + "%'");
    }
    for (const json& named : naming) {
      exec("DROP " + named[0].get<std::string>() + " " + named[1].get<std::string>());
    }
    exec("ALTER TABLE " + std::string(c.table) + " DROP COLUMN " + c.column);
    utils::sqlite::close_idle_connections(db_file());
    StorageService opened(db_file());
    EXPECT_EQ(columns_of(db_file(), c.table), columns_of(fresh, c.table));
    StorageService::CustomerSave customer;
    customer.nif = "B2";
    customer.name = "Dos";
    customer.notes = "nota";
    EXPECT_GT(opened.save_customer(customer), 0);
    EXPECT_EQ(opened.get_customer("B2")["notes"], "nota");
    EXPECT_NO_THROW(save("B12345678", "000002"));
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoices"), 2);
    EXPECT_EQ(held_by(db_file()).figures, recounted());
  }
}

// A start takes the kept figures' fingerprint again only where the schema version moved since it
// was taken, or where the row does not name the version it was taken at (an older build's row or
// table): whatever another connection's DDL changed is still found and counted again, and after
// any start the next one, on the version it left, takes nothing and moves nothing. A figure
// written wrong (without DDL) before each case tells whether the start counted again.
TEST_F(StoreStartTest, TheFingerprintIsTakenAgainOnlyWhereTheSchemaVersionMoved) {
  StatementRecorder recorder;
  const std::string fingerprint_query = "pragma_index_list(t.name)";
  struct VersionCase {
    const char* label;
    std::function<void()> since;
    bool counted_again;
    bool taken;
  };
  const std::function<void()> copied_back = [this] {
    const std::string aside = (root() / "aside.db").string();
    {
      Connection source = Connection::open(db_file());
      Connection target = Connection::open(aside);
      utils::sqlite::backup_database(source, target);
    }
    remove_store();
    Connection source = Connection::open(aside);
    Connection target = Connection::open(db_file());
    utils::sqlite::backup_database(source, target);
  };
  const std::vector<VersionCase> cases = {
      {"nothing", [] {}, false, false},
      {"another connection remakes a figure trigger with its own text",
       [this] { leave_as_another_release(); }, true, true},
      {"another connection drops a figure trigger",
       [this] { exec("DROP TRIGGER invoices_figures_delete"); }, true, true},
      {"another connection drops a kept table",
       [this] { exec("DROP TABLE invoice_pending_counts"); }, true, true},
      {"another connection adds a unique index",
       [this] { exec("CREATE UNIQUE INDEX other_unique ON invoices(hash_value, issue_date)"); },
       true, true},
      {"another connection adds a plain index",
       [this] { exec("CREATE INDEX other_plain ON invoices(issue_date)"); }, false, true},
      {"an older build's row, without the version",
       [this] { exec("UPDATE kept_figures_schema SET taken_at = NULL"); }, false, true},
      {"an older build's table, without the version's column",
       [this] {
         const json fingerprint = value("SELECT fingerprint FROM kept_figures_schema");
         Connection conn = Connection::open(db_file());
         conn.execute("DROP TABLE kept_figures_schema");
         conn.execute(
             "CREATE TABLE kept_figures_schema (one INTEGER NOT NULL PRIMARY KEY CHECK (one = "
             "1), fingerprint TEXT NOT NULL)");
         conn.execute("INSERT INTO kept_figures_schema VALUES (1, ?)", {fingerprint});
         conn.commit();
       },
       false, true},
      {"an older build writes its own fingerprint alone",
       [this] { exec("UPDATE kept_figures_schema SET fingerprint = 'another release'"); }, true,
       true},
      {"the row forgotten", [this] { exec("DELETE FROM kept_figures_schema"); }, true, true},
      {"a trigger changed, then the store copied back page by page",
       [&] {
         exec("DROP TRIGGER invoices_figures_delete");
         copied_back();
       },
       true, true},
      {"the store copied back page by page", copied_back, false, true},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.label);
    remove_store();
    save("B12345678", "000001");
    exec("INSERT OR REPLACE INTO invoice_series_counts VALUES ('ZZ-probe', 99)");
    c.since();
    utils::sqlite::close_idle_connections(db_file());
    recorder.clear();
    { StorageService opened(db_file()); }
    EXPECT_EQ(!recorder.find(fingerprint_query).sql.empty(), c.taken) << "the fingerprint taken";
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_series_counts WHERE invoice_series = "
                    "'ZZ-probe'"),
              c.counted_again ? 0 : 1)
        << "the figures counted again";
    EXPECT_EQ(value("SELECT taken_at FROM kept_figures_schema"),
              value("PRAGMA schema_version").dump() + " " +
                  value("SELECT fingerprint FROM kept_figures_schema").get<std::string>());
    // The next start finds the version it was taken at, and its own steps leave it there.
    const json version = value("PRAGMA schema_version");
    recorder.clear();
    { StorageService again(db_file()); }
    EXPECT_TRUE(recorder.find(fingerprint_query).sql.empty()) << "taken again by the next start";
    EXPECT_EQ(value("PRAGMA schema_version"), version) << "the next start moved the version";
    exec("DELETE FROM invoice_series_counts WHERE invoice_series = 'ZZ-probe'");
    EXPECT_EQ(held_by(db_file()).figures, recounted());
  }
}

}  // namespace
}  // namespace qv::services::testing
