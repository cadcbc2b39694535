/*
 * Carries the replaced versions of invoices between databases as JSON: of_invoices reads them out
 * grouped by invoice uid, and restore inserts one invoice's list again. Both follow the CARRIED
 * list, and a version is recognised by its hash within its invoice, so restoring the same payload
 * twice adds nothing the second time.
 */
#include "services/store/superseded_versions.h"

#include <iterator>
#include <string>

namespace qv::services::superseded_versions {

namespace {

// The columns of a replaced version that travel, besides its link.
constexpr const char* CARRIED[] = {
    "full_invoice_number", "issue_date",         "generation_timestamp",
    "timezone_offset",     "invoice_data",       "aeat_status",
    "aeat_response",       "record_cuota_total", "record_importe_total"};

}  // namespace

json of_invoices(utils::sqlite::Connection& conn, const std::string& uids) {
  std::string columns;
  // Appended after the three fixed columns, so CARRIED[c] is read back at row[c + 3].
  for (const char* column : CARRIED) columns += std::string(", s.") + column;
  json out = json::object();
  const utils::sqlite::Rows rows =
      conn.execute("SELECT i.sync_uid, s.hash_value, COALESCE(s.previous_hash, '')" + columns +
                       " FROM superseded_records s JOIN invoices i ON i.id = s.invoice_id "
                       "WHERE i.sync_uid IN (SELECT value FROM json_each(?)) ORDER BY s.id",
                   {uids});
  for (const auto& row : rows.rows) {
    json version{{"hash_value", row[1]}, {"previous_hash", row[2]}};
    for (size_t c = 0; c < std::size(CARRIED); ++c) version[CARRIED[c]] = row[c + 3];
    // The first push turns the missing entry into an array; an invoice without replaced versions
    // gets no key. Versions keep the order of their ids.
    out[row[0].get<std::string>()].push_back(std::move(version));
  }
  return out;
}

int64_t restore(utils::sqlite::KeptStatements& kept, const std::string& uid, const json& payload) {
  const auto versions = payload.find("superseded");
  if (versions == payload.end() || !versions->is_array()) return 0;
  // Placeholders are tied to position: ?1 to ?3 are uid, hash and previous hash, and CARRIED[c] is
  // ?(c + 4), so issue_date is ?5. A change to CARRIED must be matched here. Issuer and
  // environment come from the local invoice, as do a null invoice number or issue date.
  static const std::string sql =
      "INSERT INTO superseded_records (invoice_id, chain_seq, issuer_nif, environment, "
      "hash_value, previous_hash, full_invoice_number, issue_date, generation_timestamp, "
      "timezone_offset, invoice_data, aeat_status, aeat_response, record_cuota_total, "
      "record_importe_total) SELECT i.id, " +
      std::string(NEXT_CHAIN_PLACE) +
      ", i.issuer_nif, i.environment, ?2, ?3, COALESCE(?4, i.full_invoice_number), COALESCE(?5, "
      "i.issue_date), ?6, ?7, ?8, ?9, ?10, ?11, ?12 FROM invoices i WHERE i.sync_uid = ?1 AND "
      "i.origin_device_id = '' AND NOT EXISTS (SELECT 1 FROM superseded_records s WHERE "
      "s.invoice_id = i.id AND s.hash_value = ?2)";
  int64_t stored = 0;
  for (const json& version : *versions) {
    if (!version.is_object()) continue;
    const json hash = version.value("hash_value", json());
    // The hash is the key of the duplicate check, so an entry without one is skipped and the rest
    // still go in.
    if (!hash.is_string() || hash.get_ref<const std::string&>().empty()) continue;
    utils::sqlite::Params params{uid, hash, version.value("previous_hash", json(""))};
    for (const char* column : CARRIED) params.push_back(version.value(column, json()));
    stored += kept.run(sql, params);
  }
  return stored;
}

}  // namespace qv::services::superseded_versions
