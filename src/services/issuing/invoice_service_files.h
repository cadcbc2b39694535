// The files of an issued record: their names, and their writing under temporary names that take
// the final names only once the record is stored, so a failed store never replaces the files of
// a genuine record.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/invoice.h"

namespace qv::services::invoice_files {

// The text with every "/" and "\" replaced by "_".
std::string safe_name(std::string_view text);

// The name stem of an invoice's files: the issuer's tax ID (or key) and the full number, both
// safe, joined by "_"; the number alone without an issuer; "SinNumero" for an empty number.
std::string file_stem(const models::Invoice& invoice);

// Creates `path` (a staged name, so none that exists) holding `text`; throws std::system_error.
void write_text(const std::filesystem::path& path, std::string_view text);

// Temporary files beside their final names. A file still staged when the object goes away is
// removed.
class StagedFiles {
 public:
  StagedFiles();
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // The temporary path of `final_path`: a hidden name in the same folder, keeping the
  // extension, so that a PDF's and its HTML twin's temporary names differ only by it.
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
  std::string token_;
  std::vector<Entry> entries_;
};

}  // namespace qv::services::invoice_files
