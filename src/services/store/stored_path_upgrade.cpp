#include "services/store/stored_path_upgrade.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/stored_paths.h"

namespace qv::services::stored_path_upgrade {

namespace {

struct PathColumn {
  std::string_view table;
  std::string_view column;
};

// Every column that keeps the path of a file the program wrote or took in.
constexpr std::array<PathColumn, 11> PATH_COLUMNS = {{
    {"invoices", "pdf_path"},
    {"invoices", "docx_path"},
    {"budgets", "pdf_path"},
    {"budgets", "signed_pdf_path"},
    {"contracts", "pdf_path"},
    {"contracts", "signed_pdf_path"},
    {"contracts", "final_pdf_path"},
    {"spendings", "source_path"},
    {"spendings", "attachment_path"},
    {"sales_notes", "pdf_path"},
    {"sepa_remittances", "file_path"},
}};

// Makes `index` the one `create` defines (SQLite keeps that statement as its text): another
// program may have dropped it or taken its name for another, which INDEXED BY could not use.
// Checked again and rebuilt under the write lock, so two starts never drop each other's.
void ensure_index(utils::sqlite::Connection& c, const std::string& index,
                  const std::string& create) {
  const auto ours = [&] {
    return c.query_value("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?",
                         {index}) == json(create);
  };
  if (ours()) return;
  if (!c.in_transaction()) c.begin_immediate();
  if (ours()) return;
  c.execute("DROP INDEX IF EXISTS " + index);
  c.execute(create);
}

}  // namespace

int make_relative(utils::sqlite::Connection& conn) {
  // A changed path is no news for the hub: the paths stay with their store.
  const utils::sqlite::UnqueuedWrites unqueued(conn);
  return utils::sqlite::in_scope(conn, [](utils::sqlite::Connection& c) {
    int rewritten = 0;
    for (const PathColumn& path : PATH_COLUMNS) {
      const std::vector<std::string> columns = utils::sqlite::table_columns(c, path.table);
      const auto has = [&](std::string_view name) {
        return std::find(columns.begin(), columns.end(), name) != columns.end();
      };
      if (!has(path.column)) continue;
      // Table and column names are our own constants.
      const std::string table(path.table);
      const std::string column(path.column);
      // The rows whose path is absolute, through an index of those alone (nearly always empty):
      // each start looks at them, never at the whole table.
      const std::string absolute = "substr(" + column + ", 1, 1) = '/'";
      const std::string index = "idx_" + table + "_" + column + "_absolute";
      ensure_index(c, index, "CREATE INDEX " + index + " ON " + table + "(id) WHERE " + absolute);
      // A row another store replicated here keeps its store's path: it names nothing here.
      const std::string own = has("origin_device_id") ? " AND origin_device_id = ''" : "";
      const auto found = c.execute("SELECT id, " + column + " FROM " + table + " INDEXED BY " +
                                   index + " WHERE " + absolute + own);
      for (const json& row : found.rows) {
        const std::optional<std::string> relative =
            config::relative_form(row[1].get_ref<const std::string&>());
        if (!relative) continue;
        // Only the value read: a path written since (by another process) is newer.
        c.execute("UPDATE " + table + " SET " + column + " = ? WHERE id = ? AND " + column + " = ?",
                  {*relative, row[0], row[1]});
        rewritten += static_cast<int>(c.rowcount());
      }
    }
    return rewritten;
  });
}

}  // namespace qv::services::stored_path_upgrade
