#include "services/store/start_schema.h"

#include <sqlite3.h>
#include <nlohmann/json.hpp>

namespace qv::services::storage_schema {

namespace {

// The innermost start's schema on this thread; it hides the one it was opened in.
thread_local StartSchema* current = nullptr;

}  // namespace

StartSchema::StartSchema(utils::sqlite::Connection& conn) : conn_(conn), outer_(current) {
  current = this;
}

StartSchema::~StartSchema() { current = outer_; }

StartSchema* StartSchema::of(utils::sqlite::Connection& conn) {
  for (StartSchema* schema = current; schema != nullptr; schema = schema->outer_) {
    if (&schema->conn_ == &conn) return schema;
  }
  return nullptr;
}

json StartSchema::version() const { return conn_.query_value("PRAGMA schema_version"); }

const std::string& StartSchema::trigger_sql(const std::string& name) {
  static const std::string none;
  if (json now = version(); now != triggers_version_) {
    triggers_.clear();
    for (const json& row :
         conn_.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'").rows) {
      if (row[0].is_string() && row[1].is_string()) {
        triggers_[row[0].get<std::string>()] = row[1].get<std::string>();
      }
    }
    triggers_version_ = std::move(now);
  }
  const auto found = triggers_.find(name);
  return found == triggers_.end() ? none : found->second;
}

void StartSchema::trigger_remade(const std::string& name, const std::string& sql) {
  triggers_[name] = sql;
  triggers_version_ = version();
}

namespace {

// Whether SQLite's parse of the main schema shows the table (not a view) `table`, and with the
// column `column` when one is named: its own lookup, which runs no statement. It is the store's
// under the start's transaction, whose statements read the schema again once another
// connection changed it, and which this connection's own changes update.
bool parsed_schema_holds(utils::sqlite::Connection& conn, std::string_view table,
                         const std::string* column) {
  const std::string name(table);
  return sqlite3_table_column_metadata(conn.handle(), "main", name.c_str(),
                                       column == nullptr ? nullptr : column->c_str(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

bool StartSchema::has_column(std::string_view table, std::string_view column) {
  const std::string name(column);
  return parsed_schema_holds(conn_, table, &name);
}

bool StartSchema::has_table(std::string_view table) {
  return parsed_schema_holds(conn_, table, nullptr);
}

const std::vector<std::string>& StartSchema::columns(std::string_view table) {
  Columns& held = columns_[std::string(table)];
  if (json now = version(); now != held.version) {
    held.names = utils::sqlite::table_columns(conn_, table);
    held.version = std::move(now);
  }
  return held.names;
}

bool start_holds_column(utils::sqlite::Connection& conn, std::string_view table,
                        std::string_view column) {
  StartSchema* start = StartSchema::of(conn);
  return start != nullptr && start->has_column(table, column);
}

bool start_has_table(utils::sqlite::Connection& conn, std::string_view table) {
  StartSchema* start = StartSchema::of(conn);
  return start != nullptr ? start->has_table(table) : conn.has_table(table);
}

std::vector<std::string> start_table_columns(utils::sqlite::Connection& conn,
                                             std::string_view table) {
  StartSchema* start = StartSchema::of(conn);
  return start != nullptr ? start->columns(table) : utils::sqlite::table_columns(conn, table);
}

}  // namespace qv::services::storage_schema
