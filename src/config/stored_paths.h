// Where a file is today whose absolute path a stored row holds: rows keep the path the data
// folder that wrote them gave, and are resolved only when read, so a store moved or restored on
// another installation still finds its own files.
#pragma once

#include <filesystem>
#include <optional>

namespace qv::config {

// The path itself when it lies in the data folder, else, for one written under another data
// folder (the folder copied elsewhere, or its backup restored on another installation), the same
// place in this one: the longest tail of the path that names something there. Links resolved;
// none for a relative path or when nothing exists there, and never a place outside the data
// folder.
std::optional<std::filesystem::path> find_in_data_folder(const std::filesystem::path& stored);

}  // namespace qv::config
