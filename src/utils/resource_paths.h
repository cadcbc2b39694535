// Files that ship with the program rather than being generated (visual resources, the page
// bundle under "web/dist/", declaration texts), found below one base folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::utils {

// The entry whose presence marks a base folder; "visual_resources/icons" holds the icons.
inline constexpr std::string_view RESOURCE_MARKER = "visual_resources";

// Where the base folder may be; an empty path is no candidate.
struct ResourceLocations {
  std::filesystem::path executable_dir;
  std::filesystem::path working_dir;
  std::filesystem::path source_dir;  // the source tree the program was built from
};

// The running executable's path; empty (logged) when it cannot be read.
std::filesystem::path executable_path();

// The first of the executable's folder, the working folder and the source tree (for a run from
// the build folder) that holds RESOURCE_MARKER; else the executable's folder (the working folder
// when that is unknown).
std::filesystem::path choose_base_path(const ResourceLocations& locations);

// Whether the command that starts the program again is the executable alone: the packaged flag,
// a self-extracting build or a compiled one says so, and this program is compiled.
bool is_frozen();

// The base folder, chosen on the first call from this process's locations and then kept.
std::string get_base_path();

// The base folder joined with `relative_path` and normalised lexically ("." and ".." folded, no
// trailing separator); an absolute `relative_path` replaces the base. The entry need not exist.
std::string resource_path(const std::string& relative_path);

bool resource_exists(const std::string& relative_path);

// resource_path, for a folder.
std::string get_resource_dir(const std::string& relative_dir);

// Diagnostics: is_frozen, is_self_extracting, is_compiled, executable, frozen_flag, unpack_dir,
// base_path, cwd, visual_resources_exists, icons_exists, in this order.
json debug_resource_info();

}  // namespace qv::utils
