/*
 * Makes and recognises internal issuer keys: INTERNAL_PREFIX followed by eight upper-case hex
 * digits. public_tax_id blanks whatever carries the prefix, while is_issuer_key demands the
 * complete form.
 */
#include "utils/party_keys.h"

#include <openssl/rand.h>

#include <array>

#include "utils/unicode_text.h"

namespace qv::utils {

namespace {

// Far beyond any real run of collisions among 2^32 keys.
constexpr int MAX_KEY_DRAWS = 64;

std::string random_issuer_key() {
  std::array<unsigned char, 4> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw IssuerKeyError("the system's random source failed");
  }
  static constexpr std::string_view HEX = "0123456789ABCDEF";
  std::string key(INTERNAL_PREFIX);
  for (unsigned char byte : bytes) {
    // Each byte gives two digits, high half first: 0x3F adds "3F".
    key += HEX[byte >> 4];
    key += HEX[byte & 0x0F];
  }
  return key;
}

}  // namespace

// Leading white space is skipped, so a padded key is still recognised and public_tax_id does not
// let it through.
bool is_internal_key(std::string_view value) { return lstrip(value).starts_with(INTERNAL_PREFIX); }

bool is_issuer_key(std::string_view value) {
  const std::string key = strip(value);
  return key.size() == INTERNAL_PREFIX.size() + 8 && key.starts_with(INTERNAL_PREFIX) &&
         key.find_first_not_of("0123456789ABCDEF", INTERNAL_PREFIX.size()) == std::string::npos;
}

std::string public_tax_id(std::string_view value) {
  return is_internal_key(value) ? std::string() : std::string(value);
}

std::string new_issuer_key(const IssuerKeyExists& exists) {
  for (int draw = 0; draw < MAX_KEY_DRAWS; ++draw) {
    std::string key = random_issuer_key();
    // The key is only checked, not reserved; the caller must store it before it counts as taken.
    if (!exists(key)) {
      return key;
    }
  }
  throw IssuerKeyError("no free issuer key after " + std::to_string(MAX_KEY_DRAWS) + " draws");
}

}  // namespace qv::utils
