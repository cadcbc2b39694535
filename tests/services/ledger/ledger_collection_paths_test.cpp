// An invoice collected in full leaves its customer's account at zero, whichever way the money
// came in: a recorded collection, a Norma 43 statement, a SEPA remittance or a card payment.
// Each invoice is issued through the issuing service and collected for the total it shows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ledger_test_support.h"
#include "services/collections/collection_service.h"
#include "services/collections/norma43_statement.h"
#include "services/collections/reconciliation_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "services/sepa/sepa_service.h"
#include "services/stripe/invoice_stripe_service.h"

namespace qv::services::testing {
namespace {

using namespace std::chrono;
using invoice_test::invoice_for;
using invoice_test::line;
using invoice_test::SPANISH_NIF;

// The SEPA test stores its mandate under the same NIF the invoice is issued to, so a mandate saved
// for another NIF would not belong to this customer.
constexpr const char* CUSTOMER_NIF = "12345678Z";
constexpr const char* CREDITOR_IBAN = "ES9121000418450200051332";
constexpr const char* DEBTOR_IBAN = "DE89370400440532013000";

// Each test takes one invoice through one way of collecting and ends in drain_and_expect_settled.
// The issuing, collection, reconciliation, SEPA and card services share one store, so they work on
// the same rows.
class CollectionPathsTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    activate(SPANISH_NIF);
    // Party subaccounts are switched off so that the customer's lines land on the bare 430, the
    // code customer_balance filters by. The whole configuration is read, changed in one key and
    // saved back, which keeps its other settings.
    json cfg = ledger().get_book(SPANISH_NIF)["config"];
    cfg["party_subaccounts"] = false;
    ASSERT_TRUE(ledger().save_config(SPANISH_NIF, cfg)["ok"].get<bool>());
    store_ = std::make_shared<StorageService>(db_file());
    collections_ = std::make_shared<CollectionService>(store_);
  }

  // 2 x 205.41 at 4 % with 19 % withholding, issued; its id and the total it shows.
  std::pair<int64_t, double> issue(const std::string& payment_type = "01") {
    // The figures are chosen so that rounding matters: 410.82 + 16.4328 - 78.0558 is 349.197,
    // which rounds to 349.20, while the parts rounded one by one give 410.82 + 16.43 - 78.06 =
    // 349.19. The total is read back from the stored row, never computed here.
    InvoiceService invoices(store_);
    models::Invoice invoice = invoice_for(SPANISH_NIF, "A", {line(205.41, 4, 2)});
    invoice.recipient.name = "Cliente";
    invoice.recipient.nif = CUSTOMER_NIF;
    invoice.irpf_rate = 19;
    invoice.payment_type = payment_type;
    const CreateInvoiceResult issued = invoices.create_invoice(invoice, models::SystemInfo{});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this helper
    // returns a pair. After a failed issue the id may fall back to 0.
    EXPECT_TRUE(issued.success) << issued.message;
    const int64_t id = invoice.db_id.value_or(0);
    return {id, store_->get_invoice_by_id(id)["total_amount"].get<double>()};
  }

  // The customer account's balance in cents over every live entry.
  int64_t customer_balance() const {
    // SUM over no rows is NULL in SQL, and COALESCE makes it 0 so that the conversion to int64_t
    // has a number to read.
    return value(
               "SELECT COALESCE(SUM(l.debit_cents - l.credit_cents), 0) FROM ledger_lines l "
               "JOIN ledger_entries e ON e.id = l.entry_id WHERE l.account_code = '430'")
        .get<int64_t>();
  }

  // The drain comes first because it turns the queued invoice and payment into entries. A refused
  // posting shows up in the issue list, so that is checked before the balances it would spoil.
  void drain_and_expect_settled(int64_t id, double total) {
    ledger().drain();
    EXPECT_TRUE(ledger().list_issues(SPANISH_NIF).empty()) << ledger().list_issues(SPANISH_NIF);
    const json owed = collections_->outstanding("invoice", id);
    EXPECT_EQ(owed["status"], "paid") << owed.dump();
    // The filter is on source_id alone, which is enough while a test holds one collected invoice.
    // Several payments for one invoice would be added up.
    EXPECT_EQ(value("SELECT SUM(amount) FROM payments WHERE source_id = ?", {id}), total);
    EXPECT_EQ(customer_balance(), 0);
  }

  std::shared_ptr<StorageService> store_;
  std::shared_ptr<CollectionService> collections_;
};

TEST_F(CollectionPathsTest, ARecordedCollection) {
  const auto [id, total] = issue();
  ASSERT_TRUE(collections_->apply_collection({.source_type = "invoice",
                                              .source_id = id,
                                              .amount = total,
                                              .payment_date = "2026-12-20",
                                              .method = "transfer",
                                              .reference = "T-1"})["ok"]);
  drain_and_expect_settled(id, total);
}

TEST_F(CollectionPathsTest, ANorma43Statement) {
  const auto [id, total] = issue();
  const std::string number = store_->get_invoice_by_id(id)["full_invoice_number"];
  const std::filesystem::path path = root() / "statement.n43";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before preview opens it. llround guards the cents: a product that falls just under a
  // whole number would lose a cent in a plain cast.
  std::ofstream(path, std::ios::binary) << statement(
      {{static_cast<int64_t>(std::llround(total * 100)), "261220", "TRANSFERENCIA " + number}});
  ReconciliationService reconciliation(*store_, *collections_);
  const json preview = reconciliation.preview(path.string());
  ASSERT_TRUE(preview["ok"]) << preview.dump();
  // The fingerprint from the preview tells commit which movement of the file the decision is
  // about; commit gets the path again, not the preview.
  const json credit = preview["credits"][0];
  const json committed = reconciliation.commit(
      path.string(),
      json::array(
          {{{"fingerprint", credit["fingerprint"]}, {"action", "match"}, {"invoice_id", id}}}));
  ASSERT_EQ(committed["matched"], 1) << committed.dump();
  drain_and_expect_settled(id, total);
}

TEST_F(CollectionPathsTest, ASepaRemittance) {
  const auto [id, total] = issue("04");
  const std::shared_ptr<const StorageService> storage = store_;
  std::filesystem::create_directories(root() / "out");
  // The clock is fixed at 1 December 2026, after the mandate's signature and before the charge
  // date of the 10th, so the result does not depend on the day the test runs.
  SepaService sepa(
      storage, collections_, [] { return year{2026} / 12 / 1; }, [this] { return root() / "out"; });
  ASSERT_TRUE(sepa.save_creditor(SPANISH_NIF, "000", CREDITOR_IBAN, "", "Emisor SL")["ok"]);
  ASSERT_TRUE(sepa.save_mandate({{"issuer_nif", SPANISH_NIF},
                                 {"customer_nif", CUSTOMER_NIF},
                                 {"debtor_name", "Cliente"},
                                 {"iban", DEBTOR_IBAN},
                                 {"signature_date", "2026-11-01"},
                                 {"sequence_type", "RCUR"}})["ok"]);
  const json built = sepa.build_remittance(SPANISH_NIF, json::array({id}), "2026-12-10");
  ASSERT_TRUE(built["ok"]) << built.dump();
  const int64_t remittance = built["remittance"]["id"].get<int64_t>();
  ASSERT_TRUE(sepa.generate_xml(remittance)["ok"]);
  // Exactly one invoice is charged, the one put in the remittance. Building it and generating its
  // XML are asserted first, since marking needs the remittance id they work on.
  ASSERT_EQ(sepa.mark_charged(remittance, "2026-12-10")["charged"], 1);
  drain_and_expect_settled(id, total);
}

TEST_F(CollectionPathsTest, ACardPayment) {
  const auto [id, total] = issue();
  InvoiceStripeService cards(store_, collections_, [](const std::string&) { return ""; }, {});
  // The payment is recorded from a literal payload, with the stored total as its amount, so no
  // card session has to take place.
  ASSERT_TRUE(cards.record_payment(
      id, {{"session_id", "cs_1"}, {"payment_intent", "pi_1"}, {"amount", total}})["ok"]);
  drain_and_expect_settled(id, total);
}

}  // namespace
}  // namespace qv::services::testing
