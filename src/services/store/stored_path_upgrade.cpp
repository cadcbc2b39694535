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

}  // namespace

int make_relative(utils::sqlite::Connection& conn) {
  // A changed path is no news for the hub: the paths stay with their store.
  const utils::sqlite::UnqueuedWrites unqueued(conn);
  return utils::sqlite::in_scope(conn, [](utils::sqlite::Connection& c) {
    int rewritten = 0;
    for (const PathColumn& path : PATH_COLUMNS) {
      const std::vector<std::string> columns = utils::sqlite::table_columns(c, path.table);
      if (std::find(columns.begin(), columns.end(), path.column) == columns.end()) continue;
      // Table and column names are our own constants.
      const std::string table(path.table);
      const std::string column(path.column);
      const auto found =
          c.execute("SELECT id, " + column + " FROM " + table + " WHERE " + column + " LIKE '/%'");
      for (const json& row : found.rows) {
        const std::optional<std::string> relative =
            config::relative_form(row[1].get_ref<const std::string&>());
        if (!relative) continue;
        c.execute("UPDATE " + table + " SET " + column + " = ? WHERE id = ?", {*relative, row[0]});
        ++rewritten;
      }
    }
    return rewritten;
  });
}

}  // namespace qv::services::stored_path_upgrade
