#include "services/backups/restore_preview.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "services/store/storage_schema.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using utils::sqlite::Connection;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.backup_service"); }

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : ""; }

}  // namespace

std::vector<json> own_chain_heads(Connection& conn) {
  std::vector<json> heads;
  const utils::sqlite::Rows rows = conn.execute(
      "SELECT issuer_nif, issuer_name, environment, full_invoice_number, issue_date, "
      "generation_timestamp, hash_value, MAX(chain_seq), invoice_type, invoice_data FROM invoices "
      "WHERE origin_device_id = '' GROUP BY issuer_nif, environment ORDER BY 8");
  for (const json& row : rows.rows) {
    json head = {{"issuer_nif", row[0]},  {"issuer_name", row[1]},
                 {"environment", row[2]}, {"full_invoice_number", row[3]},
                 {"issue_date", row[4]},  {"generation_timestamp", row[5]},
                 {"hash_value", row[6]}};
    if (text_of(row[8]).starts_with("SEED")) {
      // An anchor stands for the number and date of the record it continues.
      try {
        const json data = utils::parse_json(text_of(row[9]));
        if (data.is_object()) {
          head["full_invoice_number"] = data.value("original_invoice", json(""));
          head["issue_date"] = data.value("original_date", json(""));
        }
      } catch (const std::exception& e) {
        logger()->warn("Unreadable anchor data: {}", e.what());
      }
    }
    heads.push_back(std::move(head));
  }
  return heads;
}

std::vector<json> own_series_maxima(Connection& conn) {
  // The planner would take an index of all own rows and read each one.
  const bool indexed = !conn.query_value(
                             "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = "
                             "'idx_invoices_next_number'")
                            .is_null();
  return conn
      .execute("SELECT issuer_nif, invoice_series, MAX(CAST(invoice_number AS INTEGER)) FROM "
               "invoices" +
               std::string(indexed ? " INDEXED BY idx_invoices_next_number" : "") + " WHERE " +
               std::string(storage_schema::OWN_DIGIT_NUMBER) +
               " GROUP BY issuer_nif, invoice_series")
      .rows;
}

namespace {

bool holds_record(Connection& conn, const std::string& schema, const json& hash) {
  return !conn.query_value("SELECT 1 FROM " + schema +
                               ".invoices WHERE hash_value = ? AND origin_device_id = '' LIMIT 1",
                           {hash})
              .is_null();
}

// (issuer, series, number) of a signed record file "Factura_<issuer>_<series>-<number>.xml"
// ("Factura_<series>-<number>.xml" without an issuer); none for another name.
struct FileNumber {
  std::string issuer;
  std::string series;
  int64_t number = 0;
};

std::optional<FileNumber> number_of_file(std::string_view name) {
  constexpr std::string_view PREFIX = "Factura_";
  constexpr std::string_view SUFFIX = ".xml";
  if (name.size() <= PREFIX.size() + SUFFIX.size() || !name.starts_with(PREFIX) ||
      !name.ends_with(SUFFIX)) {
    return std::nullopt;
  }
  std::string_view stem = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
  FileNumber found;
  if (const size_t cut = stem.find('_'); cut != std::string_view::npos) {
    found.issuer = std::string(stem.substr(0, cut));
    stem.remove_prefix(cut + 1);
  }
  std::string_view digits = stem;
  if (const size_t dash = stem.rfind('-'); dash != std::string_view::npos) {
    found.series = std::string(stem.substr(0, dash));
    digits = stem.substr(dash + 1);
  }
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), found.number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return found;
}

}  // namespace

const std::string_view NOT_AN_ANCHOR = "invoice_type NOT LIKE 'SEED%'";

json store_holdings(const fs::path& db) {
  std::error_code missing;
  if (!fs::exists(db, missing)) {
    return {{"invoice_count", 0}, {"last_invoice_date", nullptr}, {"chain_heads", json::array()}};
  }
  try {
    Connection conn = Connection::open_read_only(db.string());
    const std::string own = " FROM invoices WHERE " + std::string(NOT_AN_ANCHOR);
    const json count = conn.query_value("SELECT COUNT(*)" + own);
    // Down the issue date index from its end: the first record that is no anchor.
    const json last = conn.query_value("SELECT issue_date" + own +
                                       " AND issue_date IS NOT NULL ORDER BY issue_date DESC "
                                       "LIMIT 1");
    return {{"invoice_count", count.is_number_integer() ? count : json(0)},
            {"last_invoice_date", last.is_string() ? last : json()},
            {"chain_heads", own_chain_heads(conn)}};
  } catch (const std::exception& e) {
    // Unknown holdings are told as unknown; they never fail the backup or restore.
    logger()->warn("Cannot count the invoices of {}: {}", db.string(), e.what());
    return {{"invoice_count", nullptr}, {"last_invoice_date", nullptr}, {"chain_heads", nullptr}};
  }
}

json compare_for_restore(const fs::path& candidate, const fs::path& live) {
  json answer = {{"backup", store_holdings(candidate)}, {"live", store_holdings(live)}};
  json missing = json::array();
  int64_t missing_count = 0;
  bool other = false;
  std::error_code absent;
  if (fs::exists(live, absent)) {
    Connection conn = Connection::open_read_only(live.string());
    conn.execute("ATTACH DATABASE ? AS candidate", {candidate.string()});
    const json& backup_heads = answer["backup"]["chain_heads"];
    const json& live_heads = answer["live"]["chain_heads"];
    // A verified chain that holds a record holds every record before it: when the candidate
    // holds each live head, it lacks none of the live records.
    bool heads_held = live_heads.is_array();
    if (heads_held) {
      for (const json& ours : live_heads) {
        heads_held = heads_held && holds_record(conn, "candidate", ours["hash_value"]);
      }
    }
    if (!heads_held) {
      const std::string lacked =
          " FROM main.invoices WHERE origin_device_id = '' AND " + std::string(NOT_AN_ANCHOR) +
          " AND hash_value NOT IN (SELECT hash_value FROM candidate.invoices WHERE hash_value "
          "IS NOT NULL)";
      missing_count = conn.query_value("SELECT COUNT(*)" + lacked).get<int64_t>();
      missing = json(conn.execute("SELECT issuer_nif, environment, full_invoice_number, "
                                  "issue_date, hash_value" +
                                      lacked + " ORDER BY chain_seq LIMIT ?",
                                  {MAX_LISTED_MISSING})
                         .objects());
    }
    // A chain both stores hold is one store's history when either head is a record of the
    // other; otherwise the candidate comes from another installation.
    if (backup_heads.is_array() && live_heads.is_array()) {
      for (const json& theirs : backup_heads) {
        for (const json& ours : live_heads) {
          if (theirs["issuer_nif"] != ours["issuer_nif"] ||
              theirs["environment"] != ours["environment"]) {
            continue;
          }
          if (!holds_record(conn, "main", theirs["hash_value"]) &&
              !holds_record(conn, "candidate", ours["hash_value"])) {
            other = true;
          }
        }
      }
    }
  }
  answer["missing_count"] = missing_count;
  answer["missing_records"] = std::move(missing);
  answer["other_installation"] = other;
  answer["needs_confirmation"] = missing_count > 0 || other;
  return answer;
}

void raise_number_floor(Connection& conn, const json& issuer_nif, const json& series,
                        const json& floor) {
  conn.execute(
      "INSERT INTO invoice_series_catalog (series, issuer_nif, number_floor) VALUES (?, ?, ?) "
      "ON CONFLICT (series, issuer_nif) DO UPDATE SET number_floor = "
      "MAX(number_floor, excluded.number_floor)",
      {series, issuer_nif.is_null() ? json("") : issuer_nif, floor});
}

void carry_number_floors(const fs::path& candidate, const fs::path& live,
                         const std::vector<fs::path>& record_folders) {
  // (issuer, series) -> the highest number seen.
  std::map<std::pair<std::string, std::string>, int64_t> floors;
  const auto raise = [&](const std::string& issuer, const std::string& series, int64_t number) {
    int64_t& floor = floors[{issuer, series}];
    floor = std::max(floor, number);
  };
  std::error_code absent;
  if (fs::exists(live, absent)) {
    Connection conn = Connection::open_read_only(live.string());
    for (const json& row : own_series_maxima(conn)) {
      if (row[2].is_number_integer())
        raise(text_of(row[0]), text_of(row[1]), row[2].get<int64_t>());
    }
    if (conn.has_table("invoice_series_catalog")) {
      for (const json& row : conn.execute("SELECT issuer_nif, series, number_floor FROM "
                                          "invoice_series_catalog WHERE number_floor > 0")
                                 .rows) {
        raise(text_of(row[0]), text_of(row[1]), row[2].get<int64_t>());
      }
    }
  }
  for (const fs::path& folder : record_folders) {
    if (!fs::is_directory(folder, absent)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (const std::optional<FileNumber> file = number_of_file(entry.path().filename().string())) {
        raise(file->issuer, file->series, file->number);
      }
    }
  }
  if (floors.empty()) return;
  Connection conn = Connection::open(candidate.string());
  conn.begin();
  for (const auto& [key, floor] : floors) raise_number_floor(conn, key.first, key.second, floor);
  conn.commit();
}

}  // namespace qv::services
