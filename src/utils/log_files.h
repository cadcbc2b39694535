// The log files' bound: past a size a log file is rotated, and a few older files are kept.
#pragma once

#include <cstdint>
#include <filesystem>

namespace qv::utils {

inline constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 5 * 1024 * 1024;
inline constexpr int LOG_FILES_KEPT = 3;

// Shifts "<file>.1" ... "<file>.<kept - 1>" up by one (the oldest dropped) and renames the file
// to "<file>.1". False when the file itself could not be renamed.
bool rotate_log_files(const std::filesystem::path& file, int kept);

// add_log_file (utils/logging.h) with its own bound: a line that would take the file past
// `max_bytes` first rotates it, keeping `kept` older files.
void add_log_file(const std::filesystem::path& path, std::uintmax_t max_bytes, int kept);

}  // namespace qv::utils
