/*
 * Wraps OpenSSL's C calls so that results come back as owning pointers or strings and OpenSSL's
 * failures as CryptoError carrying the queued error texts. Credentials loaded by path pass through
 * a small process-wide cache, which checks the file's identity and a salted password hash before
 * it reuses a decoded result. On a miss the file is read within a size limit, decoded and kept.
 * The encoders write to a memory buffer or to one OpenSSL allocates, then copy the bytes out
 * before it is freed.
 */
#include "utils/pkcs12.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <system_error>

#include "utils/safe_paths.h"

namespace qv::utils {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

struct Pkcs12Free {
  void operator()(PKCS12* p12) const { PKCS12_free(p12); }
};

Bio memory_bio() {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) throw CryptoError(take_openssl_errors("could not allocate a memory buffer"));
  return bio;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the bytes are copied while it still lives.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void PrivateKeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }
void CertificateFree::operator()(x509_st* cert) const { X509_free(cert); }

std::string take_openssl_errors(std::string_view fallback) {
  std::string text;
  // ERR_get_error removes the oldest entry and answers 0 once the queue is empty, so the texts
  // join in the order the errors were raised.
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string part = reason ? reason : "error:" + std::to_string(code);
    if (!text.empty()) text += "; ";
    text += part;
  }
  return text.empty() ? std::string(fallback) : text;
}

void load_crypto_providers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Loading any provider explicitly switches off the implicit default one, so both go in.
    OSSL_PROVIDER_load(nullptr, "default");
    OSSL_PROVIDER_load(nullptr, "legacy");
    // A provider that failed to load leaves errors queued, which a later failure would otherwise
    // report as its own.
    ERR_clear_error();
  });
}

Pkcs12Contents parse_pkcs12(std::string_view der, const std::string& password) {
  load_crypto_providers();
  // The queue is per thread and outlives calls; emptying it keeps older errors out of the messages
  // thrown below.
  ERR_clear_error();
  // d2i_PKCS12 advances the pointer it is given, so it gets this local one.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS12, Pkcs12Free> p12(
      d2i_PKCS12(nullptr, &bytes, static_cast<long>(der.size())));
  if (!p12) throw CryptoError(take_openssl_errors("not a PKCS#12 file"));
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  const char* pass = password.empty() ? nullptr : password.c_str();
  if (PKCS12_parse(p12.get(), pass, &key, &cert, &ca) != 1) {
    throw CryptoError(take_openssl_errors("could not decode the PKCS#12 file"));
  }
  // From here the key and certificate are freed by their owners, also when a later step throws.
  Pkcs12Contents contents{PrivateKey(key), Certificate(cert), {}};
  for (int i = 0; ca != nullptr && i < sk_X509_num(ca); ++i) {
    contents.ca.emplace_back(sk_X509_value(ca, i));
  }
  // Frees the stack alone: its certificates now belong to `contents.ca`, and freeing them here too
  // would release them twice.
  sk_X509_free(ca);
  // Without a key nothing pairs a certificate with it: the file's first one is its own.
  if (!contents.key && !contents.certificate && !contents.ca.empty()) {
    contents.certificate = std::move(contents.ca.front());
    contents.ca.erase(contents.ca.begin());
  }
  return contents;
}

std::string write_pkcs12(const PrivateKey& key, const Certificate& certificate,
                         const std::string& password, std::string_view friendly_name) {
  load_crypto_providers();
  ERR_clear_error();
  const std::string name(friendly_name);
  // The null stack adds no further certificates. The MAC iteration count of -1 leaves the
  // integrity check out, so that PKCS12_set_mac below can add it with SHA-256.
  std::unique_ptr<PKCS12, Pkcs12Free> p12(PKCS12_create_ex(
      password.c_str(), name.c_str(), key.get(), certificate.get(), nullptr, NID_aes_256_cbc,
      NID_aes_256_cbc, PKCS12_DEFAULT_ITER, -1, 0, nullptr, nullptr));
  if (!p12) throw CryptoError(take_openssl_errors("could not build the PKCS#12 file"));
  if (PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER,
                     EVP_sha256()) != 1) {
    throw CryptoError(take_openssl_errors("could not protect the PKCS#12 file"));
  }
  Bio bio = memory_bio();
  if (i2d_PKCS12_bio(bio.get(), p12.get()) != 1) {
    throw CryptoError(take_openssl_errors("could not encode the PKCS#12 file"));
  }
  return bio_text(bio.get());
}

namespace {

// What tells one state of a file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    throw std::filesystem::filesystem_error("cannot open file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  return {info.st_dev, info.st_ino, info.st_size,
          int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// The contents are shared with callers, so dropping an entry never destroys a credential still in
// use.
struct CredentialEntry {
  std::string path;
  std::string password_hash;
  FileIdentity file;
  std::shared_ptr<const Pkcs12Contents> contents;
};

constexpr std::size_t KEPT_CREDENTIALS = 8;

class CredentialCache {
 public:
  // The lock is held for the lookup and for the insertion but not while the file is read and
  // decoded, so a slow decode does not hold up other callers. Two threads that miss together both
  // decode, and the later one's entry replaces the earlier one's.
  std::shared_ptr<const Pkcs12Contents> load(const std::string& path, const std::string& password) {
    const std::string hash = sha256(salt_ + password);
    // Taken before the file is read: a change in between leaves the older identity kept, so
    // the next call decodes again.
    const FileIdentity file = identity_of(path);
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->path == path && it->password_hash == hash && it->file == file) {
          // splice relinks the node at the front without copying it, which keeps the list in order
          // of use.
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().contents;
        }
      }
    }
    auto contents =
        std::make_shared<const Pkcs12Contents>(parse_pkcs12(read_certificate_file(path), password));
    std::lock_guard lock(mutex_);
    // Leaves at most one entry per path, so a load under another password replaces the earlier
    // one, and alternating two passwords decodes each time.
    entries_.remove_if([&](const CredentialEntry& entry) { return entry.path == path; });
    entries_.push_front({path, hash, file, contents});
    // One entry is added per call, so removing one restores the bound.
    if (entries_.size() > KEPT_CREDENTIALS) entries_.pop_back();
    return contents;
  }

 private:
  // Drawn anew for each process, so a kept hash matches nothing computed outside it.
  const std::string salt_ = secure_random_bytes(32);
  std::mutex mutex_;                    // guards entries_
  std::list<CredentialEntry> entries_;  // most recently used first
};

}  // namespace

std::shared_ptr<const Pkcs12Contents> load_pkcs12_file(const std::string& path,
                                                       const std::string& password) {
  // Built on the first call, which the language makes safe between threads; that call throws if
  // the salt cannot be drawn.
  static CredentialCache cache;
  return cache.load(path, password);
}

std::string read_binary_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("cannot open file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators stop at a read error just as at the end of the file; only bad() tells a
  // truncated read from a complete one.
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read file", path,
                                            std::error_code(EIO, std::generic_category()));
  }
  return data;
}

std::string read_certificate_file(const std::string& path) {
  // Both kinds of failure are rethrown as filesystem_error, so callers catch one type that names
  // the path. A refusal keeps its own text, a system error its code.
  try {
    return read_regular_file(path, CERTIFICATE_FILE_LIMIT);
  } catch (const FileRefused& e) {
    throw std::filesystem::filesystem_error(e.what(), path,
                                            std::make_error_code(std::errc::invalid_argument));
  } catch (const std::system_error& e) {
    throw std::filesystem::filesystem_error("cannot read file", path, e.code());
  }
}

std::string certificate_der(const Certificate& certificate) {
  unsigned char* out = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, and OPENSSL_free must
  // release it.
  int size = i2d_X509(certificate.get(), &out);
  if (size < 0) throw CryptoError(take_openssl_errors("could not encode the certificate"));
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

std::string certificate_pem(const Certificate& certificate) {
  Bio bio = memory_bio();
  if (PEM_write_bio_X509(bio.get(), certificate.get()) != 1) {
    throw CryptoError(take_openssl_errors("could not encode the certificate"));
  }
  return bio_text(bio.get());
}

Certificate certificate_from_pem(std::string_view pem) {
  // The BIO reads `pem` in place without copying, so the text must outlive it. A failed allocation
  // yields a null certificate and meets the same check as unreadable text.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Certificate cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) throw CryptoError(take_openssl_errors("not a PEM certificate"));
  return cert;
}

std::string private_key_traditional_pem(const PrivateKey& key) {
  Bio bio = memory_bio();
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    throw CryptoError(take_openssl_errors("could not encode the private key"));
  }
  return bio_text(bio.get());
}

std::string public_key_info_der(const Certificate& certificate) {
  unsigned char* out = nullptr;
  // The X509_PUBKEY is still the certificate's own and is not freed here; only the encoded buffer
  // is.
  int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate.get()), &out);
  if (size < 0) throw CryptoError(take_openssl_errors("could not encode the public key"));
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return der;
}

std::string sha256(std::string_view data) {
  // Fetched once: the implicit fetch behind EVP_sha256() doubles the cost of a short digest.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, fetched ? fetched : EVP_sha256(),
                 nullptr) != 1) {
    throw CryptoError(take_openssl_errors("SHA-256 failed"));
  }
  return std::string(reinterpret_cast<char*>(digest), size);
}

std::string sha256_hex(std::string_view data) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (const char byte : sha256(data)) {
    // The cast matters where char is signed: a byte above 0x7F would give a negative index. 0xAF
    // becomes "af".
    out += HEX[static_cast<unsigned char>(byte) >> 4];
    out += HEX[static_cast<unsigned char>(byte) & 0x0F];
  }
  return out;
}

std::string secure_random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // Any answer but 1 is a failure and throws, so the zero-filled buffer is never handed back as
  // random bytes.
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) !=
      1) {
    throw CryptoError(take_openssl_errors("the secure random source failed"));
  }
  return bytes;
}

}  // namespace qv::utils
