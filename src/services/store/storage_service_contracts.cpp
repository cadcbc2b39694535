// Contract records of the signing workflow: insert, read, status steps with their times, delete.
#include <nlohmann/json.hpp>

#include <array>

#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using utils::sqlite::Connection;
using utils::sqlite::Params;
namespace rows = storage_rows;

namespace {

// Ends in a space so that a condition or an order can be appended directly. The column names
// become the keys of the returned objects, and the three path columns must stay in the list for
// contract_list to resolve them.
constexpr std::string_view SELECT_CONTRACTS =
    "SELECT id, title, counterparty_name, counterparty_email, pdf_path, signed_pdf_path, "
    "final_pdf_path, status, created_at, signed_at, sent_at, completed_at, notes, pdf_sha256, "
    "signed_pdf_sha256, final_pdf_sha256 FROM contracts ";

// Column names can't be bound as parameters, so an update may only paste names from this list into
// its statement.
constexpr std::array<std::string_view, 5> UPDATABLE_FIELDS = {
    "signed_pdf_path", "final_pdf_path", "notes", "signed_pdf_sha256", "final_pdf_sha256"};

// The condition text is pasted in and must come from the code, with outside values passed as
// params. Paths are resolved after reading, the counterpart of stored_path on writing, so callers
// get usable paths and not the stored form.
json contract_list(Connection& conn, const std::string& where_and_order,
                   const Params& params = {}) {
  json list = conn.execute(std::string(SELECT_CONTRACTS) + where_and_order, params).objects();
  for (json& contract : list) {
    rows::resolve_paths(contract, {"pdf_path", "signed_pdf_path", "final_pdf_path"});
  }
  return list;
}

}  // namespace

int64_t StorageService::save_contract(const json& contract_data) const {
  // Missing entries get their defaults here: empty texts for the title, the counterparty and the
  // first path, and "draft" for the status. The order must match the column list of the insert
  // below. The three times of the workflow are not taken from the caller's data.
  const Params values = {rows::entry(contract_data, "title", ""),
                         rows::entry(contract_data, "counterparty_name", ""),
                         rows::entry(contract_data, "counterparty_email", ""),
                         rows::stored_path(rows::entry(contract_data, "pdf_path", "")),
                         rows::stored_path(rows::entry(contract_data, "signed_pdf_path")),
                         rows::stored_path(rows::entry(contract_data, "final_pdf_path")),
                         rows::entry(contract_data, "status", "draft"),
                         rows::entry(contract_data, "notes"),
                         rows::entry_or(contract_data, "pdf_sha256", ""),
                         rows::entry_or(contract_data, "signed_pdf_sha256", ""),
                         rows::entry_or(contract_data, "final_pdf_sha256", "")};
  return with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO contracts (title, counterparty_name, counterparty_email, pdf_path, "
        "signed_pdf_path, final_pdf_path, status, notes, pdf_sha256, signed_pdf_sha256, "
        "final_pdf_sha256) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        values);
    // Taken on the same connection before anything else is inserted.
    const int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  });
}

json StorageService::get_contract(int64_t contract_id) const {
  return with_connection([&](Connection& conn) {
    json list = contract_list(conn, "WHERE id = ?", {contract_id});
    // An unknown id gives null and not an error.
    return list.empty() ? json(nullptr) : list[0];
  });
}

json StorageService::get_all_contracts() const {
  return with_connection(
      [&](Connection& conn) { return contract_list(conn, "ORDER BY created_at DESC"); });
}

json StorageService::get_contracts_by_status(const std::string& status) const {
  return with_connection([&](Connection& conn) {
    return contract_list(conn, "WHERE status = ? ORDER BY created_at DESC", {status});
  });
}

bool StorageService::update_contract_status(int64_t contract_id, const std::string& status) const {
  return update_contract_status(contract_id, status, json::object());
}

bool StorageService::update_contract_status(int64_t contract_id, const std::string& status,
                                            const json& fields) const {
  // Builds the SET list and its parameters side by side, so each placeholder is pushed in the
  // order it is written.
  std::string assignments = "status = ?";
  Params params = {status};
  // Each of the three statuses stamps its own time, in UTC as SQLite's CURRENT_TIMESTAMP gives it.
  // Other statuses touch no time, and a step back leaves the earlier times standing; repeating a
  // status stamps it again.
  if (status == "user_signed") assignments += ", signed_at = CURRENT_TIMESTAMP";
  if (status == "sent") assignments += ", sent_at = CURRENT_TIMESTAMP";
  if (status == "fully_signed") assignments += ", completed_at = CURRENT_TIMESTAMP";
  if (fields.is_object()) {
    // Names outside the list are passed over silently. With status "sent" and fields {"notes":
    // "x", "title": "y"} the statement sets status, sent_at and notes, and the parameters are
    // "sent", "x" and the id.
    for (const auto& [name, value] : fields.items()) {
      for (std::string_view column : UPDATABLE_FIELDS) {
        if (name != column) continue;
        assignments += ", " + std::string(column) + " = ?";
        if (column.ends_with("_path")) {
          params.push_back(rows::stored_path(value));
        } else if (column == "notes") {
          params.push_back(value);
        } else {
          params.push_back(value.is_string() ? value : json(""));  // a hash, or none
        }
      }
    }
  }
  // The id goes last because its placeholder stands in the WHERE clause, after all assignments.
  params.push_back(contract_id);
  return with_connection([&](Connection& conn) {
    conn.execute("UPDATE contracts SET " + assignments + " WHERE id = ?", params);
    // SQLite counts the rows that matched, so writing the same status again still answers true;
    // false means that no contract has this id.
    const bool updated = conn.rowcount() > 0;
    conn.commit();
    return updated;
  });
}

bool StorageService::delete_contract(int64_t contract_id) const {
  return with_connection([&](Connection& conn) {
    // Removes the row alone; the PDF files its paths name are not touched here. The answer is
    // false when there was no such row.
    conn.execute("DELETE FROM contracts WHERE id = ?", {contract_id});
    const bool deleted = conn.rowcount() > 0;
    conn.commit();
    return deleted;
  });
}

}  // namespace qv::services
