// The UBL files: one invoice with its detached signature, and the ZIP archive of many.
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "models/invoice.h"
#include "services/einvoice/ubl_service.h"
#include "utils/atomic_file.h"
#include "utils/text_case.h"
#include "utils/utf8.h"
#include "utils/zip_archive.h"

namespace qv::services::ubl_service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SIGNATURE_SUFFIX = ".p7s";
// The end-of-central-directory record of a ZIP archive with no entries.
constexpr std::string_view EMPTY_ARCHIVE{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

// A libzip archive being written; discarded (nothing left on disk) unless committed.
class ZipWriter {
 public:
  explicit ZipWriter(const std::string& path) : path_(path) {
    int error = 0;
    archive_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive_) {
      zip_error_t details;
      zip_error_init_with_code(&details, error);
      std::string message = "Cannot create " + path + ": " + zip_error_strerror(&details);
      zip_error_fini(&details);
      throw std::runtime_error(message);
    }
  }
  ~ZipWriter() {
    if (archive_) zip_discard(archive_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Adds a deflated entry; the bytes are kept until commit.
  void add(const std::string& name, std::string bytes) {
    utils::check_member_name(name);
    const std::string& kept =
        *contents_.emplace_back(std::make_unique<std::string>(std::move(bytes)));
    zip_source_t* source = zip_source_buffer(archive_, kept.data(), kept.size(), 0);
    if (!source) fail("Cannot add " + name);
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail("Cannot add " + name);
    }
    if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) !=
        0) {
      fail("Cannot compress " + name);
    }
  }

  // Writes the archive (libzip renames its temporary file into place). libzip writes no file
  // for an archive without entries, so that one is its bare end record.
  void commit() {
    if (contents_.empty()) {
      zip_discard(archive_);
      archive_ = nullptr;
      utils::write_file_atomically(path_, EMPTY_ARCHIVE, 0644);
      return;
    }
    if (zip_close(archive_) != 0) fail("Cannot write the archive");
    archive_ = nullptr;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + zip_strerror(archive_));
  }

  std::string path_;
  zip_t* archive_ = nullptr;
  std::vector<std::unique_ptr<std::string>> contents_;
};

// "<stem>.xml", or "<stem>-2.xml", "<stem>-3.xml", ... when that name is taken.
std::string free_entry_name(const std::string& stem, std::unordered_set<std::string>& taken) {
  std::string name = stem + ".xml";
  for (int n = 2; taken.contains(name) || taken.contains(name + std::string(SIGNATURE_SUFFIX));
       ++n) {
    name = stem + "-" + std::to_string(n) + ".xml";
  }
  taken.insert(name);
  taken.insert(name + std::string(SIGNATURE_SUFFIX));
  return name;
}

}  // namespace

std::string safe_stem(std::string_view text) {
  std::string safe;
  utils::for_each_code_point(text, [&](std::size_t, std::size_t, int32_t c) {
    const bool kept =
        c >= 0 && c < 0x80 &&
        (utils::is_ascii_letter(static_cast<char>(c)) ||
         utils::is_ascii_digit(static_cast<char>(c)) || c == '_' || c == '.' || c == '-');
    safe.push_back(kept ? static_cast<char>(c) : '_');
    return true;
  });
  return safe;
}

std::string file_stem(const models::Invoice& invoice) {
  const std::string number = invoice.full_invoice_number();
  return number.empty() ? "invoice" : safe_stem(number);
}

namespace {

// Builds the document and writes it (replacing a file there, or only when there is none) with
// its signature; none when `replace` is off and the path was taken.
std::optional<UblFileResult> write_files(const models::Invoice& invoice, const std::string& path,
                                         std::string_view buyer_reference, bool replace) {
  const UblDocument document = build_ubl(invoice, buyer_reference);
  const fs::path target = fs::absolute(path);
  fs::create_directories(target.parent_path());
  if (replace) {
    utils::write_file_atomically(target, document.xml, 0644);
  } else if (!utils::create_file_atomically(target, document.xml, 0644)) {
    return std::nullopt;
  }
  const std::string signature_path = path + std::string(SIGNATURE_SUFFIX);
  const std::optional<std::string> signature = sign_detached(document.xml, invoice.issuer.nif);
  if (signature && !signature->empty()) {
    utils::write_file_atomically(fs::absolute(signature_path), *signature, 0644);
    return UblFileResult{path, signature_path, document.profile};
  }
  // A signature of earlier bytes would no longer verify against this file.
  fs::remove(fs::absolute(signature_path));
  return UblFileResult{path, "", document.profile};
}

}  // namespace

UblFileResult write_invoice(const models::Invoice& invoice, const std::string& path,
                            std::string_view buyer_reference) {
  return *write_files(invoice, path, buyer_reference, true);
}

std::optional<UblFileResult> write_new_invoice(const models::Invoice& invoice,
                                               const std::string& path,
                                               std::string_view buyer_reference) {
  return write_files(invoice, path, buyer_reference, false);
}

UblZipResult write_zip(std::span<const models::Invoice> invoices, const std::string& dest_zip,
                       const utils::LoopStop& between) {
  UblZipResult result{.path = dest_zip};
  ZipWriter archive(dest_zip);
  std::unordered_set<std::string> taken;
  for (std::size_t done = 0; done < invoices.size(); ++done) {
    // The archive is discarded unwritten.
    if (between.ends_after(static_cast<int64_t>(done))) {
      return {.path = dest_zip, .stopped = true};
    }
    const models::Invoice& invoice = invoices[done];
    UblDocument document;
    try {
      document = build_ubl(invoice);
    } catch (const UblError& error) {
      result.skipped.push_back({invoice.full_invoice_number(), error.what()});
      continue;
    }
    const std::string name = free_entry_name(file_stem(invoice), taken);
    std::optional<std::string> signature = sign_detached(document.xml, invoice.issuer.nif);
    archive.add(name, document.xml);
    if (signature && !signature->empty()) {
      archive.add(name + std::string(SIGNATURE_SUFFIX), std::move(*signature));
    }
    ++result.invoices;
    auto counted =
        std::find_if(result.profiles.begin(), result.profiles.end(),
                     [&](const ProfileCount& c) { return c.profile == document.profile; });
    if (counted == result.profiles.end()) {
      result.profiles.push_back({document.profile, 1});
    } else {
      ++counted->count;
    }
  }
  archive.commit();
  return result;
}

}  // namespace qv::services::ubl_service
