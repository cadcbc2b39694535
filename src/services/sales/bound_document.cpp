/*
 * Takes the hashes of a PDF and its page when they are placed, and checks them again before the
 * file is handed over. bound_pdf leaves path and bytes to bound_file, then compares the page
 * itself.
 */
#include "services/sales/bound_document.h"

#include "config/stored_paths.h"
#include "services/issuing/invoice_service_files.h"
#include "utils/pkcs12.h"
#include "utils/safe_paths.h"

namespace qv::services::bound_document {

namespace fs = std::filesystem;

DocumentHashes hashes_of(const fs::path& pdf, const std::string& page) {
  return {invoice_files::document_sha256(pdf), utils::sha256_hex(page)};
}

std::optional<fs::path> bound_file(const std::string& stored, const std::string& sha256,
                                   const fs::path& folder) {
  if (sha256.empty()) return std::nullopt;
  const std::string resolved = config::resolve_stored(stored);
  if (resolved.empty()) return std::nullopt;
  // Outside the folder nothing is opened, nor moved.
  const std::optional<fs::path> inside = utils::resolve_inside(resolved, folder);
  if (!inside) return std::nullopt;
  std::error_code error;
  // symlink_status doesn't follow links, so a link whose target is gone still counts as present
  // and goes on to the hash check.
  if (!fs::exists(fs::symlink_status(*inside, error))) return std::nullopt;
  if (!invoice_files::is_rows_document(*inside, sha256)) {
    invoice_files::set_aside(*inside);
    return std::nullopt;
  }
  return inside;
}

std::optional<fs::path> bound_pdf(const std::string& stored, const DocumentHashes& kept,
                                  const std::string& page, const fs::path& folder) {
  const std::optional<fs::path> file = bound_file(stored, kept.pdf, folder);
  // Compared only once the file has passed: a changed page answers none but leaves the intact file
  // where it is.
  if (!file || kept.html.empty() || utils::sha256_hex(page) != kept.html) return std::nullopt;
  return file;
}

}  // namespace qv::services::bound_document
