// The worklists of the AEAT submission queue and the batch re-chaining of queued records.
#include <nlohmann/json.hpp>

#include <string>

#include "services/store/aeat_in_flight.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"

namespace qv::services {

using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// status_rows reads these by position, 0 to 5; the trailing space lets WHERE follow directly.
constexpr std::string_view STATUS_COLUMNS =
    "SELECT id, invoice_data, hash_value, aeat_status, aeat_csv, full_invoice_number FROM "
    "invoices ";

// Own rows whose status is ?1, through idx_invoices_pending. Each holds its record: one whose
// data is no JSON object, or none at all, is unreadable (StoredInvoiceUnreadable).
// Withdrawn from the chain, a record never goes to the agency.
const std::string PENDING_OWN_ROWS =
    "origin_device_id = '' AND COALESCE(aeat_status, 'pending') = ?1 AND aeat_status IS NOT "
    "NULL" +
    not_withdrawn_sql();

// Ends before FROM so that a caller can add xml_content as the ninth column. chain_row depends on
// this order.
constexpr std::string_view CHAIN_COLUMNS =
    "SELECT id, invoice_data, hash_value, previous_hash, generation_timestamp, timezone_offset, "
    "full_invoice_number, issue_date";

// Starts from the stored invoice JSON and lays the row's own columns over it, so the database's
// status, hash and CSV win over keys of the same name in the JSON. An unreadable row is skipped
// and does not stop the rest of the list.
std::vector<json> status_rows(const utils::sqlite::Rows& rows) {
  std::vector<json> out;
  storage_rows::visit_rows_skipping_unreadable(
      rows.rows,
      [&](const json& row) {
        json record = stored_invoice_data(row[1], text_or_empty(row[5]));
        record["db_id"] = row[0];
        record["hash_value"] = row[2];
        record["aeat_status"] = row[3];
        record["aeat_csv"] = row[4];
        out.push_back(std::move(record));
      },
      "invoice");
  return out;
}

// A chain row; `with_xml` adds the ninth column.
json chain_row(const json& row, bool with_xml) {
  json record = stored_invoice_data(row[1], text_or_empty(row[6]));
  // Guards the two defaults below: NULL, a value that is not text and an empty text all count as
  // missing.
  auto non_empty = [](const json& v) { return v.is_string() && !v.get<std::string>().empty(); };
  record["db_id"] = row[0];
  record["hash_value"] = row[2];
  // A row without a previous hash gives an empty string, never null.
  record["previous_hash"] = non_empty(row[3]) ? row[3] : json("");
  record["generation_timestamp"] = row[4];
  record["timezone_offset"] = non_empty(row[5]) ? row[5] : json("01");
  record["full_invoice_number"] = row[6];
  record["issue_date_str"] = row[7];
  // Index 8 exists only when the query added xml_content, so the flag must agree with the select
  // list: the pending chain passes true, the last accepted invoice false.
  if (with_xml) record["xml_content"] = row[8];
  return record;
}

}  // namespace

// Lists newest first. A row whose status is NULL is not returned, not even for "pending", because
// the condition also asks for a status that is not NULL.
std::vector<json> StorageService::get_invoices_by_status(const std::string& status) const {
  return with_connection([&](Connection& conn) {
    // The status written so that idx_invoices_pending finds the rows: an equality on the
    // column itself would be folded into the COALESCE, which then matches the index no more.
    return status_rows(conn.execute(std::string(STATUS_COLUMNS) + "WHERE " + PENDING_OWN_ROWS +
                                        " ORDER BY generation_timestamp DESC, id DESC",
                                    {status}));
  });
}

// The order depends on the argument: without an environment the rows come newest first from
// get_invoices_by_status, with one they come in ascending CHAIN_ORDER.
std::vector<json> StorageService::get_pending_invoices(
    const std::optional<std::string>& environment) const {
  if (!environment) return get_invoices_by_status("pending");
  return with_connection([&](Connection& conn) {
    return status_rows(conn.execute(std::string(STATUS_COLUMNS) + "WHERE " + PENDING_OWN_ROWS +
                                        " AND environment = ?2 "
                                        "ORDER BY " +
                                        std::string(CHAIN_ORDER) + " ASC",
                                    {"pending", *environment}));
  });
}

// Returns the ids that were really put in flight, in the order given. Of 4, 5 and 6, with 5 no
// longer pending, it returns 4 and 6. Callers must go on with the returned ids and not with the
// ones they passed.
std::vector<int64_t> StorageService::mark_in_flight(const std::vector<int64_t>& ids) const {
  if (ids.empty()) return {};
  return with_connection([&](Connection& conn) {
    // The write lock comes before the status check, so no other connection can change a status
    // between the check and the hold.
    conn.begin_immediate();
    std::vector<int64_t> marked;
    for (const int64_t id : ids) {
      // Mirrored, withdrawn and already processed rows fail this test and are passed over without
      // an error.
      if (conn.query_one("SELECT 1 FROM invoices WHERE id = ? AND origin_device_id = '' AND "
                         "aeat_status = 'pending'" +
                             not_withdrawn_sql(),
                         {id})
              .is_null()) {
        continue;
      }
      hold_in_flight(conn, id);
      marked.push_back(id);
    }
    // One commit for the whole batch, so other connections see all the marks at once.
    conn.commit();
    return marked;
  });
}

// Sums the kept counts instead of scanning the invoices; count_stale_counts has to run before the
// sum is read.
int64_t StorageService::get_pending_count() const {
  return with_connection([&](Connection& conn) {
    // SUM over no rows is NULL, and the conversion to an integer would throw on it, hence the
    // COALESCE to 0 below.
    storage_schema::count_stale_counts(conn);
    return conn.query_value("SELECT COALESCE(SUM(pending), 0) FROM invoice_pending_counts")
        .get<int64_t>();
  });
}

// Leaves out counts that are not flagged with_record and those at 0, so these values can add up to
// less than get_pending_count.
std::map<std::string, int64_t> StorageService::get_pending_counts_by_issuer() const {
  return with_connection([&](Connection& conn) {
    std::map<std::string, int64_t> counts;
    storage_schema::count_stale_counts(conn);
    for (const json& row :
         conn.execute("SELECT issuer_nif, pending FROM invoice_pending_counts WHERE with_record "
                      "AND pending > 0")
             .rows) {
      // The issuer must be text here, as the conversion throws on NULL. If an issuer came twice,
      // emplace would keep the first count.
      counts.emplace(row[0].get<std::string>(), row[1].get<int64_t>());
    }
    return counts;
  });
}

// Returns the pending records oldest first, with their XML, for one issuer or, with an empty
// issuer_nif, for all of them. The id decides between rows created at the same moment.
std::vector<json> StorageService::get_pending_invoice_chain(const std::string& issuer_nif) const {
  return with_connection([&](Connection& conn) {
    std::string sql =
        std::string(CHAIN_COLUMNS) + ", xml_content FROM invoices WHERE " + PENDING_OWN_ROWS;
    // Bound to ?1 inside PENDING_OWN_ROWS. The plain mark added below takes the next number, 2, so
    // the issuer must be the second value.
    utils::sqlite::Params params = {"pending"};
    if (!issuer_nif.empty()) {
      sql += " AND issuer_nif = ?";
      params.emplace_back(issuer_nif);
    }
    sql += " ORDER BY created_at ASC, id ASC";
    std::vector<json> out;
    storage_rows::visit_rows_skipping_unreadable(
        conn.execute(sql, params).rows,
        [&](const json& row) { out.push_back(chain_row(row, true)); }, "invoice");
    return out;
  });
}

// Takes the newest own row whose status is exactly 'Correcto', or gives null if there is none. An
// empty issuer_nif searches across all issuers. Unlike in the lists, an unreadable record is not
// skipped in favour of an older one.
json StorageService::get_last_accepted_invoice(const std::string& issuer_nif) const {
  return with_connection([&](Connection& conn) -> json {
    std::string sql = std::string(CHAIN_COLUMNS) +
                      " FROM invoices WHERE aeat_status = 'Correcto' AND origin_device_id = ''";
    utils::sqlite::Params params;
    if (!issuer_nif.empty()) {
      sql += " AND issuer_nif = ?";
      params.emplace_back(issuer_nif);
    }
    sql += " ORDER BY created_at DESC, id DESC LIMIT 1";
    const json row = conn.query_one(sql, params);
    return row.is_null() ? json(nullptr) : chain_row(row, false);
  });
}

// An empty list counts as success, and a database error gives false. A true result does not mean
// that each entry changed a row, because entries without a usable id or without a matching row are
// passed over.
bool StorageService::bulk_update_invoice_hashes(const std::vector<json>& updates) const {
  if (updates.empty()) return true;
  return false_on_database_error("Error bulk updating invoice hashes: ", [&] {
    with_connection([&](Connection& conn) {
      for (const json& entry : updates) {
        // Calling value() on anything but an object throws, so other entries get a null id and are
        // skipped below.
        const json id = entry.is_object() ? entry.value("id", json()) : json();
        if (id.is_null() || id == 0 || id == "" || id == false) continue;
        json stamp = entry.value("generation_timestamp", json());
        // A structured value is not a timestamp; it is stored as NULL.
        if (stamp.is_object() || stamp.is_array()) stamp = nullptr;
        // The condition limits the change to own rows still pending, so the hashes of a record in
        // another state stay as they are. A missing hash_value is written as NULL, a missing
        // previous_hash as an empty string.
        conn.execute(
            "UPDATE invoices SET generation_timestamp = ?, hash_value = ?, previous_hash = ? "
            "WHERE id = ? AND origin_device_id = '' AND aeat_status = 'pending'",
            {stamp, entry.value("hash_value", json()), entry.value("previous_hash", json("")), id});
      }
      conn.commit();
    });
    return true;
  });
}

// Does not parse invoice_data, so a row whose stored record is unreadable still appears here,
// unlike in the other pending lists.
std::vector<json> StorageService::get_pending_invoices_with_xml() const {
  return with_connection([&](Connection& conn) {
    return conn
        .execute("SELECT id, full_invoice_number, xml_content FROM invoices WHERE " +
                     PENDING_OWN_ROWS + " ORDER BY created_at ASC",
                 {"pending"})
        .objects();
  });
}

}  // namespace qv::services
