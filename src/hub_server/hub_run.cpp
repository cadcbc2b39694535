/*
 * Records each tenant's highest record seq under a fresh random id, then answers began_at from
 * that map without reading the database again.
 */
#include "hub_server/hub_run.h"

#include <nlohmann/json.hpp>

#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"

namespace qv::hub {

HubRun HubRun::begin(utils::sqlite::Connection& conn) {
  HubRun run;
  run.id_ = utils::sha256_hex(utils::secure_random_bytes(32));
  conn.for_each_row("SELECT tenant_id, MAX(seq) FROM records GROUP BY tenant_id", {},
                    [&run](const utils::sqlite::RowView& row) {
                      run.ends_[std::string(row.text(0))] = row.integer(1);
                      return true;
                    });
  return run;
}

int64_t HubRun::began_at(const std::string& tenant_id) const {
  const auto it = ends_.find(tenant_id);
  // A tenant whose first record came after begin() has no entry and reads 0.
  return it == ends_.end() ? 0 : it->second;
}

}  // namespace qv::hub
