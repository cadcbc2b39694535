// Word documents converted to PDF by LibreOffice, run headless without a shell, with a private
// profile and a private output folder, and killed when it runs past its time-out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "utils/text_case.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view NOT_FOUND =
    "LibreOffice not found.\n"
    "\n"
    "Please install LibreOffice:\n"
    "  Ubuntu/Debian: sudo apt-get install libreoffice\n"
    "  Fedora: sudo dnf install libreoffice\n"
    "  macOS: brew install libreoffice";

constexpr const char* CANDIDATES[] = {"libreoffice", "/usr/bin/libreoffice",
                                      "/snap/bin/libreoffice", "/usr/bin/soffice", "soffice"};

bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// Where the command name would be found on the search path, as `which` answers.
std::optional<std::string> on_search_path(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return is_executable_file(fs::path(name)) ? std::optional(std::string(name)) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    if (!folder.empty()) {
      const fs::path candidate = fs::path(folder) / name;
      if (is_executable_file(candidate)) return candidate.string();
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A new folder, readable by its owner only, removed with its contents when this goes away.
class PrivateFolder {
 public:
  explicit PrivateFolder(const fs::path& pattern_prefix) {
    std::string pattern = pattern_prefix.string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create the folder " + pattern + ": " +
                               std::generic_category().message(errno));
    }
    path_ = pattern;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file address of a local path, every byte outside the unreserved characters escaped.
std::string file_url(const fs::path& path) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : fs::absolute(path).string()) {
    const auto byte = static_cast<unsigned char>(c);
    if (utils::is_ascii_letter(c) || utils::is_ascii_digit(c) || c == '/' || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      url += c;
    } else {
      url += '%';
      url += HEX[byte >> 4];
      url += HEX[byte & 0xF];
    }
  }
  return url;
}

struct RunResult {
  bool timed_out = false;
  int status = -1;
  std::string error_output;
};

// Runs the program with the arguments (no shell) in a process group of its own, reading its
// output until it ends; past the time-out the whole group is killed.
RunResult run_program(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::generic_category().message(errno));
  utils::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::generic_category().message(errno));
  utils::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, args.front().c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error("cannot run " + args.front() + ": " +
                             std::generic_category().message(rc));
  out_write.reset();
  err_write.reset();

  RunResult result;
  const Clock::time_point deadline = Clock::now() + timeout;
  utils::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool running = true;
  while (running || out_read.valid() || err_read.valid()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd watched[3];
    int count = 0;
    for (int fd : {out_read.get(), err_read.get()}) {
      if (fd >= 0) watched[count++] = {fd, POLLIN, 0};
    }
    if (running && exited.valid()) watched[count++] = {exited.get(), POLLIN, 0};
    if (count == 0) {  // no process descriptor: the pipes have closed, so wait for the exit
      break;
    }
    if (::poll(watched, static_cast<nfds_t>(count), static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::generic_category().message(errno));
    }
    for (int i = 0; i < count; ++i) {
      if (watched[i].revents == 0) continue;
      if (watched[i].fd == exited.get()) {
        running = false;
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(watched[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        if (watched[i].fd == err_read.get())
          result.error_output.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (watched[i].fd == err_read.get() ? err_read : out_read).reset();
      }
    }
    // Helpers it left running may hold the pipes open: its own exit is what counts.
    if (!running) break;
  }
  // What it wrote before it ended, without waiting for helpers that keep the pipe open.
  if (!result.timed_out && err_read.valid() && ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK) == 0) {
    char chunk[4096];
    for (ssize_t n; (n = ::read(err_read.get(), chunk, sizeof chunk)) > 0;) {
      result.error_output.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The group goes before its leader is reaped, so that its id still names these processes.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

std::optional<std::string> find_libreoffice() {
  for (const char* name : CANDIDATES) {
    if (std::optional<std::string> found = on_search_path(name)) return found;
  }
  return std::nullopt;
}

ConversionResult DocumentService::convert_docx_to_pdf(const fs::path& docx_path,
                                                      const fs::path& pdf_path) const {
  // No Word-to-PDF converter exists on this platform: LibreOffice does the conversion.
  const std::optional<std::string> program =
      options_.libreoffice ? options_.libreoffice() : std::nullopt;
  if (!program) return {false, std::string(NOT_FOUND)};
  const std::string seconds =
      document_layout::general_number(options_.conversion_timeout.count() / 1000.0);
  try {
    const fs::path out_dir =
        pdf_path.parent_path().empty() ? fs::current_path() : pdf_path.parent_path();
    // Its own output folder beside the PDF (so that the result is renamed into place) and its
    // own profile, so that neither another conversion nor the user's LibreOffice interferes.
    const PrivateFolder output(out_dir / ".libreoffice-");
    const PrivateFolder profile(fs::temp_directory_path() / "qv-libreoffice-");
    const RunResult run =
        run_program({*program, "-env:UserInstallation=" + file_url(profile.path()), "--headless",
                     "--convert-to", "pdf", "--outdir", output.path().string(),
                     fs::absolute(docx_path).string()},
                    options_.conversion_timeout);
    if (run.timed_out) {
      return {false, "LibreOffice conversion timed out (" + seconds + " seconds)."};
    }
    if (run.status != 0) {
      return {false, "LibreOffice conversion failed.\n\nError: " + run.error_output};
    }
    const fs::path expected = output.path() / (docx_path.stem().string() + ".pdf");
    std::error_code missing;
    if (!fs::is_regular_file(expected, missing)) {
      return {false, "LibreOffice did not create the expected PDF file.\n\nExpected: " +
                         expected.string()};
    }
    fs::rename(expected, pdf_path);
    return {true, std::nullopt};
  } catch (const std::exception& e) {
    return {false, std::string("Error during conversion: ") + e.what()};
  }
}

}  // namespace qv::services
