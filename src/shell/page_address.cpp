#include "shell/page_address.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>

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

std::string resolve_bundle_url(bool dev_mode, std::string_view entry) {
  if (dev_mode) return std::string(DEV_SERVER) + std::string(entry);
  const std::array<fs::path, 3> candidates = {
      fs::path(utils::resource_path("src_react/web/dist/" + std::string(entry))),
      fs::path(utils::resource_path("web/dist/" + std::string(entry))),
      program_folder() / "web" / "dist" / entry,
  };
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (fs::symlink_status(candidate, error).type() != fs::file_type::not_found && !error) {
      return path_to_file_url(fs::absolute(candidate));
    }
  }
  throw BundleNotFound(fmt::format(
      "'{}' not found: build the page bundle (npm run build in the web folder)\nLooked in: "
      "['{}', '{}', '{}']",
      entry, candidates[0].string(), candidates[1].string(), candidates[2].string()));
}

}  // namespace qv::shell
