// The archive of received files under the data folder (data/received/<year>/): each imported
// supplier document kept byte for byte, with the PDF an e-invoice embeds beside it, found again by
// content; archived files opened with the desktop's viewer or copied out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"
#include "utils/os_helpers.h"

namespace qv::services::received_files {

// The largest file read into the archive: the larger of the XML and PDF reader limits.
inline constexpr std::uintmax_t MAX_SOURCE_BYTES = 31457280;

// The archive root, created on every call.
std::filesystem::path received_root();

// A file stem of ASCII letters, digits, ".", "_" and "-": each part's unsafe runs made "-" and
// "-._" trimmed, the non-empty parts joined by "_", cut to `limit` characters; "document" when
// nothing is left.
std::string safe_name(const std::vector<std::string>& parts, std::size_t limit = 80);

// Whether the path, made canonical, is the archive root or lies below it; false on any error.
bool is_received(const std::string& path);

struct ArchiveResult {
  std::string original;    // the archived copy (or the source itself when already archived)
  std::string attachment;  // the readable PDF: the original for a PDF, the embedded one, or ""
  // The SHA-256 (hex) of the bytes archived under each name, for the row to keep; "" with no
  // attachment.
  std::string original_sha256;
  std::string attachment_sha256;
};

// Copies the source into the year folder of `issue_date` as "<nif>_<number>" with the suffix
// ".xml", ".xsig" or ".pdf" (other extensions by content), reusing a file of the same content
// and never replacing another; an e-invoice's embedded PDF goes beside it. Throws on a source
// that cannot be read (utils::FileRefused over MAX_SOURCE_BYTES) and on a failed write.
ArchiveResult archive(const std::string& source_path, const std::string& issue_date = "",
                      const std::string& supplier_nif = "", const std::string& number = "");

// Whether another row names the archived file as its own, with the content hash given.
using HeldElsewhere = std::function<bool(const std::string& sha256)>;

// {ok} or {ok: false, reason: "not_found" | "open_failed" | "not_own"[, message]}; only archived
// regular files open, and only when they hold the bytes whose hash the row keeps (`sha256`; with
// none kept, a row of before, any archived file). A file of other bytes is not opened: it is
// kept aside as "<name>.not_own" and logged, unless `held_elsewhere` says it is another row's.
json open_file(const std::string& path, const std::string& sha256,
               const HeldElsewhere& held_elsewhere,
               const utils::UriLauncher& launch = utils::launch_default_for_uri);

// Copies an archived file to `target` (into it when it is a folder) with its times and mode,
// through a temporary file renamed into place: {ok, path: target} or {ok: false, reason:
// "not_found" | "copy_failed: <error>"}.
json copy_to(const std::string& path, const std::string& target);

}  // namespace qv::services::received_files
