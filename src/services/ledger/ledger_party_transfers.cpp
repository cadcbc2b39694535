/*
 * Carries a customer's balance from a former tax ID to the corrected one. list_party_transfers
 * creates the transfer rows of a book, transfers_of finds the rows that concern given tax IDs, and
 * post_party_transfer computes the entry of one row from the ledger lines as they stand. Because
 * the amounts are summed anew on each call, the entry depends on the other entries already written
 * on the same connection.
 */
#include "services/ledger/ledger_party_transfers.h"

#include <algorithm>

#include "services/ledger/ledger_posting.h"
#include "services/store/ledger_schema.h"
#include "utils/unicode_text.h"

namespace qv::services::ledger_party_transfers {

namespace {

std::string text(const json& row, const char* key) {
  return row.is_object() && row.contains(key) ? ledger_text(row.at(key)) : "";
}

}  // namespace

std::optional<Posting> post_party_transfer(LedgerService& service, Connection& conn,
                                           int64_t transfer_id) {
  const json transfer = ledger_posting::one(
      conn,
      "SELECT t.issuer_nif, t.former_nif, c.nif, c.corrected_on FROM ledger_party_transfers t "
      "JOIN customer_corrections c ON c.former_nif = t.former_nif WHERE t.id = ?",
      {transfer_id});
  if (transfer.is_null()) return std::nullopt;
  const json book = ledger_posting::book(service, conn, text(transfer, "issuer_nif"));
  if (book.is_null()) return std::nullopt;
  const std::string former = text(transfer, "former_nif");
  const std::string corrected = text(transfer, "nif");
  const json customer = ledger_posting::one(
      conn, "SELECT id, accounting_account, name FROM customers WHERE nif = ?", {corrected});
  // A customer record that still bears the former tax ID lends its name to the clearing lines;
  // without one they carry the corrected customer's name.
  const json former_name =
      conn.query_value("SELECT name FROM customers WHERE nif = ? ORDER BY id LIMIT 1", {former});
  const std::string name = text(customer, "name");
  const json party_name = former_name.is_string() ? former_name : json(name);

  // What the former tax ID's lines leave on each subaccount of a control (what it owes on 430,
  // the advances it holds on 438) moves to the corrected customer's subaccount of that control,
  // the one its documents post to: a customer's own account is its 430, advances go by its id.
  json lines = json::array();
  for (const std::string_view role : {"customers", "customer_advances"}) {
    const std::string control = ledger_posting::role(book, role);
    // An empty control would match the start of any account code in the query below and sweep in
    // unrelated accounts.
    if (control.empty()) continue;
    const std::string own = role == "customers" ? text(customer, "accounting_account") : "";
    const std::string target = ledger_posting::party_account(
        service, conn, book, control, own, customer.is_null() ? json(nullptr) : customer["id"],
        name);
    int64_t moved = 0;
    // The target is left out because its balance is already where it belongs. The transfer's own
    // entry is left out because its lines cancel the very balance being measured: counted in, a
    // second sync would find nothing to move.
    for (const json& row :
         conn.execute(
                 "SELECT l.account_code, SUM(l.debit_cents) - SUM(l.credit_cents) FROM "
                 "ledger_lines l JOIN ledger_entries e ON e.id = l.entry_id WHERE e.issuer_nif = "
                 "? AND l.party_nif = ? AND substr(l.account_code, 1, length(?)) = ? AND "
                 "l.account_code != ? AND e.source_type NOT IN (?, ?) AND NOT (e.source_type = ? "
                 "AND e.source_id = ?) GROUP BY l.account_code ORDER BY l.account_code",
                 {book["issuer_nif"], former, control, control, target,
                  std::string(SOURCE_MANUAL), std::string(SOURCE_CLOSING),
                  std::string(SOURCE_PARTY_TRANSFER), transfer_id})
             .rows) {
      const int64_t left = row[1].get<int64_t>();
      if (left == 0) continue;
      // A former subaccount left with 12100 cents of debit is credited 12100 here, and the target
      // is debited 12100 below; an advance of -5000 goes the opposite way.
      moved += left;
      lines.push_back({{"account", row[0]},
                       {"debit", left < 0 ? -left : 0},
                       {"credit", left > 0 ? left : 0},
                       {"party_nif", former},
                       {"party_name", party_name}});
    }
    // Balances of 3000 and -3000 on two former accounts clear each other, so their lines already
    // balance without a target line.
    if (moved == 0) continue;
    lines.push_back({{"account", target},
                     {"debit", moved > 0 ? moved : 0},
                     {"credit", moved < 0 ? -moved : 0},
                     {"party_nif", corrected},
                     {"party_name", name}});
  }
  if (lines.empty()) return std::nullopt;
  // ISO dates sort as text in date order, so max picks the later day.
  const std::string start = text(book, "start_date");
  Posting posting{ledger_text(book["issuer_nif"]), std::max(text(transfer, "corrected_on"), start),
                  utils::strip("Traspaso NIF " + former + " a " + corrected + " " + name),
                  std::move(lines)};
  posting.source_ref = former;
  return posting;
}

std::vector<int64_t> list_party_transfers(Connection& conn, const json& book) {
  // Repeating this adds no duplicates. SQLite needs the WHERE before ON CONFLICT in an INSERT from
  // a SELECT, or it may read ON as a join condition.
  conn.execute(
      "INSERT INTO ledger_party_transfers (issuer_nif, former_nif) SELECT ?, former_nif FROM "
      "customer_corrections WHERE true ON CONFLICT DO NOTHING",
      {book["issuer_nif"]});
  std::vector<int64_t> ids;
  for (const json& row :
       conn.execute("SELECT id FROM ledger_party_transfers WHERE issuer_nif = ? ORDER BY id",
                    {book["issuer_nif"]})
           .rows) {
    ids.push_back(row[0].get<int64_t>());
  }
  return ids;
}

std::vector<QueueItem> transfers_of(Connection& conn, const std::string& issuer_nif,
                                    const std::set<std::string>& parties) {
  std::vector<QueueItem> items;
  for (const std::string& party : parties) {
    const json id = conn.query_value(
        "SELECT id FROM ledger_party_transfers WHERE issuer_nif = ? AND former_nif = ?",
        {issuer_nif, party});
    if (id.is_number_integer()) {
      items.push_back({std::string(SOURCE_PARTY_TRANSFER), id.get<int64_t>()});
    }
  }
  return items;
}

}  // namespace qv::services::ledger_party_transfers
