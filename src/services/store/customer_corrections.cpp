/*
 * Keeps one row per former tax ID, pointing to the tax ID that replaced it, and follows those rows
 * as a graph. record writes a link, current_at walks the links forward one query at a time up to a
 * day, and linked gathers the whole connected group in either direction with one recursive query.
 * No function opens or commits a transaction, so writes belong to the caller's.
 */
#include "services/store/customer_corrections.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_row_values.h"
#include "utils/datetime.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services::customer_corrections {

using utils::sqlite::Connection;

void record(Connection& conn, const std::string& former_nif, const std::string& nif) {
  const std::string former = utils::strip(former_nif);
  const std::string current = utils::strip(nif);
  if (former.empty() || current.empty() || former == current) return;
  // The current tax ID must have no link leading out of it. With A to B stored, recording B to A
  // first deletes A's row and leaves B to A alone, where keeping both would form a loop.
  conn.execute("DELETE FROM customer_corrections WHERE former_nif = ?", {current});
  const std::string today = utils::isoformat(utils::now_madrid()).substr(0, 10);
  // The final WHERE leaves a row untouched when the same pair is saved again, so it keeps its
  // first corrected_on; a different nif replaces both values.
  conn.execute(
      "INSERT INTO customer_corrections (former_nif, nif, corrected_on) VALUES (?, ?, ?) ON "
      "CONFLICT (former_nif) DO UPDATE SET nif = excluded.nif, corrected_on = "
      "excluded.corrected_on WHERE nif != excluded.nif",
      {former, current, today});
}

std::string current_at(Connection& conn, const std::string& nif, const std::string& date) {
  std::string current = nif;
  std::set<std::string> seen;
  // A failed insert means the tax ID was already visited, which ends the walk on a loop.
  while (!current.empty() && seen.insert(current).second) {
    // Dates compare as text, which orders ISO days correctly and puts an empty date before them.
    const json next = conn.query_value(
        "SELECT nif FROM customer_corrections WHERE former_nif = ? AND corrected_on <= ?",
        {current, date});
    if (!next.is_string()) break;
    current = next.get<std::string>();
  }
  return current;
}

std::set<std::string> linked(Connection& conn, const std::string& nif) {
  std::set<std::string> out;
  if (nif.empty()) return out;
  // UNION keeps each tax ID once, so a cycle of corrections ends.
  for (const json& row :
       conn.execute("WITH RECURSIVE linked(nif) AS (SELECT ? UNION SELECT CASE WHEN c.former_nif "
                    "= linked.nif THEN c.nif ELSE c.former_nif END FROM customer_corrections c "
                    "JOIN linked ON c.former_nif = linked.nif OR c.nif = linked.nif) SELECT nif "
                    "FROM linked",
                    {nif})
           .rows) {
    out.insert(storage_rows::text_or_empty(row[0]));
  }
  return out;
}

}  // namespace qv::services::customer_corrections
