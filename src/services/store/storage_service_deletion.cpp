// Deleting the head of a chain, and purging old records.
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "services/store/aeat_in_flight.h"
#include "services/store/billed_release.h"
#include "services/store/chain_stops.h"
#include "services/store/chain_withdrawals.h"
#include "services/store/dropped_records.h"
#include "services/store/hub_removals.h"
#include "services/store/hub_sync_service.h"
#include "services/store/quote_card_money.h"
#include "services/store/record_answers.h"
#include "services/store/record_states.h"
#include "services/store/storage_service.h"
#include "utils/clock.h"
#include "utils/datetime.h"

namespace qv::services {

using utils::sqlite::Connection;

bool StorageService::delete_invoice(const std::string& hash_value) const {
  try {
    return with_connection([&](Connection& c) {
      // The checks and the delete share one write transaction, so no append can chain to the row
      // between the head check and its removal.
      c.begin_immediate();
      const json issuer = c.query_value(
          "SELECT COALESCE(issuer_nif, '') FROM invoices WHERE hash_value = ? AND "
          "COALESCE(origin_device_id, '') = ''",
          {hash_value});
      // A removal changes the chain as an issue does: it waits alike for what the hub brings back.
      if (issuer.is_string()) refuse_while_coming_back(c, issuer.get<std::string>());
      // An anchor taken from the agency (a split's, or its last record) stands for a record the
      // agency keeps: the next invoice follows it.
      if (!c.query_one("SELECT 1 FROM invoices WHERE hash_value = ? AND invoice_type LIKE "
                       "'SEED%' AND json_valid(invoice_data) AND json_extract(invoice_data, "
                       "'$.imported_from') = 'aeat'",
                       {hash_value})
               .is_null()) {
        throw ChainAnchorHeld(
            "Cannot delete this chain's anchor: it stands for the last record AEAT holds of the "
            "chain, which the next invoice follows.");
      }
      // Kept until the hub answers: a removal it refuses gives the record back.
      const bool deleted = delete_chain_head(c, hash_value, true);
      // An annulment or rectificative gone, the invoice it named bills again.
      if (deleted) quote_card_money::place_every(c);
      c.commit();
      return deleted;
    });
  } catch (const ChainStopped&) {
    // Its transaction undone, the refusal still asks the next sync to open the chain.
    utils::sqlite::PooledConnection lease(db_path());
    want_chain_opened(lease.get());
    throw;
  }
}

bool StorageService::delete_chain_head(Connection& c, const std::string& hash_value,
                                       bool keep_for_hub) {
  const json row = c.query_one(
      "SELECT id, aeat_status, origin_device_id FROM invoices WHERE hash_value = ?", {hash_value});
  if (row.is_null()) return false;
  const int64_t id = row[0].get<int64_t>();
  if (row[2].is_string() && !row[2].get<std::string>().empty()) {
    throw std::invalid_argument("Cannot delete a mirrored invoice (owned by another store).");
  }
  std::string status = row[1].is_string() ? row[1].get<std::string>() : std::string();
  if (status.empty()) status = "pending";
  if (is_status_among(status, {"Correcto", "AceptadoConErrores"})) {
    throw std::invalid_argument("Cannot delete invoice with status '" + status +
                                "'. This invoice has been accepted by AEAT.");
  }
  if (is_duplicate_status(status)) {
    throw std::invalid_argument("Cannot delete invoice with status '" + status +
                                "'. AEAT answered that it already holds a record under this "
                                "number.");
  }
  if (is_in_flight(c, id)) {
    throw RecordInFlight(
        "Cannot delete this invoice: it was sent to AEAT and no answer says yet whether AEAT "
        "holds it.");
  }
  if (!c.query_one("SELECT 1 FROM superseded_records WHERE invoice_id = ? LIMIT 1", {id})
           .is_null()) {
    throw std::invalid_argument(
        "Cannot delete a corrected invoice: its earlier records are part of the hash chain.");
  }
  const json head = c.query_value(
      "SELECT id FROM invoices WHERE origin_device_id = '' AND COALESCE(issuer_nif, '') = "
      "(SELECT COALESCE(issuer_nif, '') FROM invoices WHERE id = ?) AND environment IS "
      "(SELECT environment FROM invoices WHERE id = ?)" +
          not_withdrawn_sql() + " ORDER BY " + std::string(CHAIN_ORDER) + " DESC LIMIT 1",
      {id, id});
  // A record withdrawn from the chain is no record's link.
  const bool withdrawn = is_withdrawn(c, id);
  if (head != id && !withdrawn) {
    throw ChainNotHead("Cannot delete an invoice that later invoices chain to.");
  }
  if (!c.query_one("SELECT 1 FROM payments WHERE source_type = 'invoice' AND source_id = ? "
                   "LIMIT 1",
                   {id})
           .is_null()) {
    throw InvoiceHasPayments(
        "Cannot delete an invoice that payments are recorded against: delete its payments "
        "first.");
  }
  release_annulled(c, id);
  if (withdrawn) end_withdrawal(c, id);
  // A removal the hub may refuse gives the record back with what it billed.
  if (!(keep_for_hub && !withdrawn && keep_removal(c, id))) release_billed(c, id);
  hub_sync::mark_deleted(c, "invoices", id);
  note_dropped(c, hash_value);
  c.execute("DELETE FROM invoices WHERE hash_value = ?", {hash_value});
  return c.rowcount() > 0;
}

bool StorageService::delete_invoice_by_id(int64_t invoice_id) const {
  const json hash = with_connection([&](Connection& conn) {
    return conn.query_value("SELECT hash_value FROM invoices WHERE id = ?", {invoice_id});
  });
  if (!hash.is_string()) return false;
  return delete_invoice(hash.get<std::string>());
}

int64_t StorageService::purge_invoices_older_than(int years) const {
  using namespace std::chrono;
  const year_month_day today{floor<days>(utils::now_utc())};
  year_month_day cut{today.year() - std::chrono::years{years}, today.month(), today.day()};
  // 29 February of a year without one: the last day of that February.
  if (!cut.ok()) cut = year_month_day{cut.year() / cut.month() / last};
  const std::string cutoff = utils::format_iso_date(cut) + "T00:00:00";
  return with_connection([&](Connection& conn) {
    // A record the queue may have sent is kept until the agency's answer is stored.
    conn.execute(
        "DELETE FROM invoices WHERE created_at < ? AND origin_device_id = '' AND id NOT IN "
        "(SELECT invoice_id FROM aeat_in_flight)",
        {cutoff});
    const int64_t deleted = conn.rowcount();
    if (deleted > 0) quote_card_money::place_every(conn);
    conn.commit();
    return deleted;
  });
}

}  // namespace qv::services
