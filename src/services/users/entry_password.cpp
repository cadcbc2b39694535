/*
 * Turns a password into a salted hash record, checks later passwords against such a record, and
 * keeps one in the settings store. make_record and check_record meet in derive, so a check must
 * repeat the salt bytes and iteration count of the making; the record therefore carries both.
 * Store reads go through read_stored and usable, so an unreadable, absent or incomplete record
 * looks like no password, while exceptions during a store write are logged and turned into false.
 */
#include "services/users/entry_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/secure_config.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services::entry_password {
namespace {

constexpr std::size_t SALT_BYTES = 16;
// Equal to the SHA-256 output size, so PBKDF2 fills it with a single block.
constexpr std::size_t HASH_BYTES = 32;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.entry_password"); }

std::string to_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Taking each byte as unsigned keeps the shift from giving a negative index where char is
  // signed; 0xAF becomes "af".
  for (unsigned char byte : bytes) {
    out.push_back(DIGITS[byte >> 4]);
    out.push_back(DIGITS[byte & 0x0f]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex text (either case) to bytes; throws std::invalid_argument for anything else.
std::string from_hex(const json& value, const char* what) {
  if (!value.is_string()) throw std::invalid_argument(std::string(what) + " is not text");
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() % 2 != 0) throw std::invalid_argument(std::string(what) + " has odd length");
  std::string out;
  out.reserve(text.size() / 2);
  // The even length checked above keeps text[i + 1] inside the string. "4F" gives 4 * 16 + 15 =
  // 79.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = hex_digit(text[i]);
    int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument(std::string(what) + " is not hex");
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

int64_t read_iterations(const json& record) {
  auto it = record.find("iterations");
  // A record without a count is checked with the default, whereas a count that is present but
  // unreadable is an error.
  if (it == record.end()) return ITERATIONS;
  // A boolean is refused here before to_int could read it as a number.
  std::optional<int64_t> count = it->is_boolean() ? std::nullopt : utils::to_int(*it);
  if (!count) throw std::invalid_argument("iterations is not a number");
  if (*count < 1 || *count > MAX_ITERATIONS) {
    throw std::invalid_argument("iterations out of bounds");
  }
  return *count;
}

bool usable(const json& value) {
  // The object test must come first because value() throws on other types. Only presence is tested
  // here; bad hex is found later by from_hex.
  return value.is_object() && utils::truthy(value.value("hash", json())) &&
         utils::truthy(value.value("salt", json()));
}

// The stored value, or null after logging `message` when the store cannot be read.
json read_stored(config::SecureConfig& secure_config, const char* message) {
  try {
    return secure_config.get(std::string(CONFIG_KEY), nullptr);
  } catch (const std::exception& e) {
    logger()->error("{}: {}", message, e.what());
    return nullptr;
  }
}

}  // namespace

std::string derive(std::string_view password, std::string_view salt, int64_t iterations) {
  // The upper bound also keeps the cast to int below lossless.
  if (iterations < 1 || iterations > MAX_ITERATIONS) {
    throw std::invalid_argument("iteration count out of bounds");
  }
  std::string out(HASH_BYTES, '\0');
  // Both lengths are passed explicitly, so zero bytes inside the random salt count like any
  // others.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("PBKDF2 derivation failed");
  }
  return out;
}

json make_record(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("a password holds no NUL character");
  }
  std::string salt(SALT_BYTES, '\0');
  // Without this test a failed call could leave the salt as the zeros it was filled with.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) !=
      1) {
    throw std::runtime_error("no random bytes for a password salt");
  }
  json record = json::object();
  record["salt"] = to_hex(salt);
  record["hash"] = to_hex(derive(password, salt, ITERATIONS));
  // Stored with the hash so that the record stays checkable if ITERATIONS changes.
  record["iterations"] = ITERATIONS;
  return record;
}

bool check_record(const json& record, std::string_view password) {
  // HMAC pads a short key with NUL bytes: "pw" and "pw\0" would derive the same hash.
  if (!usable(record) || password.find('\0') != std::string_view::npos) return false;
  std::string salt;
  std::string digest;
  int64_t iterations = 0;
  // Parsing is finished before derive runs, so the count is already within its bounds; a failure
  // inside PBKDF2 itself is not caught here and reaches the caller.
  try {
    salt = from_hex(record["salt"], "salt");
    digest = from_hex(record["hash"], "hash");
    iterations = read_iterations(record);
  } catch (const std::exception& e) {
    logger()->error("entry_password.check_record: malformed record: {}", e.what());
    return false;
  }
  std::string derived = derive(password, salt, iterations);
  // The size test guards the comparison, which reads derived.size() bytes from both buffers; a
  // digest of other than 32 bytes is a mismatch.
  return derived.size() == digest.size() &&
         CRYPTO_memcmp(derived.data(), digest.data(), derived.size()) == 0;
}

bool is_set(config::SecureConfig& secure_config) {
  return usable(read_stored(secure_config, "entry_password.is_set read failed"));
}

bool set_password(config::SecureConfig& secure_config, std::string_view password) {
  try {
    // make_record runs first, so if it throws, set is not called and the stored value stays as it
    // was.
    return secure_config.set(std::string(CONFIG_KEY), make_record(password));
  } catch (const std::exception& e) {
    logger()->error("entry_password.set_password failed: {}", e.what());
    return false;
  }
}

json get_record(config::SecureConfig& secure_config) {
  json stored = read_stored(secure_config, "entry_password.get_record read failed");
  return usable(stored) ? stored : json(nullptr);
}

bool verify(config::SecureConfig& secure_config, std::string_view password) {
  // With nothing usable stored the record is null and even the empty password fails.
  return check_record(get_record(secure_config), password);
}

bool clear(config::SecureConfig& secure_config) {
  try {
    return secure_config.set(std::string(CONFIG_KEY), nullptr);
  } catch (const std::exception& e) {
    logger()->error("entry_password.clear failed: {}", e.what());
    return false;
  }
}

}  // namespace qv::services::entry_password
