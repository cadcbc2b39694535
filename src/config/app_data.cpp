/*
 * Works out the program's data folder from the environment, falling back to the password database,
 * and creates sub-folders on request. Nothing is cached, so a changed variable takes effect at the
 * next call. The candidates are tried in a fixed order, and the first usable one wins.
 */
#include "config/app_data.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "utils/atomic_file.h"
#include "utils/logging.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;

// Makes an unset variable and an empty one look the same to the callers.
std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::optional<fs::path> account_home_dir() {
  // getpwuid returns storage that later calls may overwrite, so the folder is copied into a path
  // at once.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

fs::path get_app_data_dir() {
  std::string override_dir = env_value("QUORVANTA_DATA_DIR");
  if (!override_dir.empty()) {
    fs::path dir(override_dir);
    utils::create_private_directories(dir);
    return dir;
  }
  // XDG's base directories must be absolute; a relative value is ignored.
  std::string xdg_data = env_value("XDG_DATA_HOME");
  if (!xdg_data.empty() && fs::path(xdg_data).is_absolute())
    return fs::path(xdg_data) / "Quorvanta";
  std::string home_value = env_value("HOME");
  std::optional<fs::path> home;
  if (!home_value.empty()) {
    home = fs::path(home_value);
  } else {
    home = account_home_dir();
  }
  if (!home || home->empty()) {
    throw fs::filesystem_error("no home folder: HOME is unset and the account has none",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // The folder below is created with its parents by the first write: never a home folder.
  std::error_code error;
  // With the error code overload a failed lookup does not throw here; it counts as no folder and
  // ends in the exception below.
  if (!fs::is_directory(*home, error)) {
    throw fs::filesystem_error("the home folder does not exist", *home,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return *home / ".local" / "share" / "Quorvanta";
}

std::string get_data_subdir(std::string_view name) {
  // This call stands outside the try block, so its exceptions reach the caller; only a failure to
  // create the sub-folder is logged and passed over.
  fs::path dir = get_app_data_dir() / "data";
  if (!name.empty()) dir /= fs::path(name);
  try {
    utils::create_private_directories(dir);
  } catch (const fs::filesystem_error& e) {
    utils::get_logger("config.app_data")
        ->warn("could not create folder {}: {}", dir.string(), e.code().message());
  }
  return dir.string();
}

std::string get_msix_package_family_name() { return std::string(); }

}  // namespace qv::config
