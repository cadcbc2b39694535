/*
 * Lists, saves, finds and removes stored invoice forms, and moves a form's series and dates to the
 * present day. The store's public operations hold one process-wide lock from reading the file
 * until they finish, so the private read and write take no lock themselves and rely on the caller
 * for it. A file that is absent or does not parse reads as an empty list, and a flag beside it
 * lets save put a damaged file aside before writing a new one. refresh_for_new_invoice works on a
 * payload alone and needs neither file nor lock.
 */
#include "services/issuing/invoice_templates.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "utils/atomic_file.h"
#include "utils/formatters.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/safe_paths.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.invoice_templates"); }

constexpr std::string_view DAY_FORMAT = "%d/%m/%Y";
constexpr std::size_t YEAR_DIGITS = 4;

// Every read-change-write of a store file, in any bridge of the process, takes its turn here.
std::mutex& store_mutex() {
  // Built at the first call and shared by all stores in the process, whatever their folder. It is
  // not recursive: an operation that holds it must not call another public one, or it would wait
  // for itself.
  static std::mutex mutex;
  return mutex;
}

// Hands back its own argument, so the check can stand inside an expression, as in
// entry_of(entry).value(...).
const json& entry_of(const json& entry) {
  if (!entry.is_object()) {
    throw std::invalid_argument(std::string("a template entry is a ") + entry.type_name() +
                                ", not an object");
  }
  return entry;
}

// An entry's value as the store reads it: the value itself, or "" when it counts as false.
json value_or_empty(const json& entry, const char* key) {
  const json value = entry_of(entry).value(key, json());
  return utils::truthy(value) ? value : json("");
}

// int(value), as a template id is compared.
int64_t id_of(const json& value) {
  const std::optional<int64_t> id = utils::to_int(value);
  if (!id) {
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                utils::quoted_prefix(utils::to_str(value)));
  }
  return *id;
}

// A value that is not text, or text in another format, gives no date rather than an error;
// refresh_for_new_invoice then leaves the due date alone.
std::optional<std::chrono::year_month_day> day_of(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::optional<utils::DateTime> read =
      utils::read_date_pattern(value.get_ref<const std::string&>(), DAY_FORMAT);
  if (!read) return std::nullopt;
  return utils::date_of(*read);
}

// The series with its closing year moved to `year` when it names an earlier one.
std::string series_for_year(std::string series, int year) {
  const std::size_t size = series.size();
  if (size < YEAR_DIGITS) return series;
  const std::size_t start = size - YEAR_DIGITS;
  for (std::size_t i = start; i < size; ++i) {
    if (!utils::is_ascii_digit(series[i])) return series;
  }
  // A fifth digit means the last four belong to a longer number: "A12024" ends in 12024, not in
  // the year 2024, and stays as it is.
  if (start > 0 && utils::is_ascii_digit(series[start - 1])) return series;
  // With year 2025, "FAC-2023" becomes "FAC-2025", while "FAC-2026" is kept. The four characters
  // are known to be digits here, so stoi cannot throw.
  if (std::stoi(series.substr(start)) < year)
    series.replace(start, YEAR_DIGITS, std::to_string(year));
  return series;
}

}  // namespace

struct InvoiceTemplateStore::Contents {
  json entries = json::array();
  // A file stands at the store's name that did not read as a list: a save keeps it aside.
  bool unreadable = false;
};

InvoiceTemplateStore::InvoiceTemplateStore(const fs::path& folder) : file_(folder / FILE_NAME) {}

InvoiceTemplateStore::Contents InvoiceTemplateStore::read() const {
  Contents contents;
  std::error_code ignored;
  // symlink_status does not follow links, so a link whose target is gone counts as something
  // standing at the name and not as a store that was never written.
  if (!fs::exists(fs::symlink_status(file_, ignored))) return contents;
  json parsed;
  try {
    parsed = utils::parse_json(utils::read_regular_file(file_, utils::JsonLimits{}.max_bytes));
  } catch (const std::exception& e) {
    logger()->warn("{} read failed: {}", FILE_NAME, e.what());
    // The failure is passed on as a flag instead of an exception: listing still works and shows
    // nothing, while save learns that there is a file to keep.
    contents.unreadable = true;
    return contents;
  }
  if (parsed.is_array()) {
    contents.entries = std::move(parsed);
  } else {
    contents.unreadable = true;
  }
  return contents;
}

void InvoiceTemplateStore::write(const json& entries) const {
  utils::write_file_atomically(file_,
                               utils::dump_json(entries, {.indent = 2, .ensure_ascii = false}));
}

json InvoiceTemplateStore::summaries() const {
  std::lock_guard lock(store_mutex());
  json items = json::array();
  // The loop binds to a member of the temporary that read() returns, which keeps the whole
  // temporary alive until the loop ends.
  for (const json& entry : read().entries) {
    items.push_back({{"id", entry_of(entry).value("id", json())},
                     {"name", value_or_empty(entry, "name")},
                     {"created_at", value_or_empty(entry, "created_at")}});
  }
  std::vector<json> sorted(items.begin(), items.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
    // The stamps are compared as text, which for "YYYY-MM-DDTHH:MM:SS" is also the order in time:
    // "2025-03-01T10:00:00" is greater than "2024-12-31T23:59:59" and comes first.
    return utils::to_str(a["created_at"]) > utils::to_str(b["created_at"]);
  });
  return sorted;
}

json InvoiceTemplateStore::save(const std::string& name, const json& payload,
                                const std::string& now) const {
  // An empty or null payload is saved as an empty form; any other value that is not an object is
  // refused before the lock is taken or the file read.
  json copy = utils::truthy(payload) ? payload : json::object();
  if (!copy.is_object()) {
    throw std::invalid_argument(std::string("payload must be an object, not ") + copy.type_name());
  }
  copy.erase("invoice_number");

  std::lock_guard lock(store_mutex());
  Contents contents = read();
  json& entries = contents.entries;
  const std::string wanted = utils::lower(name);
  json id;
  for (const json& entry : entries) {
    // The stored name is trimmed but the wanted one is not, so the caller must pass it trimmed for
    // a match to be found.
    if (utils::lower(utils::strip(utils::to_str(value_or_empty(entry, "name")))) == wanted) {
      id = entry.value("id", json());
      break;
    }
  }
  if (!id.is_null()) {
    // The id was just read from one of these entries, so the search always succeeds and its result
    // is used without comparing it to end().
    const auto same = std::find_if(entries.begin(), entries.end(), [&](const json& entry) {
      return entry.value("id", json()) == id;
    });
    (*same)["name"] = name;
    (*same)["payload"] = std::move(copy);
    (*same)["updated_at"] = now;
  } else {
    // The next id is one above the largest in use: with 3, 7 and an entry without an id, the new
    // one is 8, and an empty store starts at 1. An id that does not read as a number throws before
    // anything is written.
    int64_t largest = 0;
    for (const json& entry : entries) {
      const json given = entry.value("id", json());
      largest = std::max(largest, utils::truthy(given) ? id_of(given) : 0);
    }
    id = largest + 1;
    entries.push_back({{"id", id},
                       {"name", name},
                       {"payload", std::move(copy)},
                       {"created_at", now},
                       {"updated_at", now}});
  }
  // Done last, once the new entries are complete, so an earlier failure leaves the damaged file
  // where it stood. Without it the write below would replace that file and lose its contents.
  if (contents.unreadable) {
    std::string stamp = now;
    // "2025-03-01T10:20:30" becomes "20250301T102030", which keeps colons out of the file name.
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    const fs::path kept = utils::move_aside(file_, ".unreadable-" + stamp);
    logger()->warn("{} did not read as a list of templates; it is kept as {}", FILE_NAME,
                   kept.string());
  }
  write(entries);
  return id;
}

json InvoiceTemplateStore::find(const json& id) const {
  std::lock_guard lock(store_mutex());
  const json entries = read().entries;
  if (entries.empty()) return nullptr;
  const json wanted = id_of(id);
  for (const json& entry : entries) {
    // Compared as JSON values: a stored 3 matches, the text "3" does not.
    if (entry_of(entry).value("id", json()) == wanted) return entry;
  }
  return nullptr;
}

bool InvoiceTemplateStore::remove(const json& id) const {
  std::lock_guard lock(store_mutex());
  const json entries = read().entries;
  // A damaged file also reads as no entries, so removing ends here and never writes over it.
  if (entries.empty()) return false;
  const json wanted = id_of(id);
  json kept = json::array();
  for (const json& entry : entries) {
    if (entry_of(entry).value("id", json()) != wanted) kept.push_back(entry);
  }
  if (kept.size() == entries.size()) return false;
  write(kept);
  return true;
}

json refresh_for_new_invoice(const json& payload, const utils::DateTime& today) {
  json out = payload.is_object() ? payload : json::object();
  const auto series = out.find("invoice_series");
  if (series != out.end() && series->is_string()) {
    *series = series_for_year(series->get<std::string>(), today.year);
  }
  // Without an issue date there is no term to measure, so a due date in the payload is left alone
  // too.
  if (!out.contains("invoice_date")) return out;

  const std::chrono::sys_days day{utils::date_of(today)};
  // Both old dates must be read before the issue date is overwritten below, or the term would be
  // counted from today.
  const auto issued = day_of(out["invoice_date"]);
  const auto due = day_of(out.value("due_date", json("")));
  out["invoice_date"] = utils::format_date(utils::date_of(today), DAY_FORMAT);
  if (issued && due) {
    // Issued 01/03/2024 and due 31/03/2024 is a term of 30 days, so an invoice made on 10/06/2025
    // falls due on 10/07/2025. A due date before the issue date counts as a term of 0 and becomes
    // today.
    const std::chrono::days term = std::max(
        std::chrono::sys_days{*due} - std::chrono::sys_days{*issued}, std::chrono::days{0});
    out["due_date"] = utils::format_date(std::chrono::year_month_day{day + term}, DAY_FORMAT);
  }
  return out;
}

}  // namespace qv::services
