// A quote's card payment against a model of where it lies: placed on the quote's invoices while
// they bill it, the deposit first, moved on when one is annulled or rectified, and what none
// takes held as the customer's credit; each road of what an invoice owes, the ledger's 430 and
// 438 of the customer and its integrity check agree after every act.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "services/backups/backup_service.h"
#include "services/backups/pending_restore.h"
#include "services/collections/collection_service.h"
#include "services/collections/quote_deposits.h"
#include "services/collections/reminder_service.h"
#include "services/ledger/ledger_posting.h"
#include "services/ledger/ledger_report_service.h"
#include "services/ledger/ledger_service.h"
#include "services/sales/budget_test_fixture.h"
#include "services/store/chain_withdrawals.h"
#include "support/database_copy.h"
#include "support/kill_after_commit.h"
#include "support/kill_on_file_event.h"
#include "support/source_census.h"
#include "utils/pyconv.h"
#include "utils/regex.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

using budget_test::BudgetTest;
using budget_test::CUSTOMER_NIF;
using budget_test::ISSUER_NIF;
using budget_test::line;
using budget_test::spanish_issuer;

using RealDeposits = testing::QuoteDeposits;
namespace fs = std::filesystem;

int64_t cents(double euros) { return std::llround(euros * 100); }
// A number read from a row; an absent one shows as far off any amount.
double number(const json& value) { return value.is_number() ? value.get<double>() : -99999.0; }

// A quote of 1,210.00 (1,000.00 at 21 %, no withholding).
constexpr int64_t QUOTE = 121000;
// The deposit: 30 % of it.
constexpr int64_t DEPOSIT = 36300;
// A rectificative by differences of the deposit: -100.00 at 21 %.
constexpr int64_t RECTIFIED = -12100;

// The acts of one case, in order: "pay" (the card payment), "deposit", "final", "full",
// "annul deposit", "rectify deposit", "cancel deposit", "annul final", "cancel final" (a
// rectificative of all of it), and the agency's answer to the last of them, "refused" or
// "accepted", or the hub's refusal that takes it out of the chain, "withdrawn".
struct Case {
  std::vector<std::string> acts;
  int64_t paid = 60500;
  // The last act is made in a child killed at this write of the store's files (none: 0).
  int kill_at = 0;
};

std::string name_of(const Case& c) {
  std::string name;
  for (const std::string& act : c.acts) name += (name.empty() ? "" : ", ") + act;
  name += " (" + std::to_string(c.paid) + ")";
  if (c.kill_at > 0) name += " killed at write " + std::to_string(c.kill_at);
  return name;
}

void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

// The test's name: its acts and amount, letters and digits only.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char c : name_of(info.param)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
}

class QuoteCardMoney : public BudgetTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    BudgetTest::SetUp();
    collections = std::make_shared<CollectionService>(store_);
    deposits = std::make_shared<RealDeposits>(*collections);
    service_->set_collection_service(deposits);
    ledger = std::make_unique<LedgerService>(*store_);
    register_all(*ledger);
    ASSERT_TRUE(ledger->activate(ISSUER_NIF, "2024-01-01", "pgc_pymes")["ok"]);
    json cfg = ledger->get_book(ISSUER_NIF)["config"];
    cfg["party_subaccounts"] = false;
    ASSERT_TRUE(ledger->save_config(ISSUER_NIF, cfg)["ok"]);
    models::Budget quote = budget_test::budget_of({line(1000.0)}, 0.0);
    budget = store_budget(quote);
    ASSERT_TRUE(service_->mark_approved(budget));
  }

  // Runs `act`; false with a message when it was refused.
  std::string run(const std::string& act) {
    if (act == "pay") {
      service_->record_stripe_payment(
          budget, {{"amount", static_cast<double>(paid) / 100}, {"payment_intent", "pi_quote"}});
      return "";
    }
    if (act == "deposit" || act == "final" || act == "full") {
      const InvoiceIdAnswer made = service_->convert_to_invoice(
          budget, act == "deposit" ? "initial" : act, "F1",
          act == "deposit" ? std::optional(30.0) : std::nullopt, std::nullopt, spanish_issuer());
      if (!made.invoice_id) return made.message;
      if (act == "deposit") {
        deposit = *made.invoice_id;
        billed[deposit] = DEPOSIT;
      } else {
        final = *made.invoice_id;
        billed[final] = act == "full" ? QUOTE : QUOTE - (deposit ? billed[deposit] : 0);
      }
      return "";
    }
    const int64_t target = act.ends_with("deposit") ? deposit : final;
    json answer;
    if (act.starts_with("annul")) {
      answer = invoices_->annul_invoice(target, models::SystemInfo{});
      billed[target] = 0;
    } else if (act.starts_with("cancel")) {
      answer = invoices_->create_rectificative(target, "R1", models::SystemInfo{});
      billed[target] = 0;
    } else {
      models::Invoice typed = models::Invoice::from_dict(invoice_row(target));
      typed.invoice_type = "R1";
      typed.invoice_series = "R";
      typed.invoice_number.clear();
      typed.db_id.reset();
      typed.items = {line(-100.0)};
      typed.original_invoice_series.clear();
      const json original = invoice_row(target);
      typed.original_invoice_number = original["full_invoice_number"].get<std::string>();
      typed.original_invoice_date = original["issue_date"].get<std::string>().substr(0, 10);
      typed.rectification_reason = "02";
      const CreateInvoiceResult made =
          invoices_->create_invoice(typed, models::SystemInfo{}, "es", false, false, false);
      answer = {{"success", made.success}, {"error", made.message}};
      billed[target] += RECTIFIED;
    }
    if (answer["success"] != true) return answer.dump();
    return "";
  }

  // Where the model says the payment lies: each invoice in turn takes what it bills, the
  // deposit first; the rest is the customer's credit.
  std::map<int64_t, int64_t> placed(int64_t* credit) const {
    std::map<int64_t, int64_t> on;
    int64_t left = is_paid ? paid : 0;
    for (const int64_t id : {deposit, final}) {
      if (id == 0) continue;
      on[id] = std::min(left, std::max<int64_t>(billed.at(id), 0));
      left -= on[id];
    }
    *credit = left;
    return on;
  }

  // With `customer_books` false the customer's 430 is not compared.
  std::string differences(bool customer_books = true) {
    std::string out;
    const auto differ = [&](const std::string& what, int64_t model, int64_t found) {
      if (model != found) {
        out += what + ": " + std::to_string(found) + ", model " + std::to_string(model) + "\n";
      }
    };
    int64_t credit = 0;
    const std::map<int64_t, int64_t> on = placed(&credit);
    std::vector<int64_t> ids;
    for (const auto& [id, amount] : on) ids.push_back(id);
    const std::map<int64_t, double> listed = collections->outstanding_amounts(ids);
    std::map<int64_t, double> open;
    for (const json& row : collections->open_invoices(ISSUER_NIF)) {
      open[row.value("db_id", row.value("id", json(0))).get<int64_t>()] =
          number(row["outstanding"]);
    }
    int64_t owed_by_customer = 0;
    for (const auto& [id, amount] : on) {
      const int64_t owed = billed.at(id) - amount;
      owed_by_customer += owed;
      const std::string which = "invoice " + std::to_string(id);
      differ(which + " detail", owed,
             cents(number(collections->outstanding("invoice", id)["outstanding"])));
      differ(which + " list", owed, listed.contains(id) ? cents(listed.at(id)) : -1);
      differ(which + " open list", std::max<int64_t>(owed, 0),
             open.contains(id) ? cents(open.at(id)) : 0);
    }
    differ("credit", credit,
           cents(deposits->budget_deposit_remaining(*service_->get_budget(budget))));
    double held = 0;
    for (const json& row : store_->get_payments_for("budget", budget))
      held += number(row["amount"]);
    differ("credit rows", credit, cents(held));
    // The payment ledger: every invoice that stands, and the quote while it holds a credit.
    std::map<std::string, int64_t> ledger_rows;
    for (const json& row : collections->payments().get_ledger(json::object()).entries) {
      ledger_rows[row["source_type"].get<std::string>() + " " + utils::to_str(row["source_id"])] =
          cents(number(row["outstanding"]));
    }
    for (const auto& [id, amount] : on) {
      const std::string key = "invoice " + std::to_string(id);
      if (ledger_rows.contains(key))
        differ("payment ledger " + key, billed.at(id) - amount, ledger_rows[key]);
    }
    const std::string quote_row = "budget " + std::to_string(budget);
    differ("payment ledger credit", credit,
           ledger_rows.contains(quote_row) ? -ledger_rows[quote_row] : 0);

    ledger->drain();
    const auto balance = [&](const char* account) {
      const json sum = utils::sqlite::Connection::open(store_->db_path())
                           .query_value(
                               "SELECT COALESCE(SUM(l.debit_cents - l.credit_cents), 0) FROM "
                               "ledger_lines l WHERE l.account_code = ? AND l.party_nif = ?",
                               {account, CUSTOMER_NIF});
      return std::llround(number(sum));
    };
    if (customer_books) differ("430", owed_by_customer, balance("430"));
    differ("438", -credit, balance("438"));
    const json check = LedgerReportService(*ledger).integrity_check(ISSUER_NIF);
    if (check["passed"] != true) out += "integrity check: " + check.dump() + "\n";
    return out;
  }

  std::shared_ptr<CollectionService> collections;
  std::shared_ptr<RealDeposits> deposits;
  std::unique_ptr<LedgerService> ledger;
  int64_t budget = 0;
  int64_t paid = 0;
  bool is_paid = false;
  int64_t deposit = 0;
  int64_t final = 0;
  std::map<int64_t, int64_t> billed;
};

// Every road of the quote's invoices, with the card paid before and after each act.
std::vector<Case> cases() {
  const std::vector<std::vector<std::string>> roads = {
      {"deposit", "annul deposit", "final"},
      {"deposit", "rectify deposit", "final"},
      {"deposit", "final", "annul deposit"},
      {"deposit", "final", "rectify deposit"},
      {"deposit", "final", "annul final"},
      {"deposit", "final", "cancel final"},
      {"full", "annul final"},
      {"full", "cancel final"},
      // The controls: nothing withdrawn.
      {"deposit", "final"},
      {"full"},
  };
  std::vector<Case> out;
  for (const std::vector<std::string>& road : roads) {
    for (std::size_t at = 0; at <= road.size(); ++at) {
      std::vector<std::string> acts = road;
      acts.insert(acts.begin() + static_cast<std::ptrdiff_t>(at), "pay");
      out.push_back({acts});
    }
  }
  // More than the quote: what no invoice takes is the customer's credit from the start.
  out.push_back({{"pay", "full"}, 150000});
  out.push_back({{"full", "pay"}, 150000});
  out.push_back({{"pay", "deposit", "final"}, 150000});
  return out;
}

TEST_P(QuoteCardMoney, EveryRoadAndTheBooksFollowWhereThePaymentLies) {
  const Case& c = GetParam();
  paid = c.paid;
  for (const std::string& act : c.acts) {
    ASSERT_EQ(run(act), "") << act;
    if (act == "pay") is_paid = true;
    EXPECT_EQ(differences(), "") << "after " << act;
  }
  // A quote holding its customer's credit is kept with it; one whose invoices took it all may go.
  int64_t credit = 0;
  placed(&credit);
  EXPECT_EQ(service_->delete_budget(budget), credit == 0);
  if (credit != 0) {
    EXPECT_EQ(differences(), "") << "after a refused delete";
  }
}

// Paid 605.00, a deposit of 363.00 taken from it and annulled: the final bills the whole quote
// and its reminder asks for what the card left, as it does with the deposit standing.
class QuoteCardReminder : public QuoteCardMoney {};

TEST_P(QuoteCardReminder, TheFinalsReminderAsksForWhatTheCardLeft) {
  paid = GetParam().paid;
  for (const std::string& act : GetParam().acts) ASSERT_EQ(run(act), "") << act;
  const ReminderService reminders(store_, collections);
  for (const json& row : collections->open_invoices(ISSUER_NIF)) {
    if (row.value("db_id", row.value("id", json(0))) != final) continue;
    const std::string body = reminders.compose(row).second;
    EXPECT_NE(body.find("importe pendiente de 605.00 €"), std::string::npos) << body;
    return;
  }
  ADD_FAILURE() << "the final is not among the open invoices";
}

// The agency answers the last annulment or rectificative, and nothing else is done after it: a
// refusal gives the invoice back what it billed before, and the card money moves there at once.
class QuoteCardAnswer : public QuoteCardMoney {
 protected:
  int64_t last_record() const {
    return utils::sqlite::Connection::open(store_->db_path())
        .query_value("SELECT MAX(id) FROM invoices")
        .get<int64_t>();
  }
  std::string uid_of(int64_t id) const {
    return utils::sqlite::Connection::open(store_->db_path())
        .query_value("SELECT sync_uid FROM invoices WHERE id = ?", {id})
        .get<std::string>();
  }
};

TEST_P(QuoteCardAnswer, TheCardMoneyMovesWithTheAgencysAnswer) {
  paid = GetParam().paid;
  int64_t withdrawal = 0;
  int64_t target = 0;
  int64_t billed_before = 0;
  for (const std::string& act : GetParam().acts) {
    if (act == "withdrawn") {
      // The hub refused the record and never held it: it leaves the chain.
      ASSERT_TRUE(withdraw_from_chain(*store_, uid_of(withdrawal)));
      billed[target] = billed_before;
      // The books post what the reports count, which a withdrawal from the chain leaves as it was.
      EXPECT_EQ(differences(false), "") << "after the withdrawal";
      continue;
    }
    if (act == "refused" || act == "accepted") {
      ASSERT_EQ(
          store_->update_aeat_statuses({{withdrawal, act == "refused" ? "Incorrecto" : "Correcto",
                                         std::nullopt, std::nullopt}}),
          1);
      if (act == "refused") billed[target] = billed_before;
      EXPECT_EQ(differences(), "") << "after the answer";
      continue;
    }
    const bool withdraws = act.find(' ') != std::string::npos;
    if (withdraws) {
      target = act.ends_with("deposit") ? deposit : final;
      billed_before = billed[target];
    }
    ASSERT_EQ(run(act), "") << act;
    if (act == "pay") is_paid = true;
    if (withdraws) withdrawal = last_record();
    EXPECT_EQ(differences(), "") << "after " << act;
  }
}

// Card money paid before or after a withdrawal of the deposit or the final, each answered.
std::vector<Case> answered() {
  const std::vector<std::vector<std::string>> roads = {
      {"pay", "deposit", "annul deposit"},
      {"pay", "deposit", "rectify deposit"},
      {"pay", "deposit", "cancel deposit"},
      {"deposit", "rectify deposit", "pay"},
      {"pay", "deposit", "final", "annul deposit"},
      {"pay", "deposit", "final", "rectify deposit"},
      {"pay", "deposit", "final", "cancel deposit"},
      {"pay", "deposit", "final", "annul final"},
      {"pay", "deposit", "final", "cancel final"},
      {"full", "pay", "annul final"},
      {"full", "pay", "cancel final"},
  };
  std::vector<Case> out;
  for (const std::vector<std::string>& road : roads) {
    for (const char* answer : {"refused", "accepted", "withdrawn"}) {
      // An annulment withdrawn from the chain is not followed here.
      if (std::string(answer) == "withdrawn" && road.back().starts_with("annul")) continue;
      std::vector<std::string> acts = road;
      acts.emplace_back(answer);
      out.push_back({acts});
    }
  }
  // Paid beyond the quote: what the refusal gives back comes out of the customer's credit.
  out.push_back({{"pay", "full", "cancel final", "refused"}, 150000});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Answers, QuoteCardAnswer, ::testing::ValuesIn(answered()), case_name);

// The last act (an agency's answer, an annulment, a rectificative) made in a child killed at the
// n-th write of the store's files, from its first write to past its commit: whatever of it
// committed, the card money lies where what committed says, before any start and after the
// next one. The writes past the act's commit are the controls: the child ends unkilled.
class QuoteCardKill : public QuoteCardAnswer {};

TEST_P(QuoteCardKill, AKillAfterTheCommitLeavesTheMoneyWhereWhatCommittedSays) {
  paid = GetParam().paid;
  const std::vector<std::string>& acts = GetParam().acts;
  int64_t withdrawal = 0;
  int64_t target = 0;
  int64_t billed_before = 0;
  for (std::size_t i = 0; i + 1 < acts.size(); ++i) {
    const std::string& act = acts[i];
    const bool withdraws = act.find(' ') != std::string::npos;
    if (withdraws) {
      target = act.ends_with("deposit") ? deposit : final;
      billed_before = billed[target];
    }
    ASSERT_EQ(run(act), "") << act;
    if (act == "pay") is_paid = true;
    if (withdraws) withdrawal = last_record();
  }
  const std::string& last = acts.back();
  const int64_t records_before = last_record();
  if (last != "refused") {
    target = last.ends_with("deposit") ? deposit : final;
    billed_before = billed[target];
  }
  const fs::path folder = fs::path(store_->db_path()).parent_path();
  qv::testing::run_until(
      {folder},
      {.label = "store write",
       .mask = IN_MODIFY,
       .matches = [](const std::string& name) { return name.starts_with("invoices.db"); },
       .nth = GetParam().kill_at},
      [&] {
        if (last == "refused") {
          store_->update_aeat_statuses({{withdrawal, "Incorrecto", std::nullopt, std::nullopt}});
        } else if (!run(last).empty()) {
          throw std::runtime_error(last + " refused");
        }
      });
  // What committed, read back.
  if (last == "refused") {
    const json status = utils::sqlite::Connection::open(store_->db_path())
                            .query_value("SELECT aeat_status FROM invoices WHERE id = ?",
                                         {withdrawal});
    if (status == "Incorrecto") billed[target] = billed_before;
  } else if (last_record() != records_before) {
    billed[target] = last.starts_with("rectify") ? billed_before + RECTIFIED : 0;
  }
  EXPECT_EQ(differences(), "") << "after the kill";
  { StorageService started(store_->db_path()); }
  EXPECT_EQ(differences(), "") << "after the next start";
}

std::vector<Case> killed() {
  std::vector<Case> out;
  for (const std::vector<std::string>& acts :
       std::vector<std::vector<std::string>>{{"pay", "full", "cancel final", "refused"},
                                             {"pay", "full", "annul final"},
                                             {"pay", "deposit", "final", "rectify deposit"}}) {
    for (int nth = 1; nth <= 60; nth += 1) out.push_back({acts, 60500, nth});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kills, QuoteCardKill, ::testing::ValuesIn(killed()), case_name);

// Another program's SQL (a plain SQLite connection, none of this program's hooks) on the rows the
// card money lies in, or on what the invoices bill: the next start places the money where what is
// stored says. Each change is made to a quote paid 605.00 and invoiced whole; the control is a
// start after no change.
class QuoteCardForeignSql : public QuoteCardAnswer {
 protected:
  void foreign(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store_->db_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close_v2(db);
  }
  // An R1 cancelling the whole invoice, refused by the agency, with (or without) a row of the
  // card payment another program left unreadable.
  void answered_beside(bool unreadable);
};

TEST_F(QuoteCardForeignSql, TheNextStartPlacesWhatAnotherProgramMoved) {
  paid = 60500;
  for (const char* act : {"pay", "full"}) {
    ASSERT_EQ(run(act), "") << act;
    if (std::string(act) == "pay") is_paid = true;
  }
  ASSERT_EQ(differences(), "");
  struct Change {
    const char* what;
    std::string sql;
  };
  const std::string quote = std::to_string(budget);
  const std::string invoice = std::to_string(final);
  const std::vector<Change> changes = {
      {"nothing (the control)", ""},
      {"the card payment's rows deleted",
       "DELETE FROM payments WHERE reference LIKE 'pi_quote%'"},
      {"the payment moved to the quote",
       "UPDATE payments SET source_type = 'budget', source_id = " + quote +
           " WHERE reference LIKE 'pi_quote%'"},
      {"the invoice annulled", "UPDATE invoices SET annulled = 1 WHERE id = " + invoice},
      {"the annulment taken back", "UPDATE invoices SET annulled = 0 WHERE id = " + invoice},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    if (!change.sql.empty()) foreign(change.sql);
    if (change.sql.find("annulled = 1") != std::string::npos) billed[final] = 0;
    if (change.sql.find("annulled = 0") != std::string::npos) billed[final] = QUOTE;
    { StorageService started(store_->db_path()); }
    EXPECT_EQ(differences(), "");
  }
}

// The placement of a quote fails in the transaction of the agency's answer (another program
// left a row of its card payment that reads as no amount): the answer is stored all the same,
// the failure logged, and once the row is put right the next start places the money. The
// control: the same answer with the rows readable.
void QuoteCardForeignSql::answered_beside(bool unreadable) {
  paid = 60500;
  for (const char* act : {"pay", "full", "cancel final"}) {
    ASSERT_EQ(run(act), "") << act;
    if (std::string(act) == "pay") is_paid = true;
  }
  const int64_t r1 = last_record();
  ASSERT_EQ(differences(), "");
  if (unreadable) {
    foreign(
        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, "
        "method, reference) VALUES ('budget', " +
        std::to_string(budget) + ", 'in', 'none', '2026-01-01', 'stripe', 'pi_quote · 9')");
  }
  ASSERT_EQ(store_->update_aeat_statuses({{r1, "Incorrecto", std::nullopt, std::nullopt}}), 1);
  billed[final] = QUOTE;
  EXPECT_EQ(utils::sqlite::Connection::open(store_->db_path())
                .query_value("SELECT aeat_status FROM invoices WHERE id = ?", {r1}),
            "Incorrecto");
  if (unreadable) foreign("DELETE FROM payments WHERE reference = 'pi_quote · 9'");
  { StorageService started(store_->db_path()); }
  EXPECT_EQ(differences(), "");
}

TEST_F(QuoteCardForeignSql, APlacementThatFailsIsMadeAtTheNextStart) { answered_beside(true); }

TEST_F(QuoteCardForeignSql, AnAnswerBesideReadableRowsPlacesAtOnce) { answered_beside(false); }

// A restore moves the card money to what then stands. A quote paid 605.00 and invoiced whole;
// a plain copy taken after the invoice's full cancellation (the money the customer's credit),
// the agency refusing the cancellation, and the copy restored: the restore keeps the refusal, so
// the invoice bills the whole quote again and holds the card money. A copy from before the
// cancellation, the cancellation accepted and carried back: the invoice bills nothing and the
// money is the customer's credit. The control: a copy restored with nothing answered since.
class QuoteCardRestore : public QuoteCardAnswer {
 protected:
  void restore(const fs::path& copy) const {
    const json asked = describe_database_file(store_->db_path(), copy);
    const json answer =
        restore_database_file(store_->db_path(), copy, asked.value("confirmation", ""));
    ASSERT_EQ(answer.value("success", false), true) << answer;
  }
  fs::path copy_path() const { return fs::path(store_->db_path()).parent_path() / "copy.db"; }
  void act(const char* what) {
    ASSERT_EQ(run(what), "") << what;
    if (std::string(what) == "pay") is_paid = true;
  }
};

TEST_F(QuoteCardRestore, ACopyRestoredAfterTheAgencyRefusedTheCancellation) {
  paid = 60500;
  for (const char* what : {"pay", "full", "cancel final"}) act(what);
  const int64_t r1 = last_record();
  qv::testing::copy_database(store_->db_path(), copy_path());
  ASSERT_EQ(store_->update_aeat_statuses({{r1, "Incorrecto", std::nullopt, std::nullopt}}), 1);
  billed[final] = QUOTE;
  ASSERT_EQ(differences(), "");
  restore(copy_path());
  EXPECT_EQ(utils::sqlite::Connection::open(store_->db_path())
                .query_value("SELECT aeat_status FROM invoices WHERE id = ?", {r1}),
            "Incorrecto");
  EXPECT_EQ(differences(), "") << "after the restore";
}

TEST_F(QuoteCardRestore, ACopyFromBeforeAnAcceptedCancellationCarriedBack) {
  paid = 60500;
  for (const char* what : {"pay", "full"}) act(what);
  qv::testing::copy_database(store_->db_path(), copy_path());
  act("cancel final");
  const int64_t r1 = last_record();
  ASSERT_EQ(store_->update_aeat_statuses({{r1, "Correcto", std::nullopt, std::nullopt}}), 1);
  ASSERT_EQ(differences(), "");
  restore(copy_path());
  ASSERT_EQ(last_record(), r1) << "the cancellation was not carried back";
  EXPECT_EQ(differences(), "") << "after the restore";
}

TEST_F(QuoteCardRestore, ACopyRestoredWithNothingAnsweredSince) {
  paid = 60500;
  for (const char* what : {"pay", "full", "cancel final"}) act(what);
  qv::testing::copy_database(store_->db_path(), copy_path());
  restore(copy_path());
  EXPECT_EQ(differences(), "") << "after the restore";
}

// A placement asked with the quote as the caller read it before another connection linked an
// invoice to it (a card payment's and a conversion's at the same moment) places what the stored
// quote says, never the money twice. The control: the quote read after the link.
TEST_F(QuoteCardForeignSql, APlacementReadsTheQuoteAsStoredNotAsTheCallerReadIt) {
  paid = 60500;
  ASSERT_EQ(run("pay"), "");
  is_paid = true;
  const json before_the_link = service_->get_budget(budget)->to_dict();
  ASSERT_EQ(run("full"), "");
  for (const json& read : {before_the_link, service_->get_budget(budget)->to_dict()}) {
    collections->apply_budget_deposit(read);
    EXPECT_EQ(differences(), "") << read.value("final_invoice_id", json()).dump();
  }
}

// One act that changes what stands on a card-paid quote, made in a child killed right after
// its n-th commit; then a start, as the program makes at its beginning. Whatever committed, the
// money lies where the plan says for what is stored: each withdrawal that stands unrefused
// takes what its invoice bills, the money goes to the invoices that bill, the rest is the
// customer's credit. The acts before `then` are made first in the test's own process.
// The case's last act is killed: "refused" / "accepted" (the agency's answer to the last
// withdrawal), "annul final", "cancel final", "rectify deposit", "restore" (of the copy taken at
// "copy"), right after its `kill_at`-th commit (none: 0).
class QuoteCardCommitKill : public QuoteCardAnswer {
 protected:
  struct Withdrawal {
    int64_t id;
    int64_t target;
    std::string kind;
  };
  // What the target invoices bill, read from what is stored: each withdrawal whose record
  // stands and was not refused.
  void read_billed() {
    billed.clear();
    if (deposit != 0) billed[deposit] = DEPOSIT;
    if (final != 0) billed[final] = deposit != 0 ? QUOTE - DEPOSIT : QUOTE;
    utils::sqlite::Connection db = utils::sqlite::Connection::open(store_->db_path());
    for (const Withdrawal& w : withdrawals) {
      const json status =
          db.query_value("SELECT COALESCE(aeat_status, '') FROM invoices WHERE id = ?", {w.id});
      if (status.is_null() || status == "Incorrecto") continue;
      billed[w.target] = w.kind == "rectify" ? billed[w.target] + RECTIFIED : 0;
    }
  }
  void act(const std::string& what) {
    if (what == "copy") {
      qv::testing::copy_database(store_->db_path(), copy_path());
      return;
    }
    if (what == "refused" || what == "accepted") {
      ASSERT_EQ(store_->update_aeat_statuses({{withdrawals.back().id,
                                               what == "refused" ? "Incorrecto" : "Correcto",
                                               std::nullopt, std::nullopt}}),
                1);
      return;
    }
    if (what == "restore") {
      const json asked = describe_database_file(store_->db_path(), copy_path());
      const json answer =
          restore_database_file(store_->db_path(), copy_path(), asked.value("confirmation", ""));
      ASSERT_EQ(answer.value("success", false), true) << answer;
      return;
    }
    const int64_t before = last_of();
    ASSERT_EQ(run(what), "") << what;
    if (what == "pay") is_paid = true;
    if (what.find(' ') != std::string::npos && last_of() != before) {
      withdrawals.push_back({last_of(), what.ends_with("deposit") ? deposit : final,
                             what.substr(0, what.find(' '))});
    }
  }
  int64_t last_of() const {
    return utils::sqlite::Connection::open(store_->db_path())
        .query_value("SELECT COALESCE(MAX(id), 0) FROM invoices")
        .get<int64_t>();
  }
  fs::path copy_path() const { return fs::path(store_->db_path()).parent_path() / "copy.db"; }
  std::vector<Withdrawal> withdrawals;
};

TEST_P(QuoteCardCommitKill, AStartAfterAKillRightAfterACommitFindsTheMoneyWhereThePlanSays) {
  const Case& c = GetParam();
  paid = c.paid;
  const std::string then = c.acts.back();
  for (std::size_t i = 0; i + 1 < c.acts.size(); ++i) {
    act(c.acts[i]);
    if (HasFatalFailure()) return;
  }
  const int64_t records_before = last_of();
  const bool killed = qv::testing::killed_after_commit(store_->db_path(), c.kill_at, [&] {
    act(then);
    if (::testing::Test::HasFailure()) throw std::runtime_error(then + " failed");
  });
  // Every act commits once at least; the control is never killed.
  if (c.kill_at <= 1) {
    EXPECT_EQ(killed, c.kill_at == 1);
  }
  // A withdrawal the child committed before its kill is what stands now.
  if (then.find(' ') != std::string::npos && last_of() != records_before) {
    withdrawals.push_back(
        {last_of(), then.ends_with("deposit") ? deposit : final, then.substr(0, then.find(' '))});
  }
  // The program's start: a restore a kill interrupted is finished, then the store opened.
  const InterruptedRestore restore = finish_interrupted_restore(store_->db_path());
  EXPECT_NE(restore.outcome, InterruptedRestore::Outcome::kept) << restore.error;
  { StorageService started(store_->db_path()); }
  read_billed();
  EXPECT_EQ(differences(), "") << (killed ? "killed" : "unkilled") << ", after the next start";
}

std::vector<Case> commit_kills() {
  const std::vector<std::vector<std::string>> acts = {
      {"pay", "full", "cancel final", "refused"},
      {"pay", "full", "cancel final", "accepted"},
      {"pay", "full", "annul final", "refused"},
      {"pay", "full", "annul final", "accepted"},
      {"pay", "deposit", "final", "rectify deposit", "refused"},
      {"pay", "full", "annul final"},
      {"pay", "full", "cancel final"},
      {"pay", "deposit", "final", "rectify deposit"},
      {"pay", "deposit", "final", "cancel deposit"},
      // Restores of a copy taken before the R1, after it, and after its refusal.
      {"pay", "full", "copy", "cancel final", "accepted", "restore"},
      {"pay", "full", "cancel final", "copy", "refused", "restore"},
      {"pay", "full", "cancel final", "refused", "copy", "accepted", "restore"},
  };
  std::vector<Case> out;
  for (const std::vector<std::string>& case_acts : acts) {
    // 0 is the control: the act unkilled.
    for (int nth = 0; nth <= 6; ++nth) out.push_back({case_acts, 60500, nth});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Commits, QuoteCardCommitKill, ::testing::ValuesIn(commit_kills()),
                         case_name);

// Every transaction that places the quotes' card money again, taken from the sources. Each
// changes what a quote's invoices bill, or is where a start or a restore puts it right; none
// places it after its commit, where a kill or a throw would skip it:
//   the agency's answers (update_aeat_statuses, update_invoice_status, requeue_for_aeat)
//     and an invoice marked annulled (set_annulled) ...................................... 4
//   an issue of an annulment, a rectificative or an invoice a quote's link gave (save_invoice)
//   a correction (replace_rejected_record); a delete and a purge of old records ........... 2
//   a pulled page that applied or deleted an annulment, a rectificative or an own record
//   the hub's refusal that takes a record out of the chain (withdraw_when), or a cancellation
//     out of the store (remove_refused_cancellation) ....................................... 2
//   the card payment stored on the quote (update_budget_stripe)
//   the start (init_database): what another program's SQL or an older release left
//   a restore, in the transaction that carries answers and records into the copy
//   a split, in the transaction that empties the store
//   a placement asked for one quote (apply_budget_deposit), in a write of its own
//   a payment recorded on or deleted from an invoice (what others paid the card does not take) 2
// A new road that changes what a quote's invoices bill places the money in its transaction and
// is added here.
TEST(QuoteCardAnswerCensus, EveryRoadThatChangesAStandingPlacesTheCardMoney) {
  const std::map<std::string, int> runs = {
      {"services/backups/database_manager.cpp", 1},
      {"services/backups/sent_records_carry.cpp", 1},
      {"services/store/chain_withdrawals.cpp", 2},
      {"services/store/storage_schema.cpp", 1},
      {"services/store/storage_service_aeat_status.cpp", 4},
      {"services/store/storage_service_budgets.cpp", 1},
      {"services/store/storage_service_chain.cpp", 1},
      {"services/store/storage_service_corrections.cpp", 1},
      {"services/store/storage_service_deletion.cpp", 2},
      {"services/store/storage_service_payments.cpp", 2},
      {"services/store/storage_service_sync.cpp", 1},
  };
  EXPECT_EQ(qv::testing::census_differences(
                runs, qv::testing::source_census(
                          utils::Regex(R"(\bquote_card_money::place_every\()"))),
            "");
  const std::map<std::string, int> one_quote = {
      {"services/collections/collection_service_quote_money.cpp", 1},
  };
  EXPECT_EQ(qv::testing::census_differences(
                one_quote,
                qv::testing::source_census(utils::Regex(R"(\bquote_card_money::place\()"))),
            "");
}

INSTANTIATE_TEST_SUITE_P(Cases, QuoteCardMoney, ::testing::ValuesIn(cases()), case_name);

INSTANTIATE_TEST_SUITE_P(IssueRoad, QuoteCardReminder,
                         ::testing::Values(Case{{"pay", "deposit", "annul deposit", "final"}},
                                           Case{{"pay", "deposit", "final"}}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.index == 0 ? std::string("DepositAnnulled")
                                                  : std::string("DepositStanding");
                         });

}  // namespace
}  // namespace qv::services
