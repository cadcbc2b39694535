/*
 * Turns an agent's call into one bounded, redacted row and reads the rows back a page at a time.
 * record() builds the argument summary first, then takes a connection through path(), which sets
 * up the schema when it meets a new database path, and inserts under the write mutex. list() goes
 * through the same path(), so a listing works before anything has been written. One mutex covers
 * the remembered path and the other the insert, so listings never queue behind writes.
 */
#include "mcp_server/audit.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "mcp_server/settings.h"
#include "services/store/agent_audit_schema.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::mcp {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("mcp_server.audit"); }

// Key fragments whose values never reach a summary; "p12" and "pem" hide certificate files
// and their passwords' neighbours as well.
constexpr std::array<std::string_view, 8> SECRET_HINTS = {"password", "secret", "token", "iban",
                                                          "api_key",  "key",    "p12",   "pem"};
constexpr std::size_t MAX_ARRAY_ITEMS = 20;

// The hint may sit anywhere in the lower-cased name: "accessToken" is hidden, and so is "monkey",
// which contains "key".
bool secret_key(const std::string& key) {
  const std::string folded = utils::lower(key);
  for (std::string_view hint : SECRET_HINTS) {
    if (folded.find(hint) != std::string::npos) return true;
  }
  return false;
}

// Recurses once per nesting level without checking the depth itself, so callers go through
// redact(). A secret key hides its whole subtree, which is never descended into, and elements past
// the array limit are dropped without a mark.
json redact_within(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    // The names are the object's own, each once: appended, never searched for.
    json::object_t& members = out.get_ref<json::object_t&>();
    members.reserve(value.size());
    for (const auto& [key, item] : value.items()) {
      members.emplace_back(key, secret_key(key) ? json("***") : redact_within(item));
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (std::size_t i = 0; i < value.size() && i < MAX_ARRAY_ITEMS; ++i) {
      out.push_back(redact_within(value[i]));
    }
    return out;
  }
  return value;
}

std::string text_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

// The depth is checked before the recursion starts, which would otherwise use stack for every
// level of the caller's input. record() catches the error, so such a call leaves a line in the log
// and no row.
json redact(const json& value) {
  if (!utils::json_depth_within(value, utils::JSON_MAX_DEPTH)) {
    throw utils::JsonLimitError("arguments nested too deeply to redact");
  }
  return redact_within(value);
}

std::string summarize_args(const json& args) {
  const std::string text = utils::dump_json(
      (args.is_null() || args.empty()) ? json::object() : redact(args), {.ensure_ascii = false});
  // Counted in code points, so a multi-byte character is never split. A text of 601 becomes its
  // first 599 plus the ellipsis, 600 in all; null and empty arguments both give "{}".
  if (utils::char_count(text) <= MAX_ARGS_CHARS) return text;
  return utils::first_chars(text, MAX_ARGS_CHARS - 1) + "…";
}

AuditLog::AuditLog(std::function<std::string()> db_path_provider)
    : db_path_(std::move(db_path_provider)) {}

// Asks the provider each time, so a change of database is followed. The lock is not held while the
// schema is set up: two first callers may both run it, so the setup must bear repeating. The path
// is remembered only afterwards, so a setup that throws is tried again on the next call.
std::string AuditLog::path() {
  std::string current = db_path_();
  {
    std::lock_guard lock(ready_mutex_);
    if (ready_for_ == current) return current;
  }
  utils::sqlite::PooledConnection lease(current);
  utils::sqlite::in_scope(
      lease.get(), [](utils::sqlite::Connection& c) { services::init_agent_audit_schema(c); });
  std::lock_guard lock(ready_mutex_);
  ready_for_ = current;
  return current;
}

void AuditLog::record(const AuditEntry& entry) noexcept {
  try {
    const std::string summary = summarize_args(entry.args ? *entry.args : json());
    const json& token = entry.token;
    auto token_field = [&token](const char* key) {
      return token.is_object() ? text_or_empty(token.value(key, json(nullptr))) : std::string();
    };
    utils::sqlite::PooledConnection lease(path());
    // One write at a time from this process: the calls queue here, woken at once, rather than
    // in SQLite's busy wait, which sleeps ever longer between its tries.
    std::lock_guard serial(write_mutex_);
    utils::sqlite::in_scope(lease.get(), [&](utils::sqlite::Connection& c) {
      c.execute(
          "INSERT INTO agent_audit_log (ts, token_id, token_label, tool, kind, args_summary, ok, "
          "reason, confirmation) VALUES (?,?,?,?,?,?,?,?,?)",
          {local_timestamp(), token_field("id"), token_field("label"), entry.tool, entry.kind,
           summary, entry.ok ? 1 : 0, entry.reason, entry.confirmation});
    });
  } catch (const std::exception& e) {
    logger()->error("MCP audit write failed: {}", e.what());
  }
}

json AuditLog::list(const json& limit_value, const json& offset_value) {
  auto whole = [](const json& value, const char* name) {
    std::optional<int64_t> number = utils::to_int(value);
    if (!number) throw std::invalid_argument(std::string(name) + " is not a number");
    return *number;
  };
  // A limit of null or 0 means 100, while -5 is raised to 1 and 9000 cut to 500. A null or
  // negative offset starts at the newest row.
  int64_t limit = utils::truthy(limit_value) ? whole(limit_value, "limit") : 100;
  limit = std::clamp<int64_t>(limit, 1, 500);
  int64_t offset = offset_value.is_null() ? 0 : std::max<int64_t>(whole(offset_value, "offset"), 0);
  utils::sqlite::PooledConnection lease(path());
  return utils::sqlite::in_scope(lease.get(), [&](utils::sqlite::Connection& c) {
    // Counts the whole table, not the page, so the caller can tell how many pages there are.
    json total = c.query_value("SELECT COUNT(*) FROM agent_audit_log");
    json rows = json::array();
    c.for_each_object("SELECT * FROM agent_audit_log ORDER BY id DESC LIMIT ? OFFSET ?",
                      {limit, offset}, [&rows](const json& row) { rows.push_back(row); });
    return json{{"rows", rows}, {"total", total}};
  });
}

}  // namespace qv::mcp
