// The deposit and final bases of random mixed-rate quotes with withholding, surcharge and exempt
// rows, checked against the independent model of the figures in python's decimal
// (tests/support/invoice_figures_model.py): the deposit invoice totals the amount asked, and
// deposit and final invoice total the quote.
#include "services/sales/budget_deposit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "models/invoice_figures.h"
#include "support/python_script.h"
#include "support/source_paths.h"
#include "support/test_env.h"
#include "utils/money.h"

namespace qv::services::budget_deposit {
namespace {

using utils::Decimal;

// Turns a line into the object the Python model reads, so its keys have to match the ones that
// script looks up. The quantity goes through its own to_json, which lets whole and fractional
// quantities each keep their form. The regime is written as "01" whatever the item holds.
json line_json(const models::InvoiceItem& item) {
  return {{"quantity", item.quantity.to_json()},
          {"unit_price", item.unit_price},
          {"vat_rate", item.vat_rate},
          {"operation_type", item.operation_type},
          {"regime", "01"},
          {"discount", item.discount},
          {"recargo_rate", item.recargo_rate}};
}

// Writes each base as plain decimal text, so no binary rounding creeps in between the two sides,
// while rates stay numbers. Deposit bases and final deductions both pass through here in the order
// given; the last loop of the random test pairs them by position.
json bases_json(const std::vector<RateBase>& bases) {
  json out = json::array();
  for (const RateBase& b : bases) {
    out.push_back({{"operation_type", b.operation_type},
                   {"regime", b.regime_key},
                   {"vat_rate", b.vat_rate},
                   {"recargo_rate", b.surcharge_rate},
                   {"base", b.base.to_plain()}});
  }
  return out;
}

// Builds 500 quotes first and runs the Python model once over all of them. The vectors entries,
// ours and gaps grow together, so index n means the same quote in each of them and in the model's
// answer.
TEST(BudgetDeposit, RandomMixedRateQuotesGiveDepositsOfTheAmountAskedAndFinalsOfTheRest) {
  qv::testing::TempDir folder;
  // The fixed seed repeats the same draws on each run, so a quote number in a failure can be found
  // again. One more or one fewer draw inside the loop shifts all the quotes after it.
  std::mt19937_64 random(71);
  // The distribution includes its upper bound, hence the size less one.
  const auto pick = [&](auto const& values) {
    return values[std::uniform_int_distribution<std::size_t>(0, std::size(values) - 1)(random)];
  };
  const double rates[] = {21.0, 10.0, 4.0};
  const double surcharges[] = {5.2, 1.4, 0.5};  // of 21, 10 and 4 %
  const double withholdings[] = {0.0, 7.0, 15.0, 19.0};
  const double percents[] = {10.0, 20.0, 25.0, 30.0, 33.0, 40.0, 50.0, 60.0};

  json entries = json::array();
  std::vector<std::string> ours;
  std::vector<Decimal> gaps;
  for (int n = 0; n < 500; ++n) {
    std::vector<models::InvoiceItem> lines;
    const bool surcharge = n % 3 == 0;  // a customer under the equivalence surcharge
    const int count = std::uniform_int_distribution<int>(2, 5)(random);
    for (int i = 0; i < count; ++i) {
      models::InvoiceItemFields item;
      // Half the quantities are whole, from 1 to 9, and the others are thousandths from 0.001 to
      // 4.000, which leave line amounts that need rounding.
      item.quantity = random() % 2 == 0
                          ? models::Number(static_cast<int64_t>(random() % 9 + 1))
                          : models::Number(static_cast<double>(random() % 4000 + 1) / 1000.0);
      item.unit_price = static_cast<double>(random() % 90000 + 100) / 100.0;
      const std::size_t rate = i < 2 ? i : random() % 3;  // at least two rates
      item.vat_rate = rates[rate];
      if (surcharge) item.recargo_rate = surcharges[rate];
      // Exempt rows start at the third line, so the two rates fixed above stay taxed. The row
      // keeps the vat_rate drawn for it; the surcharge is cleared because it may have been set
      // just before.
      if (i > 1 && random() % 6 == 0) {
        item.operation_type = "E1";
        item.recargo_rate = 0;
      }
      item.discount = random() % 5 == 0 ? 10.0 : 0.0;
      lines.emplace_back(item);
    }
    const double irpf = pick(withholdings);
    const Decimal quote_total = models::compute_figures(lines, {.irpf_rate = irpf}).total;
    json entry = {{"quote", {{"lines", json::array()}, {"irpf_rate", irpf}}}};
    for (const models::InvoiceItem& item : lines)
      entry["quote"]["lines"].push_back(line_json(item));
    Decimal asked;
    // Even quotes ask for a percentage, odd ones for an amount. As surcharge follows n modulo 3,
    // both kinds of request meet quotes with and without it.
    if (n % 2 == 0) {
      const double pct = pick(percents);
      entry["pct"] = pct;
      // Rounded to cents as a payable amount must be: 33 % of 126.20 is 41.646, so 41.65 is asked.
      asked = utils::round_cents(quote_total * Decimal::from_double(pct) / Decimal(100));
    } else {
      // An amount below the quote's total, in cents.
      const int64_t cents = std::uniform_int_distribution<int64_t>(
          100, static_cast<int64_t>(quote_total.to_double() * 100) - 1)(random);
      // Going from whole cents through Decimal keeps the amount exact, as 6310 becomes 63.10. Only
      // the copy for the model is a double.
      asked = *Decimal::parse(std::to_string(cents)) / Decimal(100);
      entry["amount"] = asked.to_double();
      asked = utils::round_cents(asked);
    }
    const std::vector<RateBase> bases = deposit_bases(lines, quote_total, asked, irpf);
    entry["bases"] = bases_json(bases);
    // The deposit's total is worked out again from its bases by the ordinary invoice calculation,
    // not taken from the amount asked, so a base that misses the amount shows up here.
    const Decimal deposit_total =
        models::compute_figures(rate_lines("", bases, 1), {.irpf_rate = irpf}).total;
    ours.push_back(deposit_total.to_plain());
    // The final has to reach what is left after the total the deposit really has, which is why the
    // rest is taken from deposit_total and not from asked.
    const FinalDeduction taken = final_deduction(lines, bases, quote_total - deposit_total, irpf);
    entry["deductions"] = bases_json(taken.bases);
    gaps.push_back(taken.gap);
    entries.push_back(std::move(entry));
  }
  const auto file = folder.path() / "deposits.json";
  qv::testing::write_file(file, entries.dump());
  const json model = qv::testing::run_python_script(
      folder.path(),
      qv::testing::read_file(qv::testing::source_dir() + "/tests/support/invoice_figures_model.py"),
      {"deposits", file.string()});
  // Must stop the test on a mismatch, because the loop below indexes entries, ours and gaps by the
  // model's size.
  ASSERT_EQ(model.size(), entries.size());
  int off = 0;
  for (std::size_t n = 0; n < model.size(); ++n) {
    const json& m = model[n];
    EXPECT_EQ(m["deposit_total"], ours[n]) << n;
    // The count rises only on a mismatch, since && stops before it otherwise. The first five are
    // printed in full and later ones are just counted, for the check after the loop.
    if (m["deposit_total"] != m["asked"] && ++off <= 5) {
      ADD_FAILURE() << "quote " << n << " asked " << m["asked"] << ", deposit "
                    << m["deposit_total"] << ": " << entries[n].dump();
    }
    // Deposit and final total the quote, less the gap the final names when no bases within a
    // cent of the deposit's reach it.
    const auto amount = [&](const char* key) { return *Decimal::parse(m[key].get<std::string>()); };
    EXPECT_EQ(amount("deposit_total") + amount("final_total") + gaps[n], amount("quote_total"))
        << n << ": " << entries[n].dump();
    // A gap may be named only where the model also finds that the final cannot settle the quote,
    // and it must be named there.
    EXPECT_EQ(gaps[n].is_zero(), m["final_settles"].get<bool>()) << n << ": " << entries[n].dump();
    // Row r of the deductions answers row r of the deposit, so final_deduction has to keep the
    // order and number of the bases it was given. Each base may move by one cent at most, up or
    // down.
    for (std::size_t r = 0; r < entries[n]["bases"].size(); ++r) {
      const json& b = entries[n]["bases"][r];
      const json& d = entries[n]["deductions"][r];
      const Decimal moved = *Decimal::parse(d["base"].get<std::string>()) -
                            *Decimal::parse(b["base"].get<std::string>());
      EXPECT_TRUE(moved <= *Decimal::parse("0.01") && *Decimal::parse("-0.01") <= moved) << n;
    }
  }
  EXPECT_EQ(off, 0);
}

// A quote's surcharge rows go into the deposit with their rates: 100.00 at 21 % with 5.2 %
// surcharge is 126.20; half of it is 50.00 of base on that row, 63.10, and the final takes the
// same 50.00 off.
TEST(BudgetDeposit, TheDepositKeepsTheQuotesSurchargeRows) {
  const std::vector<models::InvoiceItem> quote = {models::InvoiceItem(models::InvoiceItemFields{
      .quantity = 1, .unit_price = 100.0, .vat_rate = 21.0, .recargo_rate = 5.2})};
  const Decimal total = models::compute_figures(quote, {}).total;
  ASSERT_EQ(total.to_plain(), "126.20");
  const Decimal asked = *Decimal::parse("63.10");
  const std::vector<RateBase> bases = deposit_bases(quote, total, asked, 0.0);
  ASSERT_EQ(bases.size(), 1u);
  EXPECT_EQ(bases[0].base.to_plain(), "50.00");
  EXPECT_EQ(bases[0].surcharge_rate, 5.2);
  const models::InvoiceFigures deposit = models::compute_figures(rate_lines("", bases, 1), {});
  EXPECT_EQ(deposit.total, asked);
  // 5.2 % of 50.00 is 2.60; with 10.50 of VAT at 21 % the row comes to the 63.10 asked.
  EXPECT_EQ(deposit.total_recargo.to_plain(), "2.60");
  const FinalDeduction taken = final_deduction(quote, bases, total - asked, 0.0);
  EXPECT_TRUE(taken.gap.is_zero());
  EXPECT_EQ(taken.bases[0].base.to_plain(), "50.00");
}

}  // namespace
}  // namespace qv::services::budget_deposit
