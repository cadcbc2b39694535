/*
 * Checks InvoiceStripeStorage and StripeEventStorage against the fixture's store, with rows made
 * by helpers or plain SQL. The rule running through the tests is the split between local and
 * mirrored rows: updates and lookups pass over a row once mirror() has marked it, while get() and
 * states() still return it. Rows are therefore filled in first and mirrored afterwards. The
 * storage objects are built anew on each call, so what one call leaves for the next is in the
 * database.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/collections/collections_fixture.h"
#include "services/store/collections_storage.h"

namespace qv::services {
namespace {

using testing::CollectionsTest;

class InvoiceStripeStorageTest : public CollectionsTest {
 protected:
  InvoiceStripeStorage links() { return InvoiceStripeStorage(store()); }
  // Sets the bare number only; the lookups below find it with the series in front, as "A-000002".
  int64_t numbered(const std::string& number, const std::string& issuer = "B12345678") {
    return invoice({.number = number, .issuer_nif = issuer});
  }
};

TEST_F(InvoiceStripeStorageTest, UpdateWritesOnlyItsFieldsOnLocalRowsAndStampsTheTime) {
  const int64_t local = numbered("000001");
  const int64_t mirrored = numbered("000002");
  mirror("invoices", mirrored);
  const json blank = {
      {"link_id", ""}, {"link_url", ""}, {"link_amount", 0.0}, {"status", ""}, {"updated_at", ""}};
  // A row without link state and an id that doesn't exist both read as the same blank object, so
  // get() can't tell a caller whether the invoice exists.
  EXPECT_EQ(links().get(local), blank);
  EXPECT_EQ(links().get(999), blank);

  EXPECT_FALSE(links().update(local, {}));  // nothing to write: not even the stamp
  EXPECT_EQ(value("SELECT stripe_updated_at FROM invoices WHERE id = ?", {local}), "");
  // False covers a mirrored row and an unknown id alike; the stored status is checked after it to
  // show that nothing was written.
  EXPECT_FALSE(links().update(mirrored, {.status = "paid"}));
  EXPECT_FALSE(links().update(999, {.status = "paid"}));
  EXPECT_EQ(value("SELECT stripe_status FROM invoices WHERE id = ?", {mirrored}), "");

  ASSERT_TRUE(links().update(local, {.link_id = "plink_1",
                                     .link_url = "https://buy.stripe.com/x",
                                     .link_amount = 12.3456,
                                     .status = "open"}));
  const json state = links().get(local);
  // get() rounds the amount to cents, 12.3456 to 12.35, while the column keeps the value as it was
  // given.
  EXPECT_EQ(state["link_amount"], 12.35);
  EXPECT_EQ(value("SELECT stripe_link_amount FROM invoices WHERE id = ?", {local}), 12.3456);
  EXPECT_EQ(state["updated_at"].get<std::string>().size(), 19u);  // YYYY-MM-DD HH:MM:SS
  EXPECT_EQ(state["status"], "open");
  // A mirrored row reads the state it was replicated with.
  exec("UPDATE invoices SET stripe_status = 'paid', stripe_link_id = 'plink_m' WHERE id = ?",
       {mirrored});
  EXPECT_EQ(links().get(mirrored)["status"], "paid");
  // Keyed by invoice id, and the mirrored row is included.
  const auto states = links().states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states.at(local)["link_id"], "plink_1");
  EXPECT_EQ(states.at(mirrored)["link_id"], "plink_m");
}

TEST_F(InvoiceStripeStorageTest, LookupsSeeLocalRowsOnlyNewestFirst) {
  const int64_t a = numbered("000001");
  const int64_t b = numbered("000002", "B87654321");
  const int64_t c = numbered("000003");
  const int64_t foreign = numbered("000004");
  for (const auto& [id, link, status] :
       std::vector<std::tuple<int64_t, std::string, std::string>>{{a, "plink_a", "open"},
                                                                  {b, "plink_b", "failed"},
                                                                  {c, "plink_a", "processing"},
                                                                  {foreign, "plink_f", "open"}}) {
    // The link has to be written while the fourth invoice is still local, since update() refuses
    // it once mirrored.
    links().update(id, {.link_id = link, .status = status});
  }
  mirror("invoices", foreign);
  // Two rows that open_links() must leave out: one has a link but is paid, the other is open but
  // has no link.
  const int64_t closed = numbered("000005");
  links().update(closed, {.link_id = "plink_c", .status = "paid"});
  const int64_t no_link = numbered("000006");
  links().update(no_link, {.status = "open"});

  using Pairs = std::vector<std::pair<int64_t, std::string>>;
  // The statuses open, failed and processing all count as still open. Order is by newest invoice,
  // and the two rows sharing plink_a are both listed.
  EXPECT_EQ(links().open_links(), (Pairs{{c, "plink_a"}, {b, "plink_b"}, {a, "plink_a"}}));
  EXPECT_EQ(links().open_links("B87654321"), (Pairs{{b, "plink_b"}}));
  // Invoices a and c share this link; the newer one, c, is the answer.
  EXPECT_EQ(links().find_by_link("plink_a"), c);
  EXPECT_EQ(links().find_by_link("plink_f"), std::nullopt);
  // The invoice without a link stores an empty link id, so an empty search has to end before it
  // can match that row.
  EXPECT_EQ(links().find_by_link(""), std::nullopt);
  EXPECT_EQ(links().find_by_number("A-000002"), b);
  // The number exists, but under issuer B87654321; naming an issuer narrows the search.
  EXPECT_EQ(links().find_by_number("A-000002", "B12345678"), std::nullopt);
  EXPECT_EQ(links().find_by_number("A-000004"), std::nullopt);
  EXPECT_EQ(links().find_by_number(""), std::nullopt);

  // The payment reference belongs to the collection, not to the invoice row, so
  // find_by_payment_ref has to go from the payment back to its invoice.
  collections().apply_collection({.source_type = "invoice",
                                  .source_id = a,
                                  .amount = 10,
                                  .method = "stripe",
                                  .reference = "pi_1"});
  collections().apply_collection({.source_type = "invoice",
                                  .source_id = foreign,
                                  .amount = 10,
                                  .method = "stripe",
                                  .reference = "pi_2"});
  const int64_t budget_spending = spending(50);
  collections().apply_collection(
      {.source_type = "spending", .source_id = budget_spending, .amount = 10, .reference = "pi_3"});
  EXPECT_EQ(links().find_by_payment_ref("pi_1"), a);
  EXPECT_EQ(links().find_by_payment_ref("pi_2"), std::nullopt);  // a mirrored invoice
  // A source_id alone doesn't say what kind of record it names, so the lookup has to check
  // source_type as well.
  EXPECT_EQ(links().find_by_payment_ref("pi_3"), std::nullopt);  // not an invoice
  EXPECT_EQ(links().find_by_payment_ref(""), std::nullopt);
}

class StripeEventStorageTest : public CollectionsTest {
 protected:
  StripeEventStorage events() { return StripeEventStorage(store()); }
  // Writes the row with plain SQL so that a test can choose the link, paid time and reference
  // freely. The series is json so that nullptr can store NULL, which differs from an empty string.
  int64_t budget(const std::string& number, const json& series, const std::string& link,
                 const std::string& paid_at = "", const std::string& ref = "") {
    exec(
        "INSERT INTO budgets (budget_number, series, issue_date, items_json, subtotal, "
        "iva_total, total_amount, stripe_link_id, stripe_paid_at, stripe_payment_ref) "
        "VALUES (?, ?, '2026-03-05', '[]', 0, 0, 0, ?, ?, ?)",
        {number, series, link, paid_at, ref});
    // The highest id is the row just inserted, as long as ids grow and nothing else inserts in
    // between.
    return value("SELECT MAX(id) FROM budgets").get<int64_t>();
  }
};

TEST_F(StripeEventStorageTest, AnEventIsMarkedOnceAndForgottenAfterThePrune) {
  EXPECT_EQ(events().count(), 0);
  EXPECT_FALSE(events().seen("evt_1"));
  EXPECT_TRUE(events().mark("evt_1", "B12345678", "charge.refunded", "settled"));
  // A repeated event id returns false and leaves the first row as it was, which the joined issuer
  // and outcome below confirm.
  EXPECT_FALSE(events().mark("evt_1", "B00000000", "other", "error"));
  EXPECT_TRUE(events().seen("evt_1"));
  EXPECT_EQ(value("SELECT issuer_nif || outcome FROM stripe_events_processed"), "B12345678settled");

  events().mark("evt_old", "B1", "t", "settled");
  events().mark("evt_blank", "B1", "t", "settled");
  exec(
      "UPDATE stripe_events_processed SET processed_at = '2000-01-01 00:00:00' WHERE event_id = "
      "'evt_old'");
  // Empty text sorts before every date in SQLite, so a row without a time counts as older than any
  // limit.
  exec("UPDATE stripe_events_processed SET processed_at = '' WHERE event_id = 'evt_blank'");
  EXPECT_EQ(events().prune(), 2);  // the old row and the one without a time
  EXPECT_EQ(events().count(), 1);
  // A fixed past time keeps this case apart from a stamp made in the same second as the prune.
  exec("UPDATE stripe_events_processed SET processed_at = '2026-01-01 00:00:00'");
  EXPECT_EQ(events().prune(0), 1);
  // Once pruned, the event is unknown again, so seen() guards against repeats only while the row
  // is kept.
  EXPECT_FALSE(events().seen("evt_1"));
}

TEST_F(StripeEventStorageTest, BudgetLookupsSeeLocalBudgetsNewestFirst) {
  const int64_t series_a = budget("7", "A", "plink_1", "", "");
  const int64_t no_series = budget("8", nullptr, "plink_2", "2026-03-01 10:00:00", "pi_8");
  const int64_t empty_series = budget("9", "", "plink_3");
  const int64_t mirrored = budget("10", "A", "plink_4", "", "pi_10");
  mirror("budgets", mirrored);
  budget("11", "A", "");  // no link
  // A budget answers to its number with the series or without it.
  EXPECT_EQ(events().find_budget_by_number("A-7"), series_a);
  EXPECT_EQ(events().find_budget_by_number("7"), series_a);
  // A missing series leaves just the dash and the number. NULL joined to text gives NULL in SQL,
  // so a NULL series must be read as empty for "-8" to match.
  EXPECT_EQ(events().find_budget_by_number("-8"), no_series);
  EXPECT_EQ(events().find_budget_by_number("-9"), empty_series);
  EXPECT_EQ(events().find_budget_by_number("A-10"), std::nullopt);
  EXPECT_EQ(events().find_budget_by_number(""), std::nullopt);
  EXPECT_EQ(events().find_budget_by_link("plink_2"), no_series);
  EXPECT_EQ(events().find_budget_by_link("plink_4"), std::nullopt);
  EXPECT_EQ(events().find_budget_by_link(""), std::nullopt);
  EXPECT_EQ(events().find_budget_by_payment_ref("pi_8"), no_series);
  EXPECT_EQ(events().find_budget_by_payment_ref("pi_10"), std::nullopt);
  EXPECT_EQ(events().find_budget_by_payment_ref(""), std::nullopt);
  using Pairs = std::vector<std::pair<int64_t, std::string>>;
  // Of the five budgets, 8 is out because it has a paid time, 10 because it is mirrored and 11
  // because it has no link; 9 precedes 7 as the newer row.
  EXPECT_EQ(events().unpaid_budget_links(),
            (Pairs{{empty_series, "plink_3"}, {series_a, "plink_1"}}));
}

}  // namespace
}  // namespace qv::services
