// Salted password records (PBKDF2-HMAC-SHA256), the one password-hashing scheme of the program,
// and the legacy entry password that older installations kept in the settings store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::config {
class SecureConfig;
}

namespace qv::services::entry_password {

inline constexpr std::string_view CONFIG_KEY = "entry_password";
inline constexpr int64_t ITERATIONS = 200000;
// The largest stored iteration count a check honours; a record asking for more is malformed,
// so a tampered row cannot stall a sign-in.
inline constexpr int64_t MAX_ITERATIONS = 10'000'000;
inline constexpr int MIN_LENGTH = 4;

// The 32 PBKDF2-HMAC-SHA256 bytes of the UTF-8 password for the raw salt bytes. Throws
// std::invalid_argument for a count below 1 or above MAX_ITERATIONS.
std::string derive(std::string_view password, std::string_view salt, int64_t iterations);

// A fresh record {"salt", "hash", "iterations"}: 16 random salt bytes, lower-case hex. A
// password holding a NUL character raises std::invalid_argument.
json make_record(std::string_view password);

// Whether the password matches the record, compared whole in constant time. Anything that is
// not a usable record is false, and so is a password holding a NUL character (which no record
// holds); a malformed record (bad hex, a count that is null, not a number or out of bounds) is
// also logged.
bool check_record(const json& record, std::string_view password);

// The legacy entry password in the settings store.
bool is_set(config::SecureConfig& secure_config);
bool set_password(config::SecureConfig& secure_config, std::string_view password);
// The stored record when usable (extra keys kept), else null.
json get_record(config::SecureConfig& secure_config);
bool verify(config::SecureConfig& secure_config, std::string_view password);
// Stores null under the key; true when the settings file was written.
bool clear(config::SecureConfig& secure_config);

}  // namespace qv::services::entry_password
