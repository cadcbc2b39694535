#include "services/store/customer_corrections.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_row_values.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::services::customer_corrections {

using utils::sqlite::Connection;

void record(Connection& conn, const std::string& former_nif, const std::string& nif) {
  const std::string former = utils::strip(former_nif);
  const std::string current = utils::strip(nif);
  if (former.empty() || current.empty() || former == current) return;
  conn.execute("DELETE FROM customer_corrections WHERE former_nif = ?", {current});
  conn.execute(
      "INSERT INTO customer_corrections (former_nif, nif) VALUES (?, ?) ON CONFLICT (former_nif) "
      "DO UPDATE SET nif = excluded.nif",
      {former, current});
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
