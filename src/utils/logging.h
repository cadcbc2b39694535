// Named loggers, one per module ("config.secure_config"), all writing the program's line format
// "<time> - <name> - <LEVEL> - <message>" to the console and to the log files that were added.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string>

namespace qv::utils {

// The logger of one module; the same object for the same name.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// From now on every logger also appends to this file: created when missing, readable by its
// owner only, never through a link in its place. Throws when it cannot be opened.
void add_log_file(const std::filesystem::path& path);

}  // namespace qv::utils
