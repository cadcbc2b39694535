/*
 * Sends the lines of named loggers to standard error and to the log files added. Loggers share one
 * distributing sink, so a file added later also receives lines from loggers already made. A file
 * sink opens the first usable candidate path, counts the bytes it writes and rotates before a line
 * would pass the bound. The registry's mutex covers making loggers and adding files, while each
 * sink locks itself for writing.
 */
#include "utils/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "utils/log_files.h"

namespace qv::utils {
namespace {

// Level names as the program's logs spell them.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // pattern_formatter clones its custom flags when it is cloned itself; with no state to carry
  // over, a new instance will do.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }

 private:
  static std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      case spdlog::level::critical:
        return "CRITICAL";
      default:
        return "NOTSET";
    }
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return formatter;
}

// `path` opened for appending when it is a regular file of ours, made readable by us only.
UniqueFd open_own_regular(const std::filesystem::path& path) {
  // The mode 0600 applies only when the file is created. O_NONBLOCK makes a FIFO without a reader
  // fail at once instead of waiting.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return fd;
  struct stat info {};
  // Checked on the descriptor, so the file tested is the one written to. An existing file with
  // mode 0644 is narrowed to 0600, and is refused if that fails.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)) {
    return UniqueFd();
  }
  return fd;
}

// The first of open_trail_file's candidates that can be used, opened; an invalid descriptor
// when none can.
struct TrailFile {
  UniqueFd fd;
  std::filesystem::path path;
};

TrailFile open_trail_candidate(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> candidates = {path};
  // For "/logs/app.log" and user id 1000 this is "/logs/app-1000.log", so users sharing a folder
  // can have separate files.
  candidates.push_back(
      path.parent_path() /
      (path.stem().string() + "-" + std::to_string(::geteuid()) + path.extension().string()));
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/')
    candidates.push_back(std::filesystem::path(runtime) / path.filename());
  for (const auto& candidate : candidates) {
    if (UniqueFd fd = open_own_regular(candidate); fd.valid()) return {std::move(fd), candidate};
  }
  return {};
}

std::uintmax_t size_of(const UniqueFd& fd) {
  struct stat info {};
  return ::fstat(fd.get(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

// Appends to a file opened by open_trail_file, rotated by size.
class OwnerFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  OwnerFileSink(const std::filesystem::path& path, std::uintmax_t max_bytes, int kept)
      : file_(open_trail_candidate(path)), max_bytes_(max_bytes), kept_(kept) {
    if (!file_.fd.valid()) throw spdlog::spdlog_ex("cannot open log file " + path.string());
    size_ = size_of(file_.fd);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With a bound of 100 and 90 bytes written, a line of 10 still fits and one of 11 rotates. An
    // empty file is not rotated, so a line longer than the bound goes into it as it is.
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    const char* data = line.data();
    std::size_t left = line.size();
    // write() may take only part of the line, so the loop goes on from where it stopped; an error
    // other than EINTR drops the rest.
    while (left > 0) {
      ssize_t n = ::write(file_.fd.get(), data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      size_ += static_cast<std::uintmax_t>(n);
      left -= static_cast<std::size_t>(n);
    }
  }
  // write() hands each line to the system directly, so nothing is held back here.
  void flush_() override {}

 private:
  // Starts the file afresh after the older ones. Where the rename or the new file fails, the
  // lines go on into the file already open.
  void rotate() {
    if (!rotate_log_files(file_.path, kept_)) return;
    // Opens the path chosen at construction, not the candidates again. The old descriptor follows
    // the renamed file, so it can still be written to if this fails.
    if (UniqueFd fresh = open_own_regular(file_.path); fresh.valid()) {
      file_.fd = std::move(fresh);
      size_ = size_of(file_.fd);
    }
  }

  TrailFile file_;
  const std::uintmax_t max_bytes_;
  const int kept_;
  std::uintmax_t size_ = 0;  // of the open file, as far as this sink wrote it
};

struct Registry {
  std::mutex mutex;  // guards loggers created concurrently and the file list
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;

  Registry() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(make_formatter());
    sinks->add_sink(console);
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

bool rotate_log_files(const std::filesystem::path& file, int kept) {
  const auto numbered = [&](int n) { return file.string() + "." + std::to_string(n); };
  ::unlink(numbered(kept).c_str());
  // Counts down so that no rename lands on a file still to be moved: with 3 kept, .2 becomes .3,
  // then .1 becomes .2. Missing files just fail to rename.
  for (int n = kept - 1; n >= 1; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
  return ::rename(file.c_str(), numbered(1).c_str()) == 0;
}

UniqueFd open_trail_file(const std::filesystem::path& path) {
  return open_trail_candidate(path).fd;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // register_logger throws for a name already taken, so the lookup and the registration share one
  // lock.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, reg.sinks);
  logger->set_level(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void add_log_file(const std::filesystem::path& path) {
  add_log_file(path, LOG_FILE_MAX_BYTES, LOG_FILES_KEPT);
}

void add_log_file(const std::filesystem::path& path, std::uintmax_t max_bytes, int kept) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Throws when no candidate opens, before the shared sink is touched.
  auto file = std::make_shared<OwnerFileSink>(path, max_bytes, kept);
  file->set_formatter(make_formatter());
  reg.sinks->add_sink(file);
}

}  // namespace qv::utils
