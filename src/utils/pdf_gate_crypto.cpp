/*
 * Backs qpdf's digest, RC4 and AES calls with OpenSSL's EVP contexts, held at most one per kind in
 * a single object. Each kind runs as init, then update or process, then finalize; a new init
 * replaces the context of its kind. MD5 and SHA-2 share one context and one result string, so a
 * digest has to be fetched before the next init of either. A step taken before its init throws, as
 * does an OpenSSL call that fails.
 */
#include "utils/pdf_gate_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "utils/pkcs12.h"

namespace qv::utils::pdf {
namespace {

struct DigestFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
struct CipherTypeFree {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using CipherType = std::unique_ptr<EVP_CIPHER, CipherTypeFree>;

// RAND_bytes and the EVP calls may report failure as 0 or as a negative number, so only exactly 1
// passes; a test for zero would let -1 through.
void check(int result, const char* what) {
  if (result != 1) throw std::runtime_error(take_openssl_errors(what));
}

// For OpenSSL calls that take an int length: 2147483648 bytes would turn negative in the cast, so
// it is refused first.
int int_length(std::size_t length) {
  if (length > static_cast<std::size_t>(INT_MAX))
    throw std::runtime_error("a PDF cipher's input is too long");
  return static_cast<int>(length);
}

class OpensslCrypto final : public QPDFCryptoImpl {
 public:
  void provideRandomData(unsigned char* data, size_t len) override {
    check(RAND_bytes(data, int_length(len)), "no random bytes");
  }

  void MD5_init() override { start_digest("MD5"); }
  void MD5_update(unsigned char const* data, size_t len) override { update_digest(data, len); }
  void MD5_finalize() override { finish_digest(); }
  void MD5_digest(MD5_Digest digest) override {
    // The size shows which digest finished last: 16 bytes pass, while an empty string (not
    // finalized yet) or the 32 bytes of SHA-256 throw.
    if (digest_bytes_.size() != sizeof(MD5_Digest)) throw std::runtime_error("no MD5 digest");
    std::memcpy(digest, digest_bytes_.data(), sizeof(MD5_Digest));
  }

  void SHA2_init(int bits) override {
    switch (bits) {
      case 256:
        return start_digest("SHA256");
      case 384:
        return start_digest("SHA384");
      case 512:
        return start_digest("SHA512");
      default:
        throw std::runtime_error("no SHA-2 digest of " + std::to_string(bits) + " bits");
    }
  }
  void SHA2_update(unsigned char const* data, size_t len) override { update_digest(data, len); }
  void SHA2_finalize() override { finish_digest(); }
  std::string SHA2_digest() override { return digest_bytes_; }

  // A key length of -1: the key is a text ending in a zero byte.
  void RC4_init(unsigned char const* key_data, int key_len) override {
    const std::size_t key_bytes = key_len < 0 ? std::strlen(reinterpret_cast<const char*>(key_data))
                                              : static_cast<std::size_t>(key_len);
    if (key_bytes == 0) throw std::runtime_error("an RC4 key of no bytes");
    // RC4 lies in OpenSSL's legacy provider.
    load_crypto_providers();
    rc4_ = start_cipher("RC4");
    // Has to come before the key: RC4 in OpenSSL defaults to 16 key bytes, so a 5-byte key would
    // otherwise be read past its end.
    check(EVP_CIPHER_CTX_set_key_length(rc4_.get(), int_length(key_bytes)),
          "no RC4 key of that length");
    // The null cipher keeps the one already chosen. The direction 1 serves decryption too, since
    // RC4 XORs the same key stream both ways.
    check(EVP_CipherInit_ex2(rc4_.get(), nullptr, key_data, nullptr, 1, nullptr), "no RC4 key");
  }
  // No output: in place.
  void RC4_process(unsigned char const* in_data, size_t len, unsigned char* out_data) override {
    if (rc4_ == nullptr) throw std::runtime_error("RC4 used before its key");
    unsigned char* out = out_data == nullptr ? const_cast<unsigned char*>(in_data) : out_data;
    int written = 0;
    check(EVP_CipherUpdate(rc4_.get(), out, &written, in_data, int_length(len)), "RC4 failed");
  }
  void RC4_finalize() override { rc4_.reset(); }

  // qpdf hands over one block at a time; in CBC mode the chain runs from the block `cbc_block`
  // holds at the start.
  void rijndael_init(bool encrypt, unsigned char const* key_data, size_t key_len, bool cbc_mode,
                     unsigned char* cbc_block) override {
    const char* name = nullptr;
    switch (key_len) {
      case 16:
        name = cbc_mode ? "AES-128-CBC" : "AES-128-ECB";
        break;
      case 24:
        name = cbc_mode ? "AES-192-CBC" : "AES-192-ECB";
        break;
      case 32:
        name = cbc_mode ? "AES-256-CBC" : "AES-256-ECB";
        break;
      default:
        throw std::runtime_error("an AES key of " + std::to_string(key_len) + " bytes");
    }
    aes_ = start_cipher(name);
    // OpenSSL copies the starting block into the context, which carries the chain from call to
    // call; `cbc_block` itself is not updated. ECB has no chain and gets null.
    check(EVP_CipherInit_ex2(aes_.get(), nullptr, key_data, cbc_mode ? cbc_block : nullptr,
                             encrypt ? 1 : 0, nullptr),
          "no AES key");
    // With padding on, decryption would hold back the last block until a final call, which is not
    // made here. Any padding bytes therefore stay in the output.
    check(EVP_CIPHER_CTX_set_padding(aes_.get(), 0), "no AES without padding");
  }
  void rijndael_process(unsigned char* in_data, unsigned char* out_data) override {
    if (aes_ == nullptr) throw std::runtime_error("AES used before its key");
    int written = 0;
    check(EVP_CipherUpdate(aes_.get(), out_data, &written, in_data,
                           static_cast<int>(rijndael_buf_size)),
          "AES failed");
    if (written != static_cast<int>(rijndael_buf_size)) throw std::runtime_error("AES failed");
  }
  void rijndael_finalize() override { aes_.reset(); }

 private:
  void start_digest(const char* name) {
    digest_.reset(EVP_MD_CTX_new());
    // Cleared at the start, so that an earlier result cannot pass for this digest's.
    digest_bytes_.clear();
    if (digest_ == nullptr) throw std::runtime_error("no digest");
    check(EVP_DigestInit_ex2(digest_.get(), EVP_get_digestbyname(name), nullptr), "no digest");
  }
  void update_digest(unsigned char const* data, size_t len) {
    if (digest_ == nullptr) throw std::runtime_error("a digest used before its start");
    check(EVP_DigestUpdate(digest_.get(), data, len), "the digest failed");
  }
  void finish_digest() {
    if (digest_ == nullptr) throw std::runtime_error("a digest finished before its start");
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    check(EVP_DigestFinal_ex(digest_.get(), bytes, &size), "the digest failed");
    digest_bytes_.assign(reinterpret_cast<const char*>(bytes), size);
    // Without the context, a further update throws until the next init; the result stays readable.
    digest_.reset();
  }

  // Chooses the cipher without a key; -1 leaves the direction open until the caller's second init,
  // which lets RC4 set its key length in between. The context keeps its own reference to the
  // cipher, so `type` may be freed on return.
  static Cipher start_cipher(const char* name) {
    const CipherType type(EVP_CIPHER_fetch(nullptr, name, nullptr));
    Cipher cipher(EVP_CIPHER_CTX_new());
    if (type == nullptr || cipher == nullptr) throw std::runtime_error(take_openssl_errors(name));
    check(EVP_CipherInit_ex2(cipher.get(), type.get(), nullptr, nullptr, -1, nullptr), name);
    return cipher;
  }

  Digest digest_;
  std::string digest_bytes_;
  Cipher rc4_;
  Cipher aes_;
};

}  // namespace

std::shared_ptr<QPDFCryptoImpl> make_openssl_crypto() { return std::make_shared<OpensslCrypto>(); }

}  // namespace qv::utils::pdf
