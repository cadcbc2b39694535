// The batch path: a whole pick previewed as marked rows, confirmed into spendings (optionally
// deleting the picked files imported completely) or discarded.
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "config/app_data.h"
#include "services/received/received_files.h"
#include "services/received/spending_import.h"
#include "services/received/spending_import_batch.h"
#include "services/received/spending_import_service.h"
#include "services/received/spending_import_sheet.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using spending_import::ImportFailure;
using spending_import::Source;

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.spending_import_service");
}

// The rows each picked file produced in this process's latest preview that listed it; -1 for a
// ZIP whose passed-over entries mean it is never imported completely. Guarded by its mutex.
struct PreviewedOrigins {
  std::mutex mutex;
  std::map<std::string, int64_t> counts;
};
// Built on first use and shared by the whole process. Callers must hold its mutex while they touch
// counts.
PreviewedOrigins& previewed() {
  static PreviewedOrigins instance;
  return instance;
}

// The file name and detail may hold bytes that are not valid UTF-8, on which the JSON library
// throws when it writes text out, so they are repaired first. The origin is passed on unchanged,
// as it is the key for counting rows and the path a confirmation may delete.
json error_row(const std::string& origin, const std::string& name, const std::string& reason,
               const std::string& detail = "") {
  return {{"file", utils::replace_ill_formed(name)},
          {"origin", origin},
          {"source_path", ""},
          {"status", "error"},
          {"warnings", json::array()},
          {"preview", nullptr},
          {"error", {{"reason", reason}, {"detail", utils::replace_ill_formed(detail)}}}};
}

// Rates keyed by upper-case code, the form entries() asks for. Null, "" and zero mean no rate was
// typed and are dropped: {"usd": "0.92", "GBP": 0} becomes {"USD": "0.92"}. Anything but an object
// gives an empty map.
json normalised_rates(const json& rates) {
  json out = json::object();
  if (!rates.is_object()) return out;
  for (const auto& [key, value] : rates.items()) {
    if (value.is_null() || value == "" || value == 0 || value == 0.0) continue;
    out[utils::upper(key)] = value;
  }
  return out;
}

// Needs an object, as value() throws on other JSON types; a missing, null or non-string field
// gives "".
std::string draft_text(const json& draft, const char* key) {
  const json value = draft.value(key, json());
  return value.is_string() ? value.get<std::string>() : "";
}

// Gives each row its origin_count and each row without an error its status. Error rows count
// towards their origin too, which later keeps a partly failed file from being deleted. It needs
// the rows of the whole batch at once, since both the counts and the repeats span files.
void mark_batch(std::vector<json>& rows) {
  std::map<std::string, int64_t> counts;
  for (const json& row : rows) ++counts[row["origin"].get<std::string>()];
  for (json& row : rows) row["origin_count"] = counts[row["origin"].get<std::string>()];
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (json& row : rows) {
    if (row["status"] == "error") continue;
    const json& entry = row["preview"];
    const json& draft = entry["spending_preview"];
    // The same invoice is recognised by supplier, number and year of issue. Number 12 dated
    // 2024-03-01 and again 2024-05-09 is a repeat; dated 2025-03-01 it is another invoice.
    const std::tuple<std::string, std::string, std::string> key{
        spending_import::normalize_tax_id(draft_text(draft, "supplier_nif"), "ES"),
        utils::upper(utils::strip(draft_text(draft, "invoice_number"))),
        draft_text(draft, "issue_date").substr(0, 4)};
    // Without a supplier id or a number, two unrelated invoices would share a key, so such rows
    // are never taken for repeats.
    const bool repeated =
        !std::get<0>(key).empty() && !std::get<1>(key).empty() && seen.contains(key);
    // The order sets which problem is shown when several apply: duplicate first, then a missing
    // rate, then a foreign buyer.
    if (!entry["duplicate_id"].is_null() || repeated) {
      row["status"] = "duplicate";
    } else if (entry["needs_fx"] == true) {
      row["status"] = "needs_fx";
    } else if (entry["buyer_match"] == "none") {
      row["status"] = "buyer_mismatch";
    } else {
      row["status"] = "ready";
    }
    // Added after the test, so the first of several equal invoices keeps its own status and only
    // the later ones become duplicates.
    seen.insert(key);
  }
}

// A picked file the confirmation may delete: a regular file outside the data folder and the
// archive.
bool removable(const std::string& origin) {
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link is not a regular file here and is
  // never deleted.
  if (!fs::is_regular_file(fs::symlink_status(origin, error))) return false;
  if (received_files::is_received(origin)) return false;
  try {
    // Having a value means the path lies inside the data folder. When that cannot be determined
    // the answer is false and the file is kept.
    return !utils::resolve_inside(fs::absolute(origin), config::get_app_data_dir()).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Wraps the entries of one source as batch rows. An exception from entries() leaves this method,
// so the callers catch it and get either all rows or none.
std::vector<json> SpendingImportService::rows_for(
    const Source& source, const std::vector<spending_import::ParsedInvoice>& invoices,
    const std::string& source_path, const json& rates) const {
  std::vector<json> built = entries(invoices, source_path, [&rates](const std::string& code) {
    // The code arrives in upper case, matching the keys made by normalised_rates. A value that
    // does not read as a number counts as no rate.
    return rates.contains(code) ? utils::to_float(rates[code]) : std::nullopt;
  });
  std::vector<json> rows;
  const std::string name = utils::replace_ill_formed(source.name);
  for (json& entry : built) {
    const json& draft = entry["spending_preview"];
    // A source with several invoices needs the number to tell its rows apart: "may.zip" style
    // names stay as they are for one invoice and become "name - A-17" for more.
    const std::string label =
        built.size() == 1 ? name : name + " - " + draft_text(draft, "invoice_number");
    if (draft_text(draft, "supplier_name").empty() && draft_text(draft, "supplier_nif").empty()) {
      rows.push_back(error_row(source.origin, label, "no_supplier_in_xml"));
      continue;
    }
    // The warnings are copied before the entry is moved, since a braced list is evaluated from
    // left to right. draft points into entry and must not be used after this.
    rows.push_back({{"file", label},
                    {"origin", source.origin},
                    {"source_path", source_path},
                    {"status", ""},
                    {"warnings", entry["warnings"]},
                    {"preview", std::move(entry)},
                    {"error", nullptr}});
  }
  return rows;
}

// Reading and parsing share one try, and the type of the exception picks the reason: ImportFailure
// brings its own, a refused or failed read is "file_error", the rest is "parse_failed". The
// general handler has to come last or it would take them all.
std::vector<json> SpendingImportService::document_rows(const Source& source,
                                                       const json& rates) const {
  std::vector<spending_import::ParsedInvoice> invoices;
  try {
    invoices = spending_import::parse_document(
        utils::read_regular_file(source.path, spending_import::MAX_FILE_BYTES));
  } catch (const ImportFailure& e) {
    return {error_row(source.origin, source.name, e.reason(), e.detail())};
  } catch (const utils::FileRefused& e) {
    return {error_row(source.origin, source.name, "file_error", e.what())};
  } catch (const std::system_error& e) {
    return {error_row(source.origin, source.name, "file_error", e.what())};
  } catch (const std::exception& e) {
    return {error_row(source.origin, source.name, "parse_failed", e.what())};
  }
  // One document whose figures cannot be drafted (amounts beyond exact arithmetic) is its own
  // error row; the batch goes on.
  try {
    return rows_for(source, invoices, source.path, rates);
  } catch (const std::exception& e) {
    return {error_row(source.origin, source.name, "parse_failed", e.what())};
  }
}

// One sheet can give both error rows and drafts: each bad row is listed by its number, as in "name
// #3", and the good ones still become previews. A sheet with neither gives a single "empty_sheet"
// row, so no picked file vanishes from the list.
std::vector<json> SpendingImportService::sheet_rows(const Source& source, const json& rates) const {
  spending_import::sheet::SheetResult sheet;
  try {
    sheet = spending_import::sheet::parse_sheet(source.path);
  } catch (const std::exception& e) {
    return {error_row(source.origin, source.name, "bad_sheet", e.what())};
  }
  std::vector<json> rows;
  for (const auto& error : sheet.errors) {
    rows.push_back(
        error_row(source.origin, source.name + " #" + std::to_string(error.row), error.reason));
  }
  if (sheet.invoices.empty() && sheet.errors.empty()) {
    rows.push_back(error_row(source.origin, source.name, "empty_sheet"));
  }
  try {
    // The source path is left empty, so these drafts do not name the sheet as their document.
    for (json& row : rows_for(source, sheet.invoices, "", rates)) rows.push_back(std::move(row));
  } catch (const std::exception& e) {
    rows.push_back(error_row(source.origin, source.name, "parse_failed", e.what()));
  }
  return rows;
}

// Collects the sources, turns each into rows, marks them together, then numbers them. A source
// that fails becomes error rows; only a failure of collect() ends the batch.
json SpendingImportService::preview_batch(const std::vector<std::string>& paths,
                                          const json& fx_rates) const {
  const json rates = normalised_rates(fx_rates);
  spending_import::Collection collection;
  try {
    collection = spending_import::collect(paths);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"reason", "batch_failed"}, {"detail", e.what()}};
  }
  std::vector<json> rows;
  for (const auto& error : collection.errors) {
    rows.push_back(error_row(error.origin, error.name, error.reason, error.detail));
  }
  for (const Source& source : collection.sources) {
    for (json& row : source.sheet() ? sheet_rows(source, rates) : document_rows(source, rates)) {
      rows.push_back(std::move(row));
    }
  }
  mark_batch(rows);
  json summary = json::object();
  for (std::size_t n = 0; n < rows.size(); ++n) {
    // The key is the row's position as text; confirm_batch returns it with each result so the
    // caller can match them up.
    rows[n]["key"] = std::to_string(n);
    const std::string status = rows[n]["status"].get<std::string>();
    summary[status] = summary.value(status, 0) + 1;
  }
  {
    // Remembers how many rows each origin gave, which confirm_batch compares before deleting it. A
    // newer preview of the same file replaces the count.
    const std::lock_guard lock(previewed().mutex);
    for (const json& row : rows) {
      previewed().counts[row["origin"].get<std::string>()] = row["origin_count"].get<int64_t>();
    }
    // Written after the counts so that it overrides them. No list of results has size -1, so such
    // a file never qualifies for deletion.
    for (const std::string& origin : collection.incomplete) previewed().counts[origin] = -1;
  }
  json listed = json::array();
  // Moves the whole vector in as the array; listing the rows in the usual way would copy each
  // preview with its raw XML.
  listed.get_ref<json::array_t&>() = std::move(rows);
  return {{"ok", true},
          {"rows", std::move(listed)},
          {"staging", collection.staging},
          {"summary", std::move(summary)}};
}

// Stores the rows one by one, and a row that fails becomes a failed result without stopping the
// others. Picked files are deleted only after the last row, when it is known how every row of a
// file ended, and the staging folder goes last because rows may still read from it.
json SpendingImportService::confirm_batch(const json& rows, bool move_sources,
                                          const std::string& staging,
                                          const utils::LoopStop& between) const {
  SpendingService spendings(storage_, fx_);
  json results = json::array();
  std::vector<std::pair<std::string, std::vector<bool>>> flags;
  // Results per origin, kept in the order the origins first appear. The returned reference is for
  // immediate use only, since adding another origin may move the list.
  const auto flags_of = [&flags](const std::string& origin) -> std::vector<bool>& {
    for (auto& [name, list] : flags) {
      if (name == origin) return list;
    }
    return flags.emplace_back(origin, std::vector<bool>{}).second;
  };
  int64_t created = 0;
  bool stopped = false;
  // An empty array that outlives the loop, so anything but an array is treated as no rows and a
  // real array is walked without a copy.
  const json::array_t none;
  for (const json& row : rows.is_array() ? rows.get_ref<const json::array_t&>() : none) {
    if (between.ends_after(static_cast<int64_t>(results.size()))) {
      stopped = true;
      break;
    }
    // A copy, because the paths are changed below while the caller's rows stay as they are.
    json spending = row.is_object() && row.value("spending", json()).is_object() ? row["spending"]
                                                                                 : json::object();
    const json key = row.is_object() ? row.value("key", json()) : json();
    const std::string origin = row.is_object() ? utils::to_str(row.value("origin", json(""))) : "";
    json outcome;
    // A staged ZIP entry goes into the archive first: its staging copy is removed at the end.
    const std::string source_path = draft_text(spending, "source_path");
    // Only files inside the staging folder are archived here; a path elsewhere goes to
    // create_spending unchanged.
    if (!staging.empty() && !source_path.empty() &&
        utils::resolve_inside(fs::absolute(source_path), staging)) {
      try {
        const received_files::ArchiveResult kept = received_files::archive(
            source_path, draft_text(spending, "issue_date"), draft_text(spending, "supplier_nif"),
            draft_text(spending, "invoice_number"));
        spending["source_path"] = kept.original;
        spending["attachment_path"] = kept.attachment;
      } catch (const std::exception& e) {
        logger()->warn("archive of {} failed: {}", source_path, e.what());
        outcome = {{"ok", false}, {"reason", "archive_failed"}};
      }
    }
    // A failed archiving has already set the outcome. Saving anyway would leave a spending that
    // points into the folder about to be removed.
    if (outcome.is_null()) {
      try {
        outcome = spendings.create_spending(spending);
      } catch (const std::exception& e) {
        outcome = {{"ok", false}, {"reason", std::string("save_failed: ") + e.what()}};
      }
    }
    const bool ok = outcome.value("ok", false);
    const json stored = outcome.value("spending", json::object());
    const std::string stored_path = stored.is_object() ? draft_text(stored, "source_path") : "";
    // Being stored is not enough for the original to go: the stored path must also lie in the
    // archive, or deleting the picked file could lose the only copy.
    flags_of(origin).push_back(ok && !stored_path.empty() &&
                               received_files::is_received(stored_path));
    if (ok) ++created;
    results.push_back({{"key", key},
                       {"ok", ok},
                       {"id", outcome.value("id", json())},
                       {"reason", outcome.value("reason", "")},
                       {"duplicate_id", outcome.value("duplicate_id", json())}});
  }
  json removed = json::array();
  if (move_sources) {
    for (const auto& [origin, list_flags] : flags) {
      // Rows without an origin name no file, and sheets are always kept.
      if (origin.empty() || spending_import::sheet::is_sheet(origin)) continue;
      if (!std::all_of(list_flags.begin(), list_flags.end(), [](bool f) { return f; })) continue;
      {
        const std::lock_guard lock(previewed().mutex);
        const auto found = previewed().counts.find(origin);
        // A file whose preview gave 3 rows needs 3 good results; with 2 confirmed, or a stop
        // before the third, it stays. A file this process never previewed is not found and stays
        // as well.
        if (found == previewed().counts.end() ||
            found->second != static_cast<int64_t>(list_flags.size())) {
          continue;
        }
      }
      if (!removable(origin)) continue;
      std::error_code error;
      fs::remove(origin, error);
      if (error) {
        logger()->warn("could not remove {}: {}", origin, error.message());
        continue;
      }
      {
        const std::lock_guard lock(previewed().mutex);
        // Once forgotten, a new file at the same path has to be previewed again before it can be
        // deleted.
        previewed().counts.erase(origin);
      }
      removed.push_back(origin);
    }
  }
  discard_batch(staging);
  json answer = {{"ok", true},
                 {"results", results},
                 {"created", created},
                 {"failed", static_cast<int64_t>(results.size()) - created},
                 {"removed", removed}};
  if (stopped) answer["stopped"] = true;
  return answer;
}

bool SpendingImportService::discard_batch(const std::string& staging) {
  if (staging.empty()) return false;
  std::error_code error;
  // Resolves links and ".." before the checks, so they judge the real location.
  const fs::path folder = fs::weakly_canonical(staging, error);
  if (error) return false;
  const fs::path temp = fs::weakly_canonical(fs::temp_directory_path(), error);
  // The folder must sit directly in the temp folder: a folder deeper down, or the temp folder
  // itself, is refused. The prefix and this process's own record must agree as well before
  // anything is removed.
  if (error || folder.parent_path() != temp) return false;
  if (!folder.filename().string().starts_with(spending_import::STAGING_PREFIX)) return false;
  if (!spending_import::own_staging(folder.string())) return false;
  fs::remove_all(folder, error);
  spending_import::forget_staging(folder.string());
  return true;
}

}  // namespace qv::services
