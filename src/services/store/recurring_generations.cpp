/*
 * Moves a recurring template's dates by compare-and-set and records the invoice generated from it.
 * The link that issued_from builds does both on the connection it is handed, the dates first, so a
 * run that lost the claim throws before any history row is written.
 */
#include "services/store/recurring_generations.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <utility>

#include "utils/sqlite_db.h"

namespace qv::services::recurring_generations {

using utils::sqlite::Connection;

bool move_dates(Connection& conn, int64_t recurring_id, const json& from, const json& to) {
  const auto date = [](const json& dates, const char* key) { return dates.value(key, json()); };
  // `IS` also matches NULL with NULL, so a template whose expected next date is null can still be
  // claimed; `=` would match no row there.
  conn.execute(
      "UPDATE recurring_invoices SET last_generated_date = ?, next_generation_date = ?, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND next_generation_date IS ?",
      {date(to, "last_generated_date"), date(to, "next_generation_date"), recurring_id,
       date(from, "next_generation_date")});
  return conn.rowcount() > 0;
}

int64_t record(Connection& conn, int64_t recurring_id, int64_t invoice_id) {
  conn.execute(
      "INSERT INTO recurring_invoice_history (recurring_invoice_id, generated_invoice_id) "
      "VALUES (?, ?)",
      {recurring_id, invoice_id});
  return conn.last_insert_rowid();
}

RowLink issued_from(int64_t recurring_id, json from, json to) {
  // The link owns its copies of the dates, since it may run after this call has returned.
  return [recurring_id, from = std::move(from), to = std::move(to)](Connection& conn,
                                                                    int64_t invoice_id) {
    if (!move_dates(conn, recurring_id, from, to)) {
      throw std::runtime_error("recurring template " + std::to_string(recurring_id) +
                               " was issued by another run meanwhile");
    }
    record(conn, recurring_id, invoice_id);
  };
}

}  // namespace qv::services::recurring_generations
