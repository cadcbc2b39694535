/*
 * Drives CollectionService against a real SQLite file and checks both its answers and what it
 * leaves behind: rows in payments, published events and calls of the after_collection hook. The
 * tests go from single payments (guards, repeated references, overpayment, reversal) to callbacks
 * that throw, calls racing from threads and processes, and the amounts owed that the lists, briefs
 * and balances report. A collection is a positive row and its reversal a negative one, so balances
 * follow from the sum of the rows. Refusals come back as an answer with ok false and a reason, not
 * as exceptions.
 */
#include "services/collections/collection_service.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collections_fixture.h"
#include "utils/clock.h"
#include "utils/json_text.h"
#include "utils/money.h"
#include "utils/payment_references.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

using testing::CollectionsTest;
using testing::InvoiceShape;

TEST_F(CollectionsTest, GuardsAnswerInOrderAndWriteNothing) {
  const int64_t local = invoice();
  const int64_t mirrored = invoice({.number = "000002"});
  mirror("invoices", mirrored);
  struct Case {
    std::string source_type;
    json source_id;
    json amount;
    std::string reason;
  };
  // The amounts fail in different ways: 0.004 is positive but rounds to 0.00, "12,50" has a
  // decimal comma, "1e309" overflows a double, "1e+-5" is malformed, and true must not pass as 1.
  const std::vector<Case> cases = {
      {"budget", local, 10, "invalid_source"},
      {"invoice", 999, 10, "not_found"},
      {"invoice", "abc", 10, "not_found"},
      {"invoice", mirrored, "nan", "mirrored"},  // the mirror guard comes first
      {"invoice", local, 0.004, "invalid_amount"},
      {"invoice", local, "12,50", "invalid_amount"},
      {"invoice", local, "nan", "invalid_amount"},
      {"invoice", local, "inf", "invalid_amount"},
      {"invoice", local, "1e309", "invalid_amount"},
      {"invoice", local, "1e+-5", "invalid_amount"},
      {"invoice", local, true, "invalid_amount"},
      {"invoice", local, -5, "invalid_amount"},
      {"invoice", local, nullptr, "invalid_amount"},
  };
  for (const Case& c : cases) {
    const json answer = collections().apply_collection(
        {.source_type = c.source_type, .source_id = c.source_id, .amount = c.amount});
    EXPECT_EQ(answer, json({{"ok", false}, {"reason", c.reason}}))
        << c.source_type << " " << c.source_id << " " << c.amount;
  }
  // Counted before the accepted payment below, so a single row or event here would come from a
  // refusal.
  EXPECT_EQ(payment_rows(), 0);
  EXPECT_TRUE(events_.empty());
  // A text with a decimal point reads.
  EXPECT_EQ(apply(local, "12.50")["paid"], 12.5);
}

TEST_F(CollectionsTest, OneReferenceIsOneRowPerDocument) {
  const int64_t first = invoice();
  const int64_t second = invoice({.number = "000002"});
  std::vector<std::string> hooked;
  // The hook captures the local `hooked` by reference, so it may run only while this test's body
  // does.
  collections().after_collection = [&](const std::string& type, int64_t id,
                                       const std::string& method) {
    hooked.push_back(type + " " + std::to_string(id) + " " + method);
  };
  const json written = apply(first, 10, "N43:abc");
  ASSERT_EQ(written["ok"], true);
  // The blanks around the reference are trimmed before it is compared, and the 55 is ignored: paid
  // stays at 10 and 100 - 10 leaves 90.
  const json repeated = apply(first, 55, "  N43:abc ");
  EXPECT_EQ(repeated, json({{"ok", true},
                            {"duplicate", true},
                            {"payment_id", written["payment_id"]},
                            {"paid", 10.0},
                            {"outstanding", 90.0},
                            {"status", "partial"}}));
  EXPECT_EQ(store().get_payment(written["payment_id"].get<int64_t>())["reference"], "N43:abc");
  EXPECT_EQ(apply(second, 10, "N43:abc")["duplicate"], false);  // another document
  EXPECT_EQ(apply(first, 1, "")["ok"], true);
  EXPECT_EQ(apply(first, 1, "")["duplicate"], false);  // no reference, no de-duplication
  // Two rows of 10, one on each invoice, and two rows of 1 on the first.
  EXPECT_EQ(payment_rows(), 4);
  ASSERT_EQ(hooked.size(), 4u);  // the duplicate called no hook
  EXPECT_EQ(hooked[0], "invoice " + std::to_string(first) + " transfer");
  EXPECT_EQ(events_.size(), 4u);
  EXPECT_EQ(events_[0], json({{"channel", "collections:updated"},
                              {"payload",
                               {{"source_type", "invoice"},
                                {"source_id", first},
                                {"amount", 10.0},
                                {"method", "transfer"},
                                {"status", "partial"}}}}));
  const json spending_row = collections().apply_collection(
      {.source_type = "spending", .source_id = spending(20.0), .amount = 20, .reference = "FEES"});
  EXPECT_EQ(spending_row["status"], "paid");
}

TEST_F(CollectionsTest, OverpaymentIsRefusedBeyondHalfACent) {
  const int64_t id = invoice();
  ASSERT_EQ(apply(id, 99.99)["ok"], true);
  // One cent is owed and two are offered. The excess of 0.01 is above the half-cent tolerance, and
  // the refusal tells the caller what can still be paid.
  EXPECT_EQ(apply(id, 0.02),
            json({{"ok", false}, {"reason", "overpayment"}, {"outstanding", 0.01}}));
  const json last = apply(id, 0.01);
  EXPECT_EQ(last["status"], "paid");
  EXPECT_EQ(last["outstanding"], 0.0);
  // With allow_overpay the balance goes below zero instead of stopping there: 100 - 105 = -5.
  const json over = apply(id, 5, "", true);
  EXPECT_EQ(over["outstanding"], -5.0);
  // A zero total owes nothing, so its very first payment is already an overpayment.
  const int64_t zero = invoice({.total = 0, .number = "000002"});
  EXPECT_EQ(apply(zero, 1)["reason"], "overpayment");
}

TEST_F(CollectionsTest, AnAllowedOverpaymentStaysWithinTheAmountBounds) {
  const int64_t id = invoice({.total = 121.0});
  const int64_t rows = payment_rows();
  // allow_overpay lifts the check against the balance, not the limits on the amount itself. 1e12
  // is refused here while 5e11 passes below.
  for (const json& amount : {json(1e308), json("12345678901234567890"), json(1e12), json(-1e308)}) {
    EXPECT_EQ(apply(id, amount, "", true), json({{"ok", false}, {"reason", "invalid_amount"}}))
        << amount;
  }
  EXPECT_EQ(payment_rows(), rows);
  // Within the bounds an overpayment is written, until the paid total would leave them.
  EXPECT_EQ(apply(id, 5e11, "", true)["outstanding"], 121.0 - 5e11);
  // The same amount passed a moment ago. It is the sum that fails now: 5e11 + 5e11 reaches 1e12.
  EXPECT_EQ(apply(id, 5e11, "", true), json({{"ok", false}, {"reason", "invalid_amount"}}));
  EXPECT_EQ(payment_rows(), rows + 1);
}

TEST_F(CollectionsTest, AReversalIsOneNegativeRowPerCollection) {
  const int64_t id = invoice();
  // Fixes today's date, which the reversal row takes as its payment_date below. Noon UTC keeps the
  // date the same in time zones near UTC.
  const utils::ScopedFakeClock clock{std::chrono::sys_days{std::chrono::year{2026} / 5 / 7} +
                                     std::chrono::hours{12}};
  const int64_t collected = apply(id, 100, "SEPA:M1:E1")["payment_id"].get<int64_t>();
  // These refusals leave the collection reversible: "transfer" is not a method of giving money
  // back, and 100.01 is more than the row brought in.
  EXPECT_EQ(collections().reverse_collection(collected, "", "", "transfer")["reason"],
            "invalid_method");
  EXPECT_EQ(collections().reverse_collection(collected, "", "", "reversal", 100.01)["reason"],
            "invalid_amount");
  // Text in place of an id is a storage_error here, whereas apply_collection answers not_found for
  // it.
  EXPECT_EQ(collections().reverse_collection("x")["reason"], "storage_error");
  EXPECT_EQ(collections().reverse_collection(9999)["reason"], "not_found");

  const std::string reason(300, 'r');
  // Gives back 30 of the 100, so paid falls to 70. The answer states the amount as positive, while
  // the row and the event carry -30.
  const json reversed = collections().reverse_collection(collected, reason, "", "sepa_return", 30);
  EXPECT_EQ(reversed, json({{"ok", true},
                            {"duplicate", false},
                            {"payment_id", reversed["payment_id"]},
                            {"invoice_id", id},
                            {"amount", 30.0},
                            {"paid", 70.0},
                            {"outstanding", 30.0},
                            {"status", "partial"}}));
  const json row = store().get_payment(reversed["payment_id"].get<int64_t>());
  EXPECT_EQ(row["amount"], -30.0);
  // The reversal's reference is the collection's own with ":RET" added. It does not depend on
  // method or amount, so a repeated reversal can be recognised.
  EXPECT_EQ(row["reference"], "SEPA:M1:E1:RET");
  // The reason has 300 characters and the notes keep the first 200.
  EXPECT_EQ(row["notes"], std::string(200, 'r'));
  EXPECT_EQ(row["payment_date"], "2026-05-07");
  EXPECT_EQ(events_.back()["payload"], json({{"source_type", "invoice"},
                                             {"source_id", id},
                                             {"amount", -30.0},
                                             {"method", "sepa_return"},
                                             {"status", "partial"},
                                             {"reversed", true}}));
  // Another method and another amount still meet the first reversal: the answer repeats its 30,
  // not the 10 asked for. After a partial reversal the remaining 70 cannot be given back by a
  // second call.
  const json again = collections().reverse_collection(collected, "", "", "stripe_refund", 10);
  EXPECT_EQ(again["duplicate"], true);
  EXPECT_EQ(again["amount"], 30.0);
  EXPECT_EQ(again["payment_id"], reversed["payment_id"]);
  EXPECT_EQ(collections().reverse_collection(reversed["payment_id"])["reason"], "not_reversible");

  // Without a reference the reversal names the row id; the listing marks the pair.
  const int64_t bare = apply(id, 20)["payment_id"].get<int64_t>();
  const json whole = collections().reverse_collection(bare);
  EXPECT_EQ(store().get_payment(whole["payment_id"].get<int64_t>())["reference"],
            "PAY" + std::to_string(bare) + ":RET");
  EXPECT_EQ(whole["amount"], 20.0);
  // The invoice has four rows by now: 100, -30, 20 and -20. The two positive ones count as
  // reversed and the two negative ones as reversals; a bool adds 1 when true.
  int reversed_marks = 0, reversal_marks = 0;
  for (const json& listed : collections().document_payments("invoice", id)) {
    reversed_marks += listed["reversed"].get<bool>();
    reversal_marks += listed["is_reversal"].get<bool>();
  }
  EXPECT_EQ(reversed_marks, 2);
  EXPECT_EQ(reversal_marks, 2);
  EXPECT_EQ(collections().document_payments("invoice", "x"), json::array());

  // Recorded through the payment service directly, so the id exists in the ledger. The reversal
  // refuses it for its source type, not because it is unknown.
  const int64_t spending_payment =
      payments()
          .record_payment({.source_type = "spending", .source_id = spending(5), .amount = 5})["id"]
          .get<int64_t>();
  EXPECT_EQ(collections().reverse_collection(spending_payment)["reason"], "invalid_source");
}

TEST_F(CollectionsTest, AFailingEventCallbackLeavesTheRowWritten) {
  const int64_t id = invoice();
  // A second service on the same file, whose event callback and hook both throw. Neither exception
  // may reach the caller: the money is already recorded, and an error would suggest that it has to
  // be entered again.
  CollectionService failing(
      std::make_shared<StorageService>(db_file()), nullptr,
      [](const std::string&, const json&) { throw std::runtime_error("page gone"); });
  failing.after_collection = [](const std::string&, int64_t, const std::string&) {
    throw std::runtime_error("link service down");
  };
  EXPECT_EQ(
      failing.apply_collection({.source_type = "invoice", .source_id = id, .amount = 10})["ok"],
      true);
  // Counted over a separate connection, which sees committed rows only.
  EXPECT_EQ(payment_rows(), 1);
}

// One apply from many threads of two processes at once, all on the same database file.
void race(const std::string& db, int threads,
          const std::function<void(CollectionService&, int)>& call) {
  // The threads share one service and one store, so this also exercises their use from several
  // threads at once.
  auto store = std::make_shared<StorageService>(db);
  CollectionService service(store);
  std::atomic<bool> go = false;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before these locals go away.
    workers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      call(service, i);
    });
  }
  // Releases the workers together once the last one has been created. Without the flag the early
  // ones could finish before the late ones start, and nothing would overlap.
  go = true;
  for (std::thread& worker : workers) worker.join();
}

// Forks before it starts any worker, and each process then opens its own store in race(), since an
// SQLite connection must not be carried across a fork. What `call` changes in memory in the child
// stays in the child, so results of both sides have to be read from the database.
void race_in_two_processes(const std::string& db, int threads,
                           const std::function<void(CollectionService&, int)>& call) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's indexes continue after the parent's: with 8 threads the parent uses 0 to 7 and
    // the child 8 to 15, so references built from them never collide.
    race(db, threads, [&](CollectionService& s, int i) { call(s, threads + i); });
    // Leaves without running destructors or the rest of the test run, which would otherwise happen
    // in both processes on the same folder. The code is 0 even if an expectation failed in the
    // child, so put the checks in the parent.
    _exit(0);
  }
  race(db, threads, call);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // An exception that escapes a worker aborts the child; it then ends by a signal and WIFEXITED is
  // false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Reads with the command-line tool, in a process that took no part in the race. It joins columns
// with "|" and ends a row with a newline, hence "1|10\n". The statement is passed inside double
// quotes, so it must not contain any.
std::string sqlite3(const std::string& db, const std::string& sql) {
  return qv::testing::run_command("sqlite3 '" + db + "' \"" + sql + "\"").output;
}

TEST_F(CollectionsTest, ConcurrentSettlementIsOneTransaction) {
  const int64_t id = invoice();
  std::mutex mutex;
  std::vector<json> answers;
  // Called from several threads, so the vector needs the lock. The child fills its own copy, and
  // the loop below therefore sees the parent's eight answers.
  auto keep = [&](json answer) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(answer));
  };
  // Sixteen calls carry one reference. One of them writes the row and the others must answer ok
  // with that row's id.
  race_in_two_processes(db_file(), 8, [&](CollectionService& s, int) {
    keep(s.apply_collection({.source_type = "invoice",
                             .source_id = id,
                             .amount = 10,
                             .reference = "N43:0123456789abcdef"}));
  });
  EXPECT_EQ(sqlite3(db_file(), "SELECT COUNT(*), SUM(amount) FROM payments"), "1|10\n");
  const std::string written = sqlite3(db_file(), "SELECT id FROM payments");
  for (const json& answer : answers) {
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(std::to_string(answer["payment_id"].get<int64_t>()) + "\n", written);
  }

  const int64_t other = invoice({.number = "000002"});
  // With different references nothing is a duplicate, so the balance alone limits the rows:
  // sixteen payments of 10 meet a total of 100, ten are written and six refused. If the balance
  // were read outside the transaction that writes, two calls could both take the last 10.
  race_in_two_processes(db_file(), 8, [&](CollectionService& s, int i) {
    s.apply_collection({.source_type = "invoice",
                        .source_id = other,
                        .amount = 10,
                        .reference = "N43:" + std::to_string(i)});
  });
  EXPECT_EQ(sqlite3(db_file(), "SELECT COUNT(*), SUM(amount) FROM payments WHERE source_id = " +
                                   std::to_string(other)),
            "10|100\n");

  const int64_t target = store().get_payments_for("invoice", other)[0]["id"].get<int64_t>();
  // Four threads reverse the same collection, and a single negative row may result.
  race(db_file(), 4, [&](CollectionService& s, int) { s.reverse_collection(target); });
  EXPECT_EQ(sqlite3(db_file(), "SELECT COUNT(*) FROM payments WHERE amount < 0"), "1\n");
}

// The brief reads each field of the stored record as parsing the whole record reads it:
// escapes, non-ASCII text, values that are no text, a total written as text or as an integer.
TEST_F(CollectionsTest, BriefsReadTheStoredRecordsFieldsAsTheRecordReadsThem) {
  struct Case {
    std::string path;
    std::string value;  // JSON text
  };
  const Case cases[] = {
      {"$.recipient.name", R"("Pe\u00f1a \"La \u00danica\"")"},
      {"$.recipient.name", R"("Ñandú, [S.L.]")"},
      {"$.recipient.nif", "12345678"},
      {"$.recipient.nif", "null"},
      {"$.full_invoice_number", R"("A-\/1\t")"},
      {"$.payment_type", "true"},
      {"$.payment_type", "4.0"},
      {"$.due_date", R"({"day": "2026-03-09"})"},
      {"$.issue_date", R"(["2026-03-05"])"},
      {"$.total_amount", R"("100.5")"},
      {"$.total_amount", "100"},
      {"$.total_amount", "1.005e2"},
  };
  // A null reads as an empty text; other values go through to_str, whether they are text, numbers,
  // booleans, lists or objects.
  auto text_of = [](const json& value) {
    return value.is_null() ? std::string() : utils::to_str(value);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.value);
    const int64_t id = invoice({.total = 50, .due = "2026-03-09"});
    // json(?) parses the bound text, so 4.0 is stored as a number and null as null. Bound without
    // it, each value would be stored as a JSON string.
    exec("UPDATE invoices SET invoice_data = json_set(invoice_data, ?, json(?)) WHERE id = ?",
         {c.path, c.value, id});
    // The expected values come from the record as stored, not from c.value, so both sides read the
    // same text. The record is const, so the keys indexed below must exist: looking up an absent
    // key in a const json is undefined.
    const json record = utils::parse_trusted_json(
        value("SELECT invoice_data FROM invoices WHERE id = ?", {id}).get<std::string>());
    const std::vector<OpenInvoiceBrief> briefs = collections().open_invoice_briefs("B12345678");
    ASSERT_EQ(briefs.size(), 1u);
    const OpenInvoiceBrief& brief = briefs[0];
    EXPECT_EQ(brief.id, id);
    EXPECT_EQ(brief.number, text_of(record["full_invoice_number"]));
    EXPECT_EQ(brief.issue_date, text_of(record["issue_date"]));
    EXPECT_EQ(brief.due_date, text_of(record["due_date"]));
    EXPECT_EQ(brief.payment_type, text_of(record["payment_type"]));
    EXPECT_EQ(brief.recipient_name, text_of(record["recipient"]["name"]));
    EXPECT_EQ(brief.recipient_nif, text_of(record["recipient"]["nif"]));
    // What is owed is the total column's, as the detail reads it, whatever the data holds.
    EXPECT_EQ(brief.outstanding, 50.0);
    // Removes the invoice so that the next case again finds exactly one brief.
    exec("DELETE FROM invoices WHERE id = ?", {id});
  }
}

TEST_F(CollectionsTest, OpenInvoicesAreTheLocalOwedOnesOldestFirst) {
  const int64_t owed =
      invoice({.total = 100, .due = "2026-03-09", .number = "1", .issue = "2026-03-02"});
  const int64_t same_day = invoice({.total = 100, .number = "2", .issue = "2026-03-02"});
  const int64_t cent =
      invoice({.total = 100, .due = "2026-03-11", .number = "3", .issue = "2026-03-01"});
  apply(cent, 99.99);
  const int64_t settled = invoice({.total = 100, .number = "4"});
  apply(settled, 100);
  invoice({.total = 100, .number = "5", .type = "F2"});
  invoice({.total = 100, .number = "6", .type = "R1"});
  const int64_t mirrored = invoice({.total = 100, .number = "7"});
  mirror("invoices", mirrored);
  invoice({.total = 100, .number = "8", .issuer_nif = "B99999999"});
  const int64_t annulled = invoice({.total = 100, .number = "9"});
  exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {annulled});

  std::vector<std::string> got;
  // The day passed in decides what is overdue: A-1, due on the 9th, is overdue on the 10th, while
  // A-3, due on the 11th, shows as partial. Left out are A-4 (settled), A-5 (type F2), A-7
  // (mirrored), A-8 (another issuer) and A-9 (annulled).
  for (const json& row : collections().open_invoices("B12345678", "2026-03-10")) {
    got.push_back(row["full_invoice_number"].get<std::string>() + " " +
                  row["payment_status"].get<std::string>() + " " +
                  utils::format_2dp(row["outstanding"].get<double>()));
  }
  // A rectificative naming no invoice the store holds stands in no chain: it owes its own total.
  EXPECT_EQ(got, (std::vector<std::string>{"A-3 partial 0.01", "A-1 overdue 100.00",
                                           "A-2 pending 100.00", "A-6 pending 100.00"}));
  // The brief read from the stored rows agrees with the records, order included.
  std::vector<std::string> briefs;
  for (const OpenInvoiceBrief& brief : collections().open_invoice_briefs("B12345678")) {
    briefs.push_back(brief.number + " " + brief.issue_date.substr(0, 10) + " " +
                     brief.recipient_nif + " " + utils::format_2dp(brief.outstanding));
  }
  EXPECT_EQ(briefs, (std::vector<std::string>{"A-3 2026-03-01 12345678Z 0.01",
                                              "A-1 2026-03-02 12345678Z 100.00",
                                              "A-2 2026-03-02 12345678Z 100.00",
                                              "A-6 2026-03-05 12345678Z 100.00"}));
  EXPECT_EQ(collections().open_invoice_briefs("B99999999").size(), 1u);
  // An annulled invoice owes nothing, as its detail says.
  EXPECT_EQ(
      collections().outstanding_amounts({owed, cent, settled, annulled, 999}),
      (std::map<int64_t, double>{{owed, 100.0}, {cent, 0.01}, {settled, 0.0}, {annulled, 0.0}}));
  EXPECT_EQ(collections().open_invoices().size(), 5u);  // every issuer
  // Read as excerpts: the same rows in the same order, each with the record's values under the
  // keys asked for and those the list reads.
  const std::vector<std::string> keys = {"recipient", "payment_type"};
  for (const std::string issuer : {"B12345678", ""}) {
    SCOPED_TRACE(issuer);
    const json whole = collections().open_invoices(issuer, "2026-03-10");
    const json excerpts = collections().open_invoices(issuer, "2026-03-10", keys);
    ASSERT_EQ(excerpts.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_TRUE(excerpts[i].contains("recipient") && excerpts[i].contains("outstanding"));
      // Fewer keys than the whole record shows that the excerpt was really cut down; the loop then
      // compares each key it kept.
      EXPECT_LT(excerpts[i].size(), whole[i].size());
      for (const auto& [key, value] : excerpts[i].items())
        EXPECT_EQ(value, whole[i].at(key)) << key;
    }
  }
  // Index 1 is still A-1 with the other issuer included, because A-8 was issued later, on 5 March.
  EXPECT_EQ(collections().open_invoices()[1]["payment_reference"],
            utils::invoice_payment_reference("A-1"));

  // A source type without balances is not_found here, while apply_collection calls it
  // invalid_source.
  EXPECT_EQ(collections().outstanding("budget", 1), json({{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(collections().outstanding("invoice", "x")["reason"], "not_found");
  EXPECT_EQ(collections().outstanding("invoice", owed)["outstanding"], 100.0);
  EXPECT_EQ(collections().outstanding("invoice", same_day)["status"], "pending");
}

// What an invoice owes counts the rectificatives standing in its chain, and nothing of its own
// once annulled; a rejected rectificative counts for nothing. An invoice without any owes its
// total less its payments.
TEST_F(CollectionsTest, AnInvoicesOpenBalanceCountsItsStandingRectificatives) {
  const int64_t id = invoice({.total = 121});
  // Stands outside the chains built below. It must still owe 80 - 30 = 50 at the end, untouched by
  // rectificatives of other invoices.
  const int64_t plain = invoice({.total = 80, .number = "000002"});
  collections().apply_collection(
      {.source_type = "invoice", .source_id = plain, .amount = 30, .method = "cash"});
  const auto owed = [&](int64_t invoice_id) {
    return collections().outstanding("invoice", invoice_id)["outstanding"].get<double>();
  };
  EXPECT_EQ(owed(id), 121.0);
  // Names A-000001 and lowers what it owes: 121 - 12.1 = 108.9.
  const int64_t difference = rectificative("000001", -12.1, "000001");
  EXPECT_EQ(owed(id), 108.9);
  // Once rejected, the rectificative drops out of the chain and the full 121 is owed again.
  store().update_aeat_status(difference, "Incorrecto:1100");
  EXPECT_EQ(owed(id), 121.0);
  // Cancels the invoice completely. The total itself becomes 0, so the correction counts as less
  // billed and not as money received.
  rectificative("000002", -121, "000001");
  EXPECT_EQ(owed(id), 0.0);
  EXPECT_EQ(collections().outstanding("invoice", id)["total"], 0.0);

  const int64_t annulled = invoice({.total = 50, .number = "000003"});
  ASSERT_TRUE(store().set_annulled(annulled));
  EXPECT_EQ(owed(annulled), 0.0);
  EXPECT_EQ(owed(plain), 50.0);
  // A rectificative standing for an annulled invoice still bills, less what was paid of it and
  // of the invoice; it owes nothing of its own.
  const int64_t supplement = rectificative("000004", 12.1, "000003");
  // Written with SQL, so none of the service's guards judges this payment. The annulled 50 no
  // longer counts, which leaves 12.1 - 2.1 = 10, owed under the invoice's id and not under the
  // rectificative's.
  exec(
      "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method) "
      "VALUES ('invoice', ?, 'in', 2.1, '2026-03-06', 'cash')",
      {supplement});
  EXPECT_EQ(owed(annulled), 10.0);
  EXPECT_EQ(owed(supplement), 0.0);
  // The annulled invoice still takes a payment because its chain owes 10; after the 4 there are 6
  // left.
  collections().apply_collection(
      {.source_type = "invoice", .source_id = annulled, .amount = 4, .method = "cash"});
  EXPECT_EQ(owed(annulled), 6.0);
}

TEST_F(CollectionsTest, ABudgetDepositGoesToTheDepositInvoiceFirstAndOnce) {
  const int64_t initial = invoice({.total = 121, .number = "1"});
  json budget = {{"stripe_paid_amount", 300.0},
                 {"stripe_payment_ref", "pi_42"},
                 {"stripe_paid_at", "2026-03-04T10:00:00"},
                 {"initial_invoice_id", initial},
                 {"final_invoice_id", nullptr},
                 {"series", "P"},
                 {"budget_number", "7"}};
  // Of the 300 paid, the deposit invoice takes its full 121 and 179 stays unapplied while there is
  // no final invoice. The extra braces around "applied" make a list holding one object.
  EXPECT_EQ(collections().apply_budget_deposit(budget),
            json({{"ok", true},
                  {"applied", {{{"invoice_id", initial}, {"amount", 121.0}}}},
                  {"unapplied", 179.0}}));
  EXPECT_EQ(collections().budget_deposit_remaining(budget), 179.0);
  // The notes join the budget's series and number, and the payment date is the date part of
  // stripe_paid_at.
  const json row = store().find_payment_by_reference("invoice", initial, "pi_42");
  EXPECT_EQ(row["notes"], "Stripe · P-7");
  EXPECT_EQ(row["payment_date"], "2026-03-04");
  EXPECT_EQ(row["method"], "stripe");

  const int64_t final_id = invoice({.total = 363, .number = "2"});
  // The budget still states 300, so the 179 that remains comes from subtracting what is already
  // booked. The final invoice owes 363 and takes all of it, under the same reference, which is
  // allowed because it is another document.
  budget["final_invoice_id"] = final_id;
  EXPECT_EQ(collections().apply_budget_deposit(budget),
            json({{"ok", true},
                  {"applied", {{{"invoice_id", final_id}, {"amount", 179.0}}}},
                  {"unapplied", 0.0}}));
  // Repeating the call finds nothing left to apply and adds no row, which keeps the count below at
  // 2.
  EXPECT_EQ(collections().apply_budget_deposit(budget),
            json({{"ok", true}, {"applied", json::array()}, {"unapplied", 0.0}}));
  EXPECT_EQ(collections().budget_deposit_remaining(budget), 0.0);
  EXPECT_EQ(payment_rows(), 2);

  // A reference and an invoice are given but no money was paid, so there is nothing to apply.
  const json unpaid = {
      {"stripe_paid_amount", 0}, {"stripe_payment_ref", "pi_1"}, {"initial_invoice_id", initial}};
  EXPECT_EQ(collections().apply_budget_deposit(unpaid)["applied"], json::array());
  EXPECT_EQ(collections().budget_deposit_remaining(unpaid), 0.0);
  const int64_t numberless = invoice({.total = 10, .number = "3"});
  // This budget has neither series nor number, so the notes are "Stripe" without the separator.
  collections().apply_budget_deposit({{"stripe_paid_amount", 5},
                                      {"stripe_payment_ref", "pi_2"},
                                      {"final_invoice_id", numberless}});
  EXPECT_EQ(store().find_payment_by_reference("invoice", numberless, "pi_2")["notes"], "Stripe");
}

}  // namespace
}  // namespace qv::services
