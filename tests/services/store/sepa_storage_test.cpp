/*
 * Runs SepaStorage against a real database in an isolated directory, covering creditors, mandates,
 * remittances and their items. The central rule is that an invoice is held by one open collection
 * at a time, whether a remittance item or a Stripe debit, and is freed when that collection is
 * returned or fails. SepaStorage and StripeDebitStorage are built on the same StorageService,
 * which is how each sees what the other holds. The tests take remittances through draft,
 * generated, charged and returned, and check at each stage which invoices and mandates are still
 * held.
 */
#include "services/store/sepa_storage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "services/store/stripe_debit_storage.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

using namespace std::chrono;

class SepaStorageTest : public qv::testing::IsolatedTest {
 protected:
  // The isolated environment has to exist first, since StorageService is created without a path,
  // and SepaStorage needs the finished store.
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_unique<StorageService>();
    sepa_ = std::make_unique<SepaStorage>(*store_);
  }
  // The reverse of SetUp: sepa_ was built on *store_, so it goes first, and the store is closed
  // before the isolated environment is taken down.
  void TearDown() override {
    sepa_.reset();
    store_.reset();
    IsolatedTest::TearDown();
  }

  // Dereferences the result without a check, so the reference must be new for that issuer;
  // add_mandate returns an empty result for a repeated one.
  int64_t mandate(const std::string& ref, const std::string& issuer = "B12345678") const {
    return *sepa_->add_mandate({.issuer_nif = issuer,
                                .customer_nif = "C1",
                                .mandate_ref = ref,
                                .iban = "ES9121000418450200051332",
                                .signature_date = "2026-01-10"});
  }
  // The texts derive from the invoice id, so invoice 7 gives "F1-7" and "RF7". Invoice and mandate
  // ids need no existing rows behind them.
  static RemittanceItemData item(int64_t invoice, int64_t mandate_id, double amount = 10.0) {
    return {.invoice_id = invoice,
            .invoice_number = "F1-" + std::to_string(invoice),
            .mandate_id = mandate_id,
            .end_to_end_id = "RF" + std::to_string(invoice),
            .amount = amount,
            .sequence_type = "RCUR"};
  }
  int64_t count(const std::string& table) const {
    return store_->with_connection([&](utils::sqlite::Connection& conn) {
      return conn.query_value("SELECT COUNT(*) FROM " + table).get<int64_t>();
    });
  }

  std::unique_ptr<StorageService> store_;
  std::unique_ptr<SepaStorage> sepa_;
};

TEST_F(SepaStorageTest, CreditorsAndMandates) {
  EXPECT_TRUE(sepa_->get_creditor("B12345678").is_null());
  sepa_->save_creditor("B12345678", "000", "Uno", "ES91", "");
  // Saving the same issuer again replaces its row, so suffix and name are the second call's and
  // the count stays at 1.
  sepa_->save_creditor("B12345678", "001", "Dos", "ES92", "CAIXESBBXXX");
  const json creditor = sepa_->get_creditor("B12345678");
  EXPECT_EQ(creditor["suffix"], "001");
  EXPECT_EQ(creditor["name"], "Dos");
  EXPECT_EQ(count("sepa_creditors"), 1);

  const int64_t first = mandate("MND-1");
  // The reference is unique within an issuer even when the customer differs; the next call shows
  // that another issuer may use the same one.
  EXPECT_FALSE(sepa_->add_mandate({.issuer_nif = "B12345678",
                                   .customer_nif = "C2",
                                   .mandate_ref = "MND-1",
                                   .iban = "X",
                                   .signature_date = "2026-01-01"}));
  const int64_t other_issuer = mandate("MND-1", "A00000000");
  const json read = sepa_->get_mandate(first);
  EXPECT_EQ(read["status"], "active");
  EXPECT_EQ(read["sequence_type"], "RCUR");
  EXPECT_EQ(read["debtor_name"], "");
  EXPECT_EQ(read["cancelled_at"], "");
  // Nineteen characters are a date of 10, a separator and a time of 8, with no fraction or zone.
  EXPECT_EQ(read["created_at"].get<std::string>().size(), 19u);
  EXPECT_TRUE(sepa_->mandate_ref_exists("B12345678", "MND-1"));
  EXPECT_FALSE(sepa_->mandate_ref_exists("B12345678", "mnd-1"));

  EXPECT_TRUE(sepa_->cancel_mandate(first));
  const std::string cancelled_at = sepa_->get_mandate(first)["cancelled_at"];
  // Cancelling again reports false and keeps the first cancellation time.
  EXPECT_FALSE(sepa_->cancel_mandate(first));
  EXPECT_EQ(sepa_->get_mandate(first)["cancelled_at"], cancelled_at);
  EXPECT_FALSE(sepa_->cancel_mandate(999));
  sepa_->touch_mandate(first, "2026-12-29");
  EXPECT_EQ(sepa_->get_mandate(first)["last_collection_date"], "2026-12-29");
  // An unknown id is passed over without an error.
  sepa_->touch_mandate(999, "2026-12-29");

  EXPECT_EQ(sepa_->list_mandates().size(), 2u);
  // The newest mandate comes first.
  EXPECT_EQ(sepa_->list_mandates()[0]["id"], other_issuer);
  EXPECT_EQ(sepa_->list_mandates("C1", "B12345678").size(), 1u);
  // With the third argument set, cancelled mandates are left out, and the one mandate matching
  // both filters was cancelled above.
  EXPECT_TRUE(sepa_->list_mandates("C1", "B12345678", true).empty());
}

TEST_F(SepaStorageTest, RemittancesGetTheirMessageIdAndKeepInvoicesInOneOpenItem) {
  // A fixed clock lets the message id be predicted from created_at, as both come from the same
  // second.
  const utils::ScopedFakeClock clock{sys_days{year{2041} / 3 / 1} + hours(10) + minutes(15) +
                                     seconds(30)};
  const int64_t m = mandate("MND-1");
  // A remittance without items is allowed. The issuer is written in lower case with a hyphen and a
  // space to show what the message id does with it.
  const auto empty = sepa_->create_remittance("b-1234 5678", "2041-03-04", {});
  ASSERT_TRUE(empty);
  const json draft = sepa_->get_remittance(*empty);
  EXPECT_EQ(draft["item_count"], 0);
  EXPECT_EQ(draft["total_amount"], 0.0);
  const std::string local = draft["created_at"];  // the local clock, whatever the zone
  std::string digits;
  for (char c : local) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // The message id is "QV", the issuer in upper case without hyphen or space, the fourteen digits
  // of the local time and a counter. In a UTC zone that is QVB1234567820410301101530001. The row
  // itself keeps the issuer as it was given.
  EXPECT_EQ(draft["msg_id"], "QVB12345678" + digits + "001");
  EXPECT_EQ(draft["issuer_nif"], "b-1234 5678");

  const auto first = sepa_->create_remittance(
      "B12345678", "2041-03-04", {item(1, m, 0.125), item(2, m, 0.375), item(3, m, 2.675)});
  ASSERT_TRUE(first);
  const json remittance = sepa_->get_remittance(*first);
  // Amounts are rounded to cents: 0.125 and 0.375 are exact ties and go to the even cent, 0.12 and
  // 0.38, while 2.675 is stored as slightly less in binary and becomes 2.67. The total is 3.17.
  EXPECT_EQ(remittance["total_amount"], 3.17);
  const auto rows = sepa_->items(*first);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["amount"], 0.12);
  EXPECT_EQ(rows[1]["amount"], 0.38);
  EXPECT_EQ(rows[2]["amount"], 2.67);
  EXPECT_EQ(rows[0]["mandate_ref"], "MND-1");
  EXPECT_EQ(rows[0]["mandate_status"], "active");
  EXPECT_EQ(rows[0]["msg_id"], remittance["msg_id"]);
  EXPECT_TRUE(rows[0]["payment_id"].is_null());
  EXPECT_TRUE(sepa_->mandate_in_open_remittance(m));

  // An invoice in an open item, or twice in one list: nothing stored.
  const int64_t before = count("sepa_remittances");
  // Invoice 2 is refused although the issuer is another one: the hold goes by invoice id.
  EXPECT_FALSE(sepa_->create_remittance("A00000000", "2041-03-04", {item(2, m)}));
  EXPECT_FALSE(sepa_->create_remittance("B12345678", "2041-03-04", {item(7, m), item(7, m)}));
  // The refusal leaves no remittance row behind, not even an empty one.
  EXPECT_EQ(count("sepa_remittances"), before);
  EXPECT_EQ(sepa_->open_invoice_ids(), (std::set<int64_t>{1, 2, 3}));

  // A returned item frees its invoice.
  sepa_->set_generated(*first, "/data/remesas/x.xml");
  EXPECT_EQ(sepa_->returnable_items().size(), 3u);  // pending items of a generated remittance
  // Each item gets a payment id of its own, 40 plus its id.
  for (const auto& row : rows) sepa_->set_item_charged(row["id"], 40 + row["id"].get<int64_t>());
  sepa_->set_charged(*first);
  sepa_->set_item_returned(rows[1]["id"], "MD01", "2041-03-08");
  sepa_->set_returned(*first);
  EXPECT_EQ(sepa_->get_remittance(*first)["status"], "returned");
  // Charged items keep holding invoices 1 and 3; just the returned one lets go.
  EXPECT_EQ(sepa_->open_invoice_ids(), (std::set<int64_t>{1, 3}));
  // The mandate is free again although two of its items stay charged, because its remittance is
  // now returned.
  EXPECT_FALSE(sepa_->mandate_in_open_remittance(m));
  const auto again = sepa_->create_remittance("B12345678", "2041-04-01", {item(2, m, 12.5)});
  ASSERT_TRUE(again);
  EXPECT_EQ(sepa_->returnable_items().size(), 2u);  // the charged ones; the draft's item is not
  // Collecting invoice 2 again leaves the returned item and its reason in place.
  EXPECT_EQ(sepa_->get_item(rows[1]["id"])["return_reason"], "MD01");

  // Marking a returned remittance as generated does not take it back to the earlier state.
  sepa_->set_generated(*first, "/data/remesas/y.xml");
  EXPECT_EQ(sepa_->get_remittance(*first)["status"], "returned");
  EXPECT_EQ(sepa_->list_remittances().front()["id"], *again);
  // The filter compares the issuer as stored, so the first remittance, saved under "b-1234 5678",
  // is not among these two.
  EXPECT_EQ(sepa_->list_remittances("B12345678").size(), 2u);
  EXPECT_TRUE(sepa_->delete_remittance(*again));
  EXPECT_FALSE(sepa_->delete_remittance(*again));
  EXPECT_TRUE(sepa_->items(*again).empty());
}

TEST_F(SepaStorageTest, AnItemWhoseMandateIsGoneReadsEmptyTexts) {
  // No mandate 4242 exists, yet the remittance is stored. Reading its items must still give a row,
  // with empty texts in place of the mandate's fields.
  const auto id = sepa_->create_remittance("B1", "2026-12-29", {item(5, 4242)});
  ASSERT_TRUE(id);
  const json row = sepa_->items(*id).front();
  EXPECT_EQ(row["mandate_ref"], "");
  EXPECT_EQ(row["mandate_status"], "");
  EXPECT_TRUE(row["payment_id"].is_null());
}

// Everything but the uid and the invoice is fixed, so a refusal in the test below comes down to
// the invoice.
json provider_debit(const std::string& uid, int64_t invoice) {
  return {{"debit_uid", uid},
          {"invoice_id", invoice},
          {"issuer_nif", "B12345678"},
          {"mandate_id", 1},
          {"amount", 10.0}};
}

TEST_F(SepaStorageTest, AnInvoiceUnderAnOpenStripeDebitGetsNoItem) {
  const int64_t m = mandate("MND-1");
  const StripeDebitStorage debits(*store_);
  const auto debit = debits.add(provider_debit("qv-debit-1", 7));
  ASSERT_TRUE(debit);
  for (const char* status : {"pending", "processing"}) {
    ASSERT_TRUE(debits.update(*debit, {{"status", status}}));
    // Invoice 3 is free and stands first in the list, but invoice 7 is held by the debit, so the
    // whole remittance is refused. The two counts below show that no part of it stays stored.
    EXPECT_FALSE(sepa_->create_remittance("B12345678", "2041-03-04", {item(3, m), item(7, m)}))
        << status;
    EXPECT_EQ(count("sepa_remittances"), 0) << status;
    EXPECT_EQ(count("sepa_remittance_items"), 0) << status;
  }
  // A failed debit no longer holds its invoice, and the same list is now accepted.
  ASSERT_TRUE(debits.update(*debit, {{"status", "failed"}}));
  const auto remittance =
      sepa_->create_remittance("B12345678", "2041-03-04", {item(3, m), item(7, m)});
  ASSERT_TRUE(remittance);

  // The converse: no provider debit for an invoice of an item not returned, whatever the
  // remittance's state; a returned item frees the invoice again.
  EXPECT_FALSE(debits.add(provider_debit("qv-debit-2", 7)));
  // Items come back in the order they were given, so index 1 is invoice 7.
  const int64_t item_id = sepa_->items(*remittance)[1]["id"].get<int64_t>();
  // An item can be charged without a payment id, and it goes on blocking the debit.
  sepa_->set_item_charged(item_id, std::nullopt);
  EXPECT_FALSE(debits.add(provider_debit("qv-debit-3", 7)));
  // The refused debits left no row; the one counted is the failed qv-debit-1.
  EXPECT_EQ(count("stripe_debits"), 1);
  sepa_->set_item_returned(item_id, "MD06", "2041-03-10");
  EXPECT_TRUE(debits.add(provider_debit("qv-debit-4", 7)));
  EXPECT_TRUE(debits.add(provider_debit("qv-debit-5", 8)));
}

}  // namespace
}  // namespace qv::services
