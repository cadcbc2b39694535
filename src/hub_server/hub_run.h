// This process's run of the hub: an identity made at each start, appended with how far each
// tenant's records were numbered then to the runs the hub's folder keeps (a copy of the folder
// carries the runs up to the copy, and a run started on it follows them). An installation that
// last talked to a run missing from them, or that did not see a later run begun before where it
// reached, talks to a hub started on an older copy of its folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::hub {

class HubRun {
 public:
  // How many runs the folder keeps, the latest, and an answer names.
  static constexpr int KEPT_RUNS = 32;

  // A new identity and the highest seq of each tenant's records on `conn` now, appended to the
  // folder's runs (only the latest KEPT_RUNS stay).
  static HubRun begin(utils::sqlite::Connection& conn);

  const std::string& id() const { return runs_.back().id; }
  // The tenant's highest seq when the run began (0 for a tenant that had no records then).
  int64_t began_at(const std::string& tenant_id) const;
  // The folder's runs, oldest first and this one last: [{"id", "start_seq"}], where each began
  // for the tenant.
  json runs(const std::string& tenant_id) const;

 private:
  HubRun() = default;

  struct Run {
    std::string id;
    // Tenant to its highest seq at the run's start; a tenant without records then is missing.
    std::map<std::string, int64_t> ends;
  };
  // Written once by begin(), read only after: shared by the request threads without a lock.
  std::vector<Run> runs_;
};

}  // namespace qv::hub
