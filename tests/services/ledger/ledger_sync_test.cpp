/*
 * Drives LedgerService through sync and drain and checks which entries, queue rows and issues
 * result. A test sets what the fake poster answers for a source, then syncs; the service compares
 * that answer with the live entry and posts, adjusts, reverses, reposts or leaves it. Entries are
 * not rewritten: a change shows up as a reversal plus a new entry, so the expected counts grow
 * from step to step. A refused sync throws and keeps its queue row, while drain records the
 * failure as an issue and goes on.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ledger_test_support.h"
#include "services/ledger/ledger_service.h"

namespace qv::services {
namespace {

using testing::ISSUER;
using testing::OTHER;
using testing::two_lines;

class LedgerSyncTest : public testing::LedgerTest {
 protected:
  // The base SetUp creates the service, so it has to run before a book can be activated or a
  // poster registered. ISSUER's book starts on 2024-01-01, which the tests with earlier dates
  // depend on.
  void SetUp() override {
    LedgerTest::SetUp();
    activate();
    fake_source("invoice");
  }
  // Ordered by id, so an index is the order of writing: after one repost, 0 is the original, 1 its
  // reversal and 2 the replacement.
  std::vector<json> entries() {
    return rows(
        "SELECT id, issuer_nif, entry_date, kind, reverses_entry_id, reversed, fingerprint "
        "FROM ledger_entries ORDER BY id");
  }
  void lock(const std::string& date, const std::string& issuer = ISSUER) {
    exec("UPDATE ledger_books SET lock_date = ? WHERE issuer_nif = ?", {date, issuer});
  }
};

TEST_F(LedgerSyncTest, EachSyncBringsTheSourceToWhatItsPosterAnswersNow) {
  struct Step {
    std::optional<Posting> posting;
    const char* result;
    int64_t entries;
  };
  // Same issuer, date, accounts and amounts as the posted answer; only the texts differ. They are
  // not part of the fingerprint, so the sync finds nothing to change.
  Posting changed_text = two_lines(ISSUER, "2024-02-01", 12100);
  changed_text.description = "Renamed";
  changed_text.lines[0]["memo"] = "memo";
  // The steps build on each other and must stay in order. "posted" and "reversed" add one entry,
  // "reposted" adds two, which gives 1, then 1 + 2 = 3, then 4 and 5. A date before the book's
  // start, or an issuer without a book, counts as having nothing to post.
  const Step steps[] = {{std::nullopt, "unchanged", 0},
                        {two_lines(ISSUER, "2024-02-01", 12100), "posted", 1},
                        {two_lines(ISSUER, "2024-02-01", 12100), "unchanged", 1},
                        {changed_text, "unchanged", 1},
                        {two_lines(ISSUER, "2024-02-01", 12200), "reposted", 3},
                        {two_lines(ISSUER, "2023-12-31", 12200), "reversed", 4},  // before start
                        {two_lines(OTHER, "2024-02-01", 12200), "unchanged", 4},  // no book
                        {two_lines(ISSUER, "2024-02-02", 1), "posted", 5}};
  for (const Step& step : steps) {
    answer("invoice", 1, step.posting);
    enqueue("invoice", 1);
    EXPECT_EQ(ledger().sync("invoice", 1), step.result);
    EXPECT_EQ(count("ledger_entries"), step.entries) << step.result;
    // The queue row goes away even when the answer is "unchanged" and no entry was written.
    EXPECT_EQ(count("ledger_queue"), 0);
  }
  // The renamed document did not touch the entry already written.
  EXPECT_EQ(value("SELECT description FROM ledger_entries WHERE id = 1"), "Doc");
  const json live = active("invoice", 1);
  EXPECT_EQ(live["fingerprint"], fingerprint(two_lines(ISSUER, "2024-02-02", 1)));
  EXPECT_EQ(live["created_by"], "");

  // A type without a poster is skipped; its recorded issue stays.
  exec("INSERT INTO ledger_issues (source_type, source_id, reason) VALUES ('spending', 4, 'x')");
  enqueue("spending", 4);
  EXPECT_EQ(ledger().sync("spending", 4), "skipped");
  EXPECT_EQ(count("ledger_queue"), 0);
  EXPECT_EQ(count("ledger_issues"), 1);
}

// A difference the source's adjuster settles (here: two cents at most on any account) gains one
// adjusting entry beside the live entry; any later change reverses both.
TEST_F(LedgerSyncTest, AnAdjusterSettlesADifferenceByOneEntryThatFollowsTheLiveOne) {
  // Registers the same poster again, now with an adjuster. The adjuster gets the cents by account
  // and either returns a text, which accepts one adjusting entry, or nothing, which leads to a
  // full repost.
  ledger().register_source("invoice", fake_poster("invoice"), std::nullopt, std::nullopt,
                           [](LedgerService&, utils::sqlite::Connection&, const Posting&,
                              const LedgerService::Difference& difference) {
                             for (const auto& [account, cents] : difference) {
                               if (std::abs(cents) > 2) return std::optional<std::string>();
                             }
                             return std::optional<std::string>("Ajuste");
                           });
  struct Step {
    std::optional<int64_t> cents;
    const char* result;
    int64_t entries;
  };
  // 12101 is one cent off and is adjusted. 12102 is also close, but the live entry already has its
  // adjustment, so both are reversed and one is posted: 2 + 3 = 5. 12104 is two cents from the new
  // 12102 and is adjusted again; dropping the document reverses both, 6 + 2 = 8. 12300 is 200
  // cents off, beyond the adjuster's limit.
  const Step steps[] = {{12100, "posted", 1},    {12101, "adjusted", 2},
                        {12101, "unchanged", 2}, {12102, "reposted", 5},
                        {12104, "adjusted", 6},  {std::nullopt, "reversed", 8},
                        {12100, "posted", 9},    {12300, "reposted", 11}};
  for (const Step& step : steps) {
    answer("invoice", 1,
           step.cents ? std::optional(two_lines(ISSUER, "2024-02-01", *step.cents)) : std::nullopt);
    EXPECT_EQ(ledger().sync("invoice", 1), step.result);
    EXPECT_EQ(count("ledger_entries"), step.entries) << step.result;
    // Whatever mix of entries led here, the net on 430 must equal the current answer, or 0 when
    // there is none.
    EXPECT_EQ(value("SELECT COALESCE(SUM(debit_cents - credit_cents), 0) FROM ledger_lines "
                    "WHERE account_code = '430'"),
              step.cents.value_or(0))
        << step.result;
  }
  const std::vector<json> adjusting = rows(
      "SELECT kind, adjusts_entry_id, reversed, fingerprint FROM ledger_entries WHERE "
      "adjusts_entry_id IS NOT NULL ORDER BY id");
  // Eight steps leave two such rows: the reversals of adjusting entries do not carry
  // adjusts_entry_id themselves.
  ASSERT_EQ(adjusting.size(), 2u);
  EXPECT_EQ(adjusting[0]["kind"], "adjustment");
  EXPECT_EQ(adjusting[0]["adjusts_entry_id"], 1);
  EXPECT_EQ(adjusting[0]["reversed"], 1);
  // Holds the fingerprint of the whole 12101 posting, not of the one-cent difference, in line with
  // the "unchanged" of the third step.
  EXPECT_EQ(adjusting[0]["fingerprint"], fingerprint(two_lines(ISSUER, "2024-02-01", 12101)));
  // Ids 1 and 2 were undone by 3 and 4, so the repost that this one adjusts is entry 5.
  EXPECT_EQ(adjusting[1]["adjusts_entry_id"], 5);
}

TEST_F(LedgerSyncTest, ChangesInsideTheLockedPeriodLandOnTheDayAfterTheLock) {
  answer("invoice", 1, two_lines(ISSUER, "2024-03-10", 100));
  ledger().sync("invoice", 1);
  lock("2024-03-31");
  // Only the date differs, by two days and still inside the lock; the date is part of the
  // fingerprint, so this is a change.
  answer("invoice", 1, two_lines(ISSUER, "2024-03-12", 100));
  EXPECT_EQ(ledger().sync("invoice", 1), "reposted");
  const std::vector<json> all = entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["reversed"], 1);
  EXPECT_EQ(all[1]["kind"], "reversal");
  EXPECT_EQ(all[1]["entry_date"], "2024-04-01");
  EXPECT_EQ(all[1]["reverses_entry_id"], all[0]["id"]);
  // Reversals have no fingerprint; they stand for no posting of their own.
  EXPECT_EQ(all[1]["fingerprint"], "");
  EXPECT_EQ(all[2]["kind"], "adjustment");
  EXPECT_EQ(all[2]["entry_date"], "2024-04-01");
  // Taken from the document's own date, 2024-03-12, not from the moved 2024-04-01. Otherwise the
  // next sync would see a difference and repost each time.
  EXPECT_EQ(all[2]["fingerprint"], fingerprint(two_lines(ISSUER, "2024-03-12", 100)));
  EXPECT_EQ(ledger().sync("invoice", 1), "unchanged");

  // From here on the indexes are 3 for the post of source 2, 4 and 5 for its reversal and
  // replacement, and 6 for source 3.
  answer("invoice", 2, two_lines(ISSUER, "2024-04-05", 100));
  ledger().sync("invoice", 2);
  answer("invoice", 2, two_lines(ISSUER, "2024-04-06", 100));
  ledger().sync("invoice", 2);
  answer("invoice", 3, two_lines(ISSUER, "2024-03-31", 100));
  ledger().sync("invoice", 3);
  const std::vector<json> later = entries();
  EXPECT_EQ(later[4]["entry_date"], "2024-04-05");  // the reversal keeps its own open date
  EXPECT_EQ(later[5]["kind"], "post");
  EXPECT_EQ(later[5]["entry_date"], "2024-04-06");
  EXPECT_EQ(later[6]["entry_date"], "2024-04-01");  // on the lock date counts as locked
  EXPECT_EQ(later[6]["kind"], "adjustment");
}

TEST_F(LedgerSyncTest, RefusedPostingsWriteNothingAndStayQueued) {
  // An inactive account is refused with the same reason as one that does not exist, as the cases
  // for 477 and 999 show.
  exec("UPDATE ledger_accounts SET active = 0 WHERE code = '477'");
  Posting one = two_lines(ISSUER, "2024-02-01", 100);
  // The remaining line does not balance either, yet the reason expected is the number of lines, so
  // that is judged first.
  one.lines.erase(1);
  // Lines of zero cents do not count, which leaves too few although there are two of them.
  Posting nets_to_zero = two_lines(ISSUER, "2024-02-01", 0);
  Posting unbalanced = two_lines(ISSUER, "2024-02-01", 12100);
  unbalanced.lines[1]["credit"] = 12000;
  const struct {
    Posting posting;
    const char* reason;
    json details;
  } cases[] = {
      {one, "too_few_lines", json::object()},
      {nets_to_zero, "too_few_lines", json::object()},
      {unbalanced, "unbalanced", {{"debit", 12100}, {"credit", 12000}}},
      {two_lines(ISSUER, "2024-02-01", 5, "430", "999"), "unknown_account", {{"account", "999"}}},
      {two_lines(ISSUER, "2024-02-01", 5, "430", "477"), "unknown_account", {{"account", "477"}}},
      {two_lines(ISSUER, "2024-02-01", 5, "47", "700"), "not_postable", {{"account", "47"}}}};
  for (const auto& row : cases) {
    answer("invoice", 1, row.posting);
    // The row of the previous refusal is still queued; queuing the same source again does not add
    // a second, so the count stays 1.
    enqueue("invoice", 1);
    try {
      ledger().sync("invoice", 1);
      ADD_FAILURE() << row.reason;
    } catch (const LedgerError& error) {
      EXPECT_EQ(error.reason(), row.reason);
      EXPECT_EQ(error.details(), row.details);
    }
    EXPECT_EQ(count("ledger_entries"), 0);
    EXPECT_EQ(count("ledger_queue"), 1);
  }
}

TEST_F(LedgerSyncTest, AReversalMirrorsItsEntryLineForLine) {
  Posting invoice{ISSUER, "2024-05-06", "Factura"};
  invoice.lines =
      json::array({{{"account", "430"}, {"debit", 12100}, {"party_nif", "P"}, {"memo", "m"}},
                   {{"account", "700"}, {"credit", 10000}},
                   {{"account", "477"}, {"credit", 2100}}});
  answer("invoice", 1, invoice);
  ledger().sync("invoice", 1);
  answer("invoice", 1, std::nullopt);
  EXPECT_EQ(ledger().sync("invoice", 1), "reversed");
  // Entry 2 is the reversal, as entry 1 is the invoice. Debit and credit trade places on each
  // line, while order, party and memo are kept.
  EXPECT_EQ(
      json(rows("SELECT account_code, debit_cents, credit_cents, party_nif, memo FROM "
                "ledger_lines WHERE entry_id = 2 ORDER BY line_no")),
      json::parse(
          R"([{"account_code":"430","debit_cents":0,"credit_cents":12100,"party_nif":"P","memo":"m"},
                            {"account_code":"700","debit_cents":10000,"credit_cents":0,"party_nif":"","memo":""},
                            {"account_code":"477","debit_cents":2100,"credit_cents":0,"party_nif":"","memo":""}])"));
}

TEST_F(LedgerSyncTest, AnIssuerChangeReversesInTheOldBookUnderItsLock) {
  activate(OTHER, "generic");
  answer("invoice", 1, two_lines(ISSUER, "2024-02-01", 100));
  ledger().sync("invoice", 1);
  // Only the old book is locked. The reversal therefore moves to the day after, 2024-07-01, while
  // the new entry keeps 2024-02-01 in the other book.
  lock("2024-06-30");
  answer("invoice", 1, two_lines(OTHER, "2024-02-01", 100, "1100", "4000"));
  EXPECT_EQ(ledger().sync("invoice", 1), "reposted");
  const std::vector<json> all = entries();
  EXPECT_EQ(all[1]["issuer_nif"], ISSUER);
  EXPECT_EQ(all[1]["entry_date"], "2024-07-01");
  EXPECT_EQ(all[2]["issuer_nif"], OTHER);
  EXPECT_EQ(all[2]["entry_date"], "2024-02-01");
}

TEST_F(LedgerSyncTest, DependentPaymentsAreQueuedWhenTheEntryChanges) {
  // The last argument lists the payments that depend on a document. This poster is replaced just
  // below, so its empty answer is never used.
  ledger().register_source(
      "invoice", [](LedgerService&, utils::sqlite::Connection&, int64_t) { return std::nullopt; },
      std::nullopt,
      [](utils::sqlite::Connection&, int64_t) {
        return std::vector<int64_t>{5, 6};
      });
  fake_source("invoice");  // a poster alone keeps the dependents
  answer("invoice", 1, two_lines(ISSUER, "2024-02-01", 100));
  ledger().sync("invoice", 1);
  EXPECT_EQ(
      json(rows("SELECT source_type, source_id FROM ledger_queue ORDER BY rowid")),
      json::parse(
          R"([{"source_type":"payment","source_id":5},{"source_type":"payment","source_id":6}])"));
  // Empties the queue so that the second sync shows that an unchanged entry queues no payments.
  exec("DELETE FROM ledger_queue");
  EXPECT_EQ(ledger().sync("invoice", 1), "unchanged");
  EXPECT_EQ(count("ledger_queue"), 0);
}

TEST_F(LedgerSyncTest, DrainWorksOffEveryBatchAndRecordsEachFailureOnce) {
  for (int64_t id = 1; id <= 450; ++id) {
    answer("invoice", id, two_lines(ISSUER, "2024-02-01", id));
    enqueue("invoice", id);
  }
  EXPECT_EQ(ledger().drain(), json({{"posted", 450}}));
  EXPECT_EQ(count("ledger_queue"), 0);
  // Results that did not occur are left out of the answer, so an empty queue gives an empty
  // object.
  EXPECT_EQ(ledger().drain(), json::object());

  for (int64_t id = 1; id <= 5; ++id) {
    // The new date makes each of the five a repost, and the limit of 1 lets a single one through.
    answer("invoice", id, two_lines(ISSUER, "2024-02-02", id));
    enqueue("invoice", id);
  }
  EXPECT_EQ(ledger().drain(1), json({{"reposted", 1}}));
  EXPECT_EQ(count("ledger_queue"), 4);
  exec("DELETE FROM ledger_queue");

  Posting unbalanced = two_lines(ISSUER, "2024-02-01", 7);
  unbalanced.lines[1]["credit"] = 6;
  // The fake poster throws a plain runtime_error on this description, which stands for failures
  // that are not a LedgerError.
  Posting broken = unbalanced;
  broken.description = "throw";
  answer("invoice", 7, unbalanced);
  answer("invoice", 8, broken);
  enqueue("invoice", 7);
  enqueue("invoice", 8);
  enqueue("invoice", 9);
  // Source 9 still answers what the first drain posted, hence "unchanged"; the two failures before
  // it do not stop the run.
  EXPECT_EQ(ledger().drain(), json({{"failed", 2}, {"unchanged", 1}}));
  // Unlike a direct sync, drain takes failed sources off the queue and leaves an issue in their
  // place.
  EXPECT_EQ(count("ledger_queue"), 0);
  const json issues = ledger().list_issues(ISSUER);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0]["source_id"], 7);
  EXPECT_EQ(issues[0]["reason"], "unbalanced");
  EXPECT_EQ(issues[0]["details"], json({{"debit", 7}, {"credit", 6}}));
  EXPECT_EQ(issues[0]["issuer_nif"], "");
  EXPECT_EQ(issues[1]["reason"], "internal_error");
  EXPECT_EQ(issues[1]["details"], json::object());

  // Failing again keeps one row; a corrected document clears it.
  enqueue("invoice", 7);
  ledger().drain();
  EXPECT_EQ(count("ledger_issues"), 2);
  answer("invoice", 7, two_lines(ISSUER, "2024-02-01", 70));
  enqueue("invoice", 7);
  // "reposted" rather than "posted": the failures left the 7-cent entry from the first drain live,
  // and it is now replaced by 70. The issue of source 8 remains.
  EXPECT_EQ(ledger().drain(), json({{"reposted", 1}}));
  EXPECT_EQ(count("ledger_issues"), 1);
}

TEST_F(LedgerSyncTest, IssuesAndStatusListTheIssuerAndTheUnassignedOnly) {
  exec(
      "INSERT INTO ledger_issues (source_type, source_id, issuer_nif, reason, details, created_at) "
      "VALUES ('invoice', 1, ?, 'a', '{\"x\": 1}', '2024-01-02 00:00:00'), "
      "('invoice', 2, '', 'b', 'not json', '2024-01-01 00:00:00'), "
      "('invoice', 3, ?, 'c', '{}', '2024-01-01 00:00:00')",
      {ISSUER, OTHER});
  enqueue("payment", 1);
  // Returns the issuer's own issues and those without an issuer, oldest first, so source 2 leads.
  // Its unreadable details become an empty object.
  const json issues = ledger().list_issues(ISSUER);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0]["source_id"], 2);
  EXPECT_EQ(issues[0]["details"], json::object());
  EXPECT_EQ(issues[1]["details"], json({{"x", 1}}));
  const json status = ledger().status(ISSUER);
  EXPECT_EQ(status["issues"], 2);
  EXPECT_EQ(status["queued"], 1);
  EXPECT_EQ(status["book"]["issuer_nif"], ISSUER);
  // The queue count covers all issuers. Without a book the issue count is 0, even though a row for
  // OTHER and an unassigned one exist.
  EXPECT_EQ(ledger().status(OTHER),
            json({{"ok", true}, {"book", nullptr}, {"queued", 1}, {"issues", 0}}));
  EXPECT_EQ(ledger().status("")["issues"], 0);
  EXPECT_TRUE(ledger().get_book("b12345678").is_null());
}

}  // namespace
}  // namespace qv::services
