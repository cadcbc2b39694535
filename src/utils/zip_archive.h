// ZIP archives. Writing: members compressed with deflate, stamped with the time of writing, the
// whole archive written to a temporary file beside the destination and renamed into place, so a
// failure never leaves a truncated archive or destroys an older one; built in memory, or
// streamed with each member compressed to disk as it is given. Also the one rule that makes a
// member name safe. Reading: an archive from outside, entry by entry within bounds.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/unique_fd.h"

struct z_stream_s;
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

// An archive written member by member in bounded memory: each member is compressed into the
// archive's temporary file as soon as it is given, its directory record goes to an unlinked
// spool file, and `finish` appends the directory (in the ZIP64 form once the archive needs it)
// and renames the file to its path. Memory holds only an index of the members' names, 16 bytes
// a slot. Dropped unfinished, it leaves nothing behind. Not for use from two threads at once.
class ZipStream {
 public:
  // Creates the parent folders of `path` and a temporary file beside it; throws
  // std::runtime_error when it cannot.
  explicit ZipStream(std::filesystem::path path);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // The next member, dated when the stream was opened. Throws std::invalid_argument for a name
  // check_member_name refuses, std::runtime_error for a name already added or a failed write.
  void add(const std::string& name, std::string_view data);
  // Whether a member of that name was added.
  bool has(const std::string& name) const;
  // A member whose bytes arrive in pieces while other members are added: `collect` opens it,
  // `append` adds to it (to a spool file), and `add_collected` makes it the next member.
  std::size_t collect();
  void append(std::size_t collected, std::string_view piece);
  void add_collected(std::size_t collected, const std::string& name);

  // Writes the archive's directory (at least one member) and renames it to `path`. Throws
  // std::runtime_error on a failure, leaving whatever stood at `path`.
  void finish();

 private:
  struct Spool {
    UniqueFd fd;
    uint64_t size = 0;
  };
  struct NameSlot {
    uint64_t hash = 0;
    uint64_t record = 0;  // 1 + the place of the member's record in the directory; 0: free
  };
  struct DeflateEnd {
    void operator()(z_stream_s* stream) const;
  };
  std::size_t open_spool();
  void write_to(std::size_t spool, std::string_view data);
  void write_archive(std::string_view bytes);
  // Compresses the member's `size` bytes, handed over by `next` in pieces (empty at the end).
  template <typename Next>
  void add_deflated(const std::string& name, uint64_t size, Next&& next);
  std::string recorded_name(uint64_t record) const;
  void remember(uint64_t hash, uint64_t record);

  std::filesystem::path path_;
  std::string temp_;  // the archive's own name until it is finished
  UniqueFd archive_;  // open until finished
  uint64_t written_ = 0;
  uint16_t dos_time_ = 0;
  uint16_t dos_date_ = 0;
  uint64_t members_ = 0;
  std::deque<Spool> spools_;  // the first holds the directory records
  std::vector<NameSlot> names_;
  std::unique_ptr<z_stream_s, DeflateEnd> deflate_;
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
  // An archive held in memory (a download), read from a copy the reader keeps; throws
  // ZipReadError like the constructor.
  static std::unique_ptr<ZipReader> from_bytes(std::string bytes);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  bool has(const std::string& name) const;
  // The number of entries the archive's directory lists.
  uint64_t entry_count() const;
  // The entries in the directory's order, each with the sizes it declares; names decoded as
  // UTF-8 when the entry is flagged so, else from CP437.
  struct EntryInfo {
    std::string name;
    uint64_t size = 0;        // uncompressed
    uint64_t compressed = 0;  // as stored
    uint64_t index = 0;       // the entry's place in the directory, for open_index
  };
  std::vector<EntryInfo> entries() const;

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
  // The entry at that place of the directory, with the bounds of open (names may repeat).
  Entry open_index(uint64_t index, uint64_t max_bytes) const;
  // The whole entry, with the bounds of open.
  std::string read(const std::string& name, uint64_t max_bytes) const;

 private:
  ZipReader() = default;
  std::string bytes_;  // the archive's bytes, for one read from memory
  zip_t* archive_ = nullptr;
};

// A name part made from outside text (a tax ID, an invoice number): surrounding white space
// removed, every run of characters other than ASCII letters, digits,
// ".", "_" and "-" made one "_", "_" trimmed at both ends; `fallback` when nothing remains.
std::string safe_member_name(std::string_view raw, std::string_view fallback);

}  // namespace qv::utils
