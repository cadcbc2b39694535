/*
 * Derives one lock path for a file however it is reached, and examines what lies at a path before
 * it is relied on. lock_identity resolves links and lock_file appends the suffix to that result;
 * open_lock_file opens the path it is given and applies the same check as unusable_file, but to
 * the opened descriptor. Refusals carry a cause and an advice, which the text methods join with
 * the path.
 */
#include "utils/lock_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qv::utils {

namespace fs = std::filesystem;

namespace {

FileIdentity identity_of(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

fs::path lock_identity(const fs::path& path) {
  std::error_code error;
  // weakly_canonical can leave a relative path relative when nothing of it exists, so it is
  // anchored to the working directory first.
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
  // "/data/store/" becomes "/data/store", so a suffix lands beside the folder rather than inside
  // it; "/" has no relative part and stays.
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

fs::path lock_file(const fs::path& path, std::string_view suffix) {
  return lock_identity(path).native() + std::string(suffix);
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return identity_of(info);
}

std::optional<FileIdentity> file_identity(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return identity_of(info);
}

std::string LinkedFile::text(const fs::path& path) const {
  return path.string() + ": " + cause + ". " + advice + ".";
}

std::optional<LinkedFile> linked_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink <= 1) {
    return std::nullopt;
  }
  return LinkedFile{
      "the database has " + std::to_string(info.st_nlink) +
          " names on the disk (a hard link to it), and each name would keep records of its own",
      "Close every program that uses it and remove every other name of the file, so that only "
      "this one is left; where a second copy is wanted, copy the file, never link it"};
}

namespace {

constexpr std::string_view UNUSABLE_ADVICE =
    "Close every program that uses this data folder, move it aside (the program makes the file "
    "again), then start again";

// What `info` (of `path`, links not followed) is when it is no regular file of this user.
std::optional<UnusableFile> unusable(const fs::path& path, const struct stat& info) {
  std::string cause;
  if (S_ISLNK(info.st_mode)) {
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    cause = "it is a link to " + target.string() +
            (fs::exists(fs::status(path, error)) ? "" : ", which does not exist") +
            ", not a regular file";
  } else if (S_ISDIR(info.st_mode)) {
    cause = "it is a folder, not a regular file";
  } else if (S_ISFIFO(info.st_mode)) {
    cause = "it is a FIFO (a named pipe), not a regular file";
  } else if (!S_ISREG(info.st_mode)) {
    cause = "it is not a regular file";
  } else if (info.st_uid != ::geteuid()) {
    cause = "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  } else {
    return std::nullopt;
  }
  return UnusableFile{std::move(cause), std::string(UNUSABLE_ADVICE)};
}

}  // namespace

std::string UnusableFile::text(const fs::path& path) const {
  return path.string() + ": " + cause + ". " + advice + ".";
}

std::optional<UnusableFile> unusable_file(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return unusable(path, info);
}

// The base is initialised before the members, so text() reads both arguments before they are moved
// from.
UnusableLockFile::UnusableLockFile(fs::path path_, UnusableFile why_)
    : std::runtime_error(why_.text(path_)), path(std::move(path_)), why(std::move(why_)) {}

int open_lock_file(const fs::path& path, int flags) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO with no other end
  // from holding the caller.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  struct stat info {};
  if (fd < 0) {
    // The lstat in unusable_file may overwrite errno, and the caller needs the reason open failed.
    const int error = errno;
    if (std::optional<UnusableFile> why = unusable_file(path)) throw UnusableLockFile(path, *why);
    errno = error;
    return fd;
  }
  std::optional<UnusableFile> why;
  // Judged by descriptor, so the answer is about the file opened even if the name has since been
  // given to another.
  if (::fstat(fd, &info) == 0) why = unusable(path, info);
  // The descriptor is a bare int with no owner, so it has to be closed before the throw.
  if (why) {
    ::close(fd);
    throw UnusableLockFile(path, *why);
  }
  return fd;
}

}  // namespace qv::utils
