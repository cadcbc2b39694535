// Whether a path that comes from outside the program (the page, an agent, a stored row) lies
// inside a folder the program allows for it. Every such check goes through here.
#pragma once

#include <filesystem>
#include <optional>

namespace qv::utils {

// `path` made absolute, with ".", ".." and the symbolic links of its existing part resolved and
// no trailing separator, when that is `root` (resolved the same way) or lies below it; none for
// an empty path or root and for anything outside. The path itself need not exist yet.
std::optional<std::filesystem::path> resolve_inside(const std::filesystem::path& path,
                                                    const std::filesystem::path& root);

}  // namespace qv::utils
