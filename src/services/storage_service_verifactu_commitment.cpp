// The VERI*FACTU commitment of an issuer (three columns of issuers) and the append-only log of
// its lifecycle.
#include <nlohmann/json.hpp>

#include "services/storage_service.h"
#include "utils/datetime.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

// The current UTC time as ISO 8601 without a zone designator, microseconds only when not zero.
std::string utc_now_naive() {
  // The offset is dropped before formatting because isoformat would otherwise append it as a
  // suffix such as +00:00.
  utils::DateTime now = utils::now_utc_datetime();
  now.utc_offset_seconds.reset();
  return utils::isoformat(now);
}

// Has the same three keys as a row that was found, so a caller can read them without first
// checking whether the issuer exists.
json no_commitment() {
  return {{"commitment", nullptr}, {"commitment_until", nullptr}, {"ended_at", nullptr}};
}

}  // namespace

// An empty NIF, an issuer without a row and an issuer whose three columns are NULL all give the
// same answer, so the result does not tell them apart.
json StorageService::get_issuer_commitment(const std::string& nif) const {
  if (nif.empty()) return no_commitment();
  return with_connection([&](Connection& conn) {
    json row = conn.query_one(
        "SELECT verifactu_commitment, verifactu_commitment_until, verifactu_ended_at "
        "FROM issuers WHERE nif = ?",
        {nif});
    if (row.is_null()) return no_commitment();
    return json{{"commitment", row[0]}, {"commitment_until", row[1]}, {"ended_at", row[2]}};
  });
}

// Inserts the issuer with an empty name when it has no row yet. On a row already there only the
// two commitment columns and updated_at change, so the name stays, and so does a
// verifactu_ended_at written by clear_issuer_commitment.
void StorageService::set_issuer_commitment(const std::string& nif, const json& commitment,
                                           const json& commitment_until) const {
  if (nif.empty()) return;
  with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO issuers (nif, name, verifactu_commitment, verifactu_commitment_until, "
        "updated_at) VALUES (?, '', ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(nif) DO UPDATE SET "
        "verifactu_commitment = excluded.verifactu_commitment, "
        "verifactu_commitment_until = excluded.verifactu_commitment_until, "
        "updated_at = CURRENT_TIMESTAMP",
        {nif, commitment, commitment_until});
    conn.commit();
  });
}

// Only an UPDATE, so an unknown NIF creates no row. verifactu_commitment_until keeps its value and
// can still be read beside the end time.
void StorageService::clear_issuer_commitment(const std::string& nif,
                                             const std::string& ended_at) const {
  if (nif.empty()) return;
  // An empty ended_at means the commitment ends now; any other text is stored exactly as given.
  const std::string end = ended_at.empty() ? utc_now_naive() : ended_at;
  with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE issuers SET verifactu_commitment = NULL, verifactu_ended_at = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE nif = ?",
        {end, nif});
    conn.commit();
  });
}

// Returns the id of the new row, or 0 when the issuer or the action is empty and nothing was
// written. An empty reason is accepted.
int64_t StorageService::log_verifactu_lifecycle(const std::string& issuer_nif,
                                                const std::string& action,
                                                const std::string& reason) const {
  if (issuer_nif.empty() || action.empty()) return 0;
  const std::string timestamp = utc_now_naive();
  return with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO verifactu_lifecycle_log (issuer_nif, action, timestamp, reason) "
        "VALUES (?, ?, ?, ?)",
        {issuer_nif, action, timestamp, reason});
    // SQLite keeps the last rowid per connection, so it is read on the connection that ran the
    // insert and before any other insert there could replace it.
    int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  });
}

// An empty issuer lists the log of all issuers; the parameter is added together with its WHERE
// clause so that placeholders and values stay matched.
json StorageService::list_verifactu_lifecycle(const std::string& issuer_nif) const {
  return with_connection([&](Connection& conn) {
    std::string sql =
        "SELECT id, issuer_nif, action, timestamp, reason FROM verifactu_lifecycle_log";
    utils::sqlite::Params params;
    if (!issuer_nif.empty()) {
      sql += " WHERE issuer_nif = ?";
      params.push_back(issuer_nif);
    }
    // Timestamps compare as text, newest first. One without microseconds is a prefix of one in the
    // same second that has them, so it counts as the older. The id settles equal timestamps in
    // favour of the later insert.
    return json(conn.execute(sql + " ORDER BY timestamp DESC, id DESC", params).objects());
  });
}

}  // namespace qv::services
