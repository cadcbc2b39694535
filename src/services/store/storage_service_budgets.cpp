// Budgets and proforma invoices: the replicated budgets table written and read, the links to
// the invoices a budget became, and the per-series numbering.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "models/budget.h"
#include "models/record_values.h"
#include "services/store/billing_rule.h"
#include "services/store/hub_sync_service.h"
#include "services/store/quote_card_money.h"
#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/json_text.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using utils::sqlite::Connection;
using utils::sqlite::Params;
namespace rows = storage_rows;

namespace {

// The columns of a list entry, without the items, banking data and notes that get_budget returns.
// list_budgets rewrites store_id, doc_kind and derived_ref and derives `mirrored` from
// origin_device_id, so those four have to stay here.
constexpr std::string_view SUMMARY_COLUMNS =
    "id, budget_number, series, issue_date, valid_until, customer_name, total_amount, status, "
    "initial_invoice_id, final_invoice_id, created_at, origin_device_id, store_id, "
    "stripe_link_id, stripe_paid_at, doc_kind, derived_ref";

// An absent key counts as 0, but a value that is present and cannot be converted throws, so a
// malformed total stops the save instead of being stored as zero.
double amount(const json& data, std::string_view key) {
  const json* value = models::find_key(data, key);
  if (!value) return 0.0;
  std::optional<double> number = utils::to_float(*value);
  if (!number) throw std::invalid_argument(std::string(key) + " is not a number");
  return *number;
}

// An amount where absent, zero and null all mean `fallback`.
double amount_or(const json& data, std::string_view key, double fallback) {
  // The zero case matters where the fallback is not zero: budget_values passes 100 for
  // stripe_link_percent, so a given percent of 0 is stored as 100.
  const json value = rows::entry_or(data, key, nullptr);
  if (value.is_null()) return fallback;
  std::optional<double> number = utils::to_float(value);
  if (!number) throw std::invalid_argument(std::string(key) + " is not a number");
  return *number;
}

std::string unescaped_json(const json& value) {
  utils::JsonTextOptions options;
  options.ensure_ascii = false;
  return utils::dump_json(value, options);
}

// Reads a JSON column without failing on bad content. A null or empty column is parsed from
// `empty_text`, and text that does not parse gives `fallback`.
json parsed_or(const json& stored, std::string_view empty_text, json fallback) {
  const std::string text =
      utils::truthy(stored) ? stored.get<std::string>() : std::string(empty_text);
  json parsed = utils::parse_trusted_json_or_discarded(text);
  return parsed.is_discarded() ? fallback : parsed;
}

// The writers' common end: whether a local row changed, committed.
bool changed_local_row(Connection& conn) {
  // The row count belongs to the last statement run, so this has to be called directly after the
  // UPDATE it reports on.
  const bool changed = conn.rowcount() > 0;
  conn.commit();
  return changed;
}

}  // namespace

namespace {

// The columns a budget's dictionary sets, in the table's order; the replication identity and the
// store code are the insert's own. The PDF's path is never the caller's: only a render of the
// program records it, with the hashes that bind the file to the row.
std::vector<std::pair<std::string_view, json>> budget_values(const json& data) {
  // Shared by insert and replace, so a key left out of `data` means its default on an edit too: an
  // edit without notes empties the notes. The number and the issue date have no default and go
  // through required_entry. Values are all built before any statement uses them, so an amount that
  // throws leaves no half-written row.
  return {
      {"budget_number", rows::required_entry(data, "budget_number")},
      {"issue_date", rows::required_entry(data, "issue_date")},
      {"series", rows::entry(data, "series", "")},
      {"valid_until", rows::entry(data, "valid_until")},
      {"customer_nif", rows::entry(data, "customer_nif", "")},
      {"customer_name", rows::entry(data, "customer_name", "")},
      {"customer_address", rows::entry(data, "customer_address", "")},
      {"customer_email", rows::entry(data, "customer_email", "")},
      {"items_json", unescaped_json(rows::entry(data, "items", json::array()))},
      {"banking_json", unescaped_json(rows::entry_or(data, "banking", json::object()))},
      {"subtotal", amount(data, "subtotal")},
      {"iva_total", amount(data, "iva_total")},
      {"irpf_rate", amount(data, "irpf_rate")},
      {"irpf_total", amount(data, "irpf_total")},
      {"total_amount", amount(data, "total_amount")},
      {"payment_method", rows::entry(data, "payment_method", "01")},
      {"payment_terms", rows::entry(data, "payment_terms", "")},
      {"notes", rows::entry(data, "notes", "")},
      {"status", rows::entry(data, "status", "draft")},
      {"stripe_link_id", rows::entry_or(data, "stripe_link_id", "")},
      {"stripe_link_url", rows::entry_or(data, "stripe_link_url", "")},
      {"stripe_link_amount", amount_or(data, "stripe_link_amount", 0)},
      {"stripe_link_percent", amount_or(data, "stripe_link_percent", 100)},
      {"stripe_paid_at", rows::entry_or(data, "stripe_paid_at", "")},
      {"stripe_paid_amount", amount_or(data, "stripe_paid_amount", 0)},
      {"stripe_payment_ref", rows::entry_or(data, "stripe_payment_ref", "")},
      {"doc_kind", rows::entry_or(data, "doc_kind", "budget")},
      {"derived_ref", rows::entry_or(data, "derived_ref", "")},
  };
}

// The named values whose column the live table has.
std::vector<std::pair<std::string_view, json>> live_values(
    Connection& conn, std::vector<std::pair<std::string_view, json>> values) {
  // Drops values whose column is missing from the table, so the statements built from the rest
  // also work on a database that lacks some of the columns. A dropped value is not reported.
  const auto stored = utils::sqlite::table_columns(conn, "budgets");
  const std::set<std::string> live(stored.begin(), stored.end());
  std::erase_if(values,
                [&live](const auto& named) { return !live.contains(std::string(named.first)); });
  return values;
}

// The invoices the budget became, with the identities the hub maps them by.
void link_budget_invoices(Connection& conn, int64_t budget_id, const json& data) {
  // Writes both links at once, so a link missing from `data` is set to null. Each uid is looked up
  // from its invoice id and becomes null when the id is null or names no invoice, which keeps the
  // two columns in step.
  const json initial = rows::entry(data, "initial_invoice_id");
  const json final_id = rows::entry(data, "final_invoice_id");
  conn.execute(
      "UPDATE budgets SET initial_invoice_id = ?, "
      "initial_invoice_uid = (SELECT sync_uid FROM invoices WHERE id = ?), "
      "final_invoice_id = ?, final_invoice_uid = (SELECT sync_uid FROM invoices WHERE id = ?) "
      "WHERE id = ?",
      {initial, initial, final_id, final_id, budget_id});
}

// A budget's total to the cent.
utils::Decimal cents_of(double total) {
  // Amounts arrive as doubles. Rounding both the old and the new total means that 121.0 and
  // 121.0000001 compare as the same 121.00.
  return utils::round_cents(utils::Decimal::from_double(total));
}

}  // namespace

// Inserts a local budget with a fresh replication identity and returns its id. It does not commit,
// so a caller can add further writes to the same transaction; save_budget is the plain case.
int64_t StorageService::insert_budget(Connection& conn, const json& data) const {
  const hub_sync::SyncIdentity identity = hub_sync::new_sync_identity();
  std::vector<std::pair<std::string_view, json>> values = budget_values(data);
  values.emplace_back("sync_uid", identity.sync_uid);
  values.emplace_back("sync_updated_at", identity.sync_updated_at);
  values.emplace_back("store_id", sync_store_code());
  std::string names;
  std::string marks;
  Params params;
  // Names, marks and parameters grow together, so their order always agrees: two columns give
  // "budget_number, issue_date" and "?, ?". The names come from the fixed list and not from the
  // keys of `data`.
  for (const auto& [column, value] : live_values(conn, std::move(values))) {
    names += names.empty() ? std::string(column) : ", " + std::string(column);
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(value);
  }
  conn.execute("INSERT INTO budgets (" + names + ") VALUES (" + marks + ")", params);
  const int64_t id = conn.last_insert_rowid();
  // budget_values leaves the invoice links out, so they are written here, once the new row has an
  // id.
  if (!rows::entry(data, "initial_invoice_id").is_null() ||
      !rows::entry(data, "final_invoice_id").is_null()) {
    link_budget_invoices(conn, id, data);
  }
  return id;
}

// The transaction around insert_budget: an exception before the commit leaves no row behind.
int64_t StorageService::save_budget(const json& data) const {
  return with_connection([&](Connection& conn) {
    const int64_t id = insert_budget(conn, data);
    conn.commit();
    return id;
  });
}

// Overwrites the content of a local budget while keeping its card payment, its links and a status
// already earned. The write lock is taken before the old total is read, so no other writer can
// change the row between that read and the update. It returns the same id, or throws when no local
// budget has it.
int64_t StorageService::replace_budget(int64_t budget_id, const json& data) const {
  return with_connection([&](Connection& conn) {
    conn.begin_immediate();
    // A missing row or a null total counts as 0 here; a missing row is caught further down, when
    // the UPDATE matches nothing.
    const json stored =
        conn.query_value("SELECT total_amount FROM budgets WHERE id = ?", {budget_id});
    // What its invoices may bill follows the quote as edited, in the same write.
    const std::optional<utils::Decimal> ceiling = billing_rule::enforce_quote_edit(
        conn, budget_id, cents_of(stored.is_number() ? stored.get<double>() : 0.0),
        cents_of(amount(data, "total_amount")));
    // Assignments and parameters must be added in the same order: the ceiling first when there is
    // one, then the columns, then the id for the WHERE clause.
    std::string sets;
    Params params;
    if (ceiling) {
      sets = "billing_ceiling = ?";
      params.emplace_back(ceiling->to_plain());
    }
    for (const auto& [column, value] : live_values(conn, budget_values(data))) {
      if (column == "status") {
        // A budget paid or invoiced keeps its status: a conversion or a payment made since the
        // caller read the row is never undone by the edit.
        sets += std::string(sets.empty() ? "" : ", ") +
                "status = CASE WHEN COALESCE(stripe_paid_at, '') <> '' OR initial_invoice_id IS "
                "NOT NULL OR final_invoice_id IS NOT NULL THEN status ELSE ? END";
        // Bound even when the CASE keeps the stored status, because the placeholder in its ELSE
        // branch is part of the statement either way.
        params.push_back(value);
        continue;
      }
      // The budget's card payment and what it became stay as the row holds them.
      if (column == "doc_kind" || column == "derived_ref" ||
          std::find(STRIPE_COLUMNS.begin(), STRIPE_COLUMNS.end(), column) != STRIPE_COLUMNS.end()) {
        continue;
      }
      sets += (sets.empty() ? "" : ", ") + std::string(column) + " = ?";
      params.push_back(value);
    }
    // A signature was made over the content the update replaces.
    const auto columns = utils::sqlite::table_columns(conn, "budgets");
    // The columns are checked first because the table may lack them. The leading comma relies on
    // the assignments already holding the budget's own columns. Path and hash are cleared
    // together, so neither is left describing the old content.
    for (const std::string_view signed_column : {"signed_pdf_path", "signed_pdf_sha256"}) {
      if (std::find(columns.begin(), columns.end(), signed_column) != columns.end()) {
        sets += ", " + std::string(signed_column) + " = NULL";
      }
    }
    params.push_back(budget_id);
    conn.execute("UPDATE budgets SET " + sets + " WHERE id = ? AND origin_device_id = ''", params);
    // Thrown before the commit, so whatever enforce_quote_edit wrote is rolled back too. It covers
    // an unknown id and a budget mirrored from another device.
    if (conn.rowcount() == 0) {
      throw std::runtime_error("budget " + std::to_string(budget_id) + " is not a local budget");
    }
    conn.commit();
    return budget_id;
  });
}

// Returns null for an unknown id. Mirrored budgets are returned as well, flagged by `mirrored`,
// although the writers here refuse them.
json StorageService::get_budget(int64_t budget_id) const {
  return with_connection([&](Connection& conn) {
    const auto found = conn.execute("SELECT * FROM budgets WHERE id = ?", {budget_id});
    if (found.empty()) return json(nullptr);
    json record = found.object(0);
    // Damaged or empty JSON text shows as an empty list or object, so one bad column does not make
    // the budget unreadable. The raw items_json and banking_json stay in the record beside the
    // parsed values.
    record["items"] = parsed_or(record["items_json"], "[]", json::array());
    record["banking"] = parsed_or(record["banking_json"], "{}", json::object());
    record["mirrored"] = rows::flag(record["origin_device_id"]);
    rows::resolve_paths(record, {"pdf_path", "signed_pdf_path"});
    return record;
  });
}

json StorageService::list_budgets(const std::optional<std::string>& status,
                                  const std::string& store_id, const std::string& kind) const {
  // A missing status is passed on as an empty string, the same form an empty store_id or kind has.
  // Rows with a null doc_kind count as "budget", here and in the summaries below.
  rows::OptionalConditions conditions;
  conditions.add(kind, "COALESCE(doc_kind, 'budget') = ?");
  conditions.add(status.value_or(""), "status = ?");
  conditions.add(store_id, "store_id = ?");
  return with_connection([&](Connection& conn) {
    json list = json::array();
    const auto found = conn.execute("SELECT " + std::string(SUMMARY_COLUMNS) + " FROM budgets" +
                                        conditions.where + " ORDER BY created_at DESC",
                                    conditions.params);
    for (size_t i = 0; i < found.rows.size(); ++i) {
      json summary = found.object(i);
      summary["store_id"] = rows::or_fallback(summary["store_id"], "");
      summary["doc_kind"] = rows::or_fallback(summary["doc_kind"], "budget");
      summary["derived_ref"] = rows::or_fallback(summary["derived_ref"], "");
      summary["mirrored"] = rows::flag(summary["origin_device_id"]);
      list.push_back(std::move(summary));
    }
    return list;
  });
}

// Records what the budget became together with its new status. Without a ceiling the stored one is
// kept, since COALESCE falls back to the column; an empty string is not null and would replace it.
bool StorageService::set_budget_derived(int64_t budget_id, const std::string& derived_ref,
                                        const std::string& status,
                                        const std::optional<std::string>& ceiling) const {
  return with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE budgets SET derived_ref = ?, status = ?, billing_ceiling = COALESCE(?, "
        "billing_ceiling) WHERE id = ? AND origin_device_id = ''",
        {derived_ref, status, ceiling ? json(*ceiling) : json(nullptr), budget_id});
    return changed_local_row(conn);
  });
}

// Moving to "sent" or "approved" also stamps the matching time, and repeating the move stamps it
// again. Other statuses leave both times alone. The present status is not checked, so the caller
// decides which moves are allowed.
bool StorageService::update_budget_status(int64_t budget_id, const std::string& status) const {
  std::string assignments = "status = ?";
  Params params = {status};
  if (status == "sent") {
    assignments += ", sent_at = CURRENT_TIMESTAMP";
  } else if (status == "approved") {
    assignments += ", approved_at = CURRENT_TIMESTAMP";
  }
  params.push_back(budget_id);
  return with_connection([&](Connection& conn) {
    conn.execute("UPDATE budgets SET " + assignments + " WHERE id = ? AND origin_device_id = ''",
                 params);
    return changed_local_row(conn);
  });
}

// Path and hash are set in one statement, so the row never pairs a new file with an old hash. The
// path goes through stored_path here and back through resolve_paths in get_budget; replace_budget
// clears both values.
bool StorageService::set_budget_signed_pdf(int64_t budget_id, const std::string& path,
                                           const std::string& sha256) const {
  return with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE budgets SET signed_pdf_path = ?, signed_pdf_sha256 = ? WHERE id = ? AND "
        "origin_device_id = ''",
        {rows::stored_path(path), sha256, budget_id});
    return changed_local_row(conn);
  });
}

// Updates whichever card payment columns `values` names. Other keys are ignored, and false comes
// back without touching the database when none is left.
bool StorageService::update_budget_stripe(int64_t budget_id, const json& values) const {
  std::string assignments;
  Params params;
  if (values.is_object()) {
    for (const auto& [name, value] : values.items()) {
      // The column name in the SQL is taken from STRIPE_COLUMNS and not from the caller's key, so
      // the statement text holds known names while the values are bound.
      for (std::string_view column : STRIPE_COLUMNS) {
        if (name != column) continue;
        assignments += assignments.empty() ? "" : ", ";
        assignments += std::string(column) + " = ?";
        params.push_back(value);
      }
    }
  }
  if (params.empty()) return false;
  params.push_back(budget_id);
  // Changes to the payment link alone move no money, so the placement below is run just for the
  // amount, the reference or the payment time.
  const bool paid = values.contains("stripe_paid_amount") ||
                    values.contains("stripe_payment_ref") || values.contains("stripe_paid_at");
  return with_connection([&](Connection& conn) {
    conn.execute("UPDATE budgets SET " + assignments + " WHERE id = ? AND origin_device_id = ''",
                 params);
    const bool changed = conn.rowcount() > 0;
    // The card payment is placed with it: on the quote's invoices while they bill it.
    if (paid && changed) quote_card_money::place_every(conn);
    conn.commit();
    return changed;
  });
}

namespace {

// The budget's column of the slot and the column of the linked invoice's replication identity.
struct LinkColumns {
  std::string_view id;
  std::string_view uid;
};

// "final" and "full" share one column: an invoice after a deposit and an invoice for the whole
// budget are told apart by whether the initial link is set. The uid column comes from
// SYNC_REF_COLUMNS, the table of replicated references. An unknown slot, or a column without an
// entry there, gives nullopt.
std::optional<LinkColumns> link_columns(const std::string& slot) {
  std::string_view id;
  if (slot == "initial") {
    id = "initial_invoice_id";
  } else if (slot == "final" || slot == "full") {
    id = "final_invoice_id";
  } else {
    return std::nullopt;
  }
  for (const SyncRefColumn& ref : SYNC_REF_COLUMNS) {
    if (ref.table == "budgets" && ref.id_column == id) return LinkColumns{id, ref.uid_column};
  }
  return std::nullopt;
}

// Sets the slot's link of a local budget; false when no local budget has the id.
bool write_link(Connection& conn, const LinkColumns& columns, int64_t budget_id,
                int64_t invoice_id) {
  // The uid is looked up in the same statement, so a link never keeps the identity of the invoice
  // it named before. Nothing is committed here.
  conn.execute("UPDATE budgets SET " + std::string(columns.id) + " = ?, " +
                   std::string(columns.uid) +
                   " = (SELECT sync_uid FROM invoices WHERE id = ?) "
                   "WHERE id = ? AND origin_device_id = ''",
               {invoice_id, invoice_id, budget_id});
  return conn.rowcount() > 0;
}

// Whether the budget's link in `column` names a stored invoice.
bool links_stored_invoice(Connection& conn, int64_t budget_id, std::string_view column) {
  // The inner join ignores a link whose invoice no longer exists, so such a budget can be invoiced
  // again.
  return !conn.query_value("SELECT 1 FROM budgets b JOIN invoices i ON i.id = b." +
                               std::string(column) + " WHERE b.id = ?",
                           {budget_id})
              .is_null();
}

}  // namespace

// Returns whether the budget is now converted, not whether the link was written. Linking a deposit
// to a budget without a final invoice commits the link and still returns false. An unknown slot or
// a budget that is not local also gives false, with nothing written.
bool StorageService::link_budget_to_invoice(int64_t budget_id, int64_t invoice_id,
                                            const std::string& slot) const {
  const std::optional<LinkColumns> columns = link_columns(slot);
  if (!columns) return false;
  return with_connection([&](Connection& conn) {
    if (!write_link(conn, *columns, budget_id, invoice_id)) return false;
    if (slot == "full") {
      conn.execute("UPDATE budgets SET status = 'converted' WHERE id = ?", {budget_id});
    } else {
      // With a deposit, conversion waits for both links. In either order, the second call is the
      // one that finds both columns set and changes the status.
      conn.execute(
          "UPDATE budgets SET status = 'converted' WHERE id = ? AND "
          "initial_invoice_id IS NOT NULL AND final_invoice_id IS NOT NULL",
          {budget_id});
    }
    // This count is that of the status update just above, not of the link.
    const bool converted = conn.rowcount() > 0;
    conn.commit();
    return converted;
  });
}

// The checked way to link an invoice, run in the caller's transaction and left for it to commit.
// It returns an empty string on success and otherwise a reason code or the text of
// `deposit_refusal`. The checks all come before the first write, so a refusal leaves the budget
// untouched. An unknown slot throws.
std::string StorageService::record_budget_invoice(
    Connection& conn, int64_t budget_id, int64_t invoice_id, const std::string& slot,
    const std::string& status,
    const std::function<std::string(int64_t deposit_id)>& deposit_refusal) {
  const std::optional<LinkColumns> columns = link_columns(slot);
  if (!columns) throw std::invalid_argument("no budget link slot '" + slot + "'");
  // A stored final or full invoice closes the budget for each slot, so a deposit cannot be added
  // afterwards either.
  if (links_stored_invoice(conn, budget_id, "final_invoice_id")) return "already_converted";
  if (slot == "initial" && links_stored_invoice(conn, budget_id, "initial_invoice_id")) {
    return "deposit_already_invoiced";
  }
  // An invoice that completes the budget may depend on the state of its deposit. The callback is
  // asked when it is set and the deposit invoice still exists; a non-empty answer from it stops
  // the link and is handed back unchanged.
  if ((slot == "full" || slot == "final") && deposit_refusal) {
    const json deposit = conn.query_value(
        "SELECT i.id FROM budgets b JOIN invoices i ON i.id = b.initial_invoice_id WHERE b.id = ?",
        {budget_id});
    if (deposit.is_number_integer()) {
      if (std::string refused = deposit_refusal(deposit.get<int64_t>()); !refused.empty()) {
        return refused;
      }
    }
  }
  // write_link matches local budgets alone, so the status update after it needs no origin check of
  // its own.
  if (!write_link(conn, *columns, budget_id, invoice_id)) return "not_found";
  conn.execute("UPDATE budgets SET status = ? WHERE id = ?", {status, budget_id});
  return "";
}

// Maps each linked invoice id to its budget's label and slot. A budget with initial 7 and final 9
// gives 7 "initial" and 9 "final"; one with just final 9 gives 9 "full". If two budgets name the
// same invoice, the row read later wins.
std::map<int64_t, StorageService::BudgetLink> StorageService::get_invoice_budget_map() const {
  return with_connection([&](Connection& conn) {
    std::map<int64_t, BudgetLink> links;
    for (const json& row :
         conn.execute("SELECT initial_invoice_id, final_invoice_id, budget_number, series "
                      "FROM budgets WHERE initial_invoice_id IS NOT NULL OR "
                      "final_invoice_id IS NOT NULL")
             .rows) {
      // The model is filled with number and series alone, to get the label from full_budget_number
      // and not build its format a second time here.
      models::Budget budget;
      budget.budget_number = models::text_value(row[2]);
      budget.series = models::text_value(row[3]);
      const std::string label = budget.full_budget_number();
      const std::optional<int64_t> initial = utils::to_int(row[0]);
      const std::optional<int64_t> final_id = utils::to_int(row[1]);
      if (initial && final_id) {
        links[*initial] = {label, "initial"};
        links[*final_id] = {label, "final"};
      } else if (initial) {
        links[*initial] = {label, "initial"};
      } else if (final_id) {
        links[*final_id] = {label, "full"};
      }
    }
    return links;
  });
}

// Deletes a local budget unless it still holds card money. False covers that refusal, a false
// result from mark_deleted and a DELETE that matched no row.
bool StorageService::delete_budget(int64_t budget_id) const {
  return with_connection([&](Connection& conn) {
    // A budget holding card money none of its invoices took (its customer's credit) stays: the
    // money would leave the books with it.
    const json held = conn.query_value(
        "SELECT COALESCE(SUM(amount), 0) FROM payments WHERE source_type = 'budget' AND "
        "source_id = ?",
        {budget_id});
    // Half a cent is the limit, so residue from summing doubles does not block the deletion: 0.004
    // passes, 0.01 stays. The absolute value makes a negative balance block it as well.
    if (held.is_number() && std::abs(held.get<double>()) >= 0.005) return false;
    // The deletion mark and the DELETE share one transaction, so neither is kept without the
    // other.
    if (!hub_sync::mark_deleted(conn, "budgets", budget_id)) return false;
    conn.execute("DELETE FROM budgets WHERE id = ? AND origin_device_id = ''", {budget_id});
    const bool deleted = conn.rowcount() > 0;
    conn.commit();
    return deleted;
  });
}

// One more than the highest local number of the series, padded to seven digits: "0000041" gives
// "0000042", and a series without rows starts at "0000001". The cast compares numbers and not
// text, so 10 ranks above 9. Budgets and proformas of one series share the count. Nothing is
// reserved: until a budget is saved, a second call gives the same number.
std::string StorageService::get_next_budget_number(const std::string& series) const {
  return with_connection([&](Connection& conn) {
    const json last = conn.query_value(
        "SELECT MAX(CAST(budget_number AS INTEGER)) FROM budgets "
        "WHERE series = ? AND origin_device_id = ''",
        {series});
    return fmt::format("{:07d}", (last.is_null() ? 0 : last.get<int64_t>()) + 1);
  });
}

// Lists the series used by local documents of one kind, in descending order. An empty kind means
// "budget", which also takes in the rows with a null doc_kind.
std::vector<std::string> StorageService::get_budget_series(const std::string& kind) const {
  return with_connection([&](Connection& conn) {
    std::vector<std::string> series;
    for (const json& row : conn.execute("SELECT DISTINCT series FROM budgets "
                                        "WHERE origin_device_id = '' AND series IS NOT NULL "
                                        "AND series != '' AND COALESCE(doc_kind, 'budget') = ? "
                                        "ORDER BY series DESC",
                                        {kind.empty() ? std::string("budget") : kind})
                               .rows) {
      series.push_back(models::text_value(row[0]));
    }
    return series;
  });
}

// Looks among local budgets for the series and number exactly as given, without adding leading
// zeros. The result is the id, or JSON null when nothing matches, so the caller has to test for
// null before reading a number.
json StorageService::find_budget_id(const std::string& series,
                                    const std::string& budget_number) const {
  return with_connection([&](Connection& conn) {
    return conn.query_value(
        "SELECT id FROM budgets WHERE series = ? AND budget_number = ? AND origin_device_id = '' "
        "LIMIT 1",
        {series, budget_number});
  });
}

}  // namespace qv::services
