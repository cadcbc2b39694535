// The ledger against the amount owed while the agency refuses, accepts and refuses again the
// rectificatives of an invoice, written as another program would write the rows: after every
// drain each customer's account holds what the documents still owe, every entry balances, and a
// document has one live entry at most.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ledger_test_support.h"
#include "services/collections/collection_service.h"
#include "services/store/amounts_owed.h"
#include "support/kill_on_file_event.h"

namespace qv::services::testing {
namespace {

constexpr const char* CUSTOMER = "B11111111";

class RefusedRectificativeEntries : public RulesTest {
 protected:
  struct Doc {
    std::string number;
    std::string type = "F1";
    int64_t base_cents = 10000;  // at 21 % VAT
    std::string names;           // the number a rectificative corrects
    std::string date = "2024-03-05";
    std::string nif = CUSTOMER;
    std::string name = "Acme";
    std::string reason;  // "01" cancels in full
  };

  int64_t doc(const Doc& d) {
    const double base = static_cast<double>(d.base_cents) / 100.0;
    const double vat = static_cast<double>(d.base_cents * 21 / 100) / 100.0;
    const double total = static_cast<double>(d.base_cents * 121 / 100) / 100.0;
    json data = {{"invoice_number", d.number},
                 {"invoice_type", d.type},
                 {"items", {{{"quantity", 1}, {"unit_price", base}, {"vat_rate", 21}}}},
                 {"subtotal", base},
                 {"total_vat", vat}};
    if (!d.names.empty()) data["original_invoice_number"] = d.names;
    if (!d.reason.empty()) data["rectification_reason"] = d.reason;
    return exec(
        "INSERT INTO invoices (issuer_nif, full_invoice_number, invoice_series, invoice_number, "
        "issue_date, invoice_type, recipient_nif, recipient_name, subtotal, total_vat, "
        "total_amount, invoice_data) VALUES (?, ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {ISSUER, d.number, d.number, d.date, d.type, d.nif, d.name, base, vat, total, data.dump()});
  }
  int64_t pay(int64_t invoice_id, double amount) {
    return exec(
        "INSERT INTO payments (source_type, source_id, direction, amount, payment_date, method) "
        "VALUES ('invoice', ?, 'in', ?, '2024-04-01', 'transfer')",
        {invoice_id, amount});
  }
  void status(int64_t id, const json& value) {
    exec("UPDATE invoices SET aeat_status = ? WHERE id = ?", {value, id});
  }

  // What the one function offers on the document, in cents.
  int64_t outstanding(int64_t id) {
    utils::sqlite::Connection c = conn();
    const std::optional<amounts_owed::Owed> owed = amounts_owed::invoice_owed(c, id);
    return owed ? std::llround(owed->outstanding() * 100) : 0;
  }
  // What the collection roads offer on the document, in cents: its detail, and the lists, which
  // read every chain of the store at once.
  std::pair<int64_t, int64_t> roads(int64_t id) {
    const CollectionService collections(
        std::shared_ptr<StorageService>(std::shared_ptr<void>(), store_.get()));
    const json detail = collections.outstanding("invoice", id);
    const std::map<int64_t, double> listed = collections.outstanding_amounts({id});
    return {std::llround(detail["outstanding"].get<double>() * 100),
            std::llround(listed.at(id) * 100)};
  }
  // A rectificative of -24.20 naming `names`, refused: no live entry, and nothing offered on it
  // by the one function, its detail or the lists.
  void refused_offers_nothing(const std::string& names) {
    const int64_t rect = doc({.number = "R-" + std::to_string(count("invoices")),
                              .type = "R1",
                              .base_cents = -2000,
                              .names = names});
    status(rect, "Rechazado: 1100");
    ledger().drain();
    EXPECT_FALSE(live(rect));
    EXPECT_EQ(outstanding(rect), 0);
    EXPECT_EQ(roads(rect), std::make_pair(int64_t{0}, int64_t{0}));
    EXPECT_EQ(divergences(), "");
  }
  // What the customer `nif` still owes on every road, in cents.
  int64_t offered(const std::string& nif) {
    int64_t sum = 0;
    for (const json& row : rows("SELECT id FROM invoices WHERE recipient_nif = ?", {nif})) {
      sum += outstanding(row["id"].get<int64_t>());
    }
    return sum;
  }
  // The customer's balance on the accounts starting `prefix` (the control account and its
  // subaccounts), debit positive, in cents.
  int64_t account(const std::string& nif, const std::string& prefix = "430") {
    return value(
               "SELECT COALESCE(SUM(debit_cents - credit_cents), 0) FROM ledger_lines WHERE "
               "party_nif = ? AND substr(account_code, 1, length(?)) = ?",
               {nif, prefix, prefix})
        .get<int64_t>();
  }

  // Every way the books can disagree with the documents; empty when they agree.
  std::string divergences() {
    std::string out;
    std::set<std::string> customers;
    for (const json& row : rows("SELECT DISTINCT recipient_nif AS nif FROM invoices")) {
      customers.insert(row["nif"].get<std::string>());
    }
    for (const std::string& nif : customers) {
      const int64_t owed = offered(nif);
      const int64_t books = account(nif);
      if (owed != books) {
        out +=
            nif + ": offered " + std::to_string(owed) + ", account " + std::to_string(books) + "\n";
      }
    }
    for (const json& row :
         rows("SELECT reverses_entry_id AS id FROM ledger_entries WHERE kind = 'reversal' AND "
              "reverses_entry_id NOT IN (SELECT id FROM ledger_entries WHERE reversed = 1)")) {
      out += "reversal of " + row["id"].dump() + " whose entry is live\n";
    }
    return out + books_faults(ISSUER);
  }
  bool live(int64_t id) { return !active("invoice", id).is_null(); }

  // Books keeping a subaccount per party or none, and the customer they know.
  void books_with_subaccounts(bool per_party) {
    activate();
    json cfg = ledger().get_book(ISSUER)["config"];
    cfg["party_subaccounts"] = per_party;
    cfg["digits"] = 10;
    ASSERT_TRUE(ledger().save_config(ISSUER, cfg)["ok"].get<bool>());
    exec("INSERT INTO customers (nif, name) VALUES (?, 'Acme')", {CUSTOMER});
  }
  // The balance of the one account `code`, debit positive, in cents.
  int64_t balance(const std::string& code) {
    return value(
               "SELECT COALESCE(SUM(debit_cents - credit_cents), 0) FROM ledger_lines WHERE "
               "account_code = ?",
               {code})
        .get<int64_t>();
  }

  // An invoice of 121.00 paid in full, a rectificative of -60.50 refunded, then refused and
  // accepted again; the customer's own account checked against what is offered after each.
  void refund_then_refuse(bool per_party) {
    books_with_subaccounts(per_party);
    const int64_t invoice = doc({.number = "F-1"});
    const int64_t rect = doc({.number = "R-1", .type = "R1", .base_cents = -5000, .names = "F-1"});
    pay(invoice, 121);
    pay(rect, -60.5);
    ledger().drain();
    const std::string code = active("invoice", invoice)["lines"][0]["account_code"];
    ASSERT_EQ(code, per_party ? "4300000001" : "430");
    const auto own_account = [&] { return balance(code); };
    ASSERT_EQ(own_account(), 0);
    status(rect, "Rechazado: 1100");
    ledger().drain();
    EXPECT_EQ(outstanding(rect), 6050);
    EXPECT_EQ(offered(CUSTOMER), 6050);
    EXPECT_EQ(own_account(), 6050);
    EXPECT_EQ(divergences(), "");
    status(rect, "Correcto");
    ledger().drain();
    EXPECT_EQ(offered(CUSTOMER), 0);
    EXPECT_EQ(own_account(), 0);
    EXPECT_EQ(divergences(), "");
  }
};

// One rectificative by differences and one cancelling in full, through every answer the agency
// or another program may leave and back: a refused one has no live entry, a standing one has,
// an annulled one has none, and after each drain the account is what the invoice offers. The
// second drain finds nothing to do.
TEST_F(RefusedRectificativeEntries, EveryAnswerLeavesTheAccountAtWhatIsOffered) {
  activate();
  struct Step {
    json status;
    int annulled;
    bool books;  // whether the rectificative then has a live entry
  };
  const std::vector<Step> steps = {
      {"Rechazado: 1100", 0, false},   {"pending", 0, true},   {"Incorrecto", 0, false},
      {"AceptadoConErrores", 0, true}, {"rejected", 0, false}, {"Correcto", 0, true},
      {"Incorrect", 0, false},         {nullptr, 0, true},     {"Rechazado", 1, false},
      {"Correcto", 1, false},          {"Correcto", 0, true},  {"Error: timeout", 0, true},
      {"Rechazado: 3000", 0, false},   {"Unknown", 0, true},   {"", 0, true},
      {"Rechazado: 1100", 0, false},
  };
  struct Case {
    const char* name;
    int64_t base_cents;
    const char* reason;
  };
  const Case cases[] = {{"by differences", -5000, ""}, {"in full", -10000, "01"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string number = "F-" + std::to_string(++n);
    const int64_t invoice = doc({.number = number});
    const int64_t rect = doc({.number = "R-" + std::to_string(n),
                              .type = "R1",
                              .base_cents = c.base_cents,
                              .names = number,
                              .reason = c.reason});
    ledger().drain();
    ASSERT_TRUE(live(rect));
    ASSERT_EQ(divergences(), "");
    for (size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      SCOPED_TRACE(std::to_string(i) + " " + step.status.dump());
      exec("UPDATE invoices SET aeat_status = ?, annulled = ? WHERE id = ?",
           {step.status, step.annulled, rect});
      ledger().drain();
      EXPECT_EQ(live(rect), step.books);
      EXPECT_TRUE(live(invoice));
      EXPECT_EQ(divergences(), "");
      EXPECT_EQ(ledger().drain(), json::object());
    }
    // Collecting what is offered clears the account.
    pay(invoice, static_cast<double>(outstanding(invoice)) / 100.0);
    ledger().drain();
    EXPECT_EQ(account(CUSTOMER), 0);
    EXPECT_EQ(divergences(), "");
  }
}

// The customer paid the invoice and was refunded the rectificative's credit; the agency then
// refuses the rectificative, so the refund is owed back. The customer's own account (its
// subaccount when the book keeps one per party) shows it, and settles again once the
// rectificative is accepted after all.
TEST_F(RefusedRectificativeEntries, ARefundOnARefusedRectificativeIsOwedOnTheControlAccount) {
  refund_then_refuse(false);
}

// With party subaccounts, the refund's payment entry stays on the customer's subaccount once
// the rectificative's entry is taken back: a payment whose document has no live entry takes the
// account that document would charge, not the control account.
TEST_F(RefusedRectificativeEntries, ARefundOnARefusedRectificativeStaysOnTheSubaccount) {
  refund_then_refuse(true);
}

// An invoice paid in full, then annulled: its entry is taken back, and the collection stays on
// the customer's subaccount, which shows the 121.00 owed back to them.
TEST_F(RefusedRectificativeEntries, ACollectionOnAnAnnulledInvoiceStaysOnTheSubaccount) {
  books_with_subaccounts(true);
  const int64_t invoice = doc({.number = "F-1"});
  pay(invoice, 121);
  ledger().drain();
  ASSERT_EQ(active("invoice", invoice)["lines"][0]["account_code"], "4300000001");
  exec("UPDATE invoices SET annulled = 1 WHERE id = ?", {invoice});
  ledger().drain();
  EXPECT_FALSE(live(invoice));
  EXPECT_EQ(outstanding(invoice), -12100);
  EXPECT_EQ(balance("4300000001"), -12100);
  EXPECT_EQ(balance("430"), 0);
  EXPECT_EQ(divergences(), "");
}

// A rectificative of a rectificative: one the agency refused is left out of its invoice's chain
// while those naming it stay in, and the books follow each answer alike.
TEST_F(RefusedRectificativeEntries, ARectificativeOfARefusedOneStillCountsInTheBooks) {
  activate();
  struct Case {
    const char* name;
    bool first_refused;
    bool second_refused;
    int64_t offered;  // the invoice's outstanding, in cents
  };
  const Case cases[] = {
      {"both stand", false, false, 12100 - 2420 - 1210},
      {"the first refused", true, false, 12100 - 1210},
      {"the second refused", false, true, 12100 - 2420},
      {"both refused", true, true, 12100},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++n);
    const std::string customer = "B0000000" + tag;
    const int64_t invoice = doc({.number = "F-" + tag, .nif = customer});
    const int64_t first = doc({.number = "R-" + tag + "a",
                               .type = "R1",
                               .base_cents = -2000,
                               .names = "F-" + tag,
                               .nif = customer});
    const int64_t second = doc({.number = "R-" + tag + "b",
                                .type = "R1",
                                .base_cents = -1000,
                                .names = "R-" + tag + "a",
                                .nif = customer});
    ledger().drain();
    if (c.first_refused) status(first, "Rechazado: 1100");
    if (c.second_refused) status(second, "Incorrecto");
    ledger().drain();
    EXPECT_EQ(outstanding(invoice), c.offered);
    EXPECT_EQ(live(first), !c.first_refused);
    EXPECT_EQ(live(second), !c.second_refused);
    EXPECT_EQ(divergences(), "");
    // Accepted again, the chain and the books take both back.
    status(first, "Correcto");
    status(second, "Correcto");
    ledger().drain();
    EXPECT_EQ(outstanding(invoice), 12100 - 2420 - 1210);
    EXPECT_EQ(divergences(), "");
  }
}

// The entry of a rectificative dated past 2037, for a customer whose name is not ASCII, is taken
// back as it was posted: same date, same description, same party on every line.
TEST_F(RefusedRectificativeEntries, AReversalPastTwentyThirtySevenKeepsTheDateAndTheName) {
  activate();
  const std::string name = "Ñandú Pérez — Größe";
  doc({.number = "F-1", .date = "2039-12-31", .name = name});
  const int64_t rect = doc({.number = "R-1",
                            .type = "R1",
                            .base_cents = -5000,
                            .names = "F-1",
                            .date = "2040-02-29",
                            .name = name});
  ledger().drain();
  const json posted = active("invoice", rect);
  ASSERT_FALSE(posted.is_null());
  status(rect, "Rechazado: 1100");
  EXPECT_EQ(ledger().drain(), json({{"reversed", 1}}));
  const std::vector<json> reversal =
      rows("SELECT id, entry_date, description FROM ledger_entries WHERE kind = 'reversal'");
  ASSERT_EQ(reversal.size(), 1u);
  EXPECT_EQ(reversal[0]["entry_date"], "2040-02-29");
  EXPECT_EQ(reversal[0]["description"], posted["description"]);
  EXPECT_NE(posted["description"].get<std::string>().find(name), std::string::npos);
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_lines WHERE entry_id = ? AND party_nif = ? AND "
                  "party_name = ?",
                  {reversal[0]["id"], CUSTOMER, name}),
            1);
  EXPECT_EQ(divergences(), "");
}

// A rectificative refused after its year was closed, then accepted, then refused again: each
// entry lands after the lock, the account follows the answers, and reopening the year leaves it
// so.
TEST_F(RefusedRectificativeEntries, AnswersAfterTheYearIsClosedLandAfterTheLock) {
  activate();
  const int64_t invoice = doc({.number = "F-1"});
  const int64_t rect = doc({.number = "R-1", .type = "R1", .base_cents = -5000, .names = "F-1"});
  ledger().drain();
  ASSERT_TRUE(reports().close_year(ISSUER, 2024, "es", "", "2025-01-02")["ok"].get<bool>());
  ledger().drain();
  const json steps[] = {"Rechazado: 1100", "Correcto", "Incorrecto"};
  for (const json& step : steps) {
    SCOPED_TRACE(step.dump());
    status(rect, step);
    ledger().drain();
    EXPECT_EQ(live(rect), step == "Correcto");
    EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE source_type = 'invoice' AND "
                    "entry_date <= '2024-12-31' AND id > (SELECT MAX(id) FROM ledger_entries "
                    "WHERE source_type <> 'invoice')"),
              0);
    EXPECT_EQ(divergences(), "");
  }
  EXPECT_TRUE(live(invoice));
  ASSERT_TRUE(reports().reopen_year(ISSUER, 2024)["ok"].get<bool>());
  EXPECT_EQ(ledger().drain(), json::object());
  EXPECT_EQ(divergences(), "");
}

// A rectificative stored before the invoice it names, refused and then accepted: the invoice
// that takes the number owes as the books hold it at each step.
TEST_F(RefusedRectificativeEntries, ARectificativeBeforeItsInvoiceFollowsTheAnswersToo) {
  activate();
  const int64_t rect = doc({.number = "R-1", .type = "R1", .base_cents = -2000, .names = "F-1"});
  ledger().drain();
  status(rect, "Rechazado: 1100");
  ledger().drain();
  EXPECT_FALSE(live(rect));
  EXPECT_EQ(divergences(), "");
  const int64_t invoice = doc({.number = "F-1"});
  ledger().drain();
  EXPECT_EQ(outstanding(invoice), 12100);
  EXPECT_EQ(divergences(), "");
  status(rect, "Correcto");
  ledger().drain();
  EXPECT_EQ(outstanding(invoice), 12100 - 2420);
  EXPECT_EQ(outstanding(rect), 0);
  EXPECT_EQ(divergences(), "");
}

// Another program writes the type of a rectificative in lower case: the chain, the refusal and
// the ledger should read it alike, so that the customer owes what the books hold.
// Fault: accepted, "r1" is counted twice by the one function: naming() finds the invoice's
// rectificatives with `invoice_type LIKE 'R%'` (rectification_chains.cpp, case-blind in SQLite),
// so F-1 owes 96.80, while chain_start() and may_be_chained() test starts_with('R')
// (rectification_chains.cpp, amounts_owed.cpp), so "r1" is its own chain and owes -24.20 of its
// own beside it: 72.60 offered against 96.80 booked. The refusal test (refused_row, the ledger's
// post_invoice, the start's requeue) is case-sensitive too, so a refused "r1" stays booked.
TEST_F(RefusedRectificativeEntries, ALowerCaseTypeIsReadAlikeByTheChainAndTheBooks) {
  activate();
  doc({.number = "F-1"});
  const int64_t rect = doc({.number = "R-1", .type = "R1", .base_cents = -2000, .names = "F-1"});
  ledger().drain();
  exec("UPDATE invoices SET invoice_type = 'r1' WHERE id = ?", {rect});
  for (const json& step : {json("Correcto"), json("Rechazado: 1100")}) {
    SCOPED_TRACE(step.dump());
    status(rect, step);
    ledger().drain();
    EXPECT_EQ(divergences(), "");
  }
}

// The lists read every chain at once, the detail one chain: both offer a refused rectificative
// as the books hold it, whether it names a stored invoice or one not stored.
TEST_F(RefusedRectificativeEntries, TheListsAndTheDetailOfferARefusedRectificativeAlike) {
  activate();
  doc({.number = "F-1"});
  for (const char* names : {"F-1", "F-404"}) {
    SCOPED_TRACE(names);
    refused_offers_nothing(names);
  }
}

// Fault: a refused rectificative that names no invoice (empty corrects_key: a row another
// program or an import wrote without the reference) is offered -24.20 by the lists
// (outstanding_amounts, open_invoices, SEPA's and the bank matching's candidates) while its
// detail and the ledger hold 0: Chains::every (amounts_owed.cpp) notes the refused ones only
// among the rows WHERE corrects_key != '', whereas Chains::of and the ledger's post_invoice ask
// refused_rectificative() of any row.
TEST_F(RefusedRectificativeEntries, TheListsOfferNothingOnARefusedRectificativeNamingNone) {
  activate();
  refused_offers_nothing("");
}

// The start's queueing of refused rectificatives, run on books an earlier release kept: two
// starts queue once, two drains reverse once, and an entry reversed already is left alone.
TEST_F(RefusedRectificativeEntries, TwoStartsAndTwoDrainsTakeBackEachEntryOnce) {
  activate();
  doc({.number = "F-1"});
  const int64_t refused = doc({.number = "R-1", .type = "R1", .base_cents = -5000, .names = "F-1"});
  const int64_t taken = doc({.number = "R-2", .type = "R1", .base_cents = -1000, .names = "F-1"});
  // A start keys the rows, as the issue does.
  { const StorageService started(db_file()); }
  ledger().drain();
  status(taken, "Rechazado: 1100");
  ledger().drain();
  ASSERT_FALSE(live(taken));
  // What the earlier release left: a refusal it wrote without taking the entry back.
  status(refused, "Rechazado: 1100");
  exec("DELETE FROM ledger_queue");
  exec("DELETE FROM schema_steps WHERE name = 'ledger_refused_rectificatives'");
  ASSERT_TRUE(live(refused));
  { const StorageService first(db_file()); }
  { const StorageService second(db_file()); }
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_queue"), 1);
  EXPECT_EQ(ledger().drain(), json({{"reversed", 1}}));
  EXPECT_EQ(ledger().drain(), json::object());
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE kind = 'reversal' AND source_id IN "
                  "(?, ?)",
                  {refused, taken}),
            2);
  EXPECT_EQ(divergences(), "");
}

// Another process starts on books an earlier release kept and drains them, killed at any write
// of its start's queueing or of its drain: the next start and drain here take the refused
// rectificative's entry back once, and leave the account at what is offered.
TEST_F(RefusedRectificativeEntries, AStartAndDrainCutShortTakeBackOnceAtTheNext) {
  activate();
  // From the start's first write to past the drain's commit.
  for (int nth = 1; nth <= 18; ++nth) {
    SCOPED_TRACE(nth);
    const std::string tag = std::to_string(nth);
    doc({.number = "F-" + tag});
    const int64_t rect =
        doc({.number = "R-" + tag, .type = "R1", .base_cents = -5000, .names = "F-" + tag});
    { const StorageService keyed(db_file()); }
    ledger().drain();
    const int64_t posted = active("invoice", rect)["id"].get<int64_t>();
    status(rect, "Rechazado: 1100");
    exec("DELETE FROM ledger_queue");
    exec("DELETE FROM schema_steps WHERE name = 'ledger_refused_rectificatives'");
    qv::testing::run_until(
        {store_folder()},
        {.label = "store write of the start or the drain",
         .mask = IN_MODIFY,
         .matches = [](const std::string& name) { return name.starts_with("invoices.db"); },
         .nth = nth},
        [&] {
          StorageService elsewhere(db_file());
          LedgerService books(elsewhere);
          register_all(books);
          books.drain();
        });
    { const StorageService restarted(db_file()); }
    ledger().drain();
    EXPECT_FALSE(live(rect));
    EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE reverses_entry_id = ?", {posted}),
              1);
    EXPECT_EQ(ledger().drain(), json::object());
    EXPECT_EQ(divergences(), "");
  }
}

// Two processes drain the queue a refusal filled, at once: the entry is reversed once, and
// neither records an issue.
TEST_F(RefusedRectificativeEntries, TwoProcessesDrainingAtOnceReverseOnce) {
  activate();
  doc({.number = "F-1"});
  std::vector<int64_t> rects;
  for (int i = 1; i <= 20; ++i) {
    rects.push_back(doc(
        {.number = "R-" + std::to_string(i), .type = "R1", .base_cents = -100, .names = "F-1"}));
  }
  ledger().drain();
  exec("UPDATE invoices SET aeat_status = 'Rechazado: 1100' WHERE invoice_type = 'R1'");
  std::vector<std::jthread> drains;
  for (int i = 0; i < 2; ++i) {
    drains.emplace_back([this] {
      StorageService elsewhere(db_file());
      LedgerService books(elsewhere);
      register_all(books);
      books.drain();
    });
  }
  drains.clear();
  for (const int64_t rect : rects) EXPECT_FALSE(live(rect));
  EXPECT_EQ(value("SELECT COUNT(*) FROM ledger_entries WHERE kind = 'reversal'"), 20);
  EXPECT_EQ(divergences(), "");
}

}  // namespace
}  // namespace qv::services::testing
