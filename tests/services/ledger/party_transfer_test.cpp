// The books of a customer whose tax ID is corrected: what the former tax ID owes and the
// advances it holds move to the corrected customer's own accounts by one transfer entry dated
// the day of the correction, the documents after it follow, a locked day stays untouched, a kill right after the correction's
// commit loses nothing, and the customer's statements read both tax IDs as one history.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "ledger_test_support.h"
#include "services/collections/payment_service.h"
#include "services/store/amounts_owed.h"
#include "support/kill_after_commit.h"
#include "utils/clock.h"
#include "utils/datetime.h"
#include "utils/timezone.h"

namespace qv::services::testing {
namespace {

constexpr const char* FORMER = "B11111111";  // valid, but not the customer's
constexpr const char* CORRECTED = "B22222222";
constexpr const char* NAME = "Cliente Cuatro SL";
constexpr const char* TODAY = "2025-06-10";

class PartyTransferTest : public RulesTest {
 protected:
  void SetUp() override {
    RulesTest::SetUp();
    exec("INSERT INTO customers (nif, name) VALUES (?, ?)", {FORMER, NAME});
  }

  // Books keeping a subaccount per customer, 10 digits long.
  void books() {
    activate();
    json cfg = ledger().get_book(ISSUER)["config"];
    cfg["party_subaccounts"] = true;
    cfg["digits"] = 10;
    ASSERT_TRUE(ledger().save_config(ISSUER, cfg)["ok"].get<bool>());
  }
  // The customer record of the corrected tax ID, saved as the page saves a changed tax ID.
  void correct() { store_->save_customer({.nif = CORRECTED, .name = NAME, .corrects = FORMER}); }

  // An invoice row at 21 % VAT on `base_cents`, as another program would write it.
  int64_t doc(const std::string& number, const std::string& type, int64_t base_cents,
              const std::string& nif, const std::string& date, const std::string& names = "") {
    const double base = static_cast<double>(base_cents) / 100.0;
    const double vat = static_cast<double>(base_cents * 21 / 100) / 100.0;
    json data = {{"invoice_number", number},
                 {"invoice_type", type},
                 {"items", {{{"quantity", 1}, {"unit_price", base}, {"vat_rate", 21}}}},
                 {"subtotal", base},
                 {"total_vat", vat}};
    if (!names.empty()) data["original_invoice_number"] = names;
    return exec(
        "INSERT INTO invoices (issuer_nif, full_invoice_number, invoice_series, invoice_number, "
        "issue_date, invoice_type, recipient_nif, recipient_name, subtotal, total_vat, "
        "total_amount, invoice_data) VALUES (?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {ISSUER, number, number, date, type, nif, NAME, base, vat, base + vat, data.dump()});
  }
  void pay(int64_t invoice_id, double amount, const std::string& date) {
    exec(
        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method) "
        "VALUES ('invoice', ?, 'in', ?, ?, 'transfer')",
        {invoice_id, amount, date});
  }

  // The customer's own subaccount of `control` (430, 438): the control and its record's id,
  // 10 digits long.
  std::string subaccount(const std::string& nif, const std::string& control = "430") {
    const std::string id = value("SELECT id FROM customers WHERE nif = ?", {nif}).dump();
    return control + std::string(7 - id.size(), '0') + id;
  }
  int64_t balance(const std::string& code) {
    return value(
               "SELECT COALESCE(SUM(debit_cents - credit_cents), 0) FROM ledger_lines WHERE "
               "account_code = ?",
               {code})
        .get<int64_t>();
  }
  // What the customer owes under either tax ID, in cents, as the one function reads it.
  int64_t owed() {
    int64_t sum = 0;
    utils::sqlite::Connection c = conn();
    for (const json& row : rows("SELECT id FROM invoices")) {
      const std::optional<amounts_owed::Owed> one =
          amounts_owed::invoice_owed(c, row["id"].get<int64_t>());
      if (one) sum += std::llround(one->outstanding() * 100);
    }
    return sum;
  }
  // Every way the books can be wrong whatever the customer owes; empty when none.
  std::string faults() { return books_faults(ISSUER); }
  std::vector<json> transfers() {
    return rows(
        "SELECT id, entry_date, kind FROM ledger_entries WHERE source_type = 'party_transfer' "
        "AND reversed = 0 AND kind != 'reversal'");
  }

  utils::ScopedFakeClock clock_{
      utils::instant_of(*utils::parse_iso_datetime(std::string(TODAY) + "T12:00:00"))};
};

// A14-000003 billed 121.00 to the former tax ID; the customer's record corrected; a
// rectificative of -60.50 to the corrected customer: the corrected customer's account holds
// what is owed and the former's nothing; a later collection of the first invoice credits the
// corrected customer's account and leaves the transfer as it stands.
// The control makes no correction and rectifies to the same tax ID. A correction on a locked day
// posts its transfer the day after the lock; books begun after the correction move it too.
struct Case {
  const char* what;
  bool corrected;
  bool locked;
  bool late_books;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class PartyTransferCases : public PartyTransferTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PartyTransferCases, WhatTheFormerTaxIdOwesMovesToTheCorrectedCustomer) {
  const Case& c = GetParam();
  {
    if (!c.late_books) books();
    const int64_t invoice = doc("A-000003", "F1", 10000, FORMER, "2025-03-05");
    ledger().drain();
    const json before_lock = value("SELECT MAX(id) FROM ledger_entries");
    if (c.locked) {
      ASSERT_TRUE(ledger().set_lock_date(ISSUER, TODAY)["ok"].get<bool>());
    }
    if (c.corrected) correct();
    const std::string owner = c.corrected ? CORRECTED : FORMER;
    doc("RA-000001", "R1", -5000, owner, TODAY, "A-000003");
    if (c.late_books) books();
    ledger().drain();

    EXPECT_EQ(owed(), 6050);
    EXPECT_EQ(balance(subaccount(owner)), 6050);
    if (c.corrected) {
      EXPECT_EQ(balance(subaccount(FORMER)), 0);
      const std::vector<json> moved = transfers();
      ASSERT_EQ(moved.size(), 1u);
      EXPECT_EQ(moved[0]["entry_date"], c.locked ? "2025-06-11" : TODAY);
      EXPECT_EQ(moved[0]["kind"], c.locked ? "adjustment" : "post");
      if (c.locked) {
        EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE entry_date <= ? AND id > ?",
                        {TODAY, before_lock}),
                  0)
            << "the locked days gained an entry";
      }
    } else {
      EXPECT_TRUE(transfers().empty());
    }
    EXPECT_EQ(faults(), "");

    // The first invoice collected after the correction, as much as is left.
    pay(invoice, 60.5, "2025-06-20");
    ledger().drain();
    EXPECT_EQ(owed(), 0);
    EXPECT_EQ(balance(subaccount(owner)), 0);
    EXPECT_EQ(balance(subaccount(FORMER)), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE source_type = 'party_transfer'"),
              c.corrected ? 1 : 0)
        << "a collection after the correction is the corrected customer's, the transfer stands";
    EXPECT_EQ(faults(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Corrections, PartyTransferCases,
                         ::testing::Values(Case{"no correction (control)", false, false, false},
                                           Case{"corrected", true, false, false},
                                           Case{"corrected on a locked day", true, true, false},
                                           Case{"corrected before the books began", true, false,
                                                true}));

// A correction undone (the record corrected back to the first tax ID) leaves the books where
// they stood before it; a second correction moves the balance on. Each step checked after its
// drain.
TEST_F(PartyTransferTest, ACorrectionCorrectedAgainMovesTheBalanceAlongTheChain) {
  books();
  doc("A-000003", "F1", 10000, FORMER, "2025-03-05");
  correct();
  ledger().drain();
  ASSERT_EQ(balance(subaccount(CORRECTED)), 12100);
  store_->save_customer({.nif = "B33333333", .name = NAME, .corrects = CORRECTED});
  ledger().drain();
  EXPECT_EQ(balance(subaccount(FORMER)), 0);
  EXPECT_EQ(balance(subaccount(CORRECTED)), 0);
  EXPECT_EQ(balance(subaccount("B33333333")), 12100);
  EXPECT_EQ(faults(), "");
  store_->save_customer({.nif = FORMER, .name = NAME, .corrects = "B33333333"});
  ledger().drain();
  EXPECT_EQ(balance(subaccount(FORMER)), 12100);
  EXPECT_EQ(balance(subaccount(CORRECTED)), 0);
  EXPECT_EQ(balance(subaccount("B33333333")), 0);
  EXPECT_EQ(faults(), "");
}

// A store whose correction was recorded before the books followed corrections (its transfers,
// their queue and the start's step gone, as an earlier release left it): the next start queues
// the transfer and the drain moves what is owed. The control is the start after it, which moves
// nothing twice.
TEST_F(PartyTransferTest, TheFirstStartMovesWhatEarlierCorrectionsLeft) {
  books();
  doc("A-000003", "F1", 10000, FORMER, "2025-03-05");
  correct();
  ledger().drain();
  for (const char* sql :
       {"DELETE FROM ledger_entries WHERE source_type = 'party_transfer'",
        "DELETE FROM ledger_lines WHERE entry_id NOT IN (SELECT id FROM ledger_entries)",
        "DELETE FROM ledger_party_transfers",
        "DELETE FROM schema_steps WHERE name = 'ledger_party_transfers'"}) {
    exec(sql);
  }
  ASSERT_EQ(balance(subaccount(CORRECTED)), 0);
  for (int start = 0; start < 2; ++start) {
    reports_.reset();
    ledger_.reset();
    store_ = std::make_unique<StorageService>(db_file());
    ledger_ = std::make_unique<LedgerService>(*store_);
    register_all(ledger());
    reports_ = std::make_unique<LedgerReportService>(ledger());
    ledger().drain();
    EXPECT_EQ(balance(subaccount(FORMER)), 0);
    EXPECT_EQ(balance(subaccount(CORRECTED)), 12100);
    EXPECT_EQ(transfers().size(), 1u);
    EXPECT_EQ(faults(), "");
  }
}

// The account ledger of 430 for the corrected tax ID, and the payment ledger filtered by it,
// list the invoice billed to the former one; the control reads the former tax ID's own
// history with no correction made.
TEST_F(PartyTransferTest, TheCorrectedCustomersStatementsReadTheirWholeHistory) {
  books();
  doc("A-000003", "F1", 10000, FORMER, "2025-03-05");
  for (const bool corrected : {false, true}) {
    SCOPED_TRACE(corrected ? "corrected" : "control");
    const std::string nif = corrected ? CORRECTED : FORMER;
    if (corrected) {
      correct();
      doc("RA-000001", "R1", -5000, CORRECTED, TODAY, "A-000003");
    }
    const json statement = reports().account_ledger(ISSUER, "430", "", "", nif);
    ASSERT_TRUE(statement["ok"].get<bool>()) << statement.dump();
    std::vector<std::string> refs;
    for (const json& m : statement["movements"]) refs.push_back(m["source_ref"]);
    EXPECT_NE(std::find(refs.begin(), refs.end(), "A-000003"), refs.end()) << statement.dump();
    EXPECT_DOUBLE_EQ(statement["closing"].get<double>(), corrected ? 60.5 : 121.0);

    const PaymentService payments(
        std::shared_ptr<StorageService>(std::shared_ptr<void>(), store_.get()));
    std::vector<std::string> listed;
    for (const json& row : payments.get_ledger({{"nif", nif}}).entries) {
      listed.push_back(row["number"]);
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), "A-000003"), listed.end());
    EXPECT_EQ(listed.size(), corrected ? 2u : 1u);
  }
}

// A quote of the former tax ID paid 50.00 in advance: the advance lies on the customer's 438
// until the correction, which moves it with what the customer owes; applying it to an invoice
// later leaves both 438 subaccounts at 0. The control reads the advance on the former tax ID's
// 438 before the correction.
TEST_F(PartyTransferTest, AnAdvanceHeldForTheFormerTaxIdMovesWithTheCorrection) {
  books();
  const int64_t quote = exec(
      "INSERT INTO budgets (budget_number, issue_date, customer_nif, customer_name, items_json, "
      "subtotal, iva_total, total_amount) VALUES ('P-1', '2025-03-01', ?, ?, '[]', 100, 21, 121)",
      {FORMER, NAME});
  const auto advance = [&](double amount, const std::string& date) {
    exec(
        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method) "
        "VALUES ('budget', ?, 'in', ?, ?, 'transfer')",
        {quote, amount, date});
  };
  advance(50.0, "2025-03-02");
  ledger().drain();
  ASSERT_EQ(balance(subaccount(FORMER, "438")), -5000) << "control: the advance before it";

  correct();
  ledger().drain();
  EXPECT_EQ(balance(subaccount(FORMER, "438")), 0);
  EXPECT_EQ(balance(subaccount(CORRECTED, "438")), -5000);
  EXPECT_EQ(transfers().size(), 1u);
  EXPECT_EQ(faults(), "");

  advance(-50.0, "2025-06-20");
  ledger().drain();
  EXPECT_EQ(balance(subaccount(FORMER, "438")), 0);
  EXPECT_EQ(balance(subaccount(CORRECTED, "438")), 0);
  EXPECT_EQ(faults(), "");
}

// The correction saved and the books drained in a child killed right after its n-th commit (the
// correction's own is the first); then the start's drain. Whatever committed, the books and the
// customer records agree: with the correction stored, its transfer is there. The control is
// never killed.
class PartyTransferKill : public PartyTransferTest, public ::testing::WithParamInterface<int> {};

TEST_P(PartyTransferKill, AKillRightAfterTheCorrectionsCommitLeavesBooksAndCustomerAgreeing) {
  books();
  doc("A-000003", "F1", 10000, FORMER, "2025-03-05");
  ledger().drain();
  const bool killed = qv::testing::killed_after_commit(db_file(), GetParam(), [&] {
    correct();
    ledger().drain();
  });
  EXPECT_EQ(killed, GetParam() != 0);
  ledger_ = std::make_unique<LedgerService>(*store_);
  register_all(ledger());
  reports_ = std::make_unique<LedgerReportService>(ledger());
  ledger().drain();
  ASSERT_EQ(count("customer_corrections"), 1);
  EXPECT_EQ(balance(subaccount(FORMER)), 0);
  EXPECT_EQ(balance(subaccount(CORRECTED)), 12100);
  EXPECT_EQ(faults(), "");
}

INSTANTIATE_TEST_SUITE_P(Commits, PartyTransferKill, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace qv::services::testing
