// This process's run of the hub: an identity made at each start and kept only in memory (a
// copied folder never carries it), and how far each tenant's records were numbered when the run
// began. An installation that last talked to another run and has pulled or pushed past where
// this one began talks to a hub started on an older copy of its folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::hub {

class HubRun {
 public:
  // A new identity, and the highest seq of each tenant's records on `conn` now.
  static HubRun begin(utils::sqlite::Connection& conn);

  const std::string& id() const { return id_; }
  // The tenant's highest seq when the run began (0 for a tenant that had no records then).
  int64_t began_at(const std::string& tenant_id) const;

 private:
  HubRun() = default;

  // Written once by begin(), read only after: shared by the request threads without a lock.
  std::string id_;
  std::map<std::string, int64_t> ends_;
};

}  // namespace qv::hub
