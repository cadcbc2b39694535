/*
 * Pins down the amounts a Budget computes, when its payment link counts as stale, and how it is
 * written to and read from JSON. Budgets are built from single-unit lines, so the expected figures
 * can be worked out from the price and the rates alone. The first test covers the computed values,
 * the second a full trip through to_dict and from_dict, and the third what from_dict accepts,
 * replaces by a default or rejects.
 */
#include "models/budget.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/json_text.h"

namespace qv::models {
namespace {

using namespace std::chrono;

// Amounts are compared as text where their form matters: json equality takes 0 and 0.0 as the same
// number, while the written document shows the difference.
std::string text(const json& value) { return utils::dump_json(value); }

// With quantity 1 and no discount set, the unit price is the line's taxable amount: line(10.0)
// totals 12.10 at the default 21 %, and a VAT rate of 0 makes the total equal the price.
InvoiceItem line(double unit_price, double vat_rate = 21.0, double recargo_rate = 0.0) {
  return InvoiceItem({.description = "l",
                      .quantity = 1,
                      .unit_price = unit_price,
                      .vat_rate = vat_rate,
                      .recargo_rate = recargo_rate});
}

TEST(BudgetTest, TotalsAndPaymentLinkState) {
  Budget empty{.irpf_rate = 15};
  // With no items the sums are written as a plain 0, without a decimal part, even though a
  // withholding rate is set.
  EXPECT_EQ(text(empty.subtotal().to_json()), "0");
  EXPECT_EQ(text(empty.iva_total().to_json()), "0");
  EXPECT_FALSE(empty.has_discount());

  // The surcharge belongs to no budget total.
  Budget surcharged{.items = {line(100.0, 21.0, 5.2)}};
  // 100 plus 21 % VAT gives 121; counting the 5.2 % surcharge would give 126.20.
  EXPECT_DOUBLE_EQ(surcharged.total_amount().as_double(), 121.0);

  // 6.10 at 15 % withholds 0.915, rounded half up as written (its double lies just below).
  Budget withheld{.items = {line(6.1, 0.0)}, .irpf_rate = 15};
  EXPECT_EQ(withheld.irpf_total().as_double(), 0.92);
  EXPECT_EQ(withheld.to_dict()["irpf_total"], 0.92);
  // A negative rate withholds nothing: 6.10 at -1 % gives 0, not -0.06.
  EXPECT_EQ((Budget{.items = {line(6.1)}, .irpf_rate = -1}.irpf_total()), Number(0));

  Budget partial{.items = {line(7.55, 0.0)}, .stripe_link_percent = 30};
  // 30 % of 7.55 is 2.265, which rounds up to 2.27.
  EXPECT_EQ(partial.stripe_expected_amount(), 2.27);
  // Half of 1.25 is 0.625, rounded half up as written (a binary tie would go to 0.62).
  Budget half{.items = {line(1.25, 0.0)}, .stripe_link_percent = 50};
  EXPECT_EQ(half.stripe_expected_amount(), 0.63);
  // The percentage passed in decides the share, not the 50 stored for the link, so 100 gives the
  // whole 1.25.
  EXPECT_EQ(half.share_amount(100), 1.25);

  struct StaleCase {
    double total;
    double link_amount;
    std::string paid_at;
    bool stale;
  };
  // The first two rows both differ by one cent, but as doubles 100.01 - 100.00 lands just above
  // 0.01 and 10.01 - 10.00 just below, so only the first is stale. Exact decimal subtraction would
  // treat them alike and break one of the rows. The third row repeats the first amounts with a
  // payment date, which alone makes the link no longer stale.
  const std::vector<StaleCase> cases = {
      {100.01, 100.00, "", true},
      {10.01, 10.00, "", false},  // the double difference falls just under 0.01
      {100.01, 100.00, "2026-01-01T10:00:00", false},
      {50.0, 50.0, "", false},
  };
  for (const StaleCase& c : cases) {
    SCOPED_TRACE(c.total);
    Budget budget{.items = {line(c.total, 0.0)},
                  .stripe_link_id = "plink_1",
                  .stripe_link_amount = c.link_amount,
                  .stripe_paid_at = c.paid_at};
    EXPECT_EQ(budget.stripe_link_stale(), c.stale);
  }
  // The total of 6.05 is far from the link amount of 1.00, but without a link id there is no link
  // to be stale.
  EXPECT_FALSE((Budget{.items = {line(5.0)}, .stripe_link_amount = 1.0}.stripe_link_stale()));

  // The hyphen belongs to the series: a budget without one shows its bare number.
  EXPECT_EQ((Budget{.budget_number = "0000003", .series = "PF-2026"}).full_budget_number(),
            "PF-2026-0000003");
  EXPECT_EQ((Budget{.budget_number = "0000003"}).full_budget_number(), "0000003");
}

TEST(BudgetTest, DictionaryFormAndItsReading) {
  // Banking is left unset on purpose, for the checks below. The link amount of 12.1 is the full
  // total, 10.00 plus 21 %, so the link is not stale.
  Budget budget{.budget_number = "7",
                .series = "P",
                .issue_date = utils::DateTime{2026, 1, 15, 0, 0, 0, 0, std::nullopt},
                .customer_name = "Cliente",
                .items = {line(10.0)},
                .status = "sent",
                .final_invoice_id = 12,
                .id = 4,
                .stripe_link_id = "plink",
                .stripe_link_amount = 12.1,
                .stripe_link_percent = 100.0};
  json dict = budget.to_dict();
  // Keys are collected in iteration order, so the comparison fixes their order as well as their
  // names; a member added to to_dict needs its place in this list.
  std::vector<std::string> keys;
  for (const auto& item : dict.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "budget_number",
                                            "series",
                                            "issue_date",
                                            "valid_until",
                                            "customer_nif",
                                            "customer_name",
                                            "customer_address",
                                            "customer_email",
                                            "items",
                                            "banking",
                                            "subtotal",
                                            "iva_total",
                                            "irpf_rate",
                                            "irpf_total",
                                            "total_amount",
                                            "payment_method",
                                            "payment_terms",
                                            "notes",
                                            "status",
                                            "pdf_path",
                                            "signed_pdf_path",
                                            "initial_invoice_id",
                                            "final_invoice_id",
                                            "stripe_link_id",
                                            "stripe_link_url",
                                            "stripe_link_amount",
                                            "stripe_link_percent",
                                            "stripe_paid_at",
                                            "stripe_paid_amount",
                                            "stripe_payment_ref",
                                            "stripe_link_stale",
                                            "doc_kind",
                                            "derived_ref"}));
  EXPECT_EQ(text(dict["banking"]), R"({"bank_name": "", "iban": "", "swift": ""})");
  EXPECT_EQ(dict["issue_date"], "2026-01-15T00:00:00");
  EXPECT_EQ(text(dict["total_amount"]), "12.1");
  EXPECT_EQ(dict["stripe_link_stale"], false);

  Budget back = Budget::from_dict(dict);
  Budget expected = budget;
  expected.banking = BankingInfo{};  // absent bank details come back present and empty
  EXPECT_EQ(back, expected);
  // The text includes computed members such as subtotal and stripe_link_stale, so the budget read
  // back must also arrive at the same results.
  EXPECT_EQ(text(back.to_dict()), text(dict));
}

TEST(BudgetTest, FromDictTolerances) {
  // A missing or unreadable issue date falls back to the current time. The clock is held still so
  // that the time taken inside from_dict equals the one the test asks for afterwards.
  utils::ScopedFakeClock clock(sys_days{year{2026} / 3 / 2} + hours{9});
  Budget empty = Budget::from_dict(json::object());
  EXPECT_EQ(empty.issue_date, utils::now_local());
  EXPECT_FALSE(empty.valid_until);
  ASSERT_TRUE(empty.banking);
  EXPECT_EQ(*empty.banking, BankingInfo{});
  EXPECT_EQ(empty.status, "draft");
  EXPECT_EQ(empty.stripe_link_percent, 100.0);
  EXPECT_EQ(empty.doc_kind, "budget");

  // Null is not the same as absent: a missing status becomes draft, as above, while a null one
  // becomes empty.
  EXPECT_EQ(Budget::from_dict({{"status", nullptr}}).status, "");
  EXPECT_EQ(Budget::from_dict({{"doc_kind", ""}}).doc_kind, "budget");
  // A percentage of 0 is read as not given and becomes 100, so a link for nothing cannot be
  // loaded.
  EXPECT_EQ(Budget::from_dict({{"stripe_link_percent", 0}}).stripe_link_percent, 100.0);
  EXPECT_EQ(Budget::from_dict({{"irpf_rate", "15"}}).irpf_rate, 15.0);
  EXPECT_EQ(Budget::from_dict({{"issue_date", "2026-01-15"}}).to_dict()["issue_date"],
            "2026-01-15T00:00:00");
  // The same unreadable date has two outcomes: issue_date takes the current time, whereas
  // valid_until, in the next check, stays unset.
  EXPECT_EQ(Budget::from_dict({{"issue_date", "15/01/2026"}}).issue_date, utils::now_local());
  EXPECT_FALSE(Budget::from_dict({{"valid_until", "15/01/2026"}}).valid_until);
  EXPECT_EQ(Budget::from_dict({{"stripe_link_amount", "12.5"}}).stripe_link_amount, 12.5);
  // Numbers and items are read more strictly than dates: a decimal comma, text, "nan" or a null
  // rate is an error, not a default. Items must be a list when present, so null and an object both
  // fail, although leaving the key out is accepted.
  for (const json& data : std::vector<json>{{{"irpf_rate", "15,5"}},
                                            {{"irpf_rate", nullptr}},
                                            {{"stripe_link_amount", "abc"}},
                                            {{"stripe_paid_amount", "nan"}},
                                            {{"items", nullptr}},
                                            {{"items", json::object()}}}) {
    SCOPED_TRACE(data.dump());
    // The exception type matters: nlohmann's own errors do not derive from std::invalid_argument,
    // so one escaping from from_dict would fail this check.
    EXPECT_THROW(Budget::from_dict(data), std::invalid_argument);
  }
}

}  // namespace
}  // namespace qv::models
