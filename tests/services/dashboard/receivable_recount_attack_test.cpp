// Balances a payment cannot take off alone, counted again through the store's one-row recount
// table, written by roads of their own: another program's writes of that table and of the kept
// triggers, two stores and other processes paying the same invoices, payments of one statement
// that close and reopen a balance, a child killed while paying, pulled rows, a restored copy and
// starts. After every step the kept balances (or their invoice listed for the reader), their day
// sums and the dashboard's answer are checked against the invoices' and payments' rows.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/backups/backup_service.h"
#include "services/collections/payment_service.h"
#include "services/dashboard/dashboard_test_support.h"
#include "services/store/storage_service.h"
#include "support/database_copy.h"
#include "support/forked_workers.h"
#include "support/kill_on_file_event.h"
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

dashboard_stats::Date today() { return ymd(2041, 3, 15); }

using Paid = std::vector<std::pair<int64_t, std::string>>;  // (invoice, amount) in order

class RecountTest : public DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    first_ = std::make_shared<StorageService>(db_file());
    second_ = std::make_shared<StorageService>(db_file());
  }
  void TearDown() override {
    first_.reset();
    second_.reset();
    DashboardTest::TearDown();
  }

  // A statement on a connection of the stores' pool: a new connection reads the whole schema.
  json query(const std::string& sql, const utils::sqlite::Params& params = {}) const {
    return first_->with_connection(
        [&](utils::sqlite::Connection& c) { return json(c.execute(sql, params).rows); });
  }

  static std::string days_before(int days) {
    return utils::format_iso_date(std::chrono::sys_days{today()} - std::chrono::days{days});
  }
  // An invoice owing `total`, due `days` before today, known to pulled rows as "inv-<id>".
  int64_t owed(double total, const std::string& store, int days) {
    const int64_t id = add_invoice({.date = "2041-01-01",
                                    .subtotal = total,
                                    .vat = 0,
                                    .store = store,
                                    .due = days_before(days)});
    query("UPDATE invoices SET sync_uid = 'inv-' || id WHERE id = ?", {id});
    return id;
  }

  // A payment through the payment service of `storage`; a negative one as a reversal.
  static json pay(StorageService& storage, int64_t invoice, const std::string& amount) {
    return PaymentService(std::shared_ptr<StorageService>(&storage, [](StorageService*) {}))
        .record_payment({.source_type = "invoice",
                         .source_id = invoice,
                         .amount = json::parse(amount),
                         .payment_date = "2041-02-01",
                         .method = amount.front() == '-' ? "reversal" : "transfer"});
  }
  static std::string payments_sql(const Paid& paid) {
    std::string values;
    for (const auto& [invoice, amount] : paid) {
      values += (values.empty() ? "(" : ", (") + std::to_string(invoice) + ", " + amount + ")";
    }
    return "INSERT INTO payments (source_type, source_id, direction, amount, payment_date) SELECT "
           "'invoice', column1, 'in', column2, '2041-02-01' FROM (VALUES " +
           values + ");\n";
  }
  // The payments of one statement.
  void pay_at_once(const Paid& paid) { query(payments_sql(paid)); }

  // Another program's statements, run by the sqlite3 tool.
  void shell(const std::string& sql, const std::string& when) {
    const std::string file = (root() / "shell.sql").string();
    qv::testing::write_file(file, sql);
    const auto run = qv::testing::run_command("sqlite3 '" + db_file() + "' < '" + file + "' 2>&1");
    ASSERT_EQ(run.status, 0) << run.output << "\n" << when;
  }

  // Invoices whose kept balance is not what their rows give, unless listed for the reader:
  // [id, kept, the rows'].
  json unlisted_wrong(const Balances& rows) const {
    std::map<int64_t, std::string> held;
    for (const json& r : query("SELECT invoice_id, store_id, due_key, cents FROM "
                               "receivable_balances WHERE invoice_id NOT IN (SELECT invoice_id "
                               "FROM receivable_changes)")) {
      held[r[0].get<int64_t>()] = ::testing::PrintToString(Balance{r[1], r[2], r[3]});
    }
    std::set<int64_t> listed;
    for (const json& r : query("SELECT invoice_id FROM receivable_changes")) {
      listed.insert(r[0].get<int64_t>());
    }
    json wrong = json::array();
    const auto expect = [&](int64_t id, const std::string& balance) {
      if (listed.contains(id)) return;
      const auto at = held.find(id);
      const std::string kept_one = at == held.end() ? "none" : at->second;
      if (kept_one != balance) wrong.push_back({id, kept_one, balance});
    };
    for (const auto& [id, balance] : rows) expect(id, ::testing::PrintToString(balance));
    for (const auto& [id, balance] : held) {
      if (!rows.contains(id)) expect(id, "none");
    }
    return wrong;
  }
  // The day sums as kept, and as the balances give them.
  json days() const {
    return query(
        "SELECT store_key, due_key, cents, invoice_count FROM receivable_days ORDER BY 1, 2");
  }
  json days_of_balances() const {
    return query(
        "SELECT '', due_key, SUM(cents), COUNT(*) FROM receivable_balances GROUP BY due_key "
        "UNION ALL SELECT store_id, due_key, SUM(cents), COUNT(*) FROM receivable_balances "
        "WHERE store_id != '' GROUP BY store_id, due_key ORDER BY 1, 2");
  }
  // Balances whose payment counters are not their invoice's payments.
  json wrong_counters() const {
    return query(
        "SELECT b.invoice_id, b.paid_count, b.paid_abs FROM receivable_balances AS b WHERE "
        "b.paid_count IS NOT NULL AND (b.paid_count, b.paid_abs) IS NOT (SELECT COUNT(*), "
        "COALESCE(SUM(abs(CAST(round(amount * 100) AS INTEGER))), 0) FROM payments WHERE "
        "source_type = 'invoice' AND source_id = b.invoice_id)");
  }

  // A receivables answer in cents: [total, count, [[key, cents, count] per bucket]].
  static json answer_cents(const json& receivables) {
    json buckets = json::array();
    for (const json& b : receivables["buckets"]) {
      buckets.push_back({b["key"], std::llround(b["amount"].get<double>() * 100), b["count"]});
    }
    return {std::llround(receivables["total"].get<double>() * 100), receivables["count"], buckets};
  }
  // The same of the rows' balances of `store` (every store when empty).
  static json model_cents(const Balances& balances, const std::string& store) {
    const auto& aging = DashboardStatsService::AGING;
    std::vector<std::pair<int64_t, int64_t>> sums(aging.size());
    int64_t total = 0;
    int64_t count = 0;
    for (const auto& [id, balance] : balances) {
      if (!store.empty() && balance.store != store) continue;
      const auto due = dashboard_stats::to_date(balance.due);
      const int64_t late =
          due ? (std::chrono::sys_days{today()} - std::chrono::sys_days{*due}).count() : 0;
      for (std::size_t i = 0; i < aging.size(); ++i) {
        if ((!aging[i].first_day || *aging[i].first_day <= late) &&
            (!aging[i].last_day || *aging[i].last_day >= late)) {
          sums[i].first += balance.cents;
          ++sums[i].second;
        }
      }
      total += balance.cents;
      ++count;
    }
    json buckets = json::array();
    for (std::size_t i = 0; i < aging.size(); ++i) {
      buckets.push_back({std::string(aging[i].key), sums[i].first, sums[i].second});
    }
    return {total, count, buckets};
  }

  // Before a read: each invoice's balance kept as its rows give it or listed, the day sums the
  // balances', the counters the payments'. With `read`, the dashboard of `reader` answers the
  // rows' balances for every store and each one, and leaves the kept balances the rows'.
  void expect_books(const std::string& when, StorageService& reader, bool read = true) {
    const Balances rows = model();
    EXPECT_EQ(unlisted_wrong(rows), json::array()) << when;
    EXPECT_EQ(days(), days_of_balances()) << when;
    EXPECT_EQ(wrong_counters(), json::array()) << when;
    if (!read) return;
    for (const std::string store : {"", "S1", "S2"}) {
      const json receivables =
          DashboardStatsService(reader).charts("month", store, true, today())["receivables"];
      EXPECT_EQ(answer_cents(receivables), model_cents(rows, store)) << when << ", store " << store;
    }
    EXPECT_EQ(kept(), rows) << when;
    EXPECT_EQ(days(), days_of_balances()) << when;
  }
  void expect_books(const std::string& when) { expect_books(when, *first_); }

  json recount_row() const { return query("SELECT * FROM receivable_recount"); }

  std::shared_ptr<StorageService> first_;   // the program's store
  std::shared_ptr<StorageService> second_;  // another window's, on the same file
};

// Another program's writes of the recount row that leave the balance it holds alone, then payments
// counted through it, a start and more payments: the balances stay those of the rows.
TEST_F(RecountTest, AnotherProgramsWritesOfTheRecountRowChangeNoBalance) {
  struct Case {
    const char* name;
    std::string sql;
    bool start = false;  // a start before the next payment
  };
  const Case cases[] = {
      {"replaced by itself", "REPLACE INTO receivable_recount SELECT * FROM receivable_recount;\n"},
      {"replaced by itself with recursive triggers",
       "PRAGMA recursive_triggers = ON;\nREPLACE INTO receivable_recount SELECT * FROM "
       "receivable_recount;\n"},
      {"replaced by an empty row", "REPLACE INTO receivable_recount (one) VALUES (1);\n"},
      {"its figures changed",
       "UPDATE receivable_recount SET cents = cents + 500, paid_count = 0, odd = 1, store_id = "
       "'S2', due_key = '';\n"},
      {"an upsert of its figures",
       "INSERT INTO receivable_recount (one, cents) VALUES (1, 1) ON CONFLICT (one) DO UPDATE SET "
       "cents = excluded.cents;\n"},
      {"another invoice named",
       "UPDATE receivable_recount SET invoice_id = (SELECT MAX(id) FROM invoices);\n"},
      {"its invoice emptied", "UPDATE receivable_recount SET invoice_id = NULL;\n"},
      {"an upsert of its invoice",
       "INSERT INTO receivable_recount (one, invoice_id) VALUES (1, (SELECT MIN(id) FROM "
       "invoices)) "
       "ON CONFLICT (one) DO UPDATE SET invoice_id = excluded.invoice_id;\n"},
      {"deleted and put back empty",
       "DELETE FROM receivable_recount;\nINSERT INTO receivable_recount (one) VALUES (1);\n"},
      {"deleted, then a start", "DELETE FROM receivable_recount;\n", true},
  };
  const int64_t a = owed(100, "S1", 5);
  const int64_t b = owed(80, "", 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    query("DELETE FROM payments");
    // a's balance counted again at its reopening (30), then a payment taken off alone (20).
    pay_at_once({{a, "100"}, {a, "-30"}});
    pay(*first_, a, "10");
    shell(c.sql, c.name);
    if (c.start) first_ = std::make_shared<StorageService>(db_file());
    expect_books(std::string(c.name) + ": written", *first_, false);
    // Counted again: b closed and reopened, a off the cent; then a closed by the other store.
    pay(*first_, b, "80");
    pay(*first_, b, "-25.5");
    pay_at_once({{a, "0.005"}});
    expect_books(std::string(c.name) + ": paid");
    pay(*second_, a, "20");
    first_ = std::make_shared<StorageService>(db_file());
    pay(*first_, b, "5");
    expect_books(std::string(c.name) + ": started again");
  }
}

// A payment the balance cannot take off alone while another program has deleted the recount row
// counts nothing; the next start puts the row back and counts every balance again.
TEST_F(RecountTest, ABalanceCountedWhileTheRecountRowIsGoneIsRightAfterAStart) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // paid, then the dashboard read, before the row goes
    std::vector<std::string> after;   // paid in one statement once it is gone
  };
  const Case cases[] = {
      {"closed and reopened", {"10"}, {"90", "-30"}},
      {"paid over, then reversed", {"10"}, {"150", "-70"}},
      {"off the cent", {"10"}, {"0.005"}},
      {"a part of a balance the dashboard counted", {"0.005", "-0.005"}, {"20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    query("DELETE FROM payments");
    query("DELETE FROM invoices");
    const int64_t a = owed(100, "S1", 5);
    const auto paid = [&](const std::vector<std::string>& amounts) {
      Paid rows;
      for (const std::string& amount : amounts) rows.emplace_back(a, amount);
      pay_at_once(rows);
    };
    paid(c.before);
    expect_books(std::string(c.name) + ": before");
    shell("DELETE FROM receivable_recount;\n", c.name);
    paid(c.after);
    first_ = std::make_shared<StorageService>(db_file());
    EXPECT_EQ(recount_row().size(), 1u);
    expect_books(std::string(c.name) + ": after a start");
  }
}

// Another program's write of the recount row with its own values (an update that sets its invoice
// to itself, an upsert of the row onto itself) fires its trigger, which counts that invoice again
// from its rows: the balance stays its current one after a payment taken off alone since, and
// none for an invoice annulled or deleted since.
TEST_F(RecountTest, TheRecountRowWrittenWithItsOwnValuesChangesNoBalance) {
  const std::pair<const char*, std::string> writes[] = {
      {"set to itself", "UPDATE receivable_recount SET invoice_id = invoice_id;\n"},
      {"upserted onto itself",
       "INSERT INTO receivable_recount SELECT * FROM receivable_recount WHERE 1 ON CONFLICT (one) "
       "DO UPDATE SET invoice_id = excluded.invoice_id;\n"},
  };
  const std::pair<const char*, std::string> since[] = {
      {"paid since",
       "INSERT INTO payments (source_type, source_id, direction, amount) VALUES "
       "('invoice', ?, 'in', 10)"},
      {"annulled since", "UPDATE invoices SET annulled = 1 WHERE id = ?"},
      {"deleted since", "DELETE FROM invoices WHERE id = ?"},
  };
  for (const auto& [written, write] : writes) {
    for (const auto& [changed, change] : since) {
      const std::string name = std::string(written) + ", " + changed;
      SCOPED_TRACE(name);
      query("DELETE FROM payments");
      query("DELETE FROM invoices");
      const int64_t a = owed(100, "S1", 5);
      pay_at_once({{a, "100"}, {a, "-30"}});  // counted again: 30 open
      query(change, {a});
      expect_books(name + ": changed", *first_, false);
      shell(write, name);
      first_ = std::make_shared<StorageService>(db_file());
      expect_books(name + ": written, then a start");
    }
  }
}

// Another release's kept triggers or recount table: the payments stored meanwhile may leave the
// balances wrong, but the next start sees the kept schema changed and counts every balance again.
TEST_F(RecountTest, KeptTriggersAnotherReleaseChangedAreCountedAgainAtTheNextStart) {
  const std::pair<const char*, std::string> cases[] = {
      {"the recount's trigger dropped", "DROP TRIGGER receivable_recount_count;\n"},
      {"the recount's trigger doing nothing",
       "DROP TRIGGER receivable_recount_count;\nCREATE TRIGGER receivable_recount_count AFTER "
       "UPDATE OF invoice_id ON receivable_recount BEGIN SELECT 1; END;\n"},
      {"the recount table dropped", "DROP TABLE receivable_recount;\n"},
      {"the recount table with a column more",
       "ALTER TABLE receivable_recount ADD COLUMN note TEXT;\n"},
      {"a release before the recount, listing each paid invoice",
       "DROP TABLE receivable_recount;\nDROP TRIGGER payments_receivable_add;\nCREATE TRIGGER "
       "payments_receivable_add AFTER INSERT ON payments WHEN NEW.source_type = 'invoice' BEGIN "
       "DELETE FROM receivable_balances WHERE invoice_id = NEW.source_id; INSERT INTO "
       "receivable_changes (invoice_id) VALUES (NEW.source_id) ON CONFLICT DO NOTHING; END;\n"},
  };
  const int64_t a = owed(100, "S1", 5);
  const int64_t b = owed(80, "S2", 40);
  for (const auto& [name, sql] : cases) {
    SCOPED_TRACE(name);
    query("DELETE FROM payments");
    pay(*first_, a, "30");
    shell(sql, name);
    // Payments that need a count, through a store started before the change.
    for (const auto& [invoice, amount] :
         Paid{{a, "70"}, {a, "-20"}, {b, "0.5"}, {b, "79.5"}, {b, "-1"}}) {
      try {
        pay(*second_, invoice, amount);
      } catch (const utils::sqlite::DatabaseError&) {
        // refused while the table is gone
      }
    }
    first_ = std::make_shared<StorageService>(db_file());
    EXPECT_EQ(recount_row().size(), 1u);
    expect_books(std::string(name) + ": started again");
    pay(*first_, a, "5");
    pay(*second_, b, "1");
    expect_books(std::string(name) + ": paid after the start");
  }
}

// Payments of one statement, several on an invoice: closing its balance and opening it again,
// paying over it and reversing, off the cent between whole ones, reversing every payment at
// once, replacing rows by their ids. Each row is counted with those before it.
TEST_F(RecountTest, PaymentsOfOneStatementThatCloseAndReopenABalanceAreCounted) {
  ASSERT_EQ(owed(100, "S1", 5), 1);
  ASSERT_EQ(owed(80, "", 40), 2);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"closed, then reopened", {payments_sql({{1, "90"}, {1, "-30"}})}},
      {"closed, reopened and closed again", {payments_sql({{1, "90"}, {1, "-30"}, {1, "30"}})}},
      {"paid over, then reversed twice", {payments_sql({{1, "150"}, {1, "-20"}, {1, "-40"}})}},
      {"two invoices by turns",
       {payments_sql({{1, "90"}, {2, "80"}, {1, "-10"}, {2, "-1"}, {1, "5"}, {2, "0.5"}})}},
      {"off the cent between whole ones", {payments_sql({{1, "0.005"}, {1, "50"}, {1, "-0.005"}})}},
      {"more than a thousand, closing and reopening",
       {"WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1003) INSERT "
        "INTO payments (source_type, source_id, direction, amount) SELECT 'invoice', 1, 'in', "
        "CASE k % 3 WHEN 0 THEN -45 ELSE 45 END FROM n"}},
      {"every payment reversed at once",
       {payments_sql({{1, "90"}, {1, "-30"}}),
        "INSERT INTO payments (source_type, source_id, direction, amount) SELECT source_type, "
        "source_id, 'in', -amount FROM payments WHERE source_id IN (1, 2)"}},
      {"rows replaced by their ids",
       {payments_sql({{1, "90"}, {2, "30"}}),
        "INSERT OR REPLACE INTO payments (id, source_type, source_id, direction, amount) SELECT "
        "id, 'invoice', 3 - source_id, 'in', amount / 2 FROM payments"}},
  };
  for (const auto& [name, statements] : cases) {
    SCOPED_TRACE(name);
    query("DELETE FROM payments");
    pay(*first_, 1, "10");  // a balance taken off alone
    for (const std::string& sql : statements) query(sql);
    expect_books(std::string(name) + ": written");
    pay(*first_, 1, "20");
    pay(*second_, 2, "20");
    expect_books(std::string(name) + ": paid again");
  }
}

// Two processes of two threads each pay the same invoices, every kind of payment among them:
// whichever order their writes take, the balances are those of the rows.
TEST_F(RecountTest, OtherProcessesPayingTheSameInvoicesLeaveTheBalancesAsTheRows) {
  const std::array<int64_t, 3> invoices = {owed(100, "S1", 5), owed(80, "S2", 40),
                                           owed(60, "", -10)};
  pay(*first_, invoices[0], "10");
  qv::testing::run_forked_workers(2, 2, [&](int process, int thread) {
    StorageService& storage = process == 0 ? *first_ : *second_;
    const char* amounts[] = {"45", "-20", "0.005", "12.34", "50", "-33.33", "60"};
    for (int k = 0; k < 7; ++k) {
      pay(storage, invoices[(k + process + thread) % 3], amounts[(k + thread) % 7]);
    }
  });
  expect_books("after the processes");
  pay(*second_, invoices[0], "1");
  pay(*first_, invoices[2], "-5");
  expect_books("paid again");
}

// A child paying in a loop, by the service and by statements, is killed at a write of the
// store's files: what it committed is counted, what it left half-written is not.
TEST_F(RecountTest, AChildKilledWhilePayingLeavesTheBalancesAsTheRows) {
  const int64_t a = owed(100, "S1", 5);
  const int64_t b = owed(80, "S2", 40);
  const std::filesystem::path folder = std::filesystem::path(db_file()).parent_path();
  int killed = 0;
  for (const int nth : {1, 3, 6, 10, 17}) {
    SCOPED_TRACE(nth);
    const qv::testing::KillPoint point{
        "a write of the store's files", IN_MODIFY,
        [](const std::string& name) { return name.starts_with("invoices.db"); }, nth};
    killed += qv::testing::run_until({folder}, point, [&] {
      for (int k = 0; k < 3; ++k) {
        pay(*first_, a, "100");
        pay(*second_, a, "-99.99");
        pay_at_once({{b, "80"}, {b, "-40"}, {a, "0.005"}});
        pay(*first_, b, "-40");
      }
    });
    expect_books("killed at the write " + std::to_string(nth));
    pay(*second_, b, "2");
    expect_books("paid after the kill at " + std::to_string(nth), *second_);
  }
  EXPECT_GT(killed, 0);
}

// A copy of the store restored over it, the live store ahead with payments and with another
// program's write of the recount row: the restore asks no other confirmation for that row, and
// the restored store, through the stores opened before it and after, counts its own rows.
TEST_F(RecountTest, ARestoredCopyIsCountedAsItsRows) {
  const std::pair<const char*, std::string> copies[] = {
      {"a copy as it was", ""},
      {"a copy whose recount row is gone", "DELETE FROM receivable_recount;"},
      {"a copy whose recount trigger is gone", "DROP TRIGGER receivable_recount_count;"},
  };
  // Issued records, whose chain the restore verifies, owed at two stores.
  testing::InvoiceCase shape;
  const int64_t a = append(shape, std::string(64, 'a'));
  shape.number = "000002";
  const int64_t b = append(shape, std::string(64, 'b'));
  query("UPDATE invoices SET store_id = 'S1', due_date = ? WHERE id = ?", {days_before(5), a});
  query("UPDATE invoices SET store_id = 'S2', due_date = ? WHERE id = ?", {days_before(40), b});
  const std::filesystem::path copy = root() / "copy.db";
  for (const auto& [name, damage] : copies) {
    SCOPED_TRACE(name);
    query("DELETE FROM payments");
    pay_at_once({{a, "121.12"}, {a, "-30"}, {b, "20"}});
    std::filesystem::remove(copy);
    qv::testing::copy_database(db_file(), copy);
    if (!damage.empty()) {
      const auto run =
          qv::testing::run_command("sqlite3 '" + copy.string() + "' '" + damage + "' 2>&1");
      ASSERT_EQ(run.status, 0) << run.output;
    }
    pay(*first_, a, "30");  // closes a in the live store
    pay(*first_, b, "-5");
    const json described = describe_database_file(db_file(), copy);
    ASSERT_EQ(described["success"], true) << described.dump();
    EXPECT_EQ(described.dump().find("receivable"), std::string::npos) << described.dump();
    shell("UPDATE receivable_recount SET invoice_id = invoice_id;\n", name);
    const json restored =
        restore_database_file(db_file(), copy, described["confirmation"].get<std::string>());
    ASSERT_EQ(restored["success"], true) << restored.dump();
    EXPECT_EQ(query("SELECT COUNT(*) FROM payments"), json::array({json::array({3})}));
    expect_books(std::string(name) + ": restored");
    pay(*first_, a, "30");
    pay(*second_, b, "60");
    expect_books(std::string(name) + ": paid after the restore", *second_);
  }
}

// A due date whose first ten characters have the form of a date but name no day that SQLite's
// date() can move (month 13 or 00, day 00 or 32) is no plain due date: the balance is listed for
// the dashboard, which reads such a due date as none and owes the balance as not yet due. Stored
// with the invoice, changed to it, and counted again through the recount.
TEST_F(RecountTest, ADueDateOfNoCalendarDayIsKeptOrListed) {
  for (const char* due : {"2041-13-01", "2041-00-10", "2041-01-00", "2041-01-32"}) {
    SCOPED_TRACE(due);
    query("DELETE FROM payments");
    query("DELETE FROM invoices");
    add_invoice({.date = "2041-01-01", .subtotal = 100, .vat = 0, .store = "S1", .due = due});
    const int64_t changed = owed(80, "S2", 5);
    query("UPDATE invoices SET due_date = ? WHERE id = ?", {due, changed});
    const int64_t paid = owed(60, "", 5);
    pay(*first_, paid, "60");
    query("UPDATE invoices SET due_date = ? WHERE id = ?", {due, paid});
    pay(*first_, paid, "-20");  // counted again through the recount
    first_ = std::make_shared<StorageService>(db_file());
    expect_books(std::string("due ") + due);
  }
}

// Seeded sequences of the acts above mixed with payments by both stores and invoice writes, the
// books checked after each step. A failure names the seed and the steps.
class RecountSequenceTest : public RecountTest,
                            public ::testing::WithParamInterface<int>,
                            protected qv::testing::SeededSteps {
 protected:
  int64_t some_invoice() {
    const json ids = query("SELECT id FROM invoices ORDER BY id");
    return ids[pick(ids.size())][0].get<int64_t>();
  }
  // What an invoice's rows leave open, as the text of a payment of it all and `more`.
  std::string rest_of(int64_t invoice, double more = 0) {
    const json rest = query(
        "SELECT round(total_amount - COALESCE((SELECT SUM(amount) FROM payments WHERE "
        "source_type = 'invoice' AND source_id = i.id), 0), 2) FROM invoices AS i WHERE id = ?",
        {invoice})[0][0];
    return utils::float_repr(utils::round2((rest.is_number() ? rest.get<double>() : 0.0) + more));
  }
  // A payment of `invoice`: its rest, over it, a reversal, off the cent or a part.
  std::string drawn_amount(int64_t invoice) {
    switch (pick(6)) {
      case 0:
        return rest_of(invoice);
      case 1:
        return rest_of(invoice, 5);
      case 2:
        return one_of<std::string>({"-10", "-0.5"});
      case 3:
        return "0.005";
      default:
        return one_of<std::string>({"20", "0.5", "33.33", "12.34"});
    }
  }

  void by_a_store() {
    const bool second = pick(2) == 1;
    const int64_t invoice = some_invoice();
    const std::string amount = drawn_amount(invoice);
    const json answer = pay(second ? *second_ : *first_, invoice, amount);
    step(std::string(second ? "the second" : "the first") + " store pays " + amount + " to " +
         std::to_string(invoice) + ": " + answer.dump());
  }

  // Its rest and a reversal, perhaps more, on one invoice or two by turns.
  void in_one_statement() {
    const int64_t a = some_invoice();
    const int64_t b = some_invoice();
    Paid paid = {{a, rest_of(a)}, {b, drawn_amount(b)}, {a, one_of<std::string>({"-10", "-45"})}};
    if (pick(2)) paid.emplace_back(a, drawn_amount(a));
    const std::string sql = payments_sql(paid);
    step("one statement: " + sql);
    query(sql);
  }

  void recount_row_written() {
    const std::string sql = one_of<std::string>(
        {"REPLACE INTO receivable_recount SELECT * FROM receivable_recount;\n",
         "REPLACE INTO receivable_recount (one) VALUES (1);\n",
         "UPDATE receivable_recount SET invoice_id = (SELECT MIN(id) FROM invoices);\n",
         "UPDATE receivable_recount SET invoice_id = NULL;\n",
         "DELETE FROM receivable_recount;\nINSERT INTO receivable_recount (one) VALUES (1);\n"});
    step("another program: " + sql);
    shell(sql, history());
  }

  void pulled() {
    const std::string uid = "m-" + std::to_string(pick(3));
    const int64_t invoice = some_invoice();
    const bool deleted = pick(4) == 0;
    const std::string amount = drawn_amount(invoice);
    const json record =
        qv::testing::pulled_record("payments", uid,
                                   {{"source_type", "invoice"},
                                    {"source_uid", "inv-" + std::to_string(invoice)},
                                    {"direction", "in"},
                                    {"amount", json::parse(amount)},
                                    {"payment_date", "2041-02-01"}},
                                   ++versions_[uid], deleted ? "delete" : "upsert");
    const json counts = first_->apply_remote_batch({record});
    step("pulled " + std::string(deleted ? "deletion of " : "") + uid + ": " + amount + " to " +
         std::to_string(invoice) + ": " + counts.dump());
  }

  void invoice_written() {
    const std::vector<std::string> writes =
        testing::balance_column_writes(days_before(static_cast<int>(pick(100))));
    const std::string sql = writes[pick(writes.size())] + std::to_string(some_invoice());
    step(sql);
    query(sql);
  }

  void started_again() {
    const bool second = pick(2) == 1;
    (second ? second_ : first_) = std::make_shared<StorageService>(db_file());
    step(std::string("the ") + (second ? "second" : "first") + " store started again");
  }

  void child_killed() {
    const int nth = 1 + static_cast<int>(pick(12));
    const int64_t a = some_invoice();
    const int64_t b = some_invoice();
    const Paid paid = {{a, rest_of(a)}, {a, "-10"}, {b, drawn_amount(b)}};
    const qv::testing::KillPoint point{
        "a write of the store's files", IN_MODIFY,
        [](const std::string& name) { return name.starts_with("invoices.db"); }, nth};
    const bool killed =
        qv::testing::run_until({std::filesystem::path(db_file()).parent_path()}, point, [&] {
          for (const auto& [invoice, amount] : paid) pay(*second_, invoice, amount);
          pay_at_once(paid);
        });
    step("a child paying " + json(paid).dump() + " twice, " +
         (killed ? "killed at the write " + std::to_string(nth) : std::string("not killed")));
  }

  // Another release's kept triggers, payments through a store of before, and a start.
  void other_release() {
    const std::string sql = one_of<std::string>(
        {"DROP TRIGGER receivable_recount_count;\n",
         "DROP TABLE receivable_recount;\nDROP TRIGGER payments_receivable_add;\nCREATE TRIGGER "
         "payments_receivable_add AFTER INSERT ON payments WHEN NEW.source_type = 'invoice' "
         "BEGIN DELETE FROM receivable_balances WHERE invoice_id = NEW.source_id; INSERT INTO "
         "receivable_changes (invoice_id) VALUES (NEW.source_id) ON CONFLICT DO NOTHING; END;\n"});
    shell(sql, history());
    const int64_t invoice = some_invoice();
    const std::string amount = rest_of(invoice);
    pay(*second_, invoice, amount);
    pay(*second_, invoice, "-10");
    first_ = std::make_shared<StorageService>(db_file());
    step("another release: " + sql + "then " + amount + " and -10 paid to " +
         std::to_string(invoice) + ", and a start");
  }

  std::map<std::string, int> versions_;  // of each pulled payment's uid
};

TEST_P(RecountSequenceTest, EveryStepLeavesTheBooksAsTheRows) {
  seed(GetParam());
  for (const auto& [total, store, due] : {std::tuple{100.0, "S1", 5}, std::tuple{250.0, "S2", 40},
                                          std::tuple{80.0, "", 70}, std::tuple{45.5, "S1", -10}}) {
    owed(total, store, due);
  }
  for (int n = 0; n < 30 && !HasFailure(); ++n) {
    switch (pick(16)) {
      case 0:
      case 1:
      case 2:
      case 3:
        by_a_store();
        break;
      case 4:
      case 5:
      case 6:
        in_one_statement();
        break;
      case 7:
      case 8:
        recount_row_written();
        break;
      case 9:
      case 10:
        pulled();
        break;
      case 11:
      case 12:
        invoice_written();
        break;
      case 13:
        started_again();
        break;
      case 14:
        child_killed();
        break;
      default:
        other_release();
    }
    // Two steps in three read the dashboard; the others leave the listed invoices unread.
    expect_books(history(), pick(2) ? *first_ : *second_, pick(3) != 0);
  }
  expect_books(history());
}

INSTANTIATE_TEST_SUITE_P(Seeds, RecountSequenceTest, ::testing::Values(1, 2, 3));

}  // namespace
}  // namespace qv::services
