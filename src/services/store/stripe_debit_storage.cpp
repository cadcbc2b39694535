/*
 * Stores the Stripe direct debit mandates of customers and the debits made under them. A mandate
 * starts as pending, and activation fills in its Stripe ids and retires the one active before; a
 * debit starts as pending and takes its later state through updates. Partial unique indexes keep
 * one pending and one active mandate per issuer, customer and mode, and one open debit per
 * invoice, and inserts that break them answer with no id. Reads go through shared helpers that
 * turn rows into JSON records by column position, so the column lists must match what callers
 * expect.
 */
#include "services/store/stripe_debit_storage.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "services/store/sepa_storage.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;
using utils::sqlite::IntegrityError;

// The table comes first, as the indexes need it. The partial unique indexes carry the rules: one
// active and one pending mandate for each issuer, customer and livemode, with no limit on mandates
// in other states. The session index skips empty texts, so rows without a session do not collide.
constexpr std::array<std::string_view, 5> MANDATE_SCHEMA = {
    R"(CREATE TABLE IF NOT EXISTS stripe_mandates (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL,
                customer_nif TEXT NOT NULL,
                debtor_name TEXT NOT NULL DEFAULT '',
                email TEXT NOT NULL DEFAULT '',
                livemode INTEGER NOT NULL DEFAULT 1,
                status TEXT NOT NULL DEFAULT 'pending',
                status_reason TEXT NOT NULL DEFAULT '',
                stripe_customer_id TEXT NOT NULL DEFAULT '',
                session_id TEXT NOT NULL DEFAULT '',
                session_url TEXT NOT NULL DEFAULT '',
                session_expires_at INTEGER NOT NULL DEFAULT 0,
                setup_intent_id TEXT NOT NULL DEFAULT '',
                payment_method_id TEXT NOT NULL DEFAULT '',
                stripe_mandate_id TEXT NOT NULL DEFAULT '',
                mandate_ref TEXT NOT NULL DEFAULT '',
                last4 TEXT NOT NULL DEFAULT '',
                country TEXT NOT NULL DEFAULT '',
                accepted_at TEXT NOT NULL DEFAULT '',
                created_at TEXT NOT NULL DEFAULT '',
                updated_at TEXT NOT NULL DEFAULT ''
            ))",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_stripe_mandates_session ON stripe_mandates(session_id) "
    "WHERE session_id != ''",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_stripe_mandates_active "
    "ON stripe_mandates(issuer_nif, customer_nif, livemode) WHERE status = 'active'",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_stripe_mandates_pending "
    "ON stripe_mandates(issuer_nif, customer_nif, livemode) WHERE status = 'pending'",
    "CREATE INDEX IF NOT EXISTS idx_stripe_mandates_customer "
    "ON stripe_mandates(customer_nif, status)",
};

// The open index allows one pending or processing debit per invoice; once that debit reaches
// another status, a new one can be added. The intent index skips empty texts because a debit is
// inserted before it has a payment intent.
constexpr std::array<std::string_view, 5> DEBIT_SCHEMA = {
    R"(CREATE TABLE IF NOT EXISTS stripe_debits (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                debit_uid TEXT NOT NULL UNIQUE,
                invoice_id INTEGER NOT NULL,
                issuer_nif TEXT NOT NULL,
                mandate_id INTEGER NOT NULL,
                livemode INTEGER NOT NULL DEFAULT 1,
                payment_intent TEXT NOT NULL DEFAULT '',
                charge_id TEXT NOT NULL DEFAULT '',
                amount REAL NOT NULL DEFAULT 0,
                status TEXT NOT NULL DEFAULT 'pending',
                failure_code TEXT NOT NULL DEFAULT '',
                failure_message TEXT NOT NULL DEFAULT '',
                origin TEXT NOT NULL DEFAULT 'manual',
                payment_id INTEGER NOT NULL DEFAULT 0,
                dispute_id TEXT NOT NULL DEFAULT '',
                created_at TEXT NOT NULL DEFAULT '',
                updated_at TEXT NOT NULL DEFAULT ''
            ))",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_stripe_debits_intent ON stripe_debits(payment_intent) "
    "WHERE payment_intent != ''",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_stripe_debits_open ON stripe_debits(invoice_id) "
    "WHERE status IN ('pending', 'processing')",
    "CREATE INDEX IF NOT EXISTS idx_stripe_debits_invoice ON stripe_debits(invoice_id)",
    "CREATE INDEX IF NOT EXISTS idx_stripe_debits_issuer ON stripe_debits(issuer_nif, status)",
};

// Both the SELECT list and the keys of the records come from this list, in this order. A column
// added to the table stays unseen by readers until it is named here.
const std::vector<std::string_view> MANDATE_COLS = {"id",
                                                    "issuer_nif",
                                                    "customer_nif",
                                                    "debtor_name",
                                                    "email",
                                                    "livemode",
                                                    "status",
                                                    "status_reason",
                                                    "stripe_customer_id",
                                                    "session_id",
                                                    "session_url",
                                                    "session_expires_at",
                                                    "setup_intent_id",
                                                    "payment_method_id",
                                                    "stripe_mandate_id",
                                                    "mandate_ref",
                                                    "last4",
                                                    "country",
                                                    "accepted_at",
                                                    "created_at",
                                                    "updated_at"};

// What activate fills in. Each of these is written on every activation, with empty text where the
// caller gave nothing.
constexpr std::array<std::string_view, 7> ACTIVATION_COLS = {
    "setup_intent_id", "payment_method_id", "stripe_mandate_id", "mandate_ref",
    "last4",           "country",           "accepted_at"};

// Serves as SELECT list and record keys for debits, as MANDATE_COLS does for mandates.
const std::vector<std::string_view> DEBIT_COLS = {
    "id",           "debit_uid",       "invoice_id", "issuer_nif", "mandate_id",
    "livemode",     "payment_intent",  "charge_id",  "amount",     "status",
    "failure_code", "failure_message", "origin",     "payment_id", "dispute_id",
    "created_at",   "updated_at"};

// The columns update() may write. Invoice, mandate, amount and mode are not among them, so they
// stay as they were inserted.
constexpr std::array<std::string_view, 7> DEBIT_UPDATABLE = {
    "payment_intent",  "charge_id",  "status",    "failure_code",
    "failure_message", "payment_id", "dispute_id"};

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.stripe_debit_storage");
}

// The first statement that fails ends its group, since the later ones build on it; the error is
// logged and not passed on, so start-up continues. The array type fixes the group at five
// statements.
void run_group(Connection& conn, const std::array<std::string_view, 5>& statements,
               std::string_view failure) {
  try {
    for (const std::string_view sql : statements) conn.execute(sql);
  } catch (const std::exception& error) {
    logger()->error("{}: {}", failure, error.what());
  }
}

// Puts the separator before each name but the first: "id" and "status" give "id, status".
std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Holds a reference to the column list, not a copy, so the list must live as long as the table
// entry; both lists here are static.
struct Table {
  std::string_view name;
  const std::vector<std::string_view>& columns;
};
const Table MANDATES{"stripe_mandates", MANDATE_COLS};
const Table DEBITS{"stripe_debits", DEBIT_COLS};

// The rows of `table` matching `where`, newest first, as records.
std::vector<json> select_records(const StorageService& storage, const Table& table,
                                 const std::string& where, const std::vector<json>& params,
                                 int64_t limit = 0) {
  // `where` goes into the statement as it stands, so callers pass fixed text with placeholders and
  // hand over the values in `params`. Newest means highest id, not the latest updated_at.
  std::string sql = "SELECT " + joined(table.columns) + " FROM " + std::string(table.name) +
                    " WHERE " + where + " ORDER BY id DESC";
  // A limit of 0 means all rows; SQLite also reads a negative LIMIT as no limit.
  if (limit != 0) sql += " LIMIT " + std::to_string(limit);
  return storage.with_connection([&](Connection& conn) {
    std::vector<json> records;
    for (const json& values : conn.execute(sql, params).rows) {
      records.push_back(stripe_storage::row(table.columns, values));
    }
    return records;
  });
}

// The newest match when several rows fit, none when no row does.
std::optional<json> one(const StorageService& storage, const Table& table, const std::string& where,
                        const std::vector<json>& params) {
  std::vector<json> records = select_records(storage, table, where, params, 1);
  if (records.empty()) return std::nullopt;
  return std::move(records.front());
}

// The new row's id, or none when a constraint of the table refuses it.
std::optional<int64_t> insert_or_none(const StorageService& storage, const std::string& sql,
                                      const std::vector<json>& params) {
  // Only a broken constraint becomes an empty answer; any other database error still reaches the
  // caller.
  try {
    return storage.with_connection([&](Connection& conn) {
      conn.execute(sql, params);
      return conn.last_insert_rowid();
    });
  } catch (const IntegrityError&) {
    return std::nullopt;
  }
}

// A missing key and a value that cannot be read as an integer give the same exception, naming the
// key.
int64_t required_int(const json& data, const char* key) {
  const auto value = data.contains(key) ? utils::to_int(data[key]) : std::nullopt;
  if (!value) throw std::invalid_argument(std::string(key) + " must be an integer");
  return *value;
}

}  // namespace

// The groups run apart, so a failure with the mandates does not keep the debits table from being
// made. IF NOT EXISTS makes a repeated call harmless to existing tables, but it also means that a
// new column in the text above does not reach a table already there.
void init_stripe_debit_schema(Connection& conn) {
  run_group(conn, MANDATE_SCHEMA, "stripe debit schema: mandates table failed");
  run_group(conn, DEBIT_SCHEMA, "stripe debit schema: debits table failed");
}

namespace stripe_storage {

// Local time, not UTC: these stamps compare properly only with others made in the same zone.
std::string now() { return stamp(utils::now_local()); }

std::string stamp(utils::DateTime local) {
  // With no microseconds, isoformat leaves the fraction out, so stamps have whole seconds.
  local.microsecond = 0;
  std::string text = utils::isoformat(local);
  // The date takes up positions 0 to 9 (YYYY-MM-DD), so position 10 is the "T" that a space
  // replaces.
  text[10] = ' ';
  return text;
}

// Pairs names and values by position, so the SELECT must list the same columns in the same order.
// Fewer values than columns makes at() throw.
json row(const std::vector<std::string_view>& columns, const json& values) {
  json record = json::object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string key(columns[i]);
    const json& value = values.at(i);
    // The mode goes through flag() instead of being handed on as the stored integer. Any other
    // NULL becomes empty text, even in a numeric column, so readers of text need no null check.
    if (key == "livemode") {
      record[key] = storage_rows::flag(value);
    } else {
      record[key] = value.is_null() ? json("") : value;
    }
  }
  return record;
}

}  // namespace stripe_storage

// --- mandates ---

std::optional<int64_t> StripeMandateStorage::add_pending(const json& data) const {
  // Tests only that the keys are there: an empty session_id passes, and the unique session index
  // does not cover it.
  for (const char* key : {"issuer_nif", "customer_nif", "session_id"}) {
    if (!data.contains(key)) throw std::invalid_argument(std::string(key) + " is required");
  }
  // An expiry that is missing, zero or unreadable is stored as 0 instead of refusing the mandate.
  const json expires = data.value("session_expires_at", json());
  const int64_t expires_at = utils::truthy(expires) ? utils::to_int(expires).value_or(0) : 0;
  const std::string stamp = stripe_storage::now();
  // No id comes back when the session is already stored or when this issuer and customer still
  // have a pending mandate in the same mode. That one has to leave the pending state first, for
  // example through set_status.
  return insert_or_none(
      storage_,
      "INSERT INTO stripe_mandates (issuer_nif, customer_nif, debtor_name, email, livemode, "
      "status, stripe_customer_id, session_id, session_url, session_expires_at, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {data["issuer_nif"], data["customer_nif"], storage_rows::entry_or(data, "debtor_name", ""),
       storage_rows::entry_or(data, "email", ""),
       utils::truthy(data.value("livemode", json())) ? 1 : 0, std::string(STRIPE_MANDATE_PENDING),
       storage_rows::entry_or(data, "stripe_customer_id", ""), data["session_id"],
       storage_rows::entry_or(data, "session_url", ""), expires_at, stamp, stamp});
}

std::optional<json> StripeMandateStorage::get(int64_t mandate_id) const {
  return one(storage_, MANDATES, "id = ?", {mandate_id});
}

std::optional<json> StripeMandateStorage::by_session(const std::string& session_id) const {
  // Empty text would match any row stored without a session, so it is answered without a query.
  if (session_id.empty()) return std::nullopt;
  return one(storage_, MANDATES, "session_id = ?", {session_id});
}

std::optional<json> StripeMandateStorage::by_stripe_mandate(
    const std::string& stripe_mandate_id) const {
  // The column is empty until activation, so a search for empty text would return some unrelated
  // pending mandate.
  if (stripe_mandate_id.empty()) return std::nullopt;
  return one(storage_, MANDATES, "stripe_mandate_id = ?", {stripe_mandate_id});
}

std::vector<json> StripeMandateStorage::list(const std::string& customer_nif,
                                             const std::string& issuer_nif) const {
  // A condition that always holds, so each filter can be added with AND whether or not another
  // came before. With both filters empty, every mandate is listed.
  std::string where = "1 = 1";
  std::vector<json> params;
  if (!customer_nif.empty()) {
    where += " AND customer_nif = ?";
    params.emplace_back(customer_nif);
  }
  if (!issuer_nif.empty()) {
    where += " AND issuer_nif = ?";
    params.emplace_back(issuer_nif);
  }
  return select_records(storage_, MANDATES, where, params);
}

// For pending and active the unique indexes leave at most one match; for other states the newest
// is returned.
std::optional<json> StripeMandateStorage::find(const std::string& issuer_nif,
                                               const std::string& customer_nif, bool livemode,
                                               const std::string& status) const {
  return one(storage_, MANDATES,
             "issuer_nif = ? AND customer_nif = ? AND livemode = ? AND status = ?",
             {issuer_nif, customer_nif, livemode ? 1 : 0, status});
}

// Looks at mandates in any state, so the Stripe customer of a cancelled or expired mandate can be
// used again for the next one. Empty text when there is none.
std::string StripeMandateStorage::customer_id(const std::string& issuer_nif,
                                              const std::string& customer_nif,
                                              bool livemode) const {
  const auto found =
      one(storage_, MANDATES,
          "issuer_nif = ? AND customer_nif = ? AND livemode = ? AND stripe_customer_id != ''",
          {issuer_nif, customer_nif, livemode ? 1 : 0});
  return found ? (*found)["stripe_customer_id"].get<std::string>() : std::string();
}

// With `only_from` the change happens only if the row is still in one of those states, tested in
// the UPDATE itself: with "pending" alone, a mandate activated meanwhile is left as it is and the
// answer is false. An unknown id also gives false. A change that breaks a unique index throws, as
// no IntegrityError is caught here.
bool StripeMandateStorage::set_status(int64_t mandate_id, const std::string& status,
                                      const std::string& reason,
                                      const std::vector<std::string>& only_from) const {
  std::string sql =
      "UPDATE stripe_mandates SET status = ?, status_reason = ?, updated_at = ? WHERE id = ?";
  std::vector<json> params = {status, reason, stripe_storage::now(), mandate_id};
  if (!only_from.empty()) {
    sql += " AND status IN (" + storage_rows::placeholders(only_from.size()) + ")";
    // The states follow the id, just as their placeholders follow "id = ?" in the statement.
    params.insert(params.end(), only_from.begin(), only_from.end());
  }
  return storage_.with_connection([&](Connection& conn) {
    conn.execute(sql, params);
    return conn.rowcount() > 0;
  });
}

// Makes a pending or expired mandate the active one and cancels the one it replaces, in a single
// transaction, so no reader sees the customer with two active mandates or, in between, with none.
bool StripeMandateStorage::activate(int64_t mandate_id, const json& fields) const {
  return storage_.with_connection([&](Connection& conn) {
    // The write lock is taken before the read, so the state checked below cannot change before the
    // updates.
    conn.begin_immediate();
    const json current = conn.query_one(
        "SELECT issuer_nif, customer_nif, livemode, status FROM stripe_mandates WHERE id = ?",
        {mandate_id});
    // An unknown id or a mandate in any other state is refused. A second call for the same mandate
    // therefore gives false and does not overwrite the details of the first.
    if (current.is_null() || (current[3] != STRIPE_MANDATE_PENDING && current[3] != STRIPE_MANDATE_EXPIRED)) {
      return false;
    }
    const std::string stamp = stripe_storage::now();
    // Has to run before the activation: the unique index on active mandates would refuse a second
    // active row for the same issuer, customer and mode. If there is none, this changes nothing.
    conn.execute(
        "UPDATE stripe_mandates SET status = ?, status_reason = 'replaced', updated_at = ? "
        "WHERE issuer_nif = ? AND customer_nif = ? AND livemode = ? AND status = ?",
        {std::string(STRIPE_MANDATE_CANCELLED), stamp, current[0], current[1], current[2],
         std::string(STRIPE_MANDATE_ACTIVE)});
    std::string sql = "UPDATE stripe_mandates SET status = ?, status_reason = ''";
    std::vector<json> params = {std::string(STRIPE_MANDATE_ACTIVE)};
    // Values are stored as text; a missing or empty one becomes empty text, so nothing is left
    // over from before. The column names come from the fixed list, and each placeholder is added
    // together with its value to keep the two in step.
    for (const std::string_view column : ACTIVATION_COLS) {
      const json value = fields.is_object() ? fields.value(std::string(column), json()) : json();
      sql += ", " + std::string(column) + " = ?";
      params.emplace_back(utils::truthy(value) ? utils::to_str(value) : std::string());
    }
    sql += ", updated_at = ? WHERE id = ?";
    params.emplace_back(stamp);
    params.emplace_back(mandate_id);
    conn.execute(sql, params);
    return true;
  });
}

// --- debits ---

std::optional<int64_t> StripeDebitStorage::add(const json& data) const {
  // The input is checked before the connection is used: bad ids or amounts throw, while an empty
  // result is kept for a debit the stored data does not allow.
  const int64_t invoice_id = required_int(data, "invoice_id");
  const int64_t mandate_id = required_int(data, "mandate_id");
  const auto amount = data.contains("amount") ? utils::to_float(data["amount"]) : std::nullopt;
  if (!amount) throw std::invalid_argument("amount must be a number");
  const json origin = data.value("origin", json());
  const std::string stamp = stripe_storage::now();
  try {
    return storage_.with_connection([&](Connection& conn) -> std::optional<int64_t> {
      // Under the write lock, so a remittance built meanwhile and this debit never both pass.
      conn.begin_immediate();
      // Any remittance item of this invoice that is not returned blocks the debit, so the same
      // invoice is not collected by both ways. Once all its items are returned, the debit may go
      // ahead.
      if (!conn.query_one("SELECT 1 FROM sepa_remittance_items WHERE invoice_id = ? AND "
                          "status != ? LIMIT 1",
                          {invoice_id, std::string(ITEM_RETURNED)})
               .is_null()) {
        conn.rollback();
        return std::nullopt;
      }
      // The payment intent and charge columns are not named and start empty; update() fills them
      // in later. The amount is rounded by round2 first, and a missing or empty origin is stored
      // as "manual".
      conn.execute(
          "INSERT INTO stripe_debits (debit_uid, invoice_id, issuer_nif, mandate_id, livemode, "
          "amount, status, origin, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {data.value("debit_uid", json()), invoice_id, data.value("issuer_nif", json()),
           mandate_id, utils::truthy(data.value("livemode", json())) ? 1 : 0,
           utils::round2(*amount), std::string(DEBIT_PENDING),
           utils::truthy(origin) ? origin : json("manual"), stamp, stamp});
      return conn.last_insert_rowid();
    });
  } catch (const IntegrityError&) {
    // A constraint refused the row: the invoice already has an open debit, the debit_uid is taken,
    // or a required text was null. The caller sees the same empty answer as for a remittance in
    // the way.
    return std::nullopt;
  }
}

std::optional<json> StripeDebitStorage::get(int64_t debit_id) const {
  return one(storage_, DEBITS, "id = ?", {debit_id});
}

std::optional<json> StripeDebitStorage::by_uid(const std::string& debit_uid) const {
  // An empty uid is taken as no uid and is not looked up.
  if (debit_uid.empty()) return std::nullopt;
  return one(storage_, DEBITS, "debit_uid = ?", {debit_uid});
}

std::optional<json> StripeDebitStorage::by_intent(const std::string& payment_intent) const {
  // Debits not yet tied to an intent all hold empty text here, so a query for it would return the
  // newest of them as if it matched.
  if (payment_intent.empty()) return std::nullopt;
  return one(storage_, DEBITS, "payment_intent = ?", {payment_intent});
}

// Takes any status, so a finished or failed debit can be the answer; open_for_invoice looks only
// at those still under way.
std::optional<json> StripeDebitStorage::latest_for_invoice(int64_t invoice_id) const {
  return one(storage_, DEBITS, "invoice_id = ?", {invoice_id});
}

// Binds exactly two states, so a longer DEBIT_OPEN would need another placeholder here and in
// open_invoice_ids. The WHERE of idx_stripe_debits_open spells the open states out as well and has
// to agree.
std::optional<json> StripeDebitStorage::open_for_invoice(int64_t invoice_id) const {
  return one(storage_, DEBITS, "invoice_id = ? AND status IN (?, ?)",
             {invoice_id, std::string(DEBIT_OPEN[0]), std::string(DEBIT_OPEN[1])});
}

// Gives all open invoices in one query, which spares a caller with many invoices a call of
// open_for_invoice for each.
std::set<int64_t> StripeDebitStorage::open_invoice_ids() const {
  return storage_.with_connection([&](Connection& conn) {
    std::set<int64_t> ids;
    for (const json& values :
         conn.execute("SELECT DISTINCT invoice_id FROM stripe_debits WHERE status IN (?, ?)",
                      {std::string(DEBIT_OPEN[0]), std::string(DEBIT_OPEN[1])})
             .rows) {
      // An id that cannot be read as an integer goes in as 0 instead of failing the whole read.
      ids.insert(utils::to_int(values[0]).value_or(0));
    }
    return ids;
  });
}

// Empty filters do not narrow the result: no issuer means all issuers and no statuses means every
// status. The limit applies after the newest-first order, so 20 gives the 20 highest ids that
// match.
std::vector<json> StripeDebitStorage::list(const std::string& issuer_nif,
                                           const std::vector<std::string>& statuses,
                                           int64_t limit) const {
  std::string where = "1 = 1";
  std::vector<json> params;
  if (!issuer_nif.empty()) {
    where += " AND issuer_nif = ?";
    params.emplace_back(issuer_nif);
  }
  if (!statuses.empty()) {
    where += " AND status IN (" + storage_rows::placeholders(statuses.size()) + ")";
    // Added after the issuer, in the order in which the placeholders stand in `where`.
    params.insert(params.end(), statuses.begin(), statuses.end());
  }
  return select_records(storage_, DEBITS, where, params, limit);
}

// Writes the fields that DEBIT_UPDATABLE names and silently passes over the others. It does not
// check the debit's current status, so the caller decides which changes of state make sense.
bool StripeDebitStorage::update(int64_t debit_id, const json& fields) const {
  std::string assignments;
  std::vector<json> params;
  if (fields.is_object()) {
    for (const auto& [name, value] : fields.items()) {
      // The column names written come from the fixed list, never from the caller's text.
      for (const std::string_view column : DEBIT_UPDATABLE) {
        if (column != name) continue;
        // The comma goes before each assignment but the first: two fields give "status = ?,
        // charge_id = ?". The value is pushed in the same step, so placeholders and values stay in
        // the same order.
        assignments += std::string(assignments.empty() ? "" : ", ") + std::string(column) + " = ?";
        params.push_back(value);
      }
    }
  }
  // Nothing that may be written was given, so updated_at is left alone too.
  if (params.empty()) return false;
  // The time and the id go last, matching the end of the statement below.
  params.emplace_back(stripe_storage::now());
  params.emplace_back(debit_id);
  try {
    return storage_.with_connection([&](Connection& conn) {
      conn.execute("UPDATE stripe_debits SET " + assignments + ", updated_at = ? WHERE id = ?",
                   params);
      return conn.rowcount() > 0;
    });
  } catch (const IntegrityError&) {
    // A unique index refused the change, for instance a payment intent another debit holds, or a
    // return to an open status while the invoice has another open debit. The answer is the same as
    // for an unknown id.
    return false;
  }
}

}  // namespace qv::services
