/*
 * Runs the crypto object that make_openssl_crypto hands to qpdf through MD5, SHA-2, RC4 and AES,
 * comparing the results with known values in hex. Each algorithm is set up by its init call and
 * then fed piece by piece, and one object is initialised again and again, so state left by an
 * earlier run would show in a later result.
 */
#include "utils/pdf_gate_crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::utils::pdf {
namespace {

std::string hex(const std::string& bytes) {
  static const char* const DIGITS = "0123456789abcdef";
  std::string text;
  // Reading each byte as unsigned keeps byte >> 4 within 0 to 15; a negative char would index
  // before the digits.
  for (const unsigned char byte : bytes) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 15];
  }
  return text;
}

// The pointer borrows the string's buffer. For a literal argument the string is a temporary that
// dies at the end of the statement, so the callee must have finished with the bytes by then.
const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The published digests of "abc".
TEST(PdfGateCrypto, DigestsAreTheStandardOnes) {
  const auto crypto = make_openssl_crypto();
  crypto->MD5_init();
  crypto->MD5_update(bytes_of("a"), 1);
  crypto->MD5_update(bytes_of("bc"), 2);
  crypto->MD5_finalize();
  QPDFCryptoImpl::MD5_Digest md5;
  crypto->MD5_digest(md5);
  EXPECT_EQ(hex(std::string(reinterpret_cast<const char*>(md5), sizeof md5)),
            "900150983cd24fb0d6963f7d28e17f72");
  const struct {
    int bits;
    const char* digest;
  } cases[] = {
      {256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "825"
       "a7"},
      {512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "eeb"
       "bd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    crypto->SHA2_init(c.bits);
    crypto->SHA2_update(bytes_of("abc"), 3);
    crypto->SHA2_finalize();
    EXPECT_EQ(hex(crypto->SHA2_digest()), c.digest) << c.bits;
  }
}

// RC4 runs on across calls, in place or into another buffer, with a key given by its length or
// ending in a zero byte.
TEST(PdfGateCrypto, Rc4IsOneStreamAcrossCalls) {
  const auto crypto = make_openssl_crypto();
  crypto->RC4_init(bytes_of("Key"), 3);
  std::string text = "Plain";
  crypto->RC4_process(bytes_of(text), text.size());
  std::string rest = "text";
  std::string out(rest.size(), '\0');
  crypto->RC4_process(bytes_of(rest), rest.size(), reinterpret_cast<unsigned char*>(out.data()));
  // The nine bytes match only if "text" continues the key stream where "Plain" stopped.
  EXPECT_EQ(hex(text + out), "bbf316e8d940af0ad3");
  // Without a length the key is measured up to its zero byte, which std::string guarantees after
  // its data.
  crypto->RC4_init(bytes_of("Key"));
  std::string again = "Plaintext";
  crypto->RC4_process(bytes_of(again), again.size());
  EXPECT_EQ(hex(again), "bbf316e8d940af0ad3");
}

// qpdf hands AES one block at a time: without CBC each block stands alone, with it the chain
// runs on from the initial block, encrypting and decrypting.
TEST(PdfGateCrypto, AesTakesOneBlockAtATime) {
  const std::string key_128("\x2b\x7e\x15\x16\x28\xae\xd2\xa6\xab\xf7\x15\x88\x09\xcf\x4f\x3c", 16);
  const std::string plain = std::string(
      "\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96\xe9\x3d\x7e\x11\x73\x93\x17\x2a"
      "\xae\x2d\x8a\x57\x1e\x03\xac\x9c\x9e\xb7\x6f\xac\x45\xaf\x8e\x51",
      32);
  std::string iv;
  // The initial block is the bytes 00 to 0f, appended one by one because a literal starting with a
  // zero byte would convert to an empty string.
  for (int i = 0; i < 16; ++i) iv += static_cast<char>(i);
  const auto crypto = make_openssl_crypto();
  auto run = [&](bool encrypt, bool cbc, const std::string& in) {
    // Each run gets its own copy, since init takes a writable pointer, and the copy outlives the
    // finalize call.
    std::string block = iv;
    crypto->rijndael_init(encrypt, bytes_of(key_128), key_128.size(), cbc,
                          reinterpret_cast<unsigned char*>(block.data()));
    std::string out(in.size(), '\0');
    // The input must be a whole number of 16-byte blocks, as no padding is applied.
    for (std::size_t at = 0; at < in.size(); at += 16) {
      std::string part = in.substr(at, 16);
      crypto->rijndael_process(reinterpret_cast<unsigned char*>(part.data()),
                               reinterpret_cast<unsigned char*>(out.data() + at));
    }
    crypto->rijndael_finalize();
    return out;
  };
  const std::string ecb = run(true, false, plain);
  EXPECT_EQ(hex(ecb), "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf");
  EXPECT_EQ(run(false, false, ecb), plain);
  const std::string cbc = run(true, true, plain);
  EXPECT_EQ(hex(cbc), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
  EXPECT_EQ(run(false, true, cbc), plain);
  // AES keys are 16, 24 or 32 bytes long, so 15 must throw at init, before any block is processed.
  EXPECT_THROW(crypto->rijndael_init(true, bytes_of(key_128), 15, false, nullptr),
               std::runtime_error);
}

}  // namespace
}  // namespace qv::utils::pdf
