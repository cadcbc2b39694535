/*
 * Reads and writes an issuer's commitment columns and adds entries to the lifecycle log, through
 * connections that with_connection hands out. The two writers leave the SQL to issuer_commitment
 * and commit here, so a helper that throws leaves the commit unreached. An empty NIF ends all
 * three methods before a connection is asked for.
 */
#include <nlohmann/json.hpp>

#include "services/store/issuer_commitment.h"
#include "services/store/storage_service.h"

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
  // An unknown issuer gives the same three null keys as an empty NIF or an issuer whose columns
  // are null.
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
    issuer_commitment::write(conn, nif, commitment, commitment_until);
    conn.commit();
  });
}

int64_t StorageService::log_verifactu_lifecycle(const std::string& issuer_nif,
                                                const std::string& action,
                                                const std::string& reason) const {
  // 0 means nothing was logged; an empty reason does not stop the entry.
  if (issuer_nif.empty() || action.empty()) return 0;
  return with_connection([&](Connection& conn) {
    const int64_t id = issuer_commitment::log(conn, issuer_nif, action, reason);
    conn.commit();
    return id;
  });
}

}  // namespace qv::services
