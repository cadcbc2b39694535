// Payment records: the one ledger of cash events against invoices and spendings, written,
// summed, looked up by reference and deleted.
#include <nlohmann/json.hpp>

#include "services/store/amounts_owed.h"
#include "services/store/hub_sync_service.h"
#include "services/store/quote_card_money.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services {

using utils::sqlite::Connection;
using utils::sqlite::Params;
namespace rows = storage_rows;

namespace {

// row_to_payment reads the columns of PAYMENT_COLS by position, so the two have to change
// together.
std::string select_payments(std::string_view where_and_order) {
  return "SELECT " + std::string(StorageService::PAYMENT_COLS) + " FROM payments " +
         std::string(where_and_order);
}

json payment_list(Connection& conn, const std::string& sql, const Params& params) {
  json list = json::array();
  for (const json& row : conn.execute(sql, params).rows) {
    list.push_back(StorageService::row_to_payment(row));
  }
  return list;
}

// The replicated table of a payment's own source document and the column naming the issuer it
// is booked to (a budget is no issuer's); an empty table for a source kind that has none, whose
// payments then carry no source uid. An invoice is the issuer's its record names, as every reader
// of it takes it, whatever its issuer_nif column says.
struct SourceTable {
  std::string_view table;
  std::string_view issuer;
  bool in_record = false;  // `issuer` is the record's column
};

// For a budget the issuer "column" is the SQL literal '', which keeps the query in read_document
// at three columns for all kinds. The comparison is exact, so "Invoice" gets the empty table.
SourceTable source_table(const std::string& source_type) {
  if (source_type == "invoice") return {"invoices", "invoice_data", true};
  if (source_type == "spending") return {"spendings", "issuer_nif"};
  if (source_type == "budget") return {"budgets", "''"};
  return {};
}

// The issuer a row's invoice_data names; none for a record that cannot be read.
std::string recorded_issuer(const json& column) {
  // One unreadable record costs the payment its issuer, not the whole write; other exceptions
  // still pass through.
  try {
    return record_issuer_nif(stored_invoice_data(column, ""));
  } catch (const StoredInvoiceUnreadable&) {
    return "";
  }
}

// Booleans are turned away before to_int sees them, so true cannot pass for an id. `what` names
// the entry in the error text.
int64_t integer_id(const json& value, const char* what) {
  std::optional<int64_t> id = value.is_boolean() ? std::nullopt : utils::to_int(value);
  if (!id) throw std::invalid_argument(std::string(what) + " is not an integer");
  return *id;
}

}  // namespace

// The keys do not follow the column order at the end: store_id comes from row[11] and mirrored
// from row[10]. A null amount reads as 0.0 and null texts as empty, while id, source and
// created_at are passed on as stored.
json StorageService::row_to_payment(const json& row) {
  return {{"id", row[0]},
          {"source_type", row[1]},
          {"source_id", row[2]},
          {"direction", row[3]},
          {"amount", rows::null_or(row[4], 0.0)},
          {"payment_date", rows::or_fallback(row[5], "")},
          {"method", rows::null_or(row[6], "")},
          {"reference", rows::null_or(row[7], "")},
          {"notes", rows::null_or(row[8], "")},
          {"created_at", row[9]},
          {"store_id", rows::null_or(row[11], "")},
          {"mirrored", rows::flag(row[10])}};
}

// Gives no document both for a source kind without a table and for an id that has no row. Neither
// stops the payment: insert then writes an empty source_uid.
std::optional<StorageService::PaymentWrite::SourceDocument> StorageService::PaymentWrite::read_document(
    Connection& conn, const std::string& source_type, int64_t source_id) {
  const SourceTable source = source_table(source_type);
  if (source.table.empty()) return std::nullopt;
  // The table and column names are our own constants, never the caller's text.
  const json row = conn.query_one("SELECT origin_device_id, sync_uid, " +
                                      std::string(source.issuer) + " FROM " +
                                      std::string(source.table) + " WHERE id = ?",
                                  {source_id});
  if (row.is_null()) return std::nullopt;
  // The third column is the whole invoice_data for an invoice and has to be parsed for its issuer;
  // for the other kinds it is the issuer itself.
  return SourceDocument{
      rows::text_or_empty(row[0]), rows::text_or_empty(row[1]),
      source.in_record ? recorded_issuer(row[2]) : rows::text_or_empty(row[2])};
}

// Writes the row on the caller's connection without committing, so it stands or falls with the
// transaction of write_payment. The source uid comes from the document that on() loaded; a
// PaymentWrite built straight from a connection has none.
int64_t StorageService::PaymentWrite::insert(const json& payment) const {
  // One call supplies both the uid and the update time of the row, so the two belong together.
  const hub_sync::SyncIdentity identity = hub_sync::new_sync_identity();
  conn_.execute(
      "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method, "
      "reference, notes, source_uid, sync_uid, store_id, sync_updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {rows::required_entry(payment, "source_type"),
       integer_id(rows::required_entry(payment, "source_id"), "source_id"),
       rows::required_entry(payment, "direction"), rows::entry(payment, "amount", 0),
       rows::entry(payment, "payment_date", ""), rows::entry(payment, "method", ""),
       rows::entry(payment, "reference", ""), rows::entry(payment, "notes", ""),
       document_ ? document_->sync_uid : std::string(), identity.sync_uid, sync_store_code(),
       identity.sync_updated_at});
  // Has to be read before anything else inserts on this connection, because SQLite keeps just the
  // latest row id.
  return conn_.last_insert_rowid();
}

// Prepares a ledger for one payment: checks the entries that insert will need, then loads the
// source document, so a bad payment fails before the caller's check runs and before anything is
// written.
StorageService::PaymentWrite StorageService::PaymentWrite::on(Connection& conn,
                                                              const json& payment) {
  const json source_type = rows::required_entry(payment, "source_type");
  const int64_t source_id = integer_id(rows::required_entry(payment, "source_id"), "source_id");
  // The value is dropped; the call is here for its check that the entry is present.
  rows::required_entry(payment, "direction");
  PaymentWrite ledger(conn);
  // A source_type that is not text is looked up as an empty kind, which matches no table and so
  // gives no document.
  ledger.document_ =
      read_document(conn, source_type.is_string() ? source_type.get<std::string>() : "",
                    source_id);
  return ledger;
}

// Runs check, insert, follow-up and card placement in one transaction with a single commit at the
// end. A refusal from `check` comes back without an id; an exception from any step leaves the
// commit unreached.
StorageService::PaymentWritten StorageService::write_payment(
    const json& payment, const PaymentCheck& check, const PaymentFollowUp& follow_up) const {
  return with_connection([&](Connection& conn) {
    // Takes SQLite's write lock before the check reads anything. Otherwise two payments could both
    // see the same amount still owed, both pass and both be written.
    conn.begin_immediate();
    const PaymentWrite ledger = PaymentWrite::on(conn, payment);
    if (check) {
      json refusal = check(ledger);
      // Returns before the insert and the commit, so a refused payment leaves no row.
      if (!refusal.is_null()) return PaymentWritten{std::nullopt, std::move(refusal)};
    }
    const int64_t id = ledger.insert(payment);
    // Gets the same ledger and the new id, so what it reads already includes this payment.
    if (follow_up) follow_up(ledger, id);
    // A card payment takes on an invoice what others have not paid of it.
    if (payment.value("source_type", json()) == "invoice") {
      // Placed after the insert so that the new payment counts, and before the commit so that both
      // are stored together.
      quote_card_money::place_every(conn);
    }
    conn.commit();
    return PaymentWritten{id, nullptr};
  });
}

int64_t StorageService::save_payment(const json& payment) const {
  // Without a check there is no refusal, so the id is set whenever write_payment returns and can
  // be dereferenced.
  return *write_payment(payment, {}).id;
}

// Gives the oldest payment of the document that carries the reference, or null.
json StorageService::PaymentWrite::find_payment_by_reference(const std::string& source_type,
                                                             int64_t source_id,
                                                             const std::string& reference) const {
  // insert stores a missing reference as empty text, so a search for an empty one would match
  // unrelated payments.
  if (reference.empty()) return nullptr;
  json row = conn_.query_one(select_payments("WHERE source_type = ? AND source_id = ? AND "
                                             "reference = ? ORDER BY id ASC LIMIT 1"),
                             {source_type, source_id, reference});
  return row.is_null() ? json(nullptr) : row_to_payment(row);
}

// Adds the amounts as stored and does not look at direction, so a reversal lowers the total
// through its negative amount: 100 and -30 give 70. COALESCE turns the NULL that SUM gives for no
// rows into 0.
double StorageService::PaymentWrite::paid_total(const std::string& source_type,
                                                int64_t source_id) const {
  return conn_
      .query_value(
          "SELECT COALESCE(SUM(amount), 0) FROM payments WHERE source_type = ? AND source_id = ?",
          {source_type, source_id})
      .get<double>();
}

// Uses the ledger's own connection, so a check or follow-up in write_payment sees the state inside
// the open transaction.
std::optional<amounts_owed::Owed> StorageService::PaymentWrite::invoice_owed(
    int64_t invoice_id) const {
  return amounts_owed::invoice_owed(conn_, invoice_id);
}

// Three outcomes are kept apart: no such spending gives nullopt, a null or empty total gives 0.0,
// and a total that is not a number throws.
std::optional<double> StorageService::PaymentWrite::spending_total(int64_t spending_id) const {
  const json row = conn_.query_one("SELECT total FROM spendings WHERE id = ?", {spending_id});
  if (row.is_null()) return std::nullopt;
  const json& total = row[0];
  if (total.is_null() || (total.is_string() && total.get<std::string>().empty())) return 0.0;
  const std::optional<double> value = utils::to_float(total);
  if (!value) throw std::invalid_argument("the spending's total is not a number");
  return *value;
}

json StorageService::get_payment(int64_t payment_id) const {
  return with_connection([&](Connection& conn) {
    json row = conn.query_one(select_payments("WHERE id = ?"), {payment_id});
    return row.is_null() ? json(nullptr) : row_to_payment(row);
  });
}

// Oldest payment date first; the id orders payments of the same date.
json StorageService::get_payments_for(const std::string& source_type, int64_t source_id) const {
  return with_connection([&](Connection& conn) {
    return payment_list(conn,
                        select_payments("WHERE source_type = ? AND source_id = ? "
                                        "ORDER BY payment_date ASC, id ASC"),
                        {source_type, source_id});
  });
}

double StorageService::get_paid_total(const std::string& source_type, int64_t source_id) const {
  // Built straight from the connection, without on(): a sum needs no source document.
  return with_connection(
      [&](Connection& conn) { return PaymentWrite(conn).paid_total(source_type, source_id); });
}

namespace {

// Runs a query that yields source_id and sum, in that order, into a map. SUM is NULL when all
// amounts of a group are null, which counts as 0.0 here.
std::map<int64_t, double> paid_totals(Connection& conn, const std::string& sql,
                                      const Params& params) {
  std::map<int64_t, double> totals;
  for (const json& row : conn.execute(sql, params).rows) {
    totals[integer_id(row[0], "source_id")] = row[1].is_null() ? 0.0 : row[1].get<double>();
  }
  return totals;
}

}  // namespace

// Documents without payments are missing from the map, not present with 0, so a caller has to
// treat a missing id as nothing paid.
std::map<int64_t, double> StorageService::get_paid_totals(const std::string& source_type) const {
  return with_connection([&](Connection& conn) {
    return paid_totals(conn,
                       "SELECT source_id, SUM(amount) FROM payments WHERE source_type = ? GROUP "
                       "BY source_id",
                       {source_type});
  });
}

// The same totals for chosen documents. Ids without payments are left out here too, and an id
// given twice is not summed twice, because IN tests membership.
std::map<int64_t, double> StorageService::get_paid_totals(
    const std::string& source_type, const std::vector<int64_t>& source_ids) const {
  // An empty list could match nothing, so it is answered without a connection.
  if (source_ids.empty()) return {};
  // The ids travel as one JSON text that json_each unpacks: 3 and 8 become "[3,8]". The statement
  // therefore stays the same for any number of ids and does not run into SQLite's limit on bound
  // parameters.
  json ids = json::array();
  for (const int64_t id : source_ids) ids.push_back(id);
  return with_connection([&](Connection& conn) {
    // Each document's rows through idx_payments_reference, summed in the order the whole
    // grouping adds them.
    return paid_totals(conn,
                       "SELECT source_id, SUM(amount) FROM payments WHERE source_type = ? AND "
                       "source_id IN (SELECT value FROM json_each(?)) GROUP BY source_id",
                       {source_type, ids.dump()});
  });
}

// The same lookup as inside write_payment, for callers without a ledger. Since it runs outside
// that transaction, a payment may be added between this answer and a later write; a `check` closes
// that gap.
json StorageService::find_payment_by_reference(const std::string& source_type, int64_t source_id,
                                               const std::string& reference) const {
  return with_connection([&](Connection& conn) {
    return PaymentWrite(conn).find_payment_by_reference(source_type, source_id, reference);
  });
}

// Searches all documents of the kind and gives the oldest match, for callers that know the
// reference but not the document.
json StorageService::find_payment_by_reference(const std::string& source_type,
                                               const std::string& reference) const {
  if (reference.empty()) return nullptr;
  return with_connection([&](Connection& conn) {
    const json row = conn.query_one(
        select_payments("WHERE source_type = ? AND reference = ? ORDER BY id ASC LIMIT 1"),
        {source_type, reference});
    return row.is_null() ? json(nullptr) : row_to_payment(row);
  });
}

json StorageService::get_all_payments(const std::string& source_type, const std::string& direction,
                                      const std::string& store_id, int64_t limit) const {
  rows::OptionalConditions conditions;
  conditions.add(source_type, "source_type = ?");
  conditions.add(direction, "direction = ?");
  conditions.add(store_id, "store_id = ?");
  // Pushed last because its ? ends the statement. 0 means 1000 rows, and a negative limit means no
  // limit in SQLite.
  conditions.params.push_back(limit == 0 ? 1000 : limit);
  return with_connection([&](Connection& conn) {
    return payment_list(
        conn, select_payments(conditions.where + " ORDER BY payment_date DESC, id DESC LIMIT ?"),
        conditions.params);
  });
}

// Derives the reference that marks the reversal of a payment. "R1" with blanks around it gives
// "R1:RET"; a payment with id 12 and a blank reference gives "PAY12:RET". delete_payment looks for
// exactly this text, so changing the form would hide reversals already stored from its check.
std::string reversal_reference(const json& payment) {
  // A missing key, a null and a payment that is no object all read as empty text; other values,
  // such as a numeric id, are converted.
  const auto text = [&](const char* key) {
    const auto it = payment.is_object() ? payment.find(key) : payment.end();
    if (it == payment.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : utils::to_str(*it);
  };
  const std::string reference = utils::strip(text("reference"));
  if (!reference.empty()) return reference + ":RET";
  return "PAY" + text("id") + ":RET";
}

// Deletes a payment unless a reversal of it is stored. False means that nothing was deleted; a
// payment with a reversal throws PaymentReversed instead.
bool StorageService::delete_payment(int64_t payment_id) const {
  return with_connection([&](Connection& conn) {
    // The check and the delete share one write transaction: no reversal comes between them.
    conn.begin_immediate();
    // Marks the deletion before the checks, but the commit at the end is what keeps the mark, and
    // neither this return nor the throw below reaches it.
    if (!hub_sync::mark_deleted(conn, "payments", payment_id)) return false;
    // Read while the row still exists, because the source type is needed again after the DELETE.
    const json payment =
        row_to_payment(conn.query_one(select_payments("WHERE id = ?"), {payment_id}));
    // Only a positive amount is checked, so the reversal itself, being negative, can be deleted
    // first. Payment 12 of 50.00 without a reference is blocked while its document has a payment
    // with the reference "PAY12:RET". An amount that is no number counts as 0 and is not checked.
    if (utils::to_float(payment.value("amount", json())).value_or(0.0) > 0 &&
        !conn.query_one("SELECT 1 FROM payments WHERE source_type = ? AND source_id = ? AND "
                        "reference = ? LIMIT 1",
                        {payment.value("source_type", json()), payment.value("source_id", json()),
                         reversal_reference(payment)})
             .is_null()) {
      throw PaymentReversed(
          "Cannot delete a collection that a reversal takes back: delete its reversal first.");
    }
    // A row with a non-empty origin_device_id stays, and the result is then false.
    conn.execute("DELETE FROM payments WHERE id = ? AND origin_device_id = ''", {payment_id});
    const bool deleted = conn.rowcount() > 0;
    if (deleted && payment.value("source_type", json()) == "invoice") {
      // With the payment gone, what is left to pay on the invoice changes, so the card money is
      // placed again under the same commit.
      quote_card_money::place_every(conn);
    }
    conn.commit();
    return deleted;
  });
}

}  // namespace qv::services
