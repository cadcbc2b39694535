// The documents of a stored record still to render: the PDF, its HTML twin and the PDF's
// signature are made after the chain lock is released, from the committed row. A note in the
// rendering folder says so until they are in place; its maker holds it (flock) meanwhile, so a
// note nobody holds is one whose issue died, and the next start renders its documents again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"
#include "utils/unique_fd.h"

namespace qv::models {
struct Invoice;
}

namespace qv::services::invoice_files {

// The hidden folder beside the documents where they are rendered and their notes lie.
inline constexpr std::string_view RENDERING_FOLDER = ".rendering";

class PendingDocument {
 public:
  // Writes and holds the note of the record with `fingerprint`, keeping `extras` (the render's
  // language and the invoice's run-time values the row does not store); throws
  // std::system_error. Only under the chain lock, before the record is stored.
  static PendingDocument create(const std::filesystem::path& folder, const std::string& fingerprint,
                                const json& extras);
  // Holds the note at `note` when no one holds it and it is still there; none otherwise. A
  // note that cannot be read (cut short) is held with no extras (logged); what is no regular
  // file of this user at its name (a FIFO, a folder, a link) is left aside (logged), never
  // waited on. Only under the chain lock.
  static std::optional<PendingDocument> claim(const std::filesystem::path& note);

  // Going away releases the hold; the note stays unless finished.

  const std::string& fingerprint() const { return fingerprint_; }
  const json& extras() const { return extras_; }
  // Replaces the note by one with `extras` (written aside, then renamed over it): run-time
  // values known only after the record is stored (the payment link). A failure is logged, the
  // old note kept; the documents are still rendered from `extras`.
  void update_extras(const json& extras);
  // Removes the note and releases it: the documents are done (or given up).
  void finish();

 private:
  PendingDocument(utils::UniqueFd fd, std::filesystem::path note, std::string fingerprint,
                  json extras);
  utils::UniqueFd fd_;
  std::filesystem::path note_;
  std::string fingerprint_;
  json extras_;
};

// What the row does not keep and the documents print, for the note: the render's language and
// the invoice's run-time values.
json render_extras(const models::Invoice& invoice, const std::string& language);

// The notes in the rendering folder of `folder`, held or not; none when it has none.
std::vector<std::filesystem::path> pending_notes(const std::filesystem::path& folder);

}  // namespace qv::services::invoice_files
