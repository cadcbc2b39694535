/*
 * Adds the tables, columns and indexes for bank statements, bank movements, Stripe events and
 * payment reminders to the store's database, and writes and reads the reminders.
 * init_collections_schema runs the groups of schema_groups in turn and logs a failing one without
 * stopping, so the rest are still set up. The column lists fix the order a query has to select in,
 * because collections_row names the values of a row by position alone. ReminderStorage works
 * through storage_.with_connection and stamps its rows with collections_now: an automatic reminder
 * is updated in place, while manual ones add up.
 */
#include "services/store/collections_storage.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;

// IF NOT EXISTS leaves a table that is already there as it is, here and in the tables below: a
// column added to this text reaches new databases only, and older ones need an ALTER TABLE, as
// add_invoice_link_columns does for invoices.
constexpr std::string_view BANK_STATEMENTS_DDL = R"(CREATE TABLE IF NOT EXISTS bank_statements (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                iban TEXT NOT NULL DEFAULT '',
                ccc TEXT NOT NULL DEFAULT '',
                account_name TEXT NOT NULL DEFAULT '',
                date_from TEXT NOT NULL DEFAULT '',
                date_to TEXT NOT NULL DEFAULT '',
                opening_balance REAL NOT NULL DEFAULT 0,
                closing_balance REAL NOT NULL DEFAULT 0,
                file_name TEXT NOT NULL DEFAULT '',
                file_hash TEXT NOT NULL DEFAULT '',
                movement_count INTEGER NOT NULL DEFAULT 0,
                new_count INTEGER NOT NULL DEFAULT 0,
                imported_at TEXT NOT NULL DEFAULT ''
            ))";

// Two movements cannot share a fingerprint, even when they come from different statements: the
// second insert breaks the UNIQUE constraint. A new row starts unmatched with invoice_id and
// payment_id null; neither is a foreign key, so the database does not check them or clear them
// when their target goes.
constexpr std::string_view BANK_MOVEMENTS_DDL = R"(CREATE TABLE IF NOT EXISTS bank_movements (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                statement_id INTEGER NOT NULL DEFAULT 0,
                fingerprint TEXT NOT NULL UNIQUE,
                iban TEXT NOT NULL DEFAULT '',
                op_date TEXT NOT NULL DEFAULT '',
                value_date TEXT NOT NULL DEFAULT '',
                concept TEXT NOT NULL DEFAULT '',
                own_concept TEXT NOT NULL DEFAULT '',
                is_credit INTEGER NOT NULL DEFAULT 1,
                amount REAL NOT NULL DEFAULT 0,
                document TEXT NOT NULL DEFAULT '',
                ref1 TEXT NOT NULL DEFAULT '',
                ref2 TEXT NOT NULL DEFAULT '',
                text TEXT NOT NULL DEFAULT '',
                status TEXT NOT NULL DEFAULT 'unmatched',
                invoice_id INTEGER,
                payment_id INTEGER,
                match_kind TEXT NOT NULL DEFAULT '',
                matched_amount REAL NOT NULL DEFAULT 0,
                matched_at TEXT NOT NULL DEFAULT '',
                created_at TEXT NOT NULL DEFAULT ''
            ))";

// The event id is the primary key, so an event has at most one row and a plain second insert of it
// fails.
constexpr std::string_view STRIPE_EVENTS_DDL =
    R"(CREATE TABLE IF NOT EXISTS stripe_events_processed (
                event_id TEXT PRIMARY KEY,
                issuer_nif TEXT NOT NULL DEFAULT '',
                event_type TEXT NOT NULL DEFAULT '',
                outcome TEXT NOT NULL DEFAULT '',
                processed_at TEXT NOT NULL DEFAULT ''
            ))";

// Nothing here makes invoice, offset and kind unique, since manual reminders may repeat;
// record_auto looks for its row before writing to keep to one.
constexpr std::string_view REMINDERS_DDL = R"(CREATE TABLE IF NOT EXISTS payment_reminders (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                invoice_id INTEGER NOT NULL,
                offset_day INTEGER NOT NULL DEFAULT 0,
                kind TEXT NOT NULL DEFAULT 'auto',
                sent_at TEXT NOT NULL DEFAULT '',
                to_email TEXT NOT NULL DEFAULT '',
                ok INTEGER NOT NULL DEFAULT 0,
                attempts INTEGER NOT NULL DEFAULT 0,
                error TEXT NOT NULL DEFAULT ''
            ))";

// SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a name already present, so the existing
// columns are read first; a second run then adds nothing.
void add_invoice_link_columns(Connection& conn) {
  const auto names = utils::sqlite::table_columns(conn, "invoices");
  const std::set<std::string> present(names.begin(), names.end());
  // No invoices table: nothing to complete.
  if (present.empty()) return;
  for (const InvoiceLinkColumn& column : INVOICE_STRIPE_COLUMNS) {
    if (present.contains(std::string(column.name))) continue;
    conn.execute("ALTER TABLE invoices ADD COLUMN " + std::string(column.name) + " " +
                 std::string(column.declaration));
  }
  // Comes after the loop so that it can index a column just added, and runs even when none was,
  // which puts back a missing index.
  conn.execute("CREATE INDEX IF NOT EXISTS idx_invoices_stripe_link ON invoices(stripe_link_id)");
}

// A part of the schema that fails on its own. `failure` opens the logged line; it is a view, so
// its text must outlive the group, as a literal does.
struct SchemaGroup {
  std::string_view failure;
  std::function<void(Connection&)> run;
};

// Stops at the first statement that throws, so order matters: a table goes before the indexes on
// it.
void run_all(Connection& conn, std::initializer_list<std::string_view> statements) {
  for (std::string_view sql : statements) conn.execute(sql);
}

// Built on the first call and kept. The payments table is not created here: if it does not exist
// yet, the first group throws and its indexes wait for a later run.
const std::vector<SchemaGroup>& schema_groups() {
  static const std::vector<SchemaGroup> groups = {
      {"collections schema: payments index failed",
       [](Connection& conn) {
         // A reference looked up on one document, and across every document of a type.
         run_all(conn, {"CREATE INDEX IF NOT EXISTS idx_payments_reference "
                        "ON payments(source_type, source_id, reference)",
                        "CREATE INDEX IF NOT EXISTS idx_payments_type_reference "
                        "ON payments(source_type, reference)"});
       }},
      {"collections schema: bank tables failed",
       [](Connection& conn) {
         run_all(conn, {BANK_STATEMENTS_DDL, BANK_MOVEMENTS_DDL,
                        "CREATE INDEX IF NOT EXISTS idx_bank_movements_status "
                        "ON bank_movements(status, value_date)",
                        "CREATE INDEX IF NOT EXISTS idx_bank_movements_invoice "
                        "ON bank_movements(invoice_id)"});
       }},
      {"collections schema: invoice stripe columns failed", add_invoice_link_columns},
      {"collections schema: stripe events table failed",
       [](Connection& conn) {
         run_all(conn, {STRIPE_EVENTS_DDL,
                        "CREATE INDEX IF NOT EXISTS idx_stripe_events_processed_at "
                        "ON stripe_events_processed(processed_at)"});
       }},
      {"collections schema: reminders table failed",
       [](Connection& conn) {
         run_all(conn, {REMINDERS_DDL,
                        "CREATE INDEX IF NOT EXISTS idx_payment_reminders_invoice "
                        "ON payment_reminders(invoice_id, kind, offset_day)"});
       }},
  };
  return groups;
}

}  // namespace

// Same order as the table's columns. A name moved here without the query that selects them would
// file a value under the wrong name, without any error.
const std::vector<std::string>& statement_columns() {
  static const std::vector<std::string> cols = {"id",
                                                "iban",
                                                "ccc",
                                                "account_name",
                                                "date_from",
                                                "date_to",
                                                "opening_balance",
                                                "closing_balance",
                                                "file_name",
                                                "file_hash",
                                                "movement_count",
                                                "new_count",
                                                "imported_at"};
  return cols;
}

const std::vector<std::string>& movement_columns() {
  static const std::vector<std::string> cols = {
      "id",         "statement_id", "fingerprint", "iban",           "op_date",
      "value_date", "concept",      "own_concept", "is_credit",      "amount",
      "document",   "ref1",         "ref2",        "text",           "status",
      "invoice_id", "payment_id",   "match_kind",  "matched_amount", "matched_at",
      "created_at"};
  return cols;
}

const std::vector<std::string>& reminder_columns() {
  static const std::vector<std::string> cols = {
      "id", "invoice_id", "offset_day", "kind", "sent_at", "to_email", "ok", "attempts", "error"};
  return cols;
}

// Taken from the list add_invoice_link_columns works from, so a column added there is both created
// and named here.
const std::vector<std::string>& stripe_columns() {
  static const std::vector<std::string> cols = [] {
    std::vector<std::string> names;
    for (const InvoiceLinkColumn& column : INVOICE_STRIPE_COLUMNS) {
      names.emplace_back(column.name);
    }
    return names;
  }();
  return cols;
}

// Local time to the second, without offset, such as "2024-03-05 14:07:09". The fixed width lets
// the text sort by time, which log() relies on.
std::string collections_now() {
  utils::DateTime now = utils::now_local();
  now.microsecond = 0;
  now.utc_offset_seconds.reset();
  std::string text = utils::isoformat(now);
  // The date fills positions 0 to 9, so position 10 is the 'T' before the time.
  text[10] = ' ';
  return text;
}

// Names the values of `row` by their position in `cols`. The shorter of the two sets the length:
// with 9 names and 7 values the last two names are left out of the record, not set to null.
json collections_row(const std::vector<std::string>& cols, const json& row) {
  json record = json::object();
  const size_t count = std::min(cols.size(), row.size());
  for (size_t i = 0; i < count; ++i) record[cols[i]] = row[i];
  // SQLite keeps these flags as 0 or 1; they leave as booleans. A null or any other value that is
  // not a number becomes false, and a record without the flag does not gain it.
  for (const char* flag : {"is_credit", "ok"}) {
    if (!record.contains(flag)) continue;
    const json& value = record[flag];
    record[flag] = value.is_number() && value.get<double>() != 0;
  }
  return record;
}

// Can run again on a complete database, as its statements skip what exists. The caller is not told
// of a failed group: it shows in the log alone.
void init_collections_schema(Connection& conn) {
  for (const SchemaGroup& group : schema_groups()) {
    try {
      group.run(conn);
    } catch (const std::exception& error) {
      utils::get_logger("services.collections_storage")
          ->error("{}: {}", group.failure, error.what());
    }
  }
}

// Keeps one row per invoice and offset, holding the latest attempt: time, address, outcome and
// error replace the previous ones. Answers the number of attempts so far, this one included,
// whether they succeeded or not.
int64_t ReminderStorage::record_auto(int64_t invoice_id, int64_t offset_day,
                                     const std::string& to_email, bool ok,
                                     const std::string& error) const {
  return storage_.with_connection([&](Connection& conn) {
    const json found = conn.query_one(
        "SELECT id, attempts FROM payment_reminders WHERE invoice_id = ? AND offset_day = ? AND "
        "kind = ?",
        {invoice_id, offset_day, std::string(REMINDER_AUTO)});
    // No row gives 1; a row with 2 attempts gives 3; a stored count that is not a number is taken
    // as 0 and gives 1.
    const int64_t attempts =
        found.is_null() ? 1 : (found[1].is_number() ? found[1].get<int64_t>() : 0) + 1;
    if (found.is_null()) {
      conn.execute(
          "INSERT INTO payment_reminders (invoice_id, offset_day, kind, sent_at, to_email, ok, "
          "attempts, error) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {invoice_id, offset_day, std::string(REMINDER_AUTO), collections_now(), to_email,
           ok ? 1 : 0, attempts, error});
    } else {
      conn.execute(
          "UPDATE payment_reminders SET sent_at = ?, to_email = ?, ok = ?, attempts = ?, "
          "error = ? WHERE id = ?",
          {collections_now(), to_email, ok ? 1 : 0, attempts, error, found[0]});
    }
    return attempts;
  });
}

// Adds a row on each call, even for the same invoice and offset, so its attempts stay at 1.
// Answers the new row's id, unlike record_auto, which answers a count.
int64_t ReminderStorage::record_manual(int64_t invoice_id, int64_t offset_day,
                                       const std::string& to_email, bool ok,
                                       const std::string& error) const {
  return storage_.with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO payment_reminders (invoice_id, offset_day, kind, sent_at, to_email, ok, "
        "attempts, error) VALUES (?, ?, ?, ?, ?, ?, 1, ?)",
        {invoice_id, offset_day, std::string(REMINDER_MANUAL), collections_now(), to_email,
         ok ? 1 : 0, error});
    return conn.last_insert_rowid();
  });
}

// Folds the automatic rows into one entry per invoice. An invoice without such rows has no entry,
// so a caller must look it up rather than expect it.
std::map<int64_t, ReminderStorage::AutoState> ReminderStorage::auto_state() const {
  const std::vector<json> rows = storage_.with_connection([&](Connection& conn) {
    return conn
        .execute(
            "SELECT invoice_id, offset_day, ok, attempts FROM payment_reminders WHERE kind = ?",
            {std::string(REMINDER_AUTO)})
        .rows;
  });
  auto integer = [](const json& value) { return value.is_number() ? value.get<int64_t>() : 0; };
  std::map<int64_t, AutoState> state;
  for (const json& row : rows) {
    AutoState& entry = state[integer(row[0])];
    const int64_t offset = integer(row[1]);
    if (integer(row[2]) != 0) {
      // Keeps the furthest offset delivered, whatever order the rows come in: successes at 10 and
      // then 3 leave 10.
      entry.sent = std::max(entry.sent, offset);
    } else {
      // Offsets whose latest attempt failed, with their attempts: a row with offset 15, ok 0 and
      // attempts 2 gives failed[15] = 2. Once a retry succeeds, record_auto sets ok on that same
      // row and the offset moves to `sent`.
      entry.failed[offset] = integer(row[3]);
    }
  }
  return state;
}

// Newest first, for one invoice or, without an id, for them all. A limit of 0 gives an empty
// array, and SQLite reads a negative one as no limit.
json ReminderStorage::log(std::optional<int64_t> invoice_id, int64_t limit) const {
  std::string sql;
  // The select is built from the list that collections_row names the values with, so the two
  // cannot drift apart.
  for (const std::string& column : reminder_columns()) {
    sql += (sql.empty() ? "SELECT " : ", ") + column;
  }
  sql += " FROM payment_reminders";
  utils::sqlite::Params params;
  if (invoice_id) {
    sql += " WHERE invoice_id = ?";
    params.push_back(*invoice_id);
  }
  // The id settles the order of reminders sent within the same second. The limit is bound last
  // because its placeholder follows the invoice's.
  sql += " ORDER BY sent_at DESC, id DESC LIMIT ?";
  params.push_back(limit);
  return storage_.with_connection([&](Connection& conn) {
    json out = json::array();
    for (const json& row : conn.execute(sql, params).rows) {
      out.push_back(collections_row(reminder_columns(), row));
    }
    return out;
  });
}

}  // namespace qv::services
