// The end of an issuer's VERI*FACTU binding and the reading of its lifecycle log.
#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::services {

using utils::sqlite::Connection;

namespace {

// The current UTC time as ISO 8601 without a zone designator, microseconds only when not zero.
std::string utc_now_naive() {
  utils::DateTime now = utils::now_utc_datetime();
  now.utc_offset_seconds.reset();
  return utils::isoformat(now);
}

}  // namespace

void StorageService::clear_issuer_commitment(const std::string& nif,
                                             const std::string& ended_at) const {
  if (nif.empty()) return;
  const std::string end = ended_at.empty() ? utc_now_naive() : ended_at;
  with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE issuers SET verifactu_commitment = NULL, verifactu_ended_at = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE nif = ?",
        {end, nif});
    conn.commit();
  });
}

json StorageService::list_verifactu_lifecycle(const std::string& issuer_nif) const {
  return with_connection([&](Connection& conn) {
    std::string sql =
        "SELECT id, issuer_nif, action, timestamp, reason FROM verifactu_lifecycle_log";
    utils::sqlite::Params params;
    if (!issuer_nif.empty()) {
      sql += " WHERE issuer_nif = ?";
      params.push_back(issuer_nif);
    }
    return json(conn.execute(sql + " ORDER BY timestamp DESC, id DESC", params).objects());
  });
}

}  // namespace qv::services
