/*
 * Stores SEPA direct debits in SQLite: the creditor settings of an issuer, the mandates customers
 * signed, and remittances with one item per invoice. A remittance starts as a draft with pending
 * items in create_remittance, becomes generated once its file is recorded, and is then marked
 * charged or returned, items and header through separate calls. The tables must exist first, which
 * init_sepa_schema sees to, except for stripe_debits, which create_remittance also reads. Reads
 * build their SELECT from a column list and name the values by position from that same list, so
 * the two have to stay in step.
 */
#include "services/store/sepa_storage.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "services/store/collections_storage.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "services/store/stripe_debit_storage.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/payment_references.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

using utils::sqlite::Connection;

// issuer_nif as primary key allows one creditor row per issuer, which the upsert in save_creditor
// relies on. UNIQUE (issuer_nif, mandate_ref) is what makes add_mandate fail on a repeated
// reference. As the statements say IF NOT EXISTS, they can run again on an existing database, but
// a column added here does not reach a table that is already there.
constexpr std::string_view CREDITOR_TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS sepa_creditors (
                issuer_nif TEXT PRIMARY KEY,
                suffix TEXT NOT NULL DEFAULT '000',
                name TEXT NOT NULL DEFAULT '',
                iban TEXT NOT NULL DEFAULT '',
                bic TEXT NOT NULL DEFAULT '',
                updated_at TEXT NOT NULL DEFAULT ''
            ))",
    R"(CREATE TABLE IF NOT EXISTS customer_mandates (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL,
                customer_nif TEXT NOT NULL,
                mandate_ref TEXT NOT NULL,
                debtor_name TEXT NOT NULL DEFAULT '',
                iban TEXT NOT NULL,
                bic TEXT NOT NULL DEFAULT '',
                signature_date TEXT NOT NULL,
                sequence_type TEXT NOT NULL DEFAULT 'RCUR',
                status TEXT NOT NULL DEFAULT 'active',
                last_collection_date TEXT NOT NULL DEFAULT '',
                created_at TEXT NOT NULL DEFAULT '',
                cancelled_at TEXT NOT NULL DEFAULT '',
                UNIQUE (issuer_nif, mandate_ref)
            ))",
    "CREATE INDEX IF NOT EXISTS idx_customer_mandates_customer "
    "ON customer_mandates(customer_nif, status)",
};

// The partial unique index lets an invoice appear in one item that is not returned; once that item
// is returned, the invoice can go into a new remittance. The index comes last because building it
// fails when older rows already break the rule, and by then the tables and the plain index have
// been executed.
constexpr std::string_view REMITTANCE_TABLES[] = {
    R"(CREATE TABLE IF NOT EXISTS sepa_remittances (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL,
                msg_id TEXT NOT NULL DEFAULT '',
                collection_date TEXT NOT NULL,
                status TEXT NOT NULL DEFAULT 'draft',
                item_count INTEGER NOT NULL DEFAULT 0,
                total_amount REAL NOT NULL DEFAULT 0,
                file_path TEXT NOT NULL DEFAULT '',
                generated_at TEXT NOT NULL DEFAULT '',
                charged_at TEXT NOT NULL DEFAULT '',
                created_at TEXT NOT NULL DEFAULT ''
            ))",
    R"(CREATE TABLE IF NOT EXISTS sepa_remittance_items (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                remittance_id INTEGER NOT NULL,
                invoice_id INTEGER NOT NULL,
                invoice_number TEXT NOT NULL DEFAULT '',
                mandate_id INTEGER NOT NULL,
                end_to_end_id TEXT NOT NULL DEFAULT '',
                amount REAL NOT NULL DEFAULT 0,
                sequence_type TEXT NOT NULL DEFAULT 'RCUR',
                status TEXT NOT NULL DEFAULT 'pending',
                payment_id INTEGER,
                return_reason TEXT NOT NULL DEFAULT '',
                returned_at TEXT NOT NULL DEFAULT ''
            ))",
    "CREATE INDEX IF NOT EXISTS idx_sepa_items_remittance ON sepa_remittance_items(remittance_id)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_sepa_items_open_invoice "
    "ON sepa_remittance_items(invoice_id) WHERE status != 'returned'",
};

// The prefix goes before each name, not once before the list: {"id", "bic"} with "i." gives "i.id,
// i.bic". The separator is added when out already holds text, so an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& cols, std::string_view prefix = "") {
  std::string out;
  for (const auto& col : cols) {
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + col;
  }
  return out;
}

// Values are matched to names by position alone, so cols must follow the order of the SELECT that
// produced the rows.
std::vector<json> records(const std::vector<std::string>& cols, const utils::sqlite::Rows& rows) {
  std::vector<json> out;
  for (const auto& row : rows.rows) out.push_back(sepa_row(cols, row));
  return out;
}

// Turns a lookup by key into one record, or JSON null when no row matched, so callers test
// is_null() instead of catching an error.
json first_or_null(std::vector<json> found) {
  return found.empty() ? json(nullptr) : std::move(found.front());
}

// The names for the 21 values of the joined SELECT in select_items: 12 of the item, 7 of its
// mandate, 2 of its remittance. Changing one of the three lists means changing that SELECT at the
// same place, or later values land under the wrong names.
std::vector<std::string> item_record_columns() {
  std::vector<std::string> cols = item_columns();
  for (const auto* extra : {&item_mandate_columns(), &item_remittance_columns()}) {
    cols.insert(cols.end(), extra->begin(), extra->end());
  }
  return cols;
}

// "QV", the first 12 characters of the normalised tax ID, the creation time as digits and the
// id modulo 1000.
std::string message_id(const std::string& issuer_nif, const std::string& created_at,
                       int64_t remittance_id) {
  // Keeps the digits alone, so a time written as 2024-05-01T10:20:30 becomes 20240501102030.
  std::string stamp;
  std::copy_if(created_at.begin(), created_at.end(), std::back_inserter(stamp),
               [](char c) { return c >= '0' && c <= '9'; });
  // The remainder has at most three digits for the positive ids SQLite assigns, so 3 - size()
  // cannot wrap below zero. Id 7 gives "007", 1234 gives "234" and 1000 gives "000". The suffix
  // tells apart remittances of one issuer created at the same recorded time.
  std::string suffix = std::to_string(remittance_id % 1000);
  suffix.insert(0, 3 - suffix.size(), '0');
  return "QV" + utils::first_chars(utils::normalize(issuer_nif), 12) + stamp + suffix;
}

}  // namespace

// The order serves twice, as the SELECT list in get_creditor and as the names given to its values.
// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<std::string>& creditor_columns() {
  static const std::vector<std::string> cols = {"issuer_nif", "suffix", "name",
                                                "iban",       "bic",    "updated_at"};
  return cols;
}

const std::vector<std::string>& mandate_columns() {
  static const std::vector<std::string> cols = {
      "id",          "issuer_nif",           "customer_nif",
      "mandate_ref", "debtor_name",          "iban",
      "bic",         "signature_date",       "sequence_type",
      "status",      "last_collection_date", "created_at",
      "cancelled_at"};
  return cols;
}

const std::vector<std::string>& remittance_columns() {
  static const std::vector<std::string> cols = {
      "id",           "issuer_nif", "msg_id",       "collection_date", "status",    "item_count",
      "total_amount", "file_path",  "generated_at", "charged_at",      "created_at"};
  return cols;
}

// These come first in the joined item query, where select_items prefixes them with "i." because
// id, status and other names also exist in the joined tables.
const std::vector<std::string>& item_columns() {
  static const std::vector<std::string> cols = {
      "id",     "remittance_id", "invoice_id", "invoice_number", "mandate_id",    "end_to_end_id",
      "amount", "sequence_type", "status",     "payment_id",     "return_reason", "returned_at"};
  return cols;
}

// The last name stands for customer_mandates.status. It is called mandate_status because the
// record already has the item's own status, which a second "status" key would overwrite.
const std::vector<std::string>& item_mandate_columns() {
  static const std::vector<std::string> cols = {"mandate_ref",   "debtor_name",    "iban",
                                                "bic",           "signature_date", "customer_nif",
                                                "mandate_status"};
  return cols;
}

const std::vector<std::string>& item_remittance_columns() {
  static const std::vector<std::string> cols = {"msg_id", "issuer_nif"};
  return cols;
}

// Names the values of one row, stopping at the shorter of the two, so a short row gives a record
// without the remaining keys.
json sepa_row(const std::vector<std::string>& cols, const json& row) {
  json record = json::object();
  const std::size_t count = std::min(cols.size(), row.size());
  for (std::size_t i = 0; i < count; ++i) {
    // A NULL is read as an empty string, which also covers the mandate and remittance columns of
    // an item whose joined row does not exist. payment_id keeps its null, so an item without a
    // payment can be told from one that has it.
    record[cols[i]] = row[i].is_null() && cols[i] != "payment_id" ? json("") : row[i];
  }
  // set_generated passes the path through stored_path before saving it; this is the matching step
  // on reading.
  storage_rows::resolve_paths(record, {"file_path"});
  return record;
}

// Runs the two groups separately, so that a failure among the creditor tables does not keep the
// remittance tables from being created. Within a group the first failure skips the statements
// after it. Errors are logged and not passed on, so the caller does not learn from this call that
// a table or index is absent.
void init_sepa_schema(Connection& conn) {
  const struct {
    const std::string_view* begin;
    const std::string_view* end;
    const char* failure;
  } groups[] = {
      {std::begin(CREDITOR_TABLES), std::end(CREDITOR_TABLES),
       "sepa schema: creditor and mandate tables failed"},
      {std::begin(REMITTANCE_TABLES), std::end(REMITTANCE_TABLES),
       "sepa schema: remittance tables failed"},
  };
  for (const auto& group : groups) {
    try {
      for (const auto* sql = group.begin; sql != group.end; ++sql) conn.execute(*sql);
    } catch (const std::exception& error) {
      utils::get_logger("services.sepa_storage")->error("{}: {}", group.failure, error.what());
    }
  }
}

// JSON null when the issuer has no settings saved yet.
json SepaStorage::get_creditor(const std::string& issuer_nif) const {
  return storage_.with_connection([&](Connection& conn) {
    return first_or_null(
        records(creditor_columns(), conn.execute("SELECT " + joined(creditor_columns()) +
                                                     " FROM sepa_creditors WHERE issuer_nif = ?",
                                                 {issuer_nif})));
  });
}

// Inserts the issuer's row or, when there is one, replaces all its values; an empty argument
// overwrites what was stored, so callers pass the full set and not just the changed fields.
void SepaStorage::save_creditor(const std::string& issuer_nif, const std::string& suffix,
                                const std::string& name, const std::string& iban,
                                const std::string& bic) const {
  storage_.with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO sepa_creditors (issuer_nif, suffix, name, iban, bic, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(issuer_nif) DO UPDATE SET suffix = "
        "excluded.suffix, name = excluded.name, iban = excluded.iban, bic = excluded.bic, "
        "updated_at = excluded.updated_at",
        {issuer_nif, suffix, name, iban, bic, collections_now()});
  });
}

// The new mandate is active, with last_collection_date and cancelled_at left at their empty
// defaults. The result is the new id, or nullopt when the issuer already has that reference, even
// on a cancelled mandate, since cancelling keeps the row.
std::optional<int64_t> SepaStorage::add_mandate(const MandateData& data) const {
  try {
    return storage_.with_connection([&](Connection& conn) {
      conn.execute(
          "INSERT INTO customer_mandates (issuer_nif, customer_nif, mandate_ref, debtor_name, "
          "iban, bic, signature_date, sequence_type, status, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {data.issuer_nif, data.customer_nif, data.mandate_ref, data.debtor_name, data.iban,
           data.bic, data.signature_date, data.sequence_type, std::string(MANDATE_ACTIVE),
           collections_now()});
      // Read within the same callback, as SQLite keeps the last inserted id per connection.
      return std::optional<int64_t>(conn.last_insert_rowid());
    });
  } catch (const utils::sqlite::IntegrityError&) {
    // Constraint violations alone become nullopt; other database errors reach the caller.
    return std::nullopt;
  }
}

json SepaStorage::get_mandate(int64_t mandate_id) const {
  return storage_.with_connection([&](Connection& conn) {
    return first_or_null(records(
        mandate_columns(),
        conn.execute("SELECT " + joined(mandate_columns()) + " FROM customer_mandates WHERE id = ?",
                     {mandate_id})));
  });
}

// An empty customer_nif or issuer_nif means no filter on it, so with both empty and active_only
// false the whole table is listed, newest id first.
std::vector<json> SepaStorage::list_mandates(const std::string& customer_nif,
                                             const std::string& issuer_nif,
                                             bool active_only) const {
  std::string where;
  std::vector<json> params;
  // Adds the condition and its value together, which keeps the placeholders and params in the same
  // order. With no customer, an issuer and active_only, the text becomes " WHERE issuer_nif = ?
  // AND status = ?" with two values. The clauses are fixed text; what the caller passes is bound,
  // not joined in.
  const auto add = [&](const char* clause, const std::string& value) {
    where += where.empty() ? " WHERE " : " AND ";
    where += clause;
    params.emplace_back(value);
  };
  if (!customer_nif.empty()) add("customer_nif = ?", customer_nif);
  if (!issuer_nif.empty()) add("issuer_nif = ?", issuer_nif);
  if (active_only) add("status = ?", std::string(MANDATE_ACTIVE));
  return storage_.with_connection([&](Connection& conn) {
    return records(mandate_columns(),
                   conn.execute("SELECT " + joined(mandate_columns()) + " FROM customer_mandates" +
                                    where + " ORDER BY id DESC",
                                params));
  });
}

// Counts cancelled mandates too, in line with the table's UNIQUE rule. The answer can be outdated
// by the time a mandate is added, so the result of add_mandate still has to be checked.
bool SepaStorage::mandate_ref_exists(const std::string& issuer_nif,
                                     const std::string& mandate_ref) const {
  return storage_.with_connection([&](Connection& conn) {
    return !conn.query_one(
                    "SELECT 1 FROM customer_mandates WHERE issuer_nif = ? AND "
                    "mandate_ref = ?",
                    {issuer_nif, mandate_ref})
                .is_null();
  });
}

// The condition on the active status makes a second call change nothing: it returns false and the
// first cancelled_at stays. An unknown id returns false as well.
bool SepaStorage::cancel_mandate(int64_t mandate_id) const {
  return storage_.with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE customer_mandates SET status = ?, cancelled_at = ? WHERE id = ? AND status = ?",
        {std::string(MANDATE_CANCELLED), collections_now(), mandate_id,
         std::string(MANDATE_ACTIVE)});
    return conn.rowcount() > 0;
  });
}

// Overwrites the date without comparing it with the stored one; an unknown id changes nothing and
// is not reported.
void SepaStorage::touch_mandate(int64_t mandate_id, const std::string& collection_date) const {
  storage_.with_connection([&](Connection& conn) {
    conn.execute("UPDATE customer_mandates SET last_collection_date = ? WHERE id = ?",
                 {collection_date, mandate_id});
  });
}

// Looks at the item's status, not the remittance's: a pending item counts whether its remittance
// is a draft or already generated, while charged and returned items do not.
bool SepaStorage::mandate_in_open_remittance(int64_t mandate_id) const {
  return storage_.with_connection([&](Connection& conn) {
    return !conn.query_one(
                    "SELECT 1 FROM sepa_remittance_items WHERE mandate_id = ? AND "
                    "status = ? LIMIT 1",
                    {mandate_id, std::string(ITEM_PENDING)})
                .is_null();
  });
}

// Writes the header and all its items in one transaction, or nothing. Returns nullopt when an
// invoice is repeated in the list, already has an item that is not returned, or has an open
// provider debit; the result does not tell which. An empty list passes the checks and yields a
// header with item_count 0.
std::optional<int64_t> SepaStorage::create_remittance(
    const std::string& issuer_nif, const std::string& collection_date,
    const std::vector<RemittanceItemData>& items) const {
  // Taken once, so that the stored created_at and the time inside msg_id are the same.
  const std::string created_at = collections_now();
  std::vector<double> amounts;
  for (const auto& item : items) amounts.push_back(item.amount);
  // Compensated summation keeps binary rounding errors from building up over many amounts before
  // the total is rounded to two decimals.
  const double total = utils::round2(utils::neumaier_sum(amounts));
  try {
    return storage_.with_connection([&](Connection& conn) -> std::optional<int64_t> {
      // Takes SQLite's write lock before the checks. With a transaction that locks at its first
      // write, another connection could add an item or a debit for the same invoice between the
      // checks and the inserts.
      conn.begin_immediate();
      // Also where the unique index could not be built over older duplicates, and against a
      // provider debit started meanwhile.
      std::set<int64_t> seen;
      for (const auto& item : items) {
        // The set catches an invoice listed twice in this call, which the query cannot see because
        // no item has been inserted yet. The queries then look for an item in any remittance that
        // is not returned, and for a debit in either of the two open statuses.
        if (!seen.insert(item.invoice_id).second ||
            !conn.query_one("SELECT 1 FROM sepa_remittance_items WHERE invoice_id = ? AND "
                            "status != ? LIMIT 1",
                            {item.invoice_id, std::string(ITEM_RETURNED)})
                 .is_null() ||
            !conn.query_one(
                     "SELECT 1 FROM stripe_debits WHERE invoice_id = ? AND status IN (?, ?) "
                     "LIMIT 1",
                     {item.invoice_id, std::string(DEBIT_OPEN[0]), std::string(DEBIT_OPEN[1])})
                 .is_null()) {
          // This path leaves the callback by a normal return and not by an exception, so the
          // transaction is ended here. All checks come before the first insert, so no rows have to
          // be undone.
          conn.rollback();
          return std::nullopt;
        }
      }
      conn.execute(
          "INSERT INTO sepa_remittances (issuer_nif, collection_date, status, item_count, "
          "total_amount, created_at) VALUES (?, ?, ?, ?, ?, ?)",
          {issuer_nif, collection_date, std::string(REM_DRAFT), static_cast<int64_t>(items.size()),
           total, created_at});
      // Has to be read before the items go in, as each of their inserts changes the last inserted
      // id.
      const int64_t id = conn.last_insert_rowid();
      // The message id contains the row's own id, which is known only after the insert, hence the
      // second statement. Until then msg_id holds its empty default, which no other connection
      // sees because the transaction is still open.
      conn.execute("UPDATE sepa_remittances SET msg_id = ? WHERE id = ?",
                   {message_id(issuer_nif, created_at, id), id});
      for (const auto& item : items) {
        conn.execute(
            "INSERT INTO sepa_remittance_items (remittance_id, invoice_id, invoice_number, "
            "mandate_id, end_to_end_id, amount, sequence_type, status) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            {id, item.invoice_id, item.invoice_number, item.mandate_id, item.end_to_end_id,
             utils::round2(item.amount), item.sequence_type, std::string(ITEM_PENDING)});
      }
      return id;
    });
  } catch (const utils::sqlite::IntegrityError&) {
    // Reached for instance when idx_sepa_items_open_invoice refuses an item; the caller gets the
    // same answer as from the checks above.
    return std::nullopt;
  }
}

json SepaStorage::get_remittance(int64_t remittance_id) const {
  return storage_.with_connection([&](Connection& conn) {
    return first_or_null(
        records(remittance_columns(), conn.execute("SELECT " + joined(remittance_columns()) +
                                                       " FROM sepa_remittances WHERE id = ?",
                                                   {remittance_id})));
  });
}

// Newest first; an empty issuer_nif lists those of all issuers. SQLite treats a negative limit as
// no limit.
std::vector<json> SepaStorage::list_remittances(const std::string& issuer_nif,
                                                int64_t limit) const {
  std::vector<json> params;
  std::string where;
  if (!issuer_nif.empty()) {
    where = " WHERE issuer_nif = ?";
    params.emplace_back(issuer_nif);
  }
  // Added last because LIMIT is the last placeholder, after the optional issuer.
  params.emplace_back(limit);
  return storage_.with_connection([&](Connection& conn) {
    return records(remittance_columns(),
                   conn.execute("SELECT " + joined(remittance_columns()) +
                                    " FROM sepa_remittances" + where + " ORDER BY id DESC LIMIT ?",
                                params));
  });
}

// The one query behind items, get_item and returnable_items. The filter picks the condition and
// params must fit it: one value for remittance or item, three for returnable. The left joins keep
// an item in the result when its mandate or remittance row is gone.
std::vector<json> SepaStorage::select_items(ItemFilter filter,
                                            const std::vector<json>& params) const {
  // The last condition has an OR at its top level, which works because nothing but ORDER BY
  // follows it; a further AND would need parentheses around it.
  const char* where = filter == ItemFilter::remittance ? "i.remittance_id = ?"
                      : filter == ItemFilter::item
                          ? "i.id = ?"
                          : "i.status = ? OR (i.status = ? AND r.status = ?)";
  // The columns after the item's own are written out by hand and must follow item_mandate_columns
  // and item_remittance_columns in order, with m.status in the place of mandate_status.
  static const std::string select =
      "SELECT " + joined(item_columns(), "i.") +
      ", m.mandate_ref, m.debtor_name, m.iban, m.bic, m.signature_date, m.customer_nif, "
      "m.status, r.msg_id, r.issuer_nif FROM sepa_remittance_items i "
      "LEFT JOIN customer_mandates m ON m.id = i.mandate_id "
      "LEFT JOIN sepa_remittances r ON r.id = i.remittance_id WHERE ";
  static const std::vector<std::string> cols = item_record_columns();
  return storage_.with_connection([&](Connection& conn) {
    return records(cols, conn.execute(select + where + " ORDER BY i.id", params));
  });
}

std::vector<json> SepaStorage::items(int64_t remittance_id) const {
  return select_items(ItemFilter::remittance, {remittance_id});
}

json SepaStorage::get_item(int64_t item_id) const {
  return first_or_null(select_items(ItemFilter::item, {item_id}));
}

// Charged items of any remittance, and pending ones whose remittance has been generated. A pending
// item in a draft is left out. The three values follow the order of the placeholders in
// select_items.
std::vector<json> SepaStorage::returnable_items() const {
  return select_items(ItemFilter::returnable, {std::string(ITEM_CHARGED), std::string(ITEM_PENDING),
                                               std::string(REM_GENERATED)});
}

// Includes charged items, not just pending ones. The test is the same as in the partial unique
// index and in create_remittance, so an invoice in this set would be refused there; the three have
// to change together.
std::set<int64_t> SepaStorage::open_invoice_ids() const {
  return storage_.with_connection([&](Connection& conn) {
    std::set<int64_t> ids;
    for (const auto& row : conn.execute("SELECT invoice_id FROM sepa_remittance_items WHERE "
                                        "status != ?",
                                        {std::string(ITEM_RETURNED)})
                               .rows) {
      // The column is NOT NULL, so the conversion does not meet a null.
      ids.insert(row[0].get<int64_t>());
    }
    return ids;
  });
}

// The CASE moves a draft to generated and leaves any other status alone: generating the file again
// for a charged remittance updates the path and time but does not take it back to generated.
void SepaStorage::set_generated(int64_t remittance_id, const std::string& file_path) const {
  storage_.with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE sepa_remittances SET file_path = ?, generated_at = ?, status = CASE WHEN "
        "status = ? THEN ? ELSE status END WHERE id = ?",
        {storage_rows::stored_path(file_path), collections_now(), std::string(REM_DRAFT),
         std::string(REM_GENERATED), remittance_id});
  });
}

// Without a payment the column is set to NULL, replacing an id stored earlier. The remittance
// header is not touched; set_charged does that.
void SepaStorage::set_item_charged(int64_t item_id, std::optional<int64_t> payment_id) const {
  storage_.with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE sepa_remittance_items SET status = ?, payment_id = ? WHERE id = ?",
        {std::string(ITEM_CHARGED), payment_id ? json(*payment_id) : json(nullptr), item_id});
  });
}

// Changes the header alone, whatever its current status, and a repeated call replaces charged_at.
// The items are marked one by one through set_item_charged.
void SepaStorage::set_charged(int64_t remittance_id) const {
  storage_.with_connection([&](Connection& conn) {
    conn.execute("UPDATE sepa_remittances SET status = ?, charged_at = ? WHERE id = ?",
                 {std::string(REM_CHARGED), collections_now(), remittance_id});
  });
}

// Returning the item takes it out of the partial unique index, so its invoice can enter a new
// remittance. payment_id is kept, which leaves the link to the payment readable after the return.
void SepaStorage::set_item_returned(int64_t item_id, const std::string& reason,
                                    const std::string& returned_at) const {
  storage_.with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE sepa_remittance_items SET status = ?, return_reason = ?, returned_at = ? "
        "WHERE id = ?",
        {std::string(ITEM_RETURNED), reason, returned_at, item_id});
  });
}

// Takes effect on a charged remittance; in any other status the row stays as it is and the caller
// is not told. Whether all items were returned is not checked here, so that is for the caller to
// decide.
void SepaStorage::set_returned(int64_t remittance_id) const {
  storage_.with_connection([&](Connection& conn) {
    conn.execute("UPDATE sepa_remittances SET status = ? WHERE id = ? AND status = ?",
                 {std::string(REM_RETURNED), remittance_id, std::string(REM_CHARGED)});
  });
}

// Deletes whatever the status, and with the items gone their invoices are free for another
// remittance. The tables declare no foreign key, so the items have to be deleted explicitly.
bool SepaStorage::delete_remittance(int64_t remittance_id) const {
  return storage_.with_connection([&](Connection& conn) {
    conn.execute("DELETE FROM sepa_remittance_items WHERE remittance_id = ?", {remittance_id});
    conn.execute("DELETE FROM sepa_remittances WHERE id = ?", {remittance_id});
    // rowcount refers to the latest statement, so the header is deleted last: the result says
    // whether the remittance existed, not whether it had items.
    return conn.rowcount() > 0;
  });
}

}  // namespace qv::services
