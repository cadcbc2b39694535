// The ".qvb" file: 4-byte little-endian version, 16-byte salt, 12-byte nonce, then one gzip
// member encrypted by AES-256-GCM with its 16-byte tag appended. The key is
// PBKDF2-HMAC-SHA256 (100,000 iterations, 32 bytes) of BACKUP_KDF_PREFIX + the password with
// the salt; the GCM nonce is the 12 bytes of the header, with no additional data.
//
// Version 1: the gzip member holds the SQLite database file alone.
// Version 2: the gzip member holds a sequence of members, each
//   u32 little-endian length of the name (1..4096), the name (UTF-8, "/" between folders,
//   relative to the data folder), u64 little-endian length of the content, the content;
// closed by a u32 zero. The first member is "invoices.db", the database; then the files of
// "invoices/local_xml/", "invoices/aeat_xml/" (the signed records and event documents) and
// "keys/" (the issuers' own signing keys, as protected as on disk), each directly in its
// folder; then the documents of BACKUP_DOCUMENT_FILES (the split's archives, e-invoices and
// their signatures, Facturae, received originals, contracts), which backups written before
// they were carried lack. Nothing else may be named.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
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

// The deflate level of a backup: zlib's default. Level 9 searches far longer for matches that a
// compacted database rarely has, and took twice the time of the whole backup for about 3 % less
// size; any level unpacks alike, so every earlier backup still restores.
constexpr int GZIP_LEVEL = 6;

// gzip of what `read` gives, through GCM, to `write`; then the tag.
void encrypt_stream(uint32_t version, std::string_view key, std::string_view salt,
                    std::string_view nonce, const Reader& read, const Writer& write) {
  const char header[4] = {static_cast<char>(version & 0xff), static_cast<char>(version >> 8),
                          static_cast<char>(version >> 16), static_cast<char>(version >> 24)};
  write(std::string_view(header, 4));
  write(salt);
  write(nonce);
  Cipher ctx = gcm(true, key, nonce);
  z_stream z{};
  if (deflateInit2(&z, GZIP_LEVEL, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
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
  uint32_t version;
  std::string salt;
  std::string nonce;
};

// The version is read before anything else: another one is refused at once.
Header read_header(std::string_view head, uint64_t total_size) {
  if (head.size() < 4) throw std::runtime_error("Backup file too short to hold a version");
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(head[i])); };
  const uint32_t version = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  if (version != BACKUP_VERSION_DATABASE_ONLY && version != BACKUP_VERSION) {
    throw std::runtime_error("Unsupported backup version: " + std::to_string(version));
  }
  if (total_size < HEADER_SIZE + TAG_SIZE) {
    throw std::runtime_error("Backup file too short to hold its salt, nonce and tag");
  }
  return {version, std::string(head.substr(4, SALT_SIZE)),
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

constexpr uint32_t MAX_MEMBER_NAME = 4096;

std::string little_endian(uint64_t value, size_t bytes) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

uint64_t from_little_endian(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  return value;
}

// A name of one folder level: no separator, no NUL, neither "." nor "..".
bool plain_name(std::string_view leaf) {
  return !leaf.empty() && leaf.size() <= 255 && leaf != "." && leaf != ".." &&
         leaf.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The name of a file a backup may carry: the database, a file directly in one of the folders
// it carries, or one of the documents it carries.
bool member_name_allowed(std::string_view name) {
  if (name == BACKUP_DATABASE_MEMBER) return true;
  for (const std::string_view folder : BACKUP_FILE_FOLDERS) {
    if (name.size() <= folder.size() + 1 || !name.starts_with(folder) ||
        name[folder.size()] != '/') {
      continue;
    }
    return plain_name(name.substr(folder.size() + 1));
  }
  return carried_document(name) != nullptr;
}

// The members of a version-2 payload, one after the other, as a Reader; a file (other than
// the database) gone since it was listed is left out.
class MembersReader {
 public:
  explicit MembersReader(const std::vector<BackupService::BackupMember>& members)
      : members_(members) {}

  size_t operator()(char* buffer, size_t size) {
    size_t total = 0;
    while (total < size) {
      if (!pending_.empty()) {
        const size_t n = std::min(size - total, pending_.size() - offset_);
        std::memcpy(buffer + total, pending_.data() + offset_, n);
        offset_ += n;
        total += n;
        if (offset_ == pending_.size()) pending_.clear(), offset_ = 0;
        continue;
      }
      if (left_ > 0) {
        const size_t got = fd_reader(fd_.get(), left_)(buffer + total, size - total);
        if (got == 0) throw std::runtime_error("A file changed while it was backed up");
        left_ -= got;
        total += got;
        continue;
      }
      if (!next()) break;
    }
    return total;
  }

 private:
  // The next member's header into pending_; false once the closing mark is out.
  bool next() {
    fd_.reset();
    while (index_ < members_.size()) {
      const BackupService::BackupMember& member = members_[index_++];
      // A file beside the database that became a link or another kind of file since it was
      // listed is left out, never followed or waited on.
      const bool beside = index_ > 1;
      fd_.reset(::open(member.source.c_str(),
                       O_RDONLY | O_CLOEXEC | (beside ? O_NOFOLLOW | O_NONBLOCK : 0)));
      struct stat info {};
      if (!fd_.valid() && (errno == ENOENT || errno == ELOOP) && beside) continue;
      if (!fd_.valid() || ::fstat(fd_.get(), &info) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot read " + member.source.string());
      }
      if (beside && !S_ISREG(info.st_mode)) continue;
      left_ = static_cast<uint64_t>(info.st_size);
      pending_ = little_endian(member.name.size(), 4) + member.name + little_endian(left_, 8);
      return true;
    }
    if (closed_) return false;
    closed_ = true;
    pending_ = little_endian(0, 4);
    return true;
  }

  const std::vector<BackupService::BackupMember>& members_;
  size_t index_ = 0;
  utils::UniqueFd fd_;
  uint64_t left_ = 0;
  std::string pending_;
  size_t offset_ = 0;
  bool closed_ = false;
};

// The most a backup may unpack: its database, each other member, and all of them together.
struct UnpackLimits {
  uint64_t database;
  uint64_t member;
  uint64_t total;
};

// A member's content written so far against its ceiling; over it, the backup is refused.
void check_size(uint64_t size, uint64_t limit, std::string_view name) {
  if (size > limit) {
    throw std::runtime_error("The backup's " + std::string(name) + " is larger than " +
                             std::to_string(limit) + " bytes");
  }
}

// The database member's bytes on their way out, nothing written until its first bytes read as
// a SQLite header: the magic text, a page size that is a power of two from 512 to 65536, and,
// where the header's page count is current, that many pages the size the member declares (a
// version-1 file declares none: then no byte past them). Zeros, or any other bytes, are refused
// once the header is read, before they fill the disk.
class DatabaseHeaderCheck {
 public:
  static constexpr size_t SIZE = 100;

  DatabaseHeaderCheck(Writer out, std::optional<uint64_t> declared)
      : out_(std::move(out)), declared_(declared) {
    if (declared_ && *declared_ < SIZE) refuse();
  }

  void operator()(std::string_view bytes) {
    if (head_.size() < SIZE) {
      const size_t n = std::min(SIZE - head_.size(), bytes.size());
      head_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (head_.size() < SIZE) return;
      check_head();
      pass(head_);
    }
    if (!bytes.empty()) pass(bytes);
  }

  // Throws unless a whole header came.
  void finish() const {
    if (head_.size() < SIZE) refuse();
  }

 private:
  [[noreturn]] static void refuse() {
    throw std::runtime_error("The backup's database is not a SQLite database");
  }

  uint32_t big_endian(size_t at, size_t bytes) const {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(head_[at + i]);
    return value;
  }

  void check_head() {
    constexpr std::string_view MAGIC("SQLite format 3\0", 16);
    if (std::string_view(head_).substr(0, MAGIC.size()) != MAGIC) refuse();
    const uint32_t raw_page = big_endian(16, 2);
    const uint64_t page = raw_page == 1 ? 65536 : raw_page;
    if (page < 512 || page > 65536 || (page & (page - 1)) != 0) refuse();
    // The page count is current when the change counter it was written with is the file's.
    const uint32_t pages = big_endian(28, 4);
    const bool counted = pages > 0 && big_endian(24, 4) == big_endian(92, 4);
    if (counted) limit_ = pages * page;
    if (declared_ && (counted ? *declared_ != limit_ : *declared_ % page != 0)) {
      throw std::runtime_error("The backup's database declares " + std::to_string(*declared_) +
                               " bytes, its header " +
                               (counted ? std::to_string(limit_) + " bytes" : "other pages"));
    }
  }

  void pass(std::string_view bytes) {
    written_ += bytes.size();
    if (written_ > limit_) {
      throw std::runtime_error("The backup's database is larger than its header declares");
    }
    out_(bytes);
  }

  Writer out_;
  std::optional<uint64_t> declared_;
  std::string head_;
  uint64_t limit_ = UINT64_MAX;
  uint64_t written_ = 0;
};

// Reads a version-2 payload as it is decompressed: the database to `database`, every other
// member, when `files_dir` is given, to a new private file under it at its name.
class MembersParser {
 public:
  MembersParser(Writer database, std::optional<fs::path> files_dir, const UnpackLimits& limits,
                bool database_file)
      : database_(std::move(database)),
        files_dir_(std::move(files_dir)),
        limits_(limits),
        database_file_(database_file) {}

  void operator()(std::string_view bytes) {
    while (!bytes.empty()) {
      if (state_ == State::done) throw std::runtime_error("Unexpected data after the last member");
      if (state_ == State::content) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size()));
        if (is_database_) {
          header_ ? (*header_)(bytes.substr(0, n)) : database_(bytes.substr(0, n));
        } else if (file_.valid()) {
          utils::write_all(file_.get(), bytes.substr(0, n));
        }
        left_ -= n;
        bytes.remove_prefix(n);
        if (left_ == 0) end_member();
        continue;
      }
      const size_t n = std::min(want_ - field_.size(), bytes.size());
      field_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (field_.size() == want_) take_field();
    }
  }

  // Throws unless the closing mark was read.
  void finish() const {
    if (state_ != State::done) throw std::runtime_error("The backup's members are truncated");
  }

 private:
  enum class State { name_length, name, size, content, done };

  void take_field() {
    const std::string field = std::exchange(field_, {});
    switch (state_) {
      case State::name_length: {
        const uint64_t length = from_little_endian(field);
        if (length == 0) {
          if (!database_seen_) throw std::runtime_error("The backup holds no database");
          state_ = State::done;
        } else if (length > MAX_MEMBER_NAME) {
          throw std::runtime_error("A backup member's name is too long");
        } else {
          state_ = State::name, want_ = static_cast<size_t>(length);
        }
        break;
      }
      case State::name:
        if (!member_name_allowed(field) || (field == BACKUP_DATABASE_MEMBER) == database_seen_) {
          throw std::runtime_error("Unexpected member in the backup: " + field);
        }
        name_ = field;
        state_ = State::size, want_ = 8;
        break;
      case State::size:
        left_ = from_little_endian(field);
        // Ceilings are checked on the declared size, before a byte of the member is written.
        check_size(left_, member_limit(name_), name_);
        total_ += left_;
        check_size(total_, limits_.total, "content");
        start_member();
        if (left_ == 0) end_member();
        break;
      case State::content:
      case State::done:
        break;
    }
  }

  // The database and the split's archives are bound by the free space; each other document by
  // its kind's ceiling, record files and keys by the member ceiling.
  uint64_t member_limit(std::string_view name) const {
    if (name == BACKUP_DATABASE_MEMBER) return limits_.database;
    const CarriedDocuments* kind = carried_document(name);
    if (!kind) return limits_.member;
    return kind->max_bytes == 0 ? limits_.database : std::min(kind->max_bytes, limits_.database);
  }

  void start_member() {
    state_ = State::content;
    is_database_ = name_ == BACKUP_DATABASE_MEMBER;
    database_seen_ = true;
    if (is_database_) {
      if (database_file_) header_.emplace(database_, left_);
      return;
    }
    // A copy an earlier restore set aside, carried by backups made before they were left out,
    // is no file of the store: it is read past, never placed.
    if (!files_dir_ || is_set_aside_name(fs::path(name_).filename().string())) return;
    const fs::path path = *files_dir_ / name_;
    utils::create_private_directories(path.parent_path());
    file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file_.valid()) {
      throw std::system_error(errno, std::generic_category(), "cannot restore " + name_);
    }
  }

  void end_member() {
    if (is_database_ && header_) header_->finish();
    if (file_.valid() && ::fsync(file_.get()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot restore " + name_);
    }
    file_.reset();
    state_ = State::name_length, want_ = 4;
  }

  Writer database_;
  std::optional<DatabaseHeaderCheck> header_;
  std::optional<fs::path> files_dir_;
  State state_ = State::name_length;
  size_t want_ = 4;
  std::string field_;
  std::string name_;
  uint64_t left_ = 0;
  bool is_database_ = false;
  bool database_seen_ = false;
  utils::UniqueFd file_;
  const UnpackLimits limits_;
  const bool database_file_;
  uint64_t total_ = 0;
};

// The payload of a file of `version`, decompressed: the database to `database` (through
// DatabaseHeaderCheck when `database_file` is set), the other members of a version-2 file to
// `files_dir` when it is given.
void unpack(uint32_t version, const Reader& compressed, const Writer& database,
            const std::optional<fs::path>& files_dir, const UnpackLimits& limits,
            bool database_file) {
  if (version == BACKUP_VERSION_DATABASE_ONLY) {
    uint64_t written = 0;
    std::optional<DatabaseHeaderCheck> header;
    if (database_file) header.emplace(database, std::nullopt);
    gunzip_stream(compressed, [&](std::string_view bytes) {
      written += bytes.size();
      check_size(written, limits.database, BACKUP_DATABASE_MEMBER);
      header ? (*header)(bytes) : database(bytes);
    });
    if (header) header->finish();
    return;
  }
  MembersParser parser(database, files_dir, limits, database_file);
  gunzip_stream(compressed, [&](std::string_view bytes) { parser(bytes); });
  parser.finish();
}

// Without blocking, so a FIFO named as a backup is refused by the caller's check at once.
utils::UniqueFd open_read(const fs::path& path) {
  utils::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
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

// The most a database that declares no size may unpack to: BACKUP_MAX_EXPANSION times the
// backup file of `size` bytes (at least 1 MiB).
uint64_t expansion_ceiling(uint64_t size) {
  return size > UINT64_MAX / BACKUP_MAX_EXPANSION
             ? UINT64_MAX
             : std::max<uint64_t>(size * BACKUP_MAX_EXPANSION, 1 << 20);
}

// What a backup of `version` and `size` bytes may unpack into a folder with `free_bytes`
// available. A version-2 file declares the size of each member before its bytes, and the ones
// written before databases went in compacted, of stores with many deleted rows, compress far
// beyond any ratio: its database is bound by the free space, as are all its members together.
// A version-1 database declares nothing and is also bound by the expansion ceiling.
UnpackLimits limits_for(uint32_t version, uint64_t size, uint64_t free_bytes) {
  const uint64_t database = version == BACKUP_VERSION_DATABASE_ONLY
                                ? std::min(expansion_ceiling(size), free_bytes)
                                : free_bytes;
  return {database, BACKUP_MAX_MEMBER_BYTES, database};
}

uint64_t free_space(const fs::path& folder) {
  std::error_code error;
  const fs::space_info space = fs::space(folder, error);
  return error ? UINT64_MAX : static_cast<uint64_t>(space.available);
}

}  // namespace

const CarriedDocuments* carried_document(std::string_view name) {
  for (const CarriedDocuments& kind : BACKUP_DOCUMENT_FILES) {
    std::string_view rest = name;
    if (!kind.folder.empty()) {
      if (rest.size() <= kind.folder.size() + 1 || !rest.starts_with(kind.folder) ||
          rest[kind.folder.size()] != '/') {
        continue;
      }
      rest.remove_prefix(kind.folder.size() + 1);
    }
    if (kind.nested) {
      bool folders_plain = true;
      size_t depth = 1;
      for (size_t slash = rest.find('/'); folders_plain && slash != std::string_view::npos;
           slash = rest.find('/')) {
        const std::string_view folder = rest.substr(0, slash);
        folders_plain =
            plain_name(folder) && !folder.starts_with(".") && ++depth <= BACKUP_MAX_DEPTH;
        rest.remove_prefix(slash + 1);
      }
      if (!folders_plain) continue;
    }
    if (plain_name(rest) && !rest.starts_with(".") &&
        rest.size() > kind.prefix.size() + kind.suffix.size() && rest.starts_with(kind.prefix) &&
        rest.ends_with(kind.suffix)) {
      return &kind;
    }
  }
  return nullptr;
}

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
  encrypt_stream(BACKUP_VERSION_DATABASE_ONLY, key, salt, utils::secure_random_bytes(NONCE_SIZE),
                 memory_reader(data), [&](std::string_view bytes) { out.append(bytes); });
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
  // Held in memory, which no free space measures: either version keeps to the expansion ceiling.
  unpack(
      header.version, memory_reader(compressed), [&](std::string_view bytes) { out.append(bytes); },
      std::nullopt, limits_for(BACKUP_VERSION_DATABASE_ONLY, encrypted.size(), UINT64_MAX), false);
  return out;
}

void BackupService::encrypt_members(const std::vector<BackupMember>& members, int out_fd) const {
  if (members.empty() || members.front().name != BACKUP_DATABASE_MEMBER) {
    throw std::invalid_argument("A backup starts with its database");
  }
  const std::string salt = utils::secure_random_bytes(SALT_SIZE);
  const std::string key = derive_key(salt);
  MembersReader reader(members);
  encrypt_stream(
      BACKUP_VERSION, key, salt, utils::secure_random_bytes(NONCE_SIZE),
      [&](char* buffer, size_t size) { return reader(buffer, size); }, fd_writer(out_fd));
}

void BackupService::decrypt_file(const fs::path& source, int out_fd, const fs::path& work_dir,
                                 const std::optional<fs::path>& files_dir) const {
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
    unpack(header.version, fd_reader(gz.get()), fd_writer(out_fd), files_dir,
           limits_for(header.version, size, free_space(work_dir)), true);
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
