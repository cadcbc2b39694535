#include "utils/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "utils/atomic_file.h"
#include "utils/clock.h"
#include "utils/unicode_text.h"

namespace qv::utils {

namespace {

struct ZipDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

bool safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Adds `source` (taken over, also on a failure) as a deflated member dated `stamp`.
void add_member(zip_t* archive, const std::string& name, zip_source_t* source, std::time_t stamp) {
  if (source != nullptr) {
    try {
      check_member_name(name);
    } catch (...) {
      zip_source_free(source);
      throw;
    }
  }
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

// A byte range of a spool file, read by libzip when it writes the archive.
struct SpoolRange {
  int fd;
  uint64_t offset;
  uint64_t size;
  std::time_t stamp;
  uint64_t read = 0;
  zip_error_t error;
};

zip_int64_t read_spool_range(void* state, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
  auto* range = static_cast<SpoolRange*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      range->read = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const uint64_t wanted = std::min<uint64_t>(length, range->size - range->read);
      uint64_t done = 0;
      while (done < wanted) {
        const ssize_t n = ::pread(range->fd, static_cast<char*>(data) + done, wanted - done,
                                  static_cast<off_t>(range->offset + range->read + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          zip_error_set(&range->error, ZIP_ER_READ, n < 0 ? errno : EIO);
          return -1;
        }
        done += static_cast<uint64_t>(n);
      }
      range->read += done;
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = range->size;
      stat->mtime = range->stamp;
      stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&range->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&range->error);
      delete range;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&range->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

[[noreturn]] void fail_path(int error, std::string_view what, const std::filesystem::path& path) {
  throw std::runtime_error(std::string(what) + " " + path.string() + ": " +
                           std::generic_category().message(error));
}

}  // namespace

std::string zip_bytes(const std::vector<ZipMember>& members, std::time_t stamp) {
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throw std::runtime_error("the archive could not be created");
  zip_source_keep(buffer.get());  // the archive's reference; ours stays for reading back
  std::unique_ptr<zip_t, ZipDiscard> archive(
      zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(buffer.get());
    throw std::runtime_error("the archive could not be created");
  }
  for (const ZipMember& member : members) {
    add_member(archive.get(), member.name,
               zip_source_buffer(archive.get(), member.data.data(), member.data.size(), 0), stamp);
  }
  if (zip_close(archive.get()) != 0) throw std::runtime_error("the archive could not be written");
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

void write_zip_atomically(const std::filesystem::path& path,
                          const std::vector<ZipMember>& members) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  write_file_atomically(path, zip_bytes(members, stamp_now()));
}

ZipStream::ZipStream(std::filesystem::path path) : path_(std::move(path)), stamp_(stamp_now()) {
  const std::filesystem::path dir = path_.has_parent_path() ? path_.parent_path() : ".";
  std::filesystem::create_directories(dir);
  open_spool();
  temp_ = (dir / ("." + path_.filename().string() + ".XXXXXX")).string();
  UniqueFd made(::mkostemp(temp_.data(), O_CLOEXEC));
  if (!made.valid()) fail_path(errno, "cannot create a temporary file beside", path_);
  made.reset();
  int code = 0;
  // libzip writes its own temporary file when it closes and renames it over this one.
  archive_ = zip_open(temp_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive_ == nullptr) {
    ::unlink(temp_.c_str());
    throw std::runtime_error("the archive could not be created: " + path_.string());
  }
}

ZipStream::~ZipStream() {
  if (archive_ == nullptr) return;
  zip_discard(archive_);
  ::unlink(temp_.c_str());
}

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
  if (archive_ == nullptr) throw std::logic_error("the archive is finished");
  Spool& target = spools_.at(spool);
  try {
    write_all(target.fd.get(), data);
  } catch (const std::system_error& error) {
    fail_path(error.code().value(), "cannot spool the archive", path_);
  }
  target.size += data.size();
}

void ZipStream::add_range(const std::string& name, std::size_t spool, uint64_t offset,
                          uint64_t size) {
  auto* range = new SpoolRange{spools_.at(spool).fd.get(), offset, size, stamp_};
  zip_error_init(&range->error);
  zip_source_t* source = zip_source_function(archive_, read_spool_range, range);
  if (source == nullptr) {
    zip_error_fini(&range->error);
    delete range;
  }
  add_member(archive_, name, source, stamp_);
}

void ZipStream::add(const std::string& name, std::string_view data) {
  const uint64_t offset = spools_.front().size;
  write_to(0, data);
  add_range(name, 0, offset, data.size());
}

bool ZipStream::has(const std::string& name) const {
  return archive_ != nullptr && zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_UTF_8) >= 0;
}

std::size_t ZipStream::collect() { return open_spool(); }

void ZipStream::append(std::size_t collected, std::string_view piece) {
  if (collected == 0) throw std::out_of_range("not a collected member");
  write_to(collected, piece);
}

void ZipStream::add_collected(std::size_t collected, const std::string& name) {
  if (collected == 0) throw std::out_of_range("not a collected member");
  if (archive_ == nullptr) throw std::logic_error("the archive is finished");
  add_range(name, collected, 0, spools_.at(collected).size);
}

void ZipStream::finish() {
  if (archive_ == nullptr) throw std::logic_error("the archive is finished");
  if (zip_get_num_entries(archive_, 0) == 0) {
    throw std::logic_error("an archive needs at least one member");
  }
  if (zip_close(archive_) != 0) {
    throw std::runtime_error("the archive could not be written: " +
                             std::string(zip_strerror(archive_)));
  }
  archive_ = nullptr;  // closed
  try {
    UniqueFd written(::open(temp_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!written.valid() || ::fchmod(written.get(), 0600) != 0 || ::fsync(written.get()) != 0) {
      fail_path(errno, "cannot write", path_);
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) fail_path(errno, "cannot write", path_);
  } catch (...) {
    ::unlink(temp_.c_str());
    throw;
  }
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
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") refuse("empty, \".\" or \"..\" part");
    start = end + 1;
  }
}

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

}  // namespace qv::utils
