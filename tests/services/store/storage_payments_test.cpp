/*
 * Tests the store's payments by writing through save_payment or raw SQL and reading back through
 * the totals, lists, lookups and the tables themselves. payment() builds the JSON that the saves
 * take, while rows standing for another device go in by SQL with an origin_device_id. The order of
 * statements inside a test matters: ids, sums and outbox entries are checked against what the
 * earlier saves left. The tests cover signed sums, exact reference matching, the source_uid taken
 * from the paid document, and what a refused save or delete leaves behind.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/store/storage_test_support.h"

namespace qv::services {
namespace {

using testing::StoreTest;

// The direction follows from the type: "invoice" gives "in" and everything else, "other" included,
// gives "out". The amount is JSON rather than double, so a caller can pass the integer 100 and see
// it stay an integer.
json payment(const std::string& type, int64_t source, json amount, const std::string& date,
             const std::string& reference = "") {
  return {{"source_type", type},
          {"source_id", source},
          {"direction", type == "invoice" ? "in" : "out"},
          {"amount", amount},
          {"payment_date", date},
          {"reference", reference}};
}

TEST_F(StoreTest, PaymentsSumNetPerDocumentWithMirroredRows) {
  // A document without payments answers 0.0 and an empty array, not null, and has no entry in the
  // map of totals.
  EXPECT_EQ(store().get_paid_total("invoice", 1), 0.0);
  EXPECT_EQ(store().get_payments_for("invoice", 1), json::array());
  EXPECT_TRUE(store().get_paid_totals("invoice").empty());

  const int64_t paid = store().save_payment(payment("invoice", 1, 100, "2026-03-01", "pi_1"));
  // The reversal is a negative amount whose direction is still "in"; the total adds signed
  // amounts, 100 + -100 = 0. Document 1 therefore keeps an entry of 0.0 in the map instead of
  // dropping out.
  const int64_t reversed =
      store().save_payment(payment("invoice", 1, -100.0, "2026-03-01", "re_1"));
  store().save_payment(payment("invoice", 2, 20.5, ""));
  exec(
      "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, "
      "origin_device_id, store_id) VALUES ('invoice', 0, 'in', 7, '2026-04-01', 'dev-b', 'B'), "
      "('invoice', 2, 'in', 1.5, '2026-04-02', 'dev-b', 'B')");

  const json rows = store().get_payments_for("invoice", 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], paid);
  EXPECT_EQ(rows[1]["id"], reversed);
  EXPECT_TRUE(rows[0]["amount"].is_number_integer());  // a whole amount reads back as 100
  EXPECT_EQ(store().get_paid_total("invoice", 1), 0.0);
  // The own 20.5 and the mirrored 1.5 add up to 22.
  EXPECT_EQ(store().get_paid_total("invoice", 2), 22.0);
  EXPECT_EQ(store().get_paid_totals("invoice"),
            (std::map<int64_t, double>{{0, 7.0}, {1, 0.0}, {2, 22.0}}));

  // A page's documents alone answer as the whole map does, restricted to them.
  const std::map<int64_t, double> every = store().get_paid_totals("invoice");
  // An empty page gives an empty map, not the totals of everything. Id 9 has no payments and is
  // left out, and {2, 2} still gives 22 for document 2, not 44.
  for (const std::vector<int64_t>& page :
       std::vector<std::vector<int64_t>>{{}, {2}, {1, 2}, {2, 0, 9}, {9}, {2, 2}}) {
    std::map<int64_t, double> wanted;
    for (const int64_t id : page) {
      if (const auto found = every.find(id); found != every.end()) wanted.insert(*found);
    }
    EXPECT_EQ(store().get_paid_totals("invoice", page), wanted) << ::testing::PrintToString(page);
  }
  // Ids 1 and 2 do have payments, but under "invoice", so the ids alone must not select them.
  EXPECT_TRUE(store().get_paid_totals("spending", {1, 2}).empty());

  const json undated = store().get_payments_for("invoice", 2);
  EXPECT_EQ(undated[0]["payment_date"], "");  // the empty date first here, last in the list below
  EXPECT_EQ(store().get_all_payments("invoice", "", "", 0).back()["payment_date"], "");
  // A limit of -1 returns all five rows, three saved and two inserted by SQL, whereas 2 cuts the
  // list.
  EXPECT_EQ(store().get_all_payments("", "", "", -1).size(), 5u);
  EXPECT_EQ(store().get_all_payments("", "", "", 2).size(), 2u);
  const json from_b = store().get_all_payments("", "", "B");
  ASSERT_EQ(from_b.size(), 2u);
  EXPECT_EQ(from_b[0]["mirrored"], true);
  EXPECT_EQ(from_b[0]["store_id"], "B");
}

TEST_F(StoreTest, PaymentReferenceLookupIsExact) {
  store().save_payment(payment("invoice", 1, 10, "2026-01-01", "ABC"));
  const int64_t second = store().save_payment(payment("invoice", 1, 10, "2026-01-02", "ABC"));
  store().save_payment(payment("invoice", 1, 10, "2026-01-03", "abc"));
  EXPECT_TRUE(store().find_payment_by_reference("invoice", 1, "").is_null());
  EXPECT_TRUE(store().find_payment_by_reference("invoice", 1, " ABC").is_null());
  EXPECT_TRUE(store().find_payment_by_reference("invoice", 2, "ABC").is_null());
  const json found = store().find_payment_by_reference("invoice", 1, "ABC");
  // Two rows carry "ABC"; the earlier one is returned. Its id is second - 1 because the two saves
  // follow each other directly.
  EXPECT_EQ(found["id"], second - 1);
  // Fixes the number of fields in the answer, so a column added to or lost from it shows up here.
  EXPECT_EQ(found.size(), 12u);
}

TEST_F(StoreTest, PaymentSnapshotsTheUidOfItsOwnSourceDocument) {
  exec("INSERT INTO invoices (id, sync_uid, invoice_type) VALUES (5, 'inv-uid', 'F1')");
  const int64_t spending = store().save_spending({{"supplier_name", "Luz"}});
  const json spending_uid = value("SELECT sync_uid FROM spendings WHERE id = ?", {spending});
  const int64_t budget = store().save_budget(
      {{"budget_number", "0000001"}, {"issue_date", "2026-01-01"}, {"items", json::array()}});
  const json budget_uid = value("SELECT sync_uid FROM budgets WHERE id = ?", {budget});
  // A budget that shares its id with the spending must not lend the spending's identity.
  ASSERT_EQ(budget, spending);

  struct Case {
    json payment;
    json source_uid;
  };
  // Invoice 77 does not exist and "other" has no document table, yet both payments are stored,
  // with an empty source_uid. The "other" case reuses the spending's id, which must not bring in
  // that spending's uid.
  const Case cases[] = {
      {payment("invoice", 5, 1, "2026-01-01"), "inv-uid"},
      {payment("invoice", 77, 1, "2026-01-01"), ""},
      {payment("spending", spending, 1, "2026-01-01"), spending_uid},
      {payment("budget", budget, 1, "2026-01-01"), budget_uid},
      {payment("other", spending, 1, "2026-01-01"), ""},
  };
  for (const Case& c : cases) {
    const int64_t id = store().save_payment(c.payment);
    EXPECT_EQ(value("SELECT source_uid FROM payments WHERE id = ?", {id}), c.source_uid)
        << c.payment.dump();
    EXPECT_EQ(value("SELECT source_type FROM payments WHERE id = ?", {id}),
              c.payment["source_type"]);
  }
}

TEST_F(StoreTest, PaymentWritesAndDeletesQueueTheirOutboxEntries) {
  // The flag and the store code are set before the first save, since the saved row's store_id "A"
  // and its outbox entry are both checked below.
  SYNC_OUTBOX_ENABLED = true;
  set_sync_store_code("A");
  json missing_direction = payment("invoice", 1, 5, "2026-01-01");
  missing_direction.erase("direction");
  // nlohmann's own out_of_range does not derive from std::out_of_range, so the exception expected
  // here is the standard one. The refused save leaves neither a payment nor an outbox row.
  EXPECT_THROW(store().save_payment(missing_direction), std::out_of_range);
  EXPECT_EQ(value("SELECT COUNT(*) FROM payments"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM sync_outbox"), 0);

  const int64_t id = store().save_payment(payment("invoice", 1, 5, "2026-01-01"));
  EXPECT_EQ(store().get_payment(id)["store_id"], "A");
  EXPECT_EQ(value("SELECT op FROM sync_outbox WHERE table_name = 'payments'"), "upsert");
  exec(
      "INSERT INTO payments (source_type, source_id, direction, origin_device_id) "
      "VALUES ('invoice', 1, 'in', 'dev-b')");
  // The row just inserted has the highest id; its origin_device_id makes it another device's row,
  // which delete_payment refuses.
  const int64_t mirrored = value("SELECT MAX(id) FROM payments").get<int64_t>();
  EXPECT_FALSE(store().delete_payment(mirrored));
  EXPECT_FALSE(store().delete_payment(999));
  EXPECT_TRUE(store().delete_payment(id));
  EXPECT_TRUE(store().get_payment(id).is_null());
  // The query that answered "upsert" after the save answers "delete" now.
  EXPECT_EQ(value("SELECT op FROM sync_outbox WHERE table_name = 'payments'"), "delete");
  EXPECT_EQ(value("SELECT COUNT(*) FROM payments"), 1);
}

}  // namespace
}  // namespace qv::services
