// The device rule of the hub: who a request comes from (its secret, its retirement and the one
// delivery a retired device still makes), the roster, the manager a tenant keeps, and what a
// hand-over names.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "hub_server/core.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::hub {

// An instant as the hub writes its time stamps.
std::string stamp_at(std::chrono::system_clock::time_point instant);

// The stored form of a device secret.
std::string secret_digest(const std::string& secret);

// Whether `offered` is the secret whose digest is `stored`, compared in constant time; an empty
// one never is.
bool secret_matches(const std::string& offered, const std::string& stored);

// What a retired device held and who holds it now, when `secret` is the retired device's own:
// {role, store_code, replaced_by, retired_at, delivery_until, delivery_ends, delivered_at,
// successor_recovered_at}; null otherwise.
json retired_device(utils::sqlite::Connection& conn, const std::string& tenant_id,
                    const std::string& device_id, const std::string& secret);

// The refusal a retired device gets for anything but sending what it still holds, or, once
// that delivery ended (`ended_at`), for anything at all.
HubError retired_error(const std::string& device_id, const json& retired,
                       const std::string& ended_at = "");

// A retired device's one delivery of what it held when it was retired: begun by its first push,
// open while each page says more follow and comes before `delivery_until`, and no longer than
// RETIRED_DELIVERY_SPAN from its first page (so no device holds it open); ended by a page that
// says none follow. A push after it ended is refused.
void deliver(utils::sqlite::Connection& conn, const std::string& tenant_id,
             const std::string& device_id, const json& retired, bool more,
             std::chrono::system_clock::time_point instant);

// The device the request's secret belongs to: {role, store_code, recovered_through}. A device
// registered before devices had secrets must register again. A retired device is refused, but
// with `retired_ok` answers what it held, with "retired".
json require_device(utils::sqlite::Connection& conn, const std::string& tenant_id,
                    const DeviceCredentials& who, bool retired_ok = false);

// A new claim code: 160 random bits in base32, in groups of four ("ABCD-EFGH-...").
std::string new_claim_code();

// What a hand-over names: the device, what it takes, and the device whose place it takes
// (empty: none named).
struct HandOverRequest {
  std::string device_id;
  std::string role;
  std::string store_code;
  std::string replaces;
};

HandOverRequest read_hand_over(const json& body);

// Notes the device seen now, and with `seq` the cursor its push reached.
void touch_device(utils::sqlite::Connection& conn, const std::string& tenant_id,
                  const std::string& device_id, std::optional<int64_t> seq = std::nullopt);

// A device's roster entry with the counts of its records; an empty object for none.
json device_row(utils::sqlite::Connection& conn, const std::string& tenant_id,
                const std::string& device_id);

// One page of the roster, stores first.
json devices(utils::sqlite::Connection& conn, const std::string& tenant_id, int64_t offset,
             int64_t limit);

bool has_manager(utils::sqlite::Connection& conn, const std::string& tenant_id);

// Refuses a registration, hand-over or claim that gives `device_id` a role other than manager
// and retires `retired` (empty: none) when that would leave a tenant that has a manager without
// one.
void keep_a_manager(utils::sqlite::Connection& conn, const std::string& tenant_id,
                    const std::string& device_id, const std::string& role,
                    const std::string& retired);

// "store code X", "the manager role" or "the manager role with store code X".
std::string handed_what(const std::string& role, const std::string& store_code);

// Whether `device_id` holds `role` with `store_code`; none when no such device is registered.
std::optional<bool> holds(utils::sqlite::Connection& conn, const std::string& tenant_id,
                          const std::string& device_id, const std::string& role,
                          const std::string& store_code);

// Whether records of `store_code` are at the hub: a code a device held or a manager filed
// records under.
bool store_has_records(utils::sqlite::Connection& conn, const std::string& tenant_id,
                       const std::string& store_code);

// What a manager must be asked for, said in the refusal so the page can pass it on.
std::string ask_manager(const std::string& device_id, const std::string& role,
                        const std::string& store_code);

}  // namespace qv::hub
