/*
 * Finds the folder that holds the program's shipped resources and builds paths below it.
 * current_base_path collects three candidates and choose_base_path picks one; get_base_path keeps
 * the result, and the path functions build on it. File system errors are not thrown by these
 * lookups but read as an empty path or a missing entry.
 */
#include "utils/resource_paths.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <system_error>

#include "utils/logging.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

// This program's build: a compiled executable run where it lies. It never unpacks itself into a
// temporary folder, and its runtime has no packaged-executable flag.
constexpr bool SELF_EXTRACTING = false;
constexpr bool COMPILED = true;
constexpr std::optional<bool> PACKAGED_FLAG = std::nullopt;

fs::path working_dir() {
  std::error_code error;
  fs::path path = fs::current_path(error);
  return error ? fs::path() : path;
}

bool holds_marker(const fs::path& dir) {
  std::error_code error;
  // The empty test is needed because joining the marker to an empty path gives a relative one,
  // which would look in the working folder.
  return !dir.empty() && fs::exists(dir / RESOURCE_MARKER, error);
}

std::string current_base_path() {
  return choose_base_path({executable_path().parent_path(), working_dir(), QV_SOURCE_DIR}).string();
}

}  // namespace

fs::path executable_path() {
  std::error_code error;
  // On Linux this link leads to the running executable however it was started.
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    get_logger("utils.resource_paths")
        ->warn("Cannot read the executable's path: {}", error.message());
    return {};
  }
  return path;
}

fs::path choose_base_path(const ResourceLocations& locations) {
  for (const fs::path* dir :
       {&locations.executable_dir, &locations.working_dir, &locations.source_dir}) {
    if (holds_marker(*dir)) return *dir;
  }
  // Without a marker the answer is only a fallback, so callers may get a folder that lacks the
  // resources.
  return locations.executable_dir.empty() ? locations.working_dir : locations.executable_dir;
}

bool is_frozen() { return PACKAGED_FLAG.value_or(false) || SELF_EXTRACTING || COMPILED; }

std::string get_base_path() {
  // Initialised once, even with several threads calling; a later change of the working folder does
  // not move the base.
  static const std::string base = current_base_path();
  return base;
}

std::string resource_path(const std::string& relative_path) {
  fs::path path = (fs::path(get_base_path()) / relative_path).lexically_normal();
  // Normalising keeps a trailing separator, so "/opt/app/web/" has no file name and is cut to
  // "/opt/app/web". The second test leaves a bare root as it is.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path.string();
}

bool resource_exists(const std::string& relative_path) {
  std::error_code error;
  return fs::exists(resource_path(relative_path), error);
}

std::string get_resource_dir(const std::string& relative_dir) {
  return resource_path(relative_dir);
}

json debug_resource_info() {
  // The working folder is read afresh here while the base path is the kept one, so the two can
  // differ after a change of folder.
  return json{{"is_frozen", is_frozen()},
              {"is_self_extracting", SELF_EXTRACTING},
              {"is_compiled", COMPILED},
              {"executable", executable_path().string()},
              {"frozen_flag", PACKAGED_FLAG ? json(*PACKAGED_FLAG) : json(nullptr)},
              {"unpack_dir", nullptr},
              {"base_path", get_base_path()},
              {"cwd", working_dir().string()},
              {"visual_resources_exists", resource_exists(std::string(RESOURCE_MARKER))},
              {"icons_exists", resource_exists(std::string(RESOURCE_MARKER) + "/icons")}};
}

}  // namespace qv::utils
