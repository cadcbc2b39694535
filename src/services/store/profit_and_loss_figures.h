// The profit and loss's reads of the store: its kept sums in whole cents over the rows dated on
// calendar days (an invoice's with or without a time of that day), and whether a period holds
// rows dated otherwise, which those sums leave out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/json_fwd.h"
#include "utils/sqlite_db.h"

namespace qv::services::storage_rows {

struct ProfitAndLossCents {
  int64_t income_count = 0;
  int64_t income_base = 0;
  int64_t output_vat = 0;
  int64_t output_recargo = 0;
  int64_t income_total = 0;
  int64_t spending_count = 0;
  int64_t spending_base = 0;
  int64_t input_vat = 0;
  int64_t spending_total = 0;
  int64_t deductible_vat = 0;
  int64_t self_assessed_vat = 0;
  int64_t self_assessed_deductible = 0;
};

// The kept sums of a year (month 0) or a month, every issuer and store
// (storage_schema::PL_INCOME_FIGURES and the others), a stale period counted again first; none
// where they cannot answer (a value they cannot follow, a period that could not be counted
// again, more rows than their sums are exact for). Database errors go to the caller.
std::optional<ProfitAndLossCents> kept_profit_and_loss(utils::sqlite::Connection& conn, int year,
                                                       int month);

// Whether a reportable invoice whose first ten characters of issue date, or a spending whose
// issue date, lie in `first`..`last` as text has an issue date the kept sums leave out
// (storage_schema::REGULAR_ISSUE_DAY, REGULAR_ISSUE_DATE). Through their own indexes.
bool rows_of_no_plain_day(utils::sqlite::Connection& conn, const std::string& first,
                          const std::string& last);

}  // namespace qv::services::storage_rows
