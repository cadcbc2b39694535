// The bases of a quote's deposit and final invoices: one per rate row of the quote (operation
// type, regime key, VAT and surcharge rates), chosen so that the deposit invoice totals exactly
// the amount asked and the final invoice (the quote's lines less the deposit's bases, each moved
// by a cent where that helps) totals the rest of the quote.
#pragma once

#include <string>
#include <vector>

#include "models/invoice_figures.h"
#include "models/invoice_item.h"
#include "utils/decimal.h"

namespace qv::services::budget_deposit {

struct RateBase {
  std::string operation_type = "S1";
  std::string regime_key = "01";
  double vat_rate = 0;
  double surcharge_rate = 0;
  utils::Decimal base;  // cents
};

// The rows of the figures with their bases, in their order; rows whose base is zero are left
// out.
std::vector<RateBase> bases_by_rate(const models::InvoiceFigures& figures);

// `more` added into `bases`, row by row (a row `bases` lacks is appended); rows whose base
// comes to zero are left out.
void add_bases(std::vector<RateBase>& bases, const std::vector<RateBase>& more);

// One line per base, of quantity 1 at `sign` times it, on the base's row.
std::vector<models::InvoiceItem> rate_lines(const std::string& description,
                                            const std::vector<RateBase>& bases, int sign);

// The deposit bases for a deposit of `deposit` (cents) out of a quote of `quote_total`, whose
// lines are as its invoices will carry them (their surcharge included): each row's share of its
// base, then moved by a few cents where needed until the deposit invoice (rate_lines of the
// bases, withholding at `irpf_rate`) totals `deposit`, preferring bases whose final invoice
// totals quote_total - deposit by taking them off as they are, then by taking them off moved
// (final_deduction). When no bases within the bound give the amount (a single rate's quota can
// skip a cent), the bases whose total comes nearest.
std::vector<RateBase> deposit_bases(const std::vector<models::InvoiceItem>& quote_lines,
                                    const utils::Decimal& quote_total,
                                    const utils::Decimal& deposit, double irpf_rate);

// What the final invoice takes off: the deposit's bases, each moved by at most a cent so that
// the quote's lines less them total `rest` (the quote's total less the deposit's); `gap` is
// rest less the final's total, zero unless no such bases reach it (then the nearest of those
// that bill no more than the rest, the nearest of all only where none does).
struct FinalDeduction {
  std::vector<RateBase> bases;
  utils::Decimal gap;
};
FinalDeduction final_deduction(const std::vector<models::InvoiceItem>& quote_lines,
                               const std::vector<RateBase>& deposit, const utils::Decimal& rest,
                               double irpf_rate);

}  // namespace qv::services::budget_deposit
