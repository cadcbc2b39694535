/*
 * Works out what an invoice owes by joining its own figures with those of the rectificatives in
 * its chain. Chains gathers the data first, for one invoice (of) or the whole store (every):
 * starts_ holds the figures by starting invoice, within_ points each chained rectificative to its
 * start, and refused_ holds those that bill nothing. owed() then only reads these maps, without
 * touching the database. invoice_owed and open_invoices are built on it, while
 * quotes_holding_credit sums payments on its own.
 */
#include "services/store/amounts_owed.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "services/store/invoice_reference_keys.h"
#include "services/store/rectification_chains.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/document_reference.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services::amounts_owed {

using storage_rows::text_or_empty;
using utils::sqlite::Connection;

namespace {

// The invoice's stored total, annulled flag, payments summed in stored order, due date, issuer,
// number, environment and type.
json stored_invoice(Connection& conn, int64_t id) {
  // The numbered ?1 lets a single bound id serve both the payments and the invoice. The sum is
  // NULL without payments, which own_of turns into 0. Callers pick the cells by position, so the
  // column order must stay.
  return conn.query_one(
      "SELECT total_amount, annulled, (SELECT SUM(amount) FROM (SELECT amount FROM payments WHERE "
      "source_type = 'invoice' AND source_id = ?1 ORDER BY id)), due_date, issuer_nif, "
      "full_invoice_number, environment, invoice_type FROM invoices WHERE id = ?1",
      {id});
}

// Whether the stored invoice `row` may stand in a chain: a rectificative, or an invoice some
// rectificative names. Most invoices are neither and owe their own figures alone.
bool may_be_chained(Connection& conn, const json& row) {
  // The type is tested first, so a rectificative is settled without the lookup of whatever names
  // it.
  return rectification_chains::is_rectificative_type(text_or_empty(row[7])) ||
         rectification_chains::named_by_any(conn, text_or_empty(row[4]), text_or_empty(row[6]),
                                            utils::reference_key(text_or_empty(row[5])));
}

Own own_of(const json& row, int64_t id) {
  return {.id = id,
          .total = stored_total(row[0]),
          .annulled = utils::truthy(row[1]),
          .paid = row[2].is_number() ? row[2].get<double>() : 0.0};
}

}  // namespace

double stored_total(const json& cell) {
  return cell.is_null() ? 0.0 : utils::to_float(cell).value_or(0.0);
}

// Negative when more was paid than billed: a total of 100 with 120 paid gives -20, money to
// return.
double Owed::outstanding() const { return owed_by ? 0.0 : utils::round2(total - paid); }

void Chains::add(Connection& conn, int64_t start) {
  if (starts_.contains(start)) return;
  const json row = stored_invoice(conn, start);
  if (!row.is_array()) return;
  const rectification_chains::RectifiedChain chain = rectification_chains::rectified_chain(
      conn, text_or_empty(row[4]), text_or_empty(row[5]), text_or_empty(row[6]));
  // Without chained rectificatives no start is recorded, and owed() then treats the invoice as
  // standing alone.
  if (chain.ids.empty()) return;
  // The ids travel as one JSON array, such as [7,9], so a single placeholder serves a chain of any
  // length.
  const json paid = conn.query_value(
      "SELECT SUM(amount) FROM (SELECT amount FROM payments WHERE source_type = 'invoice' AND "
      "source_id IN (SELECT value FROM json_each(?)) ORDER BY id)",
      {json(chain.ids).dump()});
  starts_[start] = {chain.cents, paid.is_number() ? paid.get<double>() : 0.0, own_of(row, start),
                    row[3].is_string() ? row[3].get<std::string>() : std::string()};
  // The start must not point to itself, or owed() would report it as owed by itself and its
  // outstanding amount would be 0.
  for (const int64_t id : chain.ids) {
    if (id != start) within_[id] = start;
  }
}

Chains Chains::every(Connection& conn) {
  // Must come before the query on corrects_key below, which finds rectificatives through the
  // stored keys.
  reference_keys::fill(conn);
  Chains chains;
  // Through the indexes of the rectificatives alone: none in most stores. A refused one owes
  // nothing whether it names an invoice or none, as Chains::of reads it.
  for (const json& row : conn.execute("SELECT id FROM invoices INDEXED BY "
                                      "idx_invoices_rectificatives WHERE " +
                                      REFUSED_RECTIFICATIVE_SQL)
                             .rows) {
    chains.refused_.insert(row[0].get<int64_t>());
  }
  std::vector<int64_t> rectificatives;
  for (const json& row : conn.execute("SELECT id FROM invoices WHERE corrects_key != ''").rows) {
    rectificatives.push_back(row[0].get<int64_t>());
  }
  // The query gives no order, so sorting makes the chains build in ascending id on each run.
  std::sort(rectificatives.begin(), rectificatives.end());
  for (const int64_t id : rectificatives) {
    // Already placed by a chain added earlier, so its start need not be looked up again.
    if (chains.within_.contains(id)) continue;
    chains.add(conn, rectification_chains::chain_start(conn, id));
  }
  return chains;
}

Chains Chains::of(Connection& conn, int64_t invoice_id) {
  Chains chains;
  if (refused_rectificative(conn, invoice_id)) chains.refused_.insert(invoice_id);
  chains.add(conn, rectification_chains::chain_start(conn, invoice_id));
  return chains;
}

Owed Chains::owed(const Own& own, const Chain* chain) const {
  // An annulled or refused document bills 0, but its payments still count: with 50 paid, -50 is
  // outstanding.
  const bool bills = !own.annulled && !refused_.contains(own.id);
  Owed owed{.total = bills ? utils::round2(own.total) : 0.0, .paid = own.paid};
  if (chain) {
    // The chain's cents carry their sign. An own total of 100 with -3000 cents gives 70; with 100
    // paid on the invoice and -30 on its rectificative, paid is also 70 and nothing is
    // outstanding.
    owed.total = utils::round2(owed.total + static_cast<double>(chain->cents) / 100.0);
    owed.paid += chain->paid;
    owed.chained = true;
  }
  owed.paid = utils::round2(owed.paid);
  return owed;
}

Owed Chains::owed(const Own& own) const {
  // For a chained rectificative the figures passed in are set aside: the answer is computed from
  // the start's own figures, as add() read them.
  if (const auto within = within_.find(own.id); within != within_.end()) {
    const Chain& chain = starts_.at(within->second);
    Owed owed = this->owed(chain.start, &chain);
    owed.owed_by = within->second;
    owed.due_date = chain.due_date;
    return owed;
  }
  const auto chain = starts_.find(own.id);
  return owed(own, chain == starts_.end() ? nullptr : &chain->second);
}

std::optional<Owed> invoice_owed(Connection& conn, int64_t invoice_id) {
  const json row = stored_invoice(conn, invoice_id);
  if (!row.is_array()) return std::nullopt;
  const Own own = own_of(row, invoice_id);
  // Any rectificative goes through Chains::of instead, so the refusal check is not skipped by this
  // shortcut.
  if (!may_be_chained(conn, row)) return Chains().owed(own);
  return Chains::of(conn, invoice_id).owed(own);
}

std::vector<int64_t> open_invoices(Connection& conn) {
  // Built once for the whole store, so the loop below does not walk a chain again for each
  // invoice.
  const Chains chains = Chains::every(conn);
  std::vector<int64_t> open;
  for (const json& row : conn.execute("SELECT id FROM invoices WHERE origin_device_id = '' AND "
                                      "invoice_type NOT LIKE 'SEED%' AND invoice_type != 'ANUL' "
                                      "ORDER BY id")
                             .rows) {
    const int64_t id = row[0].get<int64_t>();
    // Comparing with exactly 0.0 works because outstanding() is rounded to cents. A rectificative
    // owed by another invoice gives 0 and is left out; its start is listed if the chain is still
    // open.
    if (chains.owed(own_of(stored_invoice(conn, id), id)).outstanding() != 0.0) {
      open.push_back(id);
    }
  }
  return open;
}

// Sums the payments still recorded against each quote. Binary fractions may not cancel exactly, as
// in 0.10 + 0.20 - 0.30, so a sum under half a cent counts as nothing held.
std::vector<int64_t> quotes_holding_credit(Connection& conn) {
  std::vector<int64_t> held;
  for (const json& row :
       conn.execute("SELECT p.source_id FROM payments p JOIN budgets b ON b.id = p.source_id WHERE "
                    "p.source_type = 'budget' AND COALESCE(b.origin_device_id, '') = '' GROUP BY "
                    "p.source_id HAVING ABS(SUM(p.amount)) >= 0.005 ORDER BY p.source_id")
           .rows) {
    held.push_back(row[0].get<int64_t>());
  }
  return held;
}

// An id without an invoice gives EXISTS 0, hence false.
bool refused_rectificative(Connection& conn, int64_t invoice_id) {
  return conn.query_value("SELECT EXISTS (SELECT 1 FROM invoices WHERE id = ? AND " +
                              REFUSED_RECTIFICATIVE_SQL + ")",
                          {invoice_id}) == 1;
}

}  // namespace qv::services::amounts_owed
