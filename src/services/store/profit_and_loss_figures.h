// The profit and loss's reads of the store: its kept sums in whole cents over the rows dated on
// plain calendar days, and the few rows dated otherwise, which those sums leave out.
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

// The data maps of the reportable invoices whose issue date is not a plain calendar day and
// whose first ten characters lie in `first`..`last`, issue date then id order, through their
// own index; a row whose data is no map is left out.
json irregular_invoices(utils::sqlite::Connection& conn, const std::string& first,
                        const std::string& last);

// The spending records whose issue date is not a plain calendar day and lies in
// `first`..`last` as text, newest first, at most `limit`; a damaged row is logged and left out.
json irregular_spendings(utils::sqlite::Connection& conn, const std::string& first,
                         const std::string& last, int64_t limit);

}  // namespace qv::services::storage_rows
