// A row of another installation as a page from the hub carries it, for the pulls tests apply.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qv::testing {

inline nlohmann::ordered_json pulled_record(const std::string& table, const std::string& uid,
                                            nlohmann::ordered_json payload,
                                            nlohmann::ordered_json version = 1,
                                            const std::string& op = "upsert") {
  return {{"table", table},
          {"sync_uid", uid},
          {"op", op},
          {"version", std::move(version)},
          {"origin_device_id", "dev-b"},
          {"store_id", "B2"},
          {"updated_at", "2026-01-01T00:00:00+00:00"},
          {"payload", std::move(payload)}};
}

}  // namespace qv::testing
