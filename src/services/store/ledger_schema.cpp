#include "services/store/ledger_schema.h"

#include <algorithm>
#include <string>
#include <vector>

#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;

constexpr std::string_view BOOKS_DDL = R"(CREATE TABLE IF NOT EXISTS ledger_books (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL UNIQUE,
                template TEXT NOT NULL,
                start_date TEXT NOT NULL,
                lock_date TEXT NOT NULL DEFAULT '',
                currency TEXT NOT NULL DEFAULT 'EUR',
                config_json TEXT NOT NULL DEFAULT '{}',
                created_at TEXT NOT NULL DEFAULT ''
            ))";

constexpr std::string_view ACCOUNTS_DDL = R"(CREATE TABLE IF NOT EXISTS ledger_accounts (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL,
                code TEXT NOT NULL,
                name TEXT NOT NULL DEFAULT '',
                type TEXT NOT NULL,
                section TEXT NOT NULL DEFAULT '',
                postable INTEGER NOT NULL DEFAULT 1,
                system INTEGER NOT NULL DEFAULT 0,
                active INTEGER NOT NULL DEFAULT 1,
                created_at TEXT NOT NULL DEFAULT '',
                UNIQUE (issuer_nif, code)
            ))";

constexpr std::string_view ENTRIES_DDL = R"(CREATE TABLE IF NOT EXISTS ledger_entries (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL,
                entry_date TEXT NOT NULL,
                description TEXT NOT NULL DEFAULT '',
                source_type TEXT NOT NULL,
                source_id INTEGER NOT NULL DEFAULT 0,
                source_ref TEXT NOT NULL DEFAULT '',
                kind TEXT NOT NULL DEFAULT 'post',
                reverses_entry_id INTEGER,
                reversed INTEGER NOT NULL DEFAULT 0,
                fingerprint TEXT NOT NULL DEFAULT '',
                entry_no INTEGER,
                warnings TEXT NOT NULL DEFAULT '',
                created_at TEXT NOT NULL DEFAULT '',
                created_by TEXT NOT NULL DEFAULT '',
                adjusts_entry_id INTEGER
            ))";

// A book stored before adjusting entries lacks their column, the last of the table.
constexpr std::string_view ADJUSTS_COLUMN = "adjusts_entry_id";

// A line carries one side only, never negative: the store's own guard behind the engine's.
constexpr std::string_view LINES_DDL = R"(CREATE TABLE IF NOT EXISTS ledger_lines (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                entry_id INTEGER NOT NULL,
                line_no INTEGER NOT NULL DEFAULT 0,
                account_code TEXT NOT NULL,
                debit_cents INTEGER NOT NULL DEFAULT 0,
                credit_cents INTEGER NOT NULL DEFAULT 0,
                party_nif TEXT NOT NULL DEFAULT '',
                party_name TEXT NOT NULL DEFAULT '',
                memo TEXT NOT NULL DEFAULT '',
                CHECK (debit_cents >= 0 AND credit_cents >= 0
                       AND (debit_cents = 0 OR credit_cents = 0))
            ))";

constexpr std::string_view QUEUE_DDL = R"(CREATE TABLE IF NOT EXISTS ledger_queue (
                source_type TEXT NOT NULL,
                source_id INTEGER NOT NULL,
                PRIMARY KEY (source_type, source_id)
            ))";

constexpr std::string_view ISSUES_DDL = R"(CREATE TABLE IF NOT EXISTS ledger_issues (
                source_type TEXT NOT NULL,
                source_id INTEGER NOT NULL,
                issuer_nif TEXT NOT NULL DEFAULT '',
                reason TEXT NOT NULL DEFAULT '',
                details TEXT NOT NULL DEFAULT '{}',
                created_at TEXT NOT NULL DEFAULT '',
                PRIMARY KEY (source_type, source_id)
            ))";

// Each book's transfer of a former tax ID's balance to the customer record that corrects it
// (customer_corrections): its id is the source id of the transfer's entries, never used again.
constexpr std::string_view PARTY_TRANSFERS_DDL =
    R"(CREATE TABLE IF NOT EXISTS ledger_party_transfers (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL,
                former_nif TEXT NOT NULL,
                UNIQUE (issuer_nif, former_nif)
            ))";

// One live entry per document or opening source, one reversal per entry and one adjusting
// entry per entry, whoever writes: no caller can double-post, double-reverse or double-adjust.
// Entries carried over by a database split have source id 0 and stay outside.
constexpr std::string_view LIVE_ENTRY_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_entries_live ON ledger_entries(source_type, "
    "source_id) WHERE reversed = 0 AND kind <> 'reversal' AND adjusts_entry_id IS NULL AND "
    "source_id <> 0 AND source_type IN ('invoice', 'spending', 'payment', 'payout', 'opening', "
    "'party_transfer')";
constexpr std::string_view ONE_REVERSAL_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_entries_reversal ON "
    "ledger_entries(reverses_entry_id) WHERE reverses_entry_id IS NOT NULL";
constexpr std::string_view ONE_ADJUSTMENT_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_ledger_entries_adjusts ON "
    "ledger_entries(adjusts_entry_id) WHERE adjusts_entry_id IS NOT NULL";

// What follows the trigger's name. A source already queued stays as it is, whatever conflict
// rule the statement that fired the trigger carries (which would override an OR IGNORE).
std::string trigger_sql(const QueuedSource& source, std::string_view event_upper,
                        std::string_view alias) {
  std::string sql = "AFTER ";
  sql.append(event_upper).append(" ON ").append(source.table);
  sql.append(
      " WHEN EXISTS (SELECT 1 FROM ledger_books) BEGIN INSERT INTO ledger_queue (source_type, "
      "source_id) VALUES ('");
  sql.append(source.source_type)
      .append("', ")
      .append(alias)
      .append(".id) ON CONFLICT DO NOTHING; END");
  return sql;
}

constexpr std::string_view PARTY_TRANSFERS_STEP = "ledger_party_transfers";

// The statements that give each book a transfer of `former` (an expression of the trigger) and
// queue the book's transfers of it.
std::string party_transfer_statements(std::string_view former) {
  const std::string f(former);
  return "INSERT INTO ledger_party_transfers (issuer_nif, former_nif) SELECT issuer_nif, " + f +
         " FROM ledger_books WHERE true ON CONFLICT DO NOTHING; INSERT INTO ledger_queue "
         "(source_type, source_id) SELECT 'party_transfer', id FROM ledger_party_transfers "
         "WHERE former_nif = " +
         f + " ON CONFLICT DO NOTHING; ";
}

void create_party_transfer_triggers(Connection& conn) {
  const std::string when =
      " ON customer_corrections WHEN EXISTS (SELECT 1 FROM ledger_books) BEGIN ";
  storage_schema::replace_trigger(
      conn, "trg_ledger_customer_corrections_insert",
      "AFTER INSERT" + when + party_transfer_statements("NEW.former_nif") + "END");
  storage_schema::replace_trigger(conn, "trg_ledger_customer_corrections_update",
                                  "AFTER UPDATE" + when +
                                      party_transfer_statements("OLD.former_nif") +
                                      party_transfer_statements("NEW.former_nif") + "END");
  storage_schema::replace_trigger(
      conn, "trg_ledger_customer_corrections_delete",
      "AFTER DELETE" + when + party_transfer_statements("OLD.former_nif") + "END");
}

}  // namespace

std::string adjustments_step(std::string_view source_type) {
  return "ledger_adjustments_" + std::string(source_type);
}

void create_ledger_tables(Connection& conn) {
  conn.execute(BOOKS_DDL);
  conn.execute(ACCOUNTS_DDL);
  conn.execute(ENTRIES_DDL);
  const std::vector<std::string> columns = utils::sqlite::table_columns(conn, "ledger_entries");
  if (std::find(columns.begin(), columns.end(), ADJUSTS_COLUMN) == columns.end()) {
    conn.execute("ALTER TABLE ledger_entries ADD COLUMN " + std::string(ADJUSTS_COLUMN) +
                 " INTEGER");
  }
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_ledger_entries_date ON ledger_entries(issuer_nif, "
      "entry_date)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_ledger_entries_source ON ledger_entries(source_type, "
      "source_id)");
  // The live index of a book stored before adjusting entries counted them as live.
  storage_schema::replace_changed_index(conn, "idx_ledger_entries_live", LIVE_ENTRY_INDEX);
  conn.execute(ONE_REVERSAL_INDEX);
  conn.execute(ONE_ADJUSTMENT_INDEX);
  conn.execute(LINES_DDL);
  conn.execute("CREATE INDEX IF NOT EXISTS idx_ledger_lines_entry ON ledger_lines(entry_id)");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_ledger_lines_account ON ledger_lines(account_code)");
}

void init_ledger_schema(Connection& conn) {
  struct Event {
    std::string_view lower;
    std::string_view upper;
    std::string_view alias;
  };
  constexpr std::array<Event, 3> EVENTS = {
      {{"insert", "INSERT", "NEW"}, {"update", "UPDATE", "NEW"}, {"delete", "DELETE", "OLD"}}};
  try {
    const bool new_books = !conn.has_table("ledger_entries");
    create_ledger_tables(conn);
    conn.execute(QUEUE_DDL);
    conn.execute(ISSUES_DDL);
    for (const QueuedSource& source : QUEUED_SOURCES) {
      for (const Event& event : EVENTS) {
        storage_schema::replace_trigger(
            conn, "trg_ledger_" + std::string(source.table) + "_" + std::string(event.lower),
            trigger_sql(source, event.upper, event.alias));
      }
    }
    // Books kept before a refused rectificative's entry was taken back: each such live entry is
    // queued once, so that the next drain reverses it.
    storage_schema::run_once_guarded(
        conn, "ledger_refused_rectificatives",
        "INSERT INTO ledger_queue (source_type, source_id) SELECT 'invoice', e.source_id FROM "
        "ledger_entries e JOIN invoices ON invoices.id = e.source_id WHERE e.source_type = "
        "'invoice' AND e.reversed = 0 AND e.kind <> 'reversal' AND e.adjusts_entry_id IS NULL "
        "AND " +
            REFUSED_RECTIFICATIVE_SQL + " ON CONFLICT DO NOTHING");
    conn.execute(PARTY_TRANSFERS_DDL);
    create_party_transfer_triggers(conn);
    // Corrections recorded while the books did not follow them: each book moves what is owed.
    if (conn.query_value("SELECT COUNT(*) FROM schema_steps WHERE name = ?",
                         {std::string(PARTY_TRANSFERS_STEP)}) == 0) {
      conn.execute(
          "INSERT INTO ledger_party_transfers (issuer_nif, former_nif) SELECT b.issuer_nif, "
          "c.former_nif FROM ledger_books b, customer_corrections c WHERE true ON CONFLICT DO "
          "NOTHING");
      conn.execute(
          "INSERT INTO ledger_queue (source_type, source_id) SELECT 'party_transfer', id FROM "
          "ledger_party_transfers WHERE true ON CONFLICT DO NOTHING");
      conn.execute("INSERT INTO schema_steps (name) VALUES (?)",
                   {std::string(PARTY_TRANSFERS_STEP)});
    }
    // Books that begin now hold no entry of an earlier release to adjust.
    if (new_books) {
      for (const std::string_view source : DOCUMENT_SOURCES) {
        conn.execute("INSERT OR IGNORE INTO schema_steps (name) VALUES (?)",
                     {adjustments_step(source)});
      }
    }
  } catch (const std::exception& error) {
    utils::get_logger("services.ledger_schema")->error("ledger schema failed: {}", error.what());
  }
}

}  // namespace qv::services
