// The statements the code under test runs, on every connection opened after the recorder
// starts, with a way to read the query plan SQLite chose for one of them.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/sqlite_db.h"

namespace qv::services::testing {

class StatementRecorder {
 public:
  struct Statement {
    std::string sql;
    std::string database;
  };

  StatementRecorder() {
    std::lock_guard lock(mutex());
    active() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~StatementRecorder() {
    std::lock_guard lock(mutex());
    active() = nullptr;
  }
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;

  void clear() {
    std::lock_guard lock(mutex());
    statements_.clear();
  }

  // The texts of the recorded statements, in the order they ran.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex());
    std::vector<std::string> out;
    for (const Statement& statement : statements_) out.push_back(statement.sql);
    return out;
  }

  // The last recorded statement whose text holds `fragment`; empty text when none does.
  Statement find(std::string_view fragment) const {
    std::lock_guard lock(mutex());
    for (auto it = statements_.rbegin(); it != statements_.rend(); ++it) {
      if (it->sql.find(fragment) != std::string::npos) return *it;
    }
    return {};
  }

  // EXPLAIN QUERY PLAN of the last statement holding `fragment`, its detail lines joined by
  // new lines; the parameters stay unbound (NULL), which leaves the choice of index alone.
  std::string plan_of(std::string_view fragment) const {
    const Statement statement = find(fragment);
    if (statement.sql.empty()) return "(no statement holds " + std::string(fragment) + ")";
    utils::sqlite::Connection conn = utils::sqlite::Connection::open(statement.database);
    sqlite3_stmt* raw = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + statement.sql;
    if (sqlite3_prepare_v2(conn.handle(), explain.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      return std::string("(no plan: ") + sqlite3_errmsg(conn.handle()) + ")";
    }
    std::string plan;
    while (sqlite3_step(raw) == SQLITE_ROW) {
      plan += reinterpret_cast<const char*>(sqlite3_column_text(raw, 3));
      plan += "\n";
    }
    sqlite3_finalize(raw);
    return plan;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static StatementRecorder*& active() {
    static StatementRecorder* recorder = nullptr;
    return recorder;
  }
  static int install(sqlite3* db, char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &traced, nullptr);
    return SQLITE_OK;
  }
  static int traced(unsigned, void*, void* stmt, void*) {
    auto* statement = static_cast<sqlite3_stmt*>(stmt);
    const char* sql = sqlite3_sql(statement);
    const char* file = sqlite3_db_filename(sqlite3_db_handle(statement), "main");
    std::lock_guard lock(mutex());
    if (active() != nullptr && sql != nullptr && file != nullptr && *file != '\0') {
      active()->statements_.push_back({sql, file});
    }
    return 0;
  }

  std::vector<Statement> statements_;
};

}  // namespace qv::services::testing
