// Named loggers, one per module ("config.secure_config"), all writing the program's line format
// "<time> - <name> - <LEVEL> - <message>" to the console and to the log files that were added.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string>

#include "utils/unique_fd.h"

namespace qv::utils {

// The logger of one module; the same object for the same name.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// A file to append a trail to, in a folder other users may write to (the shared temporary
// folder): `path` when it is, or can be made, a regular file of ours; else the per-user name
// "<stem>-<uid><extension>" beside it; else the file's name in $XDG_RUNTIME_DIR. Each is opened
// without following a link and without blocking (a FIFO or a device in its place is passed
// over at once) and made readable by its owner only. Invalid when none of them can be used.
UniqueFd open_trail_file(const std::filesystem::path& path);

// From now on every logger also appends to this file, opened by open_trail_file. Throws when
// it cannot be opened.
void add_log_file(const std::filesystem::path& path);

}  // namespace qv::utils
