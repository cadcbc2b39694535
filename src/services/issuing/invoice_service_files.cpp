/*
 * Names, guards, places and finds the files that belong to an invoice record. New files are first
 * written under staged names that carry the record's fingerprint, and are renamed to their final
 * names once its row is stored; settle_staged later finishes or removes what an interrupted run
 * left. Whose record file already sits at a name is decided by the fingerprint inside it, looked
 * up in the store, not by the name. Files of other records are refused with RecordFileTaken or
 * moved to a folder beside them, not overwritten. In the other direction, find_invoice_pdf leads
 * from a stored row to its PDF.
 */
#include "services/issuing/invoice_service_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/app_data.h"
#include "config/stored_paths.h"
#include "services/documents/document_service.h"
#include "services/einvoice/einvoice_email.h"
#include "services/store/dropped_records.h"
#include "services/store/storage_service.h"
#include "services/verifactu/record_fingerprint.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services::invoice_files {

namespace fs = std::filesystem;

namespace {

// A value that is not truthy, such as null or an empty text, reads as missing.
std::string row_text(const json& row, const char* key) {
  const json value = row.value(key, json());
  return utils::truthy(value) ? utils::to_str(value) : "";
}

// The resolved path when it names a regular ".pdf" file inside the data folder.
std::optional<fs::path> usable_pdf(const fs::path& path, const fs::path& data_folder) {
  // The extension is compared without case, so "A.PDF" passes. The file test is made on the
  // resolved path, which is also the one returned.
  if (path.empty() || utils::ascii_lower(path.extension().string()) != ".pdf") return std::nullopt;
  std::optional<fs::path> inside = utils::resolve_inside(path, data_folder);
  std::error_code error;
  if (!inside || !fs::is_regular_file(*inside, error)) return std::nullopt;
  return inside;
}

// The longest document hashed; none is ever rendered that large.
constexpr std::uintmax_t DOCUMENT_LIMIT = 64u << 20;

// Whether the regular file `file` is the record file of a record `store` keeps under the issuer
// and number of `record`.
bool holds_own_record(const fs::path& file, const models::Invoice& record,
                      const StorageService& store) {
  // Three things must hold: the file has a readable fingerprint, the store has a row for it, and
  // that row has the same issuer and number. A file that is damaged or of an unknown record is
  // therefore not its own.
  const std::optional<std::string> own = record_file_fingerprint(file);
  if (!own) return false;
  const json row = store.get_invoice_by_hash(*own);
  if (!row.is_object()) return false;
  const models::Invoice stored = models::Invoice::from_dict(row);
  return stored.issuer.nif == record.issuer.nif &&
         stored.full_invoice_number() == record.full_invoice_number();
}

// Whether the regular file `file` is the record file of a record that was chained here and whose
// row is gone.
bool holds_deleted_record(const fs::path& file, const StorageService& store) {
  std::error_code error;
  if (fs::symlink_status(file, error).type() != fs::file_type::regular) return false;
  std::string bytes;
  try {
    bytes = utils::read_regular_file(file, DOCUMENT_LIMIT);
  } catch (const utils::FileRefused&) {
    return false;
  } catch (const std::system_error&) {
    return false;
  }
  // Both halves are needed. If B was chained after A and then deleted, B's file names A, which is
  // still stored, while B is not. A file from an unrelated store names a previous record unknown
  // here, and one that names no previous record proves nothing; neither counts.
  const std::optional<std::string> own = record_own_fingerprint(bytes);
  const std::optional<std::string> previous = record_previous_fingerprint(bytes);
  return own && previous && !store.get_invoice_by_hash(*own).is_object() &&
         store.get_invoice_by_hash(*previous).is_object();
}

}  // namespace

// Keeps a number with separators a single file name: "A/12" becomes "A_12" and cannot lead into
// another folder. Different numbers can meet in one name, since "A_12" gives the same, which is
// one reason to check a file's content before it is taken for a record's.
std::string safe_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  return out;
}

// Issuer "B1" and number "F1-7" give "B1_F1-7"; without an issuer the number stands alone.
// Writing, checking, deleting and finding all build their names from this, so a change here would
// lose sight of files already on disk.
std::string file_stem(const models::Invoice& invoice) {
  std::string number = safe_name(invoice.full_invoice_number());
  if (number.empty()) number = "SinNumero";
  const std::string issuer = safe_name(invoice.issuer.nif);
  return issuer.empty() ? number : issuer + "_" + number;
}

std::string annulment_file_name(const models::Invoice& record) {
  return "Anulacion_" + file_stem(record) + ".xml";
}

fs::path facturae_path(const models::Invoice& invoice) {
  return fs::path(config::get_data_subdir()) / "facturae" /
         ("FacturaE_" + file_stem(invoice) + ".xml");
}

// The order is part of the contract: the two record files come first, because
// remove_deleted_record_files walks the list backwards to delete them last.
std::vector<fs::path> issue_file_names(const models::Invoice& invoice, const fs::path& output_dir,
                                       const fs::path& local_xml_dir,
                                       const fs::path& aeat_xml_dir) {
  const std::string name = "Factura_" + file_stem(invoice);
  const fs::path pdf = output_dir / (name + ".pdf");
  const fs::path einvoice = einvoice_email::xml_path_for(invoice, pdf.string());
  return {local_xml_dir / (name + ".xml"),
          aeat_xml_dir / (name + ".xml"),
          pdf,
          output_dir / (name + ".html"),
          einvoice,
          einvoice.string() + ".p7s",
          facturae_path(invoice)};
}

// As an invalid_argument it reaches the user as a refusal with this very text, for instance
// through correct_rejected_invoice.
RecordFileTaken::RecordFileTaken(const fs::path& file, const std::string& number)
    : std::invalid_argument(
          file.string() + " already holds the file of another record numbered " + number +
          "; nothing was issued. If it comes from an earlier store of this installation, restore "
          "that store's backup from the backup settings; else move the files of that record "
          "aside (out of " +
          file.parent_path().string() + "), then issue again") {}

// For a new record, every name must be unused. The status is taken without following links, so a
// dangling link is taken too.
void check_names_free(const std::vector<fs::path>& names, const std::string& number) {
  for (const fs::path& name : names) {
    std::error_code error;
    // A name that cannot be examined counts as taken: it may hide a record.
    if (fs::symlink_status(name, error).type() != fs::file_type::not_found) {
      throw RecordFileTaken(name, number);
    }
  }
}

// For a record that replaces its own stored one: a name may be free or hold a record file of the
// same issuer and number. A link, a folder or a name that cannot be examined is refused.
void check_names_own(const std::vector<fs::path>& names, const models::Invoice& record,
                     const StorageService& store) {
  const std::string number = record.full_invoice_number();
  for (const fs::path& name : names) {
    std::error_code error;
    const fs::file_type type = fs::symlink_status(name, error).type();
    if (type == fs::file_type::not_found) continue;
    if (type != fs::file_type::regular || !holds_own_record(name, record, store)) {
      throw RecordFileTaken(name, number);
    }
  }
}

// Runs after the row is deleted. A file with a fingerprint goes only if it is the deleted
// record's. A file without one, such as a PDF, cannot say whose it is, so it goes only if the
// store no longer holds an invoice of that issuer and number.
void remove_deleted_record_files(const std::vector<fs::path>& names, const models::Invoice& record,
                                 const std::string& hash_value, const StorageService& store) {
  const std::string own = utils::ascii_upper(hash_value);
  const bool number_kept =
      store.find_invoice_by_reference(record.issuer.nif, record.full_invoice_number(), "")
          .is_object();
  // The record files go last: while one is left, the next issue knows the others for its own.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const fs::path& name = *it;
    std::error_code error;
    if (fs::symlink_status(name, error).type() != fs::file_type::regular) continue;
    const std::optional<std::string> named = record_file_fingerprint(name);
    if (named ? utils::ascii_upper(*named) != own : number_kept) continue;
    // The row is already gone, so a failure is logged and the loop goes on. A file that vanished
    // in between makes remove return false with no error, and is not reported.
    if (!fs::remove(name, error) && error) {
      utils::get_logger("services.invoice_service")
          ->error("The file {} of the deleted invoice {} was not removed: {}", name.string(),
                  record.full_invoice_number(), error.message());
    }
  }
}

std::vector<fs::path> set_aside_deleted_record_files(const std::vector<fs::path>& names,
                                                     const StorageService& store) {
  // One file proven to be of a deleted record condemns the whole set: the PDF and HTML beside it
  // carry no fingerprint and could not be recognised alone. Without such proof nothing is moved.
  if (std::none_of(names.begin(), names.end(),
                   [&](const fs::path& name) { return holds_deleted_record(name, store); })) {
    return {};
  }
  std::vector<fs::path> aside;
  for (const fs::path& name : names) {
    if (std::optional<fs::path> moved = set_aside(name)) aside.push_back(*moved);
  }
  return aside;
}

// Judges each file by itself, unlike the function above: it moves only a file whose fingerprint
// has no row and is noted as dropped. Files without a fingerprint stay where they are.
std::vector<fs::path> set_aside_dropped_record_files(const std::vector<fs::path>& names,
                                                     const StorageService& store) {
  std::vector<fs::path> aside;
  for (const fs::path& name : names) {
    std::error_code error;
    if (fs::symlink_status(name, error).type() != fs::file_type::regular) continue;
    const std::optional<std::string> own = record_file_fingerprint(name);
    if (!own || store.get_invoice_by_hash(*own).is_object()) continue;
    const bool dropped =
        store.with_connection([&](utils::sqlite::Connection& conn) { return was_dropped(conn, *own); });
    if (!dropped) continue;
    if (std::optional<fs::path> moved = set_aside(name)) aside.push_back(*moved);
  }
  return aside;
}

// Frees the two record file names by moving what check_names_own would refuse. A file whose
// fingerprint cannot be read counts as foreign; it is kept in the aside folder, not lost.
std::vector<fs::path> set_aside_foreign_records(const models::Invoice& record,
                                                const fs::path& local_xml_dir,
                                                const fs::path& aeat_xml_dir,
                                                const StorageService& store) {
  std::vector<fs::path> aside;
  const std::string name = "Factura_" + file_stem(record) + ".xml";
  for (const fs::path& file : {local_xml_dir / name, aeat_xml_dir / name}) {
    std::error_code error;
    const fs::file_type type = fs::symlink_status(file, error).type();
    if (type == fs::file_type::not_found || holds_own_record(file, record, store)) continue;
    if (std::optional<fs::path> moved = set_aside(file)) aside.push_back(*moved);
  }
  return aside;
}

void write_text(const fs::path& path, std::string_view text) {
  // A staged name is new: anything already there (a file, a link) is refused, never followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  }
  try {
    // A failed write leaves a partial file behind. For a staged name the StagedFiles destructor
    // removes it, since the name was registered before the write.
    utils::write_all(fd, text);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

StagedFiles::StagedFiles(std::string fingerprint, std::string_view folder)
    : fingerprint_(std::move(fingerprint)), folder_(folder) {}

// Clears what was staged but not placed, so an exception before the row is stored leaves no files
// of a record that does not exist. Files that place() moved are no longer listed.
StagedFiles::~StagedFiles() {
  for (const Entry& entry : entries_) {
    std::error_code ignored;
    fs::remove(entry.staged, ignored);
  }
}

// Only reserves the name; the caller writes the file. With fingerprint AB, "F1-7.xml" is staged as
// "F1-7.AB.xml" and "F1-7.xml.p7s" as "F1-7.xml.AB.p7s", a form settle_staged can turn back. The
// folder lies beside the final file so that placing it is a plain rename.
fs::path StagedFiles::stage(const fs::path& final_path) {
  const fs::path folder = final_path.parent_path() / folder_;
  std::error_code ignored;  // a folder that cannot be made fails the file's creation, reported
  fs::create_directory(folder, ignored);
  fs::path staged =
      folder / (final_path.stem().string() + "." + fingerprint_ + final_path.extension().string());
  entries_.push_back({staged, final_path});
  return staged;
}

void StagedFiles::drop(const fs::path& final_path) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->final_path == final_path) {
      std::error_code ignored;
      fs::remove(it->staged, ignored);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// To be called once the row is stored. The rename replaces whatever has the final name, so the
// names must have been checked before. Entries that were never written are skipped, and one
// failure does not keep the others from being placed.
std::vector<std::string> StagedFiles::place() {
  std::vector<std::string> failures;
  for (const Entry& entry : entries_) {
    std::error_code error;
    if (!fs::exists(entry.staged, error)) continue;
    fs::rename(entry.staged, entry.final_path, error);
    if (error) failures.push_back(entry.final_path.string() + ": " + error.message());
  }
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [](const Entry& entry) {
                                  std::error_code ignored;
                                  return !fs::exists(entry.staged, ignored);
                                }),
                 entries_.end());
  return failures;
}

bool has_staged(const fs::path& folder) {
  std::error_code error;
  // A folder that is missing or cannot be opened yields the end iterator, so the answer is false
  // and nothing is thrown.
  return fs::directory_iterator(folder / STAGING_FOLDER, error) != fs::directory_iterator();
}

// Decides by the store alone: a staged file whose fingerprint has a row is moved to its final
// name, any other is deleted. It must not run while an issue is between staging and storing, or it
// would delete that issue's files; correct_rejected_invoice settles under the write gate, before
// it stages its own.
Settled settle_staged(const fs::path& folder,
                      const std::function<bool(const std::string& fingerprint)>& is_stored) {
  Settled settled;
  std::error_code error;
  // The paths are collected first because the loop below renames and deletes in this folder, and a
  // directory iterator need not cope with entries that change under it.
  std::vector<fs::path> staged;
  for (fs::directory_iterator it(folder / STAGING_FOLDER, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (!it->is_directory(ignored)) staged.push_back(it->path());
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    settled.failures.push_back((folder / STAGING_FOLDER).string() + ": " + error.message());
  }
  for (const fs::path& path : staged) {
    // "<final stem>.<fingerprint><extension>"
    const std::string stem = path.stem().string();
    // The last dot is the separator, so numbers may contain dots: "F1.7.AB.xml" gives fingerprint
    // AB and final name "F1.7.xml". A name without a fingerprint belongs to no record and is
    // removed.
    const std::size_t dot = stem.rfind('.');
    std::optional<fs::path> final_path;
    try {
      if (dot != std::string::npos && is_stored(stem.substr(dot + 1))) {
        final_path = folder / (stem.substr(0, dot) + path.extension().string());
      }
    } catch (const std::exception& failure) {
      // When the store cannot answer, the file is neither placed nor deleted; it waits for the
      // next run.
      settled.failures.push_back(path.string() + ": " + failure.what());
      continue;
    }
    if (final_path) {
      fs::rename(path, *final_path, error);
      if (!error) settled.placed.push_back(*final_path);
    } else {
      fs::remove(path, error);
      if (!error) settled.removed.push_back(path);
    }
    if (error) settled.failures.push_back(path.string() + ": " + error.message());
  }
  return settled;
}

std::string document_sha256(const fs::path& path) {
  try {
    return utils::sha256_hex(utils::read_regular_file(path, DOCUMENT_LIMIT));
  } catch (const std::exception&) {
    // An unreadable or oversized file gives the empty text, which is_rows_document never compares
    // with an empty expected hash, so it cannot match by accident.
    return "";
  }
}

bool is_rows_document(const fs::path& path, const std::string& sha256) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return false;
  // A row without a stored hash accepts any regular file; with one, the content has to match.
  return sha256.empty() || document_sha256(path) == sha256;
}

// Gives nothing when the path is already free. Creating the folder and renaming use the throwing
// forms, so a caller cannot carry on believing that a name was freed when it was not.
std::optional<fs::path> set_aside(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return std::nullopt;
  const fs::path folder = path.parent_path() / ASIDE_FOLDER;
  fs::create_directories(folder);
  fs::path aside = folder / path.filename();
  // Earlier files are not overwritten: after "F1-7.xml" come "F1-7.1.xml" and "F1-7.2.xml". The
  // status does not follow links, so a dangling link also occupies its name.
  for (int n = 1; fs::exists(fs::symlink_status(aside, error)); ++n) {
    aside = folder / (path.stem().string() + "." + std::to_string(n) + path.extension().string());
  }
  fs::rename(path, aside);
  utils::get_logger("services.invoice_service")
      ->warn("A file that is not its record's was set aside: {} -> {}", path.string(),
             aside.string());
  return aside;
}

std::string row_file_number(const json& row) {
  std::string number = row_text(row, "full_invoice_number");
  if (number.empty()) number = row_text(row, "invoice_number");
  return safe_name(number);
}

fs::path mirrored_pdf_path(const json& row) {
  return mirrored_pdf_folder(row_text(row, "store_id")) /
         ("Factura_" + file_stem(models::Invoice::from_dict(row)) + ".pdf");
}

// Tries the stored path first, then the names a PDF of this row could have; the first usable file
// wins. Any exception is logged and answered like a PDF that was not found.
std::optional<fs::path> find_invoice_pdf(const json& row) {
  try {
    const fs::path data_folder = config::get_data_subdir();
    // A mirrored row is looked up only under its store's own folder. Its stored path is not tried
    // and its hash is not compared.
    if (utils::truthy(row.value("mirrored", json()))) {
      if (row_file_number(row).empty()) return std::nullopt;
      return usable_pdf(mirrored_pdf_path(row), data_folder);
    }
    const std::string own_hash = row_text(row, "pdf_sha256");
    const auto own = [&](const fs::path& candidate) -> std::optional<fs::path> {
      std::optional<fs::path> found = usable_pdf(candidate, data_folder);
      if (found && is_rows_document(*found, own_hash)) return found;
      return std::nullopt;
    };
    // The stored path may be of the data folder that wrote it, elsewhere before a move.
    if (const std::string stored = config::resolve_stored(row_text(row, "pdf_path"));
        !stored.empty()) {
      if (auto found = own(stored)) return found;
    }
    const std::string number = row_file_number(row);
    // Without this return, file_stem would put its "SinNumero" placeholder in the names, and the
    // PDF of another invoice without a number could be found.
    if (number.empty()) return std::nullopt;
    const fs::path invoices = config::get_data_subdir("invoices");
    const std::string stem = file_stem(models::Invoice::from_dict(row));
    // From the most specific name to the least: with the issuer, with the number alone, then the
    // bare number in the data folder. The last two do not name the issuer, so there the stored
    // hash is what tells two issuers' equal numbers apart.
    for (const fs::path& candidate :
         {invoices / ("Factura_" + stem + ".pdf"), invoices / ("Factura_" + number + ".pdf"),
          data_folder / (number + ".pdf")}) {
      if (auto found = own(candidate)) return found;
    }
  } catch (const std::exception& error) {
    utils::get_logger("services.invoice_service")
        ->debug("invoice PDF path reconstruction failed: {}", error.what());
  }
  return std::nullopt;
}

}  // namespace qv::services::invoice_files
