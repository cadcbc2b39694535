// Series and correlative invoice numbers, derived from the stored records at every call
// through the numbering indexes of the schema (the last entry of a series, not the series): a
// series' next number follows every invoice of it held here, own or mirrored, whatever the case
// or width it was typed in (series_counter).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "services/store/series_counter.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {

using series_counter::zero_filled;
using utils::sqlite::Connection;

namespace {

// Keeps one entry per row: a first column that is not text becomes an empty string instead of
// being skipped.
std::vector<std::string> first_column_texts(const utils::sqlite::Rows& rows) {
  std::vector<std::string> out;
  for (const json& row : rows.rows) {
    out.push_back(row[0].is_string() ? row[0].get<std::string>() : std::string());
  }
  return out;
}

}  // namespace

// Works out the next number without reserving it: nothing is committed here, so two calls with no
// invoice stored or number held between them give the same answer. The year and the invoice type
// matter just when the series is blank, where they choose the default series.
StorageService::NextNumber StorageService::get_next_invoice_number(
    std::optional<int> year, const std::string& invoice_type, const std::string& series,
    const std::string& issuer_nif) const {
  const int the_year = year ? *year : utils::now_local().year;
  std::string resolved = utils::strip(series);
  if (resolved.empty()) resolved = default_series(invoice_type, the_year);
  const series_counter::Counter counter = with_connection([&](Connection& conn) {
    // The NIF is trimmed as register_invoice_series and hold_invoice_number trim it before
    // storing, so all three mean the same catalogue entry.
    return series_counter::read(conn, utils::strip(issuer_nif), resolved);
  });
  // The series returned is the counter's own, not the text that was asked for, so callers should
  // store this one with the number.
  return {counter.series, zero_filled(counter.next())};
}

std::string StorageService::get_next_number_for_series(const std::string& series,
                                                       const std::string& issuer_nif) const {
  // "F1" and the missing year feed default_series, so they have an effect only for a blank series.
  return get_next_invoice_number(std::nullopt, "F1", series, issuer_nif).number;
}

// Lists the series of the own invoices together with the catalogued ones, in descending order.
// With an issuer given, catalogue entries that have an empty issuer_nif are listed too, as they
// belong to no single issuer.
std::vector<std::string> StorageService::get_invoice_series(const std::string& issuer_nif) const {
  // Each series of the own rows found by one index step from the one before (a skip scan), so
  // the list costs its series, not the stored invoices.
  const std::string own =
      issuer_nif.empty()
          ? "invoices INDEXED BY idx_invoices_series_number WHERE origin_device_id = ''"
          : "invoices INDEXED BY idx_invoices_issuer_series WHERE issuer_nif = ?1 AND "
            "origin_device_id = ''";
  // With series A and B, the first step finds A as the smallest above '', the next finds B above
  // A, and the next finds NULL, which stops the recursion and is filtered out. UNION drops a
  // series that is both invoiced and catalogued. The parameter is written ?1 because the text uses
  // it up to three times for one bound value. INDEXED BY makes SQLite refuse the statement if the
  // named index is gone, so renaming an index means changing this too.
  const std::string sql =
      "WITH RECURSIVE s(series) AS (SELECT (SELECT MIN(invoice_series) FROM " + own +
      " AND invoice_series > '') UNION ALL SELECT (SELECT MIN(invoice_series) FROM " + own +
      " AND invoice_series > s.series) FROM s WHERE s.series IS NOT NULL) SELECT series FROM s "
      "WHERE series IS NOT NULL UNION SELECT DISTINCT series FROM invoice_series_catalog WHERE "
      "series IS NOT NULL AND series != ''" +
      (issuer_nif.empty() ? std::string() : " AND (issuer_nif = ?1 OR issuer_nif = '')") +
      " ORDER BY 1 DESC";
  return with_connection([&](Connection& conn) {
    // Without an issuer the SQL has no ?1, so nothing may be bound.
    return first_column_texts(issuer_nif.empty() ? conn.execute(sql)
                                                 : conn.execute(sql, {issuer_nif}));
  });
}

// True also when the pair was already catalogued, since OR IGNORE skips the duplicate. False
// covers both a blank name and a database error; other exceptions pass through.
bool StorageService::register_invoice_series(const std::string& series,
                                             const std::string& issuer_nif) const {
  const std::string name = utils::strip(series);
  if (name.empty()) return false;
  try {
    with_connection([&](Connection& conn) {
      conn.execute(
          "INSERT OR IGNORE INTO invoice_series_catalog (series, issuer_nif) VALUES (?, ?)",
          {name, utils::strip(issuer_nif)});
      conn.commit();
    });
    return true;
  } catch (const DatabaseError&) {
    return false;
  }
}

// Records a number as taken without an invoice for it, as a floor on the catalogue entry, which is
// created if it is not there yet. False covers refused input as well as a database error.
bool StorageService::hold_invoice_number(const std::string& issuer_nif, const std::string& series,
                                         const std::string& number) const {
  const std::optional<int64_t> held = utils::parse_int(number);
  const std::string name = utils::strip(series);
  // Text that is no integer, zero, negatives and a blank series are refused before the catalogue
  // is touched.
  if (!held || *held <= 0 || name.empty()) return false;
  try {
    with_connection([&](Connection& conn) {
      // The floor can rise but not fall: holding 40 and then 12 leaves 40. COALESCE is needed
      // because SQLite's two-argument MAX gives NULL if either side is NULL, which would lose the
      // held number for an entry registered without a floor.
      conn.execute(
          "INSERT INTO invoice_series_catalog (series, issuer_nif, number_floor) VALUES (?, ?, ?) "
          "ON CONFLICT (series, issuer_nif) DO UPDATE SET number_floor = MAX(COALESCE("
          "number_floor, 0), excluded.number_floor)",
          {name, utils::strip(issuer_nif), *held});
      conn.commit();
    });
    return true;
  } catch (const DatabaseError&) {
    return false;
  }
}

std::vector<json> StorageService::get_existing_series() const {
  return with_connection([&](Connection& conn) {
    // Has to come first, because the statement below takes invoice_count from the kept counts and
    // does not count the invoices itself.
    storage_schema::count_stale_counts(conn);
    // One statement: each series with own rows and their kept count, its largest number from
    // the end of the series in its index, and the first own row holding that number.
    const utils::sqlite::Rows groups = conn.execute(
        "SELECT g.invoice_series, g.last_num, g.invoice_count, l.hash_value, "
        "l.full_invoice_number, l.issue_date FROM (SELECT c.invoice_series, (SELECT "
        "MAX(CAST(invoice_number AS INTEGER)) FROM invoices INDEXED BY idx_invoices_series_number "
        "WHERE invoice_series = c.invoice_series AND origin_device_id = '') AS last_num, "
        "c.invoice_count FROM invoice_series_counts AS c WHERE c.invoice_count > 0) AS g LEFT "
        "JOIN invoices AS l ON l.id = (SELECT id FROM invoices INDEXED BY "
        "idx_invoices_series_number WHERE invoice_series = g.invoice_series AND "
        "CAST(invoice_number AS INTEGER) = g.last_num AND origin_device_id = '' ORDER BY id LIMIT "
        "1) ORDER BY g.invoice_series DESC");
    std::vector<json> out;
    for (const json& group : groups.rows) {
      // No largest number, which SQL gives as NULL, is treated as 0 and shown as "000000".
      const int64_t last_num = group[1].is_number_integer() ? group[1].get<int64_t>() : 0;
      auto text = [&](size_t i) { return group[i].is_null() ? json("") : group[i]; };
      out.push_back(json{{"series", group[0]},
                         {"last_number", last_num == 0 ? "000000" : zero_filled(last_num)},
                         {"last_hash", text(3)},
                         {"last_invoice", text(4)},
                         {"last_date", text(5)},
                         {"invoice_count", group[2]}});
    }
    return out;
  });
}

// Tells whether the index on local numbers exists and, if it does not, which duplicates were noted
// under NUMBER_DUPLICATES_KEY. It reads that stored note and does not search the invoices again.
json StorageService::get_numbering_integrity() const {
  try {
    // The return type is spelled out because a lambda cannot deduce one from the braced list it
    // returns.
    return with_connection([&](Connection& conn) -> json {
      const bool enforced =
          !conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                          {std::string(LOCAL_NUMBER_INDEX)})
               .is_null();
      json duplicates = json::array();
      if (!enforced) {
        const json stored = conn.query_value("SELECT value FROM sync_state WHERE key = ?",
                                             {std::string(NUMBER_DUPLICATES_KEY)});
        // A missing or null note leaves the list empty.
        if (stored.is_string()) duplicates = utils::parse_json(stored.get<std::string>());
        // Thrown to reach the catch below, so a damaged note is logged and not passed on as if it
        // were a list.
        if (!duplicates.is_array()) throw std::runtime_error("stored duplicates are not a list");
      }
      return {{"enforced", enforced}, {"duplicates", std::move(duplicates)}};
    });
  } catch (const std::exception& e) {
    utils::get_logger("services.storage_service")
        ->error("get_numbering_integrity failed: {}", e.what());
    // A failure looks the same to the caller as a missing index with no noted duplicates; the log
    // line is what tells them apart.
    return {{"enforced", false}, {"duplicates", json::array()}};
  }
}

}  // namespace qv::services
