/*
 * Creates, reads, deletes and verifies contracts, keeping a database row and its PDF files in
 * step. Creation copies the source PDF into the contracts folder under a name not yet taken,
 * hashes that copy and stores path and hash in a draft row. Later readers go through `own_file`,
 * which compares the file with the stored hash before they verify or delete it. Deletion runs
 * under a lock per contract, taken before the row is read. Failures in creation and deletion come
 * back as messages rather than exceptions.
 */
#include "services/sales/contract_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "config/app_data.h"
#include "config/secure_config.h"
#include "services/issuing/invoice_service_files.h"
#include "services/sales/budget_service.h"
#include "services/signing/signature_service.h"
#include "services/store/storage_service.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/safe_paths.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"
#include "utils/unique_fd.h"
#include "utils/utf8.h"

namespace qv::services {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.contract_service"); }

constexpr std::string_view FALLBACK_CONTRACTS_DIR = "data/contracts";

// str.isalnum() of one code point: a letter, or a character with a numeric value.
bool letter_or_number(char32_t c) {
  // Letters are recognised by category, the rest by having a numeric value, so "½" and "²" pass as
  // well as "7". Combining marks are neither: an "é" stored as "e" plus an accent keeps just the
  // "e".
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  }
}

bool blank(const std::string& text) { return utils::strip(text).empty(); }

std::string two(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// "stem.pdf", then "stem_2.pdf", "stem_3.pdf"...
fs::path numbered(const fs::path& folder, const std::string& name, int n) {
  // The first try uses the name as given; the suffix starts at 2. With n = 3, "a_original.pdf"
  // becomes "a_original_3.pdf".
  if (n == 1) return folder / name;
  const fs::path plain(name);
  return folder / (plain.stem().string() + "_" + std::to_string(n) + plain.extension().string());
}

}  // namespace

namespace contract_service {

// Filters first, then trims, then cuts. Trimming has to follow the filter because a dropped
// character can expose a space: "/ NDA" becomes " NDA", then "NDA". Slashes and dots are dropped,
// so the title cannot add a folder or an extension to a file name. A title made of symbols alone
// gives an empty string.
std::string safe_title(std::string_view title) {
  std::string kept;
  utils::for_each_code_point(title, [&](size_t begin, size_t end, int32_t code_point) {
    // The test for a positive value comes first, so zero and negative values never reach the
    // character lookup and are dropped.
    const bool keep = code_point == '-' || code_point == ' ' || code_point == '_' ||
                      (code_point > 0 && letter_or_number(static_cast<char32_t>(code_point)));
    if (keep) kept.append(title.substr(begin, end - begin));
    return true;
  });
  return utils::first_chars(utils::strip(kept), SAFE_TITLE_MAX);
}

// The clock is read once, so date and time belong to the same instant. Two calls within one second
// give the same text; `claim` tells such names apart with a number.
std::string timestamp() {
  const utils::DateTime now = utils::now_local();
  return std::to_string(now.year) + two(now.month) + two(now.day) + "_" + two(now.hour) +
         two(now.minute) + two(now.second);
}

// The folder and the old extension are dropped. With `from` "_original" and `to` "_signed", both
// "x_original.pdf" and "x.pdf" give "x_signed.pdf", the first by replacement and the second by
// appending. `from` must not be empty, since an empty text is found at every position.
std::string derived_name(const std::string& pdf_path, std::string_view from,
                         const std::string& to) {
  const std::string base = fs::path(pdf_path).stem().string();
  std::string out = base;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
    out.replace(at, from.size(), to);
  }
  if (out == base) out += to;
  return out + ".pdf";
}

// Sorts failures into two kinds: a file of the wrong sort becomes std::invalid_argument, whose
// text create_contract shows as it is, while other read errors pass through as std::system_error
// and get the "Error creating contract" prefix.
std::string read_source_pdf(const std::string& path) {
  std::string bytes;
  try {
    bytes = utils::read_regular_file(path, MAX_PDF_BYTES);
  } catch (const utils::FileRefused&) {
    throw std::invalid_argument("Not a PDF file: " + path);
  } catch (const std::system_error& error) {
    // A folder cannot be read as a file.
    if (error.code() == std::errc::is_a_directory) {
      throw std::invalid_argument("Not a PDF file: " + path);
    }
    throw;
  }
  // The search is limited to position 0, so an empty file, or one with bytes ahead of the marker,
  // is refused.
  if (bytes.rfind("%PDF-", 0) != 0) throw std::invalid_argument("Not a PDF file: " + path);
  return bytes;
}

}  // namespace contract_service

ContractService::ContractService(std::shared_ptr<StorageService> storage,
                                 std::shared_ptr<SignatureService> signature,
                                 std::shared_ptr<EmailService> email)
    : storage_(std::move(storage)),
      signature_(std::move(signature)),
      email_(std::move(email)),
      contracts_dir_(
          document_folder("contracts", FALLBACK_CONTRACTS_DIR, "services.contract_service")) {}

bool ContractService::visual_signature_enabled() {
  try {
    return config::SecureConfig().get_pdf_visual_signature();
  } catch (const std::exception& error) {
    logger()->debug("visible signature setting unreadable: {}", error.what());
    return false;
  }
}

// `locks_mutex_` covers just the map lookup, not the step itself, so steps of different contracts
// do not wait for each other. Deleting a contract leaves its entry in the map: a caller already
// waiting then shares the same mutex as later ones.
std::shared_ptr<std::mutex> ContractService::step_lock(int64_t contract_id) const {
  const std::lock_guard<std::mutex> hold(locks_mutex_);
  // The first use of an id inserts a null pointer, which the next line replaces.
  std::shared_ptr<std::mutex>& lock = step_locks_[contract_id];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

std::string ContractFile::refusal(const std::string& missing) const {
  if (!set_aside) return missing;
  return "The stored PDF is not this contract's own file (another contract's or an earlier "
         "store's); it was kept as " +
         set_aside->string();
}

// Looking up a file can move it: one whose hash differs from the row's is set aside during the
// call, even when the caller just wants to read. The result has a path, a place where the file was
// set aside, or neither, which means missing.
ContractFile ContractService::own_file(const std::optional<std::string>& path,
                                       const std::string& sha256) const {
  if (!path || path->empty()) return {};
  const std::optional<fs::path> inside = utils::resolve_inside(*path, contracts_dir_);
  // The folder itself also resolves as inside, so it is ruled out separately. Both sides are
  // resolved, so different spellings of the same folder compare equal.
  if (!inside || *inside == utils::resolve_inside(contracts_dir_, contracts_dir_)) return {};
  std::error_code error;
  if (!fs::exists(*inside, error)) return {};
  // With no stored hash the comparison is skipped and the file is not read.
  if (sha256.empty() || invoice_files::document_sha256(*inside) == sha256) return {inside, {}};
  // The status is taken without following links, so a link or a folder is left where it is and
  // reported as missing.
  if (!fs::is_regular_file(fs::symlink_status(*inside, error))) return {};
  try {
    const std::optional<fs::path> kept = invoice_files::set_aside(*inside);
    logger()->warn("Contract PDF {} does not hold the contract's own bytes: kept as {}",
                   inside->string(), kept ? kept->string() : "");
    return {std::nullopt, kept};
  } catch (const std::exception& failure) {
    logger()->warn("Contract PDF {} is not the contract's own and stays: {}", inside->string(),
                   failure.what());
    // A file that cannot be moved is still not handed out; the caller sees it as missing.
    return {};
  }
}

// The attempt to create decides whether a name is free, with no separate check before it, so two
// callers wanting the same name do not both settle on it. Mode 0600 limits the file to its owner.
fs::path ContractService::claim(const std::string& name, std::string_view bytes) const {
  for (int n = 1;; ++n) {
    const fs::path target = numbered(contracts_dir_, name, n);
    if (utils::create_file_atomically(target, bytes, 0600)) return target;
  }
}

// Source bytes and times are read before `claim`, so a refused or vanished source leaves nothing
// in the folder.
fs::path ContractService::copy_in(const std::string& source, const std::string& name) const {
  const std::string bytes = contract_service::read_source_pdf(source);
  struct stat times {};
  if (::stat(source.c_str(), &times) != 0) {
    throw std::system_error(errno, std::generic_category(), source);
  }
  const fs::path target = claim(name, bytes);
  // O_NOFOLLOW makes the open fail if a symbolic link stands at the target, so the times are not
  // set on another file.
  const utils::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  // `futimens` expects the access time first and the modification time second.
  const struct timespec kept[2] = {times.st_atim, times.st_mtim};
  // The copy is already complete here, so losing its times is logged and does not fail the step.
  if (!fd.valid() || ::futimens(fd.get(), kept) != 0) {
    logger()->warn("File times of {} not kept: {}", target.string(),
                   std::generic_category().message(errno));
  }
  return target;
}

// Success shows in `contract`, not in `message`, which is filled either way. The checks run before
// the copy, so a missing name or address leaves no file behind.
ContractAnswer ContractService::create_contract(const std::string& title,
                                                const std::string& counterparty_name,
                                                const std::string& counterparty_email,
                                                const std::string& pdf_source_path,
                                                const std::optional<std::string>& notes) const {
  std::error_code error;
  if (!fs::exists(pdf_source_path, error)) {
    return {std::nullopt, "PDF file not found: " + pdf_source_path};
  }
  if (blank(title)) return {std::nullopt, "Contract title is required"};
  if (blank(counterparty_name)) return {std::nullopt, "Counterparty name is required"};
  if (blank(counterparty_email)) return {std::nullopt, "Counterparty email is required"};
  try {
    const std::string name =
        contract_service::timestamp() + "_" + contract_service::safe_title(title) + "_original.pdf";
    const fs::path destination = copy_in(pdf_source_path, name);
    // The hash is taken from the stored copy, the file that `own_file` will check later. Status
    // "draft" is what delete_contract requires. Names and address are trimmed, while notes are
    // stored as given, or as null when absent.
    json row{{"title", utils::strip(title)},
             {"counterparty_name", utils::strip(counterparty_name)},
             {"counterparty_email", utils::strip(counterparty_email)},
             {"pdf_path", destination.string()},
             {"pdf_sha256", invoice_files::document_sha256(destination)},
             {"status", "draft"},
             {"notes", notes ? json(*notes) : json(nullptr)}};
    const int64_t id = storage_->save_contract(row);
    // The row is read back, so the answer holds what storage kept, under its new id.
    return {models::Contract::from_dict(storage_->get_contract(id)),
            "Contract created successfully"};
  } catch (const std::invalid_argument& refused) {
    // This handler has to precede the general one, since std::invalid_argument derives from
    // std::exception.
    return {std::nullopt, refused.what()};
  } catch (const std::exception& failure) {
    return {std::nullopt, std::string("Error creating contract: ") + failure.what()};
  }
}

std::optional<models::Contract> ContractService::get_contract(int64_t contract_id) const {
  const json row = storage_->get_contract(contract_id);
  // Anything but an object from storage counts as no such contract.
  if (!row.is_object()) return std::nullopt;
  return models::Contract::from_dict(row);
}

std::vector<models::Contract> ContractService::get_all_contracts() const {
  std::vector<models::Contract> out;
  for (const json& row : storage_->get_all_contracts())
    out.push_back(models::Contract::from_dict(row));
  return out;
}

std::vector<models::Contract> ContractService::get_contracts_by_status(
    models::ContractStatus status) const {
  std::vector<models::Contract> out;
  for (const json& row :
       storage_->get_contracts_by_status(std::string(models::contract_status_value(status)))) {
    out.push_back(models::Contract::from_dict(row));
  }
  return out;
}

ContractStep ContractService::delete_contract(int64_t contract_id) const {
  const std::shared_ptr<std::mutex> lock = step_lock(contract_id);
  // Declared after `lock`, so the guard releases the mutex before the shared pointer to it goes
  // away. The row is read afterwards, so the status tested is the one left by the previous step.
  const std::lock_guard<std::mutex> hold(*lock);
  const std::optional<models::Contract> contract = get_contract(contract_id);
  if (!contract) return {false, "Contract not found"};
  if (contract->status != models::ContractStatus::DRAFT) {
    return {false, "Only draft contracts can be deleted"};
  }
  try {
    // Each path travels with its own hash; pairing it with another's would make `own_file` set a
    // good file aside.
    const std::pair<std::optional<std::string>, std::string> files[] = {
        {contract->pdf_path, contract->pdf_sha256},
        {contract->signed_pdf_path, contract->signed_pdf_sha256},
        {contract->final_pdf_path, contract->final_pdf_sha256}};
    for (const auto& [path, sha256] : files) {
      // Only our own files, and never a folder.
      if (const std::optional<fs::path> file = own_file(path, sha256).path) {
        // A file that is already gone is accepted, since its absence is the goal.
        if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
          throw std::system_error(errno, std::generic_category(), file->string());
        }
      }
    }
    // The row goes last. If removing a file fails, the row remains and deletion can be tried
    // again; files removed the first time then count as missing and are passed over.
    storage_->delete_contract(contract_id);
    return {true, "Contract deleted"};
  } catch (const std::exception& failure) {
    return {false, std::string("Error deleting contract: ") + failure.what()};
  }
}

// A key is present just when `own_file` returns that file, so an empty object means there was no
// file to verify. The original PDF is not examined.
json ContractService::verify_contract_signatures(int64_t contract_id) const {
  const std::optional<models::Contract> contract = get_contract(contract_id);
  if (!contract) return json{{"error", "Contract not found"}};
  json report = json::object();
  if (const auto file = own_file(contract->signed_pdf_path, contract->signed_pdf_sha256).path) {
    report["signed"] = signature_->verify_signature(file->string());
  }
  if (const auto file = own_file(contract->final_pdf_path, contract->final_pdf_sha256).path) {
    report["final"] = signature_->verify_signature(file->string());
  }
  return report;
}

}  // namespace qv::services
