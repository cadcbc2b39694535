// What a stored CREATE INDEX or CREATE TABLE text lists between its parentheses, read past quotes,
// strings and comments as SQLite reads them; the terms hold no comment.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv::services::storage_schema {

// What an index keys on: the terms of its key list as written (a column or an expression, its ASC
// or DESC left out) and the condition of a partial index.
struct IndexDefinition {
  std::vector<std::string> terms;
  // What follows WHERE after the key list; empty for an index of every row.
  std::string condition;
};

// None when the text holds no key list.
std::optional<IndexDefinition> read_index_definition(const std::string& sql);

// The definitions of a table's columns and constraints, as written.
std::vector<std::string> table_definitions(const std::string& sql);

// The name a column's definition starts with, its quotes taken off.
std::string defined_name(const std::string& definition);

}  // namespace qv::services::storage_schema
