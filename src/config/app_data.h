// Where the program keeps its own files: the application data folder (the settings file and
// the data folder with the database and every generated document) and its sub-folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::config {

// QUORVANTA_DATA_DIR when set and not empty (created with its parents); otherwise the user's
// data folder by the XDG rules ($XDG_DATA_HOME when absolute, else .local/share in the home
// folder: $HOME, or the account's from the password database when HOME is unset or empty) with
// "Quorvanta" inside, not created here. Worked out afresh on every call. Throws
// std::filesystem::filesystem_error when QUORVANTA_DATA_DIR cannot be created, or when the
// folder would lie in a home folder that does not exist (or there is none).
std::filesystem::path get_app_data_dir();

// The data folder ("data" in the application data folder) for an empty name, else the folder
// `name` inside it; created with its parents, a failure to create it ignored.
std::string get_data_subdir(std::string_view name = "");

// The package family name of a packaged install; there are no packaged installs on this
// platform, so always the empty text.
std::string get_msix_package_family_name();

// The account's home folder from the password database, for a process started without $HOME;
// none when the account has no entry there.
std::optional<std::filesystem::path> account_home_dir();

}  // namespace qv::config
