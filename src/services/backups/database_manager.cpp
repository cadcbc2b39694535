#include "services/backups/database_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "services/backups/restore_preview.h"
#include "services/store/amounts_owed.h"
#include "services/store/archived_records.h"
#include "services/store/ledger_schema.h"
#include "services/store/quote_card_money.h"
#include "services/store/sales_notes_schema.h"
#include "services/store/storage_service.h"
#include "utils/atomic_file.h"
#include "utils/chain_lock.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/money.h"
#include "utils/pkcs12.h"
#include "utils/safe_paths.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_wal.h"
#include "utils/timezone.h"
#include "utils/unique_fd.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

constexpr double MEGABYTE = 1048576.0;

// The documents a split archives; every other table stays whole.
constexpr std::array<std::string_view, 10> DOCUMENT_TABLES = {"invoices",
                                                              "superseded_records",
                                                              "spendings",
                                                              "payments",
                                                              "budgets",
                                                              "contracts",
                                                              "sales_note_lines",
                                                              "sales_notes",
                                                              "delivery_note_lines",
                                                              "delivery_notes"};
// The ledger queue's source types of the deleted tables.
constexpr std::array<std::string_view, 3> DELETED_SOURCES = {"invoice", "spending", "payment"};

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.database_manager"); }

std::string one_decimal(double value) { return utils::format_fixed(value, 1); }

std::string two(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string stamp_now() {
  const utils::DateTime t = utils::now_local();
  return std::to_string(t.year) + two(t.month) + two(t.day) + "_" + two(t.hour) + two(t.minute) +
         two(t.second);
}

// Eight random hexadecimal digits.
std::string random_tag() {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string tag;
  for (const char byte : utils::secure_random_bytes(4)) {
    const auto bits = static_cast<unsigned char>(byte);
    tag += DIGITS[bits >> 4];
    tag += DIGITS[bits & 15];
  }
  return tag;
}

double size_mb(const fs::path& path) {
  std::error_code error;
  const uintmax_t bytes = fs::file_size(path, error);
  return error ? 0.0 : static_cast<double>(bytes) / MEGABYTE;
}

// An archive still being written: "." + the archive's name + ".XXXXXX", and its journal.
bool is_archive_temporary(std::string_view name) {
  return name.starts_with("." + std::string(ARCHIVE_PREFIX));
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// The store's note of the archive its last split emptied it into (SPLIT_ARCHIVE_KEY) is written
// in the split's transaction: an archive copy of that name is whole and its documents are gone
// from the store.

// The archive name a hidden copy ("." + name + ".XXXXXX") is written for; "" for its journal
// or another name.
std::string archive_of_copy(std::string_view copy) {
  constexpr size_t TAIL = 7;  // ".XXXXXX"
  if (copy.size() <= 1 + TAIL || copy[copy.size() - TAIL] != '.') return "";
  const std::string_view name = copy.substr(1, copy.size() - 1 - TAIL);
  return is_archive_name(name) ? std::string(name) : "";
}

// Gives the whole copy its archive's name, never over a file that has it; false when it could
// not (logged).
bool name_archive(const fs::path& copy, const fs::path& archive) {
  if (::link(copy.c_str(), archive.c_str()) != 0) {
    logger()->error("Cannot name the archive {}: {}", archive.string(), std::strerror(errno));
    return false;
  }
  ::unlink(copy.c_str());
  utils::sync_folder(archive.parent_path());
  return true;
}

// The own records the agency has not answered: waiting, sent without an answer that settles
// them, or answered with an error or nothing readable. The queue sends them from this store only.
int64_t unanswered_records(Connection& conn) {
  const json count = conn.query_value(
      "SELECT COUNT(*) FROM invoices WHERE origin_device_id = '' AND (aeat_status IN ('pending', "
      "'Error', 'Unknown') OR aeat_status GLOB 'Error:*'" +
      std::string(conn.has_table("aeat_in_flight")
                      ? " OR id IN (SELECT invoice_id FROM aeat_in_flight)"
                      : "") +
      ")");
  return count.is_number_integer() ? count.get<int64_t>() : 0;
}

// The ledger's postings still queued for the documents a split archives: the entries would never
// be posted once their documents are gone.
int64_t unposted_entries(Connection& conn) {
  if (!conn.has_table("ledger_queue")) return 0;
  utils::sqlite::Params sources;
  std::string marks;
  for (const std::string_view source : DELETED_SOURCES) {
    marks += marks.empty() ? "?" : ", ?";
    sources.emplace_back(std::string(source));
  }
  const json count = conn.query_value(
      "SELECT COUNT(*) FROM ledger_queue WHERE source_type IN (" + marks + ")", sources);
  return count.is_number_integer() ? count.get<int64_t>() : 0;
}

json refused_split(std::string_view reason, const std::string& message) {
  logger()->warn("The database is not split: {}", message);
  return {{"split_performed", false}, {"reason", reason}, {"error", message}};
}

// The numbers of the documents a split would take away while they still have something to bill:
// quotes accepted or with their deposit invoiced whose final invoice is still to come, and sales
// notes neither invoiced nor voided. The split archives every quote and note with the invoices
// they are billed by, so it waits for them.
struct ToBill {
  std::vector<std::string> quotes;
  std::vector<std::string> notes;
};

ToBill still_to_bill(Connection& conn) {
  ToBill found;
  const auto numbers = [&](const std::string& sql) {
    std::vector<std::string> out;
    for (const json& row : conn.execute(sql).rows) out.push_back(text_of(row[0]));
    return out;
  };
  // Another installation's documents are its own to bill.
  const auto own = [&](std::string_view table) {
    const std::vector<std::string> columns = utils::sqlite::table_columns(conn, table);
    return std::find(columns.begin(), columns.end(), "origin_device_id") != columns.end()
               ? std::string(" AND COALESCE(origin_device_id, '') = ''")
               : std::string();
  };
  if (conn.has_table("budgets")) {
    found.quotes = numbers(
        "SELECT budget_number FROM budgets WHERE final_invoice_id IS NULL AND (initial_invoice_id "
        "IS NOT NULL OR status = 'approved') AND COALESCE(status, '') NOT IN ('rejected', "
        "'converted', 'final_sent')" +
        own("budgets") + " ORDER BY id");
  }
  if (conn.has_table("sales_notes")) {
    found.notes = numbers(
        "SELECT CASE WHEN COALESCE(series, '') = '' THEN note_number ELSE series || '-' || "
        "note_number END FROM sales_notes WHERE invoice_id IS NULL AND status IN ('" +
        std::string(sales_notes_storage::NOTE_DRAFT) + "', '" +
        std::string(sales_notes_storage::NOTE_DELIVERED) + "')" + own("sales_notes") +
        " ORDER BY id");
  }
  return found;
}

std::string listed(const std::vector<std::string>& numbers) {
  std::string out;
  for (const std::string& number : numbers) out += (out.empty() ? "" : ", ") + number;
  return out;
}

// Why the store may not be split yet, in the split's transaction: a split archives only what is
// finished, so the store keeps growing while records wait for the agency's answer, invoices
// wait to be collected or quotes hold their customers' credit, and the answer says which.
std::optional<json> unfinished(Connection& conn) {
  if (const int64_t unanswered = unanswered_records(conn); unanswered > 0) {
    return refused_split("unanswered_records",
                         std::to_string(unanswered) +
                             " records still wait for the AEAT's answer: the database is split "
                             "once they are answered");
  }
  if (const int64_t unposted = unposted_entries(conn); unposted > 0) {
    return refused_split("unposted_entries",
                         std::to_string(unposted) +
                             " documents still wait for their ledger entries: the database is "
                             "split once the ledger has posted them");
  }
  const size_t open = amounts_owed::open_invoices(conn).size();
  if (open > 0) {
    return refused_split("amounts_owed",
                         std::to_string(open) +
                             " invoices still have something owed: the database is split once "
                             "they are settled");
  }
  const size_t credits = amounts_owed::quotes_holding_credit(conn).size();
  if (credits > 0) {
    return refused_split("customer_credit",
                         std::to_string(credits) +
                             " quotes still hold card money that none of their invoices takes: "
                             "the database is split once no quote holds its customer's credit");
  }
  const ToBill to_bill = still_to_bill(conn);
  // A refusal naming the documents still to bill.
  const auto naming = [](const char* reason, const json& documents, const std::string& message) {
    json refused = refused_split(reason, message);
    refused["documents"] = documents;
    return refused;
  };
  if (!to_bill.quotes.empty()) {
    return naming("quotes_to_bill", to_bill.quotes,
                  "The quotes " + listed(to_bill.quotes) +
                      " still have something to bill: the database is split once each is "
                      "invoiced in full or rejected");
  }
  if (!to_bill.notes.empty()) {
    return naming("notes_to_bill", to_bill.notes,
                  "The delivery notes " + listed(to_bill.notes) +
                      " are still to invoice: the database is split once each is invoiced or "
                      "voided");
  }
  return std::nullopt;
}

}  // namespace

bool is_archive_name(std::string_view name) {
  return name.size() > ARCHIVE_PREFIX.size() + ARCHIVE_SUFFIX.size() &&
         name.starts_with(ARCHIVE_PREFIX) && name.ends_with(ARCHIVE_SUFFIX);
}

bool DatabaseManager::copy_waits_for(const std::string& archive) const {
  for (const fs::directory_entry& entry : fs::directory_iterator(archive_dir_)) {
    if (archive_of_copy(entry.path().filename().string()) == archive) return true;
  }
  return false;
}

std::string DatabaseManager::committed_split() const {
  std::error_code missing;
  if (!fs::exists(db_path_, missing)) return "";
  try {
    Connection conn = Connection::open_read_only(db_path_);
    if (!conn.has_table("sync_state")) return "";
    return text_of(conn.query_value("SELECT value FROM sync_state WHERE key = ?",
                                    {std::string(SPLIT_ARCHIVE_KEY)}));
  } catch (const std::exception& e) {
    logger()->error("Cannot read the last split of {}: {}", db_path_, e.what());
    return "";
  }
}

DatabaseManager::DatabaseManager(std::string db_path, std::optional<std::string> archive_dir,
                                 std::function<void(double)> on_split_required,
                                 std::function<void(const json&)> on_split_complete)
    : db_path_(std::move(db_path)),
      archive_dir_(archive_dir && !archive_dir->empty()
                       ? *archive_dir
                       : fs::absolute(db_path_).parent_path().string()),
      on_split_required_(std::move(on_split_required)),
      on_split_complete_(std::move(on_split_complete)) {
  fs::create_directories(archive_dir_);
  // What a killed split left: the copy of a split whose emptied store was committed takes its
  // archive's name now; any other copy is of a split that never happened.
  const std::string committed = committed_split();
  for (const fs::directory_entry& entry : fs::directory_iterator(archive_dir_)) {
    const std::string name = entry.path().filename().string();
    if (!is_archive_temporary(name)) continue;
    if (!committed.empty() && archive_of_copy(name) == committed &&
        name_archive(entry.path(), fs::path(archive_dir_) / committed)) {
      logger()->info("Finished the interrupted split into {}", committed);
      continue;
    }
    std::error_code error;
    fs::remove(entry.path(), error);
    if (error) {
      logger()->warn("Could not remove the unfinished archive {}: {}", entry.path().string(),
                     error.message());
    } else {
      logger()->info("Removed the unfinished archive {}", entry.path().filename().string());
    }
  }
}

double DatabaseManager::get_db_size_mb() const { return size_mb(db_path_); }

bool DatabaseManager::needs_split() const { return get_db_size_mb() > DB_SIZE_THRESHOLD_MB; }

json DatabaseManager::check_and_split_if_needed(const QueueCallback& process_queue_callback,
                                                bool force) {
  const double current = get_db_size_mb();
  if (!force && current <= DB_SIZE_THRESHOLD_MB) {
    return {{"split_performed", false},
            {"current_size_mb", current},
            {"message", "Database size within limits"}};
  }
  logger()->info("Database size ({} MB) exceeds threshold ({} MB)", one_decimal(current),
                 DB_SIZE_THRESHOLD_MB);
  if (on_split_required_) on_split_required_(current);
  bool pending_processed = false;
  if (process_queue_callback) {
    try {
      logger()->info("Processing pending invoices before split...");
      const json counts = process_queue_callback();
      if (!counts.is_array() || counts.size() != 2 || !counts[0].is_number_integer() ||
          !counts[1].is_number_integer()) {
        throw std::runtime_error("the queue run answered no counts");
      }
      pending_processed = true;
      logger()->info("Queue processed: {} success, {} errors", counts[0].get<int64_t>(),
                     counts[1].get<int64_t>());
      if (counts[1].get<int64_t>() > 0) {
        logger()->warn("Some invoices failed to process, but continuing with split");
      }
    } catch (const std::exception& e) {
      logger()->error("Failed to process queue: {}", e.what());
    }
  }
  json result;
  try {
    result = perform_split();
  } catch (const std::exception& e) {
    logger()->error("Database split failed: {}", e.what());
    return {{"split_performed", false}, {"error", e.what()}};
  }
  result["pending_processed"] = pending_processed;
  if (result.value("split_performed", false) && on_split_complete_) {
    try {
      on_split_complete_(result);
    } catch (const std::exception& e) {
      logger()->error("Split completion callback failed: {}", e.what());
    }
  }
  return result;
}

json DatabaseManager::perform_split() {
  const utils::ChainLock chain(db_path_);
  const std::string timestamp = stamp_now();
  Connection writer = Connection::open(db_path_);
  // The emptied file is on the disk once the split answers, beside its archive.
  const utils::sqlite::DurableCommits durable(writer);
  // Writers wait from here until the emptied file is committed; readers go on.
  writer.begin_immediate();
  if (std::optional<json> refused = unfinished(writer)) return *refused;
  logger()->info("Extracting data for new database...");
  const json extracted = extract_data_for_new_db(writer);

  // Unique among the archives and the copies still to be named, and apart from the archives
  // another installation makes in the same second, whose backup may be restored here.
  std::string filename;
  fs::path archive_path;
  while (filename.empty() || fs::exists(archive_path) || copy_waits_for(filename)) {
    filename =
        std::string(ARCHIVE_PREFIX) + timestamp + "_" + random_tag() + std::string(ARCHIVE_SUFFIX);
    archive_path = fs::path(archive_dir_) / filename;
  }
  logger()->info("Archiving database to: {}", archive_path.string());
  // The copy is written under a hidden name and takes the archive's name only once it is whole
  // and on disk, so a listed archive is always complete.
  utils::UniqueFd temp_fd;
  std::string temp = (fs::path(archive_dir_) / ("." + filename + ".XXXXXX")).string();
  temp_fd.reset(::mkostemp(temp.data(), O_CLOEXEC));
  if (!temp_fd.valid()) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot create the archive " + archive_path.string());
  }
  ::fchmod(temp_fd.get(), 0600);
  bool committed = false;
  try {
    {
      // A connection that writes cannot be a backup's source: a second one reads the file.
      Connection source = Connection::open(db_path_);
      Connection archive = Connection::open(temp);
      utils::sqlite::backup_database(source, archive);
    }
    if (::fsync(temp_fd.get()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot write the archive");
    }
    temp_fd.reset();
    utils::sync_folder(archive_dir_);
    logger()->info("Creating new database...");
    create_new_database(writer, extracted);
    // The copy takes the archive's name only after the emptied store is committed, and a start
    // finishes that step from this note: a document is always in exactly one place.
    writer.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)",
                   {std::string(SPLIT_ARCHIVE_KEY), filename});
    writer.commit();
    committed = true;
    if (!name_archive(temp, archive_path)) {
      throw std::runtime_error("the archive " + archive_path.string() +
                               " is named at the next start");
    }
    writer.execute("VACUUM");
    // The emptied file is the database again, its log folded in: its size is the new one.
    writer.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  } catch (const std::exception& e) {
    if (!committed) {
      logger()->error("Failed to create new database: {}", e.what());
      writer.rollback();
      utils::sqlite::remove_database_files(temp);
    }
    throw;
  }
  const double archive_mb = size_mb(archive_path);
  const double new_mb = get_db_size_mb();
  logger()->info("Split complete: archive={}MB, new={}MB", one_decimal(archive_mb),
                 one_decimal(new_mb));
  return {{"split_performed", true},
          {"archive_path", archive_path.string()},
          {"archive_filename", filename},
          {"archive_size_mb", archive_mb},
          {"new_size_mb", new_mb},
          {"products_copied", extracted["products_count"]},
          {"customers_copied", extracted["customers_count"]},
          {"seed_invoice", extracted.value("last_invoice_number", json("N/A"))},
          {"anchors", extracted["heads"].size()}};
}

json DatabaseManager::extract_data_for_new_db(Connection& conn) const {
  const auto count = [&](std::string_view table) -> int64_t {
    if (!conn.has_table(table)) return 0;
    return conn.query_value("SELECT COUNT(*) FROM " + std::string(table)).get<int64_t>();
  };
  json extracted = {{"success", true},
                    {"products_count", count("products")},
                    {"customers_count", count("customers")}};
  const json last = conn.query_one("SELECT invoice_series, invoice_number FROM invoices WHERE " +
                                   std::string(NOT_AN_ANCHOR) +
                                   " ORDER BY "
                                   "id DESC LIMIT 1");
  if (!last.is_null()) {
    extracted["last_invoice_number"] = text_of(last[0]) + text_of(last[1]);
  }
  // The head of each own (issuer, environment) chain, as the store finds it.
  json head_list = json::array();
  for (json& head : own_chain_heads(conn)) head_list.push_back(std::move(head));
  extracted["heads"] = std::move(head_list);
  extracted["floors"] = own_series_maxima(conn);
  return extracted;
}

void DatabaseManager::detach_document_entries(Connection& conn) {
  if (!conn.has_table("ledger_entries")) return;
  utils::sqlite::Params params;
  std::string marks;
  for (const std::string_view source : DOCUMENT_SOURCES) {
    marks += marks.empty() ? "?" : ", ?";
    params.emplace_back(std::string(source));
  }
  conn.execute("UPDATE ledger_entries SET source_id = 0 WHERE source_type IN (" + marks + ")",
               params);
}

void DatabaseManager::create_new_database(Connection& conn, const json& extracted) const {
  detach_document_entries(conn);
  // What the chains of the archived invoices bill stays readable beside their anchors.
  archived_records::keep_stored(conn);
  for (const std::string_view table : DOCUMENT_TABLES) {
    if (conn.has_table(table)) conn.execute("DELETE FROM " + std::string(table));
  }
  // The split waited for every answer: a mark left names no record, and the ids are handed out
  // again.
  if (conn.has_table("aeat_in_flight")) conn.execute("DELETE FROM aeat_in_flight");
  if (conn.has_table("ledger_queue")) {
    for (const std::string_view source : DELETED_SOURCES) {
      conn.execute("DELETE FROM ledger_queue WHERE source_type = ?", {std::string(source)});
    }
  }
  for (const json& head : extracted["heads"]) {
    StorageService::seed_chain_head_in(conn, text_of(head["issuer_nif"]),
                                       text_of(head["issuer_name"]), text_of(head["environment"]),
                                       text_of(head["full_invoice_number"]),
                                       text_of(head["issue_date"]), text_of(head["hash_value"]),
                                       text_of(head["generation_timestamp"]));
  }
  for (const json& floor : extracted["floors"])
    raise_number_floor(conn, floor[0], floor[1], floor[2]);
  // A quote kept beside the archived invoices holds its card money again.
  quote_card_money::place_every(conn);
}

std::optional<std::string> DatabaseManager::archive_file(const std::string& archive_path) const {
  const std::optional<fs::path> folder = utils::resolve_inside(archive_dir_, archive_dir_);
  const std::optional<fs::path> file = utils::resolve_inside(archive_path, archive_dir_);
  if (!folder || !file || file->parent_path() != *folder) return std::nullopt;
  if (!is_archive_name(file->filename().string())) return std::nullopt;
  return file->string();
}

std::vector<json> DatabaseManager::list_archives() const {
  std::vector<json> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(archive_dir_)) {
    const std::string name = entry.path().filename().string();
    if (!is_archive_name(name)) continue;
    std::string stamp = name.substr(ARCHIVE_PREFIX.size(),
                                    name.size() - ARCHIVE_PREFIX.size() - ARCHIVE_SUFFIX.size());
    const std::optional<utils::DateTime> when =
        utils::read_date_pattern(stamp.substr(0, 15), "%Y%m%d_%H%M%S");
    std::string created = "Unknown";
    if (when) {
      created = utils::format_iso_date(utils::date_of(*when)) + " " + two(when->hour) + ":" +
                two(when->minute);
    }
    int64_t count = 0;
    try {
      Connection conn = Connection::open_read_only(entry.path().string());
      const json value =
          conn.query_value("SELECT COUNT(*) FROM invoices WHERE " + std::string(NOT_AN_ANCHOR));
      count = value.is_number_integer() ? value.get<int64_t>() : 0;
    } catch (const std::exception&) {
    }
    entries.push_back({{"filename", name},
                       {"path", entry.path().string()},
                       {"size_mb", static_cast<double>(fs::file_size(entry.path())) / MEGABYTE},
                       {"created_at", created},
                       {"invoice_count", count}});
  }
  std::sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return a["filename"].get<std::string>() > b["filename"].get<std::string>();
  });
  return entries;
}

std::vector<json> DatabaseManager::get_archive_invoices(const std::string& archive_path) const {
  const std::optional<std::string> file = archive_file(archive_path);
  if (!file || !fs::exists(*file)) return {};
  try {
    Connection conn = Connection::open_read_only(*file);
    const std::vector<std::string> columns = utils::sqlite::table_columns(conn, "invoices");
    // The store's layout holds the total in total_amount; a file of the older split layout in
    // total.
    const bool store_layout =
        std::find(columns.begin(), columns.end(), "total_amount") != columns.end();
    return conn
        .execute(std::string("SELECT id, invoice_series, invoice_number, invoice_type, "
                             "issue_date, ") +
                 (store_layout ? "total_amount" : "total") +
                 " AS total, aeat_status, hash_value, full_invoice_number FROM invoices WHERE " +
                 std::string(NOT_AN_ANCHOR) + " ORDER BY id DESC")
        .objects();
  } catch (const std::exception& e) {
    logger()->error("Failed to read archive: {}", e.what());
    return {};
  }
}

bool DatabaseManager::delete_archive(const std::string& archive_path) const {
  std::error_code error;
  if (!fs::exists(archive_path, error)) return false;
  const std::optional<fs::path> inside = utils::resolve_inside(archive_path, archive_dir_);
  if (!inside) {
    logger()->error("Attempted to delete file outside archive directory");
    return false;
  }
  const std::optional<std::string> file = archive_file(archive_path);
  if (!file) return false;
  if (!fs::remove(*file, error)) {
    logger()->error("Failed to delete archive: {}", error ? error.message() : "not removed");
    return false;
  }
  logger()->info("Deleted archive: {}", archive_path);
  return true;
}

}  // namespace qv::services
