/*
 * Encrypts and decrypts small secrets with one key file per account. Both directions load the key
 * through load_key, but only protect_secret may cause the file to be created; unprotect_secret
 * treats its absence as an error. The output is self-describing: a version byte, the nonce, the
 * ciphertext and the tag, in that order, so decryption needs nothing but those bytes and the key
 * file. Failures of the key file, the random source or the cipher surface as
 * SecretProtectionError.
 */
#include "config/secret_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "config/app_data.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/unique_fd.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;

// The last two sizes and the version byte add 29 bytes to every secret (1 + 12 + 16). Changing any
// of them makes existing values or key files unreadable.
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
// First byte of every protected value: the layout below (version, nonce, ciphertext, tag).
constexpr unsigned char FORMAT_VERSION = 1;

// The key in memory, wiped when it goes away.
struct Key {
  std::array<unsigned char, KEY_SIZE> bytes{};
  // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reads errno at the moment of the call, so no other system call may come between the failure and
// this.
std::string errno_text() { return std::generic_category().message(errno); }

fs::path config_home() {
  // XDG's base directories must be absolute; a relative value is ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
    return xdg;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".config";
  }
  if (std::optional<fs::path> home = account_home_dir()) return *home / ".config";
  throw SecretProtectionError("no configuration folder for the secret key (no home folder)");
}

void random_bytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    throw SecretProtectionError("no random bytes available");
  }
}

// Writes a new key to a private temporary file and links it into place; when another thread or
// process got there first, its key wins. The key file never exists half-written.
void create_key_file(const fs::path& path) {
  // The folder must exist before the file can be created in it.
  utils::create_private_directories(path.parent_path());
  Key key;
  random_bytes(key.bytes.data(), key.bytes.size());
  bool created = false;
  try {
    // A false result means the file already exists; the key generated here is then dropped and the
    // caller reads the existing one.
    created = utils::create_file_atomically(
        path, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), KEY_SIZE), 0600);
  } catch (const std::system_error& e) {
    throw SecretProtectionError("cannot create the secret key file: " + e.code().message());
  }
  if (created) {
    utils::get_logger("config.secret_protection")->info("created secret key {}", path.string());
  }
}

// Fills `key` from the file, first creating the file if `create` is set and it does not exist. The
// caller owns the Key, so the bytes are wiped when the caller's object goes out of scope, also
// when this throws.
void load_key(bool create, Key& key) {
  fs::path path = secret_key_path();
  // O_NOFOLLOW makes the open fail when the file name itself is a symbolic link; that error is not
  // ENOENT, so no new key is created for it.
  int fd_value = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_value < 0 && errno == ENOENT && create) {
    create_key_file(path);
    // The key is read back from disk rather than taken from the creation step, since another
    // process may have won the race and its key is the one in force.
    fd_value = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  utils::UniqueFd fd(fd_value);
  if (fd.get() < 0) {
    if (errno == ENOENT) throw SecretProtectionError("the secret key file is missing");
    throw SecretProtectionError("cannot open the secret key file: " + errno_text());
  }
  struct stat info {};
  // Checking the open descriptor, not the path, ensures that the file examined is the file read.
  // Only a regular file of exactly 32 bytes is accepted.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size != static_cast<off_t>(KEY_SIZE)) {
    throw SecretProtectionError("the secret key file is damaged");
  }
  if (::read(fd.get(), key.bytes.data(), KEY_SIZE) != static_cast<ssize_t>(KEY_SIZE)) {
    throw SecretProtectionError("cannot read the secret key file");
  }
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

fs::path secret_key_path() { return config_home() / "quorvanta" / "secret.key"; }

std::string protect_secret(std::string_view plain) {
  Key key;
  load_key(true, key);
  // A 5-byte secret gives 34 bytes: version at 0, nonce at 1 to 12, ciphertext at 13 to 17, tag at
  // 18 to 33.
  std::string out(1 + NONCE_SIZE + plain.size() + TAG_SIZE, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  raw[0] = FORMAT_VERSION;
  unsigned char* nonce = raw + 1;
  unsigned char* cipher = nonce + NONCE_SIZE;
  unsigned char* tag = cipher + plain.size();
  // GCM loses its protection if a nonce repeats under the same key, so each call draws a new one.
  // Equal secrets therefore give different outputs.
  random_bytes(nonce, NONCE_SIZE);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // The order matters: cipher, nonce length, then key and nonce. The update with a null output
  // feeds the version byte in as authenticated but unencrypted data, and the tag can be fetched
  // only after the final step.
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, raw, 1) == 1 &&
            EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes_of(plain),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), cipher + len, &final_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) == 1;
  if (!ok) throw SecretProtectionError("the secret could not be encrypted");
  return out;
}

std::string unprotect_secret(std::string_view protected_bytes) {
  // The length test runs first, so byte 0 exists when it is read and the size subtraction below
  // cannot wrap. An empty secret is exactly 29 bytes long and passes.
  if (protected_bytes.size() < 1 + NONCE_SIZE + TAG_SIZE ||
      static_cast<unsigned char>(protected_bytes[0]) != FORMAT_VERSION) {
    throw SecretProtectionError("the protected secret has an unknown form");
  }
  Key key;
  // No key is created here: a new one could not decrypt an existing value.
  load_key(false, key);
  const unsigned char* raw = bytes_of(protected_bytes);
  const unsigned char* nonce = raw + 1;
  const unsigned char* cipher = nonce + NONCE_SIZE;
  std::size_t cipher_size = protected_bytes.size() - 1 - NONCE_SIZE - TAG_SIZE;
  std::array<unsigned char, TAG_SIZE> tag{};
  std::memcpy(tag.data(), cipher + cipher_size, TAG_SIZE);

  std::string plain(cipher_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  // Mirrors the encryption, including the version byte as authenticated data. The tag must be set
  // before the final step, which is where it is verified; until then the contents of `plain` are
  // unproven.
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, raw, 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              cipher, static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                &final_len) == 1;
  if (!ok) {
    // The updates may already have written decrypted bytes before the tag check failed, so they
    // are wiped before the exception releases the string.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw SecretProtectionError(
        "the protected secret cannot be read with this account's key (another account or "
        "computer, or a changed value)");
  }
  return plain;
}

}  // namespace qv::config
