// Where the windows' pages come from: the page bundle beside the program (file addresses), or
// the development server on this machine.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

inline constexpr std::string_view INDEX_PAGE = "index.html";
inline constexpr std::string_view LOGIN_PAGE = "login.html";
inline constexpr std::string_view DEV_SERVER = "http://localhost:5173/";

class BundleNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the bundle is looked for, in order: src_react/web/dist/ and web/dist/ under the resource
// folder, then web/dist/ beside the program, then web/dist/ in the working folder.
std::vector<std::filesystem::path> default_bundle_folders();

// The development server's address in development mode; else the file address of <entry> in
// the first folder that holds an entry of that name. Throws BundleNotFound naming the places
// looked in.
std::string resolve_bundle_url(bool dev_mode, std::string_view entry,
                               const std::vector<std::filesystem::path>& folders);

// "file://" and the absolute path, every byte other than ASCII letters, digits, "-._~/"
// percent-encoded.
std::string path_to_file_url(const std::filesystem::path& path);

}  // namespace qv::shell
