// Opening files and folders of the application data folder with the desktop's default program.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace qv::utils {

// Hands a "file://" URI to the desktop; true when the desktop accepted it.
using UriLauncher = std::function<bool(const std::string& uri)>;

// The desktop's default program for `uri`, started through GIO (no shell); failures are logged.
bool launch_default_for_uri(const std::string& uri);

// Opens the folder `path` (created with its parents when missing). False for an empty path, a
// path outside `allowed_root` (as utils/safe_paths judges it), an existing file, a
// folder that cannot be created, or a launcher that refuses.
bool open_folder(const std::string& path, const std::filesystem::path& allowed_root,
                 const UriLauncher& launch = launch_default_for_uri);

// Opens the existing file `path` inside `allowed_root` with its default program; false otherwise,
// without calling the launcher for a missing or refused path.
bool open_file(const std::string& path, const std::filesystem::path& allowed_root,
               const UriLauncher& launch = launch_default_for_uri);

// open_file's outcome told apart: opened; missing (no such file, or a path refused); or there and
// not opened, the desktop having no program that opened it.
enum class OpenOutcome { opened, missing, not_opened };
OpenOutcome open_file_outcome(const std::string& path, const std::filesystem::path& allowed_root,
                              const UriLauncher& launch = launch_default_for_uri);

// Shows an existing file or folder inside `allowed_root` in the file manager: a folder is opened,
// a file by opening the folder that holds it.
bool reveal_path(const std::string& path, const std::filesystem::path& allowed_root,
                 const UriLauncher& launch = launch_default_for_uri);

}  // namespace qv::utils
