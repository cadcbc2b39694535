#include "hub_server/core.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "hub_server/hub_devices.h"
#include "hub_server/hub_schema.h"
#include "hub_server/invoice_link.h"
#include "hub_server/number_rule.h"
#include "hub_server/record_verdict.h"
#include "hub_server/refused_records.h"
#include "utils/datetime.h"
#include "utils/json_text.h"
#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_kept.h"
#include "utils/sqlite_wal.h"
#include "utils/sqlite_write_gate.h"
#include "utils/store_code.h"
#include "utils/text_case.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::hub {

using utils::sqlite::Connection;

namespace {

const auto& logger() {
  static const auto log = utils::get_logger("hub_server.core");
  return log;
}

// The latest hand-overs a manager's roster lists.
constexpr int64_t LISTED_HANDOVERS = 100;

constexpr const char* BAD_STORE_CODE =
    "a store code is 1 to 16 characters: letters A-Z, digits, _ or - (read trimmed and in upper "
    "case)";

bool is_sync_table(const json& value) {
  return value.is_string() && std::find(SYNC_TABLES.begin(), SYNC_TABLES.end(),
                                        value.get_ref<const std::string&>()) != SYNC_TABLES.end();
}

// version as the hub reads it: absent 1; none when it cannot be an integer of 64 bits.
std::optional<int64_t> envelope_version(const json& rec) {
  const auto it = rec.find("version");
  if (it == rec.end()) return 1;
  if (it->is_null() || it->is_array() || it->is_object()) return std::nullopt;
  return utils::to_int(*it);
}

// since/limit of a pull: a false-like value gives the fallback.
int64_t query_int(const json& value, int64_t fallback, const char* names = "since/limit") {
  if (!utils::truthy(value)) return fallback;
  const auto number = value.is_array() || value.is_object() ? std::nullopt : utils::to_int(value);
  if (!number) throw HubError(400, "bad_request", std::string(names) + " must be integers");
  return *number;
}

// The columns of a pulled record, in the order envelope_text reads them.
constexpr std::string_view PULLED_COLUMNS =
    "table_name, sync_uid, op, version, origin_device_id, store_id, doc_key, updated_at, seq, "
    "payload";

// One pulled record (a row of PULLED_COLUMNS) as JSON text. The stored payload goes in as it
// is: it is the hub's own column, the text push took from a body read through the bounded
// reader.
void append_envelope_text(std::string& text, const utils::sqlite::RowView& row) {
  const json head = {
      {"table", row.text(0)},      {"sync_uid", row.text(1)},         {"op", row.text(2)},
      {"version", row.integer(3)}, {"origin_device_id", row.text(4)}, {"store_id", row.text(5)},
      {"doc_key", row.text(6)},    {"updated_at", row.text(7)},       {"seq", row.integer(8)}};
  text += head.dump(-1, ' ', false, json::error_handler_t::replace);
  const std::string_view payload = row.text(9);
  text.pop_back();
  text += ",\"payload\":";
  text += payload.empty() || payload.front() != '{' ? std::string_view("{}") : payload;
  text += '}';
}

// A pushed row whose envelope passed, as the push judges and stores it.
struct Candidate {
  std::string uid;
  std::string table;
  std::string op;
  int64_t version = 1;
  std::string row_store;
  std::string key;
  std::string payload_text;
  std::string updated_at;
  // What the hub holds of it (see PushedRow::stored).
  json stored;
  std::optional<InvoiceLink> link;
  json other_quote;
};

}  // namespace

HubError::HubError(int status_code, std::string reason_code, std::string text)
    : std::runtime_error(text.empty() ? reason_code : text),
      status(status_code),
      reason(std::move(reason_code)),
      message(text.empty() ? reason : std::move(text)) {}

json HubError::to_dict() const {
  return json{{"ok", false}, {"error", reason}, {"message", message}};
}

std::optional<RequestBody> parse_body(std::string_view text) {
  try {
    RequestBody body;
    body.value =
        utils::parse_json_sparing(text, {.max_bytes = static_cast<size_t>(MAX_PUSH_BYTES)},
                                  {.array = "records", .member = "payload"}, body.payload_texts);
    return body;
  } catch (const json::exception&) {
  } catch (const utils::JsonLimitError&) {
  }
  return std::nullopt;
}

std::string now() {
  utils::DateTime time = utils::now_utc_datetime();
  time.microsecond = 0;
  return utils::isoformat(time);
}

std::string store_code_of(const json& value) {
  return utils::normalise_store_code(s_(value, STORE_CODE_MAX));
}

std::string claim_code_form(std::string_view typed) {
  std::string form;
  for (const char c : typed) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const char up = utils::is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
    form += up == '0' ? 'O' : up == '1' ? 'I' : up == '8' ? 'B' : up;
  }
  return form;
}

std::string s_(const json& value, size_t limit) {
  if (!utils::truthy(value)) return "";
  const std::string text = value.is_string() ? value.get<std::string>() : utils::to_str(value);
  return utils::first_chars(utils::strip(text), limit);
}

template <class F>
auto HubCore::unit_of_work(F&& work) {
  std::lock_guard guard(lock_);
  // A connection kept open between units: the log is checkpointed as it grows, not folded back
  // into the file at every close.
  utils::sqlite::PooledConnection lease(db_path_);
  Connection& conn = lease.get();
  // What the hub acknowledged is on its disk: a device does not send it again.
  const utils::sqlite::DurableCommits durable(conn);
  const utils::sqlite::FoldingLeftTo folding(conn, checkpoints_);
  // Immediate: two hub processes on one file take turns for the whole unit, so one push reads
  // the highest seq and writes its rows without another push in between.
  conn.begin_immediate();
  return utils::sqlite::in_scope(conn, std::forward<F>(work));
}

HubCore::HubCore(std::string db_path, std::string mode, RegistrationLimits limits,
                 HandOverRules hand_overs, HubUse use)
    : db_path_(std::move(db_path)),
      mode_(std::move(mode)),
      registrations_(std::move(limits)),
      hand_overs_(std::move(hand_overs)),
      checkpoints_(db_path_) {
  // Before anything opens them: a write gate or a companion that is no regular file of this
  // user would refuse every commit as a restore under way, or wait.
  std::vector<std::string> files = {utils::sqlite::gate_of(db_path_)};
  for (const std::string_view suffix : utils::sqlite::COMPANION_SUFFIXES) {
    files.push_back(db_path_ + std::string(suffix));
  }
  for (const std::string& file : files) {
    if (std::optional<utils::UnusableFile> why = utils::unusable_file(file)) {
      throw utils::UnusableLockFile(file, *why);
    }
  }
  {
    Connection conn = Connection::open(db_path_);
    try {
      utils::sqlite::use_write_ahead_log(conn);
    } catch (const utils::sqlite::DatabaseError&) {
    }
  }
  run_ = unit_of_work([use](Connection& conn) {
    build_schema(conn);
    fill_series_owners(conn);
    return use == HubUse::serving ? std::optional<HubRun>(HubRun::begin(conn)) : std::nullopt;
  });
}

void HubCore::ensure_tenant(const std::string& tenant_id) {
  unit_of_work([&](Connection& conn) {
    conn.execute("INSERT OR IGNORE INTO tenants (id, created_at) VALUES (?, ?)",
                 {tenant_id, now()});
    return 0;
  });
}

json HubCore::register_device(const std::string& tenant_id, const json& body,
                              const DeviceCredentials& caller, const std::string& source) {
  std::optional<RegistrationLimiter::Admission> admitted;
  try {
    return register_once(tenant_id, body, caller, source, admitted);
  } catch (const HubError& error) {
    if (admitted) {
      registrations_.give_back(tenant_id, admitted->at);
    } else if (error.status != 429 && error.reason != "device_retired") {
      // A retired device proved its own secret: its asking again is no guess.
      const bool claimed = body.is_object() && !s_(body.value("claim_code", json()), 128).empty();
      registrations_.note_refusal(tenant_id, source, claimed);
    }
    throw;
  } catch (...) {
    if (admitted) registrations_.give_back(tenant_id, admitted->at);
    throw;
  }
}

json HubCore::register_once(const std::string& tenant_id, const json& body,
                            const DeviceCredentials& caller, const std::string& source,
                            std::optional<RegistrationLimiter::Admission>& admitted) {
  if (!body.is_object()) throw HubError(400, "bad_request", "JSON object expected");
  const auto field = [&](const char* key) { return body.value(key, json()); };
  const std::string device_id = s_(field("device_id"), 128);
  const std::string role = s_(field("role"), 16);
  const std::string store_code = store_code_of(field("store_code"));
  if (device_id.empty()) throw HubError(400, "device_id_required");
  if (std::find(ROLES.begin(), ROLES.end(), role) == ROLES.end()) {
    throw HubError(400, "bad_role", "role must be store or manager");
  }
  if (role == "store" && store_code.empty()) throw HubError(400, "store_code_required");
  const bool code_fits = store_code.empty() || utils::valid_store_code(store_code);
  const std::string typed_claim = s_(field("claim_code"), 128);
  // Each claim code compared costs a lookup and a digest: an address that brought too many
  // refused ones waits before its next is looked at.
  if (!typed_claim.empty()) {
    if (const int64_t wait = registrations_.claim_wait(tenant_id, source); wait > 0) {
      throw HubError(429, "too_many_registrations",
                     "too many refused claim codes; try again in " + std::to_string(wait) + " s");
    }
  }
  const bool replace = utils::truthy(field("replace"));
  const std::string stamp = now();
  // The device's own secret when it offers one (so an answer lost on the way never locks it
  // out), else a new one.
  const std::string offered = caller.device_id == device_id ? caller.secret : "";
  const std::string secret = offered.size() >= MIN_DEVICE_SECRET
                                 ? offered
                                 : utils::sha256_hex(utils::secure_random_bytes(32));
  return unit_of_work([&](Connection& conn) {
    const json held = conn.query_one(
        "SELECT role, secret_hash, store_code, registered_at, last_push_seq, recovered_through "
        "FROM devices WHERE tenant_id = ? AND device_id = ?",
        {tenant_id, device_id});
    const std::string held_secret = held.is_null() ? "" : held[1].get<std::string>();
    const bool own_secret = secret_matches(offered, held_secret);
    // A claim code counts only for the device, role and store code it was handed over for,
    // once and in time.
    const std::string claim_time = stamp_at(hand_overs_.clock());
    bool claimed = false;
    // The device the hand-over names as the one this device replaces.
    std::string replaces;
    if (!typed_claim.empty()) {
      const json handed = conn.query_one(
          "SELECT role, store_code, claim_hash, expires_at, used_at, replaces FROM handovers "
          "WHERE tenant_id = ? AND device_id = ?",
          {tenant_id, device_id});
      if (handed.is_null() ||
          !secret_matches(claim_code_form(typed_claim), handed[2].get<std::string>())) {
        throw HubError(403, "bad_claim_code",
                       "the claim code is not one handed over to device " + device_id);
      }
      const std::string used_at = handed[4].get<std::string>();
      const std::string expires_at = handed[3].get<std::string>();
      const bool as_handed = handed[0] == role && handed[1] == store_code;
      if (!used_at.empty()) {
        // The device that claimed it, with the secret it claimed with, asks again because the
        // answer was lost: it registers as the device it now is.
        if (!own_secret || !as_handed) {
          throw HubError(403, "claim_code_used",
                         "the claim code was used at " + used_at + "; " +
                             ask_manager(device_id, role, store_code));
        }
      } else {
        if (expires_at <= claim_time) {
          throw HubError(403, "claim_code_expired",
                         "the claim code ran out at " + expires_at + "; " +
                             ask_manager(device_id, role, store_code));
        }
        if (!as_handed) {
          throw HubError(
              403, "bad_claim_code",
              "the claim code hands " +
                  handed_what(handed[0].get<std::string>(), handed[1].get<std::string>()) +
                  " over to device " + device_id + ", not " + handed_what(role, store_code));
        }
        claimed = true;
        replaces = handed[5].get<std::string>();
      }
    }
    // A retired device is told so, with what to do, rather than taken for a stranger.
    if (!claimed && held.is_null()) {
      const json retired = retired_device(conn, tenant_id, device_id, offered);
      if (!retired.is_null()) throw retired_error(device_id, retired);
    }
    if (!own_secret && !claimed) {
      admitted = registrations_.take(tenant_id, source);
      if (const int64_t wait = admitted->wait; wait > 0) {
        admitted.reset();
        throw HubError(429, "too_many_registrations",
                       "too many registrations; try again in " + std::to_string(wait) + " s");
      }
    }
    conn.execute("INSERT OR IGNORE INTO tenants (id, created_at) VALUES (?, ?)",
                 {tenant_id, stamp});
    if (!held_secret.empty() && !own_secret && !claimed) {
      throw HubError(403, "device_taken",
                     "device " + device_id + " is registered with a secret; " +
                         ask_manager(device_id, role, store_code));
    }
    if (!held.is_null() && held_secret.empty() && !claimed) {
      throw HubError(403, "claim_code_required",
                     "device " + device_id + " was registered before devices had secrets; " +
                         ask_manager(device_id, role, store_code));
    }
    // A code from before the rule stays with the device that holds it.
    if (!code_fits && !claimed && (held.is_null() || held[2] != store_code)) {
      throw HubError(400, "bad_store_code", BAD_STORE_CODE);
    }
    const bool was_manager = own_secret && held[0] == "manager";
    if (role == "manager" && !was_manager && !claimed && has_manager(conn, tenant_id)) {
      throw HubError(403, "manager_needs_manager",
                     "only a manager's device admits another manager; " +
                         ask_manager(device_id, role, store_code));
    }
    // The device a claim replaces: the holder of its store code, else the one its hand-over
    // names, which must still hold what is handed over (one moved or retired since keeps its
    // new place, and the device that took it keeps it).
    std::string retired;
    if (!replaces.empty()) {
      const std::optional<bool> in_place = holds(conn, tenant_id, replaces, role, store_code);
      if (!in_place || !*in_place) {
        throw HubError(409, "bad_replaces",
                       "device " + replaces +
                           (in_place ? " no longer holds " + handed_what(role, store_code)
                                     : std::string(" was retired already")) +
                           "; " + ask_manager(device_id, role, store_code));
      }
      retired = replaces;
    }
    if (!store_code.empty()) {
      const json holder = conn.query_value(
          "SELECT device_id FROM devices WHERE tenant_id = ? AND store_code = ? AND device_id "
          "!= ?",
          {tenant_id, store_code, device_id});
      if (!holder.is_null()) {
        if (!claimed) {
          if (!replace) {
            throw HubError(409, "store_code_taken",
                           "store code " + store_code + " belongs to another device; " +
                               ask_manager(device_id, role, store_code));
          }
          throw HubError(403, "replace_needs_manager",
                         "only a manager's device can hand store code " + store_code + " over; " +
                             ask_manager(device_id, role, store_code));
        }
        retired = holder.get<std::string>();
      }
    }
    // A device's own request keeps its store code, and takes no code whose records are at the
    // hub: those are a manager's to hand over.
    if (!claimed && !held.is_null() && held[2] != store_code) {
      throw HubError(403, "store_code_needs_manager",
                     "device " + device_id + " holds " +
                         (held[2] == "" ? std::string("no store code")
                                        : "store code " + held[2].get<std::string>()) +
                         "; only a manager's hand-over changes it; " +
                         ask_manager(device_id, role, store_code));
    }
    if (!claimed && held.is_null() && !store_code.empty() &&
        store_has_records(conn, tenant_id, store_code)) {
      throw HubError(403, "store_code_needs_manager",
                     "store code " + store_code + " has records at the hub; " +
                         ask_manager(device_id, role, store_code));
    }
    // Whatever the road, the hub keeps a manager.
    keep_a_manager(conn, tenant_id, device_id, role, retired);
    // A device claimed back holds its place again.
    if (claimed) {
      conn.execute("DELETE FROM retired_devices WHERE tenant_id = ? AND device_id = ?",
                   {tenant_id, device_id});
    }
    if (claimed && !retired.empty()) {
      // The replaced device leaves the roster, and its records follow to the device that takes
      // its place; the stores learn the move at their next pull, and the retired device at
      // its next request.
      conn.execute(
          "INSERT OR REPLACE INTO retired_devices (tenant_id, device_id, role, store_code, "
          "secret_hash, replaced_by, retired_at, after_seq) SELECT tenant_id, device_id, role, "
          "store_code, secret_hash, ?, ?, ? FROM devices WHERE tenant_id = ? AND device_id = ?",
          {device_id, claim_time, max_seq(conn, tenant_id), tenant_id, retired});
      conn.execute(
          "UPDATE retired_devices SET replaced_by = ? WHERE tenant_id = ? AND replaced_by = ?",
          {device_id, tenant_id, retired});
      conn.execute("DELETE FROM devices WHERE tenant_id = ? AND device_id = ?",
                   {tenant_id, retired});
      conn.execute(
          "UPDATE records SET origin_device_id = ? WHERE tenant_id = ? AND origin_device_id = ?",
          {device_id, tenant_id, retired});
      conn.execute("UPDATE refused_links SET device_id = ? WHERE tenant_id = ? AND device_id = ?",
                   {device_id, tenant_id, retired});
      move_series(conn, tenant_id, retired, device_id);
    }
    if (claimed) {
      conn.execute(
          "UPDATE handovers SET used_at = ?, used_from = ? WHERE tenant_id = ? AND device_id = ?",
          {claim_time, source, tenant_id, device_id});
    }
    // A claimed registration starts the device anew, so the roster shows it, and its pulls
    // carry once what it holds at the hub so far (a new installation gets its store back).
    const bool kept = !held.is_null() && !claimed;
    conn.execute(
        "INSERT OR REPLACE INTO devices (tenant_id, device_id, role, store_code, store_name, "
        "app_version, registered_at, last_seen, last_push_seq, secret_hash, recovered_through) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {tenant_id, device_id, role, store_code, s_(field("store_name"), 120),
         s_(field("app_version"), 32), kept ? held[3] : json(stamp), stamp,
         held.is_null() ? json(0) : held[4], secret_digest(secret),
         claimed ? json(max_seq(conn, tenant_id))
         : kept  ? held[5]
                 : json(0)});
    return json{{"ok", true},
                {"tenant", tenant_id},
                {"device_secret", secret},
                {"device", device_row(conn, tenant_id, device_id)},
                {"series_owners", series_owners(conn, tenant_id)}};
  });
}

json HubCore::grant(Connection& conn, const std::string& tenant_id, const std::string& grantor,
                    const std::string& device_id, const std::string& role,
                    const std::string& store_code, const std::string& replaces) {
  // A code from before the store-code rule is handed over only while a device holds it.
  if (!store_code.empty() && !utils::valid_store_code(store_code) &&
      conn.query_one("SELECT 1 FROM devices WHERE tenant_id = ? AND store_code = ?",
                     {tenant_id, store_code})
          .is_null()) {
    throw HubError(400, "bad_store_code", BAD_STORE_CODE);
  }
  // The device whose place is taken holds exactly what is handed over.
  if (!replaces.empty()) {
    if (replaces == device_id ||
        !holds(conn, tenant_id, replaces, role, store_code).value_or(false)) {
      throw HubError(400, "bad_replaces",
                     "device " + replaces + " is no other registered device with " +
                         handed_what(role, store_code));
    }
  }
  std::string retired = replaces;
  if (retired.empty() && !store_code.empty()) {
    const json holder = conn.query_value(
        "SELECT device_id FROM devices WHERE tenant_id = ? AND store_code = ? AND device_id != ?",
        {tenant_id, store_code, device_id});
    if (!holder.is_null()) retired = holder.get<std::string>();
  }
  keep_a_manager(conn, tenant_id, device_id, role, retired);
  const auto at = hand_overs_.clock();
  const std::string granted_at = stamp_at(at);
  const std::string expires_at = stamp_at(at + hand_overs_.claim_lifetime);
  const std::string claim_code = new_claim_code();
  conn.execute(
      "INSERT OR REPLACE INTO handovers (tenant_id, device_id, role, store_code, granted_by, "
      "granted_at, claim_hash, expires_at, used_at, used_from, replaces) VALUES (?, ?, ?, ?, ?, "
      "?, ?, ?, '', '', ?)",
      {tenant_id, device_id, role, store_code, grantor, granted_at,
       secret_digest(claim_code_form(claim_code)), expires_at, replaces});
  return json{{"ok", true},
              {"handover",
               {{"device_id", device_id},
                {"role", role},
                {"store_code", store_code},
                {"granted_by", grantor},
                {"granted_at", granted_at},
                {"expires_at", expires_at},
                {"replaces", replaces}}},
              {"claim_code", claim_code}};
}

json HubCore::hand_over(const std::string& tenant_id, const DeviceCredentials& manager,
                        const json& body) {
  const HandOverRequest request = read_hand_over(body);
  return unit_of_work([&](Connection& conn) {
    if (require_device(conn, tenant_id, manager)["role"] != "manager") {
      throw HubError(403, "manager_only", "only a manager's device hands over");
    }
    json answer = grant(conn, tenant_id, manager.device_id, request.device_id, request.role,
                        request.store_code, request.replaces);
    touch_device(conn, tenant_id, manager.device_id);
    return answer;
  });
}

json HubCore::hand_over_locally(const std::string& tenant_id, const json& body) {
  const HandOverRequest request = read_hand_over(body);
  return unit_of_work([&](Connection& conn) {
    conn.execute("INSERT OR IGNORE INTO tenants (id, created_at) VALUES (?, ?)",
                 {tenant_id, now()});
    return grant(conn, tenant_id, std::string(COMMAND_LINE_GRANTOR), request.device_id,
                 request.role, request.store_code, request.replaces);
  });
}

json HubCore::list_devices(const std::string& tenant_id, const DeviceCredentials& device,
                           const json& offset, const json& limit) {
  const int64_t from = std::max<int64_t>(0, query_int(offset, 0, "offset/limit"));
  const int64_t page =
      std::clamp<int64_t>(query_int(limit, DEVICES_PAGE, "offset/limit"), 1, MAX_DEVICES_PAGE);
  return unit_of_work([&](Connection& conn) {
    const bool manager = require_device(conn, tenant_id, device)["role"] == "manager";
    touch_device(conn, tenant_id, device.device_id);
    const int64_t total =
        conn.query_value("SELECT COUNT(*) FROM devices WHERE tenant_id = ?", {tenant_id})
            .get<int64_t>();
    // Compared without adding, so no offset overflows.
    json answer = {{"ok", true},
                   {"devices", devices(conn, tenant_id, from, page)},
                   {"total", total},
                   {"more", from < total - page}};
    if (manager) {
      const std::string at = stamp_at(hand_overs_.clock());
      json listed = json::array();
      for (const json& row :
           conn.execute("SELECT device_id, role, store_code, granted_by, granted_at, expires_at, "
                        "used_at, used_from, replaces FROM handovers WHERE tenant_id = ? ORDER "
                        "BY granted_at DESC, device_id LIMIT ?",
                        {tenant_id, LISTED_HANDOVERS})
               .rows) {
        const std::string used_at = row[6].get<std::string>();
        const char* state = !used_at.empty()                  ? "used"
                            : row[5].get<std::string>() <= at ? "expired"
                                                              : "open";
        listed.push_back(json{{"device_id", row[0]},
                              {"role", row[1]},
                              {"store_code", row[2]},
                              {"granted_by", row[3]},
                              {"granted_at", row[4]},
                              {"expires_at", row[5]},
                              {"state", state},
                              {"used_at", row[6]},
                              {"used_from", row[7]},
                              {"replaces", row[8]}});
      }
      answer["handovers"] = std::move(listed);
    }
    return answer;
  });
}

std::optional<std::string> HubCore::validate_envelope(const json& rec) {
  if (!rec.is_object()) return "not_an_object";
  if (!is_sync_table(rec.value("table", json()))) return "bad_table";
  if (s_(rec.value("sync_uid", json()), 64).empty()) return "sync_uid_required";
  const json op = rec.value("op", json("upsert"));
  if (op != "upsert" && op != "delete") return "bad_op";
  const auto version = envelope_version(rec);
  if (!version || *version < 1) return "bad_version";
  if (op == "upsert" && !rec.value("payload", json::object()).is_object()) return "bad_payload";
  return std::nullopt;
}

json HubCore::push(const std::string& tenant_id, const DeviceCredentials& device, const json& body,
                   int64_t body_size, const std::vector<std::string_view>& payload_texts) {
  const std::string& device_id = device.device_id;
  if (body_size > MAX_PUSH_BYTES) throw HubError(413, "payload_too_large");
  if (!body.is_object() || !body.contains("records") || !body["records"].is_array()) {
    throw HubError(400, "bad_request", "records[] expected");
  }
  const json& records = body["records"];
  const bool more = body.value("more", json(false)) == true;
  if (static_cast<int64_t>(records.size()) > MAX_PUSH_RECORDS) {
    throw HubError(413, "too_many_records",
                   "max " + std::to_string(MAX_PUSH_RECORDS) + " records per push");
  }
  json accepted = json::array();
  json stale = json::array();
  json rejected = json::array();
  json warnings = json::array();
  json retired_info;
  const int64_t cursor = unit_of_work([&](Connection& conn) {
    const json pusher = require_device(conn, tenant_id, device, true);
    // A retired device still sends what it held: its new records become those of the device in
    // its place, but a number or a chain that device's records took on is refused.
    const auto retired = pusher.find("retired");
    const bool from_retired = retired != pusher.end();
    if (from_retired) deliver(conn, tenant_id, device_id, *retired, more, hand_overs_.clock());
    const std::string owner =
        from_retired ? (*retired)["replaced_by"].get<std::string>() : device_id;
    // A store speaks for its own store code alone; the head office for every store, but a
    // retired one only for the code it held.
    const std::optional<std::string> own_store =
        pusher["role"] == "store" || from_retired
            ? std::optional(pusher["store_code"].get<std::string>())
            : std::nullopt;
    int64_t seq = max_seq(conn, tenant_id);
    utils::sqlite::KeptStatements kept(conn);
    const bool successor_recovered =
        from_retired && !(*retired)["successor_recovered_at"].get<std::string>().empty();
    const auto judge_row = [&](const Candidate& row) {
      return judge(
          kept, tenant_id,
          PushedRow{row.table, row.op, row.uid, row.key, row.link, row.payload_text, row.stored,
                    owner, from_retired, successor_recovered, !row.other_quote.is_null()});
    };
    // Stores the row under the next seq, and makes its series the owner's if no one's yet.
    const auto write = [&](const Candidate& row) {
      ++seq;
      kept.run(
          "INSERT INTO records (tenant_id, table_name, sync_uid, origin_device_id, store_id, "
          "doc_key, version, op, payload, seq, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?) ON CONFLICT(tenant_id, table_name, sync_uid) DO UPDATE SET store_id = "
          "excluded.store_id, doc_key = excluded.doc_key, version = excluded.version, op = "
          "excluded.op, payload = excluded.payload, seq = excluded.seq, updated_at = "
          "excluded.updated_at",
          {tenant_id, row.table, row.uid, owner, row.row_store, row.key, row.version, row.op,
           row.payload_text, seq, row.updated_at.empty() ? now() : row.updated_at});
      if (row.link) claim_series(kept, tenant_id, *row.link, owner);
    };
    const auto taken = [&](const Candidate& row, const Verdict& verdict) {
      accepted.push_back(row.uid);
      if (!row.other_quote.is_null()) {
        warnings.push_back(json{{"sync_uid", row.uid},
                                {"code", "duplicate_number"},
                                {"doc_key", row.key},
                                {"other_device_id", row.other_quote[0]}});
      }
      // The agency holds the invoice annulled beside its rectificatives: each is named with the
      // installation that annuls it.
      for (const StandingRectificative& standing : verdict.left_standing) {
        warnings.push_back(json{
            {"sync_uid", row.uid},
            {"code", "annul_rectificative"},
            {"doc_key", row.key},
            {"other_device_id", standing.installation},
            {"rectificative", standing.doc_key},
            {"message", "the agency holds " + row.link->series + "-" + row.link->number +
                            " annulled: " +
                            series_holder(conn, tenant_id, standing.installation) + " annuls " +
                            standing.number + ", which rectifies it, so the books agree"}});
      }
    };
    const auto refuse = [&](const Candidate& row, const Verdict& verdict) {
      const json& stored = row.stored;
      // A removal is named by the key the hub holds its record under.
      const std::string named =
          row.key.empty() && !stored.is_null() ? utils::to_str(stored[4]) : row.key;
      // Whether the hub holds a version of the row: one it never held leaves its installation's
      // chain where nothing else holds it there, or stays a link of it (refused_links).
      const bool held = !stored.is_null() && stored[2] == "upsert";
      json refusal = {
          {"sync_uid", row.uid}, {"reason", *verdict.reason}, {"doc_key", named}, {"held", held}};
      if (!verdict.series_owner.empty()) {
        refusal["series_owner"] = verdict.series_owner;
        refusal["message"] = "series " + row.link->series + " of " + row.link->issuer +
                             " belongs to " + series_holder(conn, tenant_id, verdict.series_owner) +
                             ", the first that issued in it: issue in a series of your own, and "
                             "delete (or annul, where the agency holds it) " +
                             row.link->series + "-" + row.link->number + " here";
      }
      rejected.push_back(std::move(refusal));
      const RefusedInvoice refused{row.table,     row.uid, row.op,         row.version,
                                   row.row_store, named,   row.updated_at, *verdict.reason};
      if (row.link && !held && !from_retired) {
        keep_refused_link(kept, tenant_id, owner, *row.link, refused, row.payload_text,
                          verdict.in_place);
      }
      // A real invoice of the retired device: the device in its place is told too.
      if (from_retired && row.table == "invoices") {
        RefusedInvoice delivered = refused;
        delivered.doc_key = row.key;
        note_refused_delivery(kept, tenant_id, owner, device_id, delivered, seq);
      }
    };
    std::vector<std::pair<Candidate, Verdict>> deferred;
    for (size_t index = 0; index < records.size(); ++index) {
      const json& rec = records[index];
      std::optional<std::string> reason = validate_envelope(rec);
      const std::string uid = rec.is_object() ? s_(rec.value("sync_uid", json()), 64) : "";
      // The store code the row belongs to. A removal names none (its row is gone where it was
      // made): it is of the store of the record it removes, or, for one the hub never held, of
      // the device's own.
      std::string row_store;
      if (!reason) {
        row_store = store_code_of(rec.value("store_id", json()));
        if (rec.value("op", json("upsert")) == "delete") {
          const json held = kept.query_one(
              "SELECT store_id FROM records WHERE tenant_id = ? AND table_name = ? AND sync_uid = "
              "?",
              {tenant_id, rec["table"], uid});
          row_store = !held.is_null() ? utils::to_str(held[0]) : own_store.value_or(row_store);
        }
      }
      if (!reason) {
        const std::string origin = s_(rec.value("origin_device_id", json()), 128);
        if (!origin.empty() && origin != device_id) {
          reason = "foreign_origin";
        } else if (own_store && row_store != *own_store) {
          reason = "foreign_store";
        } else if (own_store && rec["table"] == "app_users") {
          // The user roster is the head office's: a store's user would reach every store, and a
          // retired head office's user or password would outlive its place.
          reason = from_retired ? "users_retired" : "users_need_manager";
        }
      }
      if (reason) {
        // Named by its number or user name where it has one, as the device shows it.
        json refusal = {{"sync_uid", uid}, {"reason", *reason}};
        if (const std::string key = rec.is_object() ? s_(rec.value("doc_key", json()), 200) : "";
            !key.empty()) {
          refusal["doc_key"] = key;
        }
        rejected.push_back(std::move(refusal));
        continue;
      }
      Candidate row;
      row.uid = uid;
      row.table = rec["table"].get<std::string>();
      row.version = *envelope_version(rec);
      row.op = rec.value("op", std::string("upsert"));
      row.row_store = std::move(row_store);
      static const std::string stored_sql =
          "SELECT origin_device_id, version, op, " + stored_member("annulled") + ", doc_key, " +
          stored_member("hash_value") +
          " FROM records WHERE tenant_id = ? AND table_name = ? AND sync_uid = ?";
      row.stored = kept.query_one(stored_sql, {tenant_id, row.table, uid});
      const json& stored = row.stored;
      if (!stored.is_null() && stored[0].get<std::string>() != owner) {
        rejected.push_back(json{{"sync_uid", uid}, {"reason", "not_owner"}});
        continue;
      }
      // A record at the hub is the new device's to change now: a change of the retired one
      // would never reach it, which pulls its own records as its own copies.
      if (from_retired && !stored.is_null()) {
        rejected.push_back(json{{"sync_uid", uid}, {"reason", "record_taken_over"}});
        continue;
      }
      if (!stored.is_null() && row.version < stored[1].get<int64_t>()) {
        stale.push_back(uid);
        continue;
      }
      // A payload kept as text is stored as it came; any other is written from the value.
      const std::string_view sent =
          index < payload_texts.size() ? payload_texts[index] : std::string_view();
      const auto payload = rec.find("payload");
      row.payload_text = "{}";
      if (!sent.empty()) {
        row.payload_text = std::string(sent);
      } else if (payload != rec.end() && utils::truthy(*payload)) {
        row.payload_text = payload->dump(-1, ' ', false, json::error_handler_t::replace);
      }
      // An invoice is known by its record's own issuer, series and number, whatever its envelope
      // says.
      if (row.table == "invoices" && row.op == "upsert") {
        row.link = invoice_link(kept, row.payload_text);
      }
      // A correction holds its first version's place only while the hub holds no other version
      // of it: the records between a version it holds and the correction came before it.
      if (row.link && !stored.is_null() && stored[2] == "upsert" &&
          stored[5] != kept.query_one("SELECT CASE WHEN json_valid(?1) THEN json_extract(?1, "
                                      "'$.hash_value') END",
                                      {row.payload_text})[0]) {
        row.link->first_previous = row.link->previous;
      }
      row.key = row.link ? s_(row.link->key(), 200) : s_(rec.value("doc_key", json()), 200);
      row.updated_at = s_(rec.value("updated_at", json()), 40);
      // Another quote with the number, whoever holds it (a retired device's included).
      if (row.op == "upsert" && !row.key.empty() && row.table == "budgets") {
        row.other_quote = kept.query_one(
            "SELECT origin_device_id FROM records WHERE tenant_id = ? AND table_name = "
            "'budgets' AND doc_key = ? AND op = 'upsert' AND sync_uid != ? LIMIT 1",
            {tenant_id, row.key, uid});
      }
      Verdict verdict = judge_row(row);
      // It may follow records later in the push, or be an invoice's annulled version before its
      // cancellation record: judged with them at the end.
      if (row.link && (verdict.reason == "chain_continued" ||
                       (verdict.reason == "already_rectified" && !stored.is_null()))) {
        deferred.emplace_back(std::move(row), std::move(verdict));
        continue;
      }
      if (verdict.reason) {
        refuse(row, verdict);
        continue;
      }
      write(row);
      taken(row, verdict);
    }
    // The records of the push that follow one another (a correction and the records issued after
    // its first version) are judged as a whole: stored together, each must then pass the rules;
    // those that do not are taken out, refused for what they fail among the records they follow,
    // and the rest judged again.
    std::vector<size_t> group(deferred.size());
    for (size_t i = 0; i < group.size(); ++i) group[i] = i;
    while (!group.empty()) {
      const int64_t seq_before = seq;
      conn.execute("SAVEPOINT push_group");
      for (const size_t i : group) write(deferred[i].first);
      std::vector<size_t> passed;
      std::vector<Verdict> judged(deferred.size());
      for (const size_t i : group) {
        if (Verdict verdict = judge_row(deferred[i].first); verdict.reason) {
          deferred[i].second = std::move(verdict);
        } else {
          judged[i] = std::move(verdict);
          passed.push_back(i);
        }
      }
      if (passed.size() == group.size()) {
        conn.execute("RELEASE push_group");
        for (const size_t i : group) {
          deferred[i].second = std::move(judged[i]);
          taken(deferred[i].first, deferred[i].second);
        }
        break;
      }
      conn.execute("ROLLBACK TO push_group");
      conn.execute("RELEASE push_group");
      seq = seq_before;
      group = std::move(passed);
    }
    for (const auto& [row, verdict] : deferred) {
      if (verdict.reason) refuse(row, verdict);
    }
    if (from_retired) {
      // The device in its place pulls them as its own.
      if (!accepted.empty()) {
        conn.execute(
            "UPDATE devices SET recovered_through = ? WHERE tenant_id = ? AND device_id = ?",
            {seq, tenant_id, owner});
      }
      retired_info = *retired;
    } else {
      touch_device(conn, tenant_id, device_id, seq);
    }
    return seq;
  });
  json answer = {{"ok", true},
                 {"accepted", std::move(accepted)},
                 {"stale", std::move(stale)},
                 {"rejected", std::move(rejected)},
                 {"warnings", std::move(warnings)},
                 {"cursor", cursor}};
  if (run_) {
    answer["run_id"] = run_->id();
    answer["run_start_seq"] = run_->began_at(tenant_id);
    answer["runs"] = run_->runs(tenant_id);
  }
  if (!retired_info.is_null()) answer["retired"] = std::move(retired_info);
  return answer;
}

std::string HubCore::pull_text(const std::string& tenant_id, const DeviceCredentials& device,
                               const json& since, const json& scope, const json& limit,
                               const json& own, const json& opening) {
  const std::string& device_id = device.device_id;
  const int64_t after = std::max<int64_t>(0, query_int(since, 0));
  const int64_t page = std::clamp<int64_t>(query_int(limit, MAX_PULL_LIMIT), 1, MAX_PULL_LIMIT);
  std::string scope_text = s_(scope, 48);
  if (scope_text.empty()) scope_text = "all";
  // A device's own records come back only up to where a claimed registration left it.
  std::string where = "tenant_id = ? AND seq > ? AND (origin_device_id != ? OR seq <= ?)";
  utils::sqlite::Params params{tenant_id, after, device_id, 0};
  std::optional<std::string> store;
  if (scope_text.rfind("store:", 0) == 0) {
    store = store_code_of(scope_text.substr(6));
    if (store->empty()) throw HubError(400, "bad_scope");
    // A store's users are the ones the head office wrote.
    where +=
        " AND (store_id = ? OR (table_name = 'app_users' AND origin_device_id IN (SELECT "
        "device_id FROM devices WHERE tenant_id = ? AND role = 'manager')))";
    params.push_back(*store);
    params.push_back(tenant_id);
  } else if (scope_text != "all") {
    throw HubError(400, "bad_scope");
  }
  params.push_back(page + 1);
  std::string text = "{\"ok\":true,\"records\":[";
  int64_t cursor = after;
  int64_t count = 0;
  bool more = false;
  json moves = json::array();
  json refused = json::array();
  int64_t end = 0;
  int64_t own_end = 0;
  json owners;
  std::string links;
  bool window_open = false;
  unit_of_work([&](Connection& conn) {
    const json puller = require_device(conn, tenant_id, device);
    if (puller["role"] == "store" && store != puller["store_code"].get<std::string>()) {
      throw HubError(
          403, "scope_not_allowed",
          "a store's device pulls only store:" + puller["store_code"].get<std::string>());
    }
    params[3] =
        own == "all" ? json(std::numeric_limits<int64_t>::max()) : puller["recovered_through"];
    touch_device(conn, tenant_id, device_id);
    conn.for_each_row("SELECT " + std::string(PULLED_COLUMNS) + " FROM records WHERE " + where +
                          " ORDER BY seq LIMIT ?",
                      params, [&](const utils::sqlite::RowView& row) {
                        if (count == page) {
                          more = true;
                          return false;
                        }
                        if (count++ > 0) text += ',';
                        append_envelope_text(text, row);
                        cursor = row.integer(8);
                        return true;
                      });
    // The records of the puller's chain the hub refused and holds as links only come back with
    // its own ones, at the end of its pull.
    if (!more && (own == "all" || puller["recovered_through"].get<int64_t>() > 0)) {
      append_refused_links(conn, tenant_id, device_id, links);
    }
    // The puller now holds all the devices it replaced delivered: one that opens their chain
    // (or says nothing of it, as installations before the opening did) issues it from here, and
    // what they deliver later is refused by name.
    if (!more && (opening.is_null() || opening == "1")) {
      conn.execute(
          "UPDATE retired_devices SET successor_recovered_at = ? WHERE tenant_id = ? AND "
          "replaced_by = ? AND successor_recovered_at = ''",
          {now(), tenant_id, device_id});
    }
    window_open = !more && conn.query_value(
                               "SELECT EXISTS (SELECT 1 FROM retired_devices WHERE tenant_id = ? "
                               "AND replaced_by = ? AND successor_recovered_at = '' AND "
                               "delivered_at = '')",
                               {tenant_id, device_id}) == 1;
    // The devices retired since the puller's cursor, and who holds their records now: the
    // puller's copies of them change hands too.
    moves = moves_since(conn, tenant_id, after);
    refused = refused_deliveries(conn, tenant_id, device_id, after);
    end = max_seq(conn, tenant_id);
    own_end = max_seq_of(conn, tenant_id, device_id);
    if (!more) owners = series_owners(conn, tenant_id);
    return 0;
  });
  text += "],\"cursor\":" + std::to_string(cursor) + ",\"more\":" + (more ? "true" : "false") +
          ",\"end\":" + std::to_string(end) + ",\"own_end\":" + std::to_string(own_end);
  if (run_) {
    text += ",\"run_id\":\"" + run_->id() +
            "\",\"run_start_seq\":" + std::to_string(run_->began_at(tenant_id)) +
            ",\"runs\":" + run_->runs(tenant_id).dump();
  }
  if (!owners.empty()) {
    text += ",\"series_owners\":" + owners.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (!moves.empty())
    text += ",\"moves\":" + moves.dump(-1, ' ', false, json::error_handler_t::replace);
  if (!refused.empty()) {
    text +=
        ",\"refused_deliveries\":" + refused.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (!links.empty()) text += ",\"refused_links\":[" + links + ']';
  if (window_open) text += ",\"retired_window_open\":true";
  text += '}';
  return text;
}

json HubCore::pull(const std::string& tenant_id, const DeviceCredentials& device, const json& since,
                   const json& scope, const json& limit, const json& own, const json& opening) {
  return utils::parse_trusted_json(
      pull_text(tenant_id, device, since, scope, limit, own, opening));
}

json HubCore::health() const {
  return json{{"ok", true},
              {"service", "quorvanta-hub"},
              {"version", std::string(HUB_VERSION)},
              {"mode", mode_}};
}

json HubCore::stats(const std::string& tenant_id) {
  return unit_of_work([&](Connection& conn) {
    return json{{"records",
                 conn.query_value("SELECT COUNT(*) FROM records WHERE tenant_id = ?", {tenant_id})},
                {"devices",
                 conn.query_value("SELECT COUNT(*) FROM devices WHERE tenant_id = ?", {tenant_id})},
                {"cursor", max_seq(conn, tenant_id)}};
  });
}

void HubCore::check_device(const std::string& tenant_id, const DeviceCredentials& device,
                           bool retired_ok) {
  unit_of_work(
      [&](Connection& conn) { return require_device(conn, tenant_id, device, retired_ok); });
}

Authenticator token_authenticator(std::string secret, std::string tenant_id) {
  // Digests of equal length, so the comparison's time says nothing about the offered token.
  const std::string expected = secret.empty() ? std::string() : utils::sha256(secret);
  return [expected, tenant_id](const HeaderMap& headers) {
    const auto it = headers.find("authorization");
    const std::string value = it == headers.end() ? std::string() : it->second;
    if (value.rfind("Bearer ", 0) != 0) {
      throw HubError(401, "unauthorized", "Bearer token required");
    }
    const std::string offered = utils::sha256(utils::strip(value.substr(7)));
    if (expected.empty() || CRYPTO_memcmp(offered.data(), expected.data(), expected.size()) != 0) {
      throw HubError(401, "unauthorized", "invalid token");
    }
    return tenant_id;
  };
}

namespace {

// The roads that take a body.
constexpr std::array<std::string_view, 3> POSTED_PATHS = {"/v1/hub/register", "/v1/hub/handover",
                                                          "/v1/hub/push"};

// What `work` answers, or the answer of the error it throws.
template <class F>
auto answered(const HubRequest& request, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const HubError& error) {
    return HubAnswer{error.status, error.to_dict()};
  } catch (const std::exception& error) {
    logger()->error("hub: unhandled error on {} {}: {}", request.method, request.path,
                    error.what());
    return HubAnswer{500, json{{"ok", false}, {"error", "internal_error"}}};
  }
}

}  // namespace

HubDispatcher::HubDispatcher(HubCore& core, Authenticator authenticate)
    : core_(core), authenticate_(std::move(authenticate)) {}

HubAnswer HubDispatcher::handle(const HubRequest& request) const {
  return answered(request, [&] { return route(request); });
}

std::optional<HubAnswer> HubDispatcher::refuse_by_headers(const HubRequest& request) const {
  return answered(request, [&]() -> std::optional<HubAnswer> {
    const Caller caller = admit(request);
    if (!caller.tenant || request.method != "POST") return std::nullopt;
    // A body no road reads is never read.
    if (std::find(POSTED_PATHS.begin(), POSTED_PATHS.end(), caller.path) == POSTED_PATHS.end()) {
      throw HubError(404, "not_found");
    }
    if (caller.path == "/v1/hub/push" || caller.path == "/v1/hub/handover") {
      // A retired device still sends what it held.
      core_.check_device(*caller.tenant, caller.device, caller.path == "/v1/hub/push");
    }
    return std::nullopt;
  });
}

HubDispatcher::Caller HubDispatcher::admit(const HubRequest& request) const {
  Caller caller;
  caller.path = request.path;
  std::string& path = caller.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";
  if (request.method == "GET" && path == "/v1/hub/health") return caller;
  if (path.rfind("/v1/hub/", 0) != 0) throw HubError(404, "not_found");
  HeaderMap headers;
  for (const auto& [name, value] : request.headers) headers[utils::lower(name)] = value;
  caller.tenant = authenticate_(headers);
  const auto header = [&](const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : s_(it->second, 128);
  };
  caller.device = {header("x-device-id"), header("x-device-secret")};
  return caller;
}

HubAnswer HubDispatcher::route(const HubRequest& request) const {
  const Caller caller = admit(request);
  const std::string& path = caller.path;
  const std::string& method = request.method;
  if (!caller.tenant) return {200, core_.health()};
  const std::string& tenant = *caller.tenant;
  const DeviceCredentials& device = caller.device;
  const json body = request.body ? *request.body : json::object();
  if (method == "POST" && path == "/v1/hub/register") {
    return {200, core_.register_device(tenant, body, device, request.remote_addr)};
  }
  if (method == "POST" && path == "/v1/hub/handover") {
    return {200, core_.hand_over(tenant, device, body)};
  }
  if (method == "POST" && path == "/v1/hub/push") {
    return {200, core_.push(tenant, device, body, request.body_size, request.payload_texts)};
  }
  const auto param = [&](const char* name, json fallback) {
    const auto it = request.query.find(name);
    return it == request.query.end() ? fallback : json(it->second);
  };
  if (method == "GET" && path == "/v1/hub/pull") {
    return {200, nullptr,
            core_.pull_text(tenant, device, param("since", 0), param("scope", "all"),
                            param("limit", MAX_PULL_LIMIT), param("own", json()),
                            param("opening", json()))};
  }
  if (method == "GET" && path == "/v1/hub/devices") {
    return {200,
            core_.list_devices(tenant, device, param("offset", 0), param("limit", DEVICES_PAGE))};
  }
  throw HubError(404, "not_found");
}

}  // namespace qv::hub
