// Corrections of rejected records (the replaced version archived at its chain position) and the
// search for an invoice's rectificatives.
#include <nlohmann/json.hpp>

#include <string>

#include "models/invoice.h"
#include "services/store/billing_rule.h"
#include "services/store/chain_stops.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/issuer_commitment.h"
#include "services/store/quote_card_money.h"
#include "services/store/record_answers.h"
#include "services/store/rectification_chains.h"
#include "services/store/reference_rule.h"
#include "services/store/storage_record_amounts.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/document_reference.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/sqlite_wal.h"

namespace qv::services {

using storage_rows::text_or_empty;
using utils::sqlite::Connection;

// Replaces the content of an own record by its corrected version while the id stays the same. The
// old version is copied to superseded_records at its chain position, the row is rewritten and
// moved to the end of the chain, and the values derived from it are filled and checked again. All
// of it is one transaction, so no reader finds the old version archived and the row not yet
// replaced.
void StorageService::replace_rejected_record(int64_t invoice_id, const models::Invoice& invoice,
                                             const std::string& hash_value,
                                             const std::string& previous_hash,
                                             const std::string& xml_content,
                                             const std::optional<std::string>& pdf_path) const {
  const json dict = invoice.to_dict();
  const std::string invoice_data = utils::dump_json(dict);
  utils::sqlite::PooledConnection lease(db_path());
  Connection& conn = lease.get();
  const utils::sqlite::DurableCommits durable(conn);
  // A retired installation's correction would be a record of a chain it holds no more; one made
  // while its own records come back from the hub would fork from them.
  refuse_when_retired(conn);
  refuse_while_coming_back(conn, invoice.issuer.nif);
  try {
    // Its version would stand in the chain that no agency and no hub holds.
    if (is_withdrawn(conn, invoice_id)) {
      throw std::invalid_argument(
          "Cannot correct an invoice withdrawn from the chain after the hub refused it: delete "
          "it and issue it again.");
    }
    const std::string order(CHAIN_ORDER);
    // The copy must come before the update, which overwrites the very columns it reads. It takes
    // along the old hashes, so a walk of the chain still finds the link that the following record
    // points to.
    conn.execute(
        "INSERT INTO superseded_records (invoice_id, chain_seq, issuer_nif, environment, "
        "full_invoice_number, issue_date, hash_value, previous_hash, generation_timestamp, "
        "timezone_offset, invoice_data, xml_content, aeat_status, aeat_response, "
        "record_cuota_total, record_importe_total) "
        "SELECT id, " +
            order +
            ", issuer_nif, environment, full_invoice_number, issue_date, "
            "hash_value, previous_hash, generation_timestamp, timezone_offset, invoice_data, "
            "xml_content, aeat_status, aeat_response, record_cuota_total, record_importe_total "
            "FROM invoices "
            "WHERE id = ? AND origin_device_id = ''",
        {invoice_id});
    // No row was copied when the id is unknown or the record came from another installation;
    // throwing here leads to the rollback before anything is overwritten.
    if (conn.rowcount() != 1) {
      throw std::invalid_argument("Invoice " + std::to_string(invoice_id) + " not found");
    }
    // The row takes the position after the highest one in the table. If it stood at 5 and the last
    // is 9, the archived copy keeps 5 and the corrected record gets 10, so previous_hash must be
    // the hash of the record that was last. A missing pdf_path keeps the stored one. The agency's
    // answer is cleared, as it was given to the old version.
    conn.execute(
        "UPDATE invoices SET recipient_nif = ?, recipient_name = ?, hash_value = ?, "
        "previous_hash = ?, generation_timestamp = ?, timezone_offset = ?, invoice_data = ?, "
        "xml_content = ?, pdf_path = COALESCE(?, pdf_path), aeat_status = 'pending', "
        "aeat_csv = NULL, aeat_response = NULL, aeat_submitted_at = NULL, "
        "chain_seq = (SELECT MAX(" +
            order + ") + 1 FROM invoices) WHERE id = ?",
        {invoice.recipient.nif, invoice.recipient.name, hash_value, previous_hash,
         dict.at("generation_timestamp"), invoice.timezone_offset, invoice_data, xml_content,
         pdf_path ? storage_rows::stored_path(*pdf_path) : json(nullptr), invoice_id});
    // The new invoice_data cleared the amounts; they are read again from it.
    record_amounts::fill_missing(conn, invoice_id);
    // Runs after the update because the keys are worked out from the new content of the row, and
    // before the rules below, which judge the stored record.
    reference_keys::fill(conn, invoice_id);
    // A corrected annulment annuls its invoice again, as the first one did.
    hold_annulled(conn, invoice_id);
    // The corrected record bills again: held to the rules as a record stored anew.
    reference_rule::enforce_correction(conn, invoice_id);
    // Only the row id is passed, unlike in save_invoice, which also hands over the invoice it
    // holds in memory.
    billing_rule::enforce(conn, {.stored = {invoice_id}});
    quote_card_money::place_every(conn);
    // Done before the commit, as for a new record, so it is undone with the correction if the
    // commit fails.
    issuer_commitment::bind_first_production(conn, invoice_id);
    conn.commit();
  } catch (...) {
    // Takes back the archived copy together with the update; one without the other would leave the
    // version twice in the chain or lost from it.
    conn.rollback();
    throw;
  }
}

// Merges the given entries into the stored document and refreshes what is derived from it. The
// hashes and the chain position are not touched, so this is no way to correct an issued record.
bool StorageService::update_invoice_data(int64_t invoice_id, const json& updates) const {
  return with_connection([&](Connection& conn) {
    const json row = conn.query_one("SELECT invoice_data FROM invoices WHERE id = ?", {invoice_id});
    if (row.is_null()) return false;
    const std::string stored = text_or_empty(row[0]);
    // An empty document is taken as an empty object, so the updates become its first entries.
    json data = stored.empty() ? json::object() : utils::parse_trusted_json(stored);
    std::string assignments = "invoice_data = ?";
    utils::sqlite::Params params;
    if (updates.is_object()) {
      for (const auto& [key, value] : updates.items()) {
        // A null leaves the stored value alone: {"a": 1, "b": 2} updated with {"a": null, "b": 3}
        // becomes {"a": 1, "b": 3}. The merge goes one level deep, so a nested object is replaced
        // as a whole.
        if (!value.is_null()) data[key] = value;
      }
    }
    params.emplace_back(utils::dump_json(data));
    // These two also have columns of their own, which are written in the same statement so that
    // they follow the document.
    for (const char* column : {"recipient_nif", "recipient_name"}) {
      if (updates.is_object() && updates.contains(column)) {
        assignments += std::string(", ") + column + " = ?";
        params.push_back(updates[column]);
      }
    }
    params.emplace_back(invoice_id);
    // The read above finds any row, but only own records are written: a record from another
    // installation ends with no changed row and the answer false.
    conn.execute("UPDATE invoices SET " + assignments + " WHERE id = ? AND origin_device_id = ''",
                 params);
    const bool changed = conn.rowcount() > 0;
    // The derived columns are filled again before the commit, so the new document is never
    // committed with them still to be filled. Without a changed row there is nothing to fill.
    if (changed) {
      record_amounts::fill_missing(conn, invoice_id);
      reference_keys::fill(conn, invoice_id);
    }
    conn.commit();
    return changed;
  });
}

namespace {

// The shape that both searches below return, so a change here reaches the callers of each.
json found_of(const rectification_chains::Rectificative& r) {
  return json{{"id", r.id}, {"number", r.number}, {"reason", r.reason}};
}

}  // namespace

// Lists the rectificatives that name the given invoice number directly. A database error is logged
// and answered with an empty list, so an empty result does not prove that there are none.
std::vector<json> StorageService::find_rectifications(const std::string& issuer_nif,
                                                      const std::string& original_number,
                                                      const std::string& environment) const {
  std::vector<json> out;
  try {
    with_connection([&](Connection& conn) {
      // The number is turned into its reference key first, the same form that the search by
      // invoice id below falls back on.
      for (const rectification_chains::Rectificative& r : rectification_chains::naming(
               conn, issuer_nif, environment, utils::reference_key(original_number))) {
        out.push_back(found_of(r));
      }
    });
  } catch (const DatabaseError& error) {
    utils::get_logger("services.storage_service")
        ->error("find_rectifications failed: {}", error.what());
    // Returns a fresh empty list and not out, which may already hold some entries from before the
    // error.
    return {};
  }
  return out;
}

// Starts from an invoice's row and follows the rectificatives below it, where find_rectifications
// looks only for those that name one number. An unknown id and a database error both end in an
// empty list.
std::vector<json> StorageService::find_rectification_chain(int64_t invoice_id) const {
  std::vector<json> out;
  try {
    with_connection([&](Connection& conn) {
      // COALESCE turns a NULL issuer or environment into an empty text, which the conversions to a
      // string further down rely on.
      const json row = conn.query_one(
          "SELECT COALESCE(issuer_nif, ''), COALESCE(environment, ''), number_key, "
          "full_invoice_number FROM invoices WHERE id = ?",
          {invoice_id});
      if (row.is_null()) return;
      // A row whose key another program cleared is named by its number until the next write
      // keys it again.
      const std::string key = row[2].is_string() ? row[2].get<std::string>()
                                                 : utils::reference_key(text_or_empty(row[3]));
      for (const rectification_chains::Rectificative& r : rectification_chains::below(
               conn, row[0].get<std::string>(), row[1].get<std::string>(), key)) {
        // Annulled ones are left out of the result here, after the search has returned them.
        if (!r.annulled) out.push_back(found_of(r));
      }
    });
  } catch (const DatabaseError& error) {
    utils::get_logger("services.storage_service")
        ->error("find_rectifications failed: {}", error.what());
    return {};
  }
  return out;
}

// Passes the search on with a pooled connection. Unlike the two searches above it catches nothing,
// so a database error reaches the caller.
json StorageService::find_invoice_by_reference(const std::string& issuer_nif,
                                               const std::string& reference,
                                               const std::string& environment, bool mirrors) const {
  return with_connection([&](Connection& conn) {
    return rectification_chains::invoice_by_reference(conn, issuer_nif, reference, environment,
                                                      mirrors);
  });
}

}  // namespace qv::services
