/*
 * Puts finished content under a file name in a single step. Two of the writers build a temporary
 * file through write_temporary and differ in how it takes the name: rename replaces what is there,
 * link refuses to. The writer that takes a callback makes its own temporary file, because the
 * callback works by path. In each of them the flush of the content comes before the name changes
 * and the folder sync after it, and the temporary file shares the folder because neither rename
 * nor link crosses file systems.
 */
#include "utils/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "utils/unique_fd.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error, std::string_view what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.string());
}

// A new private temporary file beside `path`, holding `bytes` with `mode`, flushed to disk and
// closed; its name. Nothing is left behind on failure.
std::string write_temporary(const fs::path& path, std::string_view bytes, mode_t mode) {
  // For "/data/a.txt" the template is "/data/.a.txt.XXXXXX"; mkostemp overwrites the X's in place,
  // so `temp` then holds the real name.
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // O_CREAT | O_EXCL, mode 0600
  if (!fd.valid()) fail(errno, "cannot create a temporary file beside", path);
  try {
    // fchmod sets the mode exactly, whereas a mode given at creation is cut by the umask.
    if (::fchmod(fd.get(), mode) != 0) throw std::system_error(errno, std::generic_category());
    write_all(fd.get(), bytes);
    if (::fsync(fd.get()) != 0) throw std::system_error(errno, std::generic_category());
    // close can report a write error that came late, so its result counts. release gives up
    // ownership first, so the descriptor is not closed a second time.
    if (::close(fd.release()) != 0) throw std::system_error(errno, std::generic_category());
  } catch (const std::system_error& e) {
    fd.reset();
    ::unlink(temp.c_str());
    // The error number comes from the exception, as the unlink above may have changed errno.
    fail(e.code().value(), "cannot write", path);
  }
  return temp;
}

}  // namespace

void write_all(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked: if it takes 4 of 10, the next round offers the other 6.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_folder(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current folder.
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

void write_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  const std::string temp = write_temporary(path, bytes, mode);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Kept before unlink can overwrite errno.
    const int error = errno;
    ::unlink(temp.c_str());
    fail(error, "cannot write", path);
  }
  sync_folder(path.parent_path());
}

void write_through_temporary(const fs::path& path,
                             const std::function<void(const fs::path&)>& write, mode_t mode) {
  // "report.pdf" gives ".report.XXXXXX.pdf"; mkostemps needs the suffix length, here 4, to find
  // the X's.
  const std::string extension = path.extension().string();
  std::string temp =
      (path.parent_path() / ("." + path.stem().string() + ".XXXXXX" + extension)).string();
  UniqueFd fd(::mkostemps(temp.data(), static_cast<int>(extension.size()), O_CLOEXEC));
  if (!fd.valid()) fail(errno, "cannot create a temporary file beside", path);
  fd.reset();
  try {
    write(temp);
    // Opened again by name because `write` may have put a new file there; the mode and the flush
    // must reach the file that is about to be renamed.
    UniqueFd written(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!written.valid() || ::fchmod(written.get(), mode) != 0 || ::fsync(written.get()) != 0) {
      fail(errno, "cannot write", path);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno, "cannot write", path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  sync_folder(path.parent_path());
}

bool create_file_atomically(const fs::path& path, std::string_view bytes, mode_t mode) {
  // The content is complete before the name is tested, and link tests and creates in one step, so
  // no other writer can slip in between.
  const std::string temp = write_temporary(path, bytes, mode);
  // A hard link never replaces an existing name, unlike rename.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int error = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (error == EEXIST) return false;
    fail(error, "cannot create", path);
  }
  sync_folder(path.parent_path());
  return true;
}

fs::path move_aside(const fs::path& path, std::string_view suffix) {
  const std::string base = path.string() + std::string(suffix);
  for (int attempt = 1;; ++attempt) {
    const std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    // RENAME_NOREPLACE makes the test for a free name and the rename one step; EEXIST moves on to
    // the next number and any other error ends the loop.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
      sync_folder(path.parent_path());
      return name;
    }
    if (errno != EEXIST) fail(errno, "cannot move aside", path);
  }
}

void create_private_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Collects the missing folders deepest first. For "/a/b/c" where only "/a" exists the list is c,
  // b, and the loop below runs backwards to make b before c.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(p, ec)) || fs::is_directory(p, ec)) break;
    missing.push_back(p);
    // The root is its own parent, so without this the walk would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have just made the folder, or because "a/b/"
    // and its parent "a/b" name the same one. The check after the loop catches a name that is no
    // folder.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create folder", *it,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("not a folder", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace qv::utils
