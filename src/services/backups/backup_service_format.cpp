// The ".qvb" file: 4-byte little-endian version, 16-byte salt, 12-byte nonce, then one gzip
// member (level 9) of the database encrypted by AES-256-GCM with its 16-byte tag appended.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "services/backups/backup_service.h"
#include "utils/atomic_file.h"
#include "utils/pkcs12.h"
#include "utils/unique_fd.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

constexpr size_t SALT_SIZE = 16;
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;
constexpr size_t HEADER_SIZE = 4 + SALT_SIZE + NONCE_SIZE;
constexpr size_t CHUNK = 1 << 20;

// Fills the buffer from the source; 0 at its end.
using Reader = std::function<size_t(char* buffer, size_t size)>;
using Writer = std::function<void(std::string_view bytes)>;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

Cipher gcm(bool encrypt, std::string_view key, std::string_view nonce) {
  Cipher ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  const bool ok =
      ctx &&
      (encrypt
           ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
           : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE),
                          nullptr) == 1 &&
      (encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv)
               : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv)) == 1;
  if (!ok) throw std::runtime_error(utils::take_openssl_errors("cannot set up AES-256-GCM"));
  return ctx;
}

std::string cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in) {
  std::string out(in.size(), '\0');
  int written = 0;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const int rc = encrypt ? EVP_EncryptUpdate(ctx, dst, &written, src, static_cast<int>(in.size()))
                         : EVP_DecryptUpdate(ctx, dst, &written, src, static_cast<int>(in.size()));
  if (rc != 1) throw std::runtime_error(utils::take_openssl_errors("AES-256-GCM failed"));
  out.resize(static_cast<size_t>(written));
  return out;
}

// gzip at level 9 of what `read` gives, through GCM, to `write`; then the tag.
void encrypt_stream(std::string_view key, std::string_view salt, std::string_view nonce,
                    const Reader& read, const Writer& write) {
  const uint32_t version = BACKUP_VERSION;
  const char header[4] = {static_cast<char>(version & 0xff), static_cast<char>(version >> 8),
                          static_cast<char>(version >> 16), static_cast<char>(version >> 24)};
  write(std::string_view(header, 4));
  write(salt);
  write(nonce);
  Cipher ctx = gcm(true, key, nonce);
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("cannot start gzip");
  }
  std::unique_ptr<z_stream, decltype(&deflateEnd)> guard(&z, deflateEnd);
  std::string in(CHUNK, '\0');
  std::string out(CHUNK, '\0');
  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    const size_t got = read(in.data(), in.size());
    flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(got);
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip failed");
      const size_t produced = out.size() - z.avail_out;
      if (produced > 0) write(cipher_update(ctx.get(), true, {out.data(), produced}));
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  unsigned char tail[16];
  int written = 0;
  std::array<char, TAG_SIZE> tag{};
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE),
                          tag.data()) != 1) {
    throw std::runtime_error(utils::take_openssl_errors("AES-256-GCM failed"));
  }
  write(std::string_view(tag.data(), tag.size()));
}

struct Header {
  std::string salt;
  std::string nonce;
};

// The version is read before anything else: another one is refused at once.
Header read_header(std::string_view head, uint64_t total_size) {
  if (head.size() < 4) throw std::runtime_error("Backup file too short to hold a version");
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(head[i])); };
  const uint32_t version = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  if (version != BACKUP_VERSION) {
    throw std::runtime_error("Unsupported backup version: " + std::to_string(version));
  }
  if (total_size < HEADER_SIZE + TAG_SIZE) {
    throw std::runtime_error("Backup file too short to hold its salt, nonce and tag");
  }
  return {std::string(head.substr(4, SALT_SIZE)),
          std::string(head.substr(4 + SALT_SIZE, NONCE_SIZE))};
}

// The ciphertext from `read` decrypted to `write`, then the tag checked: on a mismatch the
// caller drops what was written.
void decrypt_stream(std::string_view key, const Header& header, const Reader& read,
                    std::string_view tag, const Writer& write) {
  Cipher ctx = gcm(false, key, header.nonce);
  std::string in(CHUNK, '\0');
  while (const size_t got = read(in.data(), in.size())) {
    write(cipher_update(ctx.get(), false, {in.data(), got}));
  }
  std::string tag_copy(tag);
  unsigned char tail[16];
  int written = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE),
                          tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), tail, &written) != 1) {
    throw std::runtime_error("Backup authentication failed: wrong password or damaged file");
  }
}

// One gzip member to `write`; the member's own file name, if any, is ignored.
void gunzip_stream(const Reader& read, const Writer& write) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("cannot start gunzip");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, inflateEnd);
  std::string in(CHUNK, '\0');
  std::string out(CHUNK, '\0');
  bool ended = false;
  while (const size_t got = read(in.data(), in.size())) {
    if (ended) throw std::runtime_error("Unexpected data after the gzip member");
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(got);
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_BUF_ERROR) break;  // no progress: the next input is needed
      if (rc != Z_OK && rc != Z_STREAM_END) {
        throw std::runtime_error(std::string("Invalid gzip data: ") + (z.msg ? z.msg : "error"));
      }
      write({out.data(), out.size() - z.avail_out});
      ended = rc == Z_STREAM_END;
    } while (!ended && (z.avail_out == 0 || z.avail_in > 0));
    if (ended && z.avail_in > 0) throw std::runtime_error("Unexpected data after the gzip member");
  }
  if (!ended) throw std::runtime_error("Invalid gzip data: truncated");
}

Reader memory_reader(std::string_view data) {
  return [data, offset = size_t{0}](char* buffer, size_t size) mutable {
    const size_t n = std::min(size, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, n);
    offset += n;
    return n;
  };
}

// Reads at most `limit` bytes of the descriptor from where it stands.
Reader fd_reader(int fd, uint64_t limit = UINT64_MAX) {
  return [fd, left = limit](char* buffer, size_t size) mutable -> size_t {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, left));
    size_t total = 0;
    while (total < want) {
      const ssize_t n = ::read(fd, buffer + total, want - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read backup");
      if (n == 0) break;
      total += static_cast<size_t>(n);
    }
    left -= total;
    return total;
  };
}

Writer fd_writer(int fd) {
  return [fd](std::string_view bytes) { utils::write_all(fd, bytes); };
}

utils::UniqueFd open_read(const fs::path& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  return fd;
}

// A new private file beside `near`, named after it; its path.
fs::path private_temporary(const fs::path& near, std::string_view suffix, utils::UniqueFd& fd) {
  std::string name = (near.parent_path() / ("." + near.filename().string() + ".XXXXXX")).string() +
                     std::string(suffix);
  fd.reset(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (!fd.valid()) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create a file beside " + near.string());
  }
  ::fchmod(fd.get(), 0600);
  return name;
}

}  // namespace

std::string BackupService::derive_key(std::string_view salt) const {
  if (password_.empty()) throw std::runtime_error("No backup password is set");
  const std::string secret = std::string(BACKUP_KDF_PREFIX) + password_;
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), BACKUP_KDF_ITERATIONS, EVP_sha256(),
                        static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    throw std::runtime_error(utils::take_openssl_errors("key derivation failed"));
  }
  return key;
}

std::string BackupService::encrypt_backup(std::string_view data) const {
  const std::string salt = utils::secure_random_bytes(SALT_SIZE);
  const std::string key = derive_key(salt);
  std::string out;
  encrypt_stream(key, salt, utils::secure_random_bytes(NONCE_SIZE), memory_reader(data),
                 [&](std::string_view bytes) { out.append(bytes); });
  return out;
}

std::string BackupService::decrypt_backup(std::string_view encrypted) const {
  const Header header = read_header(encrypted.substr(0, HEADER_SIZE), encrypted.size());
  const std::string key = derive_key(header.salt);
  std::string compressed;
  decrypt_stream(
      key, header,
      memory_reader(encrypted.substr(HEADER_SIZE, encrypted.size() - HEADER_SIZE - TAG_SIZE)),
      encrypted.substr(encrypted.size() - TAG_SIZE),
      [&](std::string_view bytes) { compressed.append(bytes); });
  std::string out;
  gunzip_stream(memory_reader(compressed), [&](std::string_view bytes) { out.append(bytes); });
  return out;
}

void BackupService::encrypt_file(const fs::path& source, int out_fd) const {
  const std::string salt = utils::secure_random_bytes(SALT_SIZE);
  const std::string key = derive_key(salt);
  utils::UniqueFd in = open_read(source);
  encrypt_stream(key, salt, utils::secure_random_bytes(NONCE_SIZE), fd_reader(in.get()),
                 fd_writer(out_fd));
}

void BackupService::decrypt_file(const fs::path& source, int out_fd,
                                 const fs::path& work_dir) const {
  utils::UniqueFd in = open_read(source);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("Not a backup file: " + source.filename().string());
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  std::string head(HEADER_SIZE, '\0');
  head.resize(fd_reader(in.get(), HEADER_SIZE)(head.data(), HEADER_SIZE));
  const Header header = read_header(head, size);
  const std::string key = derive_key(header.salt);
  std::string tag(TAG_SIZE, '\0');
  if (::pread(in.get(), tag.data(), TAG_SIZE, static_cast<off_t>(size - TAG_SIZE)) !=
      static_cast<ssize_t>(TAG_SIZE)) {
    throw std::runtime_error("cannot read the backup's tag");
  }

  // The compressed payload is authenticated whole before a byte of it is decompressed.
  utils::UniqueFd gz;
  const fs::path gz_path = private_temporary(work_dir / "restore", ".gz", gz);
  try {
    decrypt_stream(key, header, fd_reader(in.get(), size - HEADER_SIZE - TAG_SIZE), tag,
                   fd_writer(gz.get()));
    if (::lseek(gz.get(), 0, SEEK_SET) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot rewind");
    }
    gunzip_stream(fd_reader(gz.get()), fd_writer(out_fd));
  } catch (...) {
    ::unlink(gz_path.c_str());
    throw;
  }
  ::unlink(gz_path.c_str());
}

fs::path BackupService::private_file_beside(const fs::path& near, std::string_view suffix,
                                            utils::UniqueFd& fd) {
  return private_temporary(near, suffix, fd);
}

}  // namespace qv::services
