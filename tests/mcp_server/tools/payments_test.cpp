// The payment tools over the real bridge: the ledger paged with the outstanding total of every
// match, payments recorded only for a positive amount and a whole id (read back by sqlite3),
// and the refusals of a mirrored document, the token's role and the window's user.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/refusal_words.h"
#include "mcp_server/tools/finance_tool_fixture.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"
#include "utils/datetime.h"
#include "utils/timezone.h"

namespace qv::mcp::tools::testing {
namespace {

// Each test seeds documents with the fixture, calls a tool, then checks the JSON answer or reads
// the payments table back with SQL. The SQL reads matter for refusals, because an error answer
// alone would not prove that nothing was written.
class PaymentTools : public FinanceToolTest {
 protected:
  // Wraps the arguments object in a one-element list, since call takes a list of arguments,
  // whereas run takes the bare object. The answer is returned unchecked, so callers must assert on
  // "ok".
  json pay(int64_t id, double amount) {
    return call("record_payment",
                {{{"source_type", "spending"}, {"source_id", id}, {"amount", amount}}});
  }
};

TEST_F(PaymentTools, TheLedgerIsPagedWithTheOutstandingOfEveryMatch) {
  // Both dates are far from the present, so whether a document is late does not depend on the day
  // the test runs.
  const char* past = "2020-01-31";
  const char* future = "2999-12-31";
  spending({{"invoice_number", "LATE"}, {"issue_date", "2020-01-05"}, {"due_date", past}}, 100);
  const int64_t part =
      spending({{"invoice_number", "PART"}, {"issue_date", "2020-01-04"}, {"due_date", past}}, 50);
  spending({{"invoice_number", "OPEN"}, {"issue_date", "2020-01-03"}, {"due_date", future}}, 30);
  const int64_t paid = spending(
      {{"invoice_number", "PAID"}, {"issue_date", "2020-01-02"}, {"due_date", future}}, 10);
  // A credit note carries a negative total, so it lowers the outstanding sum instead of adding to
  // it.
  spending({{"invoice_number", "CREDIT"},
            {"issue_date", "2020-01-01"},
            {"due_date", future},
            {"doc_type", "credit_note"}},
           -5);
  // These payments must succeed before the ledger is read: they leave PART owing 50 - 20 = 30 and
  // PAID owing 0.
  ASSERT_EQ(pay(part, 20)["ok"], true);
  ASSERT_EQ(pay(paid, 10)["ok"], true);
  struct Case {
    json args;
    std::vector<std::string> numbers;
    int total;
    double outstanding_total;
  };
  // With no filter the sum is 100 + 30 + 30 + 0 - 5 = 155, and it stays 155 when limit and offset
  // shrink the page, even to no rows. Rows are expected newest issue date first, so offset 1 lands
  // on PART. The date_to bound is inclusive: PAID, issued on that very day, is still listed.
  const std::vector<Case> cases = {
      {json::object(), {"LATE", "PART", "OPEN", "PAID", "CREDIT"}, 5, 155.0},
      {{{"limit", 0}}, {}, 5, 155.0},
      {{{"limit", 1}, {"offset", 1}}, {"PART"}, 5, 155.0},
      // A partly paid late document is partial, not overdue.
      {{{"status", "overdue"}}, {"LATE"}, 1, 100.0},
      {{{"status", "partial"}}, {"PART"}, 1, 30.0},
      {{{"direction", "in"}}, {}, 0, 0.0},
      {{{"direction", "out"}, {"date_to", "2020-01-02"}}, {"PAID", "CREDIT"}, 2, -5.0},
  };
  for (const Case& c : cases) {
    const json page = run("get_receivables", c.args);
    ASSERT_EQ(page["ok"], true) << page;
    EXPECT_EQ(column(page, "number"), c.numbers) << c.args;
    EXPECT_EQ(page["total"], c.total) << c.args;
    EXPECT_EQ(page["outstanding_total"], c.outstanding_total) << c.args;
  }
}

TEST_F(PaymentTools, TheLedgerShowsOnlyTheActiveIssuersDocuments) {
  for (const auto& [name, nif] :
       {std::pair{"Emisora S.L.", "B12345674"}, std::pair{"Segunda S.L.", "B87654323"}}) {
    services::get_issuer_repository().add({{"name", name},
                                           {"nif", nif},
                                           {"address", "Calle Mayor 1"},
                                           {"postal_code", "28001"},
                                           {"town", "Madrid"},
                                           {"province", "Madrid"}});
  }
  ASSERT_EQ(call("set_active_issuer", json::array({"B12345674"}))["ok"], true);
  auto& store = api->storage_service();
  for (const char* issuer : {"B12345674", "B87654323"}) {
    models::Invoice invoice = services::testing::make_invoice(
        {.series = std::string("S") + issuer, .number = "1", .issuer_nif = issuer});
    // The last hash is looked up per issuer and environment just before saving, so each invoice
    // follows its own issuer's chain.
    const auto head = store.get_last_invoice_hash(issuer, invoice.environment);
    store.save_invoice(invoice, std::string("F00D") + issuer, head.hash_value);
  }
  // Insertion order matters here: the other issuer's invoice was saved second, so its id matches
  // that of SHARED, the second spending. A lookup that confused the two tables would let Q-THEIRS
  // through.
  spending({{"invoice_number", "OWN"}, {"issuer_nif", "B12345674"}});
  spending({{"invoice_number", "SHARED"}});
  spending({{"invoice_number", "THEIRS"}, {"issuer_nif", "B87654323"}});
  // Quotes holding card money as their customer's credit: one that became the other issuer's
  // invoice (its id that of an own spending), one that became the active issuer's, one that
  // became none yet.
  for (const auto& [number, issuer] : {std::pair{"Q-THEIRS", "B87654323"},
                                       std::pair{"Q-OWN", "B12345674"}, std::pair{"Q-FREE", ""}}) {
    // For Q-FREE the empty issuer matches neither invoice saved above, so the subquery yields NULL
    // and the quote stays linked to no invoice.
    sql("INSERT INTO budgets (budget_number, issue_date, items_json, subtotal, iva_total, "
        "total_amount, customer_nif, initial_invoice_id) VALUES (?, '2020-01-01', '[]', 100, 0, "
        "100, '12345678Z', (SELECT id FROM invoices WHERE issuer_nif = ?))",
        {number, issuer});
    // The budget row must already exist, because the payment finds its source_id by the quote's
    // number.
    sql("INSERT INTO payments (source_type, source_id, direction, amount, reference) VALUES "
        "('budget', (SELECT id FROM budgets WHERE budget_number = ?), 'in', 40, 'pi')",
        {number});
  }
  const json page = run("get_receivables", {{"limit", 100}});
  ASSERT_EQ(page["ok"], true) << page;
  std::vector<std::string> numbers = column(page, "number");
  // Only membership is tested here, so the names are sorted and the expected list must be kept in
  // the same byte order. SHARED was given no issuer and still belongs in the active issuer's
  // ledger.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"OWN", "Q-FREE", "Q-OWN", "SB12345674-1", "SHARED"}))
      << page;
  // What the customer owes net: its invoice of 121.12 less the credit its own quotes hold.
  const json customer = run("get_receivables", {{"nif", "12345678Z"}, {"direction", "in"}});
  // Q-OWN and Q-FREE hold 40 each, so 121.12 - 80 = 41.12. Counting Q-THEIRS as well would give
  // 1.12.
  EXPECT_EQ(customer["outstanding_total"], 41.12) << customer;
}

TEST_F(PaymentTools, APaymentIsRecordedOnlyForAPositiveAmountAndAWholeId) {
  const int64_t id = spending();
  const std::string hint =
      "amount must be positive. Refunds are recorded by the user in Quorvanta.";
  struct Case {
    json amount;  // null: not passed
    // True for amounts that read as a number but are zero or negative; false for those that are
    // unreadable, out of bounds or left out.
    bool hinted;
  };
  // The amount is read as every outside number is: "inf" and a boolean are no amount (true was
  // once read as 1.00), nor is a number beyond the bounds.
  const std::vector<Case> refused = {
      {0, true},        {-5, true},       {"-0.01", true},  {"inf", false},
      {"12,50", false}, {"doce", false},  {nullptr, false}, {true, false},
      {"1e309", false}, {"1e+-5", false}, {1e12, false},
  };
  for (const Case& c : refused) {
    json args = {{"source_type", "spending"}, {"source_id", id}};
    // Leaving the key out tests a missing amount rather than an explicit null.
    if (!c.amount.is_null()) args["amount"] = c.amount;
    json expected = {{"ok", false}, {"reason", "validation_failed"}, {"errors", {"amount"}}};
    // Without a hint of its own the refusal gets the dispatcher's.
    expected["hint"] = c.hinted ? hint : "Fix the fields listed in 'errors' and call again.";
    // The whole answer is compared, so an extra key or a changed hint fails the test too.
    EXPECT_EQ(run("record_payment", args), config::worded_refusal(expected, "es")) << c.amount;
  }
  // A fraction in text, a null, and 2^64, which is one more than the largest unsigned 64-bit
  // integer.
  for (const json& source_id : {json("12.5"), json(nullptr), json::parse("18446744073709551616")}) {
    const json answer = run("record_payment",
                            {{"source_type", "spending"}, {"source_id", source_id}, {"amount", 5}});
    EXPECT_EQ(answer["reason"], "exception") << source_id;
  }
  // Besides proving that the refused calls wrote nothing, the empty table lets the query below
  // expect exactly one row.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM payments"), "0");

  // The id and amount are passed as text this time, and both are accepted. No date is given, so
  // the local current day is expected.
  const json recorded = run("record_payment", {{"source_type", "spending"},
                                               {"source_id", std::to_string(id)},
                                               {"amount", "12.50"},
                                               {"method", "bizum"}});
  ASSERT_EQ(recorded["ok"], true) << recorded;
  const std::string today = utils::format_iso_date(utils::date_of(utils::now_local()));
  EXPECT_EQ(sqlite("SELECT source_id, amount, payment_date, method FROM payments"),
            std::to_string(id) + "|12.5|" + today + "|bizum");
}

TEST_F(PaymentTools, MirroredDocumentsTheTokensRoleAndTheWindowUserRefuse) {
  const int64_t id = spending();
  // These arguments are otherwise valid, so no refusal below can come from the amount or the id.
  const json args = {{"source_type", "spending"}, {"source_id", id}, {"amount", 5}};
  mirror("spendings", id);
  const json mirrored = run("record_payment", args);
  EXPECT_EQ(mirrored["reason"], "mirrored");
  EXPECT_TRUE(mirrored.contains("hint"));

  // The document is still mirrored, yet the reason is now "forbidden": the role is judged before
  // the document's state.
  const json role = run("record_payment", args, token("viewer"));
  EXPECT_EQ(role["reason"], "forbidden");
  EXPECT_EQ(role["permission"], "finance_manage");
  EXPECT_EQ(run("get_receivables", json::object(), token("employee"))["reason"], "forbidden");

  open(user("vera", "viewer"));
  // The token says manager but the reported role is viewer, so the refusal comes from the window's
  // user, whom a stronger token does not raise.
  const json window_user = run("record_payment", args, token("manager"));
  EXPECT_EQ(window_user["reason"], "forbidden");
  EXPECT_EQ(window_user["role"], "viewer");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM payments"), "0");
}

}  // namespace
}  // namespace qv::mcp::tools::testing
