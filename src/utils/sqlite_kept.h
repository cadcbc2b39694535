// Statements prepared once and run many times on one connection: a loop that writes the same
// few statements row after row (preparing one on a table with triggers costs more than running
// it).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "utils/sqlite_db.h"

namespace qv::utils::sqlite {

class KeptStatements {
 public:
  explicit KeptStatements(Connection& conn);
  ~KeptStatements();
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;

  // Runs a statement that returns no rows, prepared on its first use and kept by its text;
  // errors are those of Connection::execute. Inside the connection's transaction (one is begun
  // as execute begins one). The rows it changed.
  int64_t run(std::string_view sql, const Params& params);
  // The first row of a query kept the same way, as Connection::query_one reads it (null when
  // there is none); begins no transaction.
  json query_one(std::string_view sql, const Params& params);

 private:
  struct Kept;
  // The kept statement of `sql`, reset and bound to `params`; null for a text without one.
  sqlite3_stmt* bound(std::string_view sql, const Params& params);
  Connection& conn_;
  std::unique_ptr<Kept> kept_;
};

}  // namespace qv::utils::sqlite
