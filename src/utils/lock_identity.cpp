#include "utils/lock_identity.h"

#include <sys/stat.h>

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
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute.lexically_normal();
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

}  // namespace qv::utils
