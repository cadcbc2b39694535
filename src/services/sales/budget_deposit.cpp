#include "services/sales/budget_deposit.h"

#include <algorithm>
#include <optional>

#include "models/invoice_figures.h"
#include "utils/money.h"

namespace qv::services::budget_deposit {
namespace {

using utils::Decimal;

// Largest total move, in cents, of the rates' bases away from their shares: fewer with more
// rates, to keep the search small.
int max_move_cents(std::size_t rates) { return rates <= 3 ? 10 : rates == 4 ? 5 : 2; }

Decimal total_of(const std::vector<models::InvoiceItem>& lines, double irpf_rate) {
  return models::compute_figures(lines, {.irpf_rate = irpf_rate}).total;
}

// Every vector of moves (one per rate, in cents) whose absolute values sum to `budget`.
void moves_of(std::size_t rates, int budget, std::vector<int>& current,
              std::vector<std::vector<int>>& out) {
  if (current.size() == rates) {
    if (budget == 0) out.push_back(current);
    return;
  }
  for (int step = -budget; step <= budget; ++step) {
    current.push_back(step);
    moves_of(rates, budget - std::abs(step), current, out);
    current.pop_back();
  }
}

Decimal distance(const Decimal& a, const Decimal& b) { return a < b ? b - a : a - b; }

}  // namespace

std::vector<RateBase> bases_by_rate(const std::vector<models::InvoiceItem>& lines) {
  const models::InvoiceFigures figures = models::compute_figures(lines, {});
  std::vector<RateBase> bases;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto found = std::find_if(bases.begin(), bases.end(),
                              [&](const RateBase& b) { return b.vat_rate == lines[i].vat_rate; });
    if (found == bases.end()) {
      found = bases.insert(bases.end(), {lines[i].vat_rate, utils::round_cents(Decimal(0))});
    }
    found->base += figures.lines[i].net;
  }
  std::erase_if(bases, [](const RateBase& b) { return b.base.is_zero(); });
  return bases;
}

std::vector<models::InvoiceItem> rate_lines(const std::string& description,
                                            const std::vector<RateBase>& bases, int sign) {
  std::vector<models::InvoiceItem> lines;
  for (const RateBase& b : bases) {
    const Decimal base = sign < 0 ? Decimal(0) - b.base : b.base;
    lines.push_back(models::InvoiceItem(models::InvoiceItemFields{.description = description,
                                                                  .quantity = 1,
                                                                  .unit_price = base.to_double(),
                                                                  .vat_rate = b.vat_rate}));
  }
  return lines;
}

std::vector<RateBase> deposit_bases(const std::vector<models::InvoiceItem>& quote_lines,
                                    const Decimal& quote_total, const Decimal& deposit,
                                    double irpf_rate) {
  std::vector<RateBase> shares = bases_by_rate(quote_lines);
  if (shares.empty() || quote_total.is_zero()) return shares;
  const Decimal share = deposit / quote_total;
  for (RateBase& b : shares) b.base = utils::round_cents(b.base * share);
  const Decimal rest = quote_total - deposit;
  const Decimal cent = *Decimal::parse("0.01");

  std::optional<std::vector<RateBase>> exact;  // the deposit is the amount asked
  std::vector<RateBase> nearest = shares;
  Decimal nearest_gap = distance(total_of(rate_lines("", shares, 1), irpf_rate), deposit);
  const int bound = max_move_cents(shares.size());
  for (int budget = 0; budget <= bound; ++budget) {
    std::vector<std::vector<int>> moves;
    std::vector<int> current;
    moves_of(shares.size(), budget, current, moves);
    for (const std::vector<int>& move : moves) {
      std::vector<RateBase> bases = shares;
      for (std::size_t r = 0; r < bases.size(); ++r) bases[r].base += Decimal(move[r]) * cent;
      const Decimal gap = distance(total_of(rate_lines("", bases, 1), irpf_rate), deposit);
      if (!gap.is_zero()) {
        if (gap < nearest_gap) {
          nearest_gap = gap;
          nearest = bases;
        }
        continue;
      }
      std::vector<models::InvoiceItem> final_lines = quote_lines;
      for (models::InvoiceItem& line : rate_lines("", bases, -1)) final_lines.push_back(line);
      if (total_of(final_lines, irpf_rate) == rest) return bases;
      if (!exact) exact = bases;
    }
  }
  return exact ? *exact : nearest;
}

}  // namespace qv::services::budget_deposit
