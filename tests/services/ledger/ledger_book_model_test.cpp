// A generated book of two years written through the services (invoices at 21, 10, 4 and 0 %
// with surcharge, withholding and exempt lines, rectificatives, annulments, collections,
// spendings of every regime, USD spendings and their payments), drained, and compared by an
// independent model of the rules in python3's decimal (book_model_check.py) entry by entry
// with the books and quarter by quarter with the quarter report, form 303 and profit and loss.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <random>

#include "ledger_test_support.h"
#include "services/collections/collection_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/received/spending_service.h"
#include "services/reports/reports_service.h"
#include "support/source_paths.h"
#include "utils/clock.h"
#include "utils/datetime.h"

namespace qv::services::testing {
namespace {

using namespace std::chrono;
using invoice_test::invoice_for;
using invoice_test::line;
using invoice_test::SPANISH_NIF;

// The loop creates spendings on even steps, so 300 invoices leave 150 chances for 150 spendings,
// and one refusal leaves the book one short.
constexpr int INVOICES = 300;
constexpr int SPENDINGS = 150;
// Steps 21, 42 up to 294 give fourteen chances to rectify, so this cap is reached with one to
// spare. The annulments have nine chances, 33 up to 297, for their eight.
constexpr int RECTIFICATIVES = 13;
constexpr int ANNULMENTS = 8;

// The recargo flag decides two things in random_invoice: taxed lines get a surcharge, and the
// invoice gets no withholding.
struct Customer {
  const char* name;
  const char* nif;
  bool recargo;  // a retailer under the equivalence surcharge
};
constexpr Customer CUSTOMERS[] = {{"Ultramarinos Peña", "B76543214", true},
                                  {"Asesores Sol SL", "B23456783", false},
                                  {"Ana García", "87654321X", false},
                                  {"Cliente Peñalara", "12345678Z", false},
                                  {"Comercial Norte SA", "A58818501", false},
                                  {"Bar Central", "B11223344", true}};
// Zero stays last because spendings draw with pick(3) and so take only the first three rates,
// while invoice lines draw from all four.
constexpr double RATES[] = {21, 10, 4, 0};
constexpr double QUANTITIES[] = {1, 1, 2, 3, 0.5, 1.25, 7.5, 12};
// Chosen by the spending's number modulo nine, not at random, so nine spendings in a row cover the
// whole table and a third of them are domestic.
constexpr const char* REGIMES[] = {"domestic",       "domestic",          "domestic",
                                   "intra_eu_goods", "intra_eu_services", "reverse_charge",
                                   "import",         "exempt",            "not_subject"};
constexpr const char* CATEGORIES[] = {"Suministros", "Asesoría", "Alquiler", "Material de oficina"};
constexpr const char* METHODS[] = {"transfer", "Efectivo", "stripe", "", "bizum"};

double surcharge_for(double rate) { return rate == 21 ? 5.2 : rate == 10 ? 1.4 : rate == 4 ? 0.5 : 0; }

class BookModelTest : public RulesTest {
 protected:
  // The seed is fixed so that a failure can be repeated. Each draw moves the sequence on, so
  // adding, removing or reordering a pick changes every document generated after it.
  std::mt19937 rng_{54};
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  // Gives an amount from 0.01 up to max / 100, so cents(99999) ends at 999.99 and zero can't come
  // out.
  double cents(int max) { return static_cast<double>(1 + pick(max)) / 100; }

  // Builds one to four lines from the generator, then sets the date, the recipient and the
  // optional withholding. The caller still has to issue it.
  models::Invoice random_invoice(const Customer& customer, const year_month_day& day) {
    std::vector<models::InvoiceItem> items;
    const int count = 1 + pick(4);
    for (int i = 0; i < count; ++i) {
      const double rate = RATES[pick(4)];
      models::InvoiceItem item = line(cents(99999), rate, QUANTITIES[pick(8)]);
      if (pick(8) == 0) item.discount = pick(2) ? 5 : 12.5;
      // An exempt line drops the rate it was built with, and the else keeps the surcharge off it
      // even when the customer is a retailer.
      if (pick(12) == 0) {
        item.operation_type = "E1";
        item.vat_rate = 0;
      } else if (customer.recargo) {
        item.recargo_rate = surcharge_for(rate);
      }
      items.push_back(item);
    }
    models::Invoice invoice = invoice_for(SPANISH_NIF, "A", std::move(items));
    invoice.issue_date = utils::DateTime{static_cast<int>(day.year()),
                                         static_cast<int>(static_cast<unsigned>(day.month())),
                                         static_cast<int>(static_cast<unsigned>(day.day())),
                                         10, 0, 0};
    invoice.recipient.name = customer.name;
    invoice.recipient.nif = customer.nif;
    // The draw comes last in the condition, so surcharge customers and the one whose NIF starts
    // with 8 use up no random number here.
    if (!customer.recargo && customer.nif[0] != '8' && pick(4) == 0) invoice.irpf_rate = 15;
    if (pick(6) == 0) invoice.payment_type = "02";
    return invoice;
  }

  // The number n fixes the supplier, the invoice number, the regime and the currency, and the
  // generator fills in the rest. The caller passes its count of saved spendings, so the stored
  // numbers P-0, P-1 and so on don't repeat.
  json random_spending(int n, const std::string& date) {
    const std::string regime = REGIMES[n % 9];
    const double base = cents(250000);
    json s = {{"supplier_nif", n % 3 ? "B23456783" : "A58818501"},
              {"supplier_name", n % 3 ? "Proveedor Sol" : "Norte SA"},
              {"invoice_number", "P-" + std::to_string(n)},
              {"issue_date", date},
              {"category", CATEGORIES[pick(4)]},
              {"base", base},
              {"vat_rate", regime == "domestic" ? RATES[pick(3)] : 0.0},
              {"vat_regime", regime},
              {"vat_deductible_pct", pick(5) == 0 ? 50 : 100},
              {"issuer_nif", SPANISH_NIF}};
    if (regime == "domestic" && pick(5) == 0) s["irpf_rate"] = 15;
    const bool self_assessed = regime.starts_with("intra") || regime == "reverse_charge" ||
                               regime == "import";
    // VAT at 21 % rounded to the cent: a base of 200.10 gives 4202.1, rounded to 4202, so 42.02.
    // The vat_rate of these spendings stays 0.
    if (self_assessed) s["self_assessed_vat"] = std::round(base * 21) / 100;
    // One spending in ten is in dollars. Ten and nine share no factor, so over the 150 spendings
    // the dollar ones pass through every entry of REGIMES.
    if (n % 10 == 7) {
      s["currency"] = "USD";
      s["fx_rate"] = 0.9231;
    }
    return s;
  }
};

TEST_F(BookModelTest, EntriesAndQuarterFiguresEqualAnIndependentModel) {
  activate(SPANISH_NIF);
  json cfg = ledger().get_book(SPANISH_NIF)["config"];
  // Saved before the first document is written, so that the whole book is posted under one
  // setting.
  cfg["party_subaccounts"] = false;
  ASSERT_TRUE(ledger().save_config(SPANISH_NIF, cfg)["ok"].get<bool>());

  auto store = std::make_shared<StorageService>(db_file());
  InvoiceService invoices(store);
  CollectionService collections(store);
  SpendingService spendings(store);
  // The loop moves this clock to nine o'clock on each document's day, so that services reading it
  // see the generated date and not the day of the test run.
  utils::ScopedFakeClock clock(system_clock::now());

  std::vector<int> days;
  for (int i = 0; i < INVOICES; ++i) days.push_back(pick(730));
  // Sorted so that the clock only moves forward and invoices are issued in date order. Offsets 0
  // to 729 run from 2024-01-01 to 2025-12-30, because 2024 has 366 days, and so stay inside the
  // eight quarters compared below.
  std::sort(days.begin(), days.end());
  std::vector<std::pair<int64_t, double>> open;  // issued, not rectified nor annulled
  std::vector<int64_t> spent;
  std::vector<std::string> failures;
  int rectified = 0, annulled = 0, collected = 0, saved = 0;
  for (int i = 0; i < INVOICES; ++i) {
    const year_month_day day{sys_days{2024y / January / 1} + std::chrono::days{days[i]}};
    clock.set(sys_days{day} + 9h);
    const std::string date = utils::format_iso_date(day);
    models::Invoice invoice = random_invoice(CUSTOMERS[pick(6)], day);
    // Only the lines are replaced, after random_invoice has made its draws, so this fixed case
    // leaves the random sequence of the other documents as it was.
    if (i == 5) invoice.items = {line(653.91, 10, 7.5)};  // 4,904.325 at 10 %: the record's split
    if (const CreateInvoiceResult issued = invoices.create_invoice(invoice, models::SystemInfo{});
        issued.success) {
      // The total is read back from the stored row, so the collections below pay what the service
      // recorded and not a sum worked out here.
      const json row = store->get_invoice_by_id(invoice.db_id.value_or(0));
      open.emplace_back(invoice.db_id.value_or(0), row["total_amount"].get<double>());
    } else {
      failures.push_back("issue " + std::to_string(i) + ": " + issued.message);
    }
    // At 59 % about 177 of the 300 steps try a collection, which leaves room above the 150
    // expected at the end.
    if (pick(100) < 59 && !open.empty()) {
      // These names refer into the vector, so they must be used before an erase further down
      // shifts its elements.
      const auto& [id, total] = open[pick(static_cast<int>(open.size()))];
      // A third of the collections pay half, so 121.00 becomes 60.50. The invoice stays in the
      // list and can be drawn again, so its payments may add up to more than its total; hence
      // allow_overpay.
      const double amount = pick(3) == 0 ? std::round(total * 50) / 100 : total;
      const json paid = collections.apply_collection({.source_type = "invoice",
                                                      .source_id = id,
                                                      .amount = amount,
                                                      .payment_date = date,
                                                      .method = METHODS[pick(5)],
                                                      .reference = "C" + std::to_string(i),
                                                      .allow_overpay = true});
      if (paid["ok"] == true) ++collected;
    }
    if (i % 2 == 0 && saved < SPENDINGS) {
      const json answer = spendings.create_spending(random_spending(saved, date));
      if (answer["ok"] == true) {
        ++saved;
        spent.push_back(answer["id"].get<int64_t>());
      } else {
        failures.push_back("spending " + std::to_string(saved) + ": " + answer.dump());
      }
      // The amount, at most 500.00, is drawn without looking at what the spending owes, so part
      // payments and overpayments both occur.
      if (pick(3) == 0) {
        collections.apply_collection({.source_type = "spending",
                                      .source_id = spent[pick(static_cast<int>(spent.size()))],
                                      .amount = cents(50000),
                                      .payment_date = date,
                                      .method = METHODS[pick(5)],
                                      .reference = "S" + std::to_string(i),
                                      .allow_overpay = true});
      }
    }
    if (i > 20 && i % 21 == 0 && rectified < RECTIFICATIVES) {
      const size_t at = static_cast<size_t>(pick(static_cast<int>(open.size())));
      const json answer = invoices.create_rectificative(open[at].first, "R1", {});
      if (answer["success"] == true) {
        ++rectified;
        // Removing it keeps later steps from collecting, rectifying or annulling an invoice that
        // has already been rectified.
        open.erase(open.begin() + static_cast<long>(at));
      } else {
        failures.push_back("rectify: " + answer.dump());
      }
    }
    if (i > 30 && i % 33 == 0 && annulled < ANNULMENTS) {
      const size_t at = static_cast<size_t>(pick(static_cast<int>(open.size())));
      const json answer = invoices.annul_invoice(open[at].first, {});
      if (answer["success"] == true) {
        ++annulled;
        open.erase(open.begin() + static_cast<long>(at));
      } else {
        failures.push_back("annul: " + answer.dump());
      }
    }
    if (i % 60 == 59) ledger().drain();  // later annulments and reposts reverse posted entries
  }
  ledger().drain();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(rectified, RECTIFICATIVES);
  EXPECT_EQ(annulled, ANNULMENTS);
  EXPECT_GT(collected, 150);
  EXPECT_EQ(count("ledger_queue"), 0);

  StoreReportsService reports(store);
  const json issuer = {{"nif", SPANISH_NIF}, {"name", "Emisora Ñandú S.L."}};
  json input = {{"db", db_file()},
                {"issuer", SPANISH_NIF},
                {"quarters", json::object()},
                {"years", json::object()}};
  for (int year = 2024; year <= 2025; ++year) {
    for (int quarter = 1; quarter <= 4; ++quarter) {
      // The key has the form 2024-1, and the issuer's NIF restricts the report to the book under
      // test.
      input["quarters"][std::to_string(year) + "-" + std::to_string(quarter)] =
          reports.get_quarterly_report_data(year, quarter, issuer, SPANISH_NIF, "");
    }
    input["years"][std::to_string(year)] = reports.get_profit_and_loss(year);
  }
  const std::filesystem::path input_file = root() / "book_model_input.json";
  qv::testing::write_file(input_file, input.dump());
  // The error stream is joined to the output so that a Python traceback shows up in the failure
  // message. It also means that a stray warning would break the JSON parse below.
  const auto result = qv::testing::run_command(
      "/usr/bin/python3 " + qv::testing::source_dir() +
      "/tests/services/ledger/book_model_check.py < " + input_file.string() + " 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
  const json verdict = json::parse(result.output);
  EXPECT_EQ(verdict["faults"], json::array()) << verdict["faults"].dump(1);
  // More than 600 entries: one for each invoice and spending, plus the collections, of which over
  // 150 were required above. With the two counts below, this stops a checker that compared nothing
  // from passing with an empty fault list.
  EXPECT_GT(verdict["entries"].get<int>(), INVOICES + SPENDINGS + 150);
  EXPECT_EQ(verdict["quarters"], 8);
  EXPECT_EQ(verdict["years"], 2);
}

}  // namespace
}  // namespace qv::services::testing
