/*
 * Decides in SQL who a request comes from and what a device may still do, over the tables devices,
 * retired_devices and records. A request's credentials go through require_device, which looks
 * among the registered devices first and then among the retired ones; the retired entry it returns
 * is what deliver needs to take a page or refuse it. The hand-over helpers read and check a
 * request, protect the tenant's last manager and word the refusals. The functions keep no state of
 * their own: what lasts is in the database, and refusals are thrown as HubError with an HTTP
 * status and a reason.
 */
#include "hub_server/hub_devices.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "utils/datetime.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"

namespace qv::hub {

using utils::sqlite::Connection;

std::string secret_digest(const std::string& secret) { return utils::sha256_hex(secret); }

// An empty stored digest matches nothing, so a device row without a secret cannot be used by
// sending an empty one.
bool secret_matches(const std::string& offered, const std::string& stored) {
  if (offered.empty() || stored.empty()) return false;
  const std::string digest = secret_digest(offered);
  // The sizes must be compared first, because CRYPTO_memcmp reads stored.size() bytes from both
  // buffers.
  return digest.size() == stored.size() &&
         CRYPTO_memcmp(digest.data(), stored.data(), stored.size()) == 0;
}

json retired_device(Connection& conn, const std::string& tenant_id, const std::string& device_id,
                    const std::string& secret) {
  // The row is read by position below, so a change to this column list must be carried over to the
  // indexes. The digest at index 2 is used for the check and left out of the result.
  const json row = conn.query_one(
      "SELECT role, store_code, secret_hash, replaced_by, retired_at, delivery_until, "
      "delivery_ends, delivered_at, successor_recovered_at FROM retired_devices WHERE tenant_id = "
      "? AND device_id = ?",
      {tenant_id, device_id});
  // A wrong secret gives the same null as an unknown device, so the caller cannot tell the two
  // apart and reveals no retirement to someone without the secret.
  if (row.is_null() || !secret_matches(secret, row[2].get<std::string>())) return nullptr;
  return json{{"role", row[0]},           {"store_code", row[1]},
              {"replaced_by", row[3]},    {"retired_at", row[4]},
              {"delivery_until", row[5]}, {"delivery_ends", row[6]},
              {"delivered_at", row[7]},   {"successor_recovered_at", row[8]}};
}

HubError retired_error(const std::string& device_id, const json& retired,
                       const std::string& ended_at) {
  // A code, when there is one, is named even for a manager; only an empty code is worded as the
  // manager role.
  const std::string code = retired["store_code"].get<std::string>();
  const std::string place = code.empty() ? "the manager role" : "store code " + code;
  const std::string rest =
      ended_at.empty()
          ? "what it has not sent yet is taken once until the new device opens the chain (the "
            "sync before it first issues), after which the new device continues the chain and "
            "it is refused by name"
          : "what it held was delivered at " + ended_at +
                ", and nothing it sends is taken any more";
  return HubError(403, "device_retired",
                  "device " + device_id + " was replaced by device " +
                      retired["replaced_by"].get<std::string>() + " at " +
                      retired["retired_at"].get<std::string>() + " and holds " + place +
                      " no more: it issues nothing more there; " + rest);
}

// Fractions of a second are dropped and the time is in UTC, so the stamps share one format and
// deliver can compare them as text in time order.
std::string stamp_at(std::chrono::system_clock::time_point instant) {
  utils::DateTime time = utils::utc_datetime(instant);
  time.microsecond = 0;
  return utils::isoformat(time);
}

// Decides from the `retired` object passed in and does not read the row again, so that object must
// be current. A lapsed delivery is only refused, not written: delivered_at stays empty and the
// stored stamps refuse the later pages too.
void deliver(Connection& conn, const std::string& tenant_id, const std::string& device_id,
             const json& retired, bool more, std::chrono::system_clock::time_point instant) {
  const std::string at = stamp_at(instant);
  const std::string delivered_at = retired["delivered_at"].get<std::string>();
  if (!delivered_at.empty()) throw retired_error(device_id, retired, delivered_at);
  const std::string open_until = retired["delivery_until"].get<std::string>();
  // The limit itself is already too late: with delivery_until at 10:05:00, a page at 10:04:59 is
  // taken and one at 10:05:00 is refused.
  if (!open_until.empty() && open_until <= at) throw retired_error(device_id, retired, open_until);
  std::string ends = retired["delivery_ends"].get<std::string>();
  // The final end is set by the first page and stored; later pages reuse it, so sending more pages
  // cannot push it back.
  if (ends.empty()) ends = stamp_at(instant + RETIRED_DELIVERY_SPAN);
  if (ends <= at) throw retired_error(device_id, retired, ends);
  // Each page that announces more renews the wait, but never beyond the final end. The last page
  // clears it, which does not reopen the delivery because delivered_at is then set and is checked
  // first.
  const std::string until = more ? std::min(stamp_at(instant + RETIRED_DELIVERY_WAIT), ends) : "";
  conn.execute(
      "UPDATE retired_devices SET delivery_until = ?, delivery_ends = ?, delivered_at = ? WHERE "
      "tenant_id = ? AND device_id = ?",
      {until, ends, more ? std::string() : at, tenant_id, device_id});
}

json require_device(Connection& conn, const std::string& tenant_id, const DeviceCredentials& who,
                    bool retired_ok) {
  if (who.device_id.empty()) {
    throw HubError(401, "device_id_required", "X-Device-Id header missing");
  }
  const json row = conn.query_one(
      "SELECT role, store_code, secret_hash, recovered_through FROM devices WHERE tenant_id = ? "
      "AND device_id = ?",
      {tenant_id, who.device_id});
  if (row.is_null()) {
    // Reached only without a row in devices, so a device that is registered again is judged by its
    // new row and not by its old retirement.
    json retired = retired_device(conn, tenant_id, who.device_id, who.secret);
    if (retired.is_null()) throw HubError(403, "device_not_registered");
    if (!retired_ok) throw retired_error(who.device_id, retired);
    // The elements of a braced list are evaluated from left to right, so "retired" has to stay
    // last: its move empties the object the entries above read from.
    return json{{"role", retired["role"]},
                {"store_code", retired["store_code"]},
                {"recovered_through", 0},
                {"retired", std::move(retired)}};
  }
  if (!secret_matches(who.secret, row[2].get<std::string>())) {
    throw HubError(401, "bad_device_secret", "X-Device-Secret does not match the device");
  }
  return json{{"role", row[0]}, {"store_code", row[1]}, {"recovered_through", row[3]}};
}

// Takes five bits at a time from the random bytes. 20 bytes are 160 bits, which makes exactly 32
// letters with no bits left over, and 39 characters with the 7 dashes.
std::string new_claim_code() {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const std::string bytes = utils::secure_random_bytes(20);
  std::string code;
  uint32_t buffer = 0;
  int bits = 0;
  for (const char byte : bytes) {
    // Without the cast, a negative char would be sign-extended and overwrite the bits still
    // waiting in the buffer. Old bits shifted out at the top are already used, as at most 4 wait
    // when a byte arrives.
    buffer = (buffer << 8) | static_cast<unsigned char>(byte);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      // Counts the dashes too: at sizes 4, 9, 14 and so on a group of four is complete. Adding the
      // dash only before a next letter leaves none at the end.
      if (!code.empty() && code.size() % 5 == 4) code += '-';
      code += ALPHABET[(buffer >> bits) & 31];
    }
  }
  return code;
}

HandOverRequest read_hand_over(const json& body) {
  // Must come first, as value() throws a json type error on anything but an object.
  if (!body.is_object()) throw HubError(400, "bad_request", "JSON object expected");
  HandOverRequest request{
      s_(body.value("device_id", json()), 128), s_(body.value("role", json()), 16),
      store_code_of(body.value("store_code", json())), s_(body.value("replaces", json()), 128)};
  // A body without a role asks for a store, and therefore also needs a store code; a manager may
  // come without one.
  if (request.role.empty()) request.role = "store";
  if (request.device_id.empty()) throw HubError(400, "device_id_required");
  if (std::find(ROLES.begin(), ROLES.end(), request.role) == ROLES.end()) {
    throw HubError(400, "bad_role", "role must be store or manager");
  }
  if (request.role == "store" && request.store_code.empty()) {
    throw HubError(400, "store_code_required");
  }
  return request;
}

void touch_device(Connection& conn, const std::string& tenant_id, const std::string& device_id,
                  std::optional<int64_t> seq) {
  // Without `seq` the stored last_push_seq stays as it was. An unregistered device matches no row,
  // and nothing is written.
  if (seq) {
    conn.execute(
        "UPDATE devices SET last_seen = ?, last_push_seq = ? WHERE tenant_id = ? AND "
        "device_id = ?",
        {now(), *seq, tenant_id, device_id});
  } else {
    conn.execute("UPDATE devices SET last_seen = ? WHERE tenant_id = ? AND device_id = ?",
                 {now(), tenant_id, device_id});
  }
}

json device_row(Connection& conn, const std::string& tenant_id, const std::string& device_id) {
  const utils::sqlite::Rows rows = conn.execute(
      "SELECT * FROM devices WHERE tenant_id = ? AND device_id = ?", {tenant_id, device_id});
  if (rows.empty()) return json::object();
  json entry = rows.object(0);
  // The entry starts from all columns of devices, so a column added to that table shows up in the
  // roster unless it is erased here, as the secret's digest is.
  entry.erase("tenant_id");
  entry.erase("secret_hash");
  entry.erase("recovered_through");
  json counts = json::object();
  // Only records whose op is 'upsert' count, and a table without any is absent from the counts
  // instead of being zero.
  for (const json& row : conn.execute("SELECT table_name, COUNT(*) AS n FROM records WHERE "
                                      "tenant_id = ? AND origin_device_id = ? AND op = 'upsert' "
                                      "GROUP BY table_name",
                                      {tenant_id, device_id})
                             .rows) {
    counts[row[0].get<std::string>()] = row[1];
  }
  entry["counts"] = std::move(counts);
  return entry;
}

json devices(Connection& conn, const std::string& tenant_id, int64_t offset, int64_t limit) {
  json out = json::array();
  // Descending text order puts "store" before "manager". The device_id at the end breaks ties, so
  // pages do not overlap while the roster is unchanged. LIMIT is bound before OFFSET, the reverse
  // of the parameter order.
  for (const json& row : conn.execute("SELECT device_id FROM devices WHERE tenant_id = ? ORDER "
                                      "BY role DESC, store_code, registered_at, device_id LIMIT ? "
                                      "OFFSET ?",
                                      {tenant_id, limit, offset})
                             .rows) {
    out.push_back(device_row(conn, tenant_id, row[0].get<std::string>()));
  }
  return out;
}

bool has_manager(Connection& conn, const std::string& tenant_id) {
  return !conn.query_one("SELECT 1 FROM devices WHERE tenant_id = ? AND role = 'manager' LIMIT 1",
                         {tenant_id})
              .is_null();
}

void keep_a_manager(Connection& conn, const std::string& tenant_id, const std::string& device_id,
                    const std::string& role, const std::string& retired) {
  // A tenant without a manager passes, so stores can still be registered there.
  if (role == "manager" || !has_manager(conn, tenant_id)) return;
  // Looks for a manager besides the two devices affected. With managers A and B, retiring A for a
  // store passes because B remains; with A alone it is refused. An empty `retired` excludes no
  // named device.
  const bool another =
      !conn.query_one(
               "SELECT 1 FROM devices WHERE tenant_id = ? AND role = 'manager' AND "
               "device_id != ? AND device_id != ? LIMIT 1",
               {tenant_id, device_id, retired})
           .is_null();
  if (another) return;
  throw HubError(409, "last_manager",
                 "this would leave the hub without a manager: hand the manager role to another "
                 "device first, or hand the place over as a manager");
}

std::string handed_what(const std::string& role, const std::string& store_code) {
  if (role != "manager") return "store code " + store_code;
  return store_code.empty() ? "the manager role" : "the manager role with store code " + store_code;
}

// Test for a value first: an optional that holds false is itself true in a condition, so
// "registered, but with another place" is easily taken for a match.
std::optional<bool> holds(Connection& conn, const std::string& tenant_id,
                          const std::string& device_id, const std::string& role,
                          const std::string& store_code) {
  const json row =
      conn.query_one("SELECT role, store_code FROM devices WHERE tenant_id = ? AND device_id = ?",
                     {tenant_id, device_id});
  if (row.is_null()) return std::nullopt;
  return row[0] == role && row[1] == store_code;
}

// Looks at records of any op, unlike the roster counts, so a code whose records are no longer
// upserts still counts as used.
bool store_has_records(Connection& conn, const std::string& tenant_id,
                       const std::string& store_code) {
  return !conn.query_one("SELECT 1 FROM records WHERE tenant_id = ? AND store_id = ? LIMIT 1",
                         {tenant_id, store_code})
              .is_null();
}

// Takes its wording from handed_what, so a manager with code 12 is asked for as "the manager role
// with store code 12".
std::string ask_manager(const std::string& device_id, const std::string& role,
                        const std::string& store_code) {
  return "ask a manager to hand " + handed_what(role, store_code) + " over to device " + device_id +
         " and register with the claim code it gives";
}

}  // namespace qv::hub
