/*
 * Compares the columns a reference schema declares with those a store holds, and adds the missing
 * ones with ALTER TABLE. read_own_columns builds the reference by pairing SQLite's column list
 * with the written text of each CREATE TABLE, and put_back_dropped_columns takes that result and
 * applies it to the store's connection. Names are compared in ASCII lower case throughout, as
 * SQLite ignores case in them. No transaction is begun or committed here.
 */
#include "services/store/dropped_columns.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "services/store/schema_text.h"
#include "utils/logging.h"
#include "utils/text_case.h"

namespace qv::services::storage_schema {
namespace {

using utils::sqlite::Connection;

// The definition of the column as SQLite can add it to a table that holds rows: its type, and
// for NOT NULL a default of its type's kind (numbers for a type that reads as one).
std::string addable_definition(const OwnColumn& column) {
  // A nullable column needs no default, as stored rows then read NULL in it. NOT NULL over stored
  // rows needs a constant one: VARCHAR(20) contains "char" and gets '', INTEGER gets 0, and a
  // column declared without a type counts as text.
  std::string definition = utils::sqlite::quote_identifier(column.name) + " " + column.type;
  if (!column.not_null) return definition;
  const std::string type = utils::ascii_lower(column.type);
  const bool text = type.empty() || type.find("char") != std::string::npos ||
                    type.find("clob") != std::string::npos ||
                    type.find("text") != std::string::npos;
  return definition + " NOT NULL DEFAULT " + (text ? "''" : "0");
}

}  // namespace

OwnColumns read_own_columns(Connection& own) {
  OwnColumns columns;
  for (const json& table :
       own.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND sql IS NOT NULL "
                   "AND name NOT LIKE 'sqlite_%'")
           .rows) {
    const std::string name = table[0].get<std::string>();
    const std::vector<std::string> definitions = table_definitions(table[1].get<std::string>());
    std::vector<OwnColumn>& listed = columns[name];
    // hidden = 0 leaves out generated columns, which table_xinfo lists with other values.
    for (const json& column :
         own.execute("SELECT name, type, \"notnull\" FROM pragma_table_xinfo(?) WHERE hidden = 0",
                     {name})
             .rows) {
      OwnColumn own_column{column[0].get<std::string>(), "", column[1].get<std::string>(),
                           column[2] == 1};
      const auto written =
          std::find_if(definitions.begin(), definitions.end(), [&](const std::string& d) {
            return utils::ascii_lower(defined_name(d)) == utils::ascii_lower(own_column.name);
          });
      own_column.definition = written != definitions.end() ? *written : "";
      listed.push_back(std::move(own_column));
    }
  }
  return columns;
}

void put_back_dropped_columns(Connection& conn, const OwnColumns& own) {
  // Every table's columns in one statement: a start that reads them runs beside the store's use.
  std::map<std::string, std::set<std::string>> held;
  for (const json& row : conn.execute("SELECT m.name, p.name FROM sqlite_master AS m, "
                                      "pragma_table_info(m.name) AS p WHERE m.type = 'table'")
                             .rows) {
    held[utils::ascii_lower(row[0].get<std::string>())].insert(
        utils::ascii_lower(row[1].get<std::string>()));
  }
  for (const auto& [table, columns] : own) {
    const auto found = held.find(utils::ascii_lower(table));
    // A table the store lacks altogether is passed over: only columns are added here.
    if (found == held.end()) continue;
    for (const OwnColumn& column : columns) {
      if (found->second.count(utils::ascii_lower(column.name)) > 0) continue;
      const std::string add =
          "ALTER TABLE " + utils::sqlite::quote_identifier(table) + " ADD COLUMN ";
      std::string failure;
      // The written definition goes first, as it alone carries the declared default and
      // constraints. For example, TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP is refused over stored
      // rows, and the second form adds the column as TEXT NOT NULL DEFAULT ''.
      for (const std::string& definition : {column.definition, addable_definition(column)}) {
        if (definition.empty()) continue;
        try {
          conn.execute(add + definition);
          // Clears the message of a refused first form; otherwise a successful second one would
          // still end in the throw below.
          failure.clear();
          break;
        } catch (const utils::sqlite::DatabaseError& error) {
          failure = error.what();
        }
      }
      if (!failure.empty()) {
        // The message carries the error of the last form tried. Columns added before this one are
        // not undone here.
        throw std::runtime_error("the column " + column.name + " of the table " + table +
                                 ", which this program writes, was dropped by another program "
                                 "and cannot be put back (" +
                                 failure + "); restore the store from a backup");
      }
      utils::get_logger("services.storage_service")
          ->warn("the column {} of {}, dropped by another program, was put back", column.name,
                 table);
    }
  }
}

}  // namespace qv::services::storage_schema
