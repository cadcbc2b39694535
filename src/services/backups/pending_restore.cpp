#include "services/backups/pending_restore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "config/stored_paths.h"
#include "services/backups/backup_service.h"
#include "services/backups/restore_preview.h"
#include "services/einvoice/einvoice_email.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_schema.h"
#include "services/verifactu/record_fingerprint.h"
#include "utils/atomic_file.h"
#include "utils/chain_lock.h"
#include "utils/json_text.h"
#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_write_gate.h"
#include "utils/text_case.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.pending_restore"); }

constexpr std::string_view PENDING_FOLDER = "restore.pending";
// Names the checked database once the live store may be replaced by it.
constexpr std::string_view PENDING_MARK = "ready";
// The moves of the staged files, written before the first one so that every later run (after a
// kill too) knows which files of the data folder are the restore's.
constexpr std::string_view PLAN_FILE = "plan.json";
constexpr std::string_view ASIDE_SUFFIX = ".pre_restore";

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Renames, never over a name that exists.
void move_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot move " + from.string() + " to " + to.string());
  }
}

// The same bytes; a link or anything but a regular file never counts as equal.
bool same_content(const fs::path& target, const fs::path& staged) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(target, error)) &&
         utils::read_binary_file(target.string()) == utils::read_binary_file(staged.string());
}

// One staged file going into the data folder, by its path relative to both; a differing file
// already there goes aside first. A move that is not `staged` only sets the file aside.
struct Move {
  std::string path;
  std::optional<std::string> aside;
  bool staged = true;
};

struct Plan {
  std::vector<Move> moves;
  json keys = json::array();  // the keys that come back, moved or already there

  json to_dict() const {
    json moves_json = json::array();
    for (const Move& move : moves) {
      moves_json.push_back({{"path", move.path},
                            {"aside", move.aside ? json(*move.aside) : json()},
                            {"staged", move.staged}});
    }
    return {{"moves", moves_json}, {"keys", keys}};
  }

  static Plan from_dict(const json& value) {
    Plan plan;
    for (const json& move : value.at("moves")) {
      plan.moves.push_back({move.at("path").get<std::string>(),
                            move.at("aside").is_string()
                                ? std::optional<std::string>(move["aside"].get<std::string>())
                                : std::nullopt,
                            move.value("staged", true)});
    }
    plan.keys = value.at("keys");
    return plan;
  }
};

// A free name in `data_dir` to set the file at `name` aside under.
std::string aside_name(const std::string& name, const fs::path& data_dir,
                       std::set<std::string>& taken) {
  std::string aside = name + std::string(ASIDE_SUFFIX);
  for (int n = 2; present(data_dir / aside) || taken.contains(aside); ++n) {
    aside = name + std::string(ASIDE_SUFFIX) + "-" + std::to_string(n);
  }
  taken.insert(aside);
  return aside;
}

// The record files of the data folder that no staged file replaces, under a number the restored
// `database` holds as another record: the replaced store's, which would stand for the restored
// records under their names. In name order, by their path in the data folder.
std::vector<std::string> other_stores_records(const fs::path& database, const fs::path& data_dir,
                                              const std::set<std::string>& staged) {
  std::vector<std::pair<std::string, RecordFileNumber>> named;
  for (const std::string_view folder : {BACKUP_FILE_FOLDERS[0], BACKUP_FILE_FOLDERS[1]}) {
    std::error_code unreadable;
    for (fs::directory_iterator it(data_dir / folder, unreadable), end; !unreadable && it != end;
         it.increment(unreadable)) {
      const std::string name = it->path().filename().string();
      const std::string path = std::string(folder) + "/" + name;
      if (staged.contains(path)) continue;
      if (const std::optional<RecordFileNumber> number = record_file_number(name)) {
        named.emplace_back(path, *number);
      }
    }
  }
  std::vector<std::string> others;
  if (named.empty() || !fs::is_regular_file(database)) return others;
  utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(database.string());
  for (const auto& [path, number] : named) {
    std::set<std::string> hashes;
    for (const json& row :
         conn.execute("SELECT hash_value FROM invoices WHERE issuer_nif = ? AND invoice_series = "
                      "? AND CAST(invoice_number AS INTEGER) = ? AND " +
                          std::string(storage_schema::OWN_DIGIT_NUMBER),
                      {number.issuer, number.series, number.number})
             .rows) {
      if (row[0].is_string()) hashes.insert(utils::ascii_upper(row[0].get<std::string>()));
    }
    if (hashes.empty()) continue;
    // A file whose own fingerprint is none of the records the store keeps under its number is
    // another store's.
    const std::optional<std::string> own = record_file_fingerprint(data_dir / path);
    if (!own || !hashes.contains(utils::ascii_upper(*own))) {
      others.push_back(path);
    }
  }
  std::sort(others.begin(), others.end());
  return others;
}

// The hashes of the own records of `conn`'s store by the name of their e-invoice file.
std::map<std::string, std::set<std::string>> records_by_einvoice(utils::sqlite::Connection& conn) {
  std::map<std::string, std::set<std::string>> named;
  for (const json& row : conn.execute("SELECT issuer_nif, full_invoice_number, hash_value FROM "
                                      "invoices WHERE origin_device_id = '' AND " +
                                      std::string(NOT_AN_ANCHOR))
                             .rows) {
    const auto text = [](const json& value) {
      return value.is_string() ? value.get<std::string>() : std::string();
    };
    named[einvoice_email::xml_file_name(text(row[0]), text(row[1]))].insert(
        utils::ascii_upper(text(row[2])));
  }
  return named;
}

// The e-invoices and their signatures of the data folder that no staged file replaces, named
// after a record the restored `database` holds that the live store at `live` does not hold under
// that name: the replaced store's e-invoice of another record, which a mail of the restored one
// would attach as its own. In name order, by their path in the data folder.
std::vector<std::string> other_stores_einvoices(const fs::path& database, const fs::path& live,
                                                const std::set<std::string>& staged) {
  const fs::path data_dir = live.parent_path();
  std::vector<std::pair<std::string, std::string>> found;  // path, e-invoice file name
  std::error_code unreadable;
  for (fs::directory_iterator it(data_dir / "invoices", unreadable), end; !unreadable && it != end;
       it.increment(unreadable)) {
    const std::string name = it->path().filename().string();
    const std::string path = "invoices/" + name;
    const CarriedDocuments* kind = carried_document(path);
    if (!kind || kind->folder != "invoices" || staged.contains(path) || is_set_aside_name(name)) {
      continue;
    }
    found.emplace_back(path, name.ends_with(".p7s") ? name.substr(0, name.size() - 4) : name);
  }
  std::vector<std::string> others;
  if (found.empty() || !fs::is_regular_file(database)) return others;
  utils::sqlite::Connection restored = utils::sqlite::Connection::open_read_only(database.string());
  const auto restored_records = records_by_einvoice(restored);
  std::map<std::string, std::set<std::string>> live_records;
  std::error_code absent;
  if (fs::is_regular_file(live, absent)) {
    utils::sqlite::Connection current = utils::sqlite::Connection::open_read_only(live.string());
    live_records = records_by_einvoice(current);
  }
  for (const auto& [path, einvoice] : found) {
    const auto theirs = restored_records.find(einvoice);
    if (theirs == restored_records.end()) continue;
    const auto ours = live_records.find(einvoice);
    const bool own =
        ours != live_records.end() && std::includes(ours->second.begin(), ours->second.end(),
                                                    theirs->second.begin(), theirs->second.end());
    if (!own) others.push_back(path);
  }
  std::sort(others.begin(), others.end());
  return others;
}

// The columns that keep the place of a document a row took in or handed over (a received
// original, a contract's PDF, a quote's signed PDF, a remittance file), each with the kind a
// restore's question names it by and the column of the hash the row keeps of its bytes ("" for
// none).
struct DocumentColumn {
  std::string_view table;
  std::string_view column;
  std::string_view kind;
  std::string_view hash;
};
constexpr std::array<DocumentColumn, 7> DOCUMENT_COLUMNS = {{
    {"spendings", "source_path", "spending_original", "source_sha256"},
    {"spendings", "attachment_path", "spending_attachment", "attachment_sha256"},
    {"contracts", "pdf_path", "contract_pdf", "pdf_sha256"},
    {"contracts", "signed_pdf_path", "contract_signed_pdf", "signed_pdf_sha256"},
    {"contracts", "final_pdf_path", "contract_final_pdf", "final_pdf_sha256"},
    {"budgets", "signed_pdf_path", "quote_signed_pdf", "signed_pdf_sha256"},
    {"sepa_remittances", "file_path", "remittance_file", ""},
}};

// The folders those documents are kept in.
constexpr std::array<std::string_view, 4> DOCUMENT_FOLDERS = {"received", "contracts", "budgets",
                                                              "remesas"};

// A document a row of a store keeps: its path in the data folder, the row's id, and the row's
// identity that tells it from another installation's row of the same id (its replication id
// where its table has one, else its id and creation time), and the hash it keeps of the
// document's bytes (upper case; "" when it keeps none).
struct RowDocument {
  const DocumentColumn& column;
  std::string path;
  json id;
  std::string identity;
  std::string sha256;
};

// Calls `visit` with each document a row of `conn`'s store keeps, column by column; a place
// outside the data folder or of no carried kind is left out.
template <typename Visit>
void for_each_row_document(utils::sqlite::Connection& conn, Visit&& visit) {
  for (const DocumentColumn& document : DOCUMENT_COLUMNS) {
    const std::vector<std::string> columns = utils::sqlite::table_columns(conn, document.table);
    const auto has = [&](std::string_view name) {
      return std::find(columns.begin(), columns.end(), name) != columns.end();
    };
    if (!has(document.column)) continue;
    const std::string identity = has("sync_uid")     ? "sync_uid"
                                 : has("created_at") ? "id || '/' || created_at"
                                                     : "id";
    const std::string hash =
        !document.hash.empty() && has(document.hash) ? std::string(document.hash) : "''";
    for (const json& row : conn.execute("SELECT " + std::string(document.column) + ", " + identity +
                                        ", id, " + hash + " FROM " + std::string(document.table) +
                                        " WHERE " + std::string(document.column) + " <> ''")
                               .rows) {
      if (!row[0].is_string()) continue;
      const std::string stored = row[0].get<std::string>();
      const std::optional<std::string> path =
          fs::path(stored).is_absolute() ? config::relative_form(stored) : stored;
      if (!path || !carried_document(*path)) continue;
      visit(RowDocument{document, *path, row[2], row[1].dump(),
                        row[3].is_string() ? utils::ascii_upper(row[3].get<std::string>()) : ""});
    }
  }
}

// The rows of a store that keep one document: their identities, and the hashes they keep of its
// bytes.
struct KeptBy {
  std::set<std::string> rows;
  std::set<std::string> hashes;
};

// Each row's documents of `conn`'s store, by their table and path in the data folder.
std::map<std::string, KeptBy> rows_by_document(utils::sqlite::Connection& conn) {
  std::map<std::string, KeptBy> kept;
  for_each_row_document(conn, [&](const RowDocument& document) {
    KeptBy& by = kept[std::string(document.column.table) + ":" + document.path];
    by.rows.insert(document.identity);
    if (!document.sha256.empty()) by.hashes.insert(document.sha256);
  });
  return kept;
}

// The documents of DOCUMENT_FOLDERS in the data folder that no staged file replaces, kept by a
// row of the restored `database` that the live store at `live` does not hold with that
// document: the replaced store's file, which the restored row would open as its own. A file
// whose bytes are those a restored row keeps the hash of is that row's own, as a row deleted
// since the copy was made left it, and stays. In name order, by their path in the data folder.
std::vector<std::string> other_stores_documents(const fs::path& database, const fs::path& live,
                                                const std::set<std::string>& staged) {
  const fs::path data_dir = live.parent_path();
  std::vector<std::string> others;
  std::error_code absent;
  // Without a folder of such documents there is nothing to set aside.
  const bool any = std::any_of(
      DOCUMENT_FOLDERS.begin(), DOCUMENT_FOLDERS.end(),
      [&](std::string_view folder) { return fs::is_directory(data_dir / folder, absent); });
  if (!any || !fs::is_regular_file(database, absent)) return others;
  utils::sqlite::Connection restored = utils::sqlite::Connection::open_read_only(database.string());
  const auto theirs = rows_by_document(restored);
  if (theirs.empty()) return others;
  std::map<std::string, KeptBy> ours;
  if (fs::is_regular_file(live, absent)) {
    utils::sqlite::Connection current = utils::sqlite::Connection::open_read_only(live.string());
    ours = rows_by_document(current);
  }
  std::set<std::string> aside;
  for (const auto& [key, kept] : theirs) {
    const std::string path = key.substr(key.find(':') + 1);
    if (staged.contains(path) || !fs::is_regular_file(fs::symlink_status(data_dir / path, absent)))
      continue;
    const auto held = ours.find(key);
    const bool own =
        (held != ours.end() && std::includes(held->second.rows.begin(), held->second.rows.end(),
                                             kept.rows.begin(), kept.rows.end())) ||
        (!kept.hashes.empty() &&
         kept.hashes.contains(utils::ascii_upper(
             utils::sha256_hex(utils::read_binary_file((data_dir / path).string())))));
    if (!own) aside.insert(path);
  }
  return {aside.begin(), aside.end()};
}

// Every staged file in name order: one with the same bytes in the data folder stays where it is,
// one whose place holds other bytes moves that file aside under a free name. Then the record
// files and e-invoices of another store under the restored `database`'s numbers go aside, and
// the documents of another store that the restored rows name.
Plan make_plan(const fs::path& database, const fs::path& staged, const fs::path& live) {
  const fs::path data_dir = live.parent_path();
  Plan plan;
  std::vector<std::string> names;
  std::error_code missing;
  if (fs::is_directory(staged, missing)) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(staged)) {
      if (entry.is_regular_file())
        names.push_back(fs::relative(entry.path(), staged).generic_string());
    }
  }
  std::sort(names.begin(), names.end());
  std::set<std::string> taken(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.starts_with("keys/")) plan.keys.push_back(name);
    const fs::path target = data_dir / name;
    if (!present(target)) {
      plan.moves.push_back({name, std::nullopt});
      continue;
    }
    if (same_content(target, staged / name)) continue;
    plan.moves.push_back({name, aside_name(name, data_dir, taken)});
  }
  const std::set<std::string> restored(names.begin(), names.end());
  for (const std::string& name : other_stores_records(database, data_dir, restored)) {
    plan.moves.push_back({name, aside_name(name, data_dir, taken), false});
  }
  for (const std::string& name : other_stores_einvoices(database, live, restored)) {
    plan.moves.push_back({name, aside_name(name, data_dir, taken), false});
  }
  for (const std::string& name : other_stores_documents(database, live, restored)) {
    plan.moves.push_back({name, aside_name(name, data_dir, taken), false});
  }
  return plan;
}

// A move whose staged file is gone was made by an earlier run.
void install(const Plan& plan, const fs::path& staged, const fs::path& data_dir) {
  for (const Move& move : plan.moves) {
    const fs::path target = data_dir / move.path;
    if (!move.staged) {
      if (present(target) && !present(data_dir / *move.aside)) {
        move_new(target, data_dir / *move.aside);
        utils::sync_folder(target.parent_path());
      }
      continue;
    }
    const fs::path from = staged / move.path;
    if (!present(from)) continue;
    utils::create_private_directories(target.parent_path());
    if (move.aside && present(target)) move_new(target, data_dir / *move.aside);
    move_new(from, target);
    utils::sync_folder(target.parent_path());
  }
}

// Puts every placed file back among the staged ones and what it displaced back in its place;
// the paths it could not take back.
std::vector<std::string> take_back(const Plan& plan, const fs::path& staged,
                                   const fs::path& data_dir) {
  std::vector<std::string> left;
  for (auto move = plan.moves.rbegin(); move != plan.moves.rend(); ++move) {
    const fs::path from = staged / move->path;
    const fs::path target = data_dir / move->path;
    try {
      if (move->staged && !present(from) && present(target)) {
        utils::create_private_directories(from.parent_path());
        move_new(target, from);
      }
      if (move->aside && present(data_dir / *move->aside) && !present(target)) {
        move_new(data_dir / *move->aside, target);
      }
      utils::sync_folder(target.parent_path());
    } catch (const std::exception& e) {
      logger()->error("Restored file not taken back: {}", e.what());
      left.push_back(move->path);
    }
  }
  return left;
}

void remove_folder(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) logger()->error("Cannot remove {}: {}", folder.string(), error.message());
}

std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) out += (out.empty() ? "" : ", ") + path;
  return out;
}

}  // namespace

std::vector<std::string> files_set_aside(const fs::path& database, const fs::path& staged,
                                         const fs::path& live) {
  std::vector<std::string> aside;
  for (const Move& move : make_plan(database, staged, live).moves) {
    if (move.aside) aside.push_back(move.path);
  }
  return aside;
}

std::vector<MissingDocument> documents_missing(const fs::path& database, const fs::path& staged,
                                               const fs::path& data_dir) {
  std::vector<MissingDocument> missing;
  std::error_code absent;
  if (!fs::is_regular_file(database, absent)) return missing;
  utils::sqlite::Connection restored = utils::sqlite::Connection::open_read_only(database.string());
  for_each_row_document(restored, [&](const RowDocument& document) {
    const auto held = [&](const fs::path& folder) {
      std::error_code unreadable;
      return !folder.empty() && fs::is_regular_file(folder / document.path, unreadable);
    };
    if (held(staged) || held(data_dir)) return;
    missing.push_back({document.path, std::string(document.column.kind),
                       document.id.is_number_integer() ? document.id.get<int64_t>() : 0});
  });
  return missing;
}

bool is_set_aside_name(std::string_view name) {
  if (name.find(own_key_service::ORPHAN_SUFFIX) != std::string_view::npos) return true;
  const size_t at = name.rfind(ASIDE_SUFFIX);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = name.substr(at + ASIDE_SUFFIX.size());
  return rest.empty() || (rest.size() > 1 && rest[0] == '-' &&
                          rest.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

fs::path backup_work_folder(const fs::path& db_path) {
  return fs::absolute(db_path).parent_path() / BACKUP_WORK_FOLDER;
}

fs::path backup_work_lock(const fs::path& work_dir) { return work_dir / ".lock"; }

utils::UniqueFd lock_backup_work_folder(const fs::path& work_dir, bool wait) {
  utils::create_private_directories(work_dir);
  const fs::path path = backup_work_lock(work_dir);
  // No links, no waits on a FIFO: what is no regular file of this user is refused by name.
  utils::UniqueFd fd(utils::open_lock_file(path, O_RDWR | O_CREAT));
  if (!fd.valid()) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return {};
    throw std::system_error(errno, std::generic_category(), "cannot lock " + path.string());
  }
  return fd;
}

PendingRestore::PendingRestore(const fs::path& db_path)
    : db_path_(db_path),
      data_dir_(fs::absolute(db_path).parent_path()),
      folder_(backup_work_folder(db_path) / PENDING_FOLDER) {}

bool PendingRestore::marked() const { return present(folder_ / PENDING_MARK); }

void PendingRestore::mark(const fs::path& database) const {
  // From the mark on, the old store takes no write until the restore is finished, by this
  // process or, after a kill, by the next start: what it acknowledged would be overwritten.
  const utils::sqlite::WritesClosed gate(db_path_.string());
  gate.keep_closed();
  utils::write_file_atomically(folder_ / PENDING_MARK, database.filename().string());
}

void PendingRestore::unmark() const {
  const fs::path mark = folder_ / PENDING_MARK;
  if (::unlink(mark.c_str()) != 0 && errno != ENOENT) {
    throw std::system_error(errno, std::generic_category(),
                            "The restore's mark " + mark.string() + " cannot be removed");
  }
  utils::sync_folder(folder_);
}

json PendingRestore::finish(bool keep_on_failure) const {
  const std::string name = utils::read_binary_file((folder_ / PENDING_MARK).string());
  const bool own_name = !name.empty() && name != "." && name != ".." &&
                        name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
  const fs::path database = folder_ / name;
  const fs::path staged = folder_ / (name + ".files");
  const fs::path plan_path = folder_ / PLAN_FILE;
  // Whichever road finishes it: no record appended, no other write landing until it is done.
  const utils::ChainLock chain(db_path_);
  const utils::sqlite::WritesClosed gate(db_path_.string());
  std::optional<Plan> plan;
  if (own_name && present(plan_path)) {
    plan = Plan::from_dict(utils::parse_trusted_json(utils::read_binary_file(plan_path.string())));
  }

  const bool finishable = own_name && fs::is_regular_file(database);
  // Takes back what the plan placed: the text of the failure to throw. A take-back that left
  // some of the restore's files in place of the user's keeps the folder and its mark, so that
  // they are never taken for the user's own; otherwise the folder goes, its mark first, unless
  // it is kept for a later attempt.
  const auto abandon = [&](const std::string& error) {
    const std::vector<std::string> left =
        plan ? take_back(*plan, staged, data_dir_) : std::vector<std::string>();
    if (!left.empty()) return error + "; restored files left in place: " + joined(left);
    std::error_code ignored;
    fs::remove(plan_path, ignored);
    if (keep_on_failure && finishable) return error;
    try {
      unmark();
      gate.end_keep_closed();
    } catch (const std::exception& e) {
      return error + "; " + e.what();
    }
    remove_folder(folder_);
    return error;
  };

  if (!finishable) {
    logger()->error("The restore under way names no database of its own");
    throw std::runtime_error(abandon("The restore under way names no database of its own"));
  }
  try {
    if (!plan) {
      plan = make_plan(database, staged, db_path_);
      utils::write_file_atomically(plan_path, plan->to_dict().dump());
    }
    install(*plan, staged, data_dir_);
  } catch (const std::exception& e) {
    logger()->error("Restored record files not placed: {}", e.what());
    throw RestoreFilesError(abandon(e.what()));
  }
  try {
    utils::sqlite::replace_live_database(database.string(), db_path_.string());
  } catch (const std::exception& e) {
    logger()->error("Restored database not copied in: {}", e.what());
    throw std::runtime_error(abandon(e.what()));
  }
  // Done: the mark goes first, so that nothing is finished twice.
  unmark();
  gate.end_keep_closed();
  remove_folder(folder_);
  // What was set aside, as this finish found the data folder.
  size_t restored = 0;
  json aside = json::array();
  json kept_as = json::array();
  for (const Move& move : plan->moves) {
    restored += move.staged ? 1 : 0;
    if (!move.aside) continue;
    aside.push_back(move.path);
    kept_as.push_back({{"file", move.path}, {"kept_as", *move.aside}});
  }
  return {{"files_restored", restored},
          {"keys_restored", plan->keys},
          {"files_aside_count", aside.size()},
          {"files_aside", aside},
          {"set_aside", kept_as}};
}

bool PendingRestore::plan_damaged() const {
  const fs::path plan_path = folder_ / PLAN_FILE;
  if (!present(plan_path)) return false;
  try {
    Plan::from_dict(utils::parse_trusted_json(utils::read_binary_file(plan_path.string())));
    return false;
  } catch (const std::exception& e) {
    logger()->error("The plan of the restore under way cannot be read: {}", e.what());
    return true;
  }
}

InterruptedRestore finish_interrupted_restore(const fs::path& db_path) {
  const PendingRestore pending(db_path);
  if (!present(pending.folder()) && !utils::sqlite::writes_kept_closed(db_path.string())) {
    return {};
  }
  InterruptedRestore result{.folder = pending.folder()};
  try {
    const utils::UniqueFd lock = lock_backup_work_folder(backup_work_folder(db_path), true);
    if (!pending.marked()) {
      // A staging killed before its mark, a finish killed after dropping it, or a restore given
      // up by removing its folder: nobody's work, and it may hold a decrypted copy of the
      // database. The writes it kept closed open again.
      remove_folder(pending.folder());
      const utils::sqlite::WritesClosed gate(db_path.string());
      gate.end_keep_closed();
      return {};
    }
    logger()->info("Finishing an interrupted restore");
    const json finished = pending.finish(true);
    logger()->info("Interrupted restore finished: {} files, keys {}",
                   finished["files_restored"].get<size_t>(), finished["keys_restored"].dump());
    for (const json& moved : finished["set_aside"]) {
      result.set_aside.push_back(
          {moved["file"].get<std::string>(), moved["kept_as"].get<std::string>()});
      logger()->warn("The interrupted restore set {} aside as {}", result.set_aside.back().file,
                     result.set_aside.back().kept_as);
    }
    result.outcome = InterruptedRestore::Outcome::finished;
  } catch (const std::exception& e) {
    result.error = e.what();
    result.outcome =
        pending.marked() ? InterruptedRestore::Outcome::kept : InterruptedRestore::Outcome::dropped;
    logger()->error("Interrupted restore {}: {}",
                    pending.marked() ? "not finished, kept for the next start" : "dropped",
                    e.what());
  }
  return result;
}

}  // namespace qv::services
