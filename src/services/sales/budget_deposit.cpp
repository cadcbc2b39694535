#include "services/sales/budget_deposit.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "utils/money.h"

namespace qv::services::budget_deposit {
namespace {

using utils::Decimal;

// Largest total move, in cents, of the deposit's bases away from their shares: fewer with more
// rates, to keep the search small.
int max_move_cents(std::size_t rates) { return rates <= 3 ? 10 : rates == 4 ? 5 : 2; }

// Most bases the final moves at once, each by a cent.
constexpr int FINAL_MOVED_BASES = 4;

const Decimal& cent() {
  static const Decimal value = *Decimal::parse("0.01");
  return value;
}

Decimal total_of(const std::vector<models::InvoiceItem>& lines, double irpf_rate) {
  return models::compute_figures(lines, {.irpf_rate = irpf_rate}).total;
}

Decimal distance(const Decimal& a, const Decimal& b) { return a < b ? b - a : a - b; }

// Every vector of moves (one per base, in cents, none beyond `cap` either way) whose absolute
// values sum to `budget`.
void moves_of(std::size_t rates, int budget, int cap, std::vector<int>& current,
              std::vector<std::vector<int>>& out) {
  if (current.size() == rates) {
    if (budget == 0) out.push_back(current);
    return;
  }
  for (int step = -std::min(budget, cap); step <= std::min(budget, cap); ++step) {
    current.push_back(step);
    moves_of(rates, budget - std::abs(step), cap, current, out);
    current.pop_back();
  }
}

// Hands `accept` each set of `start`'s bases moved by at most `most` cents in all and `cap`
// each, the fewest cents moved first, until it answers true.
template <class Accept>
void search(const std::vector<RateBase>& start, int most, int cap, Accept accept) {
  for (int budget = 0; budget <= most; ++budget) {
    std::vector<std::vector<int>> moves;
    std::vector<int> current;
    moves_of(start.size(), budget, cap, current, moves);
    for (const std::vector<int>& move : moves) {
      std::vector<RateBase> bases = start;
      for (std::size_t r = 0; r < bases.size(); ++r) bases[r].base += Decimal(move[r]) * cent();
      if (accept(bases)) return;
    }
  }
}

std::vector<models::InvoiceItem> with_lines(std::vector<models::InvoiceItem> lines,
                                            const std::vector<models::InvoiceItem>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

// Whether a final short of the rest by `gap` is nearer what it should bill than one short by
// `than`: one that bills no more than the rest before one that bills more, whatever the cents.
bool nearer(const Decimal& gap, const Decimal& than) {
  const bool over = gap < Decimal(0);
  if (over != (than < Decimal(0))) return !over;
  return distance(gap, Decimal(0)) < distance(than, Decimal(0));
}

// final_deduction over the quote's rows, one line of its base each: the same figures as its
// lines give, for a fraction of the work.
FinalDeduction settle(const std::vector<models::InvoiceItem>& quote_rows,
                      const std::vector<RateBase>& deposit, const Decimal& rest, double irpf_rate) {
  FinalDeduction best{
      deposit, rest - total_of(with_lines(quote_rows, rate_lines("", deposit, -1)), irpf_rate)};
  const int most = std::min(static_cast<int>(deposit.size()), FINAL_MOVED_BASES);
  search(deposit, most, 1, [&](const std::vector<RateBase>& bases) {
    const Decimal gap =
        rest - total_of(with_lines(quote_rows, rate_lines("", bases, -1)), irpf_rate);
    if (nearer(gap, best.gap)) best = {bases, gap};
    return gap.is_zero();
  });
  return best;
}

}  // namespace

std::vector<RateBase> bases_by_rate(const models::InvoiceFigures& figures) {
  std::vector<RateBase> bases;
  for (const models::RateRow& row : figures.rows) {
    if (row.base.is_zero()) continue;
    bases.push_back(
        {row.operation_type, row.regime_key, row.vat_rate, row.surcharge_rate, row.base});
  }
  return bases;
}

void add_bases(std::vector<RateBase>& bases, const std::vector<RateBase>& more) {
  for (const RateBase& row : more) {
    const auto same = std::find_if(bases.begin(), bases.end(), [&row](const RateBase& b) {
      return b.operation_type == row.operation_type && b.regime_key == row.regime_key &&
             b.vat_rate == row.vat_rate && b.surcharge_rate == row.surcharge_rate;
    });
    if (same == bases.end()) {
      bases.push_back(row);
    } else {
      same->base += row.base;
    }
  }
  std::erase_if(bases, [](const RateBase& b) { return b.base.is_zero(); });
}

std::vector<models::InvoiceItem> rate_lines(const std::string& description,
                                            const std::vector<RateBase>& bases, int sign) {
  std::vector<models::InvoiceItem> lines;
  for (const RateBase& b : bases) {
    const Decimal base = sign < 0 ? Decimal(0) - b.base : b.base;
    lines.push_back(
        models::InvoiceItem(models::InvoiceItemFields{.description = description,
                                                      .quantity = 1,
                                                      .unit_price = base.to_double(),
                                                      .vat_rate = b.vat_rate,
                                                      .regime_code = b.regime_key,
                                                      .operation_type = b.operation_type,
                                                      .recargo_rate = b.surcharge_rate}));
  }
  return lines;
}

FinalDeduction final_deduction(const std::vector<models::InvoiceItem>& quote_lines,
                               const std::vector<RateBase>& deposit, const Decimal& rest,
                               double irpf_rate) {
  return settle(rate_lines("", bases_by_rate(models::compute_figures(quote_lines, {})), 1), deposit,
                rest, irpf_rate);
}

std::vector<RateBase> deposit_bases(const std::vector<models::InvoiceItem>& quote_lines,
                                    const Decimal& quote_total, const Decimal& deposit,
                                    double irpf_rate) {
  std::vector<RateBase> shares = bases_by_rate(models::compute_figures(quote_lines, {}));
  if (shares.empty() || quote_total.is_zero()) return shares;
  const std::vector<models::InvoiceItem> quote_rows = rate_lines("", shares, 1);
  const Decimal share = deposit / quote_total;
  for (RateBase& b : shares) b.base = utils::round_cents(b.base * share);
  const Decimal rest = quote_total - deposit;

  std::optional<std::vector<RateBase>> exact;    // the deposit is the amount asked
  std::optional<std::vector<RateBase>> settled;  // and the final totals the rest, moved
  std::vector<RateBase> nearest = shares;
  Decimal nearest_gap = distance(total_of(rate_lines("", shares, 1), irpf_rate), deposit);
  const int bound = max_move_cents(shares.size());
  search(shares, bound, bound, [&](const std::vector<RateBase>& bases) {
    const Decimal gap = distance(total_of(rate_lines("", bases, 1), irpf_rate), deposit);
    if (!gap.is_zero()) {
      if (gap < nearest_gap) {
        nearest_gap = gap;
        nearest = bases;
      }
      return false;
    }
    // Best of all, the final takes these very bases off.
    if (total_of(with_lines(quote_rows, rate_lines("", bases, -1)), irpf_rate) == rest) {
      settled = bases;
      return true;
    }
    if (!settled && settle(quote_rows, bases, rest, irpf_rate).gap.is_zero()) settled = bases;
    if (!exact) exact = bases;
    return false;
  });
  return settled ? *settled : exact ? *exact : nearest;
}

}  // namespace qv::services::budget_deposit
