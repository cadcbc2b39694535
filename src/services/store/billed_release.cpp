/*
 * Both functions edit the same links to an invoice row, held in the recurring history, the sales
 * notes and a quote's two invoice slots. Releasing clears them and sets statuses back; moving only
 * repoints them. Neither commits.
 */
#include "services/store/billed_release.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/store/sales_notes_schema.h"

namespace qv::services {

using utils::sqlite::Connection;

void release_billed(Connection& c, int64_t id) {
  c.execute("DELETE FROM recurring_invoice_history WHERE generated_invoice_id = ?", {id});
  if (c.has_table("sales_notes")) {
    // Only a note still marked invoiced goes back to delivered; one in another status loses its
    // link but keeps that status.
    c.execute(
        "UPDATE sales_notes SET invoice_id = NULL, invoice_ref = NULL, invoiced_at = NULL, "
        "status = CASE WHEN status = ? THEN ? ELSE status END WHERE invoice_id = ?",
        {std::string(sales_notes_storage::NOTE_INVOICED),
         std::string(sales_notes_storage::NOTE_DELIVERED), id});
  }
  // Read before the slots are cleared: afterwards no quote would name the invoice.
  const std::vector<json> quotes =
      c.execute("SELECT id FROM budgets WHERE initial_invoice_id = ?1 OR final_invoice_id = ?1",
                {id})
          .rows;
  if (quotes.empty()) return;
  for (const char* slot : {"initial", "final"}) {
    const std::string column(slot);
    c.execute("UPDATE budgets SET " + column + "_invoice_id = NULL, " + column +
                  "_invoice_uid = NULL WHERE " + column + "_invoice_id = ?",
              {id});
  }
  for (const json& quote : quotes) {
    // With deposit 7 and final 9, removing 9 gives 'initial_sent'; removing 7 leaves the status
    // alone, as the final slot is still filled.
    c.execute(
        "UPDATE budgets SET status = CASE WHEN initial_invoice_id IS NOT NULL THEN 'initial_sent' "
        "ELSE 'approved' END WHERE id = ? AND final_invoice_id IS NULL",
        {quote[0]});
  }
}

void move_billed(Connection& c, int64_t from, int64_t to) {
  c.execute("UPDATE recurring_invoice_history SET generated_invoice_id = ? WHERE "
            "generated_invoice_id = ?",
            {to, from});
  if (c.has_table("sales_notes")) {
    c.execute("UPDATE sales_notes SET invoice_id = ? WHERE invoice_id = ?", {to, from});
  }
  for (const char* slot : {"initial", "final"}) {
    const std::string column = std::string(slot) + "_invoice_id";
    c.execute("UPDATE budgets SET " + column + " = ? WHERE " + column + " = ?", {to, from});
  }
}

}  // namespace qv::services
