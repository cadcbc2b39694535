/*
 * Keeps an issuer's commitment in issuers and its history in verifactu_lifecycle_log.
 * bind_first_production decides whether an invoice starts a commitment, then calls write and log;
 * nothing here commits, so both rows stand or fall with the caller's transaction.
 */
#include "services/store/issuer_commitment.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "utils/datetime.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services::issuer_commitment {

using utils::sqlite::Connection;

void write(Connection& conn, const std::string& nif, const json& commitment,
           const json& commitment_until) {
  if (nif.empty()) return;
  // A new issuer gets an empty name; for a known one the name is left untouched.
  conn.execute(
      "INSERT INTO issuers (nif, name, verifactu_commitment, verifactu_commitment_until, "
      "updated_at) VALUES (?, '', ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(nif) DO UPDATE SET "
      "verifactu_commitment = excluded.verifactu_commitment, "
      "verifactu_commitment_until = excluded.verifactu_commitment_until, "
      "updated_at = excluded.updated_at",
      {nif, commitment, commitment_until});
}

int64_t log(Connection& conn, const std::string& issuer_nif, const std::string& action,
            const std::string& reason) {
  if (issuer_nif.empty() || action.empty()) return 0;
  utils::DateTime now = utils::now_utc_datetime();
  // Without the offset the UTC time is written with no "+00:00" at its end.
  now.utc_offset_seconds.reset();
  conn.execute(
      "INSERT INTO verifactu_lifecycle_log (issuer_nif, action, timestamp, reason) "
      "VALUES (?, ?, ?, ?)",
      {issuer_nif, action, utils::isoformat(now), reason});
  return conn.last_insert_rowid();
}

void bind_first_production(Connection& conn, int64_t invoice_id) {
  // An issuer row with a stored end date (an empty text too) was bound before.
  const json record = conn.query_one(
      "SELECT i.issuer_nif, i.issue_date FROM invoices i LEFT JOIN issuers s ON s.nif = "
      "i.issuer_nif WHERE i.id = ? AND i.environment = 'production' AND i.origin_device_id = '' "
      "AND i.invoice_type NOT LIKE 'SEED%' AND s.verifactu_commitment_until IS NULL",
      {invoice_id});
  // No row comes back for an invoice that is mirrored, a SEED or outside production, or whose
  // issuer is already bound. An issuer with no row yet passes, as the LEFT JOIN gives NULL.
  if (record.is_null() || !record[0].is_string() ||
      record[0].get_ref<const std::string&>().empty()) {
    return;
  }
  const std::string nif = record[0].get<std::string>();
  std::optional<utils::DateTime> date;
  if (record[1].is_string()) date = utils::parse_iso_datetime(record[1].get<std::string>());
  // The commitment runs to the end of the invoice's year: an issue date of 2025-03-14 gives
  // "2025-12-31". A missing or unreadable date falls back to the current local year.
  const std::string until = std::to_string(date ? date->year : utils::now_local().year) + "-12-31";
  // Storing the end date is what keeps the issuer's next invoice from binding again.
  write(conn, nif, "production", until);
  log(conn, nif, "started", "first production invoice (commitment until " + until + ")");
}

}  // namespace qv::services::issuer_commitment
