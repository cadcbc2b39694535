// The agent audit log: one row per call of a registered tool and per parked action's outcome,
// in the agent_audit_log table of the main database, with the arguments redacted and cut.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::mcp {

inline constexpr std::size_t MAX_ARGS_CHARS = 600;

// A copy of `value` with the value of every key that hints at a secret replaced by "***" and
// every array cut to its first 20 elements. Throws JsonLimitError past the nesting limit.
json redact(const json& value);
// The redacted arguments as one line of JSON text, at most 600 code points.
std::string summarize_args(const json& args);

struct AuditEntry {
  json token;  // the caller's token record, or null
  std::string tool;
  std::string kind;
  const json* args = nullptr;  // the call's own, never copied (it may be large); none: no arguments
  bool ok = false;
  std::string reason;
  std::string confirmation;
};

class AuditLog {
 public:
  // The provider names the main database at the moment of each write and listing.
  explicit AuditLog(std::function<std::string()> db_path_provider);

  // Never throws: a failure is logged and no row written.
  void record(const AuditEntry& entry) noexcept;
  // {rows (newest first), total}. Throws on a database failure or a limit or offset that is no
  // number.
  json list(const json& limit = 100, const json& offset = 0);

 private:
  std::string path();

  std::function<std::string()> db_path_;
  std::mutex ready_mutex_;  // guards ready_for_
  std::optional<std::string> ready_for_;
  std::mutex write_mutex_;  // held by each write
};

}  // namespace qv::mcp
