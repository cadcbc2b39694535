#include "shell/diagnostics.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "config/app_data.h"
#include "utils/atomic_file.h"
#include "utils/log_files.h"
#include "utils/logging.h"
#include "utils/unique_fd.h"

namespace qv::shell {
namespace {

std::string local_timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()) %
                std::chrono::seconds(1);
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (micros.count() != 0) text += fmt::format(".{:06}", micros.count());
  return text;
}

}  // namespace

std::filesystem::path trail_folder() {
  // The trail lives with the instance's own files, so two instances never share one.
  try {
    const std::filesystem::path logs = config::get_app_data_dir() / "logs";
    utils::create_private_directories(logs);
    // A read-only data folder keeps its trail in the temporary folder.
    if (::access(logs.c_str(), W_OK) == 0) return logs;
  } catch (const std::exception&) {
    // The shared folders below take the trail.
  }
  const char* temp = std::getenv("TEMP");
  if (temp != nullptr && *temp != '\0') return temp;
  // The system's temporary folder ($TMPDIR, else /tmp), never the folder the user started in.
  std::error_code error;
  std::filesystem::path system_temp = std::filesystem::temp_directory_path(error);
  if (!error) return system_temp;
  return std::filesystem::current_path(error);
}

void diag(std::string_view message) {
  try {
    std::string line = "[" + local_timestamp() + "] " + std::string(message) + "\n";
    utils::UniqueFd fd = utils::open_trail_file(trail_folder() / DIAG_LOG_NAME);
    if (!fd.valid()) return;
    ssize_t written = ::write(fd.get(), line.data(), line.size());
    (void)written;
  } catch (...) {
    // The line is lost; the start goes on.
  }
}

namespace {

// --token or a prefix of it that the hub's option parser takes for it ("--tok").
bool token_option(const std::string& arg) {
  return arg.size() >= 3 && std::string_view("--token").substr(0, arg.size()) == arg;
}

}  // namespace

std::string printable_args(const std::vector<std::string>& args) {
  std::string out = "[";
  bool hide_next = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string shown = args[i];
    if (hide_next) {
      shown = "***";
      hide_next = false;
    } else if (token_option(shown)) {
      hide_next = true;
    } else if (const std::size_t eq = shown.find('=');
               eq != std::string::npos && token_option(shown.substr(0, eq))) {
      shown = shown.substr(0, eq) + "=***";
    }
    if (i > 0) out += ", ";
    out += "'" + shown + "'";
  }
  return out + "]";
}

void start_trail(const std::vector<std::string>& args) {
  // The trail is appended line by line; each start keeps it within the log file's bound.
  const std::filesystem::path trail = trail_folder() / DIAG_LOG_NAME;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(trail, error);
  if (!error && size > utils::LOG_FILE_MAX_BYTES) {
    utils::rotate_log_files(trail, utils::LOG_FILES_KEPT);
  }
  diag(std::string(60, '='));
  diag("Quorvanta Divuvaz starting");
  diag("sys.argv=" + printable_args(args));
  diag("cwd=" + std::filesystem::current_path(error).string());
  try {
    utils::add_log_file(trail_folder() / LOG_FILE_NAME);
  } catch (const std::exception&) {
    // Console logging only.
  }
}

std::shared_ptr<spdlog::logger> entry_logger() { return utils::get_logger("__main__"); }

}  // namespace qv::shell
