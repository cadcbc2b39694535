// What customers still owe, by days past the due date: every reportable invoice of the store
// less what the payment ledger records against it, open balances only, read from the balances
// the store keeps per due day; beside it the customers' credit the store's quotes hold, and what
// is owed net of it.
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/number.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/store/amounts_owed.h"
#include "services/store/customer_credit.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/rectification_chains.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"
#include "utils/sqlite_kept.h"

namespace qv::services {

using dashboard_stats::share;

namespace {

// A stored invoice total; an empty or zero one counts as 0.
double stored_total(const json& value) {
  if (!utils::truthy(value)) return 0.0;
  const std::optional<double> total = utils::to_float(value);
  if (!total) throw std::invalid_argument("unreadable invoice total: " + utils::to_str(value));
  return *total;
}

bool holds(const AgingBucket& bucket, int64_t days_past_due) {
  return (!bucket.first_day || *bucket.first_day <= days_past_due) &&
         (!bucket.last_day || *bucket.last_day >= days_past_due);
}

// The largest open balance kept as whole cents: the sums of many stay exact in 64 bits.
constexpr double HELD_BALANCE = 1e13;

// An open balance the kept cents cannot hold, left listed for the reader to count at each read.
struct ReadBalance {
  std::string store_id;
  std::optional<dashboard_stats::Date> due;
  double open;
};
using ReadBalances = std::vector<ReadBalance>;

// Keeps the open balance `open` of the invoice `id` when above a cent, under its store and due
// day; one too large for the kept cents goes to `read` instead, its invoice left listed.
void keep_balance(utils::sqlite::KeptStatements& kept, const json& id, const json& store_id,
                  const json& due_date, double open, ReadBalances& read) {
  if (open <= DashboardStatsService::CENT) return;
  const std::optional<dashboard_stats::Date> due = dashboard_stats::to_date(due_date);
  if (!(open < HELD_BALANCE)) {
    read.push_back({store_id.is_string() ? store_id.get<std::string>() : std::string(), due, open});
    kept.run("INSERT OR IGNORE INTO receivable_changes (invoice_id) VALUES (?)", {id});
    return;
  }
  kept.run(
      "INSERT INTO receivable_balances (invoice_id, store_id, due_key, cents) VALUES (?, ?, ?, ?)",
      {id, store_id, due ? utils::format_iso_date(*due) : std::string(),
       static_cast<int64_t>(std::llround(open * 100))});
}

// Counts again the open balance of the invoice `id`, where a chain of rectificatives starts:
// what it owes as a document (its stored total, none once annulled, and what the rectificatives
// standing in its chain bill, less the payments of them all), kept when above a cent;
// receivable_chains lists it while its chain holds any.
void count_chain_balance(utils::sqlite::Connection& conn, utils::sqlite::KeptStatements& kept,
                         int64_t id, ReadBalances& read) {
  kept.run("DELETE FROM receivable_balances WHERE invoice_id = ?", {id});
  const json row = kept.query_one(
      "SELECT " + std::string(REPORTABLE_SQL) +
          ", total_amount, due_date, CASE WHEN typeof(store_id) = 'text' THEN store_id ELSE '' "
          "END, (SELECT SUM(amount) FROM (SELECT amount FROM payments WHERE source_type = "
          "'invoice' AND source_id = ?1 ORDER BY id)) FROM invoices WHERE id = ?1",
      {id});
  const amounts_owed::Chains chain = amounts_owed::Chains::of(conn, id);
  // An annulled invoice bills nothing of its own; the rectificatives standing in its chain still
  // bill theirs.
  const amounts_owed::Owed owed =
      chain.owed({.id = id,
                  .total = row.is_array() && row[0] == 1 ? stored_total(row[1]) : 0.0,
                  .paid = row.is_array() && !row[4].is_null() ? row[4].get<double>() : 0.0});
  kept.run(owed.chained ? "INSERT OR IGNORE INTO receivable_chains (invoice_id) VALUES (?)"
                        : "DELETE FROM receivable_chains WHERE invoice_id = ?",
           {id});
  if (!row.is_array() || (row[0] != 1 && !owed.chained)) return;
  keep_balance(kept, id, row[3], row[2], owed.outstanding(), read);
}

// Counts again the open balance of every invoice the store's triggers left to the reader (odd
// values, or a store of before the balances): the invoice's stored total less the sum of its
// payments (added in stored order, as the payment totals add them), rounded to cents, kept when
// above a cent. A rectificative, or an invoice whose chain holds some, is counted over its chain
// (count_chain_balance) from where the chain starts. Its few statements are prepared once for
// every invoice. Answers the balances too large for the kept cents, whose invoices stay listed.
ReadBalances count_changed_balances(utils::sqlite::Connection& conn) {
  // Keyed first: keying a row lists the invoices whose chains it changes.
  reference_keys::fill(conn);
  const utils::sqlite::Rows changed = conn.execute(
      "SELECT c.invoice_id, i.id IS NOT NULL AND " + std::string(REPORTABLE_SQL) +
      ", i.total_amount, i.due_date, CASE WHEN typeof(i.store_id) = 'text' THEN i.store_id ELSE "
      "'' END, (SELECT SUM(amount) FROM (SELECT amount FROM payments WHERE source_type = "
      "'invoice' AND source_id = c.invoice_id ORDER BY id)), i.invoice_type LIKE 'R%', EXISTS "
      "(SELECT 1 FROM receivable_chains AS k WHERE k.invoice_id = c.invoice_id) FROM "
      "receivable_changes AS c LEFT JOIN invoices AS i ON i.id = c.invoice_id");
  ReadBalances read;
  if (changed.rows.empty()) return read;
  utils::sqlite::KeptStatements kept(conn);
  std::set<int64_t> chains;
  for (const json& row : changed.rows) {
    kept.run("DELETE FROM receivable_balances WHERE invoice_id = ?", {row[0]});
    kept.run("DELETE FROM receivable_changes WHERE invoice_id = ?", {row[0]});
    if (row[6] == 1) {
      chains.insert(rectification_chains::chain_start(conn, row[0].get<int64_t>()));
    } else if (row[7] == 1) {
      chains.insert(row[0].get<int64_t>());
    } else if (row[1] == 1) {
      const double paid = row[5].is_null() ? 0.0 : row[5].get<double>();
      keep_balance(kept, row[0], row[4], row[3], utils::round2(stored_total(row[2]) - paid), read);
    }
  }
  for (const int64_t id : chains) count_chain_balance(conn, kept, id, read);
  return read;
}

// The aging bucket a balance due on `due` falls in on `today`.
std::size_t bucket_of(const std::optional<dashboard_stats::Date>& due,
                      dashboard_stats::Date today) {
  const int64_t days_past_due =
      due ? (std::chrono::sys_days{today} - std::chrono::sys_days{*due}).count() : 0;
  for (std::size_t i = 0; i < DashboardStatsService::AGING.size(); ++i) {
    if (holds(DashboardStatsService::AGING[i], days_past_due)) return i;
  }
  return DashboardStatsService::AGING.size();
}

}  // namespace

json DashboardStatsService::receivables(Connection& conn, Date today, const std::string& store_id) {
  const ReadBalances read = count_changed_balances(conn);
  // Bucket sums in cents: each balance is a whole number of cents, so they add up exactly.
  struct Bucket {
    int64_t cents = 0;
    int64_t count = 0;
  };
  std::array<Bucket, AGING.size()> sums{};
  for (const json& row : conn.execute("SELECT due_key, cents, invoice_count FROM receivable_days "
                                      "WHERE store_key = ?",
                                      {store_id})
                             .rows) {
    const std::size_t i = bucket_of(dashboard_stats::to_date(row[0]), today);
    if (i == AGING.size()) continue;
    sums[i].cents += row[1].get<int64_t>();
    sums[i].count += row[2].get<int64_t>();
  }
  struct Amount {
    double amount = 0.0;
    int64_t count = 0;
  };
  std::array<Amount, AGING.size()> buckets{};
  for (std::size_t i = 0; i < AGING.size(); ++i) {
    buckets[i] = {static_cast<double>(sums[i].cents) / 100.0, sums[i].count};
  }
  // The balances the cents cannot hold, added as the reader adds them.
  for (const ReadBalance& balance : read) {
    if (!store_id.empty() && balance.store_id != store_id) continue;
    const std::size_t i = bucket_of(balance.due, today);
    if (i == AGING.size()) continue;
    buckets[i].amount += balance.open;
    ++buckets[i].count;
  }

  std::vector<double> amounts;
  int64_t count = 0;
  for (const Amount& bucket : buckets) {
    amounts.push_back(bucket.amount);
    count += bucket.count;
  }
  const double total = utils::round2(models::compensated_sum(amounts).as_double());
  const double overdue = utils::round2(total - buckets[0].amount);
  json listed = json::array();
  for (std::size_t i = 0; i < AGING.size(); ++i) {
    listed.push_back({{"key", AGING[i].key},
                      {"amount", buckets[i].amount},
                      {"count", buckets[i].count},
                      {"pct", share(buckets[i].amount, total)}});
  }
  const double credit = customer_credit::total(customer_credit::held_by_customer(conn, store_id));
  return {{"total", total},
          {"overdue", overdue},
          {"overdue_pct", share(overdue, total)},
          {"count", count},
          {"buckets", std::move(listed)},
          {"credit", credit},
          {"net", utils::round2(total - credit)}};
}

}  // namespace qv::services
