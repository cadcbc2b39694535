/*
 * Checks how credits of a Norma 43 bank statement are matched to open invoices, from the text
 * functions up to stored payments. The first tests feed hand-made rows to the matcher, whose
 * shared state is a WorkingAmounts that a ticked proposal lowers for the credits after it. The
 * preview tests write a statement file, preview it and compare the proposals. The commit tests
 * build on the same fixture: they parse the written file for its fingerprints, since a decision
 * names its credit by fingerprint, and then look at the ledger and movement tables. Two later
 * tests compare the proposals drawn from the store with a matcher kept in memory.
 */
#include "services/collections/reconciliation_service.h"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "collections_fixture.h"
#include "norma43_statement.h"
#include "services/collections/norma43_parser.h"
#include "utils/payment_references.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

using testing::Credit;
using testing::InvoiceShape;
using testing::statement;

// The norm form folds case and accents, turns runs of blanks (tab, newline and no-break space too)
// into one space and trims the ends, but keeps punctuation. The compact form keeps just A-Z and
// 0-9 of that, so "FRA. F1-2026/0012" becomes "FRAF120260012". A null and a numeric 0 both give
// empty text, while 12 gives "12".
TEST(ReconciliationText, NormalCompactAndNameTokens) {
  const struct {
    json value;
    const char* norm;
    const char* compact;
  } cases[] = {
      {"  Núñez   Peña, s.l. ", "NUNEZ PENA, S.L.", "NUNEZPENASL"},
      {"Nº 12", "NO 12", "NO12"},
      {"a\tb\n\u00a0 c", "A B C", "ABC"},
      {"Straße 5 €", "STRASSE 5 €", "STRASSE5"},
      {"Fra. F1-2026/0012", "FRA. F1-2026/0012", "FRAF120260012"},
      {nullptr, "", ""},
      {0, "", ""},
      {12, "12", "12"},
  };
  // The dumped value goes into the failure message because the cases have no label of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(reconciliation_norm(c.value), c.norm) << c.value.dump();
    EXPECT_EQ(reconciliation_compact(c.value), c.compact) << c.value.dump();
  }
  using Tokens = std::vector<std::string>;
  // Name tokens are the words of a customer's name that can tell it from another. Here "y",
  // "S.L.", "SA", "JJ", "del" and "Sur" drop out, and the tokens kept have four letters or more.
  // "Sociedad" and "Transferencia" drop out in spite of their length, so length is not the sole
  // test. A repeated word stays repeated.
  EXPECT_EQ(name_tokens("Talleres Núñez y Hijos, S.L."), (Tokens{"TALLERES", "NUNEZ", "HIJOS"}));
  EXPECT_EQ(name_tokens("Transportes y Logística del Sur SA"),
            (Tokens{"TRANSPORTES", "LOGISTICA"}));
  EXPECT_EQ(name_tokens("JJ SA"), Tokens{});
  EXPECT_EQ(name_tokens("Sociedad Pepe Pepe,Transferencia"), (Tokens{"PEPE", "PEPE"}));

  // STRIPE counts anywhere in the text once case and accents are folded, even inside the longer
  // word PAGOSTRIPES. A space within the word breaks it, as blanks are not removed first.
  for (const char* text : {"abono stripe payout", "TRANSF STRÍPE", "PAGOSTRIPES"}) {
    EXPECT_TRUE(ReconciliationService::is_payout({{"text", text}})) << text;
  }
  EXPECT_FALSE(ReconciliationService::is_payout({{"text", "STRIP E"}}));
}

// Builds a matcher row for an unpaid invoice. The compact number, the reference and the name
// tokens come from the same functions the service's callers use, so a test row can't drift from
// how statement text is compared. Nothing is paid, which is why total and outstanding are the same
// figure.
json row(int64_t id, const std::string& number, const std::string& customer, double outstanding) {
  json tokens = json::array();
  for (const auto& t : name_tokens(customer)) tokens.push_back(t);
  return {{"invoice_id", id},
          {"number", number},
          {"number_compact", reconciliation_compact(number)},
          {"reference", utils::invoice_payment_reference(number)},
          {"customer", customer},
          {"nif", ""},
          {"name_tokens", tokens},
          {"issuer_nif", "B1"},
          {"issue_date", ""},
          {"due_date", ""},
          {"total", outstanding},
          {"paid", 0.0},
          {"outstanding", outstanding},
          {"payment_status", "pending"}};
}

// The evidence is tried from strongest to weakest: a payment reference, then an invoice number,
// then the amount with the customer's name, then the amount alone. Each case gives the credit and
// what the proposal must hold, including whether it comes ticked.
TEST(ReconciliationMatching, ProposalsAgainstWorkingOutstanding) {
  const std::vector<json> rows = {row(1, "F2026-000011", "Talleres Núñez SL", 100.0),
                                  row(2, "F2026-000012", "Logística Sur SA", 100.0),
                                  row(3, "F1-7", "Pepe", 50.0)};
  // The references are derived from the numbers of rows 1 and 2, so a case can hold the number of
  // one invoice beside the reference of the other.
  const std::string ref1 = utils::invoice_payment_reference("F2026-000011");
  const std::string ref2 = utils::invoice_payment_reference("F2026-000012");
  const struct {
    const char* label;
    json mov;
    json invoice;  // proposed id or null
    const char* kind;
    // Whether the proposal comes ticked, ready to be accepted. An amount without a name and an
    // overpayment are proposed unticked.
    bool checked;
    const char* warning;
    // The part of the credit that goes to the invoice, at most what the invoice still owes: a
    // credit of 150.00 against 100.00 applies 100.00.
    double apply;
    // Length of the list of invoices owing the credit's amount. It is filled when the search gets
    // as far as the amount, so a match by reference or number leaves it at 0.
    std::size_t candidates;
  } cases[] = {
      {"reference beats older number",
       {{"amount", 100.0}, {"text", "F2026-000011 " + ref2}},
       2,
       "reference",
       true,
       "",
       100.0,
       0},
      {"two references: older",
       {{"amount", 30.0}, {"text", ref2 + " " + ref1}},
       1,
       "reference",
       true,
       "partial",
       30.0,
       0},
      {"number in groups",
       {{"amount", 10.0}, {"text", "FRA F2026 000012"}},
       2,
       "number",
       true,
       "partial",
       10.0,
       0},
      {"short number never by number",
       {{"amount", 1.0}, {"text", "F1-7"}},
       nullptr,
       "",
       false,
       "",
       0.0,
       0},
      {"amount with name",
       {{"amount", 100.0}, {"text", "TRANSF LOGISTICA"}},
       2,
       "amount_name",
       true,
       "",
       100.0,
       2},
      {"amount, neither name",
       {{"amount", 100.0}, {"text", "TRANSF"}},
       nullptr,
       "amount",
       false,
       "",
       0.0,
       2},
      {"amount, both names",
       {{"amount", 100.0}, {"text", "NUNEZ LOGISTICA"}},
       nullptr,
       "amount",
       false,
       "",
       0.0,
       2},
      {"single amount unticked", {{"amount", 50.0}, {"text", ""}}, 3, "amount", false, "", 50.0, 1},
      {"overpayment",
       {{"amount", 150.0}, {"text", ref1}},
       1,
       "reference",
       false,
       "overpayment",
       100.0,
       0},
      {"no evidence", {{"amount", 7.0}, {"text", "X"}}, nullptr, "", false, "", 0.0, 0},
  };
  for (const auto& c : cases) {
    // A fresh set of amounts for each case, because propose lowers it when a proposal is ticked
    // and the next case would otherwise start from what this one left.
    WorkingAmounts working({{1, 100.0}, {2, 100.0}, {3, 50.0}});
    const json got = ReconciliationService::propose(c.mov, CandidateIndex(rows), working);
    SCOPED_TRACE(c.label);
    EXPECT_EQ(got["kind"], c.kind);
    EXPECT_EQ(got["checked"], c.checked);
    EXPECT_EQ(got["warning"], c.warning);
    EXPECT_EQ(got["candidates"].size(), c.candidates);
    // With no invoice expected there is no proposal object to look into, so the checks below must
    // not run.
    if (c.invoice.is_null()) {
      EXPECT_TRUE(got["proposal"].is_null());
      continue;
    }
    ASSERT_FALSE(got["proposal"].is_null());
    EXPECT_EQ(got["proposal"]["invoice_id"], c.invoice);
    EXPECT_DOUBLE_EQ(got["proposal"]["apply_amount"].get<double>(), c.apply);
    // The tokens are a matching key of the row and must not leak into the answer.
    EXPECT_FALSE(got["proposal"].contains("name_tokens"));
    const int64_t id = c.invoice.get<int64_t>();
    // Rows 1 and 2 start from 100.00 owed and row 3 from 50.00, as set in the working amounts
    // above.
    const double before = id == 3 ? 50.0 : 100.0;
    // A ticked proposal takes its amount off for the next credit: the 30.00 partial leaves invoice
    // 1 at 70.00. An unticked one takes nothing, so after the overpayment case invoice 1 still
    // stands at 100.00 although apply_amount is 100.00.
    EXPECT_DOUBLE_EQ(working.of(id), c.checked ? before - c.apply : before);
  }
}

// The amounts are looked up by value, so the lookup has to move an invoice whenever its amount
// changes, or a later credit would find it under what it owed before.
TEST(ReconciliationMatching, WorkingAmountsNearACreditFollowEveryChange) {
  WorkingAmounts working({{1, 100.0}, {2, 100.004}, {3, 99.996}, {4, 100.01}, {5, 0.0}});
  struct Case {
    double amount;
    std::vector<int64_t> ids;
  };
  // Near means a distance of less than about half a cent, not equality after rounding: 99.992
  // finds invoice 3 at 99.996, which is 0.004 away, but not invoice 1 at 100.0, which is 0.008
  // away. Ids come back in ascending order, and an amount nobody owes gives an empty list.
  const Case before[] = {{100.0, {1, 2, 3}}, {100.01, {4}}, {99.992, {3}}, {0.0, {5}}, {7.0, {}}};
  for (const Case& c : before) EXPECT_EQ(working.near(c.amount), c.ids) << c.amount;
  // Setting a known id moves it from 100.00 to 7.00, and setting an unknown id adds it, so 1
  // leaves the first lookup while 6 joins it.
  working.set(1, 7.0);
  working.set(6, 100.0);
  EXPECT_EQ(working.near(100.0), (std::vector<int64_t>{2, 3, 6}));
  EXPECT_EQ(working.near(7.0), (std::vector<int64_t>{1}));
  EXPECT_DOUBLE_EQ(working.of(1), 7.0);
  // An id that was never set owes nothing.
  EXPECT_DOUBLE_EQ(working.of(9), 0.0);
}

// The candidates shown are cut at eight, but the search for a customer's name must run over all
// ten, or the invoice in tenth place could not win.
TEST(ReconciliationMatching, TenEqualAmountsListEightAndStillFindTheNamedOne) {
  std::vector<json> rows;
  std::map<int64_t, double> owed;
  for (int i = 1; i <= 10; ++i) {
    // Just the tenth invoice has a customer whose name occurs in the credit's text, and it is also
    // the one beyond the cut.
    rows.push_back(row(i, "A-" + std::to_string(i), i == 10 ? "Zapatería Única" : "Otro", 20.0));
    owed[i] = 20.0;
  }
  WorkingAmounts working(owed);
  const json got = ReconciliationService::propose({{"amount", 20.0}, {"text", "ZAPATERIA"}},
                                                  CandidateIndex(rows), working);
  EXPECT_EQ(got["kind"], "amount_name");
  EXPECT_EQ(got["proposal"]["invoice_id"], 10);
  EXPECT_EQ(got["candidates"].size(), 8u);
  // The proposal was ticked, so its 20.00 came off at once and the invoice has nothing left.
  EXPECT_DOUBLE_EQ(working.of(10), 0.0);
  // Paid in full, the named invoice is no candidate of the next credit of that amount.
  const json next = ReconciliationService::propose({{"amount", 20.0}, {"text", "ZAPATERIA"}},
                                                   CandidateIndex(rows), working);
  // The same text now names nobody: nine invoices still owe 20.00, all of the customer "Otro". The
  // evidence falls back to the amount alone, and nine are again cut to eight, starting with the
  // first row.
  EXPECT_EQ(next["kind"], "amount");
  EXPECT_EQ(next["candidates"].size(), 8u);
  EXPECT_EQ(next["candidates"][0]["invoice_id"], 1);
}

// Gives each test a service over the fixture's own store and a directory to write statement files
// in.
class ReconciliationPreviewTest : public testing::CollectionsTest {
 protected:
  // The base must be set up first, because the service is built from the store and the collections
  // it provides.
  void SetUp() override {
    CollectionsTest::SetUp();
    service_ = std::make_unique<ReconciliationService>(store(), collections());
  }
  // The service goes before the base, in the reverse order of SetUp, so that it does not outlive
  // the store and collections it was built from.
  void TearDown() override {
    service_.reset();
    CollectionsTest::TearDown();
  }
  // Binary mode keeps the statement's line ends as they were built. The stream is a temporary that
  // closes at the end of its statement, so the file is complete by the time its path is returned.
  std::string write(const std::string& name, const std::string& text) const {
    const auto path = root() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // The row counts of the three tables written one after the other: 2 movements, 1 statement and
  // no payment give "210". The same text before and after a call means that the call added no row
  // to them.
  std::string checksum() const {
    return value("SELECT COUNT(*) FROM bank_movements").dump() +
           value("SELECT COUNT(*) FROM bank_statements").dump() +
           value("SELECT COUNT(*) FROM payments").dump();
  }

  // Rebuilt for every test, and a pointer so that TearDown can end it before the base takes the
  // store down.
  std::unique_ptr<ReconciliationService> service_;
};

TEST_F(ReconciliationPreviewTest, SplitPaymentAcrossTwoCreditsInValueDateOrder) {
  // A single invoice of 100.00 is paid by two credits, 60.00 with its reference and 40.00 without.
  // The second can be found by amount just because the first has already lowered what is owed.
  const int64_t id = invoice({.total = 100.0, .number = "000012", .series = "F2026"});
  const std::string ref = utils::invoice_payment_reference("F2026-000012");
  // Listed out of order: the reference credit is earlier by value date.
  const std::string path =
      write("s.n43", statement(std::vector<Credit>{{4000, "261210", "TRANSF CLIENTE"},
                                                   {6000, "261205", "PAGO " + ref},
                                                   {2500, "261211", "STRIPE PAYOUT"},
                                                   {999, "261212", "DEVOLUCION", "14"}}));
  // Taken by value date, the 60.00 of 5 December goes first and leaves 40.00, which is exactly the
  // credit of 10 December. Taken in file order, the 40.00 would have met an invoice owing 100.00
  // and found nothing.
  const json result = service_->preview(path);
  ASSERT_TRUE(result["ok"]) << result.dump();
  EXPECT_EQ(result["file_name"], "s.n43");
  const json& credits = result["credits"];
  ASSERT_EQ(credits.size(), 4u);
  EXPECT_EQ(credits[0]["kind"], "reference");
  EXPECT_EQ(credits[0]["warning"], "partial");
  EXPECT_EQ(credits[0]["proposal"]["invoice_id"], id);
  EXPECT_EQ(credits[1]["kind"], "amount_name");
  EXPECT_EQ(credits[1]["checked"], true);
  EXPECT_DOUBLE_EQ(credits[1]["proposal"]["apply_amount"].get<double>(), 40.0);
  // A payout gets no proposal, as it is money from a payment platform rather than from one
  // customer.
  EXPECT_EQ(credits[2]["payout"], true);
  EXPECT_TRUE(credits[2]["proposal"].is_null());
  // 9.99 is no amount owed and the text names no invoice, so the kind stays empty. It is a credit
  // all the same, so it stays in this list and the returns remain empty in spite of its text.
  EXPECT_EQ(credits[3]["payout"], false);
  EXPECT_EQ(credits[3]["kind"], "");
  // Counts the ticked proposals, the 60.00 and the 40.00. The payout and the unexplained credit
  // are new but not automatic.
  EXPECT_EQ(result["auto_count"], 2);
  EXPECT_EQ(result["new_count"], 4);
  EXPECT_EQ(result["returns"], json::array());
  // The invoices show the stored outstanding, untouched by the proposals.
  EXPECT_DOUBLE_EQ(result["invoices"][0]["outstanding"].get<double>(), 100.0);
  EXPECT_EQ(result["accounts"][0]["credit_count"], 4);
  EXPECT_EQ(result["accounts"][0]["issuer_nif"], "");
}

// A preview must recognise movements that an earlier import stored, and must itself leave the
// tables as they were.
TEST_F(ReconciliationPreviewTest, StoredMovementsAreKnownAndPreviewWritesNothing) {
  invoice({.total = 40.0});
  const std::string path =
      write("s.n43", statement(std::vector<Credit>{{4000, "261205", "A"}, {4000, "261206", "B"}}));
  const json first = service_->preview(path);
  ASSERT_TRUE(first["ok"]);
  // The movements are stored by hand from the same parsed file, so their fingerprints are those
  // the second preview will compute. The first is stored as ignored, the second with the default
  // status.
  const json parsed = parse_norma43(path);
  BankStorage bank(store());
  const int64_t statement_id = bank.add_statement({{"file_name", "s.n43"}});
  const auto credits = split_movements(parsed["accounts"]).first;
  bank.add_movement(statement_id, credits[0], MOV_IGNORED);
  bank.add_movement(statement_id, credits[1]);
  // Taken after the movements were stored by hand, so the comparison covers the second preview
  // alone.
  const std::string before = checksum();

  const json again = service_->preview(path);
  EXPECT_EQ(checksum(), before);
  ASSERT_TRUE(again["ok"]);
  // Known counts both stored movements whatever their status, which leaves none new.
  EXPECT_EQ(again["known_count"], 2);
  EXPECT_EQ(again["new_count"], 0);
  EXPECT_EQ(again["credits"][0]["known_status"], "ignored");
  // An ignored movement is already decided and gets no proposal, although an invoice of its amount
  // is open.
  EXPECT_EQ(again["credits"][0]["kind"], "");
  // Still unmatched: proposed afresh.
  EXPECT_EQ(again["credits"][1]["known_status"], "unmatched");
  EXPECT_EQ(again["credits"][1]["kind"], "amount");
}

// Two issuers each have an open invoice of 30.00, so the amount alone can't choose between them.
// The account the statement belongs to does.
TEST_F(ReconciliationPreviewTest, SavedAccountScopesThePoolToItsIssuer) {
  invoice({.total = 30.0, .number = "1", .issuer_nif = "B1"});
  const int64_t other = invoice({.total = 30.0, .number = "2", .issuer_nif = "B2"});
  // The IBAN is saved once in lower case with blanks and hyphens and once plain. Both reduce to
  // the same key, and the account saved first keeps it, so the issuer is B2 and not B3.
  store().save_bank_account("Uno", "Banco", "es58 1234-5678 0101 2345 6789", "", "B2");
  store().save_bank_account("Dos", "Banco", "ES5812345678010123456789", "", "B3");
  EXPECT_EQ(service_->iban_issuers().at("ES5812345678010123456789"), "B2");
  const json result =
      service_->preview(write("s.n43", statement(std::vector<Credit>{{3000, "261205", ""}})));
  ASSERT_TRUE(result["ok"]) << result.dump();
  EXPECT_EQ(result["accounts"][0]["issuer_nif"], "B2");
  // In B2's pool one invoice owes 30.00 and is therefore proposed. Over both issuers there would
  // be two candidates.
  EXPECT_EQ(result["credits"][0]["proposal"]["invoice_id"], other);
  EXPECT_EQ(result["credits"][0]["candidates"].size(), 1u);
}

// A failure comes back as an answer with a reason instead of an exception, and the reason tells a
// file that can't be read from a store that can't be queried.
TEST_F(ReconciliationPreviewTest, FailuresAnswerWithTheirReason) {
  const json bad = service_->preview(write("bad.n43", "11garbage\r\n"));
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["reason"], "parse_failed");
  EXPECT_FALSE(bad["errors"].empty());

  invoice();
  // With the table gone the file still parses, so the failure comes from the lookup of stored
  // movements and is reported under the other reason.
  exec("DROP TABLE bank_movements");
  const json failed =
      service_->preview(write("s.n43", statement(std::vector<Credit>{{100, "261205", ""}})));
  EXPECT_EQ(failed["reason"], "preview_failed");
  EXPECT_EQ(failed["errors"].size(), 1u);
  // The list of warnings is present even on failure, so a reader of the answer need not test for
  // it.
  EXPECT_EQ(failed["warnings"], json::array());
}

// Adds what the commit tests need: fingerprints to address decisions, the stored state of a
// movement, and counts over the ledger.
class ReconciliationCommitTest : public ReconciliationPreviewTest {
 protected:
  // The stored movements of the file, in file order.
  std::vector<json> fingerprints(const std::string& path) const {
    // Parses the file just as the service will, so the fingerprints are the ones a commit looks
    // up. It reads the first account, debits included, so the indexes follow the lines as written.
    const json parsed = parse_norma43(path);
    std::vector<json> out;
    for (const json& mov : parsed["accounts"][0]["movements"]) {
      out.push_back(mov["fingerprint"]);
    }
    return out;
  }
  // The movement must be stored already, since the first entry of the result is taken without a
  // look at its size. The entry is copied into the return value before the temporary that holds it
  // is gone.
  json movement(const json& fingerprint) {
    return BankStorage(store())
        .known_fingerprints({fingerprint.get<std::string>()})
        .begin()
        ->second;
  }
  // `n` invoices of 10.00 and a statement of `n` credits of 10.00, the i-th decided as a match
  // of the i-th invoice.
  struct Batch {
    std::string path;
    std::vector<json> fingerprints;
    std::vector<int64_t> invoices;
    // Starts as an empty array rather than null, so that a batch of none is still a list of
    // decisions.
    json decisions = json::array();
  };
  // Works for n from 1 to 9, as the day is a single digit put after "26120". All amounts are
  // equal, so what ties credit i to invoice i is the decision and not the matcher.
  Batch batch(int n) {
    Batch b;
    std::vector<Credit> credits;
    for (int i = 0; i < n; ++i) {
      b.invoices.push_back(invoice({.total = 10.0, .number = std::to_string(i + 1)}));
      // The date and the text both change with i, which sets apart credits of the same amount.
      credits.push_back({1000, "26120" + std::to_string(i + 1), "PAGO " + std::to_string(i)});
    }
    b.path = write("batch.n43", statement(credits));
    // Read back from the written file, so this has to come after the write and before the
    // decisions that quote them.
    b.fingerprints = fingerprints(b.path);
    for (int i = 0; i < n; ++i) {
      b.decisions.push_back(
          {{"fingerprint", b.fingerprints[i]}, {"action", "match"}, {"invoice_id", b.invoices[i]}});
    }
    return b;
  }
  // Counts by stored status, to be compared with the number of payments: every applied match must
  // show in both tables.
  int64_t matched_movements() const {
    return value("SELECT COUNT(*) FROM bank_movements WHERE status = 'matched'").get<int64_t>();
  }
  // References carried by more than one ledger row.
  int64_t shared_references() const {
    // Rows with an empty reference are left out, because sharing no reference is not sharing one.
    // A result of 0 means that no movement was booked twice.
    return value(
               "SELECT COUNT(*) FROM (SELECT reference FROM payments WHERE reference != '' "
               "GROUP BY reference HAVING COUNT(*) > 1)")
        .get<int64_t>();
  }
};

// The invoice of 100.00 is settled by 60.00 from the first file and 40.00 from the second, while
// importing the first file twice and a movement present in both files must add nothing.
TEST_F(ReconciliationCommitTest, CommitTwiceThenAnOverlappingFile) {
  const int64_t id = invoice({.total = 100.0});
  const std::string path =
      write("a.n43", statement(std::vector<Credit>{{6000, "261205", "PAGO"},
                                                   {500, "261206", "X"},
                                                   {700, "261207", "STRIPE"},
                                                   {300, "261208", "CARGO", "02", false}}));
  const auto fp = fingerprints(path);
  // Beside a plain match and a plain ignore there are two decisions that have no effect: an ignore
  // of the debit, and "Match" with a capital letter on the STRIPE credit. Neither is counted and
  // neither gives an error.
  const json decisions = json::array(
      {{{"fingerprint", fp[0]}, {"action", "match"}, {"invoice_id", id}, {"kind", "amount"}},
       {{"fingerprint", fp[1]}, {"action", "ignore"}},
       {{"fingerprint", fp[3]}, {"action", "ignore"}},
       {{"fingerprint", fp[2]}, {"action", "Match"}, {"invoice_id", id}}});
  const json first = service_->commit(path, decisions);
  ASSERT_TRUE(first["ok"]) << first.dump();
  // All four movements are stored, the debit and the payout included, whether or not a decision
  // was made for them.
  EXPECT_EQ(first["new_movements"], 4);
  EXPECT_EQ(first["matched"], 1);
  EXPECT_EQ(first["ignored"], 1);
  EXPECT_EQ(first["errors"], json::array());
  // The payment carries "N43:" and the first 16 characters of the fingerprint. This is the link by
  // which a later commit can recognise that the movement has been booked.
  EXPECT_EQ(value("SELECT reference FROM payments WHERE source_id = ?", {id}),
            "N43:" + fp[0].get<std::string>().substr(0, 16));
  EXPECT_EQ(value("SELECT file_hash FROM bank_statements").get<std::string>().size(), 64u);
  EXPECT_EQ(movement(fp[0])["match_kind"], "amount");
  EXPECT_DOUBLE_EQ(movement(fp[0])["matched_amount"].get<double>(), 60.0);
  // The payout status comes from the text when the movement is stored, and the debit stays
  // unmatched.
  EXPECT_EQ(movement(fp[2])["status"], "payout");
  EXPECT_EQ(movement(fp[3])["status"], "unmatched");

  const json again = service_->commit(path, decisions);
  EXPECT_EQ(again["statement_ids"].size(), 1u);
  // A second import still records a statement of its own, but brings no movement and applies no
  // decision again.
  EXPECT_NE(again["statement_ids"][0], first["statement_ids"][0]);
  for (const char* key : {"new_movements", "matched", "ignored", "duplicates"}) {
    EXPECT_EQ(again[key], 0) << key;
  }
  EXPECT_EQ(payment_rows(), 1);

  // The 5.00 credit has the same date, amount and text as in the first file and so the same
  // fingerprint. Just the 40.00 is new, which makes 4 + 1 = 5 movements, and 60.00 + 40.00 settles
  // the invoice.
  const std::string overlap = write(
      "b.n43", statement(std::vector<Credit>{{500, "261206", "X"}, {4000, "261209", "RESTO"}}));
  const json third = service_->commit(
      overlap,
      json::array(
          {{{"fingerprint", fingerprints(overlap)[1]}, {"action", "match"}, {"invoice_id", id}}}));
  EXPECT_EQ(third["new_movements"], 1);
  EXPECT_EQ(third["matched"], 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM bank_movements"), 5);
  EXPECT_EQ(collections().outstanding("invoice", id)["outstanding"], 0.0);
}

// Each credit carries the right reference and the exact figure of its invoice, so the currency is
// the one thing that can stop it from being ticked.
TEST_F(ReconciliationCommitTest, AStatementInAnotherCurrencyIsNeverSettledAtFaceValue) {
  std::vector<int64_t> ids;
  std::vector<Credit> credits;
  for (int i = 1; i <= 3; ++i) {
    const std::string number = "00000" + std::to_string(i);
    ids.push_back(invoice({.total = 121.0, .number = number, .series = "F2026"}));
    credits.push_back({12100, "26120" + std::to_string(i),
                       "PAGO " + utils::invoice_payment_reference("F2026-" + number)});
  }
  std::string text = statement(credits);
  // The header's and the trailer's ISO 4217 code: 840 is the US dollar.
  text.replace(text.find("978"), 3, "840");
  text.replace(text.rfind("978"), 3, "840");
  const std::string usd = write("usd.n43", text);
  // The same credits in euros are the control: they show that nothing but the currency code holds
  // back the three proposals.
  const std::string eur = write("eur.n43", statement(credits));

  const json same = service_->preview(eur);
  EXPECT_EQ(same["auto_count"], 3);
  const json preview = service_->preview(usd);
  ASSERT_TRUE(preview["ok"]) << preview;
  EXPECT_EQ(preview["accounts"][0]["currency"], "USD");
  EXPECT_EQ(preview["auto_count"], 0);
  for (const json& credit : preview["credits"]) {
    EXPECT_EQ(credit["currency"], "USD");
    EXPECT_EQ(credit["kind"], "reference");  // proposed for a decision ...
    EXPECT_EQ(credit["checked"], false);     // ... never ticked
    EXPECT_EQ(credit["warning"], "currency_differs");
    EXPECT_EQ(credit["proposal"]["currency"], "EUR");
  }

  // A match without the amount owed in euros would book dollars as euros.
  const auto fp = fingerprints(usd);
  json decisions = json::array();
  for (int i = 0; i < 3; ++i) {
    decisions.push_back({{"fingerprint", fp[i]}, {"action", "match"}, {"invoice_id", ids[i]}});
  }
  // The refusal concerns the decisions and not the import, so the answer is ok, with one error for
  // each of the three decisions and no payment.
  const json refused = service_->commit(usd, decisions);
  ASSERT_TRUE(refused["ok"]) << refused;
  EXPECT_EQ(refused["matched"], 0);
  ASSERT_EQ(refused["errors"].size(), 3u);
  EXPECT_NE(refused["errors"][0].get<std::string>().find("currency_differs"), std::string::npos);
  EXPECT_EQ(payment_rows(), 0);
  EXPECT_EQ(matched_movements(), 0);

  // The user's decision names the euros the credit brought.
  decisions[0]["amount"] = 110.5;
  // The movements were stored by the refused commit and are still unmatched, so a decision for a
  // known fingerprint is accepted. The invoice keeps 121.00 - 110.50 = 10.50.
  const json decided = service_->commit(usd, json::array({decisions[0]}));
  EXPECT_EQ(decided["matched"], 1);
  EXPECT_EQ(collections().outstanding("invoice", ids[0])["outstanding"], 10.5);
}

// Whatever the decisions say, one credit leads to at most one payment. The cases cover two
// decisions for one movement, a settlement cut short, and decisions that can't be carried out.
TEST_F(ReconciliationCommitTest, AMovementSettlesOnce) {
  const int64_t a = invoice({.total = 100.0, .number = "1"});
  const int64_t b = invoice({.total = 100.0, .number = "2"});
  const std::string path = write("a.n43", statement(std::vector<Credit>{{5000, "261205", "P"}}));
  const json fp = fingerprints(path)[0];
  // Errors start with this short form of the fingerprint, so the expected texts are built from it.
  const std::string tag = fp.get<std::string>().substr(0, 16);
  // The amount is left out of the decision when none is given, so that the service's own choice of
  // amount is tested too.
  const auto match = [&](json invoice_id, json amount = nullptr) {
    json dec = {{"fingerprint", fp}, {"action", "match"}, {"invoice_id", std::move(invoice_id)}};
    if (!amount.is_null()) dec["amount"] = std::move(amount);
    return dec;
  };
  const struct {
    const char* label;
    bool interrupted;  // a ledger row of `a` already carries the reference
    json decisions;
    int64_t matched;
    json errors;
    const char* status;
  } cases[] = {
      {"two matches of one fingerprint", false, json::array({match(a), match(b)}), 1, json::array(),
       "matched"},
      {"match then ignore", false,
       json::array({match(a), {{"fingerprint", fp}, {"action", "ignore"}}}), 1, json::array(),
       "matched"},
      {"another invoice after an interrupted settle", true, json::array({match(b)}), 0,
       json::array({tag + ": already_matched"}), "unmatched"},
      {"the same invoice after an interrupted settle", true, json::array({match(a)}), 1,
       json::array(), "matched"},
      {"amount over the credit", false, json::array({match(a, 50.01)}), 0,
       json::array({tag + ": invalid decision"}), "unmatched"},
      {"a boolean invoice", false, json::array({match(true)}), 0,
       json::array({tag + ": invalid decision"}), "unmatched"},
      {"no invoice", false, json::array({match(0)}), 0,
       json::array({tag + ": no invoice selected"}), "unmatched"},
      {"a remittance without SEPA", false,
       json::array({{{"fingerprint", fp}, {"action", "remittance"}, {"remittance_id", 1}}}), 0,
       json::array({tag + ": no remittance selected"}), "unmatched"},
  };
  // Payments and movements are cleared for each case, so that the commit stores the same movement
  // anew with the same fingerprint. The invoices stay and owe their full 100.00 again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec("DELETE FROM payments");
    exec("DELETE FROM bank_movements");
    if (c.interrupted) {
      // Writes the payment without marking the movement, the state a settlement leaves when it
      // stops halfway. Committing the same invoice must then take over this row and report a
      // match. Another invoice must be refused, as the money is already booked to `a`.
      ASSERT_TRUE(apply(a, 50.0, payment_reference_for(fp.get<std::string>()))["ok"]);
    }
    // 50.01 is refused because the credit brought 50.00, and true is refused instead of being read
    // as invoice 1. The first valid match wins, so a second match or an ignore behind it changes
    // nothing and gives no error.
    const json result = service_->commit(path, c.decisions);
    EXPECT_EQ(result["matched"], c.matched);
    EXPECT_EQ(result["errors"], c.errors);
    EXPECT_EQ(movement(fp)["status"], c.status);
    EXPECT_EQ(shared_references(), 0);
  }
}

// A decision that fails on the way (its movement refuses the match after its payment was
// written) takes back its own payment and leaves the others of its batch applied.
TEST_F(ReconciliationCommitTest, AFailingDecisionTakesBackOnlyItsOwnWrites) {
  const Batch b = batch(3);
  // A commit without decisions stores the three movements first, because the trigger below needs
  // the id of the second one.
  ASSERT_TRUE(service_->commit(b.path)["ok"]);
  // SQLite aborts just the update that would mark this one movement as matched. By then its
  // payment has been written, so the undo of a single decision is put to the test.
  exec("CREATE TRIGGER refuse_match BEFORE UPDATE OF status ON bank_movements WHEN NEW.id = " +
       movement(b.fingerprints[1])["id"].dump() +
       " AND NEW.status = 'matched' BEGIN SELECT RAISE(ABORT, 'refused here'); END");
  // The other two decisions stand on either side of the failing one, which shows that neither
  // earlier nor later work of the batch is lost.
  const json result = service_->commit(b.path, b.decisions);
  EXPECT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["matched"], 2);
  ASSERT_EQ(result["errors"].size(), 1u);
  // The database's own message reaches the answer, so the user can see why the decision failed.
  EXPECT_NE(result["errors"][0].get<std::string>().find("refused here"), std::string::npos);
  EXPECT_EQ(movement(b.fingerprints[1])["status"], "unmatched");
  EXPECT_EQ(value("SELECT COUNT(*) FROM payments WHERE source_id = ?", {b.invoices[1]}), 0);
  EXPECT_EQ(payment_rows(), 2);
  EXPECT_EQ(matched_movements(), 2);
}

// A process killed between a payment written and its movement marked leaves no decision of the
// batch; the movements, stored before, stay, and committing again applies every decision once.
TEST_F(ReconciliationCommitTest, AProcessKilledDuringTheCommitLeavesNoHalfAppliedMatch) {
  // The parent prepares the invoices and the file but commits nothing, so whatever movements it
  // finds afterwards were stored by the child.
  const Batch b = batch(3);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens its own store on the same file, since a SQLite connection must not be used
    // across a fork.
    auto store = std::make_shared<StorageService>(db_file());
    int collected = 0;
    const CollectionService collections(store, nullptr, [&](const std::string&, const json&) {
      // The callback runs as a collection is made, so the second call falls in the middle of the
      // batch: one decision is complete and the next is not. SIGKILL can't be caught, so no
      // destructor or rollback code gets to run.
      if (++collected == 2) ::raise(SIGKILL);
    });
    ReconciliationService(*store, collections).commit(b.path, b.decisions);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed";
  // The movements survive because they were stored ahead of the decisions, whereas the first
  // decision, though complete, is gone together with the second: the batch is kept as a whole or
  // not at all.
  EXPECT_EQ(value("SELECT COUNT(*) FROM bank_movements"), 3);
  EXPECT_EQ(payment_rows(), 0);
  EXPECT_EQ(matched_movements(), 0);

  // The movements are known by now and still unmatched, so the same call applies all three
  // decisions and each invoice gets a single payment.
  const json again = service_->commit(b.path, b.decisions);
  EXPECT_EQ(again["matched"], 3) << again.dump();
  EXPECT_EQ(payment_rows(), 3);
  EXPECT_EQ(matched_movements(), 3);
  EXPECT_EQ(shared_references(), 0);
}

// Both invoices could take the credit, so it is just the order of the two calls that decides. One
// must see that the other has settled the movement.
TEST_F(ReconciliationCommitTest, TwoThreadsMatchingOneCreditToTwoInvoices) {
  const int64_t a = invoice({.total = 100.0, .number = "1"});
  const int64_t b = invoice({.total = 100.0, .number = "2"});
  ASSERT_TRUE(service_->commit(
      write("a.n43", statement(std::vector<Credit>{{5000, "261205", "P"}})))["ok"]);
  const int64_t movement_id = value("SELECT id FROM bank_movements").get<int64_t>();
  // Each thread writes its own element and both are read after the joins, so the answers need no
  // lock.
  json answers[2];
  std::thread first([&] { answers[0] = service_->match(movement_id, a); });
  std::thread second([&] { answers[1] = service_->match(movement_id, b); });
  first.join();
  second.join();
  // Unequal flags mean exactly one success. Which one is left open, because the scheduler decides
  // it.
  EXPECT_NE(answers[0]["ok"], answers[1]["ok"]);
  EXPECT_EQ(payment_rows(), 1);
  EXPECT_EQ(shared_references(), 0);
}

// A file that can't be read must stop the commit before it records a statement. Unlike the
// preview's failure, this answer has no list of warnings.
TEST_F(ReconciliationCommitTest, ParseFailureStoresNothing) {
  const json result = service_->commit((root() / "missing.n43").string(), json::array());
  EXPECT_EQ(result["reason"], "parse_failed");
  EXPECT_FALSE(result.contains("warnings"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM bank_statements"), 0);
}

// The page of open invoices beside the stored credits comes from the order of open invoices
// the store keeps: after every write that can open or settle an invoice it lists what the whole
// list of open invoices holds, and a store of before that order lists them all at its first
// read.
TEST_F(ReconciliationCommitTest, PendingListsTheOpenInvoicesAfterEveryWrite) {
  // Stores one credit, so that the page is asked for with a movement waiting beside the open
  // invoices.
  ASSERT_TRUE(service_->commit(
      write("a.n43", statement(std::vector<Credit>{{10000, "261205", "P"}})))["ok"]);
  // Compares two ways to the same list: the rows read in full and turned into their public form,
  // and the page served from the kept order. It runs after each step, so a write that leaves the
  // order behind is reported under the name of that step.
  const auto expect_open_list = [&](const std::string& when) {
    json whole = json::array();
    for (const json& row : service_->open_rows().rows) {
      whole.push_back(ReconciliationService::public_row(row));
    }
    const json listed = service_->pending();
    EXPECT_EQ(listed["invoices"], whole) << when;
    EXPECT_EQ(listed["invoice_count"], whole.size()) << when;
    // Every page is the slice of the whole list at its place.
    const auto size = static_cast<int64_t>(whole.size());
    // Offsets and limits run one past the end, which covers empty pages, pages cut short by the
    // end and a start beyond it. With two open invoices the offsets are 0 to 3, and the limits at
    // offset 1 are 0 to 2.
    for (int64_t offset = 0; offset <= size + 1; ++offset) {
      for (int64_t limit = 0; limit <= size + 1 - offset; ++limit) {
        const json page =
            service_->pending(std::string(MOV_UNMATCHED), 500, {.offset = offset, .limit = limit});
        json expected = json::array();
        for (int64_t i = offset; i < size && i < offset + limit; ++i) {
          expected.push_back(whole[static_cast<std::size_t>(i)]);
        }
        EXPECT_EQ(page["invoices"], expected) << when << " at " << offset << " for " << limit;
        EXPECT_EQ(page["invoice_count"], size) << when;
      }
    }
  };
  // The dates are out of step with the ids: the first invoice is the latest, and the other two
  // share a day, one of them with a time of day. An order by id would therefore show up at once.
  const int64_t a = invoice({.total = 100.0, .number = "1", .issue = "2026-03-07"});
  const int64_t b = invoice({.total = 50.0, .number = "2", .issue = "2026-03-05"});
  const int64_t c = invoice({.total = 80.0, .number = "3", .issue = "2026-03-05T10:00:00"});
  // These three are filled by one step and used by a later one through the captured references, so
  // the steps can't be reordered or run alone.
  int64_t payment = 0;
  int64_t reversal = 0;
  int64_t e = 0;
  struct Step {
    std::string name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"as issued", [] {}},
      {"paid in part", [&] { apply(a, 40.0); }},
      {"paid in full", [&] { payment = apply(b, 50.0)["payment_id"].get<int64_t>(); }},
      {"its payment reversed",
       [&] { reversal = collections().reverse_collection(payment)["payment_id"].get<int64_t>(); }},
      // The reversal goes first: a reversed collection is not removed before it.
      {"a payment removed",
       [&] {
         store().delete_payment(reversal);
         store().delete_payment(payment);
       }},
      {"annulled", [&] { store().set_annulled(c); }},
      {"mirrored", [&] { mirror("invoices", a); }},
      {"a rectification", [&] { invoice({.total = -10.0, .number = "4", .type = "R1"}); }},
      {"one issued earlier",
       [&] { invoice({.total = 5.0, .number = "5", .issue = "2026-01-02"}); }},
      {"the total changed",
       [&] {
         // Written straight into the stored invoice, past the service's own functions, so the kept
         // order must follow changes of the tables and not just calls.
         exec(
             "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.total_amount', 60.0) "
             "WHERE id = ?",
             {b});
       }},
      {"purged", [&] { exec("DELETE FROM invoices WHERE id = ?", {b}); }},
      {"one of the same day",
       [&] { e = invoice({.total = 70.0, .number = "6", .issue = "2026-03-05T10:00:00"}); }},
      {"its date moved back a year",
       [&] {
         // Moves the invoice from the middle of the list to its front, ahead of the one issued in
         // January 2026.
         exec(
             "UPDATE invoices SET invoice_data = json_set(invoice_data, '$.issue_date', "
             "'2025-12-31') WHERE id = ?",
             {e});
       }},
      {"a payment moved to another invoice",
       [&] {
         // A single update has to change two invoices: `d` was settled with 20.00 and opens again,
         // while `e` owes 70.00 - 20.00 = 50.00.
         const int64_t d = invoice({.total = 20.0, .number = "7", .issue = "2026-02-01"});
         payment = apply(d, 20.0)["payment_id"].get<int64_t>();
         exec("UPDATE payments SET source_id = ? WHERE id = ?", {e, payment});
       }},
  };
  for (const Step& step : steps) {
    step.write();
    expect_open_list(step.name);
  }
  // Without its two tables the file looks like one written before the order existed. A second
  // store is then opened on it, while the check goes on reading through the service of this test.
  exec("DROP TABLE open_invoice_order");
  exec("DROP TABLE open_invoice_count");
  StorageService restarted(db_file());
  expect_open_list("a store of before the order");
}

// Follows one stored credit through the states a user can put it in: refused matches, ignored,
// matched, unmatched and matched again, with the ledger looked at on the way.
TEST_F(ReconciliationCommitTest, ReviewOfStoredCredits) {
  const int64_t id = invoice({.total = 200.0});
  ASSERT_TRUE(service_->commit(
      write("a.n43", statement(std::vector<Credit>{{10000, "261205", "P"},
                                                   {300, "261206", "CARGO", "02", false}})))["ok"]);
  const int64_t credit = value("SELECT id FROM bank_movements WHERE is_credit = 1").get<int64_t>();
  const int64_t debit = value("SELECT id FROM bank_movements WHERE is_credit = 0").get<int64_t>();

  const struct {
    int64_t movement;
    json amount;
    // The last amount fails because 100.006 is more than half a cent over the credit of 100.00.
    // "1e309" is too large for a double. The first row's id is the sum of both ids plus one, and
    // so belongs to no movement.
    const char* reason;
  } refused[] = {{credit + debit + 1, nullptr, "not_found"},
                 {debit, nullptr, "not_a_credit"},
                 {credit, 0, "invalid_amount"},
                 {credit, -5, "invalid_amount"},
                 {credit, "x", "invalid_amount"},
                 {credit, true, "invalid_amount"},
                 {credit, "1e309", "invalid_amount"},
                 {credit, "1e+-5", "invalid_amount"},
                 {credit, "100,00", "invalid_amount"},  // text with a decimal point only
                 {credit, 100.006, "invalid_amount"}};
  for (const auto& c : refused) {
    EXPECT_EQ(service_->match(c.movement, id, c.amount)["reason"], c.reason) << c.amount.dump();
  }
  // Every refusal happens before anything is written.
  EXPECT_EQ(payment_rows(), 0);

  EXPECT_EQ(service_->ignore(credit)["status"], "ignored");
  // Without an argument the page holds unmatched movements, so the ignored credit leaves it, and
  // the debit was never on it.
  EXPECT_EQ(service_->pending()["rows"].size(), 0u);
  EXPECT_EQ(service_->pending("ignored")["counts"]["ignored"], 1);
  // An ignored credit can still be matched. The extra 0.004 is within half a cent of the credit,
  // so the text "100.004" is taken as an amount where 100.006 was not.
  const json matched = service_->match(credit, id, "100.004");
  ASSERT_TRUE(matched["ok"]) << matched.dump();
  EXPECT_EQ(matched["movement_id"], credit);
  // Once matched, the movement can be neither matched again nor ignored. It has to be unmatched
  // first.
  EXPECT_EQ(service_->match(credit, id)["reason"], "already_matched");
  EXPECT_EQ(service_->ignore(credit)["reason"], "already_matched");
  // An empty status lists the credits of all statuses. The debit is still left out, hence one row
  // and not two.
  EXPECT_EQ(service_->pending("")["rows"].size(), 1u);

  // Drops the events of the match, so that the single event expected below can come from the
  // unmatch alone.
  events_.clear();
  // Unmatching deletes the payment instead of adding a reversal, which is why no ledger row is
  // left. Listeners learn of it through an event with the negative amount.
  EXPECT_EQ(service_->unmatch(credit)["ok"], true);
  EXPECT_EQ(payment_rows(), 0);
  EXPECT_EQ(collections().outstanding("invoice", id)["outstanding"], 200.0);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["payload"]["source_id"], id);
  EXPECT_EQ(events_[0]["payload"]["amount"], -100.0);
  EXPECT_EQ(events_[0]["payload"]["unmatched"], true);
  EXPECT_EQ(service_->unmatch(credit)["reason"], "not_matched");
  // The old row is gone, so matching again writes a new one.
  EXPECT_TRUE(service_->match(credit, id)["ok"]);
  EXPECT_EQ(payment_rows(), 1);

  exec("DROP TABLE bank_movements");
  const json failed = service_->pending();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_FALSE(failed.contains("counts"));
}

// The credits of a preview are proposed through the keys the store keeps beside its list of
// open invoices exactly as through every open invoice's matcher row held in memory: references
// and numbers of several issuers, amounts shared by several invoices (with and without their
// customer's name), payments and rectificatives that move what is owed, and credits that lower
// one invoice's working amount for the next.
TEST_F(ReconciliationPreviewTest, KeptKeysProposeWhatEveryOpenRowProposes) {
  // Seven names beside five totals: each name with each total at most once.
  const char* names[] = {"Talleres Núñez SL", "Logística Sur SA", "Zapatería Peña", "Ōsaka Shōji",
                         "Talleres Oeste SL", "Ferretería Ruiz",  "Panadería Gómez"};
  const char* issuers[] = {"B1", "B2"};
  // 100.00 stands twice, so 12 of the 30 invoices share that amount and the name has to decide
  // among them.
  const double totals[] = {100.0, 50.0, 100.0, 33.33, 121.0};
  std::vector<std::string> numbers;
  std::vector<int64_t> ids;
  for (int n = 1; n <= 30; ++n) {
    // The numbers run from 000010 to 000026 and repeat after 17 invoices. Since 17 is odd, the
    // repeat falls to the other issuer, so within one issuer no number occurs twice. Dates repeat
    // every seven invoices, which puts several on one day.
    InvoiceShape shape{.total = totals[n % 5],
                       .number = "0000" + std::to_string(10 + n % 17),
                       .series = n % 4 == 0 ? "FX" : "F2026",
                       .issuer_nif = issuers[n % 2],
                       .issue = "2026-03-" + std::to_string(10 + n % 7)};
    // The record is built and saved by hand because the customer's name has to be set between the
    // two steps.
    models::Invoice record = invoice_of(shape);
    record.recipient.name = names[n % 7];
    ids.push_back(store().save_invoice(record, "H" + std::to_string(n), ""));
    numbers.push_back(shape.series + "-" + shape.number);
  }
  apply(ids[2], 40.0);
  apply(ids[7], 100.0);
  rectificative("000001", -20.0, "000001");
  std::vector<Credit> credits;
  for (int n = 0; n < 24; ++n) {
    // As 7 and 30 have no common factor, the 24 credits point at 24 different invoices, in an
    // order unlike that of their ids.
    const std::string& number = numbers[static_cast<std::size_t>(n * 7 % 30)];
    // One text for each kind of evidence: a reference, a number, a name shared by several
    // customers, a name of one customer, nothing at all, and a name followed by the first five
    // characters of a number, which name no invoice.
    const std::string texts[] = {"PAGO " + utils::invoice_payment_reference(number),
                                 "FRA " + number,
                                 "TRANSF TALLERES",
                                 "TRANSF RUIZ",
                                 "TRANSF",
                                 "SHOJI " + number.substr(0, 5)};
    const int64_t cents[] = {10000, 5000, 3333, 12100, 6000, 2500};
    // The amount changes every second credit and the text every credit, so a kind of text meets
    // more than one amount. The reference text, for instance, comes with 100.00 and with 121.00.
    credits.push_back({cents[n / 2 % 6], "2612" + std::to_string(10 + n % 18), texts[n % 6]});
  }
  const std::string path = write("s.n43", statement(credits));
  for (const bool saved_account : {false, true}) {
    // The same credits on an account of no issuer, then on the saved account of issuer B2.
    if (saved_account) {
      store().save_bank_account("Uno", "Banco", "ES5812345678010123456789", "", "B2");
    }
    const json result = service_->preview(path);
    ASSERT_TRUE(result["ok"]) << result.dump();

    const std::vector<json> rows = service_->open_rows().rows;
    std::map<int64_t, double> owed;
    for (const json& row : rows) owed[row["invoice_id"].get<int64_t>()] = row["outstanding"];
    // Starts from what the invoices owe now and is lowered by preview_rows as it goes, so it is
    // built anew for each of the two runs.
    WorkingAmounts working(owed);
    std::map<std::string, std::vector<json>> by_issuer;
    for (const json& row : rows) by_issuer[row["issuer_nif"].get<std::string>()].push_back(row);
    std::map<std::string, CandidateIndex> indexes;
    // Gives the matcher the pool for an issuer: all open rows when the account has none, else that
    // issuer's own rows.
    const ReconciliationService::PoolOf in_memory =
        [&](const std::string& issuer) -> const CandidatePool& {
      // An index is kept once made, and the returned reference stays good when others are added,
      // because a std::map does not move its elements.
      return indexes.try_emplace(issuer, issuer.empty() ? rows : by_issuer[issuer]).first->second;
    };
    const json parsed = parse_norma43(path);
    const std::vector<json> expected =
        service_->preview_rows(split_movements(parsed["accounts"]).first, service_->iban_issuers(),
                               in_memory, working, {});
    // Stops the test on unequal lengths, since the loop below indexes both lists.
    ASSERT_EQ(result["credits"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(result["credits"][i], expected[i]) << "credit " << i;
    }
    // Guards the comparison itself: two lists could agree on credits that match nothing, so the
    // credits must have produced every kind of evidence.
    std::set<std::string> kinds;
    for (const json& credit : result["credits"]) kinds.insert(credit["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::set<std::string>{"", "amount", "amount_name", "number", "reference"}));
    EXPECT_EQ(result["accounts"][0]["issuer_nif"], saved_account ? "B2" : "");
  }
}

// A matcher of the test's own over every open invoice: a credit names an invoice when the compact
// form of a run of its words (the text cut at every character that is no letter or digit) is the
// invoice's RF reference, else its compact number of 8 characters or more, the oldest open one
// first; else the amount alone, ticked only when one invoice of the amount has its customer's
// word in the text. {invoice id or 0, ticked} per credit, the working amounts lowered as it goes.
struct OwnMatch {
  int64_t id = 0;
  bool ticked = false;
  bool operator==(const OwnMatch&) const = default;
};
std::vector<OwnMatch> own_matches(const std::vector<json>& open,
                                  const std::vector<Credit>& credits) {
  // Amounts are held in whole cents, so equality is exact and needs no tolerance.
  std::map<int64_t, int64_t> left;
  for (const json& row : open)
    left[row["invoice_id"].get<int64_t>()] = std::llround(row["outstanding"].get<double>() * 100);
  // Opens a new word just when the last one has content, so several separators in a row give no
  // empty words, and a trailing empty one is taken off. "FRA.FAC-000001/2026" becomes FRA, FAC,
  // 000001 and 2026.
  const auto words = [](const std::string& text) {
    std::vector<std::string> out(1);
    for (const char c : utils::upper(text)) {
      if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        out.back() += c;
      } else if (!out.back().empty()) {
        out.emplace_back();
      }
    }
    if (out.back().empty()) out.pop_back();
    return out;
  };
  std::vector<OwnMatch> out;
  for (const Credit& credit : credits) {
    const std::vector<std::string> said = words(credit.text);
    // Joins words from each start until the run is as long as what is wanted. FAC and 000001 give
    // FAC000001, a match. FAC and 0000011 give a longer run that differs, so the search moves on.
    // A run starts at the beginning of a word, so XFAC000001 can't match from its second letter.
    const auto names = [&](const std::string& wanted) {
      for (std::size_t i = 0; i < said.size(); ++i) {
        std::string run;
        for (std::size_t j = i; j < said.size() && run.size() < wanted.size(); ++j) {
          run += said[j];
          if (run == wanted) return true;
        }
      }
      return false;
    };
    OwnMatch match;
    // References are tried over all the invoices before any number, so a reference to a newer
    // invoice beats the number of an older one.
    for (const bool by_reference : {true, false}) {
      for (const json& row : open) {
        const std::string wanted = by_reference ? row["reference"].get<std::string>()
                                                : reconciliation_compact(row["number"]);
        // The test for id 0 keeps the first hit, which is the oldest invoice as the rows come in
        // that order. Invoices with nothing left are passed over.
        if (match.id == 0 && left[row["invoice_id"].get<int64_t>()] > 0 &&
            (by_reference || wanted.size() >= MIN_NUMBER_CHARS) && !wanted.empty() &&
            names(wanted)) {
          match = {row["invoice_id"].get<int64_t>(), true};
        }
      }
    }
    if (match.id == 0) {
      std::vector<int64_t> same, named;
      for (const json& row : open) {
        const int64_t id = row["invoice_id"].get<int64_t>();
        if (left[id] != credit.cents) continue;
        same.push_back(id);
        // Leaves at the first word found, so an invoice counts once even if the text holds two
        // words of its customer's name.
        for (const std::string& token : name_tokens(row["customer"])) {
          if (utils::upper(credit.text).find(token) != std::string::npos) {
            named.push_back(id);
            break;
          }
        }
      }
      // One named invoice wins over any number of others of the same amount. If none or several
      // are named, a lone invoice of that amount is offered unticked, and otherwise nothing.
      if (named.size() == 1) {
        match = {named.front(), true};
      } else if (same.size() == 1) {
        match = {same.front(), false};
      }
    }
    // A credit above what is left loses its tick and lowers nothing, as in an overpayment.
    // Otherwise the amount comes off before the next credit is looked at.
    if (match.ticked) {
      if (credit.cents > left[match.id])
        match.ticked = false;
      else
        left[match.id] -= credit.cents;
    }
    out.push_back(match);
  }
  return out;
}

// A credit names an invoice only by its whole number or reference, never by one inside a longer
// one: XFAC-000001, 2FAC-000001 and FAC-0000011 hold FAC-000001's compact number, all of one
// amount, and each credit goes to the invoice it names (the credit naming FAC-000001 itself is
// the control). The preview through the store's kept keys and through every open row in memory
// both propose what the test's own matcher proposes.
TEST_F(ReconciliationPreviewTest, ACreditNamesAnInvoiceByItsWholeNumberOnly) {
  const struct {
    const char* series;
    const char* number;
    const char* customer;
  } invoices[] = {{"FAC", "000001", "Alfa Uno SL"},
                  {"XFAC", "000001", "Beta Dos SL"},
                  {"2FAC", "000001", "Gamma Tres SL"},
                  {"FAC", "0000011", "Delta Cuatro SL"},
                  {"FAC", "000002", "Epsilon Cinco SL"}};
  std::map<std::string, int64_t> ids;
  int day = 1;
  // The day rises along the list, so FAC-000001 is the oldest. A matcher that accepted part of a
  // number would give it the first credit.
  for (const auto& shown : invoices) {
    models::Invoice record = invoice_of({.total = 242.0,
                                         .number = shown.number,
                                         .series = shown.series,
                                         .issue = "2026-03-0" + std::to_string(day++)});
    record.recipient.name = shown.customer;
    ids[std::string(shown.series) + "-" + shown.number] =
        store().save_invoice(record, std::string("H-") + shown.series + shown.number, "");
  }
  const std::string fac2 = utils::invoice_payment_reference("FAC-000002");
  // The first four credits each name one invoice and settle it. The fifth holds FAC000001X, which
  // is no whole number, so the amount decides: just FAC-000002 still owes 242.00, and it is
  // proposed without a tick.
  const std::vector<Credit> credits = {
      {24200, "261201", "TRANSF XFAC-000001"},
      {24200, "261202", "PAGO 2FAC 000001"},
      {24200, "261203", "FRA FAC-0000011"},
      {24200, "261204", "FRA.FAC-000001/2026"},  // the control: FAC-000001 whole
      {24200, "261205", "REF FAC000001X"},
      {24200, "261206", "PAGO " + fac2 + "7"},
      {24200, "261207", "PAGO " + fac2},
      {24200, "261208", "TRANSF EPSILON"},
  };
  const std::string path = write("whole.n43", statement(credits));
  const std::vector<json> open = service_->open_rows().rows;
  // The expected matches come from the rows alone, before the preview is asked, so they owe
  // nothing to the code under test.
  const std::vector<OwnMatch> expected = own_matches(open, credits);
  // What the mend is about, beside the test's own matcher.
  ASSERT_EQ(expected[0], (OwnMatch{ids["XFAC-000001"], true}));
  ASSERT_EQ(expected[1], (OwnMatch{ids["2FAC-000001"], true}));
  ASSERT_EQ(expected[3], (OwnMatch{ids["FAC-000001"], true}));

  const json result = service_->preview(path);
  ASSERT_TRUE(result["ok"]) << result.dump();
  std::map<int64_t, double> owed;
  for (const json& row : open) owed[row["invoice_id"].get<int64_t>()] = row["outstanding"];
  WorkingAmounts working(owed);
  // One index over all open rows serves whatever issuer is asked for. The pool is handed out by
  // reference, so the index must live until preview_rows returns.
  const CandidateIndex every(open);
  const std::vector<json> in_memory = service_->preview_rows(
      split_movements(parse_norma43(path)["accounts"]).first, {},
      [&](const std::string&) -> const CandidatePool& { return every; }, working, {});
  ASSERT_EQ(result["credits"].size(), credits.size());
  ASSERT_EQ(in_memory.size(), credits.size());
  for (std::size_t i = 0; i < credits.size(); ++i) {
    SCOPED_TRACE(credits[i].text);
    // Both answers are held against the same expectation, so a failure shows which way went wrong
    // and not merely that they differ.
    for (const json& got : {result["credits"][i], in_memory[i]}) {
      // A missing proposal becomes id 0, the value the test's own matcher gives to a credit
      // without an invoice.
      const OwnMatch match{
          got["proposal"].is_null() ? 0 : got["proposal"]["invoice_id"].get<int64_t>(),
          got["checked"].get<bool>()};
      EXPECT_EQ(match, expected[i]) << got.dump();
    }
  }
}

// What another program writes in an invoice's total column is what the invoice owes, and a
// credit of that amount finds it, as a credit of the old amount did before.
TEST_F(ReconciliationPreviewTest, ACreditFindsTheTotalAnotherProgramWroteInTheColumn) {
  const int64_t id = invoice({.total = 50.0, .number = "000001"});
  invoice({.total = 70.0, .number = "000002"});
  // Previews a statement with a single credit and gives back the proposed invoice id, or null. The
  // text names nobody, so the amount is the sole evidence. The check is an EXPECT because an
  // ASSERT can't be used in a lambda that returns a value.
  const auto proposed = [&](int64_t cents) {
    const json result = service_->preview(
        write("s.n43", statement(std::vector<Credit>{{cents, "261205", "TRANSF"}})));
    EXPECT_TRUE(result["ok"]) << result.dump();
    return result["credits"][0]["proposal"].is_null()
               ? json()
               : result["credits"][0]["proposal"]["invoice_id"];
  };
  EXPECT_EQ(proposed(5000), id);
  EXPECT_TRUE(proposed(6100).is_null());
  // Changes the column alone and leaves the total in the stored JSON at 50.00. The credit of 61.00
  // must now find the invoice, and the one of 50.00 must no longer do so.
  exec("UPDATE invoices SET total_amount = 61 WHERE id = ?", {id});
  EXPECT_EQ(proposed(6100), id);
  EXPECT_TRUE(proposed(5000).is_null());
}

// A credit finds an open invoice by its reference however many invoices are open before it.
TEST_F(ReconciliationPreviewTest, AnInvoicePastTheFirstHundredThousandIsOffered) {
  // The row that the copies are made from, so they have whatever the store writes for a real
  // invoice.
  const int64_t model = invoice({.total = 10.0, .number = "000001"});
  // 100,000 more copies of that row, each of its own number.
  std::string columns;
  std::string values;
  utils::sqlite::Connection conn = utils::sqlite::Connection::open(db_file());
  // Reads the column names from the table itself, so the copy goes on working when a column is
  // added. A column without a rule of its own is selected by name and so takes the model's value.
  for (const json& column : conn.execute("PRAGMA table_info(invoices)").rows) {
    const std::string name = column[1].get<std::string>();
    // Left out so that SQLite gives each copy an id of its own.
    if (name == "id") continue;
    std::string value = name;
    if (name == "hash_value") value = "'H' || n.i";
    if (name == "invoice_number") value = "printf('%06d', n.i)";
    if (name == "full_invoice_number" || name == "number_key")
      value = "'A-' || printf('%06d', n.i)";
    // A random value for each row, because copies of the model's would all be the same.
    if (name == "sync_uid") value = "lower(hex(randomblob(16)))";
    // The number is also held inside the JSON, and has to agree there with the columns set above.
    if (name == "invoice_data") {
      value =
          "json_replace(invoice_data, '$.invoice_number', printf('%06d', n.i), "
          "'$.full_invoice_number', 'A-' || printf('%06d', n.i))";
    }
    columns += (columns.empty() ? "" : ", ") + name;
    values += (values.empty() ? "" : ", ") + value;
  }
  // The counter runs from 2 to 100001, which makes 100,000 copies in one statement. With the model
  // that is 100,001 open invoices, all of 10.00.
  conn.execute("INSERT INTO invoices (" + columns +
                   ") WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < "
                   "100001) SELECT " +
                   values + " FROM n, (SELECT * FROM invoices WHERE id = ?)",
               {model});
  // The service reads through another connection, which sees the rows just after the commit.
  conn.commit();
  // The latest date puts this invoice at the end of the order, behind all the others.
  const int64_t last = invoice({.total = 10.0, .number = "100002", .issue = "2026-12-31"});
  const std::string reference = utils::invoice_payment_reference("A-100002");
  // Asks for a page of one invoice. The page limits what is listed and not what is searched, so
  // the proposal names an invoice that is not on it.
  const json result = service_->preview(
      write("s.n43", statement(std::vector<Credit>{{1000, "261231", "PAGO " + reference}})),
      OpenInvoicePage{.offset = 0, .limit = 1});
  ASSERT_TRUE(result["ok"]) << result.dump();
  EXPECT_EQ(result["invoice_count"], 100002);
  EXPECT_EQ(result["invoices"].size(), 1u);
  EXPECT_EQ(result["credits"][0]["kind"], "reference");
  EXPECT_EQ(result["credits"][0]["proposal"]["invoice_id"], last);
  // The reference alone tells this invoice from the others owing 10.00, and the amount fits
  // exactly, so it comes ticked.
  EXPECT_EQ(result["credits"][0]["checked"], true);
}

}  // namespace
}  // namespace qv::services
