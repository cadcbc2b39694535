/*
 * Checks what a service start does with absolute paths that another program left in the database.
 * The fixture's first start creates the schema; a test then inserts and commits rows over its own
 * connection, runs the upgrade through a new StorageService or directly, and reads the rows back
 * as storage class plus text. Own paths inside the data folder must come out relative, while
 * replicated rows stay as written. The later tests put this under stress with indexes dropped or
 * replaced, starts killed midway, several starts at once, and a writer that commits while the
 * upgrade waits.
 */
#include "services/store/stored_path_upgrade.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/inotify.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/app_data.h"
#include "services/store/storage_service.h"
#include "support/forked_workers.h"
#include "support/kill_on_file_event.h"
#include "support/test_env.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

// A row as another program leaves it: `value_sql` is the SQL of the stored value, with `param`
// bound to its "?" when it has one.
struct StoredRow {
  std::string table;
  std::string column;
  // Empty means the INSERT leaves origin_device_id out, which the upgrade treats as the store's
  // own row. A device id such as "DEV2" marks a row replicated from elsewhere, whose path must not
  // change.
  std::string origin;
  // Pasted into the INSERT unescaped, so it can be a literal such as NULL or 42, or an expression
  // around the placeholder such as CAST(? AS BLOB).
  std::string value_sql;
  json param;
};

// What a row holds after a start: SQLite's storage class and the value read as text.
struct Held {
  std::string type;
  json text;
  // Compares the storage class as well as the text, so a blob with the same bytes as a text still
  // counts as different.
  bool operator==(const Held&) const = default;
};

// As text, whatever its bytes (a JSON dump refuses a text that is no UTF-8).
std::string shown(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::string describe(const StoredRow& row) {
  return row.table + "." + row.column + " = " + row.value_sql + " " + shown(row.param);
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Held
// for failures to print readable values.
void PrintTo(const Held& held, std::ostream* out) { *out << held.type << " " << shown(held.text); }

class StoredPathUpgradeTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    // Creates the database with its tables and indexes and is gone when SetUp returns, so each
    // StorageService a test constructs is a later start on an existing store.
    StorageService first;
  }

  static std::string db() { return StorageService::resolve_db_path(); }
  static std::string data() { return config::get_data_subdir(); }

  // Inserts the row with the columns its table cannot do without; its id.
  static int64_t insert(Connection& conn, const StoredRow& row) {
    // Shared by all tests of the process, so generated numbers such as "P-1" and "N-2" never
    // repeat, even when one test inserts many rows into the same table.
    static int serial = 0;
    const std::string n = std::to_string(++serial);
    std::string columns;
    std::string values;
    if (row.table == "budgets") {
      columns = "budget_number, issue_date, items_json, subtotal, iva_total, total_amount, ";
      values = "'P-" + n + "', '2026-01-02', '[]', 10, 2.1, 12.1, ";
    } else if (row.table == "contracts") {
      columns = "title, counterparty_name, counterparty_email, ";
      values = "'Obra', 'Cliente', 'c@example.com', ";
      // The filler is already relative, so the upgrade has nothing to do on it. It is left out
      // when the row under test sets pdf_path itself, which would otherwise be listed twice.
      if (row.column != "pdf_path") {
        columns += "pdf_path, ";
        values += "'contracts/c.pdf', ";
      }
    } else if (row.table == "sales_notes") {
      columns = "note_number, issue_date, customer_name, ";
      values = "'N-" + n + "', '2026-01-02', 'Cliente', ";
    } else if (row.table == "sepa_remittances") {
      columns = "issuer_nif, collection_date, ";
      values = "'B12345678', '2026-01-02', ";
    } else if (row.table == "invoices") {
      columns = "issuer_nif, full_invoice_number, hash_value, ";
      values = "'B12345678', 'F-" + n + "', 'h" + n + "', ";
    }
    if (!row.origin.empty()) {
      columns += "origin_device_id, ";
      values += "'" + row.origin + "', ";
    }
    utils::sqlite::Params params;
    // Literal values have no placeholder, so nothing may be bound for them.
    if (row.value_sql.find('?') != std::string::npos) params.push_back(row.param);
    conn.execute("INSERT INTO " + row.table + " (" + columns + row.column + ") VALUES (" + values +
                     row.value_sql + ")",
                 params);
    // The id is read before anything else is inserted on this connection. The commit then makes
    // the row visible to the start, and also ends the transaction so that a caller can begin its
    // own.
    const int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  }

  static Held held(Connection& conn, const StoredRow& row, int64_t id) {
    const json got =
        conn.query_one("SELECT typeof(" + row.column + ") AS type, CAST(" + row.column +
                           " AS TEXT) AS text FROM " + row.table + " WHERE id = ?",
                       {id});
    // No row at all is reported as "missing", which typeof() never returns, so a lost row cannot
    // pass for one that holds NULL.
    if (got.is_null()) return {"missing", nullptr};
    return {got[0].get<std::string>(), got[1]};
  }

  // Runs SQL in the sqlite3 shell, as another program would.
  static void shell(const std::string& sql) {
    // The SQL sits in double quotes on a shell command line, so it may contain single quotes but
    // no double quotes, dollar signs or backquotes.
    const auto result = qv::testing::run_command("sqlite3 '" + db() + "' \"" + sql + "\"");
    // A failed assertion here returns from this helper only; the calling test is marked failed but
    // runs on.
    ASSERT_EQ(result.status, 0) << sql;
  }
};

Held text(std::string value) { return {"text", std::move(value)}; }

// Rows another program wrote, each with what a start leaves of it.
struct UpgradeCase {
  StoredRow row;
  Held after;
};

std::vector<UpgradeCase> upgrade_cases(const std::string& data) {
  // Binds the value as a parameter, so quotes, non-ASCII letters and invalid UTF-8 reach the
  // column without SQL escaping.
  const auto path = [](const std::string& table, const std::string& column, std::string value,
                       std::string origin = "") {
    return StoredRow{table, column, std::move(origin), "?", std::move(value)};
  };
  // Starts with the same characters as the data folder but lies in a neighbour of it: for
  // "/x/data" this is "/x/data2/invoices/F-1.pdf". A plain prefix comparison would wrongly cut it.
  const std::string sibling = data + "2/invoices/F-1.pdf";
  const std::string other_store = "/media/viejo/Quorvanta/data/invoices/F-9.pdf";
  // Paths are normalised as well as shortened: "budgets/../budgets/./firmado.pdf" becomes
  // "budgets/firmado.pdf", a trailing slash goes, and a doubled leading slash still matches the
  // data folder. The blob case holds the bytes of an own path, yet stays a blob with its full path
  // because the rewrite is for text values only.
  return {
      // Inside the data folder: relative, in every path column.
      {path("invoices", "pdf_path", data + "/invoices/F-1.pdf"), text("invoices/F-1.pdf")},
      {path("invoices", "docx_path", data + "/invoices/Factura ñandú 1.docx"),
       text("invoices/Factura ñandú 1.docx")},
      {path("budgets", "pdf_path", data + "/budgets/presupuesto €.pdf"),
       text("budgets/presupuesto €.pdf")},
      {path("budgets", "signed_pdf_path", data + "/budgets/../budgets/./firmado.pdf"),
       text("budgets/firmado.pdf")},
      {path("contracts", "pdf_path", data + "/contracts/契約.pdf"), text("contracts/契約.pdf")},
      {path("contracts", "signed_pdf_path", data + "/contracts/s.pdf"), text("contracts/s.pdf")},
      {path("contracts", "final_pdf_path", data + "/contracts/f.pdf"), text("contracts/f.pdf")},
      {path("spendings", "source_path", data + "/received/ticket.xml"),
       text("received/ticket.xml")},
      {path("spendings", "attachment_path", data + "/received/ticket.pdf"),
       text("received/ticket.pdf")},
      {path("sales_notes", "pdf_path", data + "/sales_notes/N-1.pdf"), text("sales_notes/N-1.pdf")},
      {path("sepa_remittances", "file_path", data + "/remesas/r.xml"), text("remesas/r.xml")},
      // A file name that is no UTF-8 keeps its bytes.
      {path("invoices", "pdf_path", data + "/invoices/caf\xe9.pdf"), text("invoices/caf\xe9.pdf")},
      {path("invoices", "pdf_path", data + "/invoices/"), text("invoices")},
      {path("invoices", "pdf_path", "/" + data + "/invoices/dos.pdf"), text("invoices/dos.pdf")},
      // A data folder the store was moved from.
      {path("invoices", "pdf_path", other_store), text("invoices/F-9.pdf")},
      // Kept as written.
      {path("invoices", "pdf_path", sibling), text(sibling)},
      {path("contracts", "signed_pdf_path", "/srv/archivo/firmado.pdf"),
       text("/srv/archivo/firmado.pdf")},
      {path("invoices", "pdf_path", data + "/invoices/F-2.pdf", "DEV2"),
       text(data + "/invoices/F-2.pdf")},
      {path("spendings", "source_path", other_store, "DEV2"), text(other_store)},
      {path("budgets", "pdf_path", "budgets/P-1.pdf"), text("budgets/P-1.pdf")},
      {path("invoices", "pdf_path", ""), text("")},
      {{"invoices", "docx_path", "", "NULL", nullptr}, {"null", nullptr}},
      {{"invoices", "pdf_path", "", "CAST(? AS BLOB)", data + "/invoices/blob.pdf"},
       {"blob", data + "/invoices/blob.pdf"}},
      {{"budgets", "pdf_path", "", "42", nullptr}, text("42")},
      {{"budgets", "signed_pdf_path", "", "-1.5", nullptr}, text("-1.5")},
  };
}

// All cases go through one start together, so a row that is kept must not stop the others from
// being rewritten. The closing call has to return 0 although absolute paths are still stored,
// among them the replicated rows and the neighbouring folder: kept rows do not count as pending
// work.
TEST_F(StoredPathUpgradeTest, AStartMakesOwnPathsOfTheDataFolderRelativeAndKeepsTheRest) {
  const std::vector<UpgradeCase> cases = upgrade_cases(data());
  std::vector<int64_t> ids;
  {
    Connection conn = Connection::open(db());
    // Filled in the order of the cases, so ids[i] belongs to cases[i] in the check below.
    for (const UpgradeCase& c : cases) ids.push_back(insert(conn, c.row));
  }
  ASSERT_NO_THROW(StorageService());
  Connection conn = Connection::open(db());
  for (size_t i = 0; i < cases.size(); ++i) {
    const StoredRow& row = cases[i].row;
    SCOPED_TRACE(describe(row));
    EXPECT_EQ(held(conn, row, ids[i]), cases[i].after);
  }
  // What is left is no work for the next start.
  EXPECT_EQ(stored_path_upgrade::make_relative(conn), 0);
}

// Another program's changes to the index between two starts.
TEST_F(StoredPathUpgradeTest, AStartMendsAnIndexAnotherProgramDroppedOrReplaced) {
  // Each change after the first puts an index of the same name back with a different definition:
  // another column, another or narrower WHERE, another table, or UNIQUE. Finding the name in the
  // schema is therefore not enough to know that the index is usable.
  const std::string index = "idx_invoices_pdf_path_absolute";
  const std::vector<std::string> changes = {
      "DROP INDEX " + index,
      "DROP INDEX " + index + "; CREATE INDEX " + index + " ON invoices(docx_path)",
      "DROP INDEX " + index + "; CREATE INDEX " + index +
          " ON invoices(id) WHERE pdf_path IS NOT NULL",
      "DROP INDEX " + index + "; CREATE INDEX " + index +
          " ON invoices(id) WHERE substr(pdf_path, 1, 1) = '/' AND origin_device_id = 'x'",
      "DROP INDEX " + index + "; CREATE INDEX " + index + " ON budgets(id)",
      "DROP INDEX " + index + "; CREATE UNIQUE INDEX " + index + " ON invoices(id)",
  };
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    // Every change begins with DROP INDEX, which fails if the index is absent. From the second
    // round on this also proves that the previous round's starts left an index of that name.
    shell(change);
    const StoredRow own{"invoices", "pdf_path", "", "?", data() + "/invoices/F-1.pdf"};
    // Same path as the own row, differing only in origin, so the two results show that the origin
    // alone decides.
    const StoredRow replicated{"invoices", "pdf_path", "DEV2", "?", data() + "/invoices/F-1.pdf"};
    int64_t own_id = 0;
    int64_t replicated_id = 0;
    {
      Connection conn = Connection::open(db());
      own_id = insert(conn, own);
      replicated_id = insert(conn, replicated);
    }
    ASSERT_NO_THROW(StorageService());
    // Twice: what the first start left serves the next.
    ASSERT_NO_THROW(StorageService());
    Connection conn = Connection::open(db());
    EXPECT_EQ(held(conn, own, own_id), text("invoices/F-1.pdf"));
    EXPECT_EQ(held(conn, replicated, replicated_id), text(data() + "/invoices/F-1.pdf"));
  }
}

// The rows a killed start and the next one work on, as another program left them.
class WaitingRows {
 public:
  explicit WaitingRows(const std::string& data) : data_(data) {}

  // The inserter and the reader come in as functions because the fixture's helpers are protected,
  // which a lambda in a test body can reach and this class cannot.
  void write(const std::function<int64_t(const StoredRow&)>& insert) {
    ids_.clear();
    for (const StoredRow& row : rows()) ids_.push_back(insert(row));
  }

  // Own paths of the data folder relative, every other as written, no row lost.
  void expect_upgraded(const std::function<Held(const StoredRow&, int64_t)>& held) const {
    // Built anew rather than kept: rows() depends on data_ alone, so it gives the same rows in the
    // same order as in write(), and ids_[i] matches all[i]. write() must have run first, or ids_
    // is too short.
    const std::vector<StoredRow> all = rows();
    for (size_t i = 0; i < all.size(); ++i) {
      const StoredRow& row = all[i];
      SCOPED_TRACE(describe(row));
      const std::string written = row.param.get<std::string>();
      // Works on the text alone and needs no such file on disk. With data folder "/d",
      // "/d/invoices/r0 ñ.pdf" gives "invoices/r0 ñ.pdf".
      const std::string relative = fs::path(written).lexically_relative(data_).generic_string();
      EXPECT_EQ(held(row, ids_[i]), text(row.origin.empty() ? relative : written));
    }
  }

 private:
  std::vector<StoredRow> rows() const {
    std::vector<StoredRow> all;
    for (const auto& [table, column] :
         std::vector<std::pair<std::string, std::string>>{{"invoices", "pdf_path"},
                                                          {"budgets", "pdf_path"},
                                                          {"contracts", "signed_pdf_path"},
                                                          {"spendings", "attachment_path"},
                                                          {"sales_notes", "pdf_path"}}) {
      // Three rows in each of five tables plus the replicated one below make 16, which gives an
      // interrupted start several tables to be caught between.
      for (int n = 0; n < 3; ++n) {
        all.push_back(
            {table, column, "", "?", data_ + "/" + table + "/r" + std::to_string(n) + " ñ.pdf"});
      }
    }
    all.push_back({"invoices", "pdf_path", "DEV2", "?", data_ + "/invoices/theirs.pdf"});
    return all;
  }

  std::string data_;
  std::vector<int64_t> ids_;
};

TEST_F(StoredPathUpgradeTest, AStartKilledAtEachOfItsFirstLogWritesLeavesTheNextToFinish) {
  // Matches both the write-ahead log and the rollback journal, so the kill works in either journal
  // mode of SQLite.
  const qv::testing::KillPoint base{"log write", IN_MODIFY, [](const std::string& name) {
                                      return name == "invoices.db-wal" ||
                                             name == "invoices.db-journal";
                                    }};
  int killed = 0;
  // Rounds share one database, so each adds 16 fresh rows to those already upgraded and relies on
  // the previous round having left the store usable.
  for (int nth = 1; nth <= 8; ++nth) {
    SCOPED_TRACE("killed at log write " + std::to_string(nth));
    WaitingRows waiting(data());
    {
      // The connection is closed before the start is forked, because an open SQLite connection
      // must not be carried into a child process.
      Connection conn = Connection::open(db());
      waiting.write([&](const StoredRow& row) { return insert(conn, row); });
    }
    // Every other start also builds the indexes again.
    if (nth % 2 == 0) {
      // Needs both indexes to exist, which the completed start of the round before has seen to.
      shell("DROP INDEX idx_invoices_pdf_path_absolute; DROP INDEX idx_budgets_pdf_path_absolute");
    }
    qv::testing::KillPoint point = base;
    point.nth = nth;
    // A start may finish before it reaches its nth log write, so not every round has to end in a
    // kill.
    killed += qv::testing::run_until({data()}, point, [] { StorageService store; });
    ASSERT_NO_THROW(StorageService());
    Connection conn = Connection::open(db());
    waiting.expect_upgraded([&](const StoredRow& row, int64_t id) { return held(conn, row, id); });
  }
  // Without at least one real kill the rounds above would have shown only ordinary starts.
  EXPECT_GT(killed, 0);
}

TEST_F(StoredPathUpgradeTest, StartsAtOnceAllSucceedAndLeaveEachPathRelativeOnce) {
  WaitingRows waiting(data());
  {
    Connection conn = Connection::open(db());
    waiting.write([&](const StoredRow& row) { return insert(conn, row); });
  }
  // With two indexes gone, the starts compete to build them as well as to rewrite the paths.
  shell(
      "DROP INDEX idx_invoices_pdf_path_absolute; DROP INDEX "
      "idx_spendings_attachment_path_absolute");
  // Four processes with one start each. A start that comes late meets paths already made relative
  // and must leave them alone.
  qv::testing::run_forked_workers(4, 1, [](int, int) { StorageService store; });
  Connection conn = Connection::open(db());
  waiting.expect_upgraded([&](const StoredRow& row, int64_t id) { return held(conn, row, id); });
}

// A path another process writes while the start waits for the write lock is the newer one:
// the start's rewrite of the value it read before must not replace it.
TEST_F(StoredPathUpgradeTest, APathWrittenWhileTheStartWaitsIsKept) {
  const StoredRow row{"invoices", "pdf_path", "", "?", data() + "/invoices/F-1.pdf"};
  Connection writer = Connection::open(db());
  const int64_t id = insert(writer, row);
  // Takes the write lock at once, which works because insert() has committed its own transaction.
  // Until the commit, other connections still read the old absolute path.
  writer.begin_immediate();
  writer.execute("UPDATE invoices SET pdf_path = 'invoices/F-1-v2.pdf' WHERE id = ?", {id});

  // The start waits for the writer, whose commit comes while it waits.
  Connection starting = Connection::open(db());
  Connection* pending = &writer;
  // SQLite calls the handler on the thread that hit the lock, so the conflict is produced in a
  // fixed order without a second thread. A C callback cannot capture, hence the pointer passed as
  // its data. It replaces any busy handler or timeout the connection had.
  sqlite3_busy_handler(
      starting.handle(),
      [](void* data, int) {
        Connection*& writing = *static_cast<Connection**>(data);
        // Commits on the first call only; clearing the pointer turns later calls into plain
        // retries. Returning 1 tells SQLite to try for the lock again.
        if (writing != nullptr) writing->commit();
        writing = nullptr;
        return 1;
      },
      &pending);
  stored_path_upgrade::make_relative(starting);
  EXPECT_EQ(held(writer, row, id), text("invoices/F-1-v2.pdf"));
}

}  // namespace
}  // namespace qv::services
