/*
 * Checks the store of card fees against a database file: which fee rows it accepts, which
 * collections still lack one, and how a month of fees goes from open to claimed to tied to a
 * spending. The fixture inserts invoices, payments and spendings with plain SQL, while fee rows go
 * in through add. The order of calls matters for a month: claim takes its open rows, assign ties
 * only claimed rows, and release opens them again.
 */
#include "services/store/stripe_fee_storage.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "storage_test_support.h"

namespace qv::services {
namespace {

using testing::StoreTest;

// Leaves out kind and currency, so the row takes the stored defaults "charge" and "eur". Live is
// true here although the column defaults to false, because the period queries pass over rows that
// are not live.
json fee(const std::string& txn, const std::string& period, double amount = 0.35,
         const std::string& intent = "", bool live = true) {
  return {{"issuer_nif", "B1"}, {"balance_txn", txn}, {"period", period},
          {"fee", amount},      {"livemode", live},   {"payment_intent", intent}};
}

class StripeFeeStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Needs store(), so it is built after the base SetUp; the optional lets the member exist empty
    // until then.
    fees.emplace(store());
  }
  // An invoice row of `issuer`, own or mirrored.
  int64_t invoice(const std::string& issuer, const std::string& origin = "") {
    exec("INSERT INTO invoices (invoice_number, issuer_nif, origin_device_id) VALUES (?, ?, ?)",
         {"N" + std::to_string(++invoices_), issuer, origin});
    return value("SELECT MAX(id) FROM invoices").get<int64_t>();
  }
  void payment(int64_t source_id, const std::string& reference, double amount = 10,
               const std::string& method = "stripe", const std::string& type = "invoice") {
    // The direction stays 'in' even for a negative amount, so only the sign marks money that went
    // back.
    exec(
        "INSERT INTO payments (source_type, source_id, direction, amount, method, reference) "
        "VALUES (?, ?, 'in', ?, ?, ?)",
        {type, source_id, amount, method, reference});
  }

  std::optional<StripeFeeStorage> fees;
  int invoices_ = 0;
};

TEST_F(StripeFeeStoreTest, SchemaIsStableAndRowsTakeTheirDefaults) {
  ASSERT_TRUE(fees->add({{"issuer_nif", "B1"}, {"balance_txn", "txn_1"}, {"period", "2024-05"}}));
  // A second service on the same file must neither add indexes again nor lose the row stored
  // before it.
  StorageService again(db_file());
  // The name filter leaves out the indexes SQLite makes by itself for unique columns, which start
  // with sqlite_autoindex.
  EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE tbl_name = 'stripe_fees' AND "
                  "type = 'index' AND name LIKE 'idx_%'"),
            2);
  const std::vector<json> rows = fees->list("B1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["livemode"], false);
  EXPECT_EQ(rows[0]["payment_intent"], "");
  EXPECT_EQ(rows[0]["kind"], "charge");
  EXPECT_EQ(rows[0]["fee"], 0.0);
  EXPECT_EQ(rows[0]["currency"], "eur");
  EXPECT_EQ(rows[0]["spending_id"], 0);
  // Nineteen characters fit a text such as "2024-05-01 12:00:00": date and time to the second,
  // with no fraction or zone.
  EXPECT_EQ(rows[0]["created_at"].get<std::string>().size(), 19u);
}

TEST_F(StripeFeeStoreTest, AddRefusesRepeatsAndMissingTextsAndRoundsHalfEven) {
  struct Case {
    const char* name;
    json data;
    bool stored;
  };
  // The cases share one store and run in order: the second is refused because the first already
  // holds txn_1. Its issuer differs, so a balance transaction is unique across issuers, not within
  // one.
  const Case cases[] = {
      {"first", fee("txn_1", "2024-05", 0.125), true},
      {"same balance transaction, other issuer",
       {{"issuer_nif", "B2"}, {"balance_txn", "txn_1"}, {"period", "2024-05"}},
       false},
      {"no balance transaction", {{"issuer_nif", "B1"}, {"period", "2024-05"}}, false},
      {"no issuer", {{"balance_txn", "txn_2"}, {"period", "2024-05"}}, false},
      {"no period", {{"issuer_nif", "B1"}, {"balance_txn", "txn_3"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fees->add(c.data), c.stored);
  }
  const std::vector<json> rows = fees->list("B1");
  ASSERT_EQ(rows.size(), 1u);
  // 0.125 is exact in binary and so a true tie: half-even gives 0.12, where half-up would give
  // 0.13.
  EXPECT_DOUBLE_EQ(rows[0]["fee"].get<double>(), 0.12);
  EXPECT_TRUE(fees->list("B2").empty());
}

TEST_F(StripeFeeStoreTest, UncapturedOffersEachOwnStripeCollectionOnce) {
  const int64_t own = invoice("b1");
  const int64_t mirrored = invoice("B1", "device-2");
  const int64_t other = invoice("B2");
  // pi_late is collected first and again third. It must be offered once, in the place of its first
  // payment, ahead of pi_first.
  payment(own, "pi_late", 4);
  payment(own, "pi_first", 6);
  payment(own, "pi_late", 5);
  payment(own, "pi_sepa", 5, "stripe_sepa");
  payment(own, "pi_x:RET", -5);
  payment(own, "pi_zero", 0);
  payment(own, "pi_neg", -1);
  payment(own, "ch_charge");
  // In a LIKE pattern an underscore matches any character, so an unescaped "pi_%" would let this
  // reference through.
  payment(own, "piXnot");
  payment(own, "pi_cash", 5, "cash");
  payment(own, "pi_spending", 5, "stripe", "spending");
  payment(mirrored, "pi_mirror");
  payment(other, "pi_other");
  EXPECT_EQ(fees->uncaptured("B1", 10),
            (std::vector<std::string>{"pi_late", "pi_first", "pi_sepa"}));
  EXPECT_EQ(fees->uncaptured("B1", 1), (std::vector<std::string>{"pi_late"}));
  // The invoice stored under "b1" is found when asked for as "B1", but not the other way round:
  // callers must pass the issuer in upper case.
  EXPECT_TRUE(fees->uncaptured("b1", 10).empty());
  // This fee is stored as not live, and pi_late is still no longer offered: a fee row of either
  // mode counts as captured.
  ASSERT_TRUE(fees->add(fee("txn_9", "2024-05", 0.3, "pi_late", false)));
  EXPECT_EQ(fees->uncaptured("B1", 10), (std::vector<std::string>{"pi_first", "pi_sepa"}));
}

TEST_F(StripeFeeStoreTest, OpenPeriodsAndAssignTouchOnlyEarlierLiveEuroRows) {
  ASSERT_TRUE(fees->add(fee("t1", "2024-01", 0.35)));
  ASSERT_TRUE(fees->add(fee("t2", "2024-01", 1.20)));
  ASSERT_TRUE(fees->add(fee("t3", "2024-01", 9.00, "", false)));
  ASSERT_TRUE(fees->add({{"issuer_nif", "B1"},
                         {"balance_txn", "t4"},
                         {"period", "2024-02"},
                         {"fee", 2.0},
                         {"livemode", true},
                         {"currency", "usd"}}));
  // "EUR" differs from the default "eur" only in case and is not counted: February ends up with
  // one open row, t6.
  ASSERT_TRUE(fees->add({{"issuer_nif", "B1"},
                         {"balance_txn", "t5"},
                         {"period", "2024-02"},
                         {"fee", 2.0},
                         {"livemode", true},
                         {"currency", "EUR"}}));
  ASSERT_TRUE(fees->add(fee("t6", "2024-02", 0.50)));
  ASSERT_TRUE(fees->add(fee("t7", "2024-03", 0.70)));

  // The bound is exclusive, so t7 of 2024-03 stays out. January sums 0.35 + 1.20 = 1.55, without
  // the 9.00 of t3, which is not live.
  const std::vector<OpenFeePeriod> open = fees->open_periods("B1", "2024-03");
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].period, "2024-01");
  EXPECT_NEAR(open[0].total, 1.55, 1e-9);
  EXPECT_EQ(open[0].count, 2);
  EXPECT_EQ(open[1].period, "2024-02");
  EXPECT_EQ(open[1].count, 1);

  // A claimed month counts as closed before its spending is tied.
  EXPECT_EQ(fees->claim("B1", "2024-01"), 2);
  // Rows already claimed are not taken twice, so a count of 0 tells a second caller that it has
  // nothing to book.
  EXPECT_EQ(fees->claim("B1", "2024-01"), 0);
  const std::vector<OpenFeePeriod> claimed = fees->claimed_periods("B1");
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].period, "2024-01");
  EXPECT_NEAR(claimed[0].total, 1.55, 1e-9);
  EXPECT_EQ(claimed[0].count, 2);
  EXPECT_EQ(fees->closed_periods("B1"), (std::set<std::string>{"2024-01"}));
  EXPECT_EQ(fees->assign("B1", "2024-02", 41), 0);  // nothing claimed there

  EXPECT_EQ(fees->assign("B1", "2024-01", 41), 2);
  // Once tied, the rows no longer count as claimed, so a later assign cannot move them from
  // spending 41 to 42.
  EXPECT_EQ(fees->assign("B1", "2024-01", 42), 0);
  // t3 is of the same month but not live, so claim passed over it and assign left it at 0, meaning
  // no spending.
  EXPECT_EQ(value("SELECT spending_id FROM stripe_fees WHERE balance_txn = 't3'"), 0);
  EXPECT_TRUE(fees->claimed_periods("B1").empty());
  EXPECT_EQ(fees->closed_periods("B1"), (std::set<std::string>{"2024-01"}));
  EXPECT_EQ(fees->open_periods("B1", "2024-03").size(), 1u);

  // A released claim opens its month again.
  EXPECT_EQ(fees->claim("B1", "2024-02"), 1);
  EXPECT_TRUE(fees->open_periods("B1", "2024-03").empty());
  EXPECT_EQ(fees->release("B1", "2024-02"), 1);
  EXPECT_EQ(fees->open_periods("B1", "2024-03").size(), 1u);
  EXPECT_EQ(fees->closed_periods("B1"), (std::set<std::string>{"2024-01"}));
}

TEST_F(StripeFeeStoreTest, FindSpendingTakesTheOldestOwnStripeOne) {
  const std::string number = "STRIPE-B1-2024-05";
  EXPECT_EQ(fees->find_spending(number), 0);
  // This mirrored row and the manual one below share the number and have lower ids than the right
  // one, so taking the oldest row by number alone would pick wrongly.
  exec(
      "INSERT INTO spendings (invoice_number, source, origin_device_id) VALUES (?, 'stripe', 'd2')",
      {number});
  exec("INSERT INTO spendings (invoice_number, source) VALUES (?, 'manual')", {number});
  EXPECT_EQ(fees->find_spending(number), 0);
  exec("INSERT INTO spendings (invoice_number, source) VALUES (?, 'stripe')", {number});
  const int64_t first = value("SELECT MAX(id) FROM spendings").get<int64_t>();
  exec("INSERT INTO spendings (invoice_number, source) VALUES (?, 'stripe')", {number});
  EXPECT_EQ(fees->find_spending(number), first);
}

}  // namespace
}  // namespace qv::services
