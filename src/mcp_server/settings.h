// The one reader and writer of the settings' "mcp" block: whether the agent server runs, its
// loopback port, the approval mode, the agent tokens (their SHA-256 digests only) and the token
// made for each client the program configured itself.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::config {
class SecureConfig;
}

namespace qv::mcp {

inline constexpr int DEFAULT_PORT = 8790;
inline constexpr std::string_view TOKEN_PREFIX = "qvk_";
inline constexpr std::string_view DEFAULT_ROLE = "manager";
inline constexpr std::string_view DEFAULT_APPROVAL_MODE = "confirm";
inline constexpr std::size_t MAX_TOKENS = 20;
inline constexpr std::size_t MAX_LABEL = 48;
inline constexpr int MIN_PORT = 1024;
inline constexpr int MAX_PORT = 65535;

// Bad input to a settings operation; the message is the reason code (invalid_role,
// too_many_tokens, invalid_port, invalid_approval_mode).
class McpSettingsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
  std::string reason() const { return what(); }
};

// The computer's local wall-clock time as YYYY-MM-DDTHH:MM:SS.
std::string local_timestamp();
// `bytes` bytes of the secure random source as lower-case hexadecimal digits.
std::string random_hex(std::size_t bytes);
// SHA-256 of the token's bytes, 64 lower-case hexadecimal digits.
std::string token_digest(std::string_view token);

class McpSettings {
 public:
  explicit McpSettings(config::SecureConfig& secure_config);

  bool enabled() const;
  int port() const;
  std::string approval_mode() const;
  bool auto_approve() const;
  // {enabled, port, approval_mode}, each read afresh.
  json public_view() const;

  // A value not given leaves its setting as it is; a failure (McpSettingsError) writes nothing.
  json update(const std::optional<json>& enabled, const std::optional<json>& port,
              const std::optional<json>& approval_mode);

  // The token records without "hash", oldest first.
  json list_tokens() const;
  // The new record without "hash", with "token": the plaintext, handed out only here.
  json create_token(const json& label, const json& role = nullptr);
  bool revoke_token(const std::string& token_id);

  std::string client_token_id(const std::string& client) const;
  // An empty id forgets the client.
  void set_client_token_id(const std::string& client, const std::string& token_id);

  // The record (without "hash") whose digest matches; every record compared in constant time.
  std::optional<json> authenticate(std::string_view token) const;
  // Stamps last_used_at, at most once per clock minute.
  void touch(const std::string& token_id);

 private:
  json block() const;
  json tokens() const;
  void save(const json& block);

  config::SecureConfig& config_;
};

}  // namespace qv::mcp
