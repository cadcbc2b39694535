// A seeded random walk over real spendings, payments and bank movements with posters that read
// them, beside manual entries, reversals, lock moves, opening saves and concurrent drainers;
// python3 checks the books against the document rows every hundred steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <random>

#include "ledger_test_support.h"
#include "services/ledger/ledger_posting.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

using testing::ISSUER;
using testing::OTHER;
using testing::run_python;
using utils::sqlite::Connection;

// Smaller than the 5,000 steps first planned, to stay inside the per-test time-out.
constexpr int STEPS = 2000;

// What python recomputes from the document rows and checks in the ledger rows.
constexpr const char* CHECK = R"PY(
import sys, json, sqlite3
from decimal import Decimal, ROUND_HALF_UP
inp = json.load(sys.stdin)
db = sqlite3.connect(inp["db"])
q = lambda sql: db.execute(sql).fetchall()
def cents(v): return int(Decimal(str(v).replace(",", ".")).quantize(Decimal("0.01"), ROUND_HALF_UP) * 100)
books = {nif: start for nif, start in q("SELECT issuer_nif, start_date FROM ledger_books")}
errors = []
lines = {}
for eid, acc, d, c in q("SELECT entry_id, account_code, debit_cents, credit_cents FROM ledger_lines ORDER BY entry_id, line_no"):
    lines.setdefault(eid, []).append((acc, d, c))
entries = q("SELECT id, issuer_nif, entry_date, source_type, source_id, kind, reverses_entry_id, reversed FROM ledger_entries")
by_id = {e[0]: e for e in entries}
book_sum = {}
for e in entries:
    ls = lines.get(e[0], [])
    if sum(l[1] for l in ls) != sum(l[2] for l in ls): errors.append("unbalanced %d" % e[0])
    book_sum[e[1]] = book_sum.get(e[1], 0) + sum(l[1] - l[2] for l in ls)
for nif, total in book_sum.items():
    if total: errors.append("book %s nets %d" % (nif, total))
live = {}
for e in entries:
    if e[5] != "reversal" and not e[7] and e[3] != "manual":
        live[(e[3], e[4])] = live.get((e[3], e[4]), 0) + 1
errors += ["two live %s" % (k,) for k, n in live.items() if n > 1]
for e in entries:
    if e[5] == "reversal":
        t = by_id[e[6]]
        if not t[7] or [(a, c, d) for a, d, c in lines.get(t[0], [])] != lines.get(e[0], []):
            errors.append("reversal %d does not mirror %d" % (e[0], t[0]))
for nif, spans in inp["locks"].items():
    for first, last, lock in spans:
        for e in entries:
            if e[1] == nif and first <= e[0] < last and lock and e[2] <= lock:
                errors.append("entry %d dated %s on or before lock %s" % (e[0], e[2], lock))
want = {}
def add(nif, date, pairs):
    if nif not in books or not date or date[:10] < books[nif]: return
    for acc, amount in pairs: want[(nif, acc)] = want.get((nif, acc), 0) + amount
for sid, nif, date, total in q("SELECT id, issuer_nif, issue_date, total FROM spendings"):
    t = cents(total); add(nif, date, [("629", t), ("400", -t)])
for pid, nif, amount, date in q("SELECT id, reference, amount, payment_date FROM payments"):
    a = cents(amount); add(nif, date, [("400", a), ("5720", -a)])
for mid, nif, amount, date, status in q("SELECT id, own_concept, amount, value_date, status FROM bank_movements"):
    if status == "payout":
        a = cents(amount); add(nif, date, [("5720", a), ("5729", -a)])
have = {}
docs = {e[0] for e in entries if e[3] in ("spending", "payment", "payout")}
for eid in docs:
    for acc, d, c in lines.get(eid, []):
        have[(by_id[eid][1], acc)] = have.get((by_id[eid][1], acc), 0) + d - c
for key in set(want) | set(have):
    if want.get(key, 0) != have.get(key, 0): errors.append("balance %s: %d != %d" % (key, have.get(key, 0), want.get(key, 0)))
print(json.dumps(errors[:20]))
)PY";

// Each poster reads its document row afresh at posting time, so the ledger can be compared with
// what python computes from the same rows after any mix of changes.
class LedgerWalkTest : public testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    ledger().register_source(
        "spending",
        [](LedgerService& service, Connection& c, int64_t id) {
          return document(service, c,
                          "SELECT issuer_nif, issue_date, total FROM spendings WHERE id = ?", id,
                          "629", "400");
        },
        std::nullopt,
        [](Connection& c, int64_t id) {
          // The payments that hang on a spending, found by source_id alone; that suffices because
          // the walk writes payments with source type 'spending' only.
          std::vector<int64_t> ids;
          for (const json& row :
               c.execute("SELECT id FROM payments WHERE source_id = ?", {id}).rows) {
            ids.push_back(row[0].get<int64_t>());
          }
          return ids;
        });
    ledger().register_source("payment", [](LedgerService& service, Connection& c, int64_t id) {
      return document(service, c,
                      "SELECT reference, payment_date, amount FROM payments WHERE id = ?", id,
                      "400", "5720");
    });
    // The status stands in the WHERE clause, so a movement that stops being a payout reads like a
    // deleted row and yields no posting.
    ledger().register_source("payout", [](LedgerService& service, Connection& c, int64_t id) {
      return document(service, c,
                      "SELECT own_concept, value_date, amount FROM bank_movements WHERE id = ? AND "
                      "status = 'payout'",
                      id, "5720", "5729");
    });
    ledger().register_source(std::string(SOURCE_OPENING), post_opening);
  }

  // The query must select issuer, date and amount in that order. A missing row gives nullopt;
  // otherwise the same cents go to the debit and the credit account, so the posting balances by
  // construction.
  static std::optional<Posting> document(LedgerService&, Connection& c, const std::string& sql,
                                         int64_t id, const char* debit, const char* credit) {
    const json row = c.query_one(sql, {id});
    if (row.is_null()) return std::nullopt;
    // A number from the database is turned into its text first, while text such as "512,37" goes
    // to to_cents as stored. CHECK also starts from the text of the value, so both sides round the
    // same digits.
    const int64_t cents = to_cents(row[2].is_number() ? json(utils::to_str(row[2])) : row[2]);
    Posting posting{ledger_text(row[0]), iso_date(row[1]), "doc"};
    posting.lines = json::array(
        {{{"account", debit}, {"debit", cents}}, {{"account", credit}, {"credit", cents}}});
    return posting;
  }

  // Python opens the database file through its own connection and so sees committed rows only. It
  // returns at most 20 errors, and an empty array means the books agree. The expectation does not
  // end the test, so the caller has to look at HasFailure.
  void check(const json& locks) {
    const json errors = run_python(root(), CHECK, {{"db", db_file()}, {"locks", locks}});
    EXPECT_EQ(errors, json::array());
  }
};

TEST_F(LedgerWalkTest, TheBooksFollowTheDocumentsThroughEveryKindOfChange) {
  // The seed is fixed, so the same build draws the same numbers and a failing walk can be
  // repeated.
  std::mt19937_64 random(37);
  // Gives 0 to n - 1. n must be above zero, since the remainder by zero is undefined; callers add
  // one to a count or test for an empty list first.
  auto pick = [&](int64_t n) { return static_cast<int64_t>(random() % static_cast<uint64_t>(n)); };
  const std::string issuers[] = {ISSUER, OTHER};
  // Both books begin in 2024, while date() gives a 2023 date about once in twenty draws; CHECK
  // leaves such documents out of the balances it wants.
  for (const std::string& nif : issuers) ledger().activate(nif, "2024-01-01", "pgc_pymes");
  // Per issuer: [first entry id, end id, lock] of each stretch a lock was in force.
  json locks = {{ISSUER, json::array()}, {OTHER, json::array()}};
  // The last lock each issuer's book accepted; a refused one is not stored here.
  std::map<std::string, std::string> lock_of;
  // The id after the highest entry, or 1 in an empty ledger. It serves as the excluded end of one
  // stretch and the first id of the next.
  auto next_id = [&] {
    return value("SELECT COALESCE(MAX(id), 0) + 1 FROM ledger_entries").get<int64_t>();
  };
  auto close_span = [&](const std::string& nif) {
    if (!locks[nif].empty()) locks[nif].back()[1] = next_id();
  };
  // From "0,10" to "99999,99", with a decimal comma: draws of 512 and 27 give "512,37". The amount
  // is never zero, which the unbalanced manual entry below relies on.
  auto money = [&] { return std::to_string(pick(100000)) + "," + std::to_string(10 + pick(90)); };
  // The day runs from 10 to 18, so it exists in every month: month 3 and digit 4 give 2024-03-14.
  auto date = [&] {
    const int month = 1 + static_cast<int>(pick(12));
    return std::string(pick(20) == 0 ? "2023" : "2024") + "-" + (month < 10 ? "0" : "") +
           std::to_string(month) + "-1" + std::to_string(pick(9));
  };
  std::vector<int64_t> manual;
  for (int step = 1; step <= STEPS; ++step) {
    const std::string nif = issuers[pick(2)];
    const int64_t spendings = count("spendings");
    // Fourteen equal chances. Two of them insert spendings against one that deletes, so the table
    // tends to grow, and only one drains, so several changes to a document can pile up between
    // drains.
    switch (pick(14)) {
      case 0:
      case 1:
        exec("INSERT INTO spendings (issuer_nif, issue_date, total) VALUES (?, ?, ?)",
             {nif, date(), money()});
        break;
      case 2:
        // With 3 spendings the id is drawn from 1 to 4, so it may name a row that is deleted or
        // was never there; the statement then changes nothing. The other updates and deletes draw
        // their ids likewise.
        exec("UPDATE spendings SET total = ?, issue_date = ? WHERE id = ?",
             {money(), date(), 1 + pick(spendings + 1)});
        break;
      case 3:
        // Moving a spending to the other issuer has to take its amounts out of one book and put
        // them into the other, since CHECK sums by issuer and account.
        exec("UPDATE spendings SET issuer_nif = ? WHERE id = ?", {nif, 1 + pick(spendings + 1)});
        break;
      case 4:
        exec("DELETE FROM spendings WHERE id = ?", {1 + pick(spendings + 1)});
        break;
      case 5:
        // The reference column carries the issuer, which is where the payment poster and CHECK
        // read it. The spending drawn may not exist; the poster needs the payment row alone.
        exec(
            "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, "
            "reference) VALUES ('spending', ?, 'out', ?, ?, ?)",
            {1 + pick(spendings + 1), money(), date(), nif});
        break;
      case 6: {
        const int64_t payment = 1 + pick(count("payments") + 1);
        switch (pick(3)) {
          case 0:
            exec("UPDATE payments SET amount = ? WHERE id = ?", {money(), payment});
            break;
          case 1:
            exec("UPDATE payments SET reference = ? WHERE id = ?", {nif, payment});
            break;
          default:
            exec("DELETE FROM payments WHERE id = ?", {payment});
        }
        break;
      }
      case 7:
        exec(
            "INSERT INTO bank_movements (fingerprint, own_concept, amount, value_date, status) "
            "VALUES "
            "(?, ?, ?, ?, ?)",
            {"f" + std::to_string(step), nif, money(), date(), pick(2) ? "payout" : "matched"});
        break;
      case 8:
        exec("UPDATE bank_movements SET status = ?, own_concept = ? WHERE id = ?",
             {pick(2) ? "payout" : "ignored", nif, 1 + pick(count("bank_movements") + 1)});
        break;
      case 9: {
        // The debit is at least 0,10 against a credit of 0, so this entry can never balance and
        // must be refused.
        const json made = ledger().create_manual_entry(
            nif, date(), "m",
            {{{"account", "5720"}, {"debit", money()}}, {{"account", "100"}, {"credit", "0"}}});
        // "1,00" and "1" are the same amount written two ways. The entry can still be refused for
        // its date, so only accepted ones are kept for reversal.
        const json balanced = ledger().create_manual_entry(
            nif, date(), "m",
            {{{"account", "5720"}, {"debit", "1,00"}}, {{"account", "100"}, {"credit", "1"}}});
        EXPECT_FALSE(made["ok"].get<bool>());
        if (balanced["ok"].get<bool>()) manual.push_back(balanced["entry"]["id"].get<int64_t>());
        break;
      }
      case 10:
        // Reversed entries stay in the list and may be drawn again, so the result of the reversal
        // is not checked.
        if (!manual.empty()) {
          const int64_t id = manual[pick(static_cast<int64_t>(manual.size()))];
          // The entry's own issuer is looked up because the one drawn for this step may be the
          // other. The reversal date lies after every lock date() can produce, the latest being
          // 2024-12-18.
          const std::string owner =
              value("SELECT issuer_nif FROM ledger_entries WHERE id = ?", {id}).get<std::string>();
          ledger().reverse_entry(owner, id, "2025-06-01");
        }
        break;
      case 11: {
        const std::string lock = pick(3) == 0 ? "" : date();
        // The old stretch is closed before the lock changes and the new one starts after, so an
        // entry written during the call belongs to neither. If the lock is refused, the new
        // stretch carries the lock still in force.
        close_span(nif);
        if (ledger().set_lock_date(nif, lock)["ok"].get<bool>()) lock_of[nif] = lock;
        locks[nif].push_back({next_id(), INT64_MAX, lock_of[nif]});
        break;
      }
      case 12:
        // Opening entries are left out of CHECK's document balances, but must still balance,
        // mirror their reversals and respect the locks.
        ledger().save_opening_balances(nif, {{{"account", "5720"}, {"debit", money()}}}, true);
        break;
      default:
        ledger().drain(1 + pick(20));
    }
    if (step == 600 || step == 1400) {
      // Another process drains beside this one.
      const pid_t child = ::fork();
      if (child == 0) {
        // The child leaves through _exit, so it neither goes on with the walk nor runs the test
        // program's exit handlers.
        ledger().drain();
        ::_exit(0);
      }
      // This drain comes before waitpid so that the two processes can work on the queue at the
      // same time.
      ledger().drain();
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (step == 1000) {
      // A drainer killed at once, then the drain restarted here.
      const pid_t victim = ::fork();
      if (victim == 0) {
        ledger().drain();
        ::_exit(0);
      }
      ::kill(victim, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(victim, &status, 0), victim);
    }
    if (step % 100 == 0) {
      // The queue must be empty before the comparison, as a change still waiting there would show
      // up as a wrong balance.
      ledger().drain();
      ASSERT_EQ(count("ledger_queue"), 0);
      check(locks);
      // Ends the walk at the first bad check, which places the fault within the last hundred
      // steps.
      if (HasFailure()) return;
    }
  }
  // Keeps the walk from passing on a ledger that gathered only a few entries.
  EXPECT_GT(count("ledger_entries"), 200);
}

}  // namespace
}  // namespace qv::services
