// ZIP archives. Writing: members compressed with deflate, stamped with the time of writing, the
// whole archive written to a temporary file beside the destination and renamed into place, so a
// failure never leaves a truncated archive or destroys an older one; built in memory, or
// streamed with each member spooled to disk as it is given. Also the one rule that makes a
// member name safe. Reading: an archive from outside, entry by entry within bounds.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/unique_fd.h"

struct zip;
typedef struct zip zip_t;
struct zip_file;

namespace qv::utils {

struct ZipMember {
  std::string name;  // "/" separated, no directory entries
  std::string data;
};

// The archive's bytes; members in the given order, each dated `stamp`. Throws
// std::invalid_argument for a member name check_member_name refuses.
std::string zip_bytes(const std::vector<ZipMember>& members, std::time_t stamp);

// Writes the archive to `path` (its parent folders created); throws std::runtime_error on a
// failure, leaving whatever stood at `path` before.
void write_zip_atomically(const std::filesystem::path& path, const std::vector<ZipMember>& members);

// Every member name of an archive we write passes here: refused (std::invalid_argument) when
// it could land outside the folder it is unpacked into or be read otherwise than it is written:
// empty, absolute, with an empty, "." or ".." part, a backslash or a control character.
void check_member_name(std::string_view name);

// An archive written member by member in bounded memory: each member's bytes go to an unlinked
// spool file as soon as they are given, and `finish` compresses them from there into the
// archive; only the members' names and places stay in memory. Dropped unfinished, it leaves
// nothing behind. Not for use from two threads at once.
class ZipStream {
 public:
  // Creates the parent folders of `path` and a temporary file beside it; throws
  // std::runtime_error when it cannot.
  explicit ZipStream(std::filesystem::path path);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // The next member, dated when the stream was opened.
  void add(const std::string& name, std::string_view data);
  // Whether a member of that name was added.
  bool has(const std::string& name) const;
  // A member whose bytes arrive in pieces while other members are added: `collect` opens it,
  // `append` adds to it, and `add_collected` makes it the next member.
  std::size_t collect();
  void append(std::size_t collected, std::string_view piece);
  void add_collected(std::size_t collected, const std::string& name);

  // Writes the archive (at least one member) and renames it to `path`. Throws
  // std::runtime_error on a failure, leaving whatever stood at `path`.
  void finish();

 private:
  struct Spool {
    UniqueFd fd;
    uint64_t size = 0;
  };
  std::size_t open_spool();
  void write_to(std::size_t spool, std::string_view data);
  void add_range(const std::string& name, std::size_t spool, uint64_t offset, uint64_t size);

  std::filesystem::path path_;
  std::string temp_;          // the archive's own name until it is finished
  zip_t* archive_ = nullptr;  // open until finished
  std::time_t stamp_;
  std::deque<Spool> spools_;  // the first holds the members added whole
};

// An archive that cannot be read, or an entry refused: missing, encrypted, over its bound,
// compressed by an unsupported method or damaged.
class ZipReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An archive from outside, read entry by entry. No entry yields more than its declared size or
// the caller's bound, so a damaged or hostile archive cannot make the reader hold more.
class ZipReader {
 public:
  // Throws ZipReadError when the file is not an archive that can be read.
  explicit ZipReader(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  bool has(const std::string& name) const;

  // One entry read in pieces, in order.
  class Entry {
   public:
    ~Entry();
    Entry(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    // Up to `size` bytes into `buffer`; 0 at the end. Throws ZipReadError when the data is
    // damaged or runs past the declared size.
    std::size_t read(char* buffer, std::size_t size);

   private:
    friend class ZipReader;
    Entry(::zip_file* file, uint64_t declared, std::string name);
    ::zip_file* file_;
    uint64_t left_;  // declared bytes not yet read
    std::string name_;
  };

  // Throws ZipReadError for a missing entry, one whose declared size is over `max_bytes`, or one
  // that cannot be opened.
  Entry open(const std::string& name, uint64_t max_bytes) const;
  // The whole entry, with the bounds of open.
  std::string read(const std::string& name, uint64_t max_bytes) const;

 private:
  zip_t* archive_;
};

// A name part made from outside text (a tax ID, an invoice number): surrounding white space
// removed, every run of characters other than ASCII letters, digits,
// ".", "_" and "-" made one "_", "_" trimmed at both ends; `fallback` when nothing remains.
std::string safe_member_name(std::string_view raw, std::string_view fallback);

}  // namespace qv::utils
