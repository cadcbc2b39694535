/*
 * Exercises the storage of Stripe mandates and debits on a real SQLite database under a clock that
 * stands still unless a test moves it. Small JSON builders supply the minimum a row needs, and the
 * tests change single keys to hit one rule at a time. Both storages share the fixture's store,
 * while the schema and race checks read the database through the sqlite3 tool, which sees
 * committed data only. The rules under test are mostly about uniqueness: one pending and one
 * active mandate per issuer, customer and mode, and one open debit per invoice.
 */
#include "services/store/stripe_debit_storage.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "services/store/storage_schema.h"
#include "storage_test_support.h"
#include "support/forked_workers.h"
#include "utils/clock.h"

namespace qv::services {
namespace {

using testing::StoreTest;

// Live by default, unlike add_pending, which stores false when the key is absent. Two calls with
// the same customer and mode compete for the same pending place even if their sessions differ.
json mandate(const std::string& session, bool live = true, const std::string& customer = "C1") {
  return {{"issuer_nif", "B1"},
          {"customer_nif", customer},
          {"session_id", session},
          {"livemode", live}};
}

// The default invoice is shared, so two debits built without one collide on purpose. mandate_id 1
// need not exist: debits are added here with no mandate stored. Mode and origin are left out to
// show their defaults.
json debit(const std::string& uid, int64_t invoice = 7) {
  return {{"debit_uid", uid},
          {"invoice_id", invoice},
          {"issuer_nif", "B1"},
          {"mandate_id", 1},
          {"amount", 10.0}};
}

class StripeStoreTest : public StoreTest {
 protected:
  // The base class has to run first, since both storages are built from its store.
  void SetUp() override {
    StoreTest::SetUp();
    // Frozen time gives equal stamps to everything written before a test advances the clock, so a
    // changed updated_at has to come from a later write.
    clock_ = std::make_unique<utils::ScopedFakeClock>(
        std::chrono::sys_days(std::chrono::year(2026) / 3 / 5) + std::chrono::hours(15));
    mandates.emplace(store());
    debits.emplace(store());
  }
  void TearDown() override {
    // The real clock is back before the base class tears down its store.
    clock_.reset();
    StoreTest::TearDown();
  }
  // The database as the sqlite3 tool reads it.
  std::string sqlite3(const std::string& sql) const {
    // The SQL is placed in double quotes for the shell and so may use single quotes only. Each
    // result row comes back as one line with a newline at its end, which the expected strings
    // include.
    return qv::testing::run_command("sqlite3 '" + db_file() + "' \"" + sql + "\"").output;
  }

  std::unique_ptr<utils::ScopedFakeClock> clock_;
  // Optional because the store exists only after the base SetUp, too late for the fixture's
  // constructor.
  std::optional<StripeMandateStorage> mandates;
  std::optional<StripeDebitStorage> debits;
};

TEST_F(StripeStoreTest, SchemaRunTwiceKeepsRowsAndTheEightIndexes) {
  ASSERT_TRUE(mandates->add_pending(mandate("cs_1")));
  ASSERT_TRUE(debits->add(debit("u1")));
  // Runs the schema a second time on a file that already has rows and is still open in the
  // fixture.
  StorageService again(db_file());
  // The name pattern leaves out the indexes SQLite creates by itself, whose names start with
  // "sqlite_autoindex_". Sorting makes the text comparable.
  EXPECT_EQ(
      sqlite3(
          "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' AND tbl_name IN "
          "('stripe_mandates', 'stripe_debits') ORDER BY name"),
      "idx_stripe_debits_intent\nidx_stripe_debits_invoice\nidx_stripe_debits_issuer\n"
      "idx_stripe_debits_open\nidx_stripe_mandates_active\nidx_stripe_mandates_customer\n"
      "idx_stripe_mandates_pending\nidx_stripe_mandates_session\n");
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM stripe_mandates; SELECT COUNT(*) FROM stripe_debits"),
            "1\n1\n");
}

TEST_F(StripeStoreTest, StampsAndRowRecords) {
  clock_->set(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + std::chrono::hours(15) +
              std::chrono::minutes(4) + std::chrono::seconds(5));
  const std::string stamp = stripe_storage::now();
  // The form is "2026-01-02 15:04:05": 19 characters with the space at position 10 and the minutes
  // from position 13. Date and hour are not compared, since a local time zone can shift them.
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(stamp.substr(10, 1), " ");
  EXPECT_EQ(stamp.substr(13), ":04:05");
  // Names and values are paired by position. The stored 0 becomes a JSON false for livemode but
  // would stay a number for id, and NULL is read as an empty string.
  EXPECT_EQ(stripe_storage::row({"id", "livemode", "email"}, json::array({3, 0, nullptr})),
            json({{"id", 3}, {"livemode", false}, {"email", ""}}));
  EXPECT_EQ(stripe_storage::row({"livemode"}, json::array({1}))["livemode"], true);
}

// Two separate rules refuse a row here: a pair has one pending row per mode, and a session id is
// stored once whatever the customer. A refusal is an empty result, not an exception.
TEST_F(StripeStoreTest, PendingMandatesOnePerPairAndModeAndSession) {
  const auto live = mandates->add_pending(mandate("cs_1", true));
  ASSERT_TRUE(live);
  EXPECT_FALSE(mandates->add_pending(mandate("cs_2", true)));        // a second pending live row
  EXPECT_TRUE(mandates->add_pending(mandate("cs_3", false)));        // the test-mode row is apart
  EXPECT_FALSE(mandates->add_pending(mandate("cs_1", true, "C2")));  // session stored already
  // Rows without a session are not held to one each.
  EXPECT_TRUE(mandates->add_pending(mandate("", true, "C3")));
  EXPECT_TRUE(mandates->add_pending(mandate("", true, "C4")));
  // Any number of expired and cancelled rows.
  ASSERT_TRUE(mandates->set_status(*live, "expired"));
  // Expiring the first row has freed the place of the pair, so a new link can be stored;
  // cancelling does the same below.
  const auto next = mandates->add_pending(mandate("cs_4", true));
  ASSERT_TRUE(next);
  ASSERT_TRUE(mandates->set_status(*next, "cancelled"));
  EXPECT_TRUE(mandates->add_pending(mandate("cs_5", true)));
  // Customer C1 ends with cs_1 expired, cs_3 pending in test mode, cs_4 cancelled and cs_5
  // pending. The refused cs_2 left no row.
  EXPECT_EQ(mandates->list("C1").size(), 4u);
}

TEST_F(StripeStoreTest, AddPendingDefaultsAndRequiredKeys) {
  const auto id =
      mandates->add_pending({{"issuer_nif", "B1"}, {"customer_nif", "C1"}, {"session_id", "cs_1"}});
  ASSERT_TRUE(id);
  const json row = *mandates->get(*id);
  EXPECT_EQ(row["livemode"], false);  // not the column's default of 1
  EXPECT_EQ(row["session_expires_at"], 0);
  EXPECT_EQ(row["status"], "pending");
  EXPECT_EQ(row["debtor_name"], "");
  EXPECT_EQ(row["created_at"], row["updated_at"]);
  // Counts every key of a returned mandate, so adding a column to the result means changing this
  // number.
  EXPECT_EQ(row.size(), 21u);
  for (const char* missing : {"issuer_nif", "customer_nif", "session_id"}) {
    // A customer of its own keeps the pending rule out of the way, so the missing key is the only
    // possible cause of the failure.
    json data = mandate("cs_9", true, "C9");
    data.erase(missing);
    EXPECT_THROW(mandates->add_pending(data), std::invalid_argument) << missing;
  }
  EXPECT_EQ(mandates->list().size(), 1u);
}

TEST_F(StripeStoreTest, ReadsByKeysAndLists) {
  const auto a = mandates->add_pending(mandate("cs_a", true, "C1"));
  // The other issuer lets this row stand beside the first one for the same customer.
  const auto b =
      mandates->add_pending({{"issuer_nif", "B2"}, {"customer_nif", "C1"}, {"session_id", "cs_b"}});
  const auto c = mandates->add_pending(mandate("cs_c", true, "C2"));
  ASSERT_TRUE(a && b && c);
  EXPECT_FALSE(mandates->get(999));
  // An empty key finds nothing by rule. No mandate here has been given a Stripe mandate id, and
  // still the empty one must not match them.
  EXPECT_FALSE(mandates->by_session(""));
  EXPECT_FALSE(mandates->by_stripe_mandate(""));
  EXPECT_EQ((*mandates->by_session("cs_b"))["id"], *b);
  std::vector<int64_t> all;
  for (const json& row : mandates->list()) all.push_back(row["id"].get<int64_t>());
  // Newest first, the reverse of the order of insertion.
  EXPECT_EQ(all, (std::vector<int64_t>{*c, *b, *a}));
  ASSERT_EQ(mandates->list("C1", "B1").size(), 1u);
  EXPECT_EQ(mandates->list("C1", "B1")[0]["id"], *a);
  EXPECT_EQ((*mandates->find("B1", "C1", true, "pending"))["id"], *a);
  // The pair does have a pending row, but in live mode; the mode is part of the key.
  EXPECT_FALSE(mandates->find("B1", "C1", false, "pending"));
}

TEST_F(StripeStoreTest, CustomerIdOutlivesItsMandatesWithinOneMode) {
  json data = mandate("cs_1");
  data["stripe_customer_id"] = "cus_1";
  const auto id = mandates->add_pending(data);
  ASSERT_TRUE(id);
  // Cancelling makes room for the second pending row, and the customer id must still be found on
  // the cancelled one.
  ASSERT_TRUE(mandates->set_status(*id, "cancelled", "user"));
  ASSERT_TRUE(mandates->add_pending(mandate("cs_2")));  // a newer row without a customer
  // The newest row has no customer id, so the lookup has to pass over it to the older "cus_1"
  // instead of stopping at the latest row.
  EXPECT_EQ(mandates->customer_id("B1", "C1", true), "cus_1");
  EXPECT_EQ(mandates->customer_id("B1", "C1", false), "");
}

TEST_F(StripeStoreTest, SetStatusLimitsAndRefusals) {
  const auto id = mandates->add_pending(mandate("cs_1"));
  ASSERT_TRUE(id);
  const json before = *mandates->get(*id);
  // Without this step an unwanted write would carry the same stamp as the original and go unseen.
  clock_->advance(std::chrono::hours(1));
  // The last argument lists the states the row may leave. The row is pending and only "active" is
  // allowed, so nothing is written, not even updated_at.
  EXPECT_FALSE(mandates->set_status(*id, "cancelled", "revoked", {"active"}));
  EXPECT_EQ((*mandates->get(*id))["updated_at"], before["updated_at"]);
  EXPECT_FALSE(mandates->set_status(999, "cancelled"));
  EXPECT_TRUE(mandates->set_status(*id, "cancelled", "user", {"pending", "active"}));
  const json cancelled = *mandates->get(*id);
  EXPECT_EQ(cancelled["status_reason"], "user");
  EXPECT_NE(cancelled["updated_at"], before["updated_at"]);
  // Without a limit even a cancelled row moves.
  EXPECT_TRUE(mandates->set_status(*id, "expired"));
  // The reason belongs to the last move: calling without one replaces "user" with an empty string.
  EXPECT_EQ((*mandates->get(*id))["status_reason"], "");
  // A move the indexes refuse is an error to the caller and changes nothing.
  ASSERT_TRUE(mandates->add_pending(mandate("cs_2")));
  // cs_2 now holds the pair's pending place, so moving the expired row back breaks the unique
  // index. Unlike add_pending, which reports such a clash as an empty result, set_status lets the
  // error through.
  EXPECT_THROW(mandates->set_status(*id, "pending"), utils::sqlite::IntegrityError);
  EXPECT_EQ((*mandates->get(*id))["status"], "expired");
}

TEST_F(StripeStoreTest, ActivateRetiresTheActiveRowOfItsModeOnly) {
  const auto first = mandates->add_pending(mandate("cs_1"));
  const auto test_mode = mandates->add_pending(mandate("cs_t", false));
  ASSERT_TRUE(first && test_mode);
  ASSERT_TRUE(mandates->activate(*first, {{"payment_method_id", "pm_1"}}));
  ASSERT_TRUE(mandates->activate(*test_mode, {}));
  // Allowed beside the active row, because pending and active are limited separately.
  const auto second = mandates->add_pending(mandate("cs_2"));
  ASSERT_TRUE(second);
  ASSERT_TRUE(mandates->set_status(*second, "expired"));
  // Gives the pair an active, an expired and a pending row at once, so the activation below has to
  // choose correctly which of them to retire.
  const auto waiting = mandates->add_pending(mandate("cs_3"));
  ASSERT_TRUE(waiting);

  // An expired row may still become active; the pending link stays pending.
  EXPECT_TRUE(mandates->activate(*second, {{"setup_intent_id", "seti_2"},
                                           {"country", 0},
                                           {"last4", 1234},
                                           {"mandate_ref", false},
                                           {"unknown", "x"}}));
  const json retired = *mandates->get(*first);
  EXPECT_EQ(retired["status"], "cancelled");
  EXPECT_EQ(retired["status_reason"], "replaced");
  // Retiring a mandate changes its status and reason but keeps the payment method it was activated
  // with.
  EXPECT_EQ(retired["payment_method_id"], "pm_1");
  const json active = *mandates->get(*second);
  EXPECT_EQ(active["status"], "active");
  EXPECT_EQ(active["setup_intent_id"], "seti_2");
  // Text fields go through a conversion: 0 and false count as no value and give an empty string,
  // while the number 1234 is stored as "1234". The key "unknown" is ignored.
  EXPECT_EQ(active["country"], "");
  EXPECT_EQ(active["mandate_ref"], "");
  EXPECT_EQ(active["last4"], "1234");
  EXPECT_EQ(active["updated_at"], retired["updated_at"]);
  EXPECT_EQ((*mandates->get(*waiting))["status"], "pending");
  EXPECT_EQ((*mandates->get(*test_mode))["status"], "active");

  // Active or cancelled rows are refused, and so is a missing one.
  EXPECT_FALSE(mandates->activate(*second, {{"last4", "9999"}}));
  // A refused activation must not write its fields either.
  EXPECT_EQ((*mandates->get(*second))["last4"], "1234");
  EXPECT_FALSE(mandates->activate(*first, {}));
  EXPECT_FALSE(mandates->activate(999, {}));
}

TEST_F(StripeStoreTest, DebitAddRulesAndRounding) {
  const auto first = debits->add(debit("u1"));
  ASSERT_TRUE(first);
  const json row = *debits->get(*first);
  EXPECT_EQ(row["livemode"], false);
  EXPECT_EQ(row["origin"], "manual");
  EXPECT_EQ(row["status"], "pending");
  EXPECT_EQ(row["payment_id"], 0);
  EXPECT_EQ(row.size(), 17u);
  // Pending and processing both count as open and block a second debit for invoice 7; only after
  // the first has failed does the retry go in.
  EXPECT_FALSE(debits->add(debit("u2")));  // the invoice's debit is still open
  ASSERT_TRUE(debits->update(*first, {{"status", "processing"}}));
  EXPECT_FALSE(debits->add(debit("u2")));
  ASSERT_TRUE(debits->update(*first, {{"status", "failed"}}));
  const auto retry = debits->add(debit("u2"));
  ASSERT_TRUE(retry);
  EXPECT_EQ((*debits->latest_for_invoice(7))["id"], *retry);
  EXPECT_EQ((*debits->open_for_invoice(7))["id"], *retry);
  // Invoice 8 has no debit, so the repeated uid alone causes the refusal, even though its first
  // debit has failed.
  EXPECT_FALSE(debits->add(debit("u1", 8)));  // a uid once stored, whatever its state
  json no_issuer = debit("u3", 9);
  no_issuer.erase("issuer_nif");
  // A missing issuer is refused with an empty result, whereas a missing invoice below throws.
  // Callers have to handle both ways.
  EXPECT_FALSE(debits->add(no_issuer));
  json no_invoice = debit("u4", 10);
  no_invoice.erase("invoice_id");
  EXPECT_THROW(debits->add(no_invoice), std::invalid_argument);

  struct Case {
    double amount;
    double stored;
  };
  int64_t invoice = 100;
  // Rounding follows the exact binary value, with ties to even. 0.125 is an exact tie and gives
  // 0.12; 2.675 is held slightly below the tie and gives 2.67; 12.345 is held slightly above and
  // gives 12.35. Multiplying by 100 first would turn 2.675 into 267.5 and lose that difference.
  for (const Case& c : {Case{0.125, 0.12}, Case{2.675, 2.67}, Case{12.345, 12.35}}) {
    json data = debit("r" + std::to_string(invoice), invoice);
    data["amount"] = c.amount;
    data["origin"] = "";
    data["livemode"] = true;
    const json stored = *debits->get(*debits->add(data));
    EXPECT_EQ(stored["amount"], c.stored) << c.amount;
    EXPECT_EQ(stored["origin"], "manual");
    EXPECT_EQ(stored["livemode"], true);
    // A fresh invoice for each case, since the debit just added stays open; the uid is built from
    // the same number.
    ++invoice;
  }
}

TEST_F(StripeStoreTest, DebitUpdateWritesOnlyItsColumns) {
  const auto a = debits->add(debit("u1", 1));
  const auto b = debits->add(debit("u2", 2));
  ASSERT_TRUE(a && b);
  const json before = *debits->get(*a);
  clock_->advance(std::chrono::minutes(5));
  // Neither key may be updated, so nothing is left to write and the call reports false with the
  // stamp unchanged.
  EXPECT_FALSE(debits->update(*a, {{"amount", 99}, {"invoice_id", 5}}));
  EXPECT_EQ(*debits->get(*a), before);
  EXPECT_FALSE(debits->update(999, {{"status", "failed"}}));
  // One permitted key is enough for success; the amount beside it is dropped silently and stays
  // 10.0.
  EXPECT_TRUE(debits->update(*a, {{"payment_intent", "pi_1"}, {"amount", 99}}));
  const json after = *debits->get(*a);
  EXPECT_EQ(after["amount"], 10.0);
  EXPECT_NE(after["updated_at"], before["updated_at"]);
  EXPECT_EQ((*debits->by_intent("pi_1"))["id"], *a);
  // The unique intent is enforced by a false result here, not by an exception as in the mandates'
  // set_status.
  EXPECT_FALSE(debits->update(*b, {{"payment_intent", "pi_1"}}));  // another debit's intent
  EXPECT_FALSE(debits->update(*b, {{"charge_id", nullptr}}));
  EXPECT_TRUE(debits->update(*a, {{"payment_intent", "pi_1"}}));  // the same values again
  EXPECT_FALSE(debits->by_intent(""));
  EXPECT_FALSE(debits->by_uid(""));
  EXPECT_EQ((*debits->by_uid("u2"))["id"], *b);
  // A failed row cannot be reopened while the invoice has another open debit.
  ASSERT_TRUE(debits->update(*b, {{"status", "failed"}}));
  const auto c = debits->add(debit("u3", 2));
  ASSERT_TRUE(c);
  ASSERT_TRUE(debits->update(*c, {{"status", "processing"}}));
  // Invoice 2 has the processing debit c, so reopening b would make two open ones; b must keep its
  // failed state.
  EXPECT_FALSE(debits->update(*b, {{"status", "pending"}}));
  EXPECT_EQ((*debits->get(*b))["status"], "failed");
}

TEST_F(StripeStoreTest, DebitListsAndOpenInvoices) {
  EXPECT_TRUE(debits->open_invoice_ids().empty());
  const auto a = debits->add(debit("u1", 1));
  json other = debit("u2", 2);
  other["issuer_nif"] = "B2";
  other["livemode"] = true;
  const auto b = debits->add(other);
  const auto c = debits->add(debit("u3", 3));
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(debits->update(*c, {{"status", "succeeded"}}));
  // Invoice 3 is gone because its debit has succeeded. Issuer and mode play no part: invoice 2
  // belongs to B2 and is live.
  EXPECT_EQ(debits->open_invoice_ids(), (std::set<int64_t>{1, 2}));
  EXPECT_FALSE(debits->open_for_invoice(3));
  std::vector<int64_t> ids;
  for (const json& row : debits->list()) ids.push_back(row["id"].get<int64_t>());
  EXPECT_EQ(ids, (std::vector<int64_t>{*c, *b, *a}));
  EXPECT_EQ(debits->list("B1").size(), 2u);
  // An empty issuer means no filter by issuer, so only the states select.
  EXPECT_EQ(debits->list("", {"succeeded"}).size(), 1u);
  // The limit applies after sorting newest first, so of the three matching debits it keeps c, the
  // last one added.
  EXPECT_EQ(debits->list("", {"pending", "succeeded"}, 1)[0]["id"], *c);
}

// Two processes of four threads each race for one pair, one invoice and one activation.
TEST_F(StripeStoreTest, RacesLeaveOnePendingRowOneOpenDebitAndOneActiveMandate) {
  // Expired first, so that cs_q can be pending for the same pair. Both rows are then in states
  // that activate accepts.
  const auto pending = mandates->add_pending(mandate("cs_p", true, "RACE"));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(mandates->set_status(*pending, "expired"));
  const auto other = mandates->add_pending(mandate("cs_q", true, "RACE"));
  ASSERT_TRUE(other);

  qv::testing::run_forked_workers(2, 4, [&](int p, int t) {
    // Process and thread number give each of the eight workers its own session and uid, such as
    // "1-3". Only the rules on the pair and the invoice can then refuse a row, not a repeated key.
    const std::string tag = std::to_string(p) + "-" + std::to_string(t);
    mandates->add_pending(mandate("cs_" + tag, true, "NEW"));
    debits->add(debit("uid-" + tag, 42));
    // Even threads activate one row and odd threads the other, so each activation may retire what
    // another thread has just made active. Results are ignored because the winner varies; only the
    // final counts are fixed.
    mandates->activate(t % 2 == 0 ? *pending : *other, {{"last4", tag}});
  });
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM stripe_mandates WHERE customer_nif = 'NEW'"), "1\n");
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM stripe_debits WHERE invoice_id = 42"), "1\n");
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM stripe_mandates WHERE customer_nif = 'RACE' AND "
                    "status = 'active'"),
            "1\n");
}

}  // namespace
}  // namespace qv::services
