#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/timezone.h"

namespace qv::services {

using utils::sqlite::Connection;

json StorageService::get_issuer_commitment(const std::string& nif) const {
  json state = {{"commitment", nullptr}, {"commitment_until", nullptr}, {"ended_at", nullptr}};
  if (nif.empty()) return state;
  const json row = with_connection([&](Connection& conn) {
    return conn.query_one(
        "SELECT verifactu_commitment, verifactu_commitment_until, verifactu_ended_at "
        "FROM issuers WHERE nif = ?",
        {nif});
  });
  if (row.is_null()) return state;
  state["commitment"] = row[0];
  state["commitment_until"] = row[1];
  state["ended_at"] = row[2];
  return state;
}

void StorageService::set_issuer_commitment(const std::string& nif, const json& commitment,
                                           const json& commitment_until) const {
  if (nif.empty()) return;
  with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO issuers (nif, name, verifactu_commitment, verifactu_commitment_until, "
        "updated_at) VALUES (?, '', ?, ?, CURRENT_TIMESTAMP) ON CONFLICT(nif) DO UPDATE SET "
        "verifactu_commitment = excluded.verifactu_commitment, "
        "verifactu_commitment_until = excluded.verifactu_commitment_until, "
        "updated_at = excluded.updated_at",
        {nif, commitment, commitment_until});
    conn.commit();
  });
}

int64_t StorageService::log_verifactu_lifecycle(const std::string& issuer_nif,
                                                const std::string& action,
                                                const std::string& reason) const {
  if (issuer_nif.empty() || action.empty()) return 0;
  utils::DateTime now = utils::now_utc_datetime();
  now.utc_offset_seconds.reset();
  return with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO verifactu_lifecycle_log (issuer_nif, action, timestamp, reason) "
        "VALUES (?, ?, ?, ?)",
        {issuer_nif, action, utils::isoformat(now), reason});
    const int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  });
}

}  // namespace qv::services
