// ZIP archives written in one piece: members compressed with deflate, stamped with the time of
// writing, the whole archive written to a temporary file beside the destination and renamed into
// place, so a failure never leaves a truncated archive or destroys an older one. Also the one
// rule that makes a member name safe.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::utils {

struct ZipMember {
  std::string name;  // "/" separated, no directory entries
  std::string data;
};

// The archive's bytes; members in the given order, each dated `stamp`. Throws
// std::invalid_argument for a member name check_member_name refuses.
std::string zip_bytes(const std::vector<ZipMember>& members, std::time_t stamp);

// Writes the archive to `path` (its parent folders created); throws std::runtime_error on a
// failure, leaving whatever stood at `path` before.
void write_zip_atomically(const std::filesystem::path& path, const std::vector<ZipMember>& members);

// Every member name of an archive we write passes here: refused (std::invalid_argument) when
// it could land outside the folder it is unpacked into or be read otherwise than it is written:
// empty, absolute, with an empty, "." or ".." part, a backslash or a control character.
void check_member_name(std::string_view name);

// A name part made from outside text (a tax ID, an invoice number): surrounding white space
// removed, every run of characters other than ASCII letters, digits,
// ".", "_" and "-" made one "_", "_" trimmed at both ends; `fallback` when nothing remains.
std::string safe_member_name(std::string_view raw, std::string_view fallback);

}  // namespace qv::utils
