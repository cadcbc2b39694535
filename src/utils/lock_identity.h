// The one name that every lock of a store is named after (the chain lock, the write gate, the
// single-instance lock): the file's resolved path, so that every way to reach one file (its real
// path, a link to it, a link to a folder above it) takes the same lock.
#pragma once

#include <filesystem>

namespace qv::utils {

// `path` made absolute with every link of the part that exists resolved, the rest normalised as
// written, and no trailing separator. A path that cannot be resolved (a folder above it that
// cannot be searched) is only normalised. Never throws.
std::filesystem::path lock_identity(const std::filesystem::path& path);

}  // namespace qv::utils
