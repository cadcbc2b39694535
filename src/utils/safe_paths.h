// Whether a path that comes from outside the program (the page, an agent, a stored row) lies
// inside a folder the program allows for it, and the one bounded read of a file named by such a
// path. Every such check and read goes through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace qv::utils {

// A file refused by read_regular_file: not a regular file, or larger than its limit.
class FileRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FileRefused unless `path` names a regular file, opened without following a symbolic
// link at its end and without blocking (so a FIFO, a device or a link is refused at once);
// std::system_error when it cannot be opened (ENOENT when it is missing).
void check_regular_file(const std::filesystem::path& path);
// The same check, and FileRefused as well when the file holds more than `max_bytes`: for a file
// that a library reads itself (a database, a backup stream).
void check_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// The bytes of the regular file at `path` when it holds at most `max_bytes`. The file is opened
// without following a symbolic link at its end and without blocking, and checked before anything
// is read, so a FIFO, a device or a link is refused at once. Throws FileRefused for a file that
// is not a regular one or is over the limit, std::system_error for one that cannot be opened or
// read (ENOENT when it is missing).
std::string read_regular_file(const std::filesystem::path& path, std::uintmax_t max_bytes);

// `path` made absolute, with ".", ".." and the symbolic links of its existing part resolved and
// no trailing separator, when that is `root` (resolved the same way) or lies below it; none for
// an empty path or root and for anything outside. The path itself need not exist yet.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

}  // namespace qv::utils
