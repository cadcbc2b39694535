/*
 * Sums the budget payments of each quote, then gathers them per customer in integer cents, so that
 * binary fractions do not build up across quotes. held_by_customer reads the database, and total
 * adds up the map it returned without another query. Amounts turn back into doubles only on the
 * way out.
 */
#include "services/store/customer_credit.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

#include "utils/sqlite_db.h"

namespace qv::services::customer_credit {

namespace {

// Rounding matters because 0.29 * 100 is slightly below 29 in binary: truncation would give 28
// cents.
int64_t cents_of(double amount) { return std::llround(amount * 100); }

}  // namespace

std::map<std::string, double> held_by_customer(utils::sqlite::Connection& conn,
                                               const std::string& store_id) {
  // EXISTS drops quotes without payment rows, whose SUM would be NULL.
  std::string sql =
      "SELECT COALESCE(b.customer_nif, ''), (SELECT SUM(amount) FROM (SELECT amount FROM payments "
      "WHERE source_type = 'budget' AND source_id = b.id ORDER BY id)) AS held FROM budgets AS b "
      "WHERE EXISTS (SELECT 1 FROM payments WHERE source_type = 'budget' AND source_id = b.id)";
  utils::sqlite::Params params;
  if (!store_id.empty()) {
    sql += " AND b.store_id = ?";
    params.emplace_back(store_id);
  }
  // Whole cents per customer: the quotes' sums add up exactly.
  std::map<std::string, int64_t> cents;
  for (const json& row : conn.execute(sql, params).rows) {
    if (!row[1].is_number()) continue;
    cents[row[0].is_string() ? row[0].get<std::string>() : ""] += cents_of(row[1].get<double>());
  }
  std::map<std::string, double> held;
  for (const auto& [customer, sum] : cents) {
    // Quotes of 50.00 and -50.00 for one customer cancel to 0 cents, so that customer gets no
    // entry.
    if (sum != 0) held[customer] = static_cast<double>(sum) / 100.0;
  }
  return held;
}

double total(const std::map<std::string, double>& held) {
  int64_t cents = 0;
  for (const auto& [customer, amount] : held) cents += cents_of(amount);
  return static_cast<double>(cents) / 100.0;
}

}  // namespace qv::services::customer_credit
