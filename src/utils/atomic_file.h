// Files that are never seen half-written: the bytes go to a temporary file in the same folder,
// are flushed to disk and only then take the file's name; and folders private to their owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace qv::utils {

// Replaces (or creates) `path` with `bytes`, the file getting `mode`: a temporary file beside
// it, fsync, rename over `path`, fsync of the folder. On failure the previous file stays as it
// was and no temporary file is left. Throws std::system_error naming the path.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           mode_t mode = 0600);

// Like write_file_atomically, but never replaces: false (and nothing written) when `path`
// already exists, so that of two writers racing to create it the first one wins.
bool create_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode = 0600);

// Renames `path` to "<path><suffix>" (then "-2", "-3", ... after it), never over a name that
// exists; answers the new name. Throws std::system_error naming the path.
std::filesystem::path move_aside(const std::filesystem::path& path, std::string_view suffix);

// For writers that take a path: `write` fills a new temporary file beside `path` (its name ends
// in the extension of `path`), which then gets `mode`, is flushed and renamed over `path`. When
// `write` or a later step fails, the temporary file is removed, `path` stays as it was and the
// error goes on to the caller.
void write_through_temporary(const std::filesystem::path& path,
                             const std::function<void(const std::filesystem::path&)>& write,
                             mode_t mode = 0600);

// Writes every byte to `fd`, retrying after interruptions. Throws std::system_error.
void write_all(int fd, std::string_view bytes);

// Flushes the folder's entries (a new or renamed name in it) to disk; failures are ignored,
// as some file systems cannot sync a folder.
void sync_folder(const std::filesystem::path& dir);

// Creates `dir` and its missing parents, each new folder readable only by its owner (0700);
// folders that exist are left as they are. Throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& dir);

}  // namespace qv::utils
