// Statements prepared once and run many times on one connection: a loop that writes the same
// few statements row after row (preparing one on a table with triggers costs more than running
// it).
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/sqlite_db.h"

namespace qv::utils::sqlite {

class KeptStatements {
 public:
  explicit KeptStatements(Connection& conn);
  ~KeptStatements();
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;

  // Runs a statement that returns no rows, with the statement the connection keeps for its
  // text; errors are those of Connection::execute. Inside the connection's transaction (one is
  // begun as execute begins one). The rows it changed.
  int64_t run(std::string_view sql, const Params& params);
  // The first row of a query kept the same way, as Connection::query_one reads it (null when
  // there is none); begins no transaction.
  json query_one(std::string_view sql, const Params& params);

 private:
  Connection& conn_;
};

}  // namespace qv::utils::sqlite
