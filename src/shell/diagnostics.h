// The start-up trail: the diagnostics file quorvanta_react_diag.log and the log file
// quorvanta_react.log, both in the trail folder (trail_folder below), and the
// entry's logger "__main__".
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace qv::shell {

inline constexpr std::string_view DIAG_LOG_NAME = "quorvanta_react_diag.log";
inline constexpr std::string_view LOG_FILE_NAME = "quorvanta_react.log";

// The logs folder of the application data folder (config::get_app_data_dir); where that
// cannot be made or written, $TEMP when set, else the system's temporary folder. Evaluated at
// each call.
std::filesystem::path trail_folder();

// Appends "[<local ISO time>] <message>" to the diagnostics file (utils::open_trail_file, so a
// file of another user or a FIFO in its place gives a per-user one); every failure is
// swallowed.
void diag(std::string_view message);

// The command line as the diagnostics file records it: the value of --token (and of
// --token=...) replaced by "***".
std::string printable_args(const std::vector<std::string>& args);

// The start banner lines, then the log file added to every logger (left out silently when it
// cannot be opened).
void start_trail(const std::vector<std::string>& args);

std::shared_ptr<spdlog::logger> entry_logger();

}  // namespace qv::shell
