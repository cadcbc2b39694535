/*
 * Walks a chain of database files: the sync_state table of each may note the name of an archive,
 * and the caller's lookup turns that name into the path opened next. Files are opened read-only,
 * and one that cannot be read is logged and taken as the end of the trail, or as a null count,
 * instead of failing the caller.
 */
#include "services/backups/split_archives.h"

#include <nlohmann/json.hpp>
#include <set>

#include "services/backups/database_manager.h"
#include "services/backups/restore_preview.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.split_archives"); }

// The archive name the store or archive at `db` notes; none without a note or a readable file.
std::optional<std::string> noted_archive(const fs::path& db) {
  try {
    utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(db.string());
    // A file without the table is a plain case of no note, answered here before the query below
    // could throw and log a warning.
    if (!conn.has_table("sync_state")) return std::nullopt;
    const json value = conn.query_value("SELECT value FROM sync_state WHERE key = ?",
                                        {std::string(SPLIT_ARCHIVE_KEY)});
    if (!value.is_string() || !is_archive_name(value.get<std::string>())) return std::nullopt;
    return value.get<std::string>();
  } catch (const std::exception& e) {
    logger()->warn("The split note of {} cannot be read: {}", db.filename().string(), e.what());
    return std::nullopt;
  }
}

}  // namespace

ArchiveTrail follow_archives(const fs::path& db, const FindArchive& find) {
  ArchiveTrail trail;
  std::set<std::string> seen;
  // A name enters seen before its lookup, so notes that form a ring still end: if the store notes
  // A, A notes B and B notes A, found holds A and B and lacking stays empty.
  for (std::optional<std::string> name = noted_archive(db); name && seen.insert(*name).second;) {
    const std::optional<fs::path> found = find(*name);
    if (!found) {
      trail.lacking = *name;
      break;
    }
    trail.found.push_back(*found);
    name = noted_archive(*found);
  }
  return trail;
}

json archive_summary(const fs::path& archive) {
  json count;
  try {
    utils::sqlite::Connection conn = utils::sqlite::Connection::open_read_only(archive.string());
    count = conn.query_value("SELECT COUNT(*) FROM invoices WHERE " + std::string(NOT_AN_ANCHOR));
  } catch (const std::exception& e) {
    logger()->warn("The archive {} cannot be read: {}", archive.filename().string(), e.what());
  }
  return {{"file", archive.filename().string()},
          {"invoice_count", count.is_number_integer() ? count : json()}};
}

}  // namespace qv::services
