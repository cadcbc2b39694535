// The PDF of a quote or a sales note bound to its row as an issued invoice's is: the row keeps
// the content hash of the file placed for it and of the page it was rendered from, and a file
// under its path is handed over only while both still hold.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "services/store/storage_service.h"

namespace qv::services::bound_document {

// The hashes to keep with a row once `pdf` was rendered from `page`.
DocumentHashes hashes_of(const std::filesystem::path& pdf, const std::string& page);

// The file at `stored` (a path as the row keeps it) when it lies inside `folder` and holds the
// bytes whose hash is `sha256`; else none, and a file there whose bytes are others is set aside
// (invoice_files::set_aside), never overwritten or handed over. With no hash kept, none and
// nothing moved.
std::optional<std::filesystem::path> bound_file(const std::string& stored,
                                                const std::string& sha256,
                                                const std::filesystem::path& folder);

// The row's PDF at `stored` (a path as the row keeps it) when it lies inside `folder`, holds
// the bytes kept and was rendered from a page that hashes as `page` does; else none, and a file
// there whose bytes are not the ones kept is set aside (invoice_files::set_aside), never
// overwritten or handed over. A row that keeps no page hash is never bound: its file is
// rendered again.
std::optional<std::filesystem::path> bound_pdf(const std::string& stored,
                                               const DocumentHashes& kept, const std::string& page,
                                               const std::filesystem::path& folder);

}  // namespace qv::services::bound_document
