// The bases of a deposit invoice: one per VAT rate of a quote, chosen so that the deposit
// invoice totals exactly the amount asked and, where the rounding allows, the final invoice
// (the quote's lines less these bases) totals the rest of the quote.
#pragma once

#include <vector>

#include "models/invoice_item.h"
#include "utils/decimal.h"

namespace qv::services::budget_deposit {

struct RateBase {
  double vat_rate = 0;
  utils::Decimal base;  // cents
};

// The sums of the lines' nets per VAT rate (their figures), in the order the rates first
// appear; rates whose sum is zero are left out.
std::vector<RateBase> bases_by_rate(const std::vector<models::InvoiceItem>& lines);

// One line per rate of `bases`, each of quantity 1 at `sign` times its base.
std::vector<models::InvoiceItem> rate_lines(const std::string& description,
                                            const std::vector<RateBase>& bases, int sign);

// The deposit bases for a deposit of `deposit` (cents) out of a quote of `quote_total`: each
// rate's share of its base, then moved by a few cents where needed until the deposit invoice
// (rate_lines of the bases, withholding at `irpf_rate`) totals `deposit`, preferring bases
// whose final invoice totals quote_total - deposit. When no bases within the bound give the
// amount (a single rate's quota can skip a cent), the bases whose total comes nearest.
std::vector<RateBase> deposit_bases(const std::vector<models::InvoiceItem>& quote_lines,
                                    const utils::Decimal& quote_total,
                                    const utils::Decimal& deposit, double irpf_rate);

}  // namespace qv::services::budget_deposit
