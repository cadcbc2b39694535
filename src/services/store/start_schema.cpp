#include "services/store/start_schema.h"

#include <nlohmann/json.hpp>

#include <algorithm>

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

bool StartSchema::has_column(std::string_view table, std::string_view column) {
  Columns& held = columns_[std::string(table)];
  if (json now = version(); now != held.version) {
    held.names = utils::sqlite::table_columns(conn_, table);
    held.version = std::move(now);
  }
  return std::find(held.names.begin(), held.names.end(), column) != held.names.end();
}

bool start_holds_column(utils::sqlite::Connection& conn, std::string_view table,
                        std::string_view column) {
  StartSchema* start = StartSchema::of(conn);
  return start != nullptr && start->has_column(table, column);
}

}  // namespace qv::services::storage_schema
