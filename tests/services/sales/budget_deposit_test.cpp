// The deposit bases of random mixed-rate quotes with withholding, checked against the
// independent model of the figures in python's decimal (tests/support/invoice_figures_model.py):
// the deposit invoice totals the amount asked.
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

json line_json(const models::InvoiceItem& item) {
  return {{"quantity", item.quantity.to_json()},
          {"unit_price", item.unit_price},
          {"vat_rate", item.vat_rate},
          {"operation_type", item.operation_type},
          {"regime", "01"},
          {"discount", item.discount}};
}

TEST(BudgetDeposit, RandomMixedRateQuotesGiveDepositsOfExactlyTheAmountAsked) {
  qv::testing::TempDir folder;
  std::mt19937_64 random(71);
  const auto pick = [&](auto const& values) {
    return values[std::uniform_int_distribution<std::size_t>(0, std::size(values) - 1)(random)];
  };
  const double rates[] = {21.0, 10.0, 4.0};
  const double withholdings[] = {0.0, 7.0, 15.0, 19.0};
  const double percents[] = {10.0, 20.0, 25.0, 30.0, 33.0, 40.0, 50.0, 60.0};

  json entries = json::array();
  std::vector<std::string> ours;
  for (int n = 0; n < 500; ++n) {
    std::vector<models::InvoiceItem> lines;
    const int count = std::uniform_int_distribution<int>(2, 5)(random);
    for (int i = 0; i < count; ++i) {
      models::InvoiceItemFields item;
      item.quantity = random() % 2 == 0
                          ? models::Number(static_cast<int64_t>(random() % 9 + 1))
                          : models::Number(static_cast<double>(random() % 4000 + 1) / 1000.0);
      item.unit_price = static_cast<double>(random() % 90000 + 100) / 100.0;
      item.vat_rate = i < 2 ? rates[i] : pick(rates);  // at least two rates
      item.discount = random() % 5 == 0 ? 10.0 : 0.0;
      lines.emplace_back(item);
    }
    const double irpf = pick(withholdings);
    const Decimal quote_total = models::compute_figures(lines, {.irpf_rate = irpf}).total;
    json entry = {{"quote", {{"lines", json::array()}, {"irpf_rate", irpf}}}};
    for (const models::InvoiceItem& item : lines)
      entry["quote"]["lines"].push_back(line_json(item));
    Decimal asked;
    if (n % 2 == 0) {
      const double pct = pick(percents);
      entry["pct"] = pct;
      asked = utils::round_cents(quote_total * Decimal::from_double(pct) / Decimal(100));
    } else {
      // An amount below the quote's total, in cents.
      const int64_t cents = std::uniform_int_distribution<int64_t>(
          100, static_cast<int64_t>(quote_total.to_double() * 100) - 1)(random);
      asked = *Decimal::parse(std::to_string(cents)) / Decimal(100);
      entry["amount"] = asked.to_double();
      asked = utils::round_cents(asked);
    }
    const std::vector<RateBase> bases = deposit_bases(lines, quote_total, asked, irpf);
    json chosen = json::array();
    for (const RateBase& b : bases) chosen.push_back({b.vat_rate, b.base.to_double()});
    entry["bases"] = chosen;
    ours.push_back(
        models::compute_figures(rate_lines("", bases, 1), {.irpf_rate = irpf}).total.to_plain());
    entries.push_back(std::move(entry));
  }
  const auto file = folder.path() / "deposits.json";
  qv::testing::write_file(file, entries.dump());
  const json model = qv::testing::run_python_script(
      folder.path(),
      qv::testing::read_file(qv::testing::source_dir() + "/tests/support/invoice_figures_model.py"),
      {"deposits", file.string()});
  ASSERT_EQ(model.size(), entries.size());
  int off = 0;
  for (std::size_t n = 0; n < model.size(); ++n) {
    const json& m = model[n];
    EXPECT_EQ(m["deposit_total"], ours[n]) << n;
    if (m["deposit_total"] != m["asked"] && ++off <= 5) {
      ADD_FAILURE() << "quote " << n << " asked " << m["asked"] << ", deposit "
                    << m["deposit_total"] << ": " << entries[n].dump();
    }
    // The final invoice is the rest of the quote within the rounding of its rows: a cent for
    // each rate and one for the withholding.
    const Decimal rest = *Decimal::parse(m["quote_total"].get<std::string>()) -
                         *Decimal::parse(m["asked"].get<std::string>());
    const Decimal gap = *Decimal::parse(m["final_total"].get<std::string>()) - rest;
    const Decimal bound =
        Decimal(static_cast<int64_t>(entries[n]["bases"].size() + 1)) / Decimal(100);
    EXPECT_TRUE(gap <= bound && Decimal(0) - gap <= bound) << n << ": " << gap.to_plain();
  }
  EXPECT_EQ(off, 0);
}

}  // namespace
}  // namespace qv::services::budget_deposit
