// Seeded rounds of starts: from a state drawn at random (a fresh store, one left by a start that
// was killed, one another release or program changed), two to four processes open the store at
// the same moment through the roads that open it, one of them maybe killed at a file event of
// its start, and each then saves a record. After each round, read by this test's own SQL: every
// start succeeded or waited, every acknowledged record is there, the schema is the one a fresh
// store has (with only what another program added beside it), the kept figures equal a recount
// from the rows, and the recorded fingerprint is the schema's (a start trusts the figures).
// Then every file the store opens or locks, made a FIFO, a folder, a link, a dangling link or a
// file of another user: refused by name at start and by each of its openers, never waited on.
//
// The census of what opens the store and runs schema work, and of what opens its lock files:
//   StorageService construction (init_database, one BEGIN IMMEDIATE, with every feature schema
//     hook of storage_schema, the hub sync schema and the kept figures) ..... every round's
//     starts: road "data folder" (StorageService{}, as the bridge, the services, the login and
//     the access gate build it) and road "another name" (the same file through a linked folder)
//   stored_path_upgrade::make_relative, after init_database on the data folder's own store: its
//     own BEGIN IMMEDIATE, checking again under the write lock; only indexes of its own names
//     ............................................................ every start of road "data
//     folder"
//   restore's open of a copy (backup_service_restore), the store check's opens (store_check):
//     StorageService on a file ............................. the recount and trust copies below
//   the agent's audit table (mcp_server/audit): CREATE TABLE/INDEX IF NOT EXISTS of a table no
//     kept figure or trigger names, at the agent's first call, idempotent; outside the start
//   the hub (--hub): HubCore on hub.db, its schema one BEGIN IMMEDIATE ... LockFiles, hub.db
//   the agent relay (--mcp-stdio): opens nothing of the store (it relays to the window's server)
//   the database split (database_manager): rows only, under the chain lock; archives read only
//   lock openers: utils::open_lock_file (chain lock, conversions lock, write gate, single
//     instance) ............................................................ LockFiles, each kind
//   the backup work folder's lock (pending_restore) ........................ LockFiles, each kind
//   the imports and the agent's tools: through the services' StorageService (counted above)
//   the settings' lock (secure_config): a file of its own folder, not the store's
//   the pending documents' notes (pending_documents): open_lock_file, one that is no regular
//     file left aside (PendingDocumentTest)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/app_data.h"
#include "hub_server/core.h"
#include "services/aeat/background_service.h"
#include "services/backups/pending_restore.h"
#include "services/collections/collection_service.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/reports/reports_service.h"
#include "services/sales/budget_service.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_test_support.h"
#include "services/store/stored_path_upgrade.h"
#include "shell/store_check.h"
#include "support/kill_on_file_event.h"
#include "support/seeded_steps.h"
#include "support/source_census.h"
#include "support/test_env.h"
#include "utils/chain_lock.h"
#include "utils/lock_identity.h"
#include "utils/single_instance.h"
#include "utils/sqlite_wal.h"
#include "utils/sqlite_write_gate.h"

namespace qv::services::testing {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

// What writes the schema: string literals of CREATE/DROP/ALTER, per file. Outside
// storage_schema's start only stored_path_upgrade (its own write lock, after the start),
// agent_audit_schema (the agent's own table) and hub_server/hub_schema (hub.db) run them; every
// other file's are hooks init_database runs inside its transaction.
const std::map<std::string, int> SCHEMA_STATEMENTS = {
    {"hub_server/hub_schema.cpp", 17},
    {"services/store/aeat_in_flight.cpp", 2},
    {"services/store/aeat_send_waits.cpp", 1},
    {"services/store/archived_records.cpp", 3},
    {"services/store/agent_audit_schema.cpp", 2},
    {"services/store/collections_storage.cpp", 12},
    {"services/store/dropped_columns.cpp", 1},
    {"services/store/fx_schema.cpp", 2},
    {"services/store/hub_sync_service.cpp", 11},
    {"services/store/invoice_stock_schema.cpp", 2},
    {"services/store/ledger_schema.cpp", 15},
    {"services/store/own_removals.cpp", 1},
    {"services/store/price_list_schema.cpp", 3},
    {"services/store/purchases_schema.cpp", 7},
    {"services/store/sales_notes_schema.cpp", 8},
    {"services/store/sepa_storage.cpp", 7},
    {"services/store/storage_schema.cpp", 128},
    {"services/store/storage_schema_quarter_report.cpp", 7},
    {"services/store/storage_service.h", 1},
    {"services/store/stored_path_upgrade.cpp", 2},
    {"services/store/stripe_debit_storage.cpp", 10},
    {"services/store/stripe_fee_storage.cpp", 3},
};
// What opens the store (a StorageService built on it, init_database) or the hub's database. The
// second init_database of storage_schema.cpp makes a fresh store in memory, whose columns a start
// puts back where another program dropped them.
const std::map<std::string, int> STORE_OPENERS = {
    {"api/app_api.cpp", 1},
    {"api/login_api.cpp", 1},
    {"hub_server/hand_over_command.cpp", 1},
    {"hub_server/standalone.cpp", 1},
    {"services/backups/backup_service_restore.cpp", 1},
    {"services/catalogue/stock_service.cpp", 1},
    {"services/collections/payment_service.cpp", 1},
    {"services/issuing/invoice_service.cpp", 1},
    {"services/issuing/issuer_repository.cpp", 1},
    {"services/received/spending_service.cpp", 1},
    {"services/recurring/recurring_template.cpp", 1},
    {"services/store/storage_schema.cpp", 2},
    {"services/store/storage_schema.h", 1},
    {"services/store/storage_service.cpp", 2},
    {"services/store/storage_service.h", 1},
    {"shell/access_gate.cpp", 1},
    {"shell/store_check.cpp", 2},
};
// What writes the schema without moving its version (the schema version set by hand, the schema
// table written as rows): none, for a start trusts the kept figures' fingerprint while the
// version stands where it was taken.
const std::map<std::string, int> UNVERSIONED_SCHEMA_WRITERS = {};
// What opens or locks a lock file.
const std::map<std::string, int> LOCK_OPENERS = {
    {"config/secure_config.cpp", 1},
    {"services/backups/pending_restore.cpp", 2},
    {"services/issuing/pending_documents.cpp", 4},
    {"utils/chain_lock.cpp", 3},
    {"utils/chain_lock.h", 1},
    {"utils/lock_identity.cpp", 1},
    {"utils/lock_identity.h", 1},
    {"utils/single_instance.cpp", 2},
    {"utils/sqlite_write_gate.cpp", 3},
};

TEST(StoreStartCensus, EveryRoadToTheSchemaAndEveryLockOpenerIsKnown) {
  struct Kind {
    const char* name;
    const char* pattern;
    const std::map<std::string, int>& known;
  };
  const Kind kinds[] = {
      {"schema statements",
       R"("[^"\n]*\b(?:CREATE (?:UNIQUE )?(?:TABLE|TRIGGER|INDEX)|DROP (?:TABLE|TRIGGER|INDEX)|ALTER TABLE)\b)",
       SCHEMA_STATEMENTS},
      {"openers of the store",
       R"(make_(?:shared|unique)<(?:services::)?StorageService>\(|\bStorageService\s+\w+\(|\bStorageService\((?=[^)])|std::make_unique<HubCore>\(|\binit_database\()",
       STORE_OPENERS},
      {"openers of lock files", R"(\bopen_lock_file\(|\bflock\(|\bF_OFD_SETLKW?\b|\bF_SETLKW?\b)",
       LOCK_OPENERS},
      {"writers of the schema that leave its version",
       R"(\bPRAGMA\s+(?:\w+\.)?(?:schema_version|writable_schema)\s*=|\bSQLITE_DBCONFIG_WRITABLE_SCHEMA\b)",
       UNVERSIONED_SCHEMA_WRITERS},
  };
  for (const Kind& kind : kinds) {
    EXPECT_EQ(qv::testing::census_differences(
                  kind.known, qv::testing::source_census(utils::Regex(kind.pattern))),
              "")
        << kind.name
        << ": the code gained or moved one; if it runs schema work or opens a lock file of the "
           "store, make it a road of the rounds below (or a case of LockFiles) and update this "
           "list";
  }
}

using Schema = std::map<std::string, std::string>;  // "type name" -> sql
// table -> column -> declared type
using TableColumns = std::map<std::string, std::map<std::string, std::string>>;

TableColumns columns_of(const std::string& path) {
  Connection conn = Connection::open_read_only(path);
  TableColumns columns;
  for (const json& row : conn.execute("SELECT m.name, p.name, p.type FROM sqlite_master AS m, "
                                      "pragma_table_info(m.name) AS p WHERE m.type = 'table'")
                             .rows) {
    columns[row[0].get<std::string>()][row[1].get<std::string>()] = row[2].get<std::string>();
  }
  return columns;
}

// Whether the SQL `text` names `word` as a word of its own, whatever its case.
bool names_word(std::string text, std::string word) {
  const auto lower = [](std::string& t) {
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(text);
  lower(word);
  const auto part = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if ((at == 0 || !part(text[at - 1])) && (end == text.size() || !part(text[end]))) return true;
  }
  return false;
}

// The words of a statement, sorted: the same for two triggers that list the same columns in
// another order.
std::vector<std::string> sorted_words(const std::string& sql) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : sql + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  std::sort(words.begin(), words.end());
  return words;
}

// A table the kept figures follow through its unique indexes: the text column another program
// keys its index on (the program's own rows never share a value of it), the column dated and the
// amount its partial index reads, and a row of it.
struct KeyedTable {
  const char* table;
  const char* key;
  const char* dated;
  const char* amount;
  // The row of the key, the amount and a number of its own.
  std::function<std::string(const std::string& key, int amount, int n)> row;
};

const KeyedTable KEYED_TABLES[] = {
    {"invoices", "hash_value", "issue_date", "subtotal",
     [](const std::string& key, int amount, int n) {
       return "INSERT INTO invoices (invoice_series, invoice_number, issue_date, invoice_type, "
              "subtotal, total_vat, total_amount, hash_value, environment, invoice_data) VALUES "
              "('R', 'RPL" +
              std::to_string(n) + "', '2026-02-11', 'F1', " + std::to_string(amount) + ", 0, " +
              std::to_string(amount) + ", '" + key + "', 'production', '{}')";
     }},
    {"spendings", "invoice_number", "issue_date", "base",
     [](const std::string& key, int amount, int n) {
       return "INSERT INTO spendings (supplier_nif, invoice_number, issue_date, base, total, "
              "concept) VALUES ('B99', '" +
              key + "', '2026-03-1" + std::to_string(n % 10) + "', " + std::to_string(amount) +
              ", " + std::to_string(amount) + ", 'other')";
     }},
    {"payments", "reference", "payment_date", "amount",
     [](const std::string& key, int amount, int n) {
       return "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, "
              "reference) VALUES ('invoice', " +
              std::to_string(n) + ", 'in', " + std::to_string(amount) + ", '2026-04-04', '" + key +
              "')";
     }},
};

// The bookkeeping tables of the start itself.
constexpr const char* BOOKKEEPING_TABLES[] = {"kept_figures_schema", "schema_steps",
                                              "replaced_row_ids", "sync_state"};

Schema schema_of(const std::string& path) {
  Connection conn = Connection::open_read_only(path);
  Schema schema;
  for (const json& row :
       conn.execute("SELECT type, name, COALESCE(sql, '') FROM sqlite_master").rows) {
    schema[row[0].get<std::string>() + " " + row[1].get<std::string>()] = row[2].get<std::string>();
  }
  return schema;
}

// The kept figures, table by table: the open balances without the payments' aids, which a
// balance the reader counted holds none of. Those the store at `stale_of` holds stale (a
// REPLACE left them to be counted again when read) are left out, and its lists of them.
std::map<std::string, std::vector<json>> figures_of(const std::string& path,
                                                    const std::string& stale_of) {
  Connection conn = Connection::open_read_only(path);
  conn.execute("ATTACH DATABASE ? AS k", {stale_of});
  const std::map<std::string, std::string> fresh_only = {
      {"invoice_period_figures",
       " WHERE (kind, store_key, year, period) NOT IN (SELECT kind, store_key, year, period FROM "
       "k.invoice_period_figures WHERE stale = 1)"},
      {"invoice_customer_days",
       " WHERE (store_key, year, day) NOT IN (SELECT store_key, year, day FROM "
       "k.invoice_customer_stale_days)"},
      {"invoice_series_counts",
       " WHERE invoice_series NOT IN (SELECT invoice_series FROM k.invoice_series_stale)"},
      {"invoice_pending_counts",
       " WHERE (issuer_nif, with_record) NOT IN (SELECT issuer_nif, with_record FROM "
       "k.invoice_pending_stale)"},
      {"invoice_customer_stale_days", " WHERE 0"},
      {"invoice_series_stale", " WHERE 0"},
      {"invoice_pending_stale", " WHERE 0"},
  };
  std::map<std::string, std::vector<json>> figures;
  for (const std::string_view table : storage_schema::kept_figure_tables()) {
    const std::string name(table);
    if (!conn.has_table(name)) continue;
    const auto only = fresh_only.find(name);
    const std::string where =
        only != fresh_only.end() && Connection::open_read_only(stale_of).has_table(name)
            ? only->second
            : "";
    figures[name] =
        sorted_rows(conn, name == "receivable_balances"
                              ? "SELECT invoice_id, store_id, due_key, cents FROM main." + name
                              : "SELECT * FROM main." + name + where);
  }
  return figures;
}

enum class Road { data_folder, another_name };

// The day the readers count the balances on.
constexpr dashboard_stats::Date TODAY{std::chrono::year{2026}, std::chrono::month{12},
                                      std::chrono::day{31}};

class StoreStartSequenceTest : public qv::testing::IsolatedTest,
                               public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    db_ = StorageService::resolve_db_path();
    fs::create_directories(fs::path(db_).parent_path());
    fs::create_directory_symlink(fs::path(db_).parent_path(), root() / "alias");
    steps_.seed(GetParam());
  }

  void done_with_files() {
    for (const std::string& path : {db_, alias_db()}) utils::sqlite::close_idle_connections(path);
  }
  std::string alias_db() const { return (root() / "alias" / "invoices.db").string(); }

  // Another program's statement; one SQLite refuses (its table is gone) changes nothing.
  void exec(const std::string& sql) {
    try {
      Connection conn = Connection::open(db_);
      conn.execute(sql);
      conn.commit();
    } catch (const utils::sqlite::DatabaseError& error) {
      steps_.step(std::string("  (refused: ") + error.what() + ")");
    }
    done_with_files();
  }

  // The schema a fresh store of the data folder has: init_database, then the paths' indexes.
  // Made once: every test's fresh store has it.
  const Schema& whole() {
    made_fresh();
    return fresh_schema();
  }
  // The columns of a fresh store's tables, with their declared types.
  const TableColumns& whole_columns() {
    made_fresh();
    return fresh_columns();
  }
  void made_fresh() {
    if (!fresh_schema().empty()) return;
    const std::string fresh = (root() / "fresh.db").string();
    {
      StorageService made(fresh);
      Connection conn = Connection::open(fresh);
      stored_path_upgrade::make_relative(conn);
    }
    fresh_schema() = schema_of(fresh);
    fresh_columns() = columns_of(fresh);
    utils::sqlite::close_idle_connections(fresh);
  }
  static Schema& fresh_schema() {
    static Schema schema;
    return schema;
  }
  static TableColumns& fresh_columns() {
    static TableColumns columns;
    return columns;
  }

  // A start killed at a file event of its database: a fresh file or the store as it is.
  void killed_start() {
    const char* name = steps_.one_of({"invoices.db", "invoices.db-wal", "invoices.db-journal"});
    const int nth = 1 + static_cast<int>(steps_.pick(40));
    steps_.step(std::string("a start killed at write ") + std::to_string(nth) + " of " + name);
    done_with_files();
    qv::testing::run_until({fs::path(db_).parent_path()},
                           {"a write", IN_MODIFY, qv::testing::named(name), nth},
                           [&] { StorageService{}; });
  }

  std::vector<std::string> figure_triggers() {
    Connection conn = Connection::open_read_only(db_);
    std::vector<std::string> names;
    for (const json& row :
         conn.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name")
             .rows) {
      const std::string sql = row[1].get<std::string>();
      for (const std::string_view table : storage_schema::kept_figure_tables()) {
        if (sql.find(std::string(table)) != std::string::npos) {
          names.push_back(row[0].get<std::string>());
          break;
        }
      }
    }
    return names;
  }
  std::string some_kept_table() {
    const auto tables = storage_schema::kept_figure_tables();
    return std::string(tables[steps_.pick(tables.size())]);
  }

  // What another release or another program does to a store it finds whole.
  void changed_by_another_program() {
    if (!fs::exists(db_)) return;
    const int changes = 1 + static_cast<int>(steps_.pick(3));
    for (int n = 0; n < changes; ++n) {
      switch (steps_.pick(15)) {
        case 0: {
          const std::vector<std::string> triggers = figure_triggers();
          if (triggers.empty()) break;
          const std::string name = triggers[steps_.pick(triggers.size())];
          steps_.step("another program drops the trigger " + name);
          exec("DROP TRIGGER " + name);
          break;
        }
        case 1: {
          steps_.step("another release writes invoices_figures_add its own way, and a row");
          exec("DROP TRIGGER IF EXISTS invoices_figures_add");
          exec(
              "CREATE TRIGGER invoices_figures_add AFTER INSERT ON invoices BEGIN UPDATE "
              "invoice_series_counts SET invoice_count = invoice_count + 7; END");
          exec(
              "INSERT INTO invoices (invoice_series, invoice_number, issue_date, invoice_type, "
              "subtotal, total_vat, total_amount, hash_value, environment, invoice_data) VALUES "
              "('A', 'OLD" +
              std::to_string(++other_rows_) +
              "', '2026-01-20', 'F1', 50, 10.5, 60.5, 'OLD', 'production', '{}')");
          break;
        }
        case 2: {
          const std::string table = some_kept_table();
          steps_.step("another program drops the kept table " + table);
          exec("DROP TABLE IF EXISTS " + table);
          break;
        }
        case 3:
          steps_.step("another program drops every kept table");
          for (const std::string_view table : storage_schema::kept_figure_tables()) {
            exec("DROP TABLE IF EXISTS " + std::string(table));
          }
          break;
        case 4: {
          const std::string table = some_kept_table();
          steps_.step("another release adds a column to the kept table " + table);
          exec("ALTER TABLE " + table + " ADD COLUMN other_release TEXT");
          break;
        }
        case 5: {
          const std::string name = "other_release_index_" + std::to_string(++foreign_);
          steps_.step("another program adds the index " + name);
          exec("CREATE INDEX " + name + " ON invoices(issue_date, total_amount)");
          foreign_names_.insert("index " + name);
          break;
        }
        case 6: {
          const std::string name = "other_release_trigger_" + std::to_string(++foreign_);
          steps_.step("another program adds the trigger " + name);
          exec("CREATE TRIGGER " + name +
               " AFTER INSERT ON customers BEGIN SELECT RAISE(IGNORE) WHERE 0; END");
          foreign_names_.insert("trigger " + name);
          break;
        }
        case 9:
          replaced_through_a_unique_expression();
          break;
        case 10:
        case 11: {
          const std::vector<std::string> tables = own_tables();
          drop_a_column(tables[steps_.pick(tables.size())]);
          break;
        }
        case 12: {
          const std::string table = BOOKKEEPING_TABLES[steps_.pick(std::size(BOOKKEEPING_TABLES))];
          if (whole_columns().count(table) != 0) drop_a_column(table);
          break;
        }
        case 13:
        case 14: {
          // "Drop the triggers, load, make them again": the fingerprint reads as before, and with
          // the version set back so does the schema version.
          const std::vector<std::string> triggers = figure_triggers();
          if (triggers.empty()) break;
          const std::string name = triggers[steps_.pick(triggers.size())];
          const bool set_back = steps_.pick(2) == 1;
          steps_.step("another program drops the trigger " + name + ", writes rows and makes it " +
                      "again" + (set_back ? ", the schema version set back" : ""));
          json sql;
          json version;
          {
            Connection conn = Connection::open_read_only(db_);
            sql = conn.query_value("SELECT sql FROM sqlite_master WHERE name = ?", {name});
            version = conn.query_value("PRAGMA schema_version");
          }
          exec("DROP TRIGGER " + name);
          const std::string n = std::to_string(++other_rows_);
          exec(
              "INSERT INTO invoices (invoice_series, invoice_number, issue_date, invoice_type, "
              "subtotal, total_vat, total_amount, hash_value, environment, invoice_data) VALUES "
              "('A', 'LOAD" + n + "', '2026-05-20', 'F1', 40, 8.4, 48.4, 'LOAD" + n +
              "', 'production', '{}')");
          exec(
              "INSERT INTO spendings (supplier_nif, invoice_number, issue_date, base, vat_amount, "
              "total) VALUES ('B99999999', 'LOAD" + n + "', '2026-05-03', 40, 8.4, 48.4)");
          exec("UPDATE invoices SET total_amount = total_amount + 1, issue_date = '2026-06-0" +
               std::to_string(other_rows_ % 9 + 1) + "' WHERE hash_value = 'LOAD" + n + "'");
          if (sql.is_string()) exec(sql.get<std::string>());
          if (set_back) exec("PRAGMA schema_version = " + version.dump());
          break;
        }
        case 7:
          steps_.step("another release records another fingerprint and other series counts");
          exec("UPDATE kept_figures_schema SET fingerprint = 'another release'");
          exec("UPDATE invoice_series_counts SET invoice_count = invoice_count + 5");
          break;
        default:
          steps_.step("another program forgets the fingerprint");
          exec("DELETE FROM kept_figures_schema");
          break;
      }
    }
  }

  // The tables of a fresh store (not SQLite's own).
  std::vector<std::string> own_tables() {
    std::vector<std::string> tables;
    for (const auto& [table, columns] : whole_columns()) {
      if (table.rfind("sqlite_", 0) != 0) tables.push_back(table);
    }
    return tables;
  }

  // Another program drops a column of `table`, drawn from a fresh store's: as it stands (SQLite
  // refuses one an index, a trigger or a key names), or after dropping every trigger and index
  // that names it.
  void drop_a_column(const std::string& table) {
    const auto& columns = whole_columns().at(table);
    auto column = columns.begin();
    std::advance(column, static_cast<std::ptrdiff_t>(steps_.pick(columns.size())));
    const std::string name = column->first;
    const bool clear = steps_.pick(2) == 0;
    steps_.step("another program drops the column " + table + "." + name +
                (clear ? ", and first what names it" : ""));
    if (clear) {
      std::vector<json> naming;
      {
        Connection conn = Connection::open_read_only(db_);
        naming = conn.execute(
                         "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                         "AND (type = 'trigger' OR (type = 'index' AND tbl_name = ?))",
                         {table})
                     .rows;
      }
      for (const json& row : naming) {
        if (!names_word(row[2].get<std::string>(), name)) continue;
        const std::string type = row[0] == "index" ? "INDEX" : "TRIGGER";
        exec("DROP " + type + " IF EXISTS \"" + row[1].get<std::string>() + "\"");
      }
    }
    exec("ALTER TABLE \"" + table + "\" DROP COLUMN \"" + name + "\"");
  }

  // Another program keys a unique index of a table the kept figures follow on an expression (or
  // a column with a collation), maybe partial, over a row of its own; after the start that finds
  // it, it writes a row whose key under the index is that row's (or, outside a partial index's
  // condition, is not) by INSERT OR REPLACE, REPLACE or UPDATE OR REPLACE.
  void replaced_through_a_unique_expression() {
    const KeyedTable& keyed = KEYED_TABLES[steps_.pick(std::size(KEYED_TABLES))];
    const std::string c = keyed.key;
    const int n = ++foreign_;
    const std::string key = "Rk" + std::to_string(GetParam()) + "x" + std::to_string(n);
    std::string flipped = key;
    for (char& ch : flipped) {
      ch = std::isupper(static_cast<unsigned char>(ch)) ? static_cast<char>(std::tolower(ch))
                                                        : static_cast<char>(std::toupper(ch));
    }
    // A key term, and the value of the second row it keys as the first's.
    struct Term {
      std::string sql;
      std::string twin;
    };
    const Term terms[] = {
        {"lower(" + c + ")", flipped},
        {"UPPER( " + c + " )", flipped},
        {"trim(" + c + ")", "  " + key + " "},
        {c + " || ''", key},
        {"substr(" + c + ", 1, 40)", key},
        {"\"Lower\"(" + c + ") COLLATE NOCASE", flipped},
        {"/* ( */ lower(" + c + ") -- ,\n", flipped},
        {c + " COLLATE NOCASE", flipped},
    };
    const Term& term = terms[steps_.pick(std::size(terms))];
    std::string keys = term.sql + steps_.one_of({"", " DESC", " asc"});
    if (steps_.pick(2) == 0) keys += ", " + std::string(keyed.dated);
    const int first_amount = 100;
    const int second_amount = steps_.one_of({50, 150});
    std::string condition;
    switch (steps_.pick(3)) {
      case 0:
        condition = std::string(" WHERE ") + keyed.amount + " > 60";
        break;
      case 1:
        condition = std::string(" where ") + keyed.amount + " >= 60 AND " + c + " IS NOT NULL";
        break;
      default:
        break;
    }
    const std::string index = "other_unique_" + std::to_string(n);
    const int way = static_cast<int>(steps_.pick(3));
    const char* ways[] = {"INSERT OR REPLACE", "REPLACE", "UPDATE OR REPLACE"};
    steps_.step("another program adds the unique index " + index + " ON " + keyed.table + "(" +
                keys + ")" + condition + ", a start, then " + ways[way] + " of amount " +
                std::to_string(second_amount));
    exec(keyed.row(key, first_amount, n));
    exec("CREATE UNIQUE INDEX " + index + " ON " + keyed.table + "(" + keys + ")" + condition);
    foreign_names_.insert("index " + index);
    try {
      StorageService{};
    } catch (const std::exception& error) {
      ADD_FAILURE() << "the start after the index failed: " << error.what() << "\n"
                    << steps_.history();
    }
    done_with_files();
    const std::string second = keyed.row(way == 2 ? key + "-not-yet" : term.twin, second_amount, n);
    if (way == 2) {
      exec(second);
      exec("UPDATE OR REPLACE " + std::string(keyed.table) + " SET " + c + " = '" + term.twin +
           "' WHERE " + c + " = '" + key + "-not-yet'");
    } else {
      exec(way == 0 ? second : "REPLACE" + second.substr(std::string("INSERT").size()));
    }
  }

  // The state the round starts from.
  void draw_state() {
    switch (steps_.pick(4)) {
      case 0:
        steps_.step("a fresh store");
        done_with_files();
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_ + suffix);
        acknowledged_.clear();
        break;
      case 1:
        killed_start();
        break;
      case 2:
        changed_by_another_program();
        break;
      default:
        changed_by_another_program();
        killed_start();
        break;
    }
  }

  // The round's starts at the same moment, each then saving a record; process 0 maybe killed at
  // a file event. Each acknowledged record is written to a pipe as "issuer number".
  void starts_at_once(int round) {
    const int processes = 2 + static_cast<int>(steps_.pick(3));
    std::vector<Road> roads;
    std::string told = std::to_string(processes) + " starts at once:";
    for (int p = 0; p < processes; ++p) {
      roads.push_back(steps_.pick(2) == 0 ? Road::data_folder : Road::another_name);
      told += roads.back() == Road::data_folder ? " data folder" : " another name";
    }
    std::optional<qv::testing::KillPoint> kill;
    if (steps_.pick(3) == 0) {
      const char* name = steps_.one_of({"invoices.db", "invoices.db-wal"});
      const int nth = 1 + static_cast<int>(steps_.pick(60));
      kill = qv::testing::KillPoint{"a write", IN_MODIFY, qv::testing::named(name), nth};
      told += std::string(", the first killed at write ") + std::to_string(nth) + " of " + name;
    }
    steps_.step(told);
    done_with_files();

    auto* barrier = static_cast<pthread_barrier_t*>(::mmap(nullptr, sizeof(pthread_barrier_t),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(barrier, MAP_FAILED);
    pthread_barrierattr_t shared;
    pthread_barrierattr_init(&shared);
    pthread_barrierattr_setpshared(&shared, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(barrier, &shared, static_cast<unsigned>(processes));
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    std::optional<qv::testing::KillAtPoint> killer;
    if (kill) killer.emplace(std::vector<fs::path>{fs::path(db_).parent_path()}, *kill);
    std::vector<pid_t> children;
    int alive[2] = {-1, -1};
    for (int p = 0; p < processes; ++p) {
      if (p == 0) {
        ASSERT_EQ(::pipe(alive), 0);
      }
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(acks[0]);
        if (alive[0] >= 0) ::close(alive[0]);
        if (p != 0 && alive[1] >= 0) ::close(alive[1]);
        pthread_barrier_wait(barrier);
        try {
          const std::string issuer = "B7" + std::to_string(p);
          const std::string number = std::to_string(GetParam()) + "-" + std::to_string(round);
          StorageService opened(roads[p] == Road::data_folder ? std::string() : alias_db());
          const utils::ChainLock hold(opened.db_path());
          models::Invoice invoice = make_invoice({.number = number, .issuer_nif = issuer});
          invoice.environment = "local_compliance";
          const auto head = opened.get_last_invoice_hash(issuer, invoice.environment);
          opened.save_invoice(invoice, issuer + "-" + number, head.hash_value);
          const std::string line = issuer + " " + number + "\n";
          if (::write(acks[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ::_exit(2);
          }
        } catch (const std::exception& error) {
          std::fprintf(stderr, "start %d failed: %s\n", p, error.what());
          ::_exit(1);
        }
        ::_exit(0);
      }
      children.push_back(pid);
      if (p == 0) ::close(alive[1]);
    }
    ::close(acks[1]);
    bool killed = false;
    if (killer) killed = killer->wait(children[0], alive[0]);
    ::close(alive[0]);
    for (size_t p = 0; p < children.size(); ++p) {
      if (p == 0 && killer) continue;  // reaped by the killer
      int status = 0;
      ASSERT_EQ(::waitpid(children[p], &status, 0), children[p]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "start " << p << " failed\n"
                                                                 << steps_.history();
    }
    if (killer && !killed) steps_.step("  (the first ended before its kill point)");
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(acks[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    ::close(acks[0]);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      acknowledged_.insert(text.substr(at, end - at));
    }
    // The first start, not killed, ended on its own: it saved its record.
    if (killer && !killed) {
      EXPECT_EQ(
          acknowledged_.count("B70 " + std::to_string(GetParam()) + "-" + std::to_string(round)),
          1u)
          << "start 0 failed\n"
          << steps_.history();
    }
    pthread_barrier_destroy(barrier);
    ::munmap(barrier, sizeof(pthread_barrier_t));
  }

  // A copy of the store, its connections closed.
  std::string copy(const std::string& label) {
    const std::string path = (root() / (label + std::to_string(++copies_) + ".db")).string();
    {
      Connection source = Connection::open(db_);
      Connection target = Connection::open(path);
      utils::sqlite::backup_database(source, target);
    }
    done_with_files();
    return path;
  }

  // What the readers count at their read on the store at `path`: the open balances, the open
  // invoices' order and the quarter report's listed invoices, for the kept tables to compare.
  static void settle(const std::string& path) {
    {
      const auto store = std::make_shared<StorageService>(path);
      DashboardStatsService(*store).charts("month", "", true, TODAY);
      CollectionService(store).open_invoice_page(0, 1, {}, "2026-12-31");
      const StoreReportsService reports(store);
      std::vector<json> quarters;
      {
        Connection conn = Connection::open_read_only(path);
        quarters =
            conn.execute(
                    "SELECT DISTINCT year, quarter FROM invoice_report_changes WHERE year IS NOT "
                    "NULL AND quarter IS NOT NULL")
                .rows;
      }
      for (const json& quarter : quarters) {
        reports.get_quarterly_summary(std::stoll(quarter[0].get<std::string>()),
                                      quarter[1].get<int64_t>(), json(), "", "");
      }
    }
    utils::sqlite::close_idle_connections(path);
  }

  // Through the store, the saves and reads of the tables whose columns another program drops:
  // each works, and none answers a bare SQL error.
  void saves_and_lists(int round) {
    const std::string n = std::to_string(GetParam()) + "-" + std::to_string(round);
    try {
      const StorageService store;
      StorageService::CustomerSave customer;
      customer.nif = "B9" + n;
      customer.name = "Cliente " + n;
      customer.notes = "nota " + n;
      customer.email = "c" + n + "@example.com";
      EXPECT_GT(store.save_customer(customer), 0);
      EXPECT_EQ(store.get_customer(customer.nif).value("notes", json()), customer.notes);
      EXPECT_FALSE(store.get_all_customers().empty());
      const int64_t spending = store.save_spending({{"issue_date", "2026-05-05"},
                                                    {"invoice_number", "S" + n},
                                                    {"supplier_nif", "B88"},
                                                    {"concept", "gasto " + n},
                                                    {"base", 10},
                                                    {"vat_amount", 2.1},
                                                    {"total", 12.1}});
      EXPECT_EQ(store.get_spending(spending).value("concept", json()), "gasto " + n);
      EXPECT_FALSE(store.get_spendings().empty());
      const int64_t payment = store.save_payment({{"source_type", "spending"},
                                                  {"source_id", spending},
                                                  {"direction", "out"},
                                                  {"amount", 5},
                                                  {"payment_date", "2026-05-06"},
                                                  {"reference", "P" + n}});
      EXPECT_EQ(store.get_payment(payment).value("reference", json()), "P" + n);
      EXPECT_EQ(store.get_payments_for("spending", spending).size(), 1u);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "a save or a read failed: " << error.what();
    }
    done_with_files();
  }

  void expect_whole_after_round(int round) {
    SCOPED_TRACE(steps_.history());
    done_with_files();
    saves_and_lists(round);
    const Schema schema = schema_of(db_);
    const TableColumns columns = columns_of(db_);
    // The tables whose text a column put back changed.
    std::set<std::string> put_back;
    // The tables another program's unique index still keys, and the column it keys on.
    std::set<std::pair<std::string, std::string>> foreign_keys;
    for (const json& row :
         Connection::open_read_only(db_)
             .execute("SELECT tbl_name FROM sqlite_master WHERE name LIKE 'other_unique_%'")
             .rows) {
      for (const KeyedTable& keyed : KEYED_TABLES) {
        if (row[0] == keyed.table) foreign_keys.emplace(keyed.table, keyed.key);
      }
    }
    for (const auto& [name, sql] : whole()) {
      const auto found = schema.find(name);
      // A column put back ends its table's text: the table holds each column a fresh one has,
      // of its type.
      const std::string table = name.rfind("table ", 0) == 0 ? name.substr(6) : "";
      if (found != schema.end() && found->second != sql && !table.empty()) {
        put_back.insert(table);
        for (const auto& [column, type] : whole_columns().at(table)) {
          const auto held = columns.at(table).find(column);
          EXPECT_TRUE(held != columns.at(table).end() && held->second == type)
              << "missing or other: the column " << table << "." << column;
        }
        continue;
      }
      // The REPLACE triggers of a table another program keyed uniquely follow its index too.
      const auto uniquely =
          std::find_if(foreign_keys.begin(), foreign_keys.end(),
                       [&](const std::pair<std::string, std::string>& key) {
                         return name == "trigger " + key.first + "_replaced_insert" ||
                                name == "trigger " + key.first + "_replaced_update";
                       });
      if (uniquely != foreign_keys.end()) {
        EXPECT_TRUE(found != schema.end() && names_word(found->second, uniquely->second))
            << name << " does not follow the unique index on " << uniquely->second;
        continue;
      }
      // A trigger that lists a table's columns lists them in the table's order.
      if (found != schema.end() && name.rfind("trigger ", 0) == 0 && !put_back.empty() &&
          sorted_words(found->second) == sorted_words(sql)) {
        continue;
      }
      EXPECT_TRUE(found != schema.end() && found->second == sql) << "missing or other: " << name;
    }
    for (const auto& [name, sql] : schema) {
      EXPECT_TRUE(whole().count(name) == 1 || foreign_names_.count(name) == 1)
          << "not of the schema: " << name << " " << sql;
    }
    // Every acknowledged record is there.
    {
      Connection conn = Connection::open_read_only(db_);
      std::set<std::string> stored;
      for (const json& row : conn.execute("SELECT issuer_nif || ' ' || invoice_number FROM "
                                          "invoices WHERE issuer_nif IS NOT NULL")
                                 .rows) {
        stored.insert(row[0].get<std::string>());
      }
      for (const std::string& ack : acknowledged_) {
        EXPECT_EQ(stored.count(ack), 1u) << "acknowledged, then lost: " << ack;
      }
      // The series counts, by this test's own count of the rows.
      const std::vector<json> counted = sorted_rows(
          conn,
          "SELECT invoice_series, COUNT(*) FROM invoices WHERE invoice_series IS NOT NULL AND "
          "invoice_series != '' AND origin_device_id = '' AND invoice_series NOT IN (SELECT "
          "invoice_series FROM invoice_series_stale) GROUP BY invoice_series");
      const std::vector<json> kept = sorted_rows(
          conn,
          "SELECT invoice_series, invoice_count FROM invoice_series_counts WHERE invoice_series "
          "NOT IN (SELECT invoice_series FROM invoice_series_stale) AND invoice_count != 0");
      EXPECT_EQ(kept, counted) << "the series counts";
    }
    // The recorded fingerprint is this schema's: a start on a copy trusts a figure made wrong.
    const std::string kept = copy("kept");
    const auto probe = [&](const std::string& sql) {
      Connection conn = Connection::open(kept);
      conn.execute(sql);
      conn.commit();
    };
    probe("INSERT OR REPLACE INTO invoice_series_counts VALUES ('ZZ-probe', 99)");
    settle(kept);
    EXPECT_EQ(Connection::open_read_only(kept).query_value(
                  "SELECT invoice_count FROM invoice_series_counts WHERE invoice_series = "
                  "'ZZ-probe'"),
              99)
        << "the recorded fingerprint is not the schema's: the next start counted again";
    probe("DELETE FROM invoice_series_counts WHERE invoice_series = 'ZZ-probe'");
    utils::sqlite::close_idle_connections(kept);
    // The kept figures equal those a start that trusts none of them counts from the rows.
    const std::string recount = copy("recount");
    {
      Connection conn = Connection::open(recount);
      conn.execute("DELETE FROM kept_figures_schema");
      conn.commit();
    }
    settle(recount);
    const auto figures = figures_of(kept, kept);
    const auto counted = figures_of(recount, kept);
    for (const std::string_view table : storage_schema::kept_figure_tables()) {
      const std::string name(table);
      EXPECT_EQ(figures.count(name) ? figures.at(name) : std::vector<json>{},
                counted.count(name) ? counted.at(name) : std::vector<json>{})
          << name << ": the kept figures and a recount differ";
    }
  }

  std::string db_;
  qv::testing::SeededSteps steps_;
  std::set<std::string> acknowledged_;
  std::set<std::string> foreign_names_;
  int other_rows_ = 0;
  int foreign_ = 0;
  int copies_ = 0;
};

constexpr int ROUNDS = 5;

TEST_P(StoreStartSequenceTest, StartsFromAnyStateLeaveTheOneWholeSchema) {
  for (int round = 0; round < ROUNDS && !HasFailure(); ++round) {
    steps_.step("round " + std::to_string(round));
    draw_state();
    starts_at_once(round);
    expect_whole_after_round(round);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StoreStartSequenceTest, ::testing::Values(1, 2, 3, 4, 5, 6));

// What can be at a lock's name instead of a regular file of this user.
enum class Unusable { fifo, folder, link, dangling_link, other_user };

const char* label(Unusable kind) {
  switch (kind) {
    case Unusable::fifo:
      return "a FIFO";
    case Unusable::folder:
      return "a folder";
    case Unusable::link:
      return "a link to a file";
    case Unusable::dangling_link:
      return "a dangling link";
    case Unusable::other_user:
      return "a file of another user";
  }
  return "";
}

void make_unusable(const fs::path& path, Unusable kind, const fs::path& elsewhere) {
  fs::create_directories(path.parent_path());
  switch (kind) {
    case Unusable::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Unusable::folder:
      fs::create_directory(path);
      break;
    case Unusable::link:
      qv::testing::write_file(elsewhere, "");
      fs::create_symlink(elsewhere, path);
      break;
    case Unusable::dangling_link:
      fs::create_symlink(elsewhere, path);
      break;
    case Unusable::other_user: {
      qv::testing::write_file(path, "");
      const passwd* nobody = ::getpwnam("nobody");
      const uid_t uid = ::geteuid() == 0 && nobody != nullptr ? nobody->pw_uid : ::geteuid();
      if (uid == ::geteuid()) GTEST_SKIP() << "only root can give a file to another user";
      ASSERT_EQ(::chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0);
      break;
    }
  }
}

// A refusal names the file and tells the way out.
void expect_refusal_naming(const std::string& text, const fs::path& file) {
  EXPECT_NE(text.find(file.string()), std::string::npos) << text;
  EXPECT_NE(text.find("move it aside"), std::string::npos) << text;
}

class LockFiles : public qv::testing::IsolatedTest {
 protected:
  std::string db() const { return StorageService::resolve_db_path(); }
};

// Each lock file of the store, each kind of thing in its place: the start's check refuses it by
// name, and each of its openers refuses it rather than wait or lock nothing; nothing is made at a
// link's target. The control: a regular file of this user passes and locks.
TEST_F(LockFiles, EachLockFileThatIsNoRegularFileOfThisUserIsRefusedByEveryOpener) {
  StorageService{};
  utils::sqlite::close_idle_connections(db());
  const fs::path data_dir = fs::path(db()).parent_path();
  struct Opener {
    const char* name;
    fs::path file;
    std::function<void()> open;
    bool names_file = true;  // a commit refused by the gate names it in the log alone
  };
  const fs::path folder = config::get_app_data_dir();
  const std::vector<Opener> openers = {
      {"the chain lock", *utils::chain_lock_file(db()), [&] { utils::ChainLock hold(db()); }},
      {"the conversions' lock", *utils::chain_lock_file(conversion_lock_path(db())),
       [&] { utils::ChainLock hold(conversion_lock_path(db())); }},
      {"the queue's send lock", *utils::chain_lock_file(aeat_send_lock_path(db())),
       [&] { utils::ChainLock hold(aeat_send_lock_path(db())); }},
      {"the write gate (a restore's hold)", utils::sqlite::gate_of(db()),
       [&] { utils::sqlite::WritesClosed hold(db()); }},
      {"the write gate (the start's look)", utils::sqlite::gate_of(db()),
       [&] { utils::sqlite::writes_kept_closed(db()); }},
      {"the write gate (a commit)", utils::sqlite::gate_of(db()),
       [&] {
         Connection conn = Connection::open(db());
         conn.execute("INSERT INTO sync_state (key, value) VALUES ('probe', '1')");
         conn.commit();
       },
       false},
      {"the single-instance lock",
       utils::lock_file(folder / std::string(utils::single_instance::MUTEX_NAME), ".lock"),
       [&] { utils::single_instance::acquire(folder, 0); }},
  };
  for (const Opener& opener : openers) {
    for (const Unusable kind : {Unusable::fifo, Unusable::folder, Unusable::link,
                                Unusable::dangling_link, Unusable::other_user}) {
      SCOPED_TRACE(std::string(opener.name) + " as " + label(kind));
      const fs::path elsewhere = root() / "elsewhere";
      fs::remove_all(opener.file);
      fs::remove(elsewhere);
      make_unusable(opener.file, kind, elsewhere);
      if (::testing::Test::IsSkipped()) return;
      if (opener.file.parent_path() == data_dir) {
        const std::optional<shell::StartFailure> refused = shell::check_lock_files(db());
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->file, opener.file.string());
      }
      try {
        opener.open();
        ADD_FAILURE() << "opened";
      } catch (const std::exception& error) {
        if (opener.names_file) expect_refusal_naming(error.what(), opener.file);
      }
      if (kind == Unusable::dangling_link) {
        EXPECT_FALSE(fs::exists(elsewhere));
      }
      fs::remove_all(opener.file);
    }
    SCOPED_TRACE(std::string(opener.name) + " as a regular file");
    EXPECT_FALSE(shell::check_lock_files(db()).has_value());
    EXPECT_NO_THROW(opener.open());
  }
}

// The store's companions and the backup work folder's lock: refused at start by name, and the
// work folder's lock never opened through a link or made at its target.
TEST_F(LockFiles, TheCompanionsAndTheBackupWorkLockAreRefusedByName) {
  StorageService{};
  utils::sqlite::close_idle_connections(db());
  const fs::path work = services::backup_work_folder(db());
  for (const Unusable kind : {Unusable::fifo, Unusable::folder, Unusable::link,
                              Unusable::dangling_link, Unusable::other_user}) {
    for (const std::string& file :
         {db() + "-wal", db() + "-shm", db() + "-journal", (work / ".lock").string()}) {
      SCOPED_TRACE(file + " as " + label(kind));
      const fs::path elsewhere = root() / "elsewhere";
      fs::remove_all(file);
      fs::remove(elsewhere);
      make_unusable(file, kind, elsewhere);
      if (::testing::Test::IsSkipped()) return;
      const std::optional<shell::StartFailure> refused = shell::check_lock_files(db());
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->file, file);
      if (file == (work / ".lock").string()) {
        try {
          services::lock_backup_work_folder(work, true);
          ADD_FAILURE() << "locked";
        } catch (const std::exception& error) {
          expect_refusal_naming(error.what(), file);
        }
        if (kind == Unusable::dangling_link) {
          EXPECT_FALSE(fs::exists(elsewhere));
        }
      }
      fs::remove_all(file);
    }
  }
}

// The hub's own database (--hub): its write gate or a companion that is no regular file stops
// the hub's start with the file named, not a restore said to be under way, nor a wait.
TEST_F(LockFiles, TheHubRefusesItsGateAndCompanionsByName) {
  const fs::path hub = root() / "hub" / "hub.db";
  fs::create_directories(hub.parent_path());
  for (const std::string& file :
       {utils::sqlite::gate_of(hub.string()), hub.string() + "-wal", hub.string() + "-shm"}) {
    for (const Unusable kind : {Unusable::fifo, Unusable::folder, Unusable::dangling_link}) {
      SCOPED_TRACE(file + " as " + label(kind));
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove_all(hub.string() + suffix);
      fs::remove_all(utils::sqlite::gate_of(hub.string()));
      make_unusable(file, kind, root() / "elsewhere");
      try {
        hub::HubCore core(hub.string());
        ADD_FAILURE() << "the hub started";
      } catch (const std::exception& error) {
        expect_refusal_naming(error.what(), file);
      }
      fs::remove_all(file);
      utils::sqlite::close_idle_connections(hub.string());
    }
  }
  EXPECT_NO_THROW(hub::HubCore{hub.string()});
}

}  // namespace
}  // namespace qv::services::testing
