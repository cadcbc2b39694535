// The names every lock of a store goes by (the chain lock, the write gate, the conversions' lock,
// the single-instance lock), all made here: a lock file beside the file it guards, in the folder
// every name of that file leads to, and known inside a process by the lock file's identity (its
// device and inode), so every way to reach one file (its real path, a link to it, a link to a
// folder above it, a bind mount of its folder) takes the same lock. A database file with more than
// one name on the disk (a hard link) is refused: SQLite keeps the journal and the log of each name
// apart, so each name would keep a store of its own whatever the locks.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::utils {

// `path` made absolute with every link of the part that exists resolved, the rest normalised as
// written, and no trailing separator. A path that cannot be resolved (a folder above it that
// cannot be searched) is only normalised. Never throws.
std::filesystem::path lock_identity(const std::filesystem::path& path);

// The lock file named `suffix` of the file or folder at `path`: lock_identity(path) followed by
// `suffix`, beside it. Never throws.
std::filesystem::path lock_file(const std::filesystem::path& path, std::string_view suffix);

// What a file is whatever its name: its device and inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file `path` names, links followed; none when it cannot be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// The identity of the file open on `fd`; none when it cannot be examined.
std::optional<FileIdentity> file_identity(int fd);

// Why the database file at `path` is not opened: it has more than one name on the disk.
struct LinkedFile {
  std::string cause;   // "the database has 2 names on the disk (a hard link to it)"
  std::string advice;  // what to do: keep one name; copy the file, never link it
  // "<path>: <cause>. <advice>."
  std::string text(const std::filesystem::path& path) const;
};

// The refusal of a regular file at `path` with more than one name; none for one with a single
// name, a file that does not exist or one that cannot be examined (its open tells why).
std::optional<LinkedFile> linked_file(const std::filesystem::path& path);

// Why the file at a lock's name, or at a name SQLite keeps beside the database, cannot serve:
// what is there instead of a regular file of this user, and what to do.
struct UnusableFile {
  std::string cause;   // "it is a FIFO (a named pipe), not a regular file"
  std::string advice;  // move it aside; the program makes it again
  // "<path>: <cause>. <advice>."
  std::string text(const std::filesystem::path& path) const;
};

// The refusal of what is at `path`, its links not followed: none when nothing is there or it is
// a regular file of this user.
std::optional<UnusableFile> unusable_file(const std::filesystem::path& path);

// A lock file that is not a regular file of this user: a lock on it would lock nothing, or wait
// for ever.
class UnusableLockFile : public std::runtime_error {
 public:
  UnusableLockFile(std::filesystem::path path_, UnusableFile why_);
  std::filesystem::path path;
  UnusableFile why;
};

// Opens the lock file at `path` with `flags` (O_CREAT makes it, private to this user), never
// following a link and never waiting (O_NONBLOCK): the descriptor of a regular file of this user.
// Throws UnusableLockFile when anything else is there; any other failure answers -1 with errno
// set (ENOENT for a missing file opened without O_CREAT).
int open_lock_file(const std::filesystem::path& path, int flags);

}  // namespace qv::utils
