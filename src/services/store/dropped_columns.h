// The columns of the store's own tables that another program dropped, put back by the start as
// the program's own schema declares them, so that no save or read fails for a missing column.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "utils/sqlite_db.h"

namespace qv::services::storage_schema {

// A column of the program's own schema: its name, its definition as written in its table's
// CREATE TABLE text, its declared type and whether it is NOT NULL.
struct OwnColumn {
  std::string name;
  std::string definition;
  std::string type;
  bool not_null = false;
};
using OwnColumns = std::map<std::string, std::vector<OwnColumn>>;

// The ordinary columns (not generated) of every table of the store on `own`, table by table.
OwnColumns read_own_columns(utils::sqlite::Connection& own);

// Adds to the store on `conn` each column of `own` that a table it holds lacks: as its definition
// says, or, where SQLite cannot add that (a default that is not a constant, NOT NULL without a
// default over stored rows), with its type and a constant default (for NOT NULL, the empty text
// or 0 by its type). Throws std::runtime_error naming the table, the column and what to do where
// neither can be added. Logs each column put back.
void put_back_dropped_columns(utils::sqlite::Connection& conn, const OwnColumns& own);

}  // namespace qv::services::storage_schema
