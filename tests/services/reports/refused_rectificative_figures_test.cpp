// What a business files and what its books say, while the agency answers a rectificative: the
// quarter report and its summary, the register, the profit and loss, the dashboard's figures, the
// accounting export, the ledger and the amounts owed all count a rectificative exactly when the
// chain does: not while refused, again once a corrected record stands; and its type as the chain
// reads it, so that another case is no rectificative anywhere.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/accounting/accounting_export_service.h"
#include "services/catalogue/purchases_storage.h"
#include "services/ledger/ledger_test_support.h"
#include "services/reports/reports_service.h"
#include "services/store/amounts_owed.h"
#include "services/store/record_states.h"

namespace qv::services::testing {
namespace {

constexpr const char* CUSTOMER = "B11111111";

int64_t cents(const json& amount) {
  return amount.is_number() ? std::llround(amount.get<double>() * 100) : -1;
}

// A base and its VAT, in cents.
struct Figures {
  int64_t base = 0;
  int64_t vat = 0;
  bool operator==(const Figures&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Figures& f) {
  return out << f.base << " / " << f.vat;
}

// With the rectificative standing: 100.00 + 21 % less 20.00 + 21 %.
constexpr Figures STANDING{8000, 1680};
// Without it: the invoice alone.
constexpr Figures INVOICE_ALONE{10000, 2100};

class RefusedRectificativeFigures : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    activate();
    invoice_ = row("F-1", "F1", 100.0, "");
    rectificative_ = row("R-1", "R1", -20.0, "F-1");
  }

  // An invoice of the issuer to the customer, dated in the first quarter of 2024, at 21 %.
  int64_t row(const std::string& number, const std::string& type, double base,
              const std::string& names) {
    const double vat = std::round(base * 21) / 100;
    json data = {{"invoice_number", number},
                 {"invoice_type", type},
                 {"recipient", {{"nif", CUSTOMER}, {"name", "Acme"}}},
                 {"items", {{{"quantity", 1}, {"unit_price", base}, {"vat_rate", 21}}}},
                 {"subtotal", base},
                 {"total_vat", vat}};
    if (!names.empty()) {
      data["original_invoice_number"] = names;
      data["rectification_reason"] = "02";
    }
    return exec(
        "INSERT INTO invoices (issuer_nif, full_invoice_number, invoice_series, invoice_number, "
        "issue_date, invoice_type, recipient_nif, recipient_name, subtotal, total_vat, "
        "total_amount, invoice_data) VALUES (?, ?, '', ?, '2024-02-05', ?, ?, 'Acme', ?, ?, ?, ?)",
        {ISSUER, number, number, type, CUSTOMER, base, vat, base + vat, data.dump()});
  }

  // The agency's answer through the queue's own writer, and the ledger drained after it. No
  // answer writes over an accepted status, so an answer after one is staged on the record sent
  // again: another program sets it back to pending first.
  void answer(const std::string& status) {
    if (is_status_among(value("SELECT aeat_status FROM invoices WHERE id = ?", {rectificative_})
                            .get<std::string>(),
                        {"Correcto", "AceptadoConErrores"})) {
      exec("UPDATE invoices SET aeat_status = 'pending' WHERE id = ?", {rectificative_});
    }
    ASSERT_TRUE(store_->update_aeat_status(rectificative_, status));
    ledger().drain();
  }

  // The ledger's balance of the accounts starting `prefix`, credit positive, in cents.
  int64_t credited(const std::string& prefix) {
    return value(
               "SELECT COALESCE(SUM(credit_cents - debit_cents), 0) FROM ledger_lines WHERE "
               "substr(account_code, 1, length(?)) = ?",
               {prefix, prefix})
        .get<int64_t>();
  }

  // What each reader of the quarter gives on `store` (the test's own by default), by name.
  std::map<std::string, Figures> figures(StorageService* store = nullptr) {
    if (store == nullptr) store = store_.get();
    std::map<std::string, Figures> out;
    const StoreReportsService reports(
        std::shared_ptr<StorageService>(std::shared_ptr<void>(), store));
    const json kept = reports.get_quarterly_summary(2024, 1, json(), ISSUER, "");
    out["quarter summary"] = {cents(kept["totals"]["subtotal"]),
                              cents(kept["totals"]["total_vat"])};
    const json rows = reports.ReportsService::get_quarterly_summary(2024, 1, json(), ISSUER, "");
    out["quarter summary from its rows"] = {cents(rows["totals"]["subtotal"]),
                                            cents(rows["totals"]["total_vat"])};
    const json report = reports.get_quarterly_report_data(2024, 1, json(), ISSUER, "");
    out["quarter report"] = {cents(report["totals"]["subtotal"]),
                             cents(report["totals"]["total_vat"])};
    Figures breakdown;
    for (const json& rate : report["vat_breakdown"]) {
      breakdown.base += cents(rate["tax_base"]);
      breakdown.vat += cents(rate["vat_amount"]);
    }
    out["quarter report's VAT breakdown"] = breakdown;
    const json annual = reports.get_register_data(2024, json(), ISSUER)["annual_totals"];
    out["register"] = {cents(annual["subtotal"]), cents(annual["total_vat"])};
    const json income = reports.get_profit_and_loss(2024)["income"];
    out["profit and loss"] = {cents(income["base"]), cents(income["output_vat"])};
    const json quarter = store->get_quarterly_statistics(2024, 1);
    out["dashboard's quarter"] = {cents(quarter["subtotal"]), cents(quarter["vat"])};
    const json year = store->get_statistics(2024);
    out["statistics"] = {cents(year["subtotal"]), cents(year["vat"])};
    const json preview = export_preview(*store);
    out["accounting export"] = {cents(preview["totals"]["base"]), cents(preview["totals"]["vat"])};
    out["ledger"] = {credited("70"), credited("477")};
    return out;
  }

  static json export_preview(StorageService& store) {
    const PurchasesStorage purchases(store);
    return AccountingExportService(purchases).preview(
        ISSUER, {{"kind", "quarter"}, {"year", 2024}, {"quarter", 1}});
  }

  // The sum of what the documents owe, in cents.
  int64_t owed() {
    utils::sqlite::Connection c = conn();
    int64_t sum = 0;
    for (const int64_t id : {invoice_, rectificative_}) {
      const std::optional<amounts_owed::Owed> one = amounts_owed::invoice_owed(c, id);
      if (one && !one->owed_by) sum += std::llround(one->total * 100);
    }
    return sum;
  }

  void expect_every_reader_at(const Figures& expected, const std::string& step) {
    for (const auto& [reader, got] : figures()) {
      EXPECT_EQ(got, expected) << reader << " after " << step;
    }
    EXPECT_EQ(owed(), expected.base + expected.vat) << "amounts owed after " << step;
  }

  int64_t invoice_ = 0;
  int64_t rectificative_ = 0;
};

// The agency's answers in turn, each read after the kept figures of the one before: refused
// (a record, the whole submission), accepted, the queue's own failure, corrected and sent again.
TEST_F(RefusedRectificativeFigures, EveryReaderFollowsTheAgencysAnswers) {
  ledger().drain();
  expect_every_reader_at(STANDING, "the issue");
  const struct {
    const char* status;
    Figures expected;
  } steps[] = {
      {"Incorrecto", INVOICE_ALONE},
      {"Correcto", STANDING},
      {"Rechazado: 4102", INVOICE_ALONE},
      {"rejected", INVOICE_ALONE},
      {"pending", STANDING},  // the corrected record sent again
      {"Error", STANDING},    // no usable answer: it still stands
      {"AceptadoConErrores", STANDING},
      {"Incorrecto:1100", INVOICE_ALONE},
  };
  for (const auto& step : steps) {
    answer(step.status);
    expect_every_reader_at(step.expected, step.status);
  }
}

// A status change moves the kept figures as any writer does: counted again from the rows, a
// store gives what the kept figures gave.
TEST_F(RefusedRectificativeFigures, KeptFiguresAfterARefusalAreTheirRecount) {
  ledger().drain();
  const std::map<std::string, Figures> before = figures();
  answer("Incorrecto");
  const std::map<std::string, Figures> kept = figures();
  exec("DELETE FROM kept_figures_schema");
  StorageService recounted(db_file());
  EXPECT_EQ(figures(&recounted), kept);
  EXPECT_NE(kept, before);
}

// Another program's type in another case is no rectificative for the chain, so none for any
// reader: the row stands, refused or not, as its own document; its upper-case form (the
// control) is left out while refused.
TEST_F(RefusedRectificativeFigures, TheTypeIsReadByTheChainsRule) {
  const struct {
    const char* type;
    Figures refused;
    int refunds;  // the accounting export's, once accepted
  } cases[] = {{"R1", INVOICE_ALONE, 1}, {"r1", STANDING, 0}, {"r2", STANDING, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    exec("UPDATE invoices SET invoice_type = ? WHERE id = ?", {c.type, rectificative_});
    answer("Incorrecto");
    expect_every_reader_at(c.refused, std::string("a refusal of ") + c.type);
    answer("Correcto");
    expect_every_reader_at(STANDING, std::string("an acceptance of ") + c.type);
    EXPECT_EQ(export_preview(*store_)["refunds"], c.refunds);
  }
}

// The billing summary's VAT payable subtracts the VAT of the standing rectificatives alone, their
// type read by the chain's rule: a refused one and another case subtract none.
TEST_F(RefusedRectificativeFigures, TheVatPayableSubtractsTheStandingRectificatives) {
  const struct {
    const char* type;
    const char* status;
    int64_t payable;
  } cases[] = {{"R1", "Correcto", 2520},
               {"R1", "Incorrecto", 2100},
               {"r1", "Correcto", 2100},
               {"R1", "pending", 2520}};
  for (const auto& c : cases) {
    exec("UPDATE invoices SET invoice_type = ? WHERE id = ?", {c.type, rectificative_});
    answer(c.status);
    EXPECT_EQ(cents(store_->get_billing_stats(2024, 2)["quarter"]["vat_payable"]), c.payable)
        << c.type << " " << c.status;
  }
}

}  // namespace
}  // namespace qv::services::testing
