/*
 * Turns the picked paths into a flat list of sources plus the errors of what was left out. collect
 * replaces folders by their files, then hands the paths one at a time to process, which takes a
 * plain file as it is and sends a ZIP through zip_sources into a staging folder. One numbering
 * counter runs through the collection, so several ZIPs can share that folder. A registry under a
 * mutex remembers the staging folders, and whoever removes one must then call forget_staging.
 */
#include "services/received/spending_import_batch.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "services/received/received_files.h"
#include "services/received/spending_import_sheet.h"
#include "utils/atomic_file.h"
#include "utils/logging.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"
#include "utils/zip_archive.h"

namespace qv::services::spending_import {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.spending_import.batch");
}

constexpr std::string_view DOC_EXTENSIONS[] = {".xml", ".xsig", ".pdf"};
constexpr std::string_view SHEET_EXTENSIONS[] = {".csv", ".xlsx", ".xlsm"};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// ".zip" counts for picked files and folder listings; zip_sources tests the other two lists alone,
// so a ZIP inside a ZIP is passed over and not opened.
bool supported(std::string_view ext) {
  return listed(DOC_EXTENSIONS, ext) || listed(SHEET_EXTENSIONS, ext) || ext == ".zip";
}

// Staging folders made by this process and not yet removed; guarded by its mutex.
struct StagingRegistry {
  std::mutex mutex;
  std::set<std::string> folders;
};
StagingRegistry& registry() {
  static StagingRegistry instance;
  return instance;
}

std::string last_component(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string make_staging() {
  std::string pattern =
      (fs::temp_directory_path() / (std::string(STAGING_PREFIX) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path from here
  // on.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("cannot make a staging folder", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  const std::lock_guard lock(registry().mutex);
  // The canonical form is stored because own_staging and forget_staging resolve their argument
  // before comparing; if the temp directory is reached through a symlink, the returned path and
  // the stored one differ as text.
  registry().folders.insert(fs::canonical(pattern).string());
  return pattern;
}

std::vector<std::string> folder_files(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> kept;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (!fs::is_regular_file(it->path(), kind) || !supported(extension(name)) || skipped(name)) {
      continue;
    }
    kept.emplace_back(utils::lower(name), it->path().string());
  }
  // A listing that breaks off midway is dropped whole, leaving a log line and no CollectionError.
  if (error) {
    logger()->warn("cannot list {}: {}", folder, error.message());
    return {};
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> paths;
  for (auto& [key, path] : kept) paths.push_back(std::move(path));
  return paths;
}

struct ZipResult {
  std::vector<Source> sources;
  std::vector<CollectionError> errors;
  bool passed_over = false;
};

// The entry's bytes, at most its declared size; `read` counts what came out, failures included.
std::string read_entry(const utils::ZipReader& zip, uint64_t index, uint64_t& read) {
  utils::ZipReader::Entry entry = zip.open_index(index, MAX_FILE_BYTES);
  std::string data;
  char buffer[65536];
  for (;;) {
    const std::size_t got = entry.read(buffer, sizeof buffer);
    if (got == 0) break;
    // Counted before the size test and through the reference, so the caller knows how much was
    // unpacked even when this throws.
    read += got;
    data.append(buffer, got);
    if (data.size() > MAX_FILE_BYTES) throw utils::ZipReadError("entry larger than declared");
  }
  return data;
}

ZipResult zip_sources(const std::string& path, const std::string& staging, std::size_t& numbering) {
  ZipResult out;
  const std::string zip_name = last_component(path);
  std::unique_ptr<utils::ZipReader> zip;
  std::vector<utils::ZipReader::EntryInfo> entries;
  try {
    zip = std::make_unique<utils::ZipReader>(path);
    entries = zip->entries();
  } catch (const std::exception& e) {
    out.errors.push_back({path, zip_name, "bad_zip", e.what()});
    return out;
  }
  std::vector<utils::ZipReader::EntryInfo> listed_entries;
  for (auto& entry : entries) {
    // Backslashes become slashes before the folder test below, which looks for '/'. The entry is
    // later opened by its index, so a changed name does not lose it.
    std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
    entry.name = utils::replace_ill_formed(entry.name);
    if (entry.name.ends_with("/") || skipped(entry.name)) continue;
    listed_entries.push_back(std::move(entry));
  }
  uint64_t total = 0;
  const std::size_t offset = numbering;
  // Reserves a number for each position that may be staged, passed-over kinds included, so the
  // next ZIP starts beyond them: after 12 listed entries numbered from 0 it begins at 12.
  numbering += std::min(listed_entries.size(), MAX_SOURCES);
  for (std::size_t position = 0; position < listed_entries.size(); ++position) {
    const auto& entry = listed_entries[position];
    const std::string label = zip_name + "/" + entry.name;
    const std::string ext = extension(entry.name);
    if (!listed(DOC_EXTENSIONS, ext) && !listed(SHEET_EXTENSIONS, ext)) {
      out.passed_over = true;
      continue;
    }
    std::string reason;
    // The order matters: past the size test entry.size is at most 30 MiB, so adding it to total
    // cannot wrap. With 190 MiB read, an entry of 15 MiB is refused because 205 exceeds 200, while
    // a later one of 8 MiB still fits.
    if (position >= MAX_SOURCES) {
      reason = "too_many_files";
    } else if (entry.size > MAX_FILE_BYTES) {
      reason = "too_large";
    } else if (entry.compressed != 0 && entry.size > MAX_ZIP_RATIO * entry.compressed) {
      reason = "zip_ratio";
    } else if (total + entry.size > MAX_ZIP_TOTAL) {
      reason = "zip_too_large";
    }
    if (!reason.empty()) {
      out.errors.push_back({path, label, reason, ""});
      continue;
    }
    std::string stem = last_component(entry.name);
    if (const std::size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) {
      stem.erase(dot);
    }
    // The number keeps names apart when two entries share a stem: position 7 of a ZIP whose offset
    // is 12 gets the prefix "0019_".
    std::string number = std::to_string(offset + position);
    if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
    const fs::path staged =
        fs::path(staging) / (number + "_" + received_files::safe_name({stem}) + ext);
    uint64_t read = 0;
    try {
      const std::string data = read_entry(*zip, entry.index, read);
      total += read;
      if (!utils::create_file_atomically(staged, data)) {
        throw fs::filesystem_error("staged name taken", staged,
                                   std::make_error_code(std::errc::file_exists));
      }
    } catch (const std::exception& e) {
      total += read;
      out.errors.push_back({path, label, "bad_zip", e.what()});
      continue;
    }
    out.sources.push_back({path, label, staged.string()});
  }
  return out;
}

// The first test that fails names the reason, so a missing file with an unknown extension is
// "unsupported_file". skipped is not asked here: it filters folder listings and ZIP entries, not
// files picked by name.
void process(const std::string& path, Collection& out, std::size_t& numbering) {
  const std::string name = last_component(path);
  if (out.sources.size() >= MAX_SOURCES) {
    out.errors.push_back({path, name, "too_many_files", ""});
    return;
  }
  const std::string ext = extension(path);
  if (!supported(ext)) {
    out.errors.push_back({path, name, "unsupported_file", ""});
    return;
  }
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    out.errors.push_back({path, name, "file_not_found", ""});
    return;
  }
  if (ext == ".zip") {
    if (out.staging.empty()) out.staging = make_staging();
    ZipResult zip = zip_sources(path, out.staging, numbering);
    // zip_sources limits one archive, this limits the collection: with 498 sources taken and 5
    // staged, two are added and three become errors. The copies of those three stay until the
    // folder is removed.
    const std::size_t room = MAX_SOURCES - out.sources.size();
    for (std::size_t i = 0; i < zip.sources.size(); ++i) {
      if (i < room) {
        out.sources.push_back(std::move(zip.sources[i]));
      } else {
        out.errors.push_back({path, zip.sources[i].name, "too_many_files", ""});
      }
    }
    for (auto& error : zip.errors) out.errors.push_back(std::move(error));
    if (zip.passed_over) out.incomplete.push_back(path);
    return;
  }
  // This overload throws if the size cannot be read, which ends the whole collection through the
  // catch in collect.
  if (fs::file_size(path) > MAX_FILE_BYTES) {
    out.errors.push_back({path, name, "too_large", ""});
    return;
  }
  out.sources.push_back({path, name, path});
}

}  // namespace

bool Source::sheet() const { return sheet::is_sheet(path); }

// A leading or trailing dot makes no extension: ".xml" and "a." give "", while "a.b.PDF" gives
// ".pdf", with its dot as in the lists above.
std::string extension(std::string_view path) {
  const std::string name = last_component(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return utils::ascii_lower(name.substr(dot));
}

// Trailing slashes go first so that a folder entry is judged by its own name. The dot and "~$"
// tests see the last component alone, "__MACOSX" the start of the whole name.
bool skipped(std::string_view name) {
  std::string_view trimmed = name;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const std::string last = last_component(trimmed);
  return last.empty() || last.starts_with('.') || last.starts_with("~$") ||
         name.starts_with("__MACOSX");
}

Collection collect(const std::vector<std::string>& paths) {
  std::vector<std::string> expanded;
  for (const std::string& item : paths) {
    if (item.empty()) continue;
    std::error_code error;
    // An error counts as "not a folder", so a path that does not exist goes on to process and is
    // reported there.
    if (fs::is_directory(item, error)) {
      for (auto& file : folder_files(item)) expanded.push_back(std::move(file));
    } else {
      expanded.push_back(item);
    }
  }
  Collection out;
  std::size_t numbering = 0;
  try {
    for (const std::string& path : expanded) process(path, out, numbering);
  } catch (...) {
    // After a throw the caller never receives `out`, so the folder has to be removed here.
    // remove_all reports into `ignored`, which keeps the first exception as the one rethrown.
    if (!out.staging.empty()) {
      std::error_code ignored;
      fs::remove_all(out.staging, ignored);
      forget_staging(out.staging);
    }
    throw;
  }
  return out;
}

bool own_staging(const std::string& path) {
  std::error_code error;
  // weakly_canonical also resolves a path whose last part no longer exists, so a removed folder
  // still matches until forget_staging drops it. A path inside the folder does not match.
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return false;
  const std::lock_guard lock(registry().mutex);
  return registry().folders.contains(resolved.string());
}

void forget_staging(const std::string& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) resolved = path;
  const std::lock_guard lock(registry().mutex);
  registry().folders.erase(resolved.string());
}

}  // namespace qv::services::spending_import
