/*
 * Draws 16 bytes from OpenSSL's generator, stamps the UUID's fixed bits into them and writes them
 * as hex.
 */
#include "utils/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace qv::utils {

std::string uuid4_hex() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  // The 13th digit becomes 4, the version; the variant bits 10 make the 17th one of 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const unsigned char b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

}  // namespace qv::utils
