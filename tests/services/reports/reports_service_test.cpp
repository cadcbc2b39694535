// The report data: the Spanish forms against python3's format, the figures of a small quarter
// against hand sums, the registers, the profit and loss and the recurring projection.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <sstream>

#include "models/invoice.h"
#include "services/reports/reports_service.h"
#include "services/store/profit_and_loss_figures.h"
#include "services/store/quarter_report_figures.h"
#include "services/store/storage_issue_period.h"
#include "services/store/storage_schema.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

using reports::Date;
namespace fs = std::filesystem;

// Puts the parts together without checking them, as std::chrono does: ymd(2025, 2, 30) would be a
// value whose ok() is false, so callers pass real days.
Date ymd(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

TEST(ReportFormats, TheSpanishFormsOfTheTable) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Currency and number round differently. Currency rounds the cents split off from the whole:
  // 0.995 gives 99.5 cents, which go to the even 100 and carry into 1,00. Number rounds the double
  // itself, which lies just under 0.995, and gives 0,99. Currency takes its sign from the value
  // before rounding, so -0.001 prints as -0,00. A date that does not read as ISO comes back
  // unchanged.
  const Case cases[] = {
      {reports::format_es_currency(1234.56), "1.234,56 €"},
      {reports::format_es_currency(-5), "-5,00 €"},
      {reports::format_es_currency(0), "0,00 €"},
      {reports::format_es_currency(0.999), "1,00 €"},
      {reports::format_es_currency(99.995), "100,00 €"},
      {reports::format_es_currency(-0.001), "-0,00 €"},
      {reports::format_es_currency(0.125), "0,12 €"},
      {reports::format_es_currency(0.995), "1,00 €"},
      {reports::format_es_currency(1234567.5), "1.234.567,50 €"},
      {reports::format_es_number(1234567.891), "1.234.567,89"},
      {reports::format_es_number(0.995), "0,99"},
      {reports::format_es_number(2.675), "2,67"},
      {reports::format_es_number(1234.5, 0), "1.234"},
      {reports::format_es_number(-0.0), "-0,00"},
      {reports::format_es_number(-1234.5), "-1.234,50"},
      {reports::format_es_date("2025-03-31"), "31/03/2025"},
      {reports::format_es_date("2025-03-31T10:15:00"), "31/03/2025"},
      {reports::format_es_date("2025-03-31T10:15:00.5+02:00"), "31/03/2025"},
      {reports::format_es_date(""), ""},
      {reports::format_es_date("31/03/2025"), "31/03/2025"},
      {reports::format_es_date(json(7)), "7"},
      {reports::vat_row_label(21.0), "21%"},
      {reports::vat_row_label(7.5), "8%"},
      {reports::vat_row_label(5.5), "6%"},
      {reports::vat_row_label(0.0), "Exento"},
      {reports::vat_row_label(0.0, "E1"), "Exento (E1)"},
      {reports::vat_row_label(21.0, "S2"), "Inversión sujeto pasivo"},
      {reports::vat_row_label(0.0, "N2"), "No sujeto (N2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // A value that is not finite is refused rather than printed, so "nan" or "inf" cannot appear as
  // an amount in a report.
  for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    EXPECT_THROW(reports::format_es_currency(bad), std::invalid_argument);
    EXPECT_THROW(reports::format_es_number(bad), std::invalid_argument);
  }
}

TEST(ReportFormats, LineArithmeticAndQuarters) {
  // The net is quantity times price less the discount, 2 * 50 less 10 % = 90. A missing, null or
  // empty number counts as 0 and spaces around it are ignored, but text that is no number throws,
  // and so does a decimal comma.
  EXPECT_EQ(reports::line_net({{"quantity", 2}, {"unit_price", 50}, {"discount", "10 %"}}), 90.0);
  EXPECT_EQ(reports::line_net({{"unit_price", 50}}), 0.0);
  EXPECT_EQ(reports::line_net({{"quantity", nullptr}, {"unit_price", ""}}), 0.0);
  EXPECT_EQ(reports::line_net({{"quantity", " 2 "}, {"unit_price", "1.5"}}), 3.0);
  EXPECT_THROW(reports::line_net({{"quantity", 1}, {"unit_price", "abc"}}), std::invalid_argument);
  EXPECT_THROW(reports::line_net({{"quantity", "1,5"}, {"unit_price", 1}}), std::invalid_argument);
  // Under a reverse charge (S2) the surcharge is 0 even if the line states one; with S1 or with no
  // operation the stated rate holds, in text as well.
  EXPECT_EQ(reports::recargo_rate({{"operation_type", "S2"}, {"recargo_rate", 5.2}}), 0.0);
  EXPECT_EQ(reports::recargo_rate({{"operation_type", "S1"}, {"recargo_rate", 5.2}}), 5.2);
  EXPECT_EQ(reports::recargo_rate({{"recargo_rate", "1.4"}}), 1.4);
  EXPECT_THROW(reports::recargo_rate({{"recargo_rate", "x"}}), std::invalid_argument);

  using Range = reports::DateRange;
  EXPECT_EQ(reports::get_quarter_date_range(2024, 1), (Range{ymd(2024, 1, 1), ymd(2024, 3, 31)}));
  EXPECT_EQ(reports::get_quarter_date_range(2024, 4), (Range{ymd(2024, 10, 1), ymd(2024, 12, 31)}));
  // A quarter outside 1 to 4 falls back to the first quarter, whereas period_bounds refuses a
  // month outside 0 to 12. There, month 0 means the whole year, and February follows the leap
  // years.
  EXPECT_EQ(reports::get_quarter_date_range(2024, 7), (Range{ymd(2024, 1, 1), ymd(2024, 3, 31)}));
  EXPECT_EQ(reports::period_bounds(2024, 2).end_iso, "2024-02-29");
  EXPECT_EQ(reports::period_bounds(2025, 12).start_iso, "2025-12-01");
  EXPECT_EQ(reports::period_bounds(2025, 0).end_iso, "2025-12-31");
  EXPECT_THROW(reports::period_bounds(2025, 13), std::invalid_argument);
}

// 10,000 doubles of every magnitude, formatted here and by python3.
TEST(ReportFormats, TenThousandDoublesAgreeWithPython) {
  qv::testing::TempDir dir;
  // The seed is fixed, so one build draws the same values on every run and a disagreement can be
  // reproduced.
  std::mt19937_64 random(20250331);
  std::vector<double> values;
  std::uniform_real_distribution<double> small(-2000.0, 2000.0);
  std::uniform_int_distribution<int64_t> cents(-100000000, 100000000);
  std::uniform_int_distribution<int> exponent(-12, 15);
  while (values.size() < 10000) {
    // Four kinds of value in turn: ordinary doubles, whole cents, thousandths moved by half a
    // cent, many of which sit next to a rounding tie, and magnitudes spread from 1e-12 to 1e15
    // times the first kind. Plain random doubles alone would hardly ever come near a tie.
    switch (values.size() % 4) {
      case 0:
        values.push_back(small(random));
        break;
      case 1:
        values.push_back(static_cast<double>(cents(random)) / 100);
        break;
      case 2:
        values.push_back(static_cast<double>(cents(random)) / 1000 + 0.005);
        break;
      default:
        values.push_back(small(random) * std::pow(10.0, exponent(random)));
        break;
    }
  }
  // The values are written in the form of Python's repr, so that float() reads back the same
  // double. The stream is a temporary that closes at the end of the statement, and the file is
  // therefore complete before python3 opens it.
  std::ofstream(dir.path() / "values.txt") << [&] {
    std::string text;
    for (const double v : values) text += utils::float_repr(v) + "\n";
    return text;
  }();
  // The script states the expected rules on its own. Points and commas are exchanged by way of #,
  // since replacing one by the other directly would merge them. The currency form rounds the cents
  // separately and carries a hundred of them into the whole: 99.995 gives 99 and 99.5 cents, then
  // 100 cents, and so 100,00.
  std::ofstream(dir.path() / "format.py") << R"(import sys
def swap(t): return t.replace(',', '#').replace('.', ',').replace('#', '.')
def cur(v):
    sign = '-' if v < 0 else ''
    v = abs(v)
    whole = int(v)
    cents = round((v - whole) * 100)
    if cents >= 100:
        whole += 1
        cents -= 100
    return sign + f"{whole:,}".replace(',', '.') + f",{cents:02d} \u20ac"
for line in open(sys.argv[1]):
    v = float(line)
    print(swap(f"{v:,.2f}") + "|" + swap(f"{v:,.0f}") + "|" + cur(v))
)";
  const auto result =
      qv::testing::run_command("/usr/bin/python3 " + (dir.path() / "format.py").string() + " " +
                               (dir.path() / "values.txt").string());
  ASSERT_EQ(result.status, 0);
  std::istringstream lines(result.output);
  std::string line;
  size_t i = 0;
  // The lines come back in the order of the values, one line with three forms for each, and the
  // first difference ends the test showing the double that caused it.
  for (; std::getline(lines, line) && i < values.size(); ++i) {
    const double v = values[i];
    ASSERT_EQ(line, reports::format_es_number(v) + "|" + reports::format_es_number(v, 0) + "|" +
                        reports::format_es_currency(v))
        << utils::float_repr(v);
  }
  // If the script stops early, the loop ends without a mismatch; the count is what notices the
  // missing lines.
  EXPECT_EQ(i, values.size());
}

TEST(ReportFigures, LinesMakeTheFourFigures) {
  // One line for each special case: a plain one, a null rate, an exempt operation with a stated
  // rate, a reverse charge with a surcharge, a surcharge without a VAT rate, and a quantity that
  // is no number.
  const json inv = {
      {"irpf_rate", 15},
      {"items",
       {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}},
        {{"quantity", 1}, {"unit_price", 50}, {"vat_rate", nullptr}},
        {{"quantity", 1}, {"unit_price", 10}, {"operation_type", "E1"}, {"vat_rate", 21}},
        {{"quantity", 1}, {"unit_price", 100}, {"operation_type", "S2"}, {"recargo_rate", 5.2}},
        {{"quantity", 1}, {"unit_price", 100}, {"recargo_rate", 5.2}},
        {{"quantity", "x"}, {"unit_price", 100}, {"vat_rate", 21}}}}};
  // 100 + 50 + 10 + 100 + 100 = 360. The line with quantity "x" adds nothing here, although
  // line_net throws on such a value when called directly. The withholding is 15% of this subtotal,
  // 54. Of the two lines with a surcharge rate only the one that is not S2 yields 5.20.
  EXPECT_EQ(reports::invoice_subtotal(inv), 360.0);
  EXPECT_EQ(reports::invoice_vat(inv), 23.1);  // 21 + E1's 2.1; the null rate is left out
  EXPECT_EQ(reports::invoice_recargo(inv), 5.2);
  EXPECT_EQ(reports::invoice_irpf(inv), 54.0);
  // A rate that is null, unreadable, zero or negative means no withholding; a negative one must
  // not raise the total.
  for (const json& rate : {json(nullptr), json("abc"), json(0), json(-5)}) {
    EXPECT_EQ(reports::invoice_irpf({{"irpf_rate", rate}, {"items", inv["items"]}}), 0.0);
  }
  EXPECT_EQ(reports::invoice_subtotal(json::object()), 0.0);
  EXPECT_THROW(reports::invoice_subtotal({{"items", "x"}}), std::invalid_argument);

  // The four at once are what each gives alone, whichever amounts the invoice stores.
  json stored_subtotal = inv;
  // The stored amounts differ from what the lines give (300 against 360) on purpose. If
  // invoice_figures preferred a stored amount where the single functions did not, or the other way
  // round, the comparison would show it.
  stored_subtotal["subtotal"] = 300.0;
  json stored_vat = inv;
  stored_vat["total_vat"] = 7.0;
  json stored_all = stored_subtotal;
  stored_all.update({{"total_vat", 60.0}, {"total_recargo", 1.5}, {"irpf_amount", 45.0}});
  for (const json& one : {inv, stored_subtotal, stored_vat, stored_all, json::object()}) {
    const reports::InvoiceFigures figures = reports::invoice_figures(one);
    EXPECT_EQ(figures.subtotal, reports::invoice_subtotal(one)) << one;
    EXPECT_EQ(figures.vat, reports::invoice_vat(one)) << one;
    EXPECT_EQ(figures.recargo, reports::invoice_recargo(one)) << one;
    EXPECT_EQ(figures.irpf, reports::invoice_irpf(one)) << one;
  }
  EXPECT_THROW(reports::invoice_figures({{"items", "x"}}), std::invalid_argument);
  // No invoices still gives each key with a zero, so readers of the totals need not test for
  // missing ones.
  EXPECT_EQ(reports::compute_totals(json::array()), (json{{"count", 0},
                                                          {"subtotal", 0.0},
                                                          {"total_vat", 0.0},
                                                          {"total_recargo", 0.0},
                                                          {"total_irpf", 0.0},
                                                          {"total_amount", 0.0}}));
}

TEST(ReportFigures, SpendingTotalsReadEachAmountLoosely) {
  // Four ways to state the deductible part: a percentage, an explicit amount next to a percentage,
  // neither of them, and an empty percentage.
  const json spendings = {
      {{"base", 100}, {"vat_amount", 21.0}, {"vat_deductible_pct", 50}, {"total", 999}},
      {{"base", "abc"},
       {"vat_amount", 21.0},
       {"deductible_vat_amount", 0.0},
       {"vat_deductible_pct", 50}},
      {{"vat_amount", 21.0}},
      {{"vat_amount", 21.0},
       {"vat_deductible_pct", ""},
       {"self_assessed_vat", 4.2},
       {"self_assessed_deductible", 2.1},
       {"irpf_amount", 1.5}}};
  // The deductible VAT is 10.50 + 0 + 21 + 0 = 31.50. Half of 21 is taken in the first row; the
  // explicit 0.0 of the second beats its 50%; a missing percentage means the whole amount; an
  // empty one counts as 0. The total of 999 is the stored one and is not checked against base and
  // VAT, and a base of "abc" or a missing one adds nothing.
  EXPECT_EQ(reports::compute_spending_totals(spendings), (json{{"count", 4},
                                                               {"subtotal", 100.0},
                                                               {"total_vat", 84.0},
                                                               {"deductible_vat", 31.5},
                                                               {"total_irpf", 1.5},
                                                               {"total_amount", 999.0},
                                                               {"self_assessed_vat", 4.2},
                                                               {"self_assessed_deductible", 2.1}}));
}

class ReportsTest : public testing::StoreTest {
 protected:
  // The storage service is opened once the base fixture is ready, and the reports service shares
  // it, so what a test saves through shared_ is what reports_ reads.
  void SetUp() override {
    StoreTest::SetUp();
    shared_ = std::make_shared<StorageService>(db_file());
    reports_ = std::make_unique<StoreReportsService>(shared_);
  }

  // Inserts the row with plain SQL instead of save_invoice, so a test can store contents that
  // issuing an invoice would not produce: items that are text, absurd amounts, odd dates.
  void add_invoice(const std::string& date, const json& data, const std::string& issuer = "B1",
                   const std::string& type = "F1", int annulled = 0) {
    // The date goes into the data as well as into the column, so that the row and its JSON agree;
    // set_date keeps the two together in the same way when a test moves an invoice.
    json record = data;
    record["issue_date"] = date;
    // The braced list is evaluated from left to right, so the hash increments rows_ before the
    // number reads it: the first row gets h1 and number 1, and no two rows share a hash or a
    // number.
    exec(
        "INSERT INTO invoices (issue_date, invoice_type, annulled, issuer_nif, invoice_data, "
        "hash_value, invoice_series, invoice_number) VALUES (?, ?, ?, ?, ?, ?, 'A', ?)",
        {date, type, annulled, issuer, record.dump(), "h" + std::to_string(++rows_),
         std::to_string(rows_)});
  }

  // Goes through save_spending, the way the program stores a spending, so whatever that fills in
  // is there. The supplier gets a default name unless the test gives one.
  void add_spending(const std::string& date, const json& fields) {
    json spending = fields;
    spending["issue_date"] = date;
    if (!spending.contains("supplier_name")) spending["supplier_name"] = "Proveedor";
    shared_->save_spending(spending);
  }

  // The quarter of the hand sums: six lines on three invoices of the first quarter of 2025.
  void add_quarter() {
    // The first line is 2 * 50 less 10 % = 90, the second 3 * 33.333 = 99.999, which counts as
    // 100. Together that is 190 at 21%, 39.90 of VAT, with 15% or 28.50 withheld.
    add_invoice("2025-01-15",
                {{"irpf_rate", 15},
                 {"recipient", {{"nif", "A1"}, {"name", "Cliente A"}}},
                 {"items",
                  {{{"quantity", 2}, {"unit_price", 50}, {"discount", "10 %"}, {"vat_rate", 21}},
                   {{"quantity", 3}, {"unit_price", 33.333}, {"vat_rate", 21}}}}});
    // 200 at 10% gives 20 of VAT and 2.80 of surcharge. The 100 under reverse charge state a rate
    // of 21, which shows in the totals but not in the breakdown.
    add_invoice(
        "2025-02-10",
        {{"recipient", {{"nif", "B2"}, {"name", "Cliente B"}}},
         {"items",
          {{{"quantity", 1}, {"unit_price", 200}, {"vat_rate", 10}, {"recargo_rate", 1.4}},
           {{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}, {"operation_type", "S2"}}}}});
    // On the last day of the quarter, to test the upper bound. It is the same client A1 under
    // another name, so grouping must go by tax ID. The line priced "abc" is left out and the
    // exempt 50 remain, with 7.50 withheld.
    add_invoice(
        "2025-03-31",
        {{"irpf_rate", 15},
         {"recipient", {{"nif", "A1"}, {"name", "Otro nombre"}}},
         {"items",
          {{{"quantity", 1}, {"unit_price", 50}, {"vat_rate", 21}, {"operation_type", "E1"}},
           {{"quantity", 1}, {"unit_price", "abc"}, {"vat_rate", 21}}}}});
    // A thousand of base, large enough to be obvious in the sums if one of the next four invoices
    // were counted where it should not be.
    const json one_line = {{"items", {{{"quantity", 1}, {"unit_price", 1000}, {"vat_rate", 21}}}}};
    add_invoice("2025-04-01", one_line);                 // the second quarter
    add_invoice("2025-03-01", one_line, "B1", "F1", 1);  // annulled
    add_invoice("2025-03-02", one_line, "B1", "ANUL");
    add_invoice("2025-03-03", one_line, "B9");  // another issuer

    // Spendings for the self-assessed section. This one and the next lie in the quarter and belong
    // to B1; half of the VAT of this one is deductible, 10.50 of 21.
    add_spending("2025-01-20", {{"base", 100},
                                {"vat_regime", "intra_eu_goods"},
                                {"self_assessed_vat", 21},
                                {"vat_deductible_pct", 50},
                                {"issuer_nif", "B1"}});
    add_spending("2025-03-31", {{"base", 200},
                                {"vat_regime", "reverse_charge"},
                                {"self_assessed_vat", 42},
                                {"issuer_nif", "B1"}});
    add_spending("2025-02-01", {{"base", 50},
                                {"vat_regime", "intra_eu_goods"},
                                {"self_assessed_vat", 10.5}});  // no issuer: counted
    // A domestic spending with a self-assessed amount: the regime decides, so it must stay out of
    // that section.
    add_spending("2025-02-02", {{"base", 50},
                                {"vat_regime", "domestic"},
                                {"self_assessed_vat", 10.5},
                                {"issuer_nif", "B1"}});
    // The next two are imports that a report of B1 for the first quarter must not show: one is
    // dated a day too late, the other belongs to B9.
    add_spending("2025-04-01", {{"base", 70},
                                {"vat_regime", "import"},
                                {"self_assessed_vat", 14.7},
                                {"issuer_nif", "B1"}});
    add_spending("2025-02-03", {{"base", 80},
                                {"vat_regime", "import"},
                                {"self_assessed_vat", 16.8},
                                {"issuer_nif", "B9"}});
  }

  // Moves the invoice ?2 to the issue date ?1, in its row and its data.
  const std::string set_date =
      "UPDATE invoices SET issue_date = ?1, invoice_data = json_set(invoice_data, '$.issue_date', "
      "?1) WHERE id = ?2";
  std::shared_ptr<StorageService> shared_;
  std::unique_ptr<StoreReportsService> reports_;

 private:
  // Counts the invoices inserted by add_invoice, the source of their hashes and numbers.
  int rows_ = 0;
};

TEST_F(ReportsTest, AQuarterAgainstHandSums) {
  add_quarter();
  const json data = reports_->get_quarterly_report_data(2025, 1, {{"nif", "B1"}}, "B1", "");
  EXPECT_EQ(data["period"], (json{{"year", 2025},
                                  {"quarter", 1},
                                  {"start_date", "2025-01-01"},
                                  {"end_date", "2025-03-31"}}));
  EXPECT_EQ(data["invoices"].size(), 3u);
  // 190 + 300 + 50 = 540. None of these invoices stores amounts, so the VAT comes from the lines
  // at their stated rates, those of the S2 and E1 lines included: 39.90 + 20 + 21 + 10.50 = 91.40.
  // The amount is 540 + 91.40 + 2.80 - 36 = 598.20.
  EXPECT_EQ(data["totals"], (json{{"count", 3},
                                  {"subtotal", 540.0},
                                  {"total_vat", 91.4},
                                  {"total_recargo", 2.8},
                                  {"total_irpf", 36.0},
                                  {"total_amount", 598.2}}));
  const json vat = data["vat_breakdown"];
  // One row for each combination of operation and rates. The exempt and the reverse charge rows
  // have their own labels and carry no VAT, whatever rate the line states.
  ASSERT_EQ(vat.size(), 4u);
  EXPECT_EQ(vat[0], (json{{"vat_rate", 21.0},
                          {"operation", "S1"},
                          {"label", "21%"},
                          {"tax_base", 190.0},
                          {"vat_amount", 39.9},
                          {"recargo_rate", 0.0},
                          {"recargo_amount", 0.0}}));
  EXPECT_EQ(vat[1]["label"], "10% + R.E. 1.4%");
  EXPECT_EQ(vat[1]["recargo_amount"], 2.8);
  EXPECT_EQ(vat[2]["label"], "Exento (E1)");
  EXPECT_EQ(vat[2]["vat_rate"], 0.0);
  EXPECT_EQ(vat[3]["label"], "Inversión sujeto pasivo");
  EXPECT_EQ(vat[3]["vat_amount"], 0.0);
  // The base is that of the two invoices with a withholding, 190 + 50, not that of the quarter.
  // Two of three invoices make 66.7%.
  EXPECT_EQ(data["irpf_summary"], (json{{"total_base", 240.0},
                                        {"total_withheld", 36.0},
                                        {"invoice_count", 2},
                                        {"total_invoices", 3},
                                        {"pct_with_irpf", 66.7}}));
  const json clients = data["client_breakdown"];
  ASSERT_EQ(clients.size(), 2u);
  // The larger client comes first: 300 + 41 + 2.80 = 343.80 against 254.40. The two invoices of A1
  // form one row, which keeps the name found on the first of them.
  EXPECT_EQ(clients[0]["nif"], "B2");
  EXPECT_EQ(clients[0]["total"], 343.8);
  EXPECT_EQ(clients[1], (json{{"nif", "A1"},
                              {"name", "Cliente A"},
                              {"count", 2},
                              {"tax_base", 240.0},
                              {"vat_amount", 50.4},
                              {"irpf_amount", 36.0},
                              {"total", 254.4}}));
  EXPECT_EQ(data["ytd_accumulated"], (json{{"income", 540.0}, {"withholdings", 36.0}}));

  const json self = data["self_assessed"];
  ASSERT_EQ(self.size(), 2u);
  // The spending of B1 and the one without an issuer are added: base 100 + 50, accrued 21 + 10.50,
  // deductible 10.50 + 10.50. The second states no percentage and is deductible in full.
  EXPECT_EQ(self[0], (json{{"regime", "intra_eu_goods"},
                           {"label", "Adquisiciones intracomunitarias de bienes"},
                           {"count", 2},
                           {"base", 150.0},
                           {"vat_accrued", 31.5},
                           {"vat_deductible", 21.0},
                           {"boxes", {{"accrued", "10/11"}, {"deductible", "36/37"}}}}));
  EXPECT_EQ(self[1]["regime"], "reverse_charge");
  EXPECT_EQ(self[1]["boxes"], (json{{"accrued", "12/13"}, {"deductible", "28/29"}}));

  // The box numbers belong to a Spanish form, so an issuer of another country gets the same rows
  // with null boxes.
  const json german =
      reports_->get_quarterly_report_data(2025, 1, {{"country_code", "DEU"}}, "B1", "");
  for (const json& row : german["self_assessed"]) EXPECT_TRUE(row["boxes"].is_null());
  const json all = reports_->get_quarterly_report_data(2025, 1, json(), "", "");
  // An empty issuer means no filter: the three invoices of B1 and the one of B9. The annulled
  // invoice and the ANUL record stay out in either case.
  EXPECT_EQ(all["totals"]["count"], 4);
  EXPECT_EQ(all["self_assessed"].back()["regime"], "import");  // B9's import
  // The year to date runs from January to the end of the quarter asked for: 540 of the first
  // quarter plus 1000 of the second, with no new withholding.
  EXPECT_EQ(reports_->get_quarterly_report_data(2025, 2, json(), "B1", "")["ytd_accumulated"],
            (json{{"income", 1540.0}, {"withholdings", 36.0}}));
}

// The quarter sums what each invoice stored, per rate as its issued record states it; the lines
// only stand in for a content without stored amounts. An invoice whose stored amount is not
// finite or absurd is left out and named.
TEST_F(ReportsTest, AQuarterSumsTheInvoicesOwnAmounts) {
  // 7.5 * 653.91 is 4904.325, a tie at half a cent. The invoice stored 4904.32, and the report
  // must repeat that cent instead of rounding the product again.
  add_invoice("2025-01-10",
              {{"full_invoice_number", "A-1"},
               {"items", {{{"quantity", 7.5}, {"unit_price", 653.91}, {"vat_rate", 10}}}},
               {"subtotal", 4904.32},
               {"total_vat", 490.43},
               {"irpf_amount", 0.0}});
  // MAX(id) is the row just inserted. Its issued record states the rate, the base and the VAT, and
  // the breakdown of the report is read from there.
  exec("UPDATE invoices SET xml_content = ? WHERE id = (SELECT MAX(id) FROM invoices)",
       {"<sum1:RegistroAlta xmlns:sum1=\"urn:info\"><sum1:Desglose><sum1:DetalleDesglose>"
        "<sum1:CalificacionOperacion>S1</sum1:CalificacionOperacion>"
        "<sum1:TipoImpositivo>10.00</sum1:TipoImpositivo>"
        "<sum1:BaseImponibleOimporteNoSujeto>4904.32</sum1:BaseImponibleOimporteNoSujeto>"
        "<sum1:CuotaRepercutida>490.43</sum1:CuotaRepercutida></sum1:DetalleDesglose>"
        "</sum1:Desglose></sum1:RegistroAlta>"});
  add_invoice(
      "2025-02-10",
      {{"full_invoice_number", "A-2"},
       {"items",
        {{{"quantity", 3}, {"unit_price", 33.333}, {"vat_rate", 21}, {"recargo_rate", 5.2}}}},
       {"subtotal", 100.0},
       {"total_vat", 21.0},
       {"total_recargo", 5.2},
       {"irpf_amount", 0.0}});
  // The stored VAT and the shape of the data are fine; the amount of 1e308 alone is enough to
  // leave the invoice out.
  add_invoice("2025-03-10",
              {{"full_invoice_number", "A-3"},
               {"items", {{{"quantity", 1}, {"unit_price", 1e308}, {"vat_rate", 21}}}},
               {"subtotal", 1e308},
               {"total_vat", 0.0}});
  const json data = reports_->get_quarterly_report_data(2025, 1, {{"nif", "B1"}}, "B1", "");
  // 4904.32 + 100 and 490.43 + 21, with 5.20 of surcharge: 5520.95. The count is 2 because the
  // invoice left out is not counted either.
  EXPECT_EQ(data["totals"], (json{{"count", 2},
                                  {"subtotal", 5004.32},
                                  {"total_vat", 511.43},
                                  {"total_recargo", 5.2},
                                  {"total_irpf", 0.0},
                                  {"total_amount", 5520.95}}));
  ASSERT_EQ(data["vat_breakdown"].size(), 2u) << data["vat_breakdown"].dump();
  EXPECT_EQ(data["vat_breakdown"][1]["tax_base"], 4904.32);
  EXPECT_EQ(data["vat_breakdown"][1]["vat_amount"], 490.43);
  EXPECT_EQ(data["warnings"], (json::array({{{"number", "A-3"}, {"code", "bad_amount"}}})));
  // The record's rows are read along with the invoice for the sums, and must not show up in the
  // invoices handed to the reader.
  for (const json& inv : data["invoices"]) EXPECT_FALSE(inv.contains("record_breakdown"));
  EXPECT_EQ(reports_->get_register_data(2025, json(), "B1")["annual_totals"]["subtotal"], 5004.32);

  // Profit and loss: the surcharge the seller collects is paid with the output VAT.
  exec("DELETE FROM invoices WHERE invoice_data LIKE '%A-3%'");
  const json pl = reports_->get_profit_and_loss(2025, 2);
  EXPECT_EQ(pl["income"]["output_recargo"], 5.2);
  // February has no spendings, so there is no input VAT to subtract, and the net is the output VAT
  // plus the surcharge.
  EXPECT_EQ(pl["net_vat"], utils::round2(pl["income"]["output_vat"].get<double>() + 5.2));
}

// Every figure of a quarter comes from the same rows: an invoice stored when its figures were
// rounded from unrounded parts reports its record's rows in the totals as in the breakdown. A
// stored line or amount that is not finite or absurd leaves its invoice out of every report,
// named, so no figure is ever non-finite.
TEST_F(ReportsTest, ReportsAgreeWithTheirBreakdownAndLeaveHostileRowsOut) {
  // Stored with a subtotal of 410.83, while the lines and the issued record say 2 * 205.41 =
  // 410.82. The cent of difference shows which of the two a report used.
  add_invoice("2025-01-10",
              {{"full_invoice_number", "A-1"},
               {"items", {{{"quantity", 2}, {"unit_price", 205.41}, {"vat_rate", 4}}}},
               {"subtotal", 410.83},
               {"total_vat", 16.43},
               {"irpf_rate", 19},
               {"irpf_amount", 78.06},
               {"total_amount", 349.2}});
  exec("UPDATE invoices SET xml_content = ? WHERE id = (SELECT MAX(id) FROM invoices)",
       {"<sum1:RegistroAlta xmlns:sum1=\"urn:info\"><sum1:Desglose><sum1:DetalleDesglose>"
        "<sum1:CalificacionOperacion>S1</sum1:CalificacionOperacion>"
        "<sum1:TipoImpositivo>4.00</sum1:TipoImpositivo>"
        "<sum1:BaseImponibleOimporteNoSujeto>410.82</sum1:BaseImponibleOimporteNoSujeto>"
        "<sum1:CuotaRepercutida>16.43</sum1:CuotaRepercutida></sum1:DetalleDesglose>"
        "</sum1:Desglose></sum1:RegistroAlta>"});
  // The two hostile invoices mirror each other: here the stored amounts are ordinary and the line
  // is absurd, in the next one the line is ordinary and the stored subtotal is absurd. Either is
  // enough to be left out.
  add_invoice("2025-02-10",
              {{"full_invoice_number", "A-2"},
               {"items", {{{"quantity", 1}, {"unit_price", 1e308}, {"vat_rate", 21}}}},
               {"subtotal", 100.0},
               {"total_vat", 21.0},
               {"total_amount", 121.0}});
  add_invoice("2025-02-11", {{"full_invoice_number", "A-3"},
                             {"items", {{{"quantity", 1}, {"unit_price", 10}, {"vat_rate", 21}}}},
                             {"subtotal", 1e308},
                             {"total_vat", 2.1},
                             {"total_amount", 12.1}});
  const json left_out = json::array(
      {{{"number", "A-2"}, {"code", "bad_amount"}}, {{"number", "A-3"}, {"code", "bad_amount"}}});

  const json data = reports_->get_quarterly_report_data(2025, 1, {{"nif", "B1"}}, "B1", "");
  EXPECT_EQ(data["warnings"], left_out);
  ASSERT_EQ(data["vat_breakdown"].size(), 1u) << data["vat_breakdown"].dump();
  const json& row = data["vat_breakdown"][0];
  // The expected totals are taken from the breakdown row itself, so the check is on their
  // agreement. The amount follows from the record's base: 410.82 + 16.43 - 78.06 = 349.19, not the
  // stored 349.20.
  EXPECT_EQ(data["totals"], (json{{"count", 1},
                                  {"subtotal", row["tax_base"]},
                                  {"total_vat", row["vat_amount"]},
                                  {"total_recargo", row["recargo_amount"]},
                                  {"total_irpf", 78.06},
                                  {"total_amount", 349.19}}));
  EXPECT_EQ(row["tax_base"], 410.82);
  EXPECT_EQ(data["client_breakdown"][0]["tax_base"], 410.82);

  const json pl = reports_->get_profit_and_loss(2025, 2);
  EXPECT_EQ(pl["warnings"], left_out);
  // Both invoices of February are left out, so the month reports zeros, finite ones, with the two
  // names in the warnings.
  EXPECT_EQ(pl["income"], (json{{"count", 0},
                                {"base", 0.0},
                                {"output_vat", 0.0},
                                {"output_recargo", 0.0},
                                {"total", 0.0}}));
  // Profit and loss takes the stored total of the invoice, 349.20, where the quarterly report
  // works from the record's rows and gives 349.19.
  EXPECT_EQ(reports_->get_profit_and_loss(2025, 1)["income"]["total"], 349.2);
}

// The year to date sums what the year's quarter reports sum: an invoice one of them leaves out
// (an amount out of range, lines that are no list, data that is no text) fails no later
// quarter's report and is in none of its figures.
TEST_F(ReportsTest, TheYearToDateLeavesOutWhatItsQuartersLeaveOut) {
  const json line = {{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}};
  add_invoice("2025-01-10", {{"full_invoice_number", "A-1"}, {"items", {line}}, {"irpf_rate", 15}});
  add_invoice("2025-02-10",
              {{"full_invoice_number", "A-2"}, {"items", {line}}, {"subtotal", 1e308}});
  add_invoice("2025-02-11", {{"full_invoice_number", "A-3"}, {"items", "one line"}});
  add_invoice("2025-03-12", {{"full_invoice_number", "A-4"}, {"items", {line}}});
  // The cast keeps the bytes and changes the type that SQLite stores, so the column no longer
  // holds text. Id 4 is the invoice A-4, the fourth row of a new table.
  exec("UPDATE invoices SET invoice_data = CAST(invoice_data AS BLOB) WHERE id = 4");
  add_invoice("2025-04-10", {{"full_invoice_number", "A-5"}, {"items", {line}}});
  const json first = reports_->get_quarterly_report_data(2025, 1, json(), "B1", "");
  EXPECT_EQ(first["totals"]["subtotal"], 100.0);
  // The first quarter contributes A-1 alone, 100 with 15 withheld, and the second adds 100 of A-5.
  // The warnings are empty because they name the invoices left out of this quarter, not those of
  // the earlier one.
  ASSERT_NO_THROW({
    const json second = reports_->get_quarterly_report_data(2025, 2, json(), "B1", "");
    EXPECT_EQ(second["ytd_accumulated"], (json{{"income", 200.0}, {"withholdings", 15.0}}));
    EXPECT_EQ(second["warnings"], json::array());
  });
}

// A breakdown stored with the invoice whose rows lack what the sums read is left out and named,
// the same on every read, the rest of the quarter reported.
TEST_F(ReportsTest, AnUnreadableStoredBreakdownIsLeftOutAndNamed) {
  const json line = {{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}};
  add_invoice("2025-01-10", {{"full_invoice_number", "A-1"}, {"items", {line}}});
  // Four ways in which a stored breakdown can fail: nearly every key missing, the VAT and
  // surcharge keys missing, a base given as text, and a row that is no map. Text is not converted
  // here, unlike the loose reading of other amounts.
  for (const json& rows :
       {json::array({{{"base", 10}}}), json::array({{{"op", "S1"}, {"base", 10}, {"rate", 21}}}),
        json::array({{{"op", "S1"},
                      {"base", "10"},
                      {"rate", 21},
                      {"vat", 2.1},
                      {"re_rate", 0},
                      {"re", 0}}}),
        json::array({"S1"})}) {
    // Keeps the sound invoice A-1 with id 1 and removes the one of the round before, so that each
    // report has exactly one invoice to leave out.
    exec("DELETE FROM invoices WHERE id > 1");
    add_invoice("2025-02-10",
                {{"full_invoice_number", "A-2"}, {"items", {line}}, {"record_breakdown", rows}});
    // Read twice in a row, because the second read may find something kept from the first and must
    // give the same answer.
    for (int read = 0; read < 2; ++read) {
      json report;
      ASSERT_NO_THROW(report = reports_->get_quarterly_report_data(2025, 1, json(), "B1", ""))
          << rows.dump();
      EXPECT_EQ(report["totals"]["subtotal"], 100.0) << rows.dump();
      EXPECT_EQ(report["warnings"], (json::array({{{"number", "A-2"}, {"code", "bad_amount"}}})))
          << rows.dump();
    }
  }
}

// An invoice without a record breakdown reports the rate rows of its own figures: each row's VAT
// rounded once (two lines of 0.03 at 21 % make 0.01 of VAT, not a cent per line), so the
// breakdown equals the totals. One whose figures do not compute is left out of both, named.
TEST_F(ReportsTest, WithoutARecordTheBreakdownIsTheInvoicesOwnFigures) {
  // Builds the contents through the invoice model, so that the stored amounts are the ones it
  // computes and not figures made up by the test.
  const auto stored = [](std::vector<models::InvoiceItem> items, double withholding = 0) {
    models::InvoiceFields fields;
    fields.items = std::move(items);
    fields.irpf_rate = withholding;
    return models::Invoice(fields).to_dict();
  };
  // Both lines make a base of 0.06, and 21% of it is 0.0126, so 0.01. Rounding each line would
  // give 0.01 twice and put the breakdown a cent above the totals.
  json cents = stored({models::InvoiceItem({.quantity = 1, .unit_price = 0.03, .vat_rate = 21}),
                       models::InvoiceItem({.quantity = 1, .unit_price = 0.03, .vat_rate = 21})});
  cents["full_invoice_number"] = "A-1";
  add_invoice("2025-01-10", cents);
  // The base of the first line is 4904.325 rounded to 4904.33, its VAT 490.43 and its surcharge
  // 68.66. The second line is 3 * 1.115 = 3.345, so 3.35, with 0.70 of VAT. The third is exempt
  // and has a base only.
  json mixed =
      stored({models::InvoiceItem(
                  {.quantity = 7.5, .unit_price = 653.91, .vat_rate = 10, .recargo_rate = 1.4}),
              models::InvoiceItem({.quantity = 3, .unit_price = 1.115, .vat_rate = 21}),
              models::InvoiceItem(
                  {.quantity = 1, .unit_price = 20, .vat_rate = 21, .operation_type = "E1"})},
             15);
  mixed["full_invoice_number"] = "A-2";
  add_invoice("2025-02-10", mixed);
  // The amounts are those of a good invoice. Only environment changes, to a number, and that is
  // enough for the figures not to compute and the invoice to be left out.
  json unreadable = cents;
  unreadable["full_invoice_number"] = "A-3";
  unreadable["environment"] = 7;
  add_invoice("2025-03-10", unreadable);

  const json data = reports_->get_quarterly_report_data(2025, 1, {{"nif", "B1"}}, "B1", "");
  EXPECT_EQ(data["warnings"], (json::array({{{"number", "A-3"}, {"code", "bad_amount"}}})));
  const json& rows = data["vat_breakdown"];
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  EXPECT_EQ(rows[0]["tax_base"], 3.41);    // 0.06 + 3.35
  EXPECT_EQ(rows[0]["vat_amount"], 0.71);  // 0.01 + 0.70
  EXPECT_EQ(rows[1]["tax_base"], 4904.33);
  EXPECT_EQ(rows[1]["vat_amount"], 490.43);
  EXPECT_EQ(rows[1]["recargo_amount"], 68.66);
  EXPECT_EQ(rows[2]["label"], "Exento (E1)");
  EXPECT_EQ(rows[2]["tax_base"], 20.0);
  EXPECT_EQ(rows[2]["vat_amount"], 0.0);
  // 0.06 + 4904.33 + 3.35 + 20 = 4927.74. The withholding is 15% of the second invoice alone,
  // 4927.68, so 739.15, and the amount is 4927.74 + 491.14 + 68.66 - 739.15 = 4748.39.
  EXPECT_EQ(data["totals"], (json{{"count", 2},
                                  {"subtotal", 4927.74},
                                  {"total_vat", 491.14},
                                  {"total_recargo", 68.66},
                                  {"total_irpf", 739.15},
                                  {"total_amount", 4748.39}}));
  // figure_rows is working data of the report, like record_breakdown, and must be gone from the
  // invoices handed over.
  for (const json& inv : data["invoices"]) EXPECT_FALSE(inv.contains("figure_rows"));
}

// The quarter's summary from the kept sums answers exactly as its rows do, for every issuer,
// store and quarter, after every kind of write of an invoice, from this program or another, and
// with a date only strftime places; a read computes each listed invoice once. Where the sums
// cannot answer (an amount their cents would not follow, a recipient that is no map) the rows
// answer.
TEST_F(ReportsTest, TheQuarterSummaryFromTheKeptSumsAnswersAsTheRows) {
  add_quarter();
  // A date with a time and a fraction of a second, a client without a name, and amounts backed by
  // an issued record: the row that most of the later steps change.
  add_invoice("2025-05-10T10:11:12.5",
              {{"full_invoice_number", "A-R"},
               {"recipient", {{"nif", "C3"}}},
               {"items", {{{"quantity", 7.5}, {"unit_price", 653.91}, {"vat_rate", 10}}}},
               {"subtotal", 4904.32},
               {"total_vat", 490.43}});
  const json record_id = value("SELECT MAX(id) FROM invoices");
  // The record with a base of the caller's choice. A step can then change the breakdown by a
  // single cent without touching the invoice's data.
  const auto record = [](const std::string& base) {
    return "<sum1:RegistroAlta xmlns:sum1=\"urn:info\"><sum1:Desglose><sum1:DetalleDesglose>"
           "<sum1:CalificacionOperacion>S1</sum1:CalificacionOperacion>"
           "<sum1:TipoImpositivo>10.00</sum1:TipoImpositivo>"
           "<sum1:BaseImponibleOimporteNoSujeto>" +
           base +
           "</sum1:BaseImponibleOimporteNoSujeto><sum1:CuotaRepercutida>490.43</"
           "sum1:CuotaRepercutida></sum1:DetalleDesglose></sum1:Desglose></sum1:RegistroAlta>";
  };
  exec("UPDATE invoices SET xml_content = ?, store_id = 'S1' WHERE id = ?",
       {record("4904.32"), record_id});
  add_invoice("2025-06-01", {{"full_invoice_number", "A-X"},
                             {"items", {{{"quantity", 1}, {"unit_price", 10}, {"vat_rate", 21}}}},
                             {"subtotal", 1e308}});  // left out of every report
  const json first = value("SELECT MIN(id) FROM invoices");

  // Asks for the kept sums directly, over a connection of its own. An empty optional means that
  // they cannot answer and the rows have to; without this check the test would also pass if the
  // rows answered each time.
  const auto kept_answers = [&](int quarter) {
    utils::sqlite::Connection c = conn();
    return storage_rows::kept_quarter_report(c, "2025", quarter, "", "").has_value();
  };
  struct Step {
    std::string name;
    std::function<void()> write;
    int rows_quarter = 0;  // the quarter the rows answer, the kept sums not
  };
  // The steps build on each other in one database, so their order counts: from the step with the
  // new id on, the record's invoice is 9000, and the last steps rely on its date in August.
  const std::vector<Step> steps = {
      {"as stored", [] {}},
      {"annulled", [&] { exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {first}); }},
      {"no more annulled", [&] { exec("UPDATE invoices SET annulled = 0 WHERE id = ?", {first}); }},
      {"moved to the next quarter",
       [&] {
         exec(set_date, {"2025-04-02T09:00:00", first});
       }},
      {"given a store", [&] { exec("UPDATE invoices SET store_id = 'S1' WHERE id = ?", {first}); }},
      {"given another issuer",
       [&] { exec("UPDATE invoices SET issuer_nif = 'B9' WHERE id = ?", {first}); }},
      {"its amounts changed",
       [&] {
         exec(
             "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.subtotal', 12.34) "
             "WHERE id = ?",
             {first});
       }},
      {"its record's breakdown changed",
       [&] {
         exec("UPDATE invoices SET xml_content = ? WHERE id = ?", {record("4904.31"), record_id});
       }},
      {"made a cancellation record",
       [&] { exec("UPDATE invoices SET invoice_type = 'ANUL' WHERE id = ?", {record_id}); }},
      {"a sale again",
       [&] { exec("UPDATE invoices SET invoice_type = 'F1' WHERE id = ?", {record_id}); }},
      {"given another id",
       [&] { exec("UPDATE invoices SET id = 9000 WHERE id = ?", {record_id}); }},
      {"removed", [&] { exec("DELETE FROM invoices WHERE id = ?", {first}); }},
      {"stored by another program",
       [&] {
         // The sqlite3 shell writes the row, so no code of this program runs on that write; the
         // change must be noticed through the database itself. The backslashes are for the shell,
         // which removes them before SQLite sees the JSON.
         ASSERT_EQ(qv::testing::run_command(
                       "sqlite3 '" + db_file() +
                       "' \"INSERT INTO invoices (issue_date, invoice_type, issuer_nif, "
                       "invoice_data, hash_value) VALUES ('2025-02-20', 'F1', 'B1', "
                       "'{\\\"subtotal\\\": 80.5, \\\"total_vat\\\": 16.91, \\\"recipient\\\": "
                       "{\\\"nif\\\": \\\"D4\\\"}}', 'h-shell')\"")
                       .status,
                   0);
       }},
      {"a date with a zone",
       [&] {
         exec(set_date, {"2025-02-28T10:00:00+05:00", 9000});
       }},
      {"a zone that moves it to another quarter",
       [&] {
         // 23:30 on 31 March five hours behind UTC is 04:30 on 1 April, so the invoice moves from
         // the first quarter to the second. The step before also has a zone, but stays within its
         // day.
         exec(set_date, {"2025-03-31T23:30:00-05:00", 9000});
       }},
      {"a day again",
       [&] {
         exec(set_date, {"2025-08-01", 9000});
       }},
      {"an amount of ten million",
       [&] {
         // The record is removed as well, since its breakdown would otherwise stand in for the
         // changed subtotal. The kept sums give up on an amount of this size, and only for quarter
         // 3, where the invoice now lies.
         exec(
             "UPDATE invoices SET xml_content = NULL, invoice_data = json_set(invoice_data, "
             "'$.subtotal', 1.5e7) WHERE id = 9000");
       },
       3},
      {"a recipient that is no map",
       [&] {
         // The record comes back, and with it amounts that the sums can follow, which leaves the
         // recipient in text as the reason to go to the rows.
         exec(
             "UPDATE invoices SET xml_content = ?, invoice_data = json_set(invoice_data, "
             "'$.recipient', 'C3') WHERE id = 9000",
             {record("4904.32")});
       },
       3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    for (int quarter = 1; quarter <= 4; ++quarter) {
      for (const std::string issuer : {"", "B1", "B9"}) {
        for (const std::string store : {"", "S1"}) {
          json from_rows;
          try {
            // The qualified name calls the version of the base class, which adds up the rows, even
            // if the derived class overrides it. The same object and database then give both
            // answers, by two different ways.
            from_rows = reports_->ReportsService::get_quarterly_summary(2025, quarter, json(),
                                                                        issuer, store);
          } catch (const std::invalid_argument& error) {
            from_rows = error.what();
          }
          json kept;
          try {
            kept = reports_->get_quarterly_summary(2025, quarter, json(), issuer, store);
          } catch (const std::invalid_argument& error) {
            kept = error.what();
          }
          EXPECT_EQ(kept, from_rows) << "Q" << quarter << " " << issuer << " " << store;
        }
      }
      // rows_quarter is 0 in most steps and no quarter has that number, so there the kept sums
      // must answer for all four.
      EXPECT_EQ(kept_answers(quarter), quarter != step.rows_quarter) << "Q" << quarter;
    }
    // Once the quarters have been read, no noted change may be left waiting in this table.
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_report_changes"), 0);
  }
}

TEST_F(ReportsTest, RegistersPutEachRowInItsQuarter) {
  add_quarter();
  // The last day of the year with a negative line, and then the first day of the next year, which
  // must not appear in the register of 2025.
  add_invoice("2025-12-31", {{"items", {{{"quantity", -1}, {"unit_price", 10}}}}});
  add_invoice("2026-01-01", {{"items", json::array()}});
  const json issued = reports_->get_register_data(2025, json(), "B1");
  // Three invoices in the first quarter, one in April and the one of 31 December. The annulled
  // one, the ANUL record and the one of B9 are not listed.
  EXPECT_EQ(issued["total_invoices"], 5);
  EXPECT_EQ(issued["quarters"]["1"]["totals"]["count"], 3);
  EXPECT_EQ(issued["quarters"]["2"]["totals"]["count"], 1);
  EXPECT_EQ(issued["quarters"]["4"]["totals"]["subtotal"], -10.0);
  EXPECT_EQ(issued["annual_totals"]["count"], 5);

  const json received = reports_->get_received_register_data(2025, {{"nif", "B1"}}, "B1");
  EXPECT_EQ(received["recipient"], (json{{"nif", "B1"}}));
  // Five of B1, counting the spending that names no issuer; without a filter the one of B9 makes
  // six. Domestic spendings are listed as well, because the register does not look at the regime.
  EXPECT_EQ(received["total_spendings"], 5);  // not B9's
  const json q1 = received["quarters"]["1"]["spendings"];
  ASSERT_EQ(q1.size(), 4u);
  EXPECT_EQ(q1[0]["issue_date"], "2025-03-31");  // newest first
  EXPECT_EQ(received["quarters"]["2"]["totals"]["count"], 1);
  EXPECT_EQ(reports_->get_received_register_data(2025, json(), "")["total_spendings"], 6);
  // A year without spendings still has its four quarters, which spares the reader a test for
  // missing ones.
  EXPECT_EQ(reports_->get_received_register_data(2024, json(), "")["quarters"].size(), 4u);
}

// The profit and loss from the kept figures answers what adding the rows in turn answers, on
// a store of every kind of row: rectificatives, amounts of more decimals, whole numbers,
// annulled and seed rows, rows of other stores, issue dates that are no plain day, partly
// deductible spendings. A value whose running sum the figures cannot follow (a half cent to
// round) leaves its periods to the rows, with the same answer.
TEST_F(ReportsTest, ProfitAndLossFromTheKeptFiguresAnswersAsTheRows) {
  const json line = {{"quantity", 2}, {"unit_price", 50.5}, {"vat_rate", 21}};
  struct Row {
    std::string date;
    json data;
    std::string type = "F1";
    int annulled = 0;
  };
  // Each row is a reason for the kept figures and the rows to differ: 10.004 and 2.1009 need
  // rounding, 0.1 and 0.2 have no exact double, 30 February is no day, one invoice has no stored
  // subtotal, one states its total in text and one has a line of 1e13.
  const std::vector<Row> rows = {
      {"2025-01-10", {{"subtotal", 101.0}, {"total_vat", 21.21}, {"total_amount", 122.21}}},
      {"2025-01-31", {{"subtotal", 100}, {"total_vat", 21}, {"total_amount", 121}}},
      {"2025-02-03",
       {{"subtotal", 10.004},
        {"total_vat", 2.1009},
        {"total_recargo", 0.52},
        {"total_amount", 12.62}}},
      {"2025-02-14", {{"subtotal", -50.25}, {"total_vat", -10.55}, {"total_amount", -60.8}}, "R1"},
      {"2025-03-01", {{"subtotal", 0.1}, {"total_vat", 0.2}, {"total_amount", 0.3}}},
      {"2025-03-02", {{"subtotal", 70.0}, {"total_vat", 14.7}, {"total_amount", 84.7}}, "F1", 1},
      {"2025-03-03", {{"subtotal", 70.0}, {"total_vat", 14.7}}, "ANUL"},
      {"2025-03-04", {{"is_seed", true}}, "SEED"},
      {"2025-02-30", {{"subtotal", 33.33}, {"total_vat", 7.0}, {"total_amount", 40.33}}},
      {"2025-03-05 10:00", {{"subtotal", 12.5}, {"total_vat", 2.63}, {"total_amount", 15.13}}},
      {"2025-04-01", {{"items", json::array({line})}, {"total_amount", 122.21}}},
      {"2025-12-31", {{"subtotal", 1.0}, {"total_vat", 0.21}, {"total_amount", "1.21"}}},
      {"2025-05-02",
       {{"subtotal", 10.0},
        {"total_vat", 2.1},
        {"total_amount", 12.1},
        {"items", json::array({{{"quantity", 1}, {"unit_price", 1e13}}})}}},
      {"2025-06-02",
       {{"subtotal", 1e6},
        {"total_vat", 2.1e5},
        {"total_amount", 1.21e6},
        {"items", json::array({{{"quantity", 2}, {"unit_price", 5e5}, {"vat_rate", 21}}})}}},
  };
  for (const Row& row : rows) add_invoice(row.date, row.data, "B1", row.type, row.annulled);
  exec("UPDATE invoices SET store_id = 'S2' WHERE issue_date = '2025-01-31'");
  add_spending("2025-01-20", {{"base", 100}, {"vat_amount", 21}, {"total", 121}});
  add_spending(
      "2025-02-20",
      {{"base", 40.1}, {"vat_amount", 8.42}, {"total", 48.52}, {"vat_deductible_pct", 50}});
  add_spending("2025-02-21", {{"base", 200},
                              {"vat_regime", "intra_eu_goods"},
                              {"self_assessed_vat", 42},
                              {"vat_deductible_pct", 50}});
  // Inserted with SQL because 31 February is not a date. Like 30 February among the invoices, it
  // lies in the year and in no month.
  exec(
      "INSERT INTO spendings (supplier_name, issue_date, base, vat_amount, total) VALUES "
      "('Proveedor', '2025-02-31', 9.99, 2.1, 12.09)");
  // Breakdowns that do not read as JSON, or hold a row that is no map, are stored all the same.
  for (const char* breakdown : {"'not json'", "'[\"x\", 3]'", "''", "'{\"amount\": 1}'"}) {
    exec(std::string("INSERT INTO spendings (supplier_name, issue_date, base, vat_amount, total, "
                     "tax_breakdown) VALUES ('Proveedor', '2025-03-07', 1.5, 0.32, 1.82, ") +
         breakdown + ")");
  }

  // Thirteen answers: month 0 for the whole year and then the twelve months. An index into the
  // result is therefore the month number, as the checks below use it.
  const auto answers = [&] {
    std::vector<json> out;
    for (int month = 0; month <= 12; ++month) {
      out.push_back(reports_->get_profit_and_loss(2025, month));
    }
    return out;
  };
  // The answers from the kept figures, checked against those from the rows; the figures are
  // then counted again and read, so that the next write finds them kept.
  const auto kept_as_rows = [&](const std::string& when) {
    const std::vector<json> kept = answers();
    // A row with odd_values other than 0 does not answer, so marking each of them sends the same
    // questions to the invoices and spendings. The stale mark afterwards makes the next read count
    // again, which also clears the marks set here.
    exec("UPDATE invoice_period_figures SET odd_values = 1 WHERE kind LIKE 'pl_%'");
    EXPECT_EQ(answers(), kept) << when;
    exec("UPDATE invoice_period_figures SET stale = 1 WHERE kind LIKE 'pl_%'");
    answers();
    return kept;
  };
  // The invoice of lines alone, the line out of range, the total in text and the breakdown row
  // that is no map leave their periods to the rows.
  EXPECT_EQ(conn()
                .execute("SELECT kind, period FROM invoice_period_figures WHERE kind LIKE "
                         "'pl_%' AND odd_values != 0 ORDER BY kind, period")
                .rows,
            (std::vector<json>{{"pl_income", "M4"},
                               {"pl_income", "M5"},
                               {"pl_income", "Y"},
                               {"pl_income_total", "M12"},
                               {"pl_income_total", "Y"},
                               {"pl_spent", "M3"},
                               {"pl_spent", "Y"}}));
  const std::vector<json> kept = kept_as_rows("as stored");
  // 30 February lies in the year but in no month: its first ten characters come after the
  // 28th and before 1 March.
  EXPECT_EQ(kept[2]["income"]["count"], 2);
  EXPECT_EQ(kept[2]["income"]["base"], -40.25);
  EXPECT_EQ(kept[3]["income"]["count"], 2);
  // Fourteen rows less the annulled one, the ANUL record, the seed row and the one whose line is
  // out of range. 30 February counts here, and so does the invoice with its total in text.
  EXPECT_EQ(kept[0]["income"]["count"], 10);
  EXPECT_EQ(kept[5]["warnings"].size(), 1u);  // the line out of range
  EXPECT_EQ(kept[6]["income"]["base"], 1e6);
  // Half of 8.42. The other spending of February has self-assessed VAT only, which is not part of
  // this figure.
  EXPECT_EQ(kept[2]["spending"]["input_vat_deductible"], 4.21);

  // Writes to rows already counted: changed amounts, an annulment, a move to another month, a move
  // to 31 June, which no month holds, removals, and a new deductible share.
  const std::vector<std::string> writes = {
      "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.subtotal', 99.99) WHERE "
      "issue_date = '2025-01-10'",
      "UPDATE invoices SET annulled = 1 WHERE issue_date = '2025-02-14'",
      "UPDATE invoices SET issue_date = '2025-05-05' WHERE issue_date = '2025-01-31'",
      "UPDATE invoices SET issue_date = '2025-06-31' WHERE issue_date = '2025-03-01'",
      "DELETE FROM invoices WHERE issue_date = '2025-02-03'",
      "UPDATE spendings SET vat_deductible_pct = 25 WHERE issue_date = '2025-02-20'",
      "DELETE FROM spendings WHERE issue_date = '2025-01-20'",
  };
  for (const std::string& write : writes) {
    exec(write);
    kept_as_rows(write);
  }

  // A deductible half cent to round: its periods are read from the rows.
  add_spending(
      "2025-02-22",
      {{"base", 10.01}, {"vat_amount", 10.01}, {"total", 20.02}, {"vat_deductible_pct", 50}});
  EXPECT_GT(value("SELECT COUNT(*) FROM invoice_period_figures WHERE kind = 'pl_deductible' AND "
                  "odd_values != 0"),
            0);
  kept_as_rows("a half cent");
}

// Invoices stored as issuing stores them (dated with the time of the issue, or back-dated to
// midnight), annulled and purged, and spendings saved: the profit and loss answers from its
// kept sums what adding the rows answers; each write moves only its own row's periods, leaves
// none stale, and the kept figures stay what counting every period again gives.
TEST_F(ReportsTest, KeptProfitAndLossFollowsTheStoresOwnWrites) {
  int number = 0;
  // Stores through save_invoice with a date of the model's own type, so the text in the column has
  // the form that real invoices have. The hash and the number come from one counter and stay
  // distinct.
  const auto issue = [&](utils::DateTime issued, double price, const std::string& type = "F1") {
    models::InvoiceFields fields;
    fields.invoice_series = "A";
    fields.invoice_number = std::to_string(++number);
    fields.issuer = {.name = "Emisor", .nif = "B1"};
    fields.recipient = models::RecipientFields{.name = "Cliente", .nif = "12345678Z"};
    fields.invoice_type = type;
    fields.issue_date = issued;
    fields.items.push_back(models::InvoiceItem(
        {.description = "Servicio", .quantity = 1, .unit_price = price, .vat_rate = 21.0}));
    return shared_->save_invoice(models::Invoice(fields), "H" + std::to_string(number));
  };
  // Reads the state of each row along with its count and sums, in a fixed order, so two readings
  // can be compared directly as lists.
  const auto kept_table = [&] {
    return conn()
        .execute(
            "SELECT kind, store_key, year, period, stale, row_count, odd_values, n1, a1, r1, i1, "
            "n2, a2, r2, i2, n3, a3, r3, i3 FROM invoice_period_figures WHERE kind LIKE 'pl_%' "
            "ORDER BY kind, store_key, year, period")
        .rows;
  };
  // The year and period of every kept row that differs between two states of the table.
  const auto moved = [](const std::vector<json>& before, const std::vector<json>& after) {
    std::set<std::string> periods;
    auto key = [](const json& row) {
      return row[2].get<std::string>() + "/" + row[3].get<std::string>();
    };
    for (const json& row : before) {
      if (std::find(after.begin(), after.end(), row) == after.end()) periods.insert(key(row));
    }
    for (const json& row : after) {
      if (std::find(before.begin(), before.end(), row) == before.end()) periods.insert(key(row));
    }
    return periods;
  };
  const auto answers = [&](int year) {
    std::vector<json> out;
    for (int month = 0; month <= 12; ++month) {
      out.push_back(reports_->get_profit_and_loss(year, month));
    }
    return out;
  };
  // The stale mark makes each of these reads count its period again from the rows. Two years are
  // read because one step issues an invoice in 2026.
  const auto count_again = [&] {
    exec("UPDATE invoice_period_figures SET stale = 1 WHERE kind LIKE 'pl_%'");
    shared_->with_connection([](utils::sqlite::Connection& c) {
      for (const int year : {2025, 2026}) {
        for (int month = 0; month <= 12; ++month)
          storage_rows::kept_profit_and_loss(c, year, month);
      }
    });
  };
  int64_t first = 0;
  int64_t midnight = 0;
  using Periods = std::set<std::string>;
  struct Step {
    std::string name;
    std::function<void()> write;
    Periods periods;  // those the write moves
    bool kept;        // 2025 answered from the kept sums
  };
  // The steps share one store and follow each other; the one with a zone comes last because it
  // takes the whole of 2025 away from the kept sums.
  const std::vector<Step> steps = {
      {"dated with the time of its issue",
       [&] {
         first = issue({2025, 3, 5, 11, 1, 20, 886796}, 100.0);
       },
       {"2025/M3", "2025/Y"},
       true},
      {"back-dated to midnight",
       [&] {
         midnight = issue({2025, 1, 3, 0, 0, 0, 0}, 40.5);
       },
       {"2025/M1", "2025/Y"},
       true},
      {"on the last second of a month",
       [&] {
         // The fraction .998765 is still short of the point where milliseconds round up to the
         // next day, so the invoice stays in April.
         issue({2025, 4, 30, 23, 59, 59, 998765}, 12.25);
       },
       {"2025/M4", "2025/Y"},
       true},
      {"a rectification",
       [&] {
         issue({2025, 3, 20, 9, 30, 0, 5}, -10.0, "R1");
       },
       {"2025/M3", "2025/Y"},
       true},
      {"annulled", [&] { ASSERT_TRUE(shared_->set_annulled(first)); }, {"2025/M3", "2025/Y"}, true},
      {"its annulment record",
       [&] {
         // An annulment record is an invoice row of type ANUL. It is no income, so no period moves
         // and the row stays out of the sums.
         issue({2025, 3, 21, 8, 0, 0, 0}, 100.0, "ANUL");
       },
       {},
       true},
      {"a spending",
       [&] {
         shared_->save_spending({{"supplier_name", "Proveedor"},
                                 {"issue_date", "2025-01-20"},
                                 {"base", 30.0},
                                 {"vat_amount", 6.3},
                                 {"total", 36.3}});
       },
       {"2025/M1", "2025/Y"},
       true},
      // As the split of the database removes the rows of a closed year.
      {"purged",
       [&] { exec("DELETE FROM invoices WHERE id = ?", {midnight}); },
       {"2025/M1", "2025/Y"},
       true},
      // Within a millisecond of the new year: left to the rows, whatever strftime makes of it.
      {"on the last moment of a year",
       [&] {
         // .9996 rounds up to the next second in milliseconds, which would be 2027. Its date is
         // left to the rows, so no kept period moves, and 2025 still answers from its sums.
         issue({2026, 12, 31, 23, 59, 59, 999600}, 7.0);
       },
       {},
       true},
      {"with the zone of its time",
       [&] {
         // The last field is the offset in seconds, two hours behind UTC. 23:30 there is already 1
         // July in UTC, so the ten characters of the date do not settle the month, and the year
         // goes to the rows.
         issue({2025, 6, 30, 23, 30, 0, 0, -7200}, 9.0);
       },
       {},
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::vector<json> before = kept_table();
    step.write();
    const std::vector<json> after = kept_table();
    // The kept rows must change by the write itself: the table is read again before a report could
    // have counted anything anew.
    EXPECT_EQ(moved(before, after), step.periods);
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_period_figures WHERE kind LIKE 'pl_%' AND stale "
                    "!= 0"),
              0);
    shared_->with_connection([&](utils::sqlite::Connection& c) {
      EXPECT_EQ(!storage_rows::rows_of_no_plain_day(c, "2025-01-01", "2025-12-31"), step.kept);
    });
    for (const int year : {2025, 2026}) {
      const std::vector<json> kept = answers(year);
      // The mark is added and then taken off again, not set, so a row that was odd for a reason of
      // its own keeps its value and the table can be compared with its state before.
      exec("UPDATE invoice_period_figures SET odd_values = odd_values + 1 WHERE kind LIKE 'pl_%'");
      EXPECT_EQ(answers(year), kept) << year;
      exec("UPDATE invoice_period_figures SET odd_values = odd_values - 1 WHERE kind LIKE 'pl_%'");
    }
    count_again();
    // Counting from nothing must give the same rows as following the writes one by one; a sum that
    // drifted by a cent would show here even if the reports still agreed.
    EXPECT_EQ(kept_table(), after);
  }
  // In March the first invoice is annulled and its ANUL record does not count, which leaves the
  // rectification of -10.
  EXPECT_EQ(reports_->get_profit_and_loss(2025, 3)["income"]["count"], 1);
  EXPECT_EQ(reports_->get_profit_and_loss(2025, 3)["income"]["base"], -10.0);
  EXPECT_EQ(reports_->get_profit_and_loss(2025, 0)["spending"]["count"], 1);
}

// Which issue dates the kept sums count (a day, alone or with a time of that day as issuing
// writes it), and which they leave to the rows, each answering as the rows do; a store whose
// sums were kept before they counted days with a time counts them once at its next start.
TEST_F(ReportsTest, IssueDatesTheKeptSumsCount) {
  struct Case {
    std::string date;
    bool kept;
  };
  // The pairs mark the edges: .998 is still the same day and .9996 no longer is; seconds are
  // required, a point needs digits after it, nothing may follow, and the day must exist, 29
  // February in 2024 but not in 2025. One case has the letter O in place of a zero.
  const std::vector<Case> cases = {
      {"2025-03-05", true},
      {"2025-03-05T11:01:20.886796", true},
      {"2025-01-03T00:00:00", true},
      {"2025-03-05 10:15:00", true},
      {"2024-02-29T12:00:00", true},
      {"2025-12-31T23:59:59.998", true},
      {"2025-12-31T23:59:59.9996", false},
      {"2025-12-31T24:00:00", false},
      {"2025-06-30T23:30:00-02:00", false},
      {"2025-03-05T10:00:00Z", false},
      {"2025-03-05T10:00", false},
      {"2025-03-05T10:00:00.", false},
      {"2025-03-05T10:00:00.5x", false},
      {"2025-03-05T1O:00:00", false},
      {"2025-02-29T10:00:00", false},
      {"2025-03-05x", false},
  };
  const json data = {{"subtotal", 10.0}, {"total_vat", 2.1}, {"total_amount", 12.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    add_invoice(c.date, data);
    // Year and month come from the first characters, which each of the cases has in this form, the
    // refused ones included.
    const int year = std::stoi(c.date.substr(0, 4));
    const int month = std::stoi(c.date.substr(5, 2));
    shared_->with_connection([&](utils::sqlite::Connection& conn) {
      // The ten characters of the date serve as both ends of the range, so the question is about
      // this one invoice.
      EXPECT_EQ(
          storage_rows::rows_of_no_plain_day(conn, c.date.substr(0, 10), c.date.substr(0, 10)),
          !c.kept);
      if (c.kept) {
        EXPECT_EQ(storage_rows::kept_profit_and_loss(conn, year, month)->income_count, 1);
      }
    });
    for (const int period : {0, month}) {
      const json kept = reports_->get_profit_and_loss(year, period);
      exec("UPDATE invoice_period_figures SET odd_values = odd_values + 1 WHERE kind LIKE 'pl_%'");
      EXPECT_EQ(reports_->get_profit_and_loss(year, period), kept) << period;
      exec("UPDATE invoice_period_figures SET odd_values = odd_values - 1 WHERE kind LIKE 'pl_%'");
    }
    // Kept or not, the invoice must count in its year; the refused dates change who answers and
    // not the answer.
    EXPECT_EQ(reports_->get_profit_and_loss(year, 0)["income"]["count"], 1);
    exec("DELETE FROM invoices");
  }

  // A store of before: days with a time left out of its kept sums.
  add_invoice("2025-03-05T11:01:20.886796", data);
  // Without the figures and without the record of the step, the store looks like one that has not
  // gone through it. Opening a second service on the same file runs the step.
  exec("DELETE FROM invoice_period_figures WHERE kind LIKE 'pl_income%'");
  exec("DELETE FROM schema_steps WHERE name = 'profit_and_loss_day_times'");
  StorageService restarted(db_file());
  restarted.with_connection([](utils::sqlite::Connection& conn) {
    // The kept sums are whole cents, so the base of 10.00 reads as 1000. Sums of integers do not
    // drift the way sums of doubles do.
    EXPECT_EQ(storage_rows::kept_profit_and_loss(conn, 2025, 3)->income_base, 1000);
  });
}

// Stored rows edited in place (a date moved across a year, a store given or changed, a type or
// an annulment changed and changed back, a spending moved and removed) and a write rolled back:
// the kept sums answer what the rows answer, per store too, and stay what counting every period
// again gives.
TEST_F(ReportsTest, KeptProfitAndLossFollowsRowsEditedInPlace) {
  const json data = {{"subtotal", 100.0}, {"total_vat", 21.0}, {"total_amount", 121.0}};
  // Six hours apart and on either side of the new year, so a mistake in the year of a date shows
  // in both years at once.
  add_invoice("2025-12-31T18:00:00", data);
  add_invoice("2026-01-01T00:00:00", data);
  const int64_t first = value("SELECT MIN(id) FROM invoices").get<int64_t>();
  const int64_t spending = shared_->save_spending({{"supplier_name", "Proveedor"},
                                                   {"issue_date", "2025-12-30"},
                                                   {"base", 30.0},
                                                   {"vat_amount", 6.3},
                                                   {"total", 36.3}});
  // Rows that are empty and stale are skipped: they hold no figure, and whether they exist depends
  // on which periods were read or touched before.
  const auto kept_table = [&] {
    return conn()
        .execute(
            "SELECT kind, store_key, year, period, row_count, odd_values, i1, i2, i3 FROM "
            "invoice_period_figures WHERE kind LIKE 'pl_%' AND (row_count != 0 OR stale = 0) "
            "ORDER BY kind, store_key, year, period")
        .rows;
  };
  const std::vector<const storage_schema::PeriodFigures*> kinds = {
      &storage_schema::PL_INCOME_FIGURES, &storage_schema::PL_INCOME_TOTAL_FIGURES,
      &storage_schema::PL_SPENT_FIGURES, &storage_schema::PL_DEDUCTIBLE_FIGURES};
  // Asks for each kind of figure, store, year and month separately, because a profit and loss
  // without a store would not count the sums kept per store. Without a month span the whole year
  // is meant.
  const auto counted_again = [&] {
    exec("UPDATE invoice_period_figures SET stale = 1 WHERE kind LIKE 'pl_%'");
    shared_->with_connection([&](utils::sqlite::Connection& c) {
      for (const storage_schema::PeriodFigures* kind : kinds) {
        for (const std::string store : {"", "S1", "S2"}) {
          for (const std::string year : {"2025", "2026"}) {
            storage_rows::kept_period_sums(c, *kind, year, std::nullopt, store);
            for (int m = 1; m <= 12; ++m) {
              storage_rows::kept_period_sums(c, *kind, year, storage_rows::MonthSpan{m, m}, store);
            }
          }
        }
      }
    });
    return kept_table();
  };
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  // Moves there and back again are included on purpose: a row has to be taken out of its old year
  // or store and added to the new one, and a return must leave no remainder behind.
  const std::vector<Step> steps = {
      {"moved into the next year",
       [&] {
         exec(set_date, {"2026-01-02T09:00:00", first});
       }},
      {"given a store", [&] { exec("UPDATE invoices SET store_id = 'S1' WHERE id = ?", {first}); }},
      {"moved to another store",
       [&] { exec("UPDATE invoices SET store_id = 'S2' WHERE id = ?", {first}); }},
      {"moved back a year",
       [&] {
         exec(set_date, {"2025-12-31T23:00:00", first});
       }},
      {"annulled", [&] { exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {first}); }},
      {"no more annulled", [&] { exec("UPDATE invoices SET annulled = 0 WHERE id = ?", {first}); }},
      {"made a rectification",
       [&] { exec("UPDATE invoices SET invoice_type = 'R4' WHERE id = ?", {first}); }},
      {"its amounts changed",
       [&] {
         exec(
             "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.subtotal', -40.0) "
             "WHERE id = ?",
             {first});
       }},
      {"a date the sums leave to the rows",
       [&] {
         // 2026 has no 29 February, so the row leaves the kept sums, and it must come back with
         // the next step.
         exec(set_date, {"2026-02-29T10:00:00", first});
       }},
      {"a day again",
       [&] {
         exec(set_date, {"2026-02-28T10:00:00", first});
       }},
      {"a write rolled back",
       [&] {
         // The update and the removal happen on another connection inside one transaction. The
         // rollback must undo the changes to the kept sums together with those to the rows.
         utils::sqlite::Connection c = conn();
         c.begin_immediate();
         c.execute(set_date, {"2025-06-01T10:00:00", first});
         c.execute("DELETE FROM spendings");
         c.rollback();
       }},
      {"a spending moved across the year",
       [&] {
         // Year and store change in a single statement, so the old and the new key differ in both
         // parts.
         exec("UPDATE spendings SET issue_date = '2026-01-05', store_id = 'S1' WHERE id = ?",
              {spending});
       }},
      {"a spending removed", [&] { ASSERT_TRUE(shared_->delete_spending(spending)); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    // Checked before the first report is read: the sums must have followed the write, not merely
    // have been marked for a later count.
    EXPECT_EQ(value("SELECT COUNT(*) FROM invoice_period_figures WHERE kind LIKE 'pl_%' AND stale "
                    "!= 0"),
              0);
    const std::vector<json> after = kept_table();
    for (const int year : {2025, 2026}) {
      for (int month = 0; month <= 12; ++month) {
        const json kept = reports_->get_profit_and_loss(year, month);
        exec(
            "UPDATE invoice_period_figures SET odd_values = odd_values + 1 WHERE kind LIKE "
            "'pl_%'");
        EXPECT_EQ(reports_->get_profit_and_loss(year, month), kept) << year << "/" << month;
        exec(
            "UPDATE invoice_period_figures SET odd_values = odd_values - 1 WHERE kind LIKE "
            "'pl_%'");
      }
    }
    EXPECT_EQ(counted_again(), after);
  }
}

TEST_F(ReportsTest, ProfitAndLossWithItsProjection) {
  // Month 13 is refused. Without a month the answer covers the year with a null month, the tax
  // rate defaults to 20, and the projection is there only when asked for.
  EXPECT_THROW(reports_->get_profit_and_loss(2025, 13), std::invalid_argument);
  const json empty = reports_->get_profit_and_loss(2025);
  EXPECT_EQ(empty["income_tax_rate"], 20.0);
  EXPECT_TRUE(empty["month"].is_null());
  EXPECT_FALSE(empty.contains("projection"));

  add_invoice("2025-05-02", {{"items", {{{"quantity", 1}, {"unit_price", 1000}, {"vat_rate", 21}}}},
                             {"subtotal", 1000.0},
                             {"total_vat", 210.0},
                             {"total_amount", 1210.0}});
  add_spending("2025-05-03", {{"base", 400}, {"vat_amount", 84}, {"total", 484}});
  add_spending("2025-06-01", {{"base", 100}});  // the month after
  struct Case {
    json rate;
    double estimate;
    double after;
  };
  // The benefit is 1000 - 400 = 600, since the spending of 1 June lies outside. 25% of it is 150,
  // and a rate in text is read as a number. A negative rate or one that is no number counts as 0,
  // so the estimate cannot add to the benefit.
  for (const Case& c : {Case{25, 150.0, 450.0}, Case{"15", 90.0, 510.0}, Case{-5, 0.0, 600.0},
                        Case{"letters", 0.0, 600.0}}) {
    const json pl = reports_->get_profit_and_loss(2025, 5, c.rate);
    EXPECT_EQ(pl["benefit_before_tax"], 600.0);
    EXPECT_EQ(pl["income_tax_estimate"], c.estimate) << c.rate;
    EXPECT_EQ(pl["benefit_after_tax"], c.after) << c.rate;
    // 210 of output VAT less 84 of input VAT, whatever the income tax rate is.
    EXPECT_EQ(pl["net_vat"], 126.0);
  }

  // One run is worth 2 * 10 + 5 = 25. A missing quantity counts as 1 in a template, whereas
  // line_net takes it as 0, and the line priced "abc" is left out.
  shared_->save_recurring_invoice({{"name", "Cuota"},
                                   {"customer_nif", "A1"},
                                   {"schedule_type", "monthly"},
                                   {"day_of_month", 15},
                                   {"next_generation_date", "2025-03-15"},
                                   {"template_data",
                                    {{"items",
                                      {{{"quantity", 2}, {"unit_price", 10}},
                                       {{"unit_price", 5}},
                                       {{"unit_price", "abc"}}}}}}});
  shared_->save_recurring_spending({{"name", "Alquiler"},
                                    {"schedule_type", "monthly"},
                                    {"day_of_month", 1},
                                    {"next_generation_date", "2025-05-01"},
                                    {"template_data", {{"base", "120.5"}}}});
  // Switched off, with a base of 1000 that would stand out if it were projected.
  shared_->save_recurring_spending({{"name", "Parado"},
                                    {"schedule_type", "monthly"},
                                    {"next_generation_date", "2025-05-01"},
                                    {"is_active", false},
                                    {"template_data", {{"base", 1000}}}});
  // The invoice falls on the 15th from March to December, ten times 25; the spending on the 1st
  // from May to December, eight times 120.50 = 964.
  EXPECT_EQ(reports_->project_recurring("2025-01-01", "2025-12-31"), (json{{"income_base", 250.0},
                                                                           {"spending_base", 964.0},
                                                                           {"income_count", 10},
                                                                           {"spending_count", 8}}));
  // Both ends of the range belong to it: a range of the single day 15 December finds one run, and
  // one that ends on 14 March finds none. An unreadable date gives zeros and does not throw.
  EXPECT_EQ(reports_->project_recurring("2025-12-15", "2025-12-15")["income_count"], 1);
  EXPECT_EQ(reports_->project_recurring("2025-01-01", "2025-03-14")["income_count"], 0);
  EXPECT_EQ(reports_->project_recurring("x", "2025-12-31")["income_base"], 0.0);
  const json projected = reports_->get_profit_and_loss(2025, 5, 20, true)["projection"];
  // The projection of the month is added to what was booked: 600 + 25 - 120.50 = 504.50, and less
  // 20% of tax that is 403.60.
  EXPECT_EQ(projected, (json{{"income_base", 25.0},
                             {"spending_base", 120.5},
                             {"income_count", 1},
                             {"spending_count", 1},
                             {"benefit_before_tax", 504.5},
                             {"benefit_after_tax", 403.6}}));
}

TEST_F(ReportsTest, AProjectionExaminesAtMostFourHundredDates) {
  const json one_unit = {{"items", {{{"unit_price", 1}}}}};
  // A daily schedule whose next date lies 1001 days before the range. Four hundred dates from
  // 2022-04-06 end on 2023-05-10, so the walk stops before it reaches 2025 and nothing is counted.
  shared_->save_recurring_invoice({{"name", "Diario atrasado"},
                                   {"customer_nif", "A1"},
                                   {"schedule_type", "custom"},
                                   {"custom_days", 1},
                                   {"next_generation_date", "2022-04-06"},
                                   {"template_data", one_unit}});
  EXPECT_EQ(reports_->project_recurring("2025-01-01", "2025-12-31")["income_count"], 0);
  shared_->save_recurring_invoice({{"name", "Diario"},
                                   {"customer_nif", "A1"},
                                   {"schedule_type", "custom"},
                                   {"custom_days", 1},
                                   {"next_generation_date", "2025-06-01"},
                                   {"template_data", one_unit}});
  // From 1 June to 31 December there are 214 days, well within the limit. The overdue schedule is
  // still stored, so the result also shows that each schedule has its own allowance and does not
  // use up that of the next.
  EXPECT_EQ(reports_->project_recurring("2025-01-01", "2025-12-31")["income_count"], 214);
}

}  // namespace
}  // namespace qv::services
