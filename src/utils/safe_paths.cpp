/*
 * Judges paths in two independent ways. resolve_inside works on names: it resolves both paths and
 * compares them, without opening the file. The regular-file functions share open_regular, which
 * opens first and then examines the descriptor, so read_regular_file reads the very file that was
 * checked. Refusals by kind or size are FileRefused, and failed system calls are std::system_error
 * with their errno.
 */
#include "utils/safe_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "utils/unique_fd.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  fs::path result = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  // A trailing separator leaves an empty last element: "/data/" would hold "/", "data" and "", and
  // that "" would match no child. The root "/" has no relative part and stays as it is.
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

}  // namespace

std::optional<fs::path> resolve_inside(const fs::path& path, const fs::path& root) {
  if (path.empty() || root.empty()) return std::nullopt;
  const auto target = resolved(path);
  const auto base = resolved(root);
  if (!target || !base) return std::nullopt;
  // Compared element by element, so "/data-other" is not inside "/data".
  const bool inside =
      std::mismatch(base->begin(), base->end(), target->begin(), target->end()).first ==
      base->end();
  return inside ? target : std::nullopt;
}

namespace {

UniqueFd open_regular(const fs::path& path, struct stat& info) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait until a writer came, before its type
  // could be tested.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) throw FileRefused(path.string() + " is a symbolic link, not a file");
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  if (::fstat(fd.get(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  }
  if (!S_ISREG(info.st_mode)) throw FileRefused(path.string() + " is not a regular file");
  return fd;
}

FileRefused over_limit(const fs::path& path, std::uintmax_t max_bytes) {
  return FileRefused(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
}

}  // namespace

void check_regular_file(const fs::path& path) {
  struct stat info {};
  open_regular(path, info);
}

void check_regular_file(const fs::path& path, std::uintmax_t max_bytes) {
  struct stat info {};
  open_regular(path, info);
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) throw over_limit(path, max_bytes);
}

std::string read_regular_file(const fs::path& path, std::uintmax_t max_bytes) {
  struct stat info {};
  UniqueFd fd = open_regular(path, info);
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) throw over_limit(path, max_bytes);
  // The file may grow after fstat: the read stops one byte past the limit.
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    // A file of exactly max_bytes passes. With a limit of 20000, one full chunk of 16384 goes on
    // and a second, making 32768, throws.
    if (bytes.size() > max_bytes) throw over_limit(path, max_bytes);
  }
  return bytes;
}

}  // namespace qv::utils
