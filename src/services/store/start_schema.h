// The schema of the store as a start compares it: its trigger texts and its tables' columns,
// each read once while the schema stands, rather than once for every trigger and column the
// start keeps.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/json_fwd.h"
#include "utils/sqlite_db.h"

namespace qv::services::storage_schema {

// While it lives, what a start on `conn` (on this thread) asks of the schema is answered from
// what it read at the schema version it last saw, read again once another statement changed
// the schema, or from SQLite's own parse of the schema, which the start's transaction keeps the
// store's.
class StartSchema {
 public:
  explicit StartSchema(utils::sqlite::Connection& conn);
  ~StartSchema();
  StartSchema(const StartSchema&) = delete;
  StartSchema& operator=(const StartSchema&) = delete;

  // The stored CREATE TRIGGER text of `name`, empty when there is none.
  const std::string& trigger_sql(const std::string& name);
  // `name` was just made again with the text `sql`.
  void trigger_remade(const std::string& name, const std::string& sql);
  // Whether the table `table` has the column `column`.
  bool has_column(std::string_view table, std::string_view column);
  // Whether the store has the table `table`.
  bool has_table(std::string_view table);
  // The columns of `table`, in their order.
  const std::vector<std::string>& columns(std::string_view table);
  // The schema of the start on `conn`, none outside one.
  static StartSchema* of(utils::sqlite::Connection& conn);

 private:
  json version() const;

  utils::sqlite::Connection& conn_;
  StartSchema* outer_;
  // Each read with the schema version it was read at, the columns table by table.
  json triggers_version_;
  std::unordered_map<std::string, std::string> triggers_;
  struct Columns {
    json version;
    std::vector<std::string> names;
  };
  std::unordered_map<std::string, Columns> columns_;
};

// Whether a start on `conn` shows the column `column` in `table` (false outside a start): adding
// it would only fail.
bool start_holds_column(utils::sqlite::Connection& conn, std::string_view table,
                        std::string_view column);
// Whether the store on `conn` has the table `table`, as the start on it sees it where there is
// one.
bool start_has_table(utils::sqlite::Connection& conn, std::string_view table);
// The columns of `table` in the store on `conn`, as the start on it read them where there is
// one.
std::vector<std::string> start_table_columns(utils::sqlite::Connection& conn,
                                             std::string_view table);

}  // namespace qv::services::storage_schema
