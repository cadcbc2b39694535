// The fees Stripe kept out of its payouts: one row per balance transaction, booked under a
// month and tied, once that month's spending exists, to it. Rows of Stripe's test mode are
// stored only so their charge is not asked for again; they are never booked. A fee two
// captures both obtain ends in one row (the unique balance transaction); a row tied to a
// spending is never moved to another. Database errors other than a refused row reach the
// caller after the transaction is rolled back.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;

inline constexpr std::string_view FEE_CHARGE = "charge";
inline constexpr std::string_view FEE_DISPUTE = "dispute";
// spending_id of a row claimed for a spending not yet made (0: untied).
inline constexpr int64_t FEE_CLAIMED = -1;

// Creates stripe_fees and its two indexes when missing, on the start-up's connection; a
// failure is logged and the statements after it are skipped. Does not commit.
void init_stripe_fee_schema(utils::sqlite::Connection& conn);

// One month's live euro fees not yet in a spending (open, or claimed for one).
struct OpenFeePeriod {
  std::string period;  // "YYYY-MM"
  double total = 0;    // not rounded
  int64_t count = 0;
};

class StripeFeeStorage {
 public:
  explicit StripeFeeStorage(const StorageService& storage) : storage_(storage) {}

  // Stores a fee from issuer_nif, balance_txn and period (required texts) and optionally
  // livemode (absent: test mode), payment_intent, kind ("charge"), fee (rounded to cents) and
  // currency ("eur"). False when the table refuses the row: the balance transaction is stored
  // already, or a required text is missing.
  bool add(const json& data) const;
  // Every row of the issuer, oldest first, of both modes and every currency.
  std::vector<json> list(const std::string& issuer_nif) const;
  // The PaymentIntents of the issuer's own Stripe collections (positive, not derived rows)
  // without a fee row yet, in the order of their oldest ledger row, at most `limit`.
  std::vector<std::string> uncaptured(const std::string& issuer_nif, int64_t limit) const;
  // The months in which at least one of the issuer's rows is tied to or claimed for a spending.
  std::set<std::string> closed_periods(const std::string& issuer_nif) const;
  // Months before `current` with live euro fees not yet in a spending, oldest first.
  std::vector<OpenFeePeriod> open_periods(const std::string& issuer_nif,
                                          const std::string& current) const;
  // Claims the month's untied live euro rows for the spending about to be made, in one
  // statement: from then on the month counts as closed, so a fee that arrives later rolls
  // forward instead of joining a spending that lacks it. Answers how many were claimed.
  int64_t claim(const std::string& issuer_nif, const std::string& period) const;
  // The months with claimed rows still waiting for their spending, oldest first.
  std::vector<OpenFeePeriod> claimed_periods(const std::string& issuer_nif) const;
  // The month's claimed rows become untied again (their spending was refused).
  int64_t release(const std::string& issuer_nif, const std::string& period) const;
  // Ties the month's claimed rows to the spending; answers how many changed.
  int64_t assign(const std::string& issuer_nif, const std::string& period,
                 int64_t spending_id) const;
  // The oldest own Stripe fee spending with that number, or 0.
  int64_t find_spending(const std::string& invoice_number) const;

 private:
  const StorageService& storage_;
};

}  // namespace qv::services
