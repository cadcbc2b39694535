/*
 * Writes ZIP archives, either whole in memory through libzip or as a stream that lays out its own
 * records over zlib, and reads them through libzip under size limits. A stream writes each member
 * to a temporary file beside the target, keeps the matching directory records in a spool, and
 * finish() appends that spool and the end records before renaming the file into place. Members
 * that arrive in pieces are first gathered with collect() and append(), then written by
 * add_collected(). Both writers pass names through check_member_name. The reader hands out entries
 * that count their bytes against the size they declare.
 */
#include "utils/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "utils/atomic_file.h"
#include "utils/clock.h"
#include "utils/unicode_text.h"

namespace qv::utils {

namespace {

// Drops an archive without writing it, which is what an exception before zip_close needs.
struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

// Explicit ASCII ranges keep the answer independent of the locale, and the bytes of a multi-byte
// UTF-8 character all fall outside them.
bool safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Adds `source` (taken over, also on a failure) as a deflated member dated `stamp`.
void add_member(zip_t* archive, const std::string& name, zip_source_t* source, std::time_t stamp) {
  if (source != nullptr) {
    // libzip owns the source only once zip_file_add succeeds, so a refused name has to free it
    // here before the exception goes on.
    try {
      check_member_name(name);
    } catch (...) {
      zip_source_free(source);
      throw;
    }
  }
  // A null source, left by a failed zip_source_buffer, takes the same error path as a failed add.
  // Without an overwrite flag libzip also refuses a name already in the archive, so duplicate
  // members throw. After a success the source belongs to the archive and must not be freed again.
  const zip_int64_t index =
      source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    if (source != nullptr) zip_source_free(source);
    throw std::runtime_error("the archive member could not be written: " + name);
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(archive, at, stamp, 0) != 0) {
    throw std::runtime_error("the archive member could not be written: " + name);
  }
}

std::time_t stamp_now() { return std::chrono::system_clock::to_time_t(now_utc()); }

[[noreturn]] void fail_path(int error, std::string_view what, const std::filesystem::path& path) {
  throw std::runtime_error(std::string(what) + " " + path.string() + ": " +
                           std::generic_category().message(error));
}

}  // namespace

// Builds the archive inside a growable libzip buffer source and copies the result out. The member
// data is not copied when it is added: libzip reads it during zip_close, so `members` must stay
// unchanged until then.
std::string zip_bytes(const std::vector<ZipMember>& members, std::time_t stamp) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw std::runtime_error("the archive could not be created");
  zip_source_keep(buffer.get());  // the archive's reference; ours stays for reading back
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    // A failed open does not take its reference, so the one added by zip_source_keep is dropped
    // here and the unique_ptr drops the other.
    zip_source_free(buffer.get());
    throw std::runtime_error("the archive could not be created");
  }
  for (const ZipMember& member : members) {
    add_member(archive.get(), member.name,
               zip_source_buffer(archive.get(), member.data.data(), member.data.size(), 0), stamp);
  }
  if (zip_close(archive.get()) != 0) throw std::runtime_error("the archive could not be written");
  // A successful zip_close has already freed the archive, and discarding it as well would free it
  // twice. After a failed close the handle is still ours, so the throw above leaves it to
  // ZipDiscard.
  archive.release();  // closed
  zip_stat_t stat;
  if (zip_source_open(buffer.get()) != 0 || zip_source_stat(buffer.get(), &stat) != 0) {
    throw std::runtime_error("the archive could not be read back");
  }
  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), stat.size);
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    throw std::runtime_error("the archive could not be read back");
  }
  return bytes;
}

// The archive is complete in memory before the target is touched, so a refused member leaves an
// existing file as it was, though missing parent folders have been created by then.
void write_zip_atomically(const std::filesystem::path& path,
                          const std::vector<ZipMember>& members) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  write_file_atomically(path, zip_bytes(members, stamp_now()));
}

namespace {

// ZIP record fields are little-endian.
void put16(std::string& out, uint64_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
void put32(std::string& out, uint64_t value) {
  put16(out, value & 0xFFFF);
  put16(out, (value >> 16) & 0xFFFF);
}
void put64(std::string& out, uint64_t value) {
  put32(out, value & 0xFFFFFFFF);
  put32(out, value >> 32);
}

// The largest value of a 32-bit field. In a ZIP record it also marks that the real value stands in
// a 64-bit field, so a value equal to it has to move there too; hence the >= comparisons below.
constexpr uint64_t LIMIT_32 = 0xFFFFFFFF;
// A member this large gets 64-bit sizes in its local header: its compressed size, known only
// once written, could pass 32 bits.
constexpr uint64_t LARGE_MEMBER = 0xFFFF0000;
constexpr uint16_t VERSION_NEEDED = 20;
constexpr uint16_t VERSION_NEEDED_ZIP64 = 45;
constexpr uint16_t MADE_BY_UNIX = 3 << 8;
constexpr uint32_t REGULAR_FILE_ATTRIBUTES = 0100666u << 16;
constexpr uint16_t UTF8_NAME = 1 << 11;
constexpr uint16_t DEFLATED = 8;
constexpr std::size_t PIECE = 64 * 1024;

// Reads exactly `size` bytes or throws; a file that ends early counts as an I/O error (EIO). pread
// leaves the file position alone, so a spool can be read while later writes still land at its end.
void pread_all(int fd, char* data, std::size_t size, uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category());
    done += static_cast<std::size_t>(n);
  }
}

// Overwrites bytes at a given offset without moving the file position, which lets add_deflated
// patch a header and then go on appending.
void pwrite_all(int fd, std::string_view data, uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category());
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void ZipStream::DeflateEnd::operator()(z_stream_s* stream) const {
  deflateEnd(stream);
  delete stream;
}

// The temporary file is created last because the destructor does not run when a constructor
// throws: an earlier failure then leaves no named file behind. The first open_spool() call gives
// spool 0, which holds the directory records.
ZipStream::ZipStream(std::filesystem::path path) : path_(std::move(path)) {
  const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : ".";
  std::filesystem::create_directories(dir);
  // MS-DOS local time, as the archive's members are dated; before 1980 is 1980-01-01.
  const std::time_t stamp = stamp_now();
  std::tm local{};
  ::localtime_r(&stamp, &local);
  if (local.tm_year < 80) {
    dos_date_ = (1 << 5) | 1;
  } else {
    // Seconds are stored in units of two: 13:45:31 becomes 13<<11 | 45<<5 | 15 = 28079 and reads
    // back as 13:45:30. The date packs years since 1980, month and day: 2024-03-15 is 44<<9 | 3<<5
    // | 15 = 22639.
    dos_time_ =
        static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec >> 1));
    dos_date_ = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) |
                                      local.tm_mday);
  }
  open_spool();
  auto* stream = new z_stream_s{};
  // Negative window bits select raw deflate without zlib's header and trailer, the form a ZIP
  // member holds. One stream serves all members and is reset for each.
  if (deflateInit2(stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    // The stream was never initialised, so it is deleted directly instead of going through
    // DeflateEnd.
    delete stream;
    throw std::runtime_error("the archive could not be created: " + path_.string());
  }
  deflate_.reset(stream);
  // The file sits in the target's own folder so that finish() can rename it within one file
  // system. mkostemp replaces the X's in place, after which temp_ holds the real name.
  temp_ = (dir / ("." + path_.filename().string() + ".XXXXXX")).string();
  archive_ = UniqueFd(::mkostemp(temp_.data(), O_CLOEXEC));
  if (!archive_.valid()) fail_path(errno, "cannot create a temporary file beside", path_);
}

ZipStream::~ZipStream() {
  // An invalid descriptor means finish() has renamed or removed the temporary file, so nothing is
  // left to unlink.
  if (!archive_.valid()) return;
  archive_.reset();
  ::unlink(temp_.c_str());
}

// Creates a file and removes its name at once: the data lives as long as the descriptor and
// vanishes even if the process dies. Returns the spool's index, which stays valid because spools
// are only appended.
std::size_t ZipStream::open_spool() {
  const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : ".";
  std::string name = (dir / ("." + path_.filename().string() + ".spool.XXXXXX")).string();
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) fail_path(errno, "cannot create a spool file beside", path_);
  ::unlink(name.c_str());
  spools_.push_back({std::move(fd), 0});
  return spools_.size() - 1;
}

void ZipStream::write_to(std::size_t spool, std::string_view data) {
  if (!archive_.valid()) throw std::logic_error("the archive is finished");
  Spool& target = spools_.at(spool);
  try {
    write_all(target.fd.get(), data);
  } catch (const std::system_error& error) {
    fail_path(error.code().value(), "cannot spool the archive", path_);
  }
  // Counted only after the whole write. For spool 0 this size is also the offset of the next
  // directory record.
  target.size += data.size();
}

// Appends to the archive and keeps written_ equal to the position of the next byte. Member
// offsets, compressed sizes and the directory offset are all taken from that counter.
void ZipStream::write_archive(std::string_view bytes) {
  try {
    write_all(archive_.get(), bytes);
  } catch (const std::system_error& error) {
    fail_path(error.code().value(), "cannot write", path_);
  }
  written_ += bytes.size();
}

// Reads a member's name back from its directory record in spool 0, so that names need not stay in
// memory. The fixed part of a record is 46 bytes, with the name's length as a little-endian 16-bit
// value at byte 28 and the name straight after.
std::string ZipStream::recorded_name(uint64_t record) const {
  char header[46];
  pread_all(spools_.front().fd.get(), header, sizeof header, record);
  const std::size_t length =
      static_cast<unsigned char>(header[28]) |
      (static_cast<std::size_t>(static_cast<unsigned char>(header[29])) << 8);
  std::string name(length, '\0');
  pread_all(spools_.front().fd.get(), name.data(), length, record + sizeof header);
  return name;
}

void ZipStream::remember(uint64_t hash, uint64_t record) {
  // The table stays at most half full, so probing always meets a free slot. 64 slots take 32
  // members; the 33rd doubles them to 128. The size is always a power of two, as the mask below
  // requires. Reinserting the old slots cannot grow the table again, since members_ has not
  // changed.
  if ((members_ + 1) * 2 > names_.size()) {
    std::vector<NameSlot> old(std::max<std::size_t>(64, names_.size() * 2));
    old.swap(names_);
    for (const NameSlot& slot : old) {
      if (slot.record != 0) remember(slot.hash, slot.record - 1);
    }
  }
  std::size_t at = hash & (names_.size() - 1);
  while (names_[at].record != 0) at = (at + 1) & (names_.size() - 1);
  // Records are stored one higher because 0 marks a free slot: the first member's record lies at
  // offset 0 and is kept as 1.
  names_[at] = {hash, record + 1};
}

bool ZipStream::has(const std::string& name) const {
  if (!archive_.valid() || names_.empty()) return false;
  const uint64_t hash = std::hash<std::string_view>{}(name);
  for (std::size_t at = hash & (names_.size() - 1); names_[at].record != 0;
       at = (at + 1) & (names_.size() - 1)) {
    // Different names can share a hash, so a match is confirmed against the name in the spool. The
    // hash comparison comes first to avoid a file read for every slot passed.
    if (names_[at].hash == hash && recorded_name(names_[at].record - 1) == name) return true;
  }
  return false;
}

template <typename Next>
void ZipStream::add_deflated(const std::string& name, uint64_t size, Next&& next) {
  if (!archive_.valid()) throw std::logic_error("the archive is finished");
  check_member_name(name);
  // The name's length has to fit a 16-bit field, and a duplicate is refused before anything is
  // written.
  if (name.size() > 0xFFFF || has(name)) {
    throw std::runtime_error("the archive member could not be written: " + name);
  }
  const bool large = size >= LARGE_MEMBER;
  const bool plain_name = std::all_of(name.begin(), name.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const uint16_t flags = plain_name ? 0 : UTF8_NAME;
  const uint64_t offset = written_;

  std::string local;
  put32(local, 0x04034b50);
  put16(local, large ? VERSION_NEEDED_ZIP64 : VERSION_NEEDED);
  put16(local, flags);
  put16(local, DEFLATED);
  put16(local, dos_time_);
  put16(local, dos_date_);
  put32(local, 0);  // CRC and sizes, written once known
  put32(local, large ? LIMIT_32 : 0);
  put32(local, large ? LIMIT_32 : 0);
  put16(local, name.size());
  // The extra field takes 20 bytes: a 2-byte tag, a 2-byte length of 16 and two 8-byte sizes. They
  // are reserved now because the header cannot grow once data follows it.
  put16(local, large ? 20 : 0);
  local += name;
  if (large) {
    put16(local, 0x0001);
    put16(local, 16);
    put64(local, 0);
    put64(local, 0);
  }
  write_archive(local);

  const uint64_t data_start = written_;
  uLong crc = crc32(0L, Z_NULL, 0);
  deflateReset(deflate_.get());
  std::string out(PIECE, '\0');
  // The empty piece still goes through the loop, since it triggers Z_FINISH and the end of the
  // deflate stream. An empty member therefore gets a valid, short stream.
  for (bool finishing = false; !finishing;) {
    const std::string_view piece = next();
    finishing = piece.empty();
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
    deflate_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    deflate_->avail_in = static_cast<uInt>(piece.size());
    int result = Z_OK;
    do {
      deflate_->next_out = reinterpret_cast<Bytef*>(out.data());
      deflate_->avail_out = static_cast<uInt>(out.size());
      result = deflate(deflate_.get(), finishing ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) {
        throw std::runtime_error("the archive member could not be written: " + name);
      }
      write_archive(std::string_view(out.data(), out.size() - deflate_->avail_out));
    } while (deflate_->avail_out == 0 || (finishing && result != Z_STREAM_END));
  }
  const uint64_t compressed = written_ - data_start;

  std::string known;
  put32(known, crc);
  try {
    if (large) {
      // The CRC stands at byte 14 of the local header, after a 4-byte signature and five 2-byte
      // fields. In a large member the 32-bit sizes behind it keep their marker.
      pwrite_all(archive_.get(), known, offset + 14);
      known.clear();
      put64(known, size);
      put64(known, compressed);
      // The 64-bit sizes follow the 30 fixed bytes, the name and the 4 bytes of tag and length. In
      // the local extra field the uncompressed size comes first, the reverse of the 32-bit fields.
      pwrite_all(archive_.get(), known, offset + 30 + name.size() + 4);
    } else {
      put32(known, compressed);
      put32(known, size);
      pwrite_all(archive_.get(), known, offset + 14);
    }
  } catch (const std::system_error& error) {
    fail_path(error.code().value(), "cannot write", path_);
  }

  std::string extra;
  if (large || offset >= LIMIT_32) {
    put16(extra, 0x0001);
    // Only values whose 32-bit field holds the marker are listed, in a fixed order. A small member
    // that starts beyond 4 GiB carries just its offset (8 bytes), a large one there all three (24
    // bytes).
    put16(extra, (large ? 16 : 0) + (offset >= LIMIT_32 ? 8 : 0));
    if (large) {
      put64(extra, size);
      put64(extra, compressed);
    }
    if (offset >= LIMIT_32) put64(extra, offset);
  }
  const bool zip64 = !extra.empty();
  std::string record;
  put32(record, 0x02014b50);
  put16(record, MADE_BY_UNIX | (zip64 ? VERSION_NEEDED_ZIP64 : VERSION_NEEDED));
  put16(record, zip64 ? VERSION_NEEDED_ZIP64 : VERSION_NEEDED);
  put16(record, flags);
  put16(record, DEFLATED);
  put16(record, dos_time_);
  put16(record, dos_date_);
  put32(record, crc);
  put32(record, large ? LIMIT_32 : compressed);
  put32(record, large ? LIMIT_32 : size);
  put16(record, name.size());
  put16(record, extra.size());
  put16(record, 0);  // comment
  put16(record, 0);  // disk
  put16(record, 0);  // internal attributes
  put32(record, REGULAR_FILE_ATTRIBUTES);
  put32(record, std::min(offset, LIMIT_32));
  record += name;
  record += extra;
  // Taken before write_to enlarges the spool, so it is the start of this record.
  const uint64_t at = spools_.front().size;
  write_to(0, record);
  // Has to come before members_ is raised, because remember() counts the new member itself as
  // members_ + 1.
  remember(std::hash<std::string_view>{}(name), at);
  ++members_;
}

void ZipStream::add(const std::string& name, std::string_view data) {
  std::size_t given = 0;
  add_deflated(name, data.size(), [&]() {
    // Hands out views of the caller's data without copying: 150000 bytes go as 65536, 65536 and
    // 18928, then an empty piece ends the member.
    const std::string_view piece = data.substr(given, std::min(PIECE, data.size() - given));
    given += piece.size();
    return piece;
  });
}

std::size_t ZipStream::collect() { return open_spool(); }

void ZipStream::append(std::size_t collected, std::string_view piece) {
  // Index 0 is the directory spool; member data written there would corrupt the records.
  if (collected == 0) throw std::out_of_range("not a collected member");
  write_to(collected, piece);
}

void ZipStream::add_collected(std::size_t collected, const std::string& name) {
  if (collected == 0) throw std::out_of_range("not a collected member");
  const Spool& spool = spools_.at(collected);
  std::string buffer(PIECE, '\0');
  uint64_t given = 0;
  add_deflated(name, spool.size, [&]() {
    // At the end n is 0, pread_all returns at once and the empty view ends the member. The spool
    // stays open and unchanged afterwards.
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(PIECE, spool.size - given));
    try {
      pread_all(spool.fd.get(), buffer.data(), n, given);
    } catch (const std::system_error& error) {
      fail_path(error.code().value(), "cannot read the spool of", path_);
    }
    given += n;
    return std::string_view(buffer.data(), n);
  });
}

// Completes the archive and puts it in place; adding or appending afterwards throws. An archive
// without members is refused.
void ZipStream::finish() {
  if (!archive_.valid()) throw std::logic_error("the archive is finished");
  if (members_ == 0) throw std::logic_error("an archive needs at least one member");
  const uint64_t directory_offset = written_;
  const Spool& directory = spools_.front();
  std::string buffer(PIECE, '\0');
  for (uint64_t copied = 0; copied < directory.size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<uint64_t>(PIECE, directory.size - copied));
    try {
      pread_all(directory.fd.get(), buffer.data(), n, copied);
    } catch (const std::system_error& error) {
      fail_path(error.code().value(), "cannot read the spool of", path_);
    }
    write_archive(std::string_view(buffer.data(), n));
    copied += n;
  }
  std::string end;
  // The 64-bit end records are needed as soon as one value reaches the marker of its ordinary
  // field: 65535 members, or a directory size or offset of 0xFFFFFFFF.
  if (members_ >= 0xFFFF || directory.size >= LIMIT_32 || directory_offset >= LIMIT_32) {
    const uint64_t zip64_end = written_;
    put32(end, 0x06064b50);
    // The record's length without its first 12 bytes: two 2-byte, two 4-byte and four 8-byte
    // fields make 44.
    put64(end, 44);
    put16(end, MADE_BY_UNIX | VERSION_NEEDED_ZIP64);
    put16(end, VERSION_NEEDED_ZIP64);
    put32(end, 0);
    put32(end, 0);
    put64(end, members_);
    put64(end, members_);
    put64(end, directory.size);
    put64(end, directory_offset);
    put32(end, 0x07064b50);
    put32(end, 0);
    put64(end, zip64_end);
    put32(end, 1);
  }
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, std::min<uint64_t>(members_, 0xFFFF));
  put16(end, std::min<uint64_t>(members_, 0xFFFF));
  put32(end, std::min(directory.size, LIMIT_32));
  put32(end, std::min(directory_offset, LIMIT_32));
  put16(end, 0);
  write_archive(end);
  try {
    // The data is forced to disk before the rename, so that after a crash the target name does not
    // point at a file whose contents were never stored.
    if (::fchmod(archive_.get(), 0600) != 0 || ::fsync(archive_.get()) != 0) {
      fail_path(errno, "cannot write", path_);
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) fail_path(errno, "cannot write", path_);
  } catch (...) {
    // Closing the descriptor also tells the destructor that the temporary file has been dealt
    // with.
    archive_.reset();
    ::unlink(temp_.c_str());
    throw;
  }
  archive_.reset();  // finished
  sync_folder(path_.parent_path());
}

void check_member_name(std::string_view name) {
  const auto refuse = [&](const char* why) {
    throw std::invalid_argument("archive member name " + quoted_prefix(name) + " refused: " + why);
  };
  if (name.empty()) refuse("empty");
  if (name.front() == '/') refuse("absolute");
  for (const char c : name) {
    if (c == '\\') refuse("backslash");
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) refuse("control character");
  }
  std::size_t start = 0;
  // The <= lets a trailing slash yield one last empty part: in "a/" the second part starts at 2,
  // the name's length, and is refused. Directory entries are thus refused too.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") refuse("empty, \".\" or \"..\" part");
    start = end + 1;
  }
}

// Each run of other bytes becomes one underscore, and underscores at both ends are cut: "(Factura
// 12/ab).pdf" gives "Factura_12_ab_.pdf". A real underscore counts as an allowed character and is
// not merged. With nothing left, the fallback is returned as it is.
std::string safe_member_name(std::string_view raw, std::string_view fallback) {
  const std::string stripped = strip(raw);
  std::string name;
  bool in_run = false;
  for (char c : stripped) {
    if (safe_char(c)) {
      name += c;
      in_run = false;
    } else if (!in_run) {
      name += '_';
      in_run = true;
    }
  }
  const std::size_t first = name.find_first_not_of('_');
  if (first == std::string::npos) return std::string(fallback);
  return name.substr(first, name.find_last_not_of('_') - first + 1);
}

ZipReader::ZipReader(const std::filesystem::path& path) {
  int error = 0;
  archive_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive_ == nullptr) {
    zip_error_t detail;
    zip_error_init_with_code(&detail, error);
    // Copied into a string first, because the text belongs to `detail` and goes away with it.
    const std::string message = zip_error_strerror(&detail);
    zip_error_fini(&detail);
    throw ZipReadError("not a readable ZIP archive: " + message);
  }
}

std::unique_ptr<ZipReader> ZipReader::from_bytes(std::string bytes) {
  std::unique_ptr<ZipReader> reader(new ZipReader());
  // The bytes move into the reader before the source is made, since libzip reads them in place.
  // They have to stay at that address until the archive is closed.
  reader->bytes_ = std::move(bytes);
  zip_error_t detail;
  zip_error_init(&detail);
  zip_source_t* source =
      zip_source_buffer_create(reader->bytes_.data(), reader->bytes_.size(), 0, &detail);
  if (source != nullptr) {
    reader->archive_ = zip_open_from_source(source, ZIP_RDONLY, &detail);
    if (reader->archive_ == nullptr) zip_source_free(source);
  }
  if (reader->archive_ == nullptr) {
    const std::string message = zip_error_strerror(&detail);
    zip_error_fini(&detail);
    throw ZipReadError("not a readable ZIP archive: " + message);
  }
  zip_error_fini(&detail);
  return reader;
}

ZipReader::~ZipReader() {
  // Discarding closes a reader without any attempt to write.
  if (archive_ != nullptr) zip_discard(archive_);
}

bool ZipReader::has(const std::string& name) const {
  return zip_name_locate(archive_, name.c_str(), 0) >= 0;
}

uint64_t ZipReader::entry_count() const {
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

std::vector<ZipReader::EntryInfo> ZipReader::entries() const {
  std::vector<EntryInfo> list;
  const uint64_t count = entry_count();
  for (uint64_t index = 0; index < count; ++index) {
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_STRICT, &info) != 0 ||
        (info.valid & ZIP_STAT_NAME) == 0) {
      // Entries that cannot be described are left out, so a position in the list can differ from
      // the archive's index; `index` is kept for open_index. A size of 0 can also mean that the
      // size is unknown.
      continue;
    }
    list.push_back({info.name, (info.valid & ZIP_STAT_SIZE) != 0 ? info.size : 0,
                    (info.valid & ZIP_STAT_COMP_SIZE) != 0 ? info.comp_size : 0, index});
  }
  return list;
}

ZipReader::Entry ZipReader::open(const std::string& name, uint64_t max_bytes) const {
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat(archive_, name.c_str(), 0, &info) != 0 || (info.valid & ZIP_STAT_SIZE) == 0) {
    throw ZipReadError("the archive has no entry " + name);
  }
  // This checks only the size the archive declares; Entry::read holds the actual data to it.
  if (info.size > max_bytes) throw ZipReadError("the archive entry " + name + " is too large");
  zip_file_t* file = zip_fopen(archive_, name.c_str(), 0);
  if (file == nullptr) {
    throw ZipReadError("the archive entry " + name + " cannot be read: " + zip_strerror(archive_));
  }
  return Entry(file, info.size, name);
}

ZipReader::Entry ZipReader::open_index(uint64_t index, uint64_t max_bytes) const {
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_STRICT, &info) != 0 ||
      (info.valid & ZIP_STAT_SIZE) == 0) {
    throw ZipReadError("the archive has no entry " + std::to_string(index));
  }
  // The name serves only for messages here. Opening goes by index, which picks out one entry even
  // when several share a name.
  const std::string name = (info.valid & ZIP_STAT_NAME) != 0 ? info.name : std::to_string(index);
  if (info.size > max_bytes) throw ZipReadError("the archive entry " + name + " is too large");
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) {
    throw ZipReadError("the archive entry " + name + " cannot be read: " + zip_strerror(archive_));
  }
  return Entry(file, info.size, name);
}

std::string ZipReader::read(const std::string& name, uint64_t max_bytes) const {
  Entry entry = open(name, max_bytes);
  std::string bytes;
  char buffer[65536];
  for (std::size_t got = entry.read(buffer, sizeof buffer); got > 0;
       got = entry.read(buffer, sizeof buffer)) {
    bytes.append(buffer, got);
  }
  return bytes;
}

ZipReader::Entry::Entry(zip_file_t* file, uint64_t declared, std::string name)
    : file_(file), left_(declared), name_(std::move(name)) {}

ZipReader::Entry::Entry(Entry&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      left_(other.left_),
      name_(std::move(other.name_)) {}

ZipReader::Entry::~Entry() {
  if (file_ != nullptr) zip_fclose(file_);
}

std::size_t ZipReader::Entry::read(char* buffer, std::size_t size) {
  // One byte past the declared size is asked for, so an entry that holds more is caught.
  const uint64_t want = std::min<uint64_t>(size, left_ + 1);
  const zip_int64_t got = zip_fread(file_, buffer, want);
  if (got < 0) {
    throw ZipReadError("the archive entry " + name_ + " is damaged: " + zip_file_strerror(file_));
  }
  if (static_cast<uint64_t>(got) > left_) {
    throw ZipReadError("the archive entry " + name_ + " holds more than it declares");
  }
  left_ -= static_cast<uint64_t>(got);
  return static_cast<std::size_t>(got);
}

}  // namespace qv::utils
