// Payments taken off an invoice's kept open balance, written by every road (the payment service,
// another program's SQL with explicit ids, REPLACE, renumbering, many rows at once, rolled-back
// savepoints, restarts), with the kept balances, their day sums, their payment counters and the
// dashboard's answer checked after every step against the rows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/collections/payment_service.h"
#include "services/dashboard/dashboard_test_support.h"
#include "services/store/storage_service.h"
#include "support/database_copy.h"
#include "support/pulled_records.h"
#include "support/seeded_steps.h"
#include "support/test_env.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

using testing::DashboardTest;
using testing::ymd;

// Checks the kept open balances after payments and invoices are written by many roads. A test
// usually stores a few owed invoices, reads the dashboard once so that the figures are in place,
// makes its write and calls expect_recount. That compares the counters with the payments, the
// balances with model(), the day sums with the balances, and the answer with that of a copy that
// counted from nothing. Writes by another program go through the sqlite3 shell, in a process of
// its own.
class ReceivablePaymentTest : public DashboardTest {
 protected:
  // Counted back from 15 March 2041, the same day answers() takes as today, so the argument is the
  // days overdue: 5 gives 2041-03-10 and 40 gives 2041-02-03. A negative number gives a date still
  // to come.
  static std::string days_before(int days) {
    return utils::format_iso_date(std::chrono::sys_days{ymd(2041, 3, 15)} -
                                  std::chrono::days{days});
  }
  // With no VAT the stored total equals `total`, so a test can work out the open balance from its
  // own numbers.
  int64_t owed(double total, const std::string& store, int days) {
    return add_invoice({.date = "2041-01-01",
                        .subtotal = total,
                        .vat = 0,
                        .store = store,
                        .due = days_before(days)});
  }
  // Two owed invoices, the first paid 30 by another program's payment under id 50.
  std::pair<int64_t, int64_t> owed_with_payment_50() {
    const int64_t a = owed(100, "S1", 5);
    const int64_t b = owed(80, "", 40);
    // The fixed id lets a case name this payment in its SQL, and leaves free ids below it.
    // Afterwards 70 is open on the first invoice and 80 on the second, which has no store.
    exec(
        "INSERT INTO payments (id, source_type, source_id, direction, amount) VALUES (50, "
        "'invoice', ?, 'in', 30)",
        {a});
    return {a, b};
  }

  // Both this query and days_of_balances() sort by store and day, so their rows can be compared as
  // whole lists.
  json days() const {
    return conn()
        .execute(
            "SELECT store_key, due_key, cents, invoice_count FROM receivable_days "
            "ORDER BY 1, 2")
        .rows;
  }
  // A day has one row under the empty store key for all stores together, and one for each named
  // store. With 70 open in S1 due 2041-03-10 and 80 without a store due 2041-02-03, the rows are
  // '' 8000 and '' 7000, then S1 7000. A balance without a store counts in the '' rows alone,
  // which is why the second half leaves it out.
  json days_of_balances() const {
    return conn()
        .execute(
            "SELECT '', due_key, SUM(cents), COUNT(*) FROM receivable_balances GROUP BY "
            "due_key UNION ALL SELECT store_id, due_key, SUM(cents), COUNT(*) FROM "
            "receivable_balances WHERE store_id != '' GROUP BY store_id, due_key ORDER BY "
            "1, 2")
        .rows;
  }
  // Balances whose payment counters differ from their invoice's payments.
  json wrong_counters() const {
    // paid_count is the number of payments and paid_abs the sum of their sizes in cents, each
    // rounded before adding: 30 and -10 give 2 and 4000. Sizes are added so that a reversal does
    // not cancel a payment. The left join lets a balance without payments be held to 0 and 0.
    // Balances whose count is NULL are passed over, as they have no counters to compare.
    return conn()
        .execute(
            "SELECT b.invoice_id, b.paid_count, b.paid_abs, COUNT(p.id), "
            "COALESCE(SUM(abs(CAST(round(p.amount * 100) AS INTEGER))), 0) FROM "
            "receivable_balances AS b LEFT JOIN payments AS p ON p.source_type = 'invoice' "
            "AND p.source_id = b.invoice_id WHERE b.paid_count IS NOT NULL GROUP BY "
            "b.invoice_id HAVING b.paid_count != COUNT(p.id) OR b.paid_abs != "
            "COALESCE(SUM(abs(CAST(round(p.amount * 100) AS INTEGER))), 0)")
        .rows;
  }
  // Tests also call this for its effect alone: a read before a write means that the write meets
  // figures already kept.
  json answers(StorageService& storage) {
    json out;
    for (const std::string store : {"", "S1", "S2"}) {
      out[store.empty() ? "all" : store] = DashboardStatsService(storage).charts(
          "month", store, true, ymd(2041, 3, 15))["receivables"];
    }
    return out;
  }
  // The answers of a copy of the store that drops its kept figures and counts them again.
  json recounted_answers() {
    // One test may recount many times, so the copy left by the last call is removed first. Working
    // on a copy leaves the real store's kept figures as the writes left them, and later steps go
    // on from those.
    const std::filesystem::path copy = root() / "recount.db";
    std::filesystem::remove(copy);
    qv::testing::copy_database(db_file(), copy);
    {
      // The inner scope closes this connection before the service opens the copy, so the service
      // starts on a file whose schema rows are already gone.
      utils::sqlite::Connection c = utils::sqlite::Connection::open(copy.string());
      c.execute("DELETE FROM kept_figures_schema");
      c.commit();
    }
    StorageService recounted(copy.string());
    return answers(recounted);
  }

  // The counters are the payments' as written; after a read, the balances are the model's, the
  // day sums the balances' and the answer a recount's.
  void expect_recount(const std::string& when) {
    // Taken before any read, because a read may count a balance again and so cover up a counter
    // that the write left wrong. The same check after the read covers what the read itself wrote.
    EXPECT_EQ(wrong_counters(), json::array()) << when;
    // The read has to come before kept() and days(): a write may leave a balance to be counted
    // later, and the tables need to match the model only once the dashboard has been asked.
    const json kept_answer = answers(store());
    EXPECT_EQ(kept(), model()) << when;
    EXPECT_EQ(days(), days_of_balances()) << when;
    EXPECT_EQ(wrong_counters(), json::array()) << when;
    EXPECT_EQ(kept_answer, recounted_answers()) << when;
  }

  // The SQL goes through a file so that its quotes need no escaping for the command line, and
  // error output is joined to the message. A failed ASSERT here returns from this helper only; the
  // calling test runs on with the failure recorded.
  void shell(const std::string& sql, const std::string& when) {
    const std::string file = (root() / "shell.sql").string();
    qv::testing::write_file(file, sql);
    const auto run = qv::testing::run_command("sqlite3 '" + db_file() + "' < '" + file + "' 2>&1");
    ASSERT_EQ(run.status, 0) << run.output << "\n" << when;
  }
  // All parts are pasted in as SQL text, not bound. The id may therefore be NULL for the next free
  // one, a subquery or a placeholder such as {p}, and the amount may be a quoted string. The verb
  // carries the conflict rule, for example INSERT OR FAIL.
  static std::string payment_sql(const std::string& id, int64_t invoice, const std::string& amount,
                                 const std::string& verb = "INSERT") {
    return verb +
           " INTO payments (id, source_type, source_id, direction, amount, payment_date) "
           "VALUES (" +
           id + ", 'invoice', " + std::to_string(invoice) + ", 'in', " + amount +
           ", '2041-02-01');\n";
  }
};

// A payment renumbered by another program keeps its invoice's balance as it was; a new payment
// then stored under the number it gave up is counted like any other, whether it closes the
// balance, pays over it or is off the cent.
TEST_F(ReceivablePaymentTest, APaymentUnderTheIdOfARenumberedOneIsCounted) {
  struct Case {
    const char* name;
    std::string amount;  // of the payment under the freed id, on a balance of 70 left
  };
  // From 70 left, 20 leaves 50, so 5000 cents are kept. Paying 70 or 90 leaves nothing above a
  // cent, so the balance must have no row at all. With 0.005 the rounding to cents has to come out
  // as it does in the model.
  const Case cases[] = {
      {"a part", "20"},
      {"the rest", "70"},
      {"paid over", "90"},
      {"off the cent", "0.005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM payments");
    exec("DELETE FROM invoices");
    const int64_t invoice = owed(100, "S1", 5);
    add_payment(invoice, 30);  // taken off the balance alone
    const std::string first = value("SELECT MAX(id) FROM payments").dump();
    // Renumbering and reuse of the freed id run in one go, with no read between them. The new
    // payment thus arrives under an id whose earlier payment was already taken off the balance.
    shell("UPDATE payments SET id = 90000 WHERE id = " + first + ";\n" +
              payment_sql(first, invoice, c.amount),
          c.name);
    expect_recount(c.name);
  }
}

// Another program's payments over an existing id, with ids below the others and many rows at
// once, each counted once.
TEST_F(ReceivablePaymentTest, AnotherProgramsPaymentsByIdAreEachCountedOnce) {
  struct Case {
    const char* name;
    std::string sql;  // {a}, {b}: the invoices; {p}: the id of a's payment of 30
  };
  // The first invoice starts with 70 open and the second with 75. Replacing the 30 by 25 leaves
  // 75; moving it to the other invoice as 10 leaves 100 and 65. The 1005 payments of 0.01 leave
  // 59.95, while the 40 rising ones overpay both. The last case ends at 70 again, by 10 and 20 in
  // place of 30. SQLite fires delete triggers for a replaced row only with recursive triggers on,
  // so REPLACE is tried both ways.
  const Case cases[] = {
      {"replaced on the same invoice", payment_sql("{p}", 0, "25", "REPLACE")},
      {"replaced closing it", payment_sql("{p}", 0, "100", "INSERT OR REPLACE")},
      {"replaced onto the other invoice",
       "REPLACE INTO payments (id, source_type, source_id, direction, amount) VALUES ({p}, "
       "'invoice', {b}, 'in', 10);\n"},
      {"replaced with recursive triggers",
       "PRAGMA recursive_triggers = ON;\n" + payment_sql("{p}", 0, "45", "REPLACE")},
      {"ignored over its id", payment_sql("{p}", 0, "45", "INSERT OR IGNORE")},
      {"an id below the others", payment_sql("1", 0, "12.5")},
      {"deleted and its id taken again",
       "DELETE FROM payments WHERE id = {p};\n" + payment_sql("{p}", 0, "15")},
      {"many at once",
       "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 40) INSERT INTO "
       "payments (source_type, source_id, direction, amount) SELECT 'invoice', CASE k % 2 WHEN 0 "
       "THEN {a} ELSE {b} END, 'in', 0.5 * k FROM n;\n"},
      {"many at once crossing a thousand",
       "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1005) INSERT "
       "INTO payments (source_type, source_id, direction, amount) SELECT 'invoice', {a}, 'in', "
       "0.01 FROM n;\n"},
      {"rolled back", "BEGIN;\nSAVEPOINT s;\n" + payment_sql("NULL", 0, "40") +
                          "ROLLBACK TO s;\nRELEASE s;\n" + "COMMIT;\n"},
      {"paid, then its amount changed",
       payment_sql("NULL", 0, "10") + "UPDATE payments SET amount = 20 WHERE id = {p};\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM payments");
    exec("DELETE FROM invoices");
    const auto [a, b] = owed_with_payment_50();
    // This payment gets an id above 50, so the one the cases replace or delete is not the newest
    // in the table.
    add_payment(b, 5);
    // The balances are read first, so the case has to change figures already kept and not merely
    // be part of a first count.
    answers(store());
    std::string sql = c.sql;
    // payment_sql's invoice 0 stands for a.
    for (const auto& [name, text] :
         {std::pair<std::string, std::string>{", 0, ", ", " + std::to_string(a) + ", "},
          {"{a}", std::to_string(a)},
          {"{b}", std::to_string(b)},
          {"{p}", "50"}}) {
      // The search starts at the front after each replacement until the name is gone. It ends
      // because no inserted text contains the name it stands in for.
      for (std::size_t at; (at = sql.find(name)) != std::string::npos;) {
        sql.replace(at, name.size(), text);
      }
    }
    shell(sql, c.name);
    expect_recount(c.name);
  }
}

// An upsert of another program over a payment's id changes its amount: the store takes it and
// counts the balance again.
TEST_F(ReceivablePaymentTest, AnUpsertOverAPaymentsIdIsTakenAndCounted) {
  const int64_t invoice = owed(100, "S1", 5);
  exec(
      "INSERT INTO payments (id, source_type, source_id, direction, amount) VALUES (50, "
      "'invoice', ?, 'in', 30)",
      {invoice});
  answers(store());
  // An upsert runs as an UPDATE of the existing row, not as a delete and insert. The payment goes
  // from 30 to 5, so the open balance goes from 70 to 95.
  shell(
      "INSERT INTO payments (id, source_type, source_id, direction, amount) VALUES (50, "
      "'invoice', " +
          std::to_string(invoice) +
          ", 'in', 5) ON CONFLICT (id) DO UPDATE SET amount = excluded.amount;\n",
      "upsert");
  // Checked by itself, because the recount would agree just as well if the statement had left the
  // 30 in place.
  EXPECT_EQ(value("SELECT amount FROM payments WHERE id = 50"), 5);
  expect_recount("upsert");
}

// Amounts as the bridge hands them to the payment service, text and out of range among them:
// whatever is stored is counted as a recount counts it.
TEST_F(ReceivablePaymentTest, PaymentsOfEveryAmountTheBridgeHandsOnAreCounted) {
  struct Case {
    const char* name;
    json amount;
    const char* method = "transfer";
  };
  // A case does not say whether its amount is accepted. The rule is only that the kept figures
  // agree with whatever rows are there afterwards.
  const Case cases[] = {
      {"text with a comma", "12,50"},
      {"text with a point", "12.5"},
      {"text off the cent", "0.005"},
      {"NaN", "NaN"},
      {"Infinity", "Infinity"},
      {"minus Infinity", "-Infinity"},
      {"1e308", 1e308},
      {"text 1e308", "1e308"},
      {"a reversal", -10, "reversal"},
      {"a reversal as text", "-10", "reversal"},
      {"padded text", " 7 "},
      {"a tiny share of a cent", 1e-9},
  };
  // One invoice serves all cases and nothing is cleared between them, so each amount that gets
  // stored stays under the next one.
  const int64_t invoice = owed(100, "S1", 5);
  add_payment(invoice, 30);
  // A second store object on the same file takes the payments while expect_recount reads through
  // the fixture's own, so the figures have to pass through the database.
  StorageService payments(db_file());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty deleter lends the local store to the service without giving it away; the store
    // outlives the service, which ends with this statement.
    const json answer = PaymentService(std::shared_ptr<StorageService>(&payments, [](auto*) {}))
                            .record_payment({.source_type = "invoice",
                                             .source_id = invoice,
                                             .amount = c.amount,
                                             .payment_date = "2041-01-02",
                                             .method = c.method});
    // The column type goes into the message too, since a text and a number may print alike and yet
    // add up differently.
    expect_recount(
        std::string(c.name) + ": " + answer.dump() + ", stored " +
        json(conn().execute("SELECT id, typeof(amount), amount FROM payments").rows).dump());
  }
}

// Payments pulled from the hub onto invoices known by their uid: new, replacing a row by its
// uid, moved to another invoice, deleted, ahead of their invoice, and in a page rolled back.
TEST_F(ReceivablePaymentTest, PulledPaymentsAreCountedOnTheirInvoices) {
  const int64_t a = owed(100, "S1", 5);
  const int64_t b = owed(80, "S2", 40);
  // Pulled records name invoices by uid, so each gets one made from its id: invoice 1 becomes
  // inv-1.
  exec("UPDATE invoices SET sync_uid = 'inv-' || id");
  add_payment(a, 10);
  exec("UPDATE payments SET sync_uid = 'local-1'");
  // Builds one payment record as the hub sends it. It points to its invoice by uid, not by row id,
  // and the version goes up when the same payment is sent again with changes.
  const auto paid = [&](const std::string& uid, const std::string& invoice_uid, json amount,
                        int version, const std::string& op = "upsert") {
    return qv::testing::pulled_record("payments", uid,
                                      {{"source_type", "invoice"},
                                       {"source_uid", invoice_uid},
                                       {"direction", "in"},
                                       {"amount", std::move(amount)},
                                       {"payment_date", "2041-01-02"}},
                                      version, op);
  };
  const std::string ua = "inv-" + std::to_string(a);
  const std::string ub = "inv-" + std::to_string(b);
  struct Step {
    const char* name;
    std::vector<json> page;
  };
  // The steps build on each other. The first invoice has 90 open after its local 10; m-1 takes it
  // to 70, then to 54.5 when it becomes 35.5, and gives that back on moving, which leaves the
  // second invoice at 44.5. Taking local-1 over with 12 must then free the first invoice's 10 as
  // well as charge the second. On the page of many, one uid comes twice, so the later version has
  // to count and the earlier must not.
  const Step steps[] = {
      {"a new payment", {paid("m-1", ua, 20, 1)}},
      {"the same again, changed", {paid("m-1", ua, 35.5, 2)}},
      {"moved to the other invoice", {paid("m-1", ub, 35.5, 3)}},
      {"over a local payment's uid", {paid("local-1", ub, 12, 5)}},
      {"off the cent", {paid("m-2", ua, 0.005, 1)}},
      {"ahead of its invoice", {paid("m-3", "inv-later", 5, 1)}},
      {"many on one page",
       {paid("m-4", ua, 1, 1), paid("m-4", ua, 2, 2), paid("m-5", ua, 3, 1),
        paid("m-5", ub, 3, 2)}},
      {"deleted", {paid("m-1", ub, 35.5, 4, "delete")}},
      {"closing it", {paid("m-6", ub, 1000, 1)}},
  };
  for (const Step& s : steps) {
    const json counts = store().apply_remote_batch(s.page);
    expect_recount(std::string(s.name) + ": " + counts.dump());
  }
  // The invoice the early payment waited for arrives, and its reference is linked.
  exec("UPDATE invoices SET sync_uid = 'inv-later' WHERE id = ?", {a});
  // The first invoice now has the uid that m-3 was waiting for, so its 5 reaches the balance
  // without a new payment record arriving.
  store().resolve_pending_refs();
  expect_recount("linked");
  // A page whose last record rolls it back takes its payments with it.
  const Balances before = kept();
  const RemotePage page = store().apply_remote_page(
      {paid("m-7", ub, 4, 1), qv::testing::pulled_record("invoices", "inv-x",
                                                         {{"invoice_number", "M-9"},
                                                          {"invoice_type", "F1"},
                                                          {"issue_date", "2041-01-05"},
                                                          {"total_amount", 5}},
                                                         1)},
      true, nullptr, "dev-b");
  expect_recount("a page that may roll back");
  // Either outcome of the page is allowed. If m-7 is absent the balances must be exactly those
  // from before; if it was stored, the recount above has already covered it.
  if (value("SELECT COUNT(*) FROM payments WHERE sync_uid = 'm-7'") == 0) {
    EXPECT_EQ(kept(), before);
  }
}

// Another program's writes of the kept balances and their day sums that leave every figure
// as it was, then more payments: the figures stay those of a recount.
TEST_F(ReceivablePaymentTest, AnotherProgramRewritingTheKeptFiguresAsTheyAreChangesNothing) {
  // The values stay equal but take different ways through SQLite: an update to the same value, a
  // delete and insert with or without delete triggers, and an upsert. Each way may fire the
  // triggers that carry balances into day sums, and must not count a balance twice or lose it.
  // Dropped counters are NULL, which means unknown and not zero.
  const std::pair<const char*, std::string> cases[] = {
      {"balances set to themselves",
       "UPDATE receivable_balances SET cents = cents, due_key = due_key, store_id = store_id;\n"},
      {"balances replaced by themselves",
       "REPLACE INTO receivable_balances SELECT * FROM receivable_balances;\n"},
      {"balances replaced by themselves with recursive triggers",
       "PRAGMA recursive_triggers = ON;\nREPLACE INTO receivable_balances SELECT * FROM "
       "receivable_balances;\n"},
      {"an upsert of a balance onto itself",
       "INSERT INTO receivable_balances SELECT * FROM receivable_balances WHERE 1 ON CONFLICT "
       "(invoice_id) DO UPDATE SET cents = excluded.cents;\n"},
      {"days replaced by themselves",
       "REPLACE INTO receivable_days SELECT * FROM receivable_days;\n"},
      {"counters dropped", "UPDATE receivable_balances SET paid_count = NULL, paid_abs = NULL;\n"},
  };
  for (const auto& [name, sql] : cases) {
    SCOPED_TRACE(name);
    exec("DELETE FROM payments");
    exec("DELETE FROM invoices");
    exec("DELETE FROM receivable_days");  // what a case before left in them
    const int64_t a = owed(100, "S1", 5);
    const int64_t b = owed(80, "", 40);
    add_payment(a, 30);
    answers(store());
    shell(sql, name);
    // No read comes between the rewrite and these payments, so they must move the figures as the
    // rewrite left them. The invoices end with 50 and 75 open.
    add_payment(a, 20);
    add_payment(b, 5);
    expect_recount(name);
  }
}

// Another program's statements with their own conflict rule, twice over rows the triggers list
// already, in a transaction that must go on to its commit, with the books kept.
TEST_F(ReceivablePaymentTest, AnotherProgramsConflictRulesLeaveItsTransactionGoingOn) {
  // SQLite hands the outer statement's conflict rule down to the statements inside its triggers. A
  // trigger that lists an invoice already listed would then, under OR ROLLBACK, end the whole
  // transaction where it was meant to skip the duplicate. Most cases therefore touch the same
  // invoice twice, the second time with it already on the list.
  const std::pair<const char*, std::string> cases[] = {
      {"payments off the cent OR ROLLBACK",
       payment_sql("NULL", 0, "0.005", "INSERT OR ROLLBACK") +
           payment_sql("NULL", 0, "0.005", "INSERT OR ROLLBACK")},
      {"payments OR FAIL", payment_sql("NULL", 0, "10", "INSERT OR FAIL") +
                               payment_sql("NULL", 0, "0.001", "INSERT OR FAIL")},
      {"payments OR ABORT", payment_sql("NULL", 0, "10", "INSERT OR ABORT") +
                                payment_sql("NULL", 0, "'x'", "INSERT OR ABORT")},
      {"payment changed OR ROLLBACK",
       "UPDATE OR ROLLBACK payments SET amount = 0.005 WHERE id = 50;\nUPDATE OR ROLLBACK "
       "payments SET amount = 7 WHERE id = 50;\n"},
      {"payment upserted twice",
       "INSERT INTO payments (id, source_type, source_id, direction, amount) VALUES (50, "
       "'invoice', {a}, 'in', 5) ON CONFLICT (id) DO UPDATE SET amount = excluded.amount;\n"
       "INSERT INTO payments (id, source_type, source_id, direction, amount) VALUES (50, "
       "'invoice', {b}, 'in', 6) ON CONFLICT (id) DO UPDATE SET amount = excluded.amount, "
       "source_id = excluded.source_id;\n"},
      {"payment replaced with recursive triggers", "PRAGMA recursive_triggers = ON;\n" +
                                                       payment_sql("50", 0, "45", "REPLACE") +
                                                       payment_sql("50", 0, "0.005", "REPLACE")},
      {"invoice changed OR ROLLBACK",
       "UPDATE OR ROLLBACK invoices SET total_amount = total_amount + 1 WHERE id = {a};\n"
       "UPDATE OR ROLLBACK invoices SET total_amount = total_amount + 1, due_date = 'soon' "
       "WHERE id = {a};\nUPDATE OR ROLLBACK invoices SET due_date = 'later' WHERE id = {a};\n"},
      {"invoice changed OR FAIL",
       "UPDATE OR FAIL invoices SET store_id = 'S2' WHERE id = {a};\nUPDATE OR FAIL invoices "
       "SET store_id = 'S1', annulled = 1 WHERE id = {a};\n"},
      {"invoice made a rectificative OR ROLLBACK",
       "UPDATE OR ROLLBACK invoices SET invoice_type = 'R1' WHERE id = {a};\nUPDATE OR ROLLBACK "
       "invoices SET total_amount = 50 WHERE id = {a};\n"},
      {"invoice upserted twice",
       "INSERT INTO invoices (id, issue_date, invoice_type, total_amount, store_id, due_date, "
       "hash_value) SELECT id, issue_date, invoice_type, total_amount + 7, store_id, due_date, "
       "hash_value FROM invoices WHERE id = {a} ON CONFLICT (id) DO UPDATE SET total_amount = "
       "excluded.total_amount;\nINSERT INTO invoices (id, issue_date, invoice_type, "
       "total_amount, hash_value) SELECT id, issue_date, invoice_type, '9.999', hash_value FROM "
       "invoices WHERE id = {a} ON CONFLICT (id) DO UPDATE SET total_amount = "
       "excluded.total_amount;\n"},
      {"invoice replaced with recursive triggers",
       "PRAGMA recursive_triggers = ON;\nREPLACE INTO invoices SELECT * FROM invoices WHERE id "
       "= {a};\nUPDATE invoices SET invoice_type = 'R1' WHERE id = {b};\nREPLACE INTO invoices "
       "SELECT * FROM invoices WHERE id = {b};\n"},
      {"invoice replaced", "REPLACE INTO invoices SELECT * FROM invoices WHERE id = {a};\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    exec("DELETE FROM payments");
    exec("DELETE FROM invoices");
    exec("DELETE FROM ledger_books");
    // A book that starts on the day the invoices are dated, so that the cases run with bookkeeping
    // in place. It is written anew for each case.
    exec(
        "INSERT INTO ledger_books (issuer_nif, template, start_date) VALUES ('B12345678', "
        "'pgc', '2041-01-01')");
    const auto [a, b] = owed_with_payment_50();
    answers(store());
    std::string sql = text;
    for (const auto& [key, with] :
         {std::pair<std::string, std::string>{", 0, ", ", " + std::to_string(a) + ", "},
          {"{a}", std::to_string(a)},
          {"{b}", std::to_string(b)}}) {
      for (std::size_t at; (at = sql.find(key)) != std::string::npos;)
        sql.replace(at, key.size(), with);
    }
    // The table is made before BEGIN, so a rollback cannot take it away, and its row is written
    // last. One row together with a zero exit status shows that the statements ran through and
    // that COMMIT still found its transaction open.
    shell("CREATE TABLE IF NOT EXISTS went_on (one);\nBEGIN;\n" + sql +
              "INSERT INTO went_on VALUES (1);\nCOMMIT;\n",
          name);
    EXPECT_EQ(value("SELECT COUNT(*) FROM went_on"), 1) << name;
    exec("DROP TABLE IF EXISTS went_on");
    expect_recount(name);
  }
}

// Seeded sequences of payments by every road and of invoice writes, the recount checked after
// each step. A failure names the seed and the steps.
class ReceivablePaymentSequenceTest : public ReceivablePaymentTest,
                                      public ::testing::WithParamInterface<int>,
                                      protected qv::testing::SeededSteps {
 protected:
  // Gives the first column of a drawn row, or null when there is none. The selects passed in are
  // ordered, so a seed draws the same row on each run.
  json some(const std::string& select) {
    const json rows = conn().execute(select).rows;
    return rows.empty() ? json() : rows[pick(rows.size())][0];
  }
  // Needs at least one invoice, as a null cannot be read as an id; invoice_write() keeps that
  // true.
  int64_t some_invoice() { return some("SELECT id FROM invoices ORDER BY id").get<int64_t>(); }
  // With no payments the text NULL still makes valid SQL: a condition on id = NULL matches no row,
  // and an insert with it takes the next free id.
  std::string some_payment() {
    const json id = some("SELECT id FROM payments ORDER BY id");
    return id.is_null() ? "NULL" : id.dump();
  }
  // The amount of a payment on `invoice`: a part, its rest, over it, a reversal, or odd.
  std::string drawn_amount(int64_t invoice) {
    // The rest comes from the model and not from the kept table, so a wrong kept figure cannot
    // steer the amounts drawn. An invoice without an open balance has rest 0. With 7000 cents
    // open, the first choice pays 70 and the second 75.
    const Balances open = model();
    const double rest =
        open.contains(invoice) ? static_cast<double>(open.at(invoice).cents) / 100.0 : 0.0;
    switch (pick(9)) {
      case 0:
        return utils::float_repr(rest);
      case 1:
        return utils::float_repr(utils::round2(rest + 5));
      case 2:
        return "-10";
      case 3:
        // The first is not a whole number of cents; the others are larger in size than any invoice
        // the test stores.
        return one_of({"0.005", "1e308", "2147483647", "-2147483647", "2147483648"});
      default:
        return one_of({"20", "0.5", "33.33", "1", "12.34"});
    }
  }

  void by_service() {
    const int64_t invoice = some_invoice();
    const std::string amount = drawn_amount(invoice);
    // The sign picks the method, so a negative amount reaches the service as a reversal. Its
    // answer is logged and not checked, because a refused payment is a valid step too.
    const bool reversal = amount.front() == '-';
    const json answer =
        PaymentService(payments_).record_payment({.source_type = "invoice",
                                                  .source_id = invoice,
                                                  .amount = json::parse(amount),
                                                  .payment_date = "2041-02-01",
                                                  .method = reversal ? "reversal" : "transfer"});
    step("service pays " + amount + " to " + std::to_string(invoice) + ": " + answer.dump());
  }

  void by_shell() {
    const int64_t invoice = some_invoice();
    const std::string amount = drawn_amount(invoice);
    const std::string payment = some_payment();
    std::string sql;
    switch (pick(10)) {
      case 0:
        sql = payment_sql("NULL", invoice, amount);
        break;
      case 1:
        // Takes the id just below the lowest, for example 49 when that is 50. With the lowest at
        // 1, or no payments, the CASE has no branch to take and gives NULL, so the next free id is
        // used.
        sql = payment_sql("(SELECT CASE WHEN MIN(id) > 1 THEN MIN(id) - 1 END FROM payments)",
                          invoice, amount);
        break;
      case 2:
        // The replaced payment may belong to another invoice, in which case two balances have to
        // change.
        sql = payment_sql(payment, invoice, amount, "REPLACE");
        break;
      case 3:
        sql = "UPDATE payments SET amount = " + amount + " WHERE id = " + payment + ";\n";
        break;
      case 4:
        sql = "UPDATE payments SET source_id = " + std::to_string(invoice) +
              " WHERE id = " + payment + ";\n";
        break;
      case 5:
        // As a spending's payment it no longer counts for the invoice; drawn again as 'invoice' it
        // comes back.
        sql = "UPDATE payments SET source_type = " +
              one_of<std::string>({"'spending'", "'invoice'"}) + " WHERE id = " + payment + ";\n";
        break;
      case 6:
        sql = "DELETE FROM payments WHERE id = " + payment + ";\n" +
              (pick(2) ? payment_sql(payment, invoice, amount) : "");
        break;
      case 7:
        // Moving the id 1000 past the highest avoids a clash with another payment, and the insert
        // then takes the freed number at once.
        sql =
            "UPDATE payments SET id = (SELECT MAX(id) + 1000 FROM payments) WHERE id = " + payment +
            ";\n" + payment_sql(payment, invoice, amount);
        break;
      case 8:
        // One statement writes 3, 40 or 1001 payments, so the triggers meet many rows of one
        // invoice before any read.
        sql = "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < " +
              std::to_string(one_of({3, 40, 1001})) +
              ") INSERT INTO payments (source_type, source_id, direction, amount) SELECT "
              "'invoice', " +
              std::to_string(invoice) + ", 'in', " + one_of<std::string>({"0.01", "0.5", "-1"}) +
              " FROM n;\n";
        break;
      default:
        sql = "BEGIN;\nSAVEPOINT s;\n" + payment_sql("NULL", invoice, amount) +
              "ROLLBACK TO s;\nRELEASE s;\nCOMMIT;\n";
    }
    // Recorded before it runs, so a failure in the shell already shows this statement in its
    // history.
    step("another program:\n" + sql);
    shell(sql, history());
  }

  void invoice_write() {
    const std::string id = std::to_string(some_invoice());
    // The new due day is 0 to 99 days before the dashboard's today, so an invoice may move between
    // ages as well as stores.
    std::vector<std::string> writes =
        testing::balance_column_writes(days_before(static_cast<int>(pick(100))));
    writes.push_back("DELETE FROM invoices WHERE id = ");
    const std::string sql = writes[pick(writes.size())] + id;
    step(sql);
    exec(sql);
    // Deleting may have removed the last invoice; a new one is added because the other steps need
    // one to draw.
    if (value("SELECT COUNT(*) FROM invoices") == 0) owed(60, "S1", 3);
  }

  void savepoint_rolled_back() {
    const int64_t invoice = some_invoice();
    const std::string amount = drawn_amount(invoice);
    // Unlike the shell's version, this rollback happens on a connection within the test's own
    // process. The commit at the end has nothing of the payment left to write.
    utils::sqlite::Connection c = conn();
    c.execute("SAVEPOINT s");
    c.execute(payment_sql("NULL", invoice, amount));
    c.execute("ROLLBACK TO s");
    c.execute("RELEASE s");
    c.commit();
    step("a payment of " + amount + " to " + std::to_string(invoice) + " rolled back");
  }

  // The store the payment service writes through, apart from the one expect_recount reads. A
  // restart step replaces it.
  std::shared_ptr<StorageService> payments_;
};

TEST_P(ReceivablePaymentSequenceTest, EveryStepLeavesTheBalancesAsTheirRecount) {
  // Seeding comes before the first draw, as otherwise the same parameter would not repeat the same
  // steps.
  seed(GetParam());
  payments_ = std::make_shared<StorageService>(db_file());
  // The invoices are spread over two stores and none, and from 10 days before their due day to 100
  // days after it. The last total is 200000000000 in cents, more than 32 bits can hold.
  for (const auto& [total, store, due] :
       {std::tuple{100.0, "S1", 5}, std::tuple{250.0, "S2", 40}, std::tuple{80.0, "", 70},
        std::tuple{45.5, "S1", -10}, std::tuple{2000000000.0, "", 100}}) {
    owed(total, store, due);
  }
  // Stops at the first failure, so the history ends with the step that showed it.
  for (int n = 0; n < 40 && !HasFailure(); ++n) {
    switch (pick(8)) {
      case 0:
      case 1:
        by_service();
        break;
      case 2:
      case 3:
      case 4:
        by_shell();
        break;
      case 5:
        invoice_write();
        break;
      case 6:
        savepoint_rolled_back();
        break;
      default:
        // A new store object on the same file has to carry on from the figures kept there. The
        // fixture's own store stays open, so this replaces one of two users of the database.
        payments_ = std::make_shared<StorageService>(db_file());
        step("restart");
    }
    // About a third of the steps go unread, so several writes can pile up before the figures are
    // next brought up to date.
    if (pick(3) == 0) continue;  // left unread until a later step
    expect_recount(history());
  }
  // The last step may have been one left unread, so the end state is checked once more.
  expect_recount(history());
}

// The seeds are fixed, so a failing sequence can be run again by its number.
INSTANTIATE_TEST_SUITE_P(Seeds, ReceivablePaymentSequenceTest, ::testing::Values(1, 2, 3, 4, 5));

}  // namespace
}  // namespace qv::services
