// The files of an issued record: their names, and their writing under temporary names that take
// the final names only once the record is stored, so a failed store never replaces the files of
// a genuine record; the refusal of an emission whose names already hold another record's files;
// the finishing of what an issue killed after its store left staged; and where a stored record's
// PDF is found again.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "models/invoice.h"
#include "utils/json_fwd.h"

namespace qv::services {
class StorageService;
}  // namespace qv::services

namespace qv::services::invoice_files {

// The text with every "/" and "\" replaced by "_".
std::string safe_name(std::string_view text);

// The name stem of an invoice's files: the issuer's tax ID (or key) and the full number, both
// safe, joined by "_"; the number alone without an issuer; "SinNumero" for an empty number.
std::string file_stem(const models::Invoice& invoice);

// The name of a cancellation record's file in either record folder: "Anulacion_" + file_stem.
std::string annulment_file_name(const models::Invoice& record);

// The Facturae file an issue of a public-administration invoice writes: "FacturaE_" + file_stem
// in the data folder's "facturae" folder.
std::filesystem::path facturae_path(const models::Invoice& invoice);

// Every file named after `invoice` that its issue writes, then or later: the record in either
// record folder (a record of the same name in the other mode's folder is one of the same
// number too), the PDF and its HTML twin in `output_dir`, the e-invoice beside them with its
// signature, and the Facturae file.
std::vector<std::filesystem::path> issue_file_names(const models::Invoice& invoice,
                                                    const std::filesystem::path& output_dir,
                                                    const std::filesystem::path& local_xml_dir,
                                                    const std::filesystem::path& aeat_xml_dir);

// An emission refused because a file it would write already stands under its name: the file of
// another record, most likely of an earlier store whose database was removed or replaced. A
// record file, once written, is never written over by another record.
class RecordFileTaken : public std::invalid_argument {
 public:
  RecordFileTaken(const std::filesystem::path& file, const std::string& number);
};

// Throws RecordFileTaken for the first of `names` where anything stands (a file, a link, a
// folder); `number` is the full number of the record being emitted.
void check_names_free(const std::vector<std::filesystem::path>& names, const std::string& number);

// Throws RecordFileTaken for the first of `names` where anything stands but the record file of a
// record this store keeps for the same issuer and number as `record`: the one that a correction
// of a rejected record, or a cancellation after a rejected one, replaces as it replaced that
// record. A record file tells its record by the fingerprint it names as its own, which no other
// store's record has; the predecessor's fingerprint it also holds names another record.
void check_names_own(const std::vector<std::filesystem::path>& names, const models::Invoice& record,
                     const StorageService& store);

// After the row of `record` (fingerprint `hash_value`) was deleted, removes the files among
// `names` that are its own: a record file naming that fingerprint as its own, and any other
// regular file of its name once the store keeps no record of its issuer and number. A link, a
// folder or another record's file stays. A file that cannot be removed is logged.
void remove_deleted_record_files(const std::vector<std::filesystem::path>& names,
                                 const models::Invoice& record, const std::string& hash_value,
                                 const StorageService& store);

// Sets aside every file standing under `names` (an issue's, issue_file_names) when one of them is
// the record file of a record deleted from this store: it names as its own a fingerprint no
// stored row has and as its predecessor's one a stored row has, which no other store's record
// does. Those files are that record's, left by a delete that ended before it removed them. The
// files set aside; throws std::filesystem::filesystem_error.
std::vector<std::filesystem::path> set_aside_deleted_record_files(
    const std::vector<std::filesystem::path>& names, const StorageService& store);

// Sets aside each file standing under `names` that is the record file of a record this store
// dropped itself (dropped_records.h) and no longer holds: a cancellation a restore left out, or
// a deleted record's. Another store's file stays, for check_names_own to refuse. The files set
// aside; throws std::filesystem::filesystem_error.
std::vector<std::filesystem::path> set_aside_dropped_record_files(
    const std::vector<std::filesystem::path>& names, const StorageService& store);

// Sets aside (set_aside) each of `record`'s record files in the two record folders that is not
// the record file of a record `store` keeps under its issuer and number (the rule of
// check_names_own): another store's, left there by a restore that replaced it. The files set
// aside; throws std::filesystem::filesystem_error.
std::vector<std::filesystem::path> set_aside_foreign_records(
    const models::Invoice& record, const std::filesystem::path& local_xml_dir,
    const std::filesystem::path& aeat_xml_dir, const StorageService& store);

// Creates `path` (a staged name, so none that exists) holding `text`; throws std::system_error.
void write_text(const std::filesystem::path& path, std::string_view text);

// The hidden folder beside a record's files where they are written before they take their
// final names.
inline constexpr std::string_view STAGING_FOLDER = ".staging";

// Temporary files of one record, in the staging folder of their final names' folder. A file
// still staged when the object goes away is removed.
class StagedFiles {
 public:
  // `fingerprint`: the record's, the name by which an interrupted issue's files are matched to
  // its stored row (see settle_staged). `folder`: the name of the hidden folder they are
  // written in.
  explicit StagedFiles(std::string fingerprint, std::string_view folder = STAGING_FOLDER);
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // The temporary path of `final_path`: its name with the fingerprint before the extension, in
  // the hidden folder (created when missing), so that a PDF's and its HTML twin's temporary
  // names differ only by the extension.
  std::filesystem::path stage(const std::filesystem::path& final_path);
  // Gives up the file staged for `final_path`: removed now, never placed.
  void drop(const std::filesystem::path& final_path);
  // Renames every staged file that exists over its final path; the texts of the failures.
  std::vector<std::string> place();

 private:
  struct Entry {
    std::filesystem::path staged;
    std::filesystem::path final_path;
  };
  std::string fingerprint_;
  std::string folder_;
  std::vector<Entry> entries_;
};

// What the staging folder of `folder` held, settled.
struct Settled {
  std::vector<std::filesystem::path> placed;   // final paths now holding a staged file
  std::vector<std::filesystem::path> removed;  // staged files removed
  std::vector<std::string> failures;
};

// Whether the staging folder of `folder` holds anything.
bool has_staged(const std::filesystem::path& folder);

// Finishes what issues that never ended left in the staging folder of `folder`: a file whose
// fingerprint `is_stored` knows takes its final name (over what is there, as the issue would
// have done), every other file is removed; a file `is_stored` cannot answer for (it throws)
// stays, its failure reported. Only under the chain lock, when no issue is staging.
Settled settle_staged(const std::filesystem::path& folder,
                      const std::function<bool(const std::string& fingerprint)>& is_stored);

// The file number of a stored invoice row: its full_invoice_number, else its invoice_number,
// made safe (safe_name); "" when it has neither.
std::string row_file_number(const json& row);

// Where the PDF of a row mirrored from another store is rendered on this installation:
// "Factura_" + file_stem in the mirror folder of the row's store_id (mirrored_pdf_folder).
std::filesystem::path mirrored_pdf_path(const json& row);

// The hidden folder beside a record's documents where a file found under their names that is not
// the record's own is set aside.
inline constexpr std::string_view ASIDE_FOLDER = ".aside";

// The SHA-256 (lower-case hex) of the regular file at `path` (a link is not followed); empty
// when it is missing, is no regular file, cannot be read or is larger than any document.
std::string document_sha256(const std::filesystem::path& path);

// Whether the file at `path` is the document a row keeps the content hash `sha256` of: a
// regular file holding those bytes; with no hash kept (a row of before), any regular file.
bool is_rows_document(const std::filesystem::path& path, const std::string& sha256);

// Moves what stands at `path` into ASIDE_FOLDER beside it under its name, numbered when that is
// taken, and logs it; none when nothing stands there. Throws std::filesystem::filesystem_error.
std::optional<std::filesystem::path> set_aside(const std::filesystem::path& path);

// The existing PDF of a stored invoice row, or none. A mirrored row has only its copy rendered
// here (mirrored_pdf_path); another row its stored pdf_path (as config::resolve_stored
// finds it today, also when another data folder wrote it), then "Factura_" + file_stem (the
// name issuing writes) and the older "Factura_" + file number in the invoices folder, then the
// file number + ".pdf" in the data folder. A path counts only as a regular ".pdf" file inside
// the data folder (a stored path is outside input) that is the row's own (is_rows_document of
// its pdf_sha256). Never throws; a failure is logged and none.
std::optional<std::filesystem::path> find_invoice_pdf(const json& row);

}  // namespace qv::services::invoice_files
