/*
 * Opens paths through the desktop after confining them to a root folder. The three path openers
 * first pass the path to inside_root and then work only with the resolved path it returns, which
 * launch_path turns into a URI for the launcher. Refusals and failures become return values, and
 * file system checks use error codes rather than exceptions.
 */
#include "utils/os_helpers.h"

#include <gio/gio.h>

#include <optional>
#include <system_error>

#include "utils/logging.h"
#include "utils/safe_paths.h"

namespace qv::utils {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return get_logger("utils.os_helpers"); }

// The resolved `path` when it lies inside `root`; a refusal is logged.
std::optional<fs::path> inside_root(const std::string& path, const fs::path& root) {
  // An empty path is turned down without the warning, which is kept for paths that resolve outside
  // the root.
  if (path.empty()) return std::nullopt;
  auto target = resolve_inside(path, root);
  if (!target) {
    logger()->warn("Refusing to open a path outside the application data folder: {}", path);
  }
  return target;
}

bool launch_path(const fs::path& path, const UriLauncher& launch) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    logger()->warn("No URI for {}: {}", path.string(), error ? error->message : "unknown error");
    g_clear_error(&error);
    return false;
  }
  // The URI belongs to GLib's allocator; it is copied and freed before the launcher runs, so
  // nothing leaks if the launcher throws.
  const std::string text(uri);
  g_free(uri);
  return launch(text);
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

bool launch_default_for_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return true;
  logger()->warn("The desktop could not open {}: {}", uri,
                 error ? error->message : "unknown error");
  g_clear_error(&error);
  return false;
}

bool open_folder(const std::string& path, const fs::path& allowed_root, const UriLauncher& launch) {
  const auto target = inside_root(path, allowed_root);
  if (!target) return false;
  std::error_code error;
  fs::create_directories(*target, error);
  // The test on the result decides, not create_directories' answer, which is also false when the
  // folder was already there.
  if (!is_folder(*target)) {
    logger()->warn("Cannot open {} as a folder: {}", path,
                   error ? error.message() : "not a folder");
    return false;
  }
  return launch_path(*target, launch);
}

bool open_file(const std::string& path, const fs::path& allowed_root, const UriLauncher& launch) {
  return open_file_outcome(path, allowed_root, launch) == OpenOutcome::opened;
}

OpenOutcome open_file_outcome(const std::string& path, const fs::path& allowed_root,
                              const UriLauncher& launch) {
  const auto target = inside_root(path, allowed_root);
  std::error_code error;
  // A refused path and an absent file give the same outcome, and so does a path whose existence
  // cannot be determined, since exists then answers false.
  if (!target || !fs::exists(*target, error)) return OpenOutcome::missing;
  return launch_path(*target, launch) ? OpenOutcome::opened : OpenOutcome::not_opened;
}

bool reveal_path(const std::string& path, const fs::path& allowed_root, const UriLauncher& launch) {
  const auto target = inside_root(path, allowed_root);
  std::error_code error;
  if (!target || !fs::exists(*target, error)) return false;
  // For a file such as docs/a.pdf the launcher gets docs; a folder is handed over itself.
  return launch_path(is_folder(*target) ? *target : target->parent_path(), launch);
}

}  // namespace qv::utils
