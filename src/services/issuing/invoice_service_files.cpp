#include "services/issuing/invoice_service_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "utils/atomic_file.h"
#include "utils/uuid.h"

namespace qv::services::invoice_files {

namespace fs = std::filesystem;

std::string safe_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  return out;
}

std::string file_stem(const models::Invoice& invoice) {
  std::string number = safe_name(invoice.full_invoice_number());
  if (number.empty()) number = "SinNumero";
  const std::string issuer = safe_name(invoice.issuer.nif);
  return issuer.empty() ? number : issuer + "_" + number;
}

void write_text(const fs::path& path, std::string_view text) {
  // A staged name is new: anything already there (a file, a link) is refused, never followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
  }
  try {
    utils::write_all(fd, text);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

StagedFiles::StagedFiles() : token_(utils::uuid4_hex().substr(0, 12)) {}

StagedFiles::~StagedFiles() {
  for (const Entry& entry : entries_) {
    std::error_code ignored;
    fs::remove(entry.staged, ignored);
  }
}

fs::path StagedFiles::stage(const fs::path& final_path) {
  fs::path staged = final_path.parent_path() / ("." + final_path.stem().string() + "." + token_ +
                                                final_path.extension().string());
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

}  // namespace qv::services::invoice_files
