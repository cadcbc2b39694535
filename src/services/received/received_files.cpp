/*
 * Archives a received document under its year and later opens it or copies it out by its stored
 * path. archive() reads the source once, writes it through write_unique and, for an e-invoice, has
 * the import parser find an embedded PDF to store beside it. The hashes it returns are what
 * open_file() later compares with the bytes on disk, so that a path whose content has changed is
 * not shown as the row's document. Opening and copying both go through archived_file(), which
 * refuses whatever is not a regular file inside the archive, and both report failures as JSON,
 * whereas archive() throws.
 */
#include "services/received/received_files.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "config/app_data.h"
#include "services/received/spending_import.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/safe_paths.h"
#include "utils/text_case.h"
#include "utils/timezone.h"

namespace qv::services::received_files {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.received_files"); }

constexpr std::string_view PDF_MIME = "application/pdf";
constexpr std::string_view PDF_SIGNATURE = "%PDF-";
constexpr std::string_view KEPT_SUFFIXES[] = {".pdf", ".xsig", ".xml"};
constexpr int MAX_NAME_NUMBER = 999;
// Suffix of an archived file found under a row's path but holding other bytes.
constexpr std::string_view NOT_OWN_SUFFIX = ".not_own";

bool safe_char(char c) {
  return utils::is_ascii_letter(c) || utils::is_ascii_digit(c) || c == '.' || c == '_' || c == '-';
}

// Each byte is judged alone, so the two-byte letters of "Núñez" form one run and give "N-ez";
// "F/2024/7 " gives "F-2024-7" once the trailing "-" is trimmed.
std::string safe_part(std::string_view part) {
  std::string out;
  bool in_run = false;
  for (const char c : part) {
    if (safe_char(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  const std::size_t begin = out.find_first_not_of("-._");
  if (begin == std::string::npos) return "";
  return out.substr(begin, out.find_last_not_of("-._") - begin + 1);
}

fs::path year_dir(const std::string& issue_date) {
  // "2024-03-05" gives "2024". "05/03/2024" gives "05/0", which is not all digits, so the current
  // local year is used; the digit test also keeps separators out of the folder name.
  std::string year = issue_date.substr(0, 4);
  if (year.empty() ||
      !std::all_of(year.begin(), year.end(), [](char c) { return utils::is_ascii_digit(c); })) {
    year = std::to_string(utils::now_local().year);
  }
  const fs::path dir = received_root() / year;
  fs::create_directories(dir);
  return dir;
}

std::string digest(std::string_view data) { return utils::sha256_hex(data); }

// The file of that content under the stem's first free or matching name; a name another writer
// takes meanwhile is looked at again rather than replaced.
fs::path write_unique(const fs::path& folder, const std::string& stem, const std::string& suffix,
                      std::string_view data) {
  const std::string wanted = digest(data);
  // The header has no increment: `n` moves on only past a file with other content. If another
  // writer takes the name between the check and the creation, the same `n` is tried again and that
  // file is compared. The names run "x.pdf", "x_2.pdf" up to "x_999.pdf".
  for (int n = 1; n <= MAX_NAME_NUMBER;) {
    const fs::path candidate =
        folder / (n == 1 ? stem + suffix : stem + "_" + std::to_string(n) + suffix);
    if (fs::exists(candidate)) {
      if (digest(utils::read_regular_file(candidate, MAX_SOURCE_BYTES)) == wanted) {
        return candidate;
      }
      ++n;
      continue;
    }
    // Mode 0600 lets only the owner read and write the archived document.
    if (utils::create_file_atomically(candidate, data, 0600)) return candidate;
  }
  throw fs::filesystem_error("too many files with the same name", folder,
                             std::make_error_code(std::errc::file_exists));
}

bool kept_suffix(std::string_view suffix) {
  return std::find(std::begin(KEPT_SUFFIXES), std::end(KEPT_SUFFIXES), suffix) !=
         std::end(KEPT_SUFFIXES);
}

// The extension from the name's last dot, lower-cased; empty without one (or with only a leading
// or trailing dot).
std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return utils::ascii_lower(name.substr(dot));
}

// Finds the readable PDF inside an e-invoice. Data the importer rejects gives no attachment rather
// than an error, so archive() still keeps the original.
std::optional<std::string> embedded_pdf(std::string_view data, const std::string& number) {
  std::vector<spending_import::ParsedInvoice> invoices;
  try {
    invoices = spending_import::parse_document(data);
  } catch (const spending_import::ImportFailure&) {
    return std::nullopt;
  }
  if (invoices.empty()) return std::nullopt;
  // A document can hold several invoices. The one whose number matches is used, and the first
  // stands in when none does.
  const spending_import::ParsedInvoice* chosen = &invoices.front();
  for (const auto& inv : invoices) {
    if (inv.number == number) {
      chosen = &inv;
      break;
    }
  }
  for (const auto& attachment : chosen->attachments) {
    // Either sign is enough: the declared type, or a name ending in ".pdf" in any case. The first
    // such attachment is taken.
    if (attachment.mime == PDF_MIME || utils::ascii_lower(attachment.filename).ends_with(".pdf")) {
      return attachment.data;
    }
  }
  return std::nullopt;
}

// The hash of an archived file's bytes; "" when it cannot be read.
std::string file_digest(const fs::path& file) {
  try {
    return digest(utils::read_regular_file(file, MAX_SOURCE_BYTES));
  } catch (const std::exception& error) {
    logger()->warn("received file {} unreadable: {}", file.string(), error.what());
    return "";
  }
}

// The answer for an archived file whose bytes are not the row's; the file is kept aside under
// another name unless another row holds it.
json not_own(const fs::path& file, bool held_elsewhere) {
  std::string message =
      "The archived file " + file.filename().string() + " does not hold this document's bytes";
  // A file that is another row's stays where it is, since renaming it would break that row's path.
  if (held_elsewhere) {
    logger()->warn("received file {} is another row's: not opened for this one", file.string());
    message += " (it is another document's)";
  } else {
    const fs::path kept = utils::move_aside(file, NOT_OWN_SUFFIX);
    logger()->warn("received file {} is not its row's: kept as {}", file.string(), kept.string());
    message += "; it was kept as " + kept.filename().string();
  }
  return {{"ok", false}, {"reason", "not_own"}, {"message", message}};
}

// Both tests are needed: is_received() judges the resolved path, while symlink_status() looks at
// the last component itself, so a link is refused even when it points inside the archive. A
// missing file gives nothing too, through the error code instead of an exception.
std::optional<fs::path> archived_file(const std::string& path) {
  if (path.empty() || !is_received(path)) return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return std::nullopt;
  return fs::path(path);
}

}  // namespace

fs::path received_root() { return config::get_data_subdir("received"); }

std::string safe_name(const std::vector<std::string>& parts, std::size_t limit) {
  std::string joined;
  for (const auto& part : parts) {
    const std::string safe = safe_part(part);
    if (safe.empty()) continue;
    if (!joined.empty()) joined += '_';
    joined += safe;
  }
  // {"B12345678", "F/7"} gives "B12345678_F-7". The cut comes after trimming, so a shortened name
  // may end in a separator. Documents with neither part share the stem "document" and are numbered
  // apart by write_unique.
  joined = joined.substr(0, limit);
  return joined.empty() ? "document" : joined;
}

bool is_received(const std::string& path) {
  if (path.empty()) return false;
  try {
    return utils::resolve_inside(fs::absolute(path), received_root()).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

ArchiveResult archive(const std::string& source_path, const std::string& issue_date,
                      const std::string& supplier_nif, const std::string& number) {
  // The copy, the type test and the hashes all use this one read, so they agree even if the source
  // changes meanwhile.
  const std::string data = utils::read_regular_file(source_path, MAX_SOURCE_BYTES);
  const bool pdf = std::string_view(data).starts_with(PDF_SIGNATURE);
  fs::path original;
  // A source already in the archive is not copied again, but its embedded PDF is still looked for
  // below.
  if (is_received(source_path)) {
    original = fs::path(source_path).lexically_normal();
  } else {
    std::string suffix = extension_of(source_path);
    // "scan.PDF" keeps ".pdf"; "invoice.txt" becomes ".pdf" if it starts with the PDF signature,
    // else ".xml".
    if (!kept_suffix(suffix)) suffix = pdf ? ".pdf" : ".xml";
    original = write_unique(year_dir(issue_date), safe_name({supplier_nif, number}), suffix, data);
  }
  const std::string original_sha256 = digest(data);
  // A PDF is its own readable version, so both names and both hashes are the same.
  if (pdf) return {original.string(), original.string(), original_sha256, original_sha256};
  const std::optional<std::string> embedded = embedded_pdf(data, number);
  if (!embedded) return {original.string(), "", original_sha256, ""};
  // The stem comes from the archived name, number included: beside "x_2.xml" goes "x_2.pdf", or
  // "x_2_2.pdf" if that name holds other bytes.
  const fs::path attachment =
      write_unique(original.parent_path(), original.stem().string(), ".pdf", *embedded);
  return {original.string(), attachment.string(), original_sha256, digest(*embedded)};
}

json open_file(const std::string& path, const std::string& sha256,
               const HeldElsewhere& held_elsewhere, const utils::UriLauncher& launch) {
  const std::optional<fs::path> file = archived_file(path);
  if (!file) return {{"ok", false}, {"reason", "not_found"}};
  try {
    // With no stored hash both sides are "" and the file is not read at all. An empty
    // `held_elsewhere` counts as no other row holding the file. A failure while moving the file
    // aside is caught below and answered as "open_failed".
    if (const std::string found = sha256.empty() ? "" : file_digest(*file); found != sha256) {
      return not_own(*file, held_elsewhere && held_elsewhere(found));
    }
    if (utils::open_file(file->string(), received_root(), launch)) return {{"ok", true}};
    logger()->warn("open received file failed: {}", "the desktop refused " + file->string());
  } catch (const std::exception& e) {
    logger()->warn("open received file failed: {}", e.what());
  }
  return {{"ok", false}, {"reason", "open_failed"}};
}

json copy_to(const std::string& path, const std::string& target) {
  const std::optional<fs::path> file = archived_file(path);
  if (!file) return {{"ok", false}, {"reason", "not_found"}};
  try {
    fs::path destination = target;
    if (fs::is_directory(destination)) destination /= file->filename();
    const std::string data = utils::read_regular_file(*file, MAX_SOURCE_BYTES);
    // Mode and time are read before the write, so they are still the archived file's own if the
    // destination is that same file.
    const fs::perms mode = fs::status(*file).permissions();
    const fs::file_time_type modified = fs::last_write_time(*file);
    utils::write_file_atomically(destination, data, static_cast<mode_t>(mode & fs::perms::mask));
    // Has to follow the write, which gives the new file the current time. The answer below carries
    // `target` as it was passed, so for a folder it is the folder and not the file in it.
    fs::last_write_time(destination, modified);
    return {{"ok", true}, {"path", target}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"reason", std::string("copy_failed: ") + e.what()}};
  }
}

}  // namespace qv::services::received_files
