/*
 * Keeps the agent server's settings as one JSON object under the secure config's "mcp" key, and
 * issues, checks and revokes the agent tokens held in it. Reads go through block() and tokens(),
 * which leave out malformed data, and nothing is cached, so a change shows at the next call.
 * Writers take block_lock(), load the whole block, alter one part and hand it back through save().
 * The lock has to span all those steps, or two writers could each save a block that lacks the
 * other's change. Tokens are stored as digests, which authenticate() recomputes from the text
 * presented.
 */
#include "mcp_server/settings.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "services/users/user_service.h"
#include "utils/base64.h"
#include "utils/datetime.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::mcp {
namespace {

// One lock for the whole process orders every read-modify-write of the block.
std::recursive_mutex& block_lock() {
  // A function-local static is shared by every McpSettings object, so two instances over the same
  // config still take turns.
  static std::recursive_mutex lock;
  return lock;
}

bool is_approval_mode(const json& value) {
  return value.is_string() && (value == "confirm" || value == "auto");
}

// Converts before it checks the range, so 80 and 70000 both give nothing. update() turns that into
// an error, while port() falls back to the default.
std::optional<int> port_value(const json& value) {
  std::optional<int64_t> number = utils::to_int(value);
  if (!number || *number < MIN_PORT || *number > MAX_PORT) return std::nullopt;
  return static_cast<int>(*number);
}

// An entry without a usable hash could never authenticate, so tokens() drops it; it is neither
// listed nor counted towards MAX_TOKENS.
bool is_record(const json& entry) {
  return entry.is_object() && entry.contains("hash") && utils::truthy(entry["hash"]);
}

// Takes its record by value, so the caller's copy keeps the hash.
json without_hash(json record) {
  record.erase("hash");
  return record;
}

// "qvk_" and 43 URL-safe Base64 characters of 32 random bytes.
std::string draw_token() {
  std::string text = utils::base64_encode(utils::secure_random_bytes(32));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return std::string(TOKEN_PREFIX) + text;
}

std::string draw_id() { return random_hex(6); }

}  // namespace

std::string local_timestamp() {
  utils::DateTime now = utils::now_local();
  now.microsecond = 0;
  // With no microseconds and no offset the text has a fixed width, which touch() relies on when it
  // compares the first 16 characters.
  now.utc_offset_seconds.reset();
  return utils::isoformat(now);
}

std::string random_hex(std::size_t bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, the high half first: 15 becomes "0f", so the text is always twice
  // `bytes` long. The unsigned type keeps both table indexes from 0 to 15.
  for (unsigned char c : utils::secure_random_bytes(bytes)) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

std::string token_digest(std::string_view token) { return utils::sha256_hex(token); }

McpSettings::McpSettings(config::SecureConfig& secure_config) : config_(secure_config) {}

// Hands back a separate value: edits to it reach the config only through save().
json McpSettings::block() const {
  json value = config_.get("mcp");
  if (!value.is_object()) return json::object();
  return value;
}

json McpSettings::tokens() const {
  json block_value = block();
  json records = json::array();
  auto it = block_value.find("tokens");
  if (it == block_value.end() || !it->is_array()) return records;
  // Order is kept, and create_token() appends, so the oldest record stays first. Writers that save
  // this list also remove the rejected entries from the block for good.
  for (const json& entry : *it) {
    if (is_record(entry)) records.push_back(entry);
  }
  return records;
}

void McpSettings::save(const json& block_value) { config_.set("mcp", block_value); }

bool McpSettings::enabled() const { return utils::truthy(block().value("enabled", json(false))); }

int McpSettings::port() const {
  json value = block().value("port", json(nullptr));
  if (!utils::truthy(value)) return DEFAULT_PORT;
  return port_value(value).value_or(DEFAULT_PORT);
}

std::string McpSettings::approval_mode() const {
  json value = block().value("approval_mode", json(nullptr));
  return is_approval_mode(value) ? value.get<std::string>() : std::string(DEFAULT_APPROVAL_MODE);
}

bool McpSettings::auto_approve() const { return approval_mode() == "auto"; }

json McpSettings::public_view() const {
  return {{"enabled", enabled()}, {"port", port()}, {"approval_mode", approval_mode()}};
}

json McpSettings::update(const std::optional<json>& enabled_value,
                         const std::optional<json>& port_arg,
                         const std::optional<json>& approval_mode_value) {
  {
    std::lock_guard lock(block_lock());
    json next = block();
    if (approval_mode_value && !approval_mode_value->is_null()) {
      // Throwing here or at the port check leaves before save(), so an accepted value beside a bad
      // one is not stored either.
      if (!is_approval_mode(*approval_mode_value)) throw McpSettingsError("invalid_approval_mode");
      next["approval_mode"] = *approval_mode_value;
    }
    if (enabled_value && !enabled_value->is_null()) {
      next["enabled"] = utils::truthy(*enabled_value);
    }
    if (port_arg && !port_arg->is_null()) {
      std::optional<int> port_number = port_value(*port_arg);
      if (!port_number) throw McpSettingsError("invalid_port");
      next["port"] = *port_number;
    }
    save(next);
  }
  // Read after the lock is released, so the answer shows what is stored now, which may include a
  // later writer's change.
  return public_view();
}

json McpSettings::list_tokens() const {
  json listed = json::array();
  for (const json& record : tokens()) listed.push_back(without_hash(record));
  return listed;
}

json McpSettings::create_token(const json& label_value, const json& role_value) {
  std::string label = label_value.is_string() ? label_value.get<std::string>() : "";
  // Blanks at the ends are stripped before the cut, so they do not use up the 48 characters.
  label = utils::first_chars(utils::strip(label), MAX_LABEL);
  if (label.empty()) label = "Agent";
  std::string role = role_value.is_string() ? role_value.get<std::string>() : "";
  // A role that is missing, empty or not a string becomes "manager". Text of blanks alone is not
  // replaced: it is stripped to "" and goes to the role check as that.
  if (role.empty()) role = DEFAULT_ROLE;
  role = utils::lower(utils::strip(role));
  if (!services::is_valid_role(role)) throw McpSettingsError("invalid_role");

  const std::string token = draw_token();
  json record = {{"id", draw_id()},
                 {"label", label},
                 {"role", role},
                 {"hash", token_digest(token)},
                 {"prefix", token.substr(0, 10)},
                 {"created_at", local_timestamp()},
                 {"last_used_at", nullptr}};
  {
    std::lock_guard lock(block_lock());
    json next = block();
    // Read under the lock, so the count and the id check below hold until save(). With 20 records
    // stored, one more is refused and nothing is written.
    json records = tokens();
    if (records.size() >= MAX_TOKENS) throw McpSettingsError("too_many_tokens");
    // Ids name tokens in every other operation, so one that is already taken is drawn again.
    auto taken = [&records](const json& id) {
      // A stored record without an id yields null here, which never equals the drawn string.
      for (const json& existing : records) {
        if (existing.value("id", json(nullptr)) == id) return true;
      }
      return false;
    };
    while (taken(record["id"])) record["id"] = draw_id();
    records.push_back(record);
    next["tokens"] = records;
    save(next);
  }
  json created = without_hash(record);
  created["token"] = token;
  return created;
}

bool McpSettings::revoke_token(const std::string& token_id) {
  std::lock_guard lock(block_lock());
  json next = block();
  json kept = json::array();
  bool dropped = false;
  for (const json& record : tokens()) {
    // Ids are compared, not digests, and each record with this id goes. The "clients" map is left
    // alone: set_client_token_id() is what forgets a client's entry.
    if (record.value("id", json(nullptr)) == token_id) {
      dropped = true;
    } else {
      kept.push_back(record);
    }
  }
  // An unknown id costs no write.
  if (!dropped) return false;
  next["tokens"] = kept;
  save(next);
  return true;
}

std::string McpSettings::client_token_id(const std::string& client) const {
  json clients = block().value("clients", json(nullptr));
  if (!clients.is_object()) return "";
  auto it = clients.find(client);
  if (it == clients.end() || !utils::truthy(*it)) return "";
  return utils::to_str(*it);
}

void McpSettings::set_client_token_id(const std::string& client, const std::string& token_id) {
  std::lock_guard lock(block_lock());
  json next = block();
  json clients = next.value("clients", json(nullptr));
  // Replaces a missing or malformed map, so the assignment and the erase below always work on an
  // object.
  if (!clients.is_object()) clients = json::object();
  if (!token_id.empty()) {
    clients[client] = token_id;
  } else {
    clients.erase(client);
  }
  next["clients"] = clients;
  save(next);
}

std::optional<json> McpSettings::authenticate(std::string_view token) const {
  if (token.empty() || !token.starts_with(TOKEN_PREFIX)) return std::nullopt;
  const std::string digest = token_digest(token);
  std::optional<json> match;
  // Every record is compared, whatever matched before, so the time says nothing of which did.
  for (const json& record : tokens()) {
    // A hash that is not a string is read as "", whose length differs from the 64-digit digest, so
    // it cannot match. The length test must come first because CRYPTO_memcmp reads digest.size()
    // bytes from both sides.
    const json& stored = record["hash"];
    const std::string hash = stored.is_string() ? stored.get<std::string>() : "";
    bool equal = hash.size() == digest.size() &&
                 CRYPTO_memcmp(hash.data(), digest.data(), digest.size()) == 0;
    if (equal) match = without_hash(record);
  }
  return match;
}

void McpSettings::touch(const std::string& token_id) {
  const std::string now = local_timestamp();
  // Compares down to the minute: a stamp of 10:15:59 is stale at 10:16:00, one of 10:15:01 is not
  // at 10:15:59. A record never used has "" as its stamp and so counts as stale.
  const auto stale = [&](const json& record) {
    if (record.value("id", json(nullptr)) != token_id) return false;
    const json& last = record.value("last_used_at", json(nullptr));
    const std::string last_text = last.is_string() ? last.get<std::string>() : "";
    return last_text.substr(0, 16) != now.substr(0, 16);
  };
  // Most calls come within the minute already stamped: nothing to write, and no turn to wait
  // for on the block's lock, which every call of every client would otherwise take.
  const json current = tokens();
  if (std::none_of(current.begin(), current.end(), stale)) return;
  std::lock_guard lock(block_lock());
  json next = block();
  // Read again under the lock: since the first look another thread may have stamped, added or
  // revoked a token, and saving the earlier list would undo that.
  json records = tokens();
  bool changed = false;
  for (json& record : records) {
    if (stale(record)) {
      record["last_used_at"] = now;
      changed = true;
    }
  }
  if (!changed) return;
  next["tokens"] = records;
  save(next);
}

}  // namespace qv::mcp
