// The floor of a listing answer with bare library calls: one SELECT read by sqlite3 into
// nlohmann JSON objects, one member per column by its storage class, written as JSON text as
// an answer crosses the bridge.
#pragma once

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace qv::bench {

// The rows `sql` reads from `db`, as JSON text; their count.
inline std::size_t bare_rows_as_json(const std::string& db, const std::string& sql,
                                     std::string& text) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  const int columns = sqlite3_column_count(statement);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    for (int c = 0; c < columns; ++c) {
      nlohmann::ordered_json& value = row[sqlite3_column_name(statement, c)];
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_INTEGER: value = sqlite3_column_int64(statement, c); break;
        case SQLITE_FLOAT: value = sqlite3_column_double(statement, c); break;
        case SQLITE_NULL: value = nullptr; break;
        default:
          value = std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, c)));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  text = rows.dump();
  return rows.size();
}

}  // namespace qv::bench
