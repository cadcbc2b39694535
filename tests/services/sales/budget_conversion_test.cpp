#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "services/sales/budget_test_fixture.h"
#include "support/forked_workers.h"
#include "support/iban_cases.h"
#include "support/python_script.h"
#include "utils/money.h"
#include "utils/sqlite_db.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services::budget_test {
namespace {

class BudgetConversionTest : public BudgetTest {
 protected:
  InvoiceIdAnswer convert(int64_t id, const std::string& mode, std::optional<double> pct = {},
                          std::optional<double> amount = {}, const std::string& type = "F1") {
    return service_->convert_to_invoice(id, mode, type, pct, amount, spanish_issuer());
  }
  // Description, unit price and VAT rate of each line of the stored invoice.
  static std::vector<std::tuple<std::string, double, double>> lines_of(const json& invoice) {
    std::vector<std::tuple<std::string, double, double>> out;
    for (const json& item : invoice["items"]) {
      out.emplace_back(item["description"].get<std::string>(), item["unit_price"].get<double>(),
                       item["vat_rate"].get<double>());
    }
    return out;
  }
};

// A budget saved with an account that fails the IBAN rule keeps it, but no invoice is made
// with it; a valid one goes on the invoice in its canonical form.
TEST_F(BudgetConversionTest, TheInvoiceCarriesOnlyAnIbanThatPassesTheRule) {
  int n = 0;
  const auto budget_with = [&n](const std::string& iban) {
    models::Budget budget = budget_of({line(1000.0)}, 15.0, "B" + std::to_string(++n));
    budget.banking = models::BankingInfo{.bank_name = "Banco", .iban = iban, .swift = nullptr};
    return budget;
  };
  for (const auto& c : qv::testing::refused_ibans()) {
    const int64_t id = store_budget(budget_with(c.typed));
    const InvoiceIdAnswer refused = convert(id, "full");
    EXPECT_FALSE(refused.invoice_id) << c.name;
    EXPECT_EQ(refused.message.rfind("Invalid IBAN: ", 0), 0u) << c.name << refused.message;
    EXPECT_NE(refused.message.find(c.reason), std::string::npos) << c.name << refused.message;
    EXPECT_EQ(service_->get_budget(id)->banking->iban, c.typed) << c.name;
  }
  EXPECT_TRUE(store_->get_all_invoices(10).empty());

  const int64_t id = store_budget(budget_with("es91 2100-0418 4502 0005 1332"));
  const InvoiceIdAnswer issued = convert(id, "full");
  ASSERT_TRUE(issued.invoice_id) << issued.message;
  EXPECT_EQ(invoice_row(*issued.invoice_id)["banking"]["iban"], "ES9121000418450200051332");
}

TEST_F(BudgetConversionTest, DepositThenFinalInvoiceAddUpToTheBudget) {
  const int64_t id = store_budget(budget_of());
  const InvoiceIdAnswer initial = convert(id, "initial", 30.0);
  ASSERT_TRUE(initial.invoice_id) << initial.message;
  const json deposit = invoice_row(*initial.invoice_id);
  EXPECT_EQ(lines_of(deposit), (std::vector<std::tuple<std::string, double, double>>{
                                   {"Señal presupuesto 0000012 (30%)", 300.0, 21.0}}));
  EXPECT_EQ(deposit["description"], "Pago inicial presupuesto 0000012");
  EXPECT_DOUBLE_EQ(deposit["total_amount"].get<double>(), 318.0);
  EXPECT_EQ(deposit["invoice_series"], "F1-" + std::to_string(utils::now_local().year));
  EXPECT_EQ(service_->get_budget(id)->status, "initial_sent");

  const InvoiceIdAnswer final_ = convert(id, "final");
  ASSERT_TRUE(final_.invoice_id) << final_.message;
  const json last = invoice_row(*final_.invoice_id);
  EXPECT_EQ(lines_of(last),
            (std::vector<std::tuple<std::string, double, double>>{
                {"Servicio", 1000.0, 21.0}, {"Descuento señal (factura inicial)", -300.0, 21.0}}));
  EXPECT_DOUBLE_EQ(last["subtotal"].get<double>(), 700.0);
  EXPECT_DOUBLE_EQ(last["total_amount"].get<double>(), 742.0);
  EXPECT_EQ(last["description"], "Factura final presupuesto 0000012");

  const models::Budget after = *service_->get_budget(id);
  EXPECT_EQ(after.status, "final_sent");
  EXPECT_EQ(after.initial_invoice_id, initial.invoice_id);
  EXPECT_EQ(after.final_invoice_id, final_.invoice_id);
}

TEST_F(BudgetConversionTest, DepositLinesAcrossRatesAndFixedAmounts) {
  // 500 at 21 % and 500 at 10 %, no withholding: total 1155.00. The deposit takes the same
  // share of each rate's base, moved by a cent where that share would not total the amount.
  const auto two_rates = [] { return budget_of({line(500.0, 21.0), line(500.0, 10.0)}, 0.0); };
  struct Case {
    std::optional<double> pct, amount;
    std::string description;
    double base_21, base_10;
  };
  const Case cases[] = {
      {30.0, std::nullopt, "Señal presupuesto 0000012 (30%)", 150.0, 150.0},  // 346.50
      {std::nullopt, 100.0, "Señal presupuesto 0000012 (9%)", 43.29, 43.29},  // 8.658 %
      // 21.65 at each rate would total 50.02: 43.29 + 4.55 + 2.16 is the 50.00 asked.
      {0.0, 50.0, "Señal presupuesto 0000012 (4%)", 21.65, 21.64},
      {30.0, 50.0, "Señal presupuesto 0000012 (30%)", 150.0, 150.0},  // the percentage
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    models::Budget budget = two_rates();
    budget.series = "S" + std::to_string(&c - cases);
    const int64_t id = store_budget(budget);
    const InvoiceIdAnswer made = convert(id, "initial", c.pct, c.amount);
    ASSERT_TRUE(made.invoice_id) << made.message;
    EXPECT_EQ(lines_of(invoice_row(*made.invoice_id)),
              (std::vector<std::tuple<std::string, double, double>>{
                  {c.description, c.base_21, 21.0}, {c.description, c.base_10, 10.0}}));
    // The final invoice takes each rate's deposit base off at that rate.
    const InvoiceIdAnswer last = convert(id, "final");
    ASSERT_TRUE(last.invoice_id) << last.message;
    EXPECT_EQ(lines_of(invoice_row(*last.invoice_id)),
              (std::vector<std::tuple<std::string, double, double>>{
                  {"Servicio", 500.0, 21.0},
                  {"Servicio", 500.0, 10.0},
                  {"Descuento señal (factura inicial)", -c.base_21, 21.0},
                  {"Descuento señal (factura inicial)", -c.base_10, 10.0}}));
  }
}

// Reads the cases written by the test below and checks them with exact decimals: the deposit
// is the amount asked (a quote of one rate may lack a base that gives it: then the nearest,
// a cent away), every total is the one its lines give (each line's net and each rate's VAT
// rounded half up once), the deposit and final totals add up to the quote's exactly, or else
// to the quote's less the gap the final invoice names in its description (never more than the
// quote's), each rate's deposit base is that rate's share of the quote, and the final invoice
// takes it off within a cent.
constexpr const char* DEPOSIT_MODEL = R"PY(
import json, re, sys
from decimal import Decimal as D, ROUND_HALF_UP
CENT = D('0.01')
def dec(x): return D(repr(x)) if isinstance(x, float) else D(x)
def cents(x): return x.quantize(CENT, ROUND_HALF_UP)
def bases(items):
    out = {}
    for it in items:
        gross = dec(it['quantity']) * dec(it['unit_price'])
        b = cents(gross - gross * dec(it.get('discount', 0)) / 100)
        out[dec(it['vat_rate'])] = out.get(dec(it['vat_rate']), D(0)) + b
    return out
def total(items, irpf):
    bs = bases(items)
    base = sum(bs.values(), D(0))
    vat = sum((cents(b * r / 100) for r, b in bs.items()), D(0))
    withheld = cents(base * dec(irpf) / 100) if dec(irpf) > 0 else D(0)
    return base + vat - withheld
def named_gap(description):
    found = re.search(r'señal \+ factura final = total ([+-]) (\d+\.\d\d) por redondeo',
                      description)
    if not found: return D(0)
    return D(found.group(2)) * (1 if found.group(1) == '-' else -1)
failures, gaps = [], 0
cases = json.load(open(sys.argv[1]))
for n, c in enumerate(cases):
    q, dep, fin = c['quote'], c['deposit'], c['final']
    why = []
    qb = bases(q['items'])
    gap = named_gap(fin['description'])
    gaps += gap != 0
    if gap < 0: why.append('over')
    if dec(dep['total']) + dec(fin['total']) + gap != dec(q['total']): why.append('sum')
    off = abs(cents(dec(dep['total'])) - cents(dec(c['requested'])))
    if off > (CENT if len(qb) == 1 else 0): why.append('deposit')
    for doc in (q, dep, fin):
        if total(doc['items'], q['irpf']) != cents(dec(doc['total'])): why.append('total')
    db = bases(dep['items'])
    taken = bases(fin['items'][len(q['items']):])
    share = dec(c['requested']) / dec(q['total'])
    for r, b in db.items():
        if r not in qb: why.append('rate')
        elif abs(b - qb[r] * share) > D('0.5'): why.append('share')
        if abs(taken.get(r, D(0)) + b) > CENT: why.append('deduction')
    if set(taken) != set(db) or set(db) != {r for r, b in qb.items() if abs(b) >= CENT / 2}:
        why.append('rates')
    if why: failures.append({'case': n, 'why': why})
print(json.dumps({'checked': len(cases), 'failures': failures, 'gaps': gaps}))
)PY";

TEST_F(BudgetConversionTest, DepositAndFinalAddUpToRandomMixedRateQuotesToTheCent) {
  constexpr int QUOTES = 100;
  std::mt19937 random(61);
  const auto pick = [&](uint32_t n) { return static_cast<int>(random() % n); };
  const double rates[] = {21.0, 10.0, 4.0, 5.0};
  const double withholdings[] = {0.0, 0.0, 7.0, 15.0, 19.0};
  json cases = json::array();
  for (int n = 0; n < QUOTES; ++n) {
    std::vector<models::InvoiceItem> items;
    for (int i = 0, lines = 1 + pick(6); i < lines; ++i) {
      const double price =
          pick(3) == 0 ? (1 + pick(50000000)) / 10000.0 : (1 + pick(500000)) / 100.0;
      const models::Number quantity =
          pick(2) == 0 ? models::Number(1 + pick(10)) : models::Number(0.5 + pick(20) / 2.0);
      items.push_back(line(price, rates[pick(4)], pick(4) == 0 ? 12.5 : 0.0, quantity));
    }
    const int64_t id =
        store_budget(budget_of(items, withholdings[pick(5)], std::to_string(1000 + n)));
    const json quote = store_->get_budget(id);
    const double quote_total = quote["total_amount"].get<double>();
    const double pct = 5 + pick(90);
    const bool fixed = pick(3) == 0;
    const double requested =
        utils::round_cents(utils::Decimal::from_double(quote_total) *
                           utils::Decimal::from_double(pct) / utils::Decimal(100))
            .to_double();
    const InvoiceIdAnswer deposit =
        fixed ? convert(id, "initial", std::nullopt, requested) : convert(id, "initial", pct);
    ASSERT_TRUE(deposit.invoice_id) << deposit.message;
    const InvoiceIdAnswer final_ = convert(id, "final");
    ASSERT_TRUE(final_.invoice_id) << final_.message;
    const json dep = invoice_row(*deposit.invoice_id);
    const json fin = invoice_row(*final_.invoice_id);
    cases.push_back(
        {{"requested", requested},
         {"quote",
          {{"items", quote["items"]}, {"total", quote_total}, {"irpf", quote["irpf_rate"]}}},
         {"deposit", {{"items", dep["items"]}, {"total", dep["total_amount"]}}},
         {"final",
          {{"items", fin["items"]},
           {"total", fin["total_amount"]},
           {"description", fin["description"]}}}});
  }
  const fs::path file = root() / "deposit_cases.json";
  qv::testing::write_file(file, cases.dump());
  const json checked = qv::testing::run_python_script(root(), DEPOSIT_MODEL, {file.string()});
  EXPECT_EQ(checked["checked"], QUOTES);
  EXPECT_EQ(checked["failures"], json::array()) << checked["failures"].dump();
  // Most finals settle the quote with bases in cents; a gap is named only where none does.
  EXPECT_LT(checked["gaps"].get<int>(), QUOTES / 10) << checked.dump();
}

// A customer under the equivalence surcharge: the quote of 100.00 at 21 % is billed as 126.20,
// and each of its invoices carries the surcharge row. The deposit totals the amount asked, as
// an amount or as a share of 126.20, and the final invoice the rest.
TEST_F(BudgetConversionTest, ADepositOnASurchargeQuoteTotalsTheAmountAskedWithItsSurcharge) {
  store_->save_customer({.nif = CUSTOMER_NIF, .name = "Tienda", .recargo_equivalencia = true});
  struct Case {
    std::optional<double> pct, amount;
  };
  const Case cases[] = {{std::nullopt, 63.10}, {50.0, std::nullopt}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++n);
    const int64_t id = store_budget(budget_of({line(100.0)}, 0.0, "RE" + std::to_string(n)));
    const InvoiceIdAnswer made = convert(id, "initial", c.pct, c.amount);
    ASSERT_TRUE(made.invoice_id) << made.message;
    const json deposit = invoice_row(*made.invoice_id);
    EXPECT_DOUBLE_EQ(deposit["total_amount"].get<double>(), 63.10);
    EXPECT_DOUBLE_EQ(deposit["total_recargo"].get<double>(), 2.60);
    ASSERT_EQ(deposit["items"].size(), 1u);
    EXPECT_DOUBLE_EQ(deposit["items"][0]["unit_price"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(deposit["items"][0]["recargo_rate"].get<double>(), 5.2);

    const InvoiceIdAnswer last = convert(id, "final");
    ASSERT_TRUE(last.invoice_id) << last.message;
    const json final_ = invoice_row(*last.invoice_id);
    EXPECT_DOUBLE_EQ(final_["total_amount"].get<double>(), 63.10);
    EXPECT_DOUBLE_EQ(final_["total_recargo"].get<double>(), 2.60);
    EXPECT_EQ(final_["description"], "Factura final presupuesto RE" + std::to_string(n));
  }
}

// Half of a quote of one rate. 1.01 at 21 % is 1.22: the deposit of 0.61 is 0.50 of base, and
// the final takes 0.51 off, since 0.51 of base would total 0.62. 1.00 at 21 % is 1.21: the
// deposit of 0.61 is 0.50 of base again, but no base totals the rest of 0.60 (0.49 gives 0.59,
// 0.50 gives 0.61), so the final takes 0.51 off, billing no more than the quote, and names the
// cent it falls short by.
TEST_F(BudgetConversionTest, TheFinalSettlesTheQuoteOrNamesTheGap) {
  struct Case {
    double price;
    double taken_off;
    double total;
    const char* named;
  };
  const Case cases[] = {
      {1.01, 0.51, 0.61, ""},
      {1.00, 0.51, 0.59, " (señal + factura final = total - 0.01 por redondeo)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    const std::string number = "G" + std::to_string(&c - cases);
    const int64_t id = store_budget(budget_of({line(c.price)}, 0.0, number));
    const InvoiceIdAnswer deposit = convert(id, "initial", 50.0);
    ASSERT_TRUE(deposit.invoice_id) << deposit.message;
    EXPECT_EQ(lines_of(invoice_row(*deposit.invoice_id)),
              (std::vector<std::tuple<std::string, double, double>>{
                  {"Señal presupuesto " + number + " (50%)", 0.50, 21.0}}));
    EXPECT_DOUBLE_EQ(invoice_row(*deposit.invoice_id)["total_amount"].get<double>(), 0.61);
    const InvoiceIdAnswer last = convert(id, "final");
    ASSERT_TRUE(last.invoice_id) << last.message;
    const json final_ = invoice_row(*last.invoice_id);
    EXPECT_EQ(lines_of(final_), (std::vector<std::tuple<std::string, double, double>>{
                                    {"Servicio", c.price, 21.0},
                                    {"Descuento señal (factura inicial)", -c.taken_off, 21.0}}));
    EXPECT_DOUBLE_EQ(final_["total_amount"].get<double>(), c.total);
    EXPECT_EQ(final_["description"], "Factura final presupuesto " + number + c.named);
  }
}

// The decimal model's total of each invoice: its stored lines, or the quote's lines at the
// surcharge the customer has now.
json model_totals(const fs::path& folder, const std::vector<json>& invoices) {
  json book = json::array();
  for (const json& invoice : invoices) {
    json lines = json::array();
    for (const json& item : invoice["items"]) {
      lines.push_back({{"quantity", item["quantity"]},
                       {"unit_price", item["unit_price"]},
                       {"vat_rate", item["vat_rate"]},
                       {"operation_type", item.value("operation_type", "S1")},
                       {"regime", item.value("regime_code", "01")},
                       {"discount", item.value("discount", 0.0)},
                       {"recargo_rate", item.value("recargo_rate", 0.0)}});
    }
    book.push_back({{"lines", lines}, {"irpf_rate", invoice.value("irpf_rate", 0.0)}});
  }
  const fs::path file = folder / "book.json";
  qv::testing::write_file(file, book.dump());
  const json figures = qv::testing::run_python_script(
      folder,
      qv::testing::read_file(qv::testing::source_dir() + "/tests/support/invoice_figures_model.py"),
      {"figures", file.string()});
  json totals = json::array();
  for (const json& one : figures) totals.push_back(one["total"]);
  return totals;
}

// A deposit of 50 % of 1 x 100.00 at 21 % (60.50), then something happens to the deposit or
// the customer, then the final: it bills the quote as the customer is billed now less what the
// deposit still bills, by the deposit's own rate rows, and names no rounding.
// What the deposit still bills is its amount and every correction in its chain of
// rectificatives, however deep, against the decimal model: a rectificative of its rectificative
// bills it again, and one typed naming it in lower case and with spaces is one of its own.
TEST_F(BudgetConversionTest, TheFinalTakesOffWhatTheDepositStillBills) {
  using Made = std::vector<int64_t>;
  const auto rectify = [&](int64_t id) {
    const json made = invoices_->create_rectificative(id, "R1", models::SystemInfo{});
    EXPECT_EQ(made["success"], true) << made.dump();
    return made.value("invoice_id", int64_t{0});
  };
  struct Case {
    const char* what;
    std::function<Made(int64_t deposit)> then;  // the rectificatives made
    bool surcharge = false;   // the customer is under the surcharge when the final is made
    double deducted = -50.0;  // the base the final takes off; 0 for none
  };
  const Case cases[] = {
      {"nothing", [](int64_t) { return Made{}; }},
      {"the customer given the surcharge",
       [&](int64_t) {
         store_->save_customer(
             {.nif = CUSTOMER_NIF, .name = "Cliente Peñalara", .recargo_equivalencia = true});
         return Made{};
       },
       true},
      {"the deposit annulled",
       [&](int64_t deposit) {
         EXPECT_EQ(invoices_->annul_invoice(deposit, models::SystemInfo{})["success"], true);
         return Made{};
       },
       false, 0},
      {"the deposit rectified", [&](int64_t deposit) { return Made{rectify(deposit)}; }, false, 0},
      {"the deposit rectified, then its rectificative rectified",
       [&](int64_t deposit) {
         const int64_t r1 = rectify(deposit);
         return Made{r1, rectify(r1)};
       }},
      {"a rectificative naming the deposit in lower case with spaces",
       [&](int64_t deposit) {
         const json row = invoice_row(deposit);
         models::Invoice typed = models::Invoice::from_dict(row);
         typed.invoice_type = "R1";
         typed.invoice_series = "R1-T";
         typed.invoice_number.clear();
         typed.items = {line(-10.0)};
         typed.original_invoice_series.clear();
         typed.original_invoice_number =
             " " + utils::lower(row["full_invoice_number"].get<std::string>()) + " ";
         typed.original_invoice_date = "2026-03-14";
         typed.rectification_reason = "02";
         const CreateInvoiceResult made =
             invoices_->create_invoice(typed, models::SystemInfo{}, "es", false, false, false);
         EXPECT_TRUE(made.success) << made.message;
         return Made{typed.db_id.value_or(0)};
       },
       false, -40.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_->save_customer(
        {.nif = CUSTOMER_NIF, .name = "Cliente Peñalara", .recargo_equivalencia = false});
    const std::string number = "D" + std::to_string(&c - cases);
    const int64_t id = store_budget(budget_of({line(100.0)}, 0.0, number));
    const InvoiceIdAnswer deposit = convert(id, "initial", 50.0);
    ASSERT_TRUE(deposit.invoice_id) << deposit.message;
    const Made rectificatives = c.then(*deposit.invoice_id);
    const InvoiceIdAnswer last = convert(id, "final");
    ASSERT_TRUE(last.invoice_id) << last.message;

    json quote = store_->get_budget(id);
    if (c.surcharge) {
      for (json& item : quote["items"]) item["recargo_rate"] = 5.2;
    }
    std::vector<json> book = {quote, invoice_row(*deposit.invoice_id),
                              invoice_row(*last.invoice_id)};
    for (const int64_t made : rectificatives) book.push_back(invoice_row(made));
    const json totals = model_totals(root(), book);
    const auto cents = [](const json& text) {
      return *utils::Decimal::parse(text.get<std::string>());
    };
    // What the deposit still bills, by the model: nothing once annulled.
    utils::Decimal billed;
    if (!invoice_row(*deposit.invoice_id)["annulled"].get<bool>()) {
      billed = cents(totals[1]);
      for (std::size_t i = 3; i < book.size(); ++i) billed += cents(totals[i]);
    }
    const json final_ = book[2];
    EXPECT_EQ(cents(totals[2]), cents(totals[0]) - billed);
    EXPECT_EQ(utils::Decimal::from_double(final_["total_amount"].get<double>()), cents(totals[2]));
    EXPECT_EQ(final_["description"], "Factura final presupuesto " + number);
    if (c.deducted == 0) {
      EXPECT_EQ(final_["items"].size(), 1u);
    } else {
      // The deduction is the deposit's row as it billed it, the surcharge it had or not.
      const json taken = final_["items"].back();
      EXPECT_DOUBLE_EQ(taken["unit_price"].get<double>(), c.deducted);
      EXPECT_FALSE(taken.contains("recargo_rate")) << taken.dump();
    }
  }
}

// Another program moved the deposit's row to another environment: the rectificative that
// cancelled it, left in the first, is no longer in its chain, so the deposit bills again and the
// final takes it off, as the billing rule counts it. Without the move the deposit bills nothing
// and the final bills the whole quote.
TEST_F(BudgetConversionTest, TheFinalReadsTheDepositsChainFromItsRow) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "the deposit's environment moved" : "nothing moved");
    const int64_t id = store_budget(budget_of({line(100.0)}, 0.0, moved ? "0000901" : "0000900"));
    const InvoiceIdAnswer deposit = convert(id, "initial", 50.0);
    ASSERT_TRUE(deposit.invoice_id) << deposit.message;
    const json cancelled =
        invoices_->create_rectificative(*deposit.invoice_id, "R1", models::SystemInfo{});
    ASSERT_EQ(cancelled["success"], true) << cancelled.dump();
    if (moved) {
      utils::sqlite::Connection other = utils::sqlite::Connection::open(store_->db_path());
      other.execute("UPDATE invoices SET environment = environment || '_moved' WHERE id = ?",
                    {*deposit.invoice_id});
      other.commit();
    }
    const InvoiceIdAnswer last = convert(id, "final");
    ASSERT_TRUE(last.invoice_id) << last.message;
    EXPECT_DOUBLE_EQ(invoice_row(*last.invoice_id)["total_amount"].get<double>(),
                     moved ? 60.5 : 121.0);
  }
}

// A quote whose deposit still bills is finished only by its final invoice: a full conversion is
// refused naming the deposit, and is taken again once the deposit bills nothing.
TEST_F(BudgetConversionTest, AFullConversionAfterADepositIsRefusedNamingIt) {
  const int64_t id = store_budget(budget_of({line(100.0)}, 0.0, "0000800"));
  const InvoiceIdAnswer deposit = convert(id, "initial", std::nullopt, 12.10);
  ASSERT_TRUE(deposit.invoice_id) << deposit.message;
  const std::string number = invoice_row(*deposit.invoice_id)["full_invoice_number"];
  const std::size_t issued = rendered_->size();
  const InvoiceIdAnswer full = convert(id, "full");
  EXPECT_FALSE(full.invoice_id);
  EXPECT_EQ(full.message, "The deposit invoice " + number +
                              " still bills 12.10: finish the budget with its final invoice "
                              "(mode='final')");
  EXPECT_EQ(rendered_->size(), issued);
  EXPECT_EQ(service_->get_budget(id)->status, "initial_sent");

  ASSERT_EQ(invoices_->annul_invoice(*deposit.invoice_id, models::SystemInfo{})["success"], true);
  const InvoiceIdAnswer after = convert(id, "full");
  ASSERT_TRUE(after.invoice_id) << after.message;
  EXPECT_DOUBLE_EQ(invoice_row(*after.invoice_id)["total_amount"].get<double>(), 121.0);
}

// Deposit and full conversion of the same quotes from two processes at once: each quote gets
// one of them, never both.
TEST_F(BudgetConversionTest, ADepositAndAFullConversionFromTwoProcessesBillTheQuoteOnce) {
  std::vector<int64_t> ids;
  for (int n = 0; n < 6; ++n) {
    ids.push_back(store_budget(budget_of({line(100.0)}, 0.0, "R" + std::to_string(n))));
  }
  qv::testing::run_forked_workers(2, 1, [&](int p, int) {
    for (const int64_t id : ids) {
      const InvoiceIdAnswer answer =
          p == 0 ? convert(id, "initial", std::nullopt, 12.10) : convert(id, "full");
      if (!answer.invoice_id && answer.message != "already_converted" &&
          !answer.message.starts_with("The deposit invoice ")) {
        throw std::runtime_error(answer.message);
      }
    }
  });
  for (const int64_t id : ids) {
    const json budget = store_->get_budget(id);
    EXPECT_NE(budget["initial_invoice_id"].is_null(), budget["final_invoice_id"].is_null())
        << budget.dump();
  }
  const json count = store_->with_connection([](utils::sqlite::Connection& conn) {
    return conn.query_value("SELECT COUNT(*) FROM invoices");
  });
  EXPECT_EQ(count, static_cast<int64_t>(ids.size()));
}

// A deposit rectified while its final is issued (after the final read it, before the final
// holds the chain lock) leaves the final refused with nothing stored: the final takes off what
// the deposit bills when it is linked, never what it billed before. Issued again, it does.
TEST_F(BudgetConversionTest, ADepositRectifiedDuringItsFinalRefusesTheFinal) {
  const int64_t id = store_budget(budget_of({line(100.0)}, 0.0, "0000820"));
  const InvoiceIdAnswer deposit = convert(id, "initial", 50.0);
  ASSERT_TRUE(deposit.invoice_id) << deposit.message;
  const std::string number = invoice_row(*deposit.invoice_id)["full_invoice_number"];
  int64_t rectificative = 0;
  InvoiceService::Options options;
  options.on_step = [&](std::string_view step, std::chrono::nanoseconds) {
    if (step != "settle" || rectificative != 0) return;
    const json made =
        invoices_->create_rectificative(*deposit.invoice_id, "R1", models::SystemInfo{});
    rectificative = made.value("invoice_id", int64_t{-1});
  };
  const auto racing = std::make_shared<InvoiceService>(store_, fs::path(), std::move(options));
  BudgetService converting(store_, documents_, nullptr, nullptr, racing);
  const std::size_t stored = store_->get_all_invoices().size();

  const InvoiceIdAnswer refused = converting.convert_to_invoice(id, "final", "F1", std::nullopt,
                                                                std::nullopt, spanish_issuer());
  ASSERT_GT(rectificative, 0);
  EXPECT_FALSE(refused.invoice_id);
  EXPECT_EQ(refused.message, "The deposit invoice " + number +
                                 " changed while its final invoice was issued: it bills 0 now, "
                                 "not the 60.50 taken off; issue the final invoice again");
  EXPECT_EQ(store_->get_all_invoices().size(), stored + 1);  // the rectificative alone
  EXPECT_TRUE(store_->get_budget(id)["final_invoice_id"].is_null());

  const InvoiceIdAnswer last = convert(id, "final");
  ASSERT_TRUE(last.invoice_id) << last.message;
  EXPECT_DOUBLE_EQ(invoice_row(*last.invoice_id)["total_amount"].get<double>(), 121.0);
}

// A final is issued by the issuer that billed the deposit, or refused naming it.
TEST_F(BudgetConversionTest, AFinalInAnotherIssuerIsRefusedNamingTheDepositsIssuer) {
  const int64_t id = store_budget(budget_of({line(100.0)}, 0.0, "0000810"));
  const InvoiceIdAnswer deposit = convert(id, "initial", 50.0);
  ASSERT_TRUE(deposit.invoice_id) << deposit.message;
  const std::string number = invoice_row(*deposit.invoice_id)["full_invoice_number"];
  const json other = {{"nif", "B76543214"}, {"name", "Otra S.L."}, {"address", "Calle 3"}};
  const StorageService::NextNumber next = store_->get_next_invoice_number(std::nullopt, "F1");
  const InvoiceIdAnswer refused =
      service_->convert_to_invoice(id, "final", "F1", std::nullopt, std::nullopt, other);
  EXPECT_FALSE(refused.invoice_id);
  EXPECT_EQ(refused.message, "The deposit invoice " + number + " was billed by " + ISSUER_NIF +
                                 ": issue the final invoice as that issuer, not as B76543214");
  EXPECT_EQ(store_->get_next_invoice_number(std::nullopt, "F1").number, next.number);
  const InvoiceIdAnswer last = convert(id, "final");
  ASSERT_TRUE(last.invoice_id) << last.message;
  EXPECT_EQ(invoice_row(*last.invoice_id)["issuer"]["nif"], ISSUER_NIF);
}

// A quote cut down below its deposit after the deposit: 1000.00 + 21 % with 605.00 invoiced,
// then written with 100.00 (by another program: the edit itself is refused): no final is
// issued, and the refusal names both.
TEST_F(BudgetConversionTest, AFinalThatWouldBillNothingIsRefused) {
  const int64_t id = store_budget(budget_of({line(1000.0)}, 0.0, "0000700"));
  const InvoiceIdAnswer deposit = convert(id, "initial", 50.0);
  ASSERT_TRUE(deposit.invoice_id) << deposit.message;
  models::Budget edited = *service_->get_budget(id);
  edited.items = {line(100.0)};
  ASSERT_FALSE(service_->create_budget(edited, id).budget);
  store_->with_connection([&](utils::sqlite::Connection& conn) {
    conn.execute("UPDATE budgets SET items_json = ?, total_amount = 121.0 WHERE id = ?",
                 {json::array({line(100.0).to_dict()}).dump(), id});
  });
  const StorageService::NextNumber next = store_->get_next_invoice_number(std::nullopt, "F1");

  const InvoiceIdAnswer last = convert(id, "final");
  EXPECT_FALSE(last.invoice_id);
  const std::string number = invoice_row(*deposit.invoice_id)["full_invoice_number"];
  EXPECT_EQ(last.message, "Nothing remains for a final invoice: the deposit invoice " + number +
                              " billed 605.00 and presupuesto 0000700 totals 121.00");
  EXPECT_EQ(store_->get_next_invoice_number(std::nullopt, "F1").number, next.number);
  EXPECT_EQ(service_->get_budget(id)->status, "initial_sent");
}

TEST_F(BudgetConversionTest, FullConversionOfAProforma) {
  models::Budget proforma = budget_of();
  proforma.doc_kind = "proforma";
  proforma.payment_method = "  04 domiciliación";
  const int64_t id = store_budget(proforma);
  const InvoiceIdAnswer full = convert(id, "full");
  ASSERT_TRUE(full.invoice_id) << full.message;
  const json invoice = invoice_row(*full.invoice_id);
  EXPECT_EQ(invoice["description"], "Factura de proforma 0000012");
  EXPECT_EQ(invoice["payment_type"], "04");
  EXPECT_DOUBLE_EQ(invoice["irpf_rate"].get<double>(), 15.0);
  EXPECT_EQ(service_->get_budget(id)->status, "converted");
}

TEST_F(BudgetConversionTest, FinalWithoutADeductionWhenTheDepositIsGoneOrHoldsNoBase) {
  const auto sql = [&](const std::string& statement, const utils::sqlite::Params& params) {
    store_->with_connection(
        [&](utils::sqlite::Connection& conn) { conn.execute(statement, params); });
  };
  const int64_t gone = store_budget(budget_of({line(1000.0)}, 15.0, "0000020"));
  sql("UPDATE budgets SET initial_invoice_id = 999999 WHERE id = ?", {gone});
  const int64_t empty = store_budget(budget_of({line(1000.0)}, 15.0, "0000021"));
  const InvoiceIdAnswer deposit = convert(empty, "initial", 30.0);
  ASSERT_TRUE(deposit.invoice_id) << deposit.message;
  sql("UPDATE invoices SET invoice_data = json_set(invoice_data, '$.subtotal', 0, '$.items', "
      "json('[]')) WHERE id = ?",
      {*deposit.invoice_id});
  for (const int64_t id : {gone, empty}) {
    const InvoiceIdAnswer final_ = convert(id, "final");
    ASSERT_TRUE(final_.invoice_id) << final_.message;
    EXPECT_EQ(invoice_row(*final_.invoice_id)["items"].size(), 1u);
  }
}

TEST_F(BudgetConversionTest, EachInvoiceOfABudgetIsIssuedOnce) {
  struct Case {
    std::vector<std::string> before;  // conversions that succeed first
    std::string mode;
    std::string refusal;
  };
  const Case cases[] = {
      {{"full"}, "full", "already_converted"},
      {{"full"}, "final", "already_converted"},
      {{"full"}, "initial", "already_converted"},
      {{"initial"}, "initial", "deposit_already_invoiced"},
      {{"initial", "final"}, "final", "already_converted"},
      {{"initial", "final"}, "initial", "already_converted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " after " + c.before.back());
    const int64_t id =
        store_budget(budget_of({line(1000.0)}, 15.0, std::to_string(300 + (&c - cases))));
    for (const std::string& mode : c.before) {
      ASSERT_TRUE(convert(id, mode, 30.0).invoice_id) << mode;
    }
    const std::string status = service_->get_budget(id)->status;
    const std::size_t issued = rendered_->size();
    const InvoiceIdAnswer again = convert(id, c.mode, 30.0);
    EXPECT_FALSE(again.invoice_id);
    EXPECT_EQ(again.message, c.refusal);
    EXPECT_EQ(rendered_->size(), issued);
    EXPECT_EQ(service_->get_budget(id)->status, status);
  }
  // A link to an invoice that is no longer stored does not count.
  const int64_t relinked = store_budget(budget_of({line(10.0)}, 0.0, "0000400"));
  store_->with_connection([&](utils::sqlite::Connection& conn) {
    conn.execute("UPDATE budgets SET final_invoice_id = 999999 WHERE id = ?", {relinked});
  });
  EXPECT_TRUE(convert(relinked, "full").invoice_id);
}

// An edit by id whose editor read the budget before a conversion linked it: the edit's content
// is saved, the link and status the conversion wrote stay, and the budget is not convertible
// again.
TEST_F(BudgetConversionTest, AnEditReadBeforeAConversionKeepsItsLink) {
  struct Case {
    const char* mode;
    const char* link;
    const char* status;
    const char* refusal;
  };
  const Case cases[] = {
      {"full", "final_invoice_id", "converted", "already_converted"},
      {"initial", "initial_invoice_id", "initial_sent", "deposit_already_invoiced"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const int64_t id = store_budget(budget_of({line(100.0)}, 0.0, std::string("E") + c.mode));
    models::Budget read = *service_->get_budget(id);
    const InvoiceIdAnswer made = convert(id, c.mode, 30.0);
    ASSERT_TRUE(made.invoice_id) << made.message;

    read.customer_address = "Calle Nueva 3";
    const BudgetAnswer edited = service_->create_budget(read, id);
    ASSERT_TRUE(edited.budget) << edited.message;
    EXPECT_EQ(edited.budget->status, c.status);
    const json row = store_->get_budget(id);
    EXPECT_EQ(row["customer_address"], "Calle Nueva 3");
    EXPECT_EQ(row[c.link], *made.invoice_id);
    EXPECT_EQ(row["status"], c.status);
    EXPECT_EQ(convert(id, c.mode, 30.0).message, c.refusal);
  }
}

// Three processes of two threads each convert one budget at once: one invoice is issued, the
// others are refused.
TEST_F(BudgetConversionTest, ConcurrentConversionsOfOneBudgetIssueOneInvoice) {
  const int64_t full = store_budget(budget_of({line(100.0)}, 0.0, "0000500"));
  const int64_t deposit = store_budget(budget_of({line(100.0)}, 0.0, "0000501"));
  qv::testing::run_forked_workers(3, 2, [&](int, int t) {
    const InvoiceIdAnswer answer =
        t == 0 ? convert(full, "full") : convert(deposit, "initial", 30.0);
    if (!answer.invoice_id && answer.message != "already_converted" &&
        answer.message != "deposit_already_invoiced") {
      throw std::runtime_error(answer.message);
    }
  });
  const auto count = [&](const std::string& description) {
    return store_->with_connection([&](utils::sqlite::Connection& conn) {
      return conn
          .query_value(
              "SELECT COUNT(*) FROM invoices WHERE json_extract(invoice_data, "
              "'$.description') = ?",
              {description})
          .get<int64_t>();
    });
  };
  EXPECT_EQ(count("Factura de presupuesto 0000500"), 1);
  EXPECT_EQ(count("Pago inicial presupuesto 0000501"), 1);
  EXPECT_TRUE(service_->get_budget(full)->final_invoice_id);
  EXPECT_TRUE(service_->get_budget(deposit)->initial_invoice_id);
}

TEST_F(BudgetConversionTest, RefusalsWriteNothing) {
  const int64_t id = store_budget(budget_of());
  models::Budget zero = budget_of({line(0.0)}, 0.0, "0000013");
  const int64_t zero_id = store_budget(zero);
  models::Budget no_nif = budget_of({line(10.0)}, 0.0, "0000014");
  no_nif.customer_nif = "";
  const int64_t no_nif_id = store_budget(no_nif);
  models::Budget bad_mail = budget_of({line(10.0)}, 0.0, "0000015");
  bad_mail.customer_email = "not an address";
  const int64_t bad_mail_id = store_budget(bad_mail);

  struct Case {
    int64_t id;
    std::string mode;
    std::optional<double> pct, amount;
    std::string message;
  };
  const Case cases[] = {
      {id + 1000, "full", {}, {}, "Budget not found"},
      {no_nif_id,
       "full",
       {},
       {},
       "F1 invoices require the customer's NIF. Fill it in the budget form or use F2 (ticket)."},
      {bad_mail_id, "full", {}, {}, "Customer email 'not an address' is not valid."},
      {id, "FULL", {}, {}, "Unknown mode: FULL"},
      {id, "initial", 100.0, {}, "Deposit cannot be >= total; use 'full' instead"},
      {id, "initial", {}, 1060.0, "Deposit cannot be >= total; use 'full' instead"},
      {id, "initial", 0.0, -5.0, "Provide deposit_pct or deposit_amount"},
      {id, "initial", {}, {}, "Provide deposit_pct or deposit_amount"},
      {zero_id, "initial", 30.0, {}, "Budget has no billable amount"},
      {id,
       "final",
       {},
       {},
       "No initial invoice recorded; use mode='full' or create an initial invoice first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const InvoiceIdAnswer answer = convert(c.id, c.mode, c.pct, c.amount);
    EXPECT_FALSE(answer.invoice_id);
    EXPECT_EQ(answer.message, c.message);
  }
  // Without any issuer, or without an invoice service.
  EXPECT_EQ(service_->convert_to_invoice(id, "full").message, "issuer_required");
  BudgetService without(store_, documents_);
  EXPECT_EQ(without.convert_to_invoice(id, "full", "F1", {}, {}, spanish_issuer()).message,
            "Invoice service not configured");
  EXPECT_TRUE(rendered_->empty());
  EXPECT_EQ(service_->get_budget(id)->status, "draft");

  // A budget of zero base still converts whole.
  EXPECT_TRUE(convert(zero_id, "full").invoice_id);
}

TEST_F(BudgetConversionTest, ACardPaymentIsPrepaidOnceAcrossTheInvoices) {
  service_->set_collection_service(collections_);
  const int64_t deposit_then_final = store_budget(budget_of());
  const int64_t whole = store_budget(budget_of({line(1000.0)}, 15.0, "0000099"));
  collections_->paid(deposit_then_final, 318.0);
  collections_->paid(whole, 318.0);

  ASSERT_TRUE(convert(deposit_then_final, "initial", 30.0).invoice_id);
  EXPECT_DOUBLE_EQ(last_rendered().prepaid_amount, 318.0);
  ASSERT_TRUE(convert(deposit_then_final, "final").invoice_id);
  EXPECT_DOUBLE_EQ(last_rendered().prepaid_amount, 0.0);

  ASSERT_TRUE(convert(whole, "full").invoice_id);
  EXPECT_DOUBLE_EQ(last_rendered().prepaid_amount, 318.0);
  EXPECT_EQ(collections_->applied(), 3);

  // The prepaid part never exceeds the invoice; a failing ledger prepays nothing and the
  // conversion still succeeds.
  const int64_t small = store_budget(budget_of({line(100.0)}, 0.0, "0000100"));
  collections_->paid(small, 318.0);
  EXPECT_DOUBLE_EQ(service_->unbilled_deposit(small, 200.0), 200.0);
  collections_->fail(true);
  EXPECT_DOUBLE_EQ(service_->unbilled_deposit(small, 200.0), 0.0);
  ASSERT_TRUE(convert(small, "full").invoice_id);
  EXPECT_DOUBLE_EQ(last_rendered().prepaid_amount, 0.0);
}

TEST_F(BudgetConversionTest, ConvertedAndHandTypedInvoicesShareOneGapFreeSeries) {
  constexpr int PER_THREAD = 4;
  std::vector<int64_t> budgets;
  for (int i = 0; i < 2 * PER_THREAD; ++i) {
    budgets.push_back(store_budget(budget_of({line(100.0 + i)}, 0.0, std::to_string(100 + i))));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        if (!convert(budgets[t * PER_THREAD + i], "full").invoice_id) ++failures;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < PER_THREAD; ++i) {
        const StorageService::NextNumber next = store_->get_next_invoice_number();
        models::Issuer issuer = models::Issuer::from_dict(spanish_issuer());
        models::Invoice typed(
            models::InvoiceFields{.invoice_number = next.number,
                                  .invoice_series = next.series,
                                  .issuer = issuer,
                                  .recipient = models::Recipient(models::RecipientFields{
                                      .name = "Otro", .address = "Calle", .nif = CUSTOMER_NIF}),
                                  .items = {line(50.0)}});
        if (!invoices_->create_invoice(typed, models::SystemInfo{}).success) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<int> numbers;
  store_->with_connection([&](utils::sqlite::Connection& conn) {
    for (const json& row : conn.execute("SELECT invoice_number FROM invoices").rows) {
      numbers.insert(std::stoi(row[0].get<std::string>()));
    }
  });
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(4 * PER_THREAD));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 4 * PER_THREAD);
  EXPECT_TRUE(invoices_->verify_chain_integrity(ISSUER_NIF));
}

}  // namespace
}  // namespace qv::services::budget_test
