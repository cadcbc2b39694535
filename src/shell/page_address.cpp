/*
 * Finds the address a window loads: the development server's, or a file URL for the first bundle
 * folder that has the page. The folder list is passed in, so callers may use
 * default_bundle_folders or their own.
 */
#include "shell/page_address.h"

#include <fmt/format.h>
#include <unistd.h>
#include <algorithm>

#include "utils/resource_paths.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

fs::path program_folder() {
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path(error) : exe.parent_path();
}

}  // namespace

std::string path_to_file_url(const fs::path& path) {
  std::string url = "file://";
  // Unsigned bytes keep isalnum defined and the hex at two digits: a space becomes %20, and a
  // UTF-8 "ñ" becomes %C3%B1.
  for (unsigned char c : path.generic_string()) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      url.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      url.push_back(static_cast<char>(c));
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

std::vector<fs::path> default_bundle_folders() {
  std::error_code error;
  const fs::path working = fs::current_path(error);
  std::vector<fs::path> folders = {fs::path(utils::resource_path("src_react/web/dist")),
                                   fs::path(utils::resource_path("web/dist")),
                                   program_folder() / "web" / "dist"};
  // Left out when the working folder cannot be read, for instance after its removal.
  if (!error) folders.push_back(working / "web" / "dist");
  return folders;
}

std::string resolve_bundle_url(bool dev_mode, std::string_view entry,
                               const std::vector<fs::path>& folders) {
  if (dev_mode) return std::string(DEV_SERVER) + std::string(entry);
  std::string looked;
  std::vector<fs::path> seen;
  for (const auto& folder : folders) {
    fs::path candidate = (folder / entry).lexically_normal();
    // Started from its own folder, the program lists the same web/dist twice; the normalized path
    // is then tried and reported once.
    if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) continue;
    seen.push_back(candidate);
    std::error_code error;
    // The link itself is tested, not its target, so a dangling link counts as found. A folder that
    // cannot be examined is passed over like a missing one.
    if (fs::symlink_status(candidate, error).type() != fs::file_type::not_found && !error) {
      return path_to_file_url(fs::absolute(candidate));
    }
    looked += (looked.empty() ? "'" : ", '") + candidate.string() + "'";
  }
  throw BundleNotFound(fmt::format(
      "'{}' not found: the page bundle is built apart from this program; put its files "
      "(index.html, login.html and their assets) in one of the folders searched\nLooked in: [{}]",
      entry, looked));
}

}  // namespace qv::shell
