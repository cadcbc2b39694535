// A stored invoice whose data another program made odd (no JSON, or JSON that is no object):
// the chain goes on from its columns when it is the newest record, and an annulment of it or a
// final conversion that reads it as its quote's deposit is refused with a plain reason, the
// store unchanged.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "services/sales/budget_test_fixture.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

using utils::sqlite::Connection;

// The first text fails to parse; the others are valid JSON of every kind that is not an object
// except a boolean. Their lengths must stay different, because one test builds its quote numbers
// from them.
const std::vector<std::string> ODD_DATA = {"not json {", "[1, 2]", "\"texto\"", "42", "null"};

// Adds direct access to the invoice and budget tables on top of BudgetTest, so the tests can spoil
// one row and compare whole tables before and after a call.
class OddStoredInvoice : public budget_test::BudgetTest {
 protected:
  // create_invoice fills in db_id on the invoice it is given. A failure is recorded and the id is
  // then normally 0, so callers that need the row should check it.
  int64_t issue(int64_t hundreds) {
    models::Invoice invoice = budget_test::plain_invoice(hundreds);
    const CreateInvoiceResult made =
        invoices_->create_invoice(invoice, models::SystemInfo{}, "es", false, false, false);
    EXPECT_TRUE(made.success) << made.message;
    return invoice.db_id.value_or(0);
  }
  // Overwrites just the JSON column. The number, hash and other columns stay as issued, and those
  // are what the chain and the error texts can still use.
  void make_odd(int64_t id, const std::string& data) {
    store_->with_connection([&](Connection& conn) {
      conn.execute("UPDATE invoices SET invoice_data = ? WHERE id = ?", {data, id});
    });
  }
  // A snapshot of every column, ordered by id so that two snapshots can be compared directly.
  json invoices() {
    return store_->with_connection([](Connection& conn) {
      return json(conn.execute("SELECT * FROM invoices ORDER BY id").rows);
    });
  }
  json budgets() {
    return store_->with_connection(
        [](Connection& conn) { return json(conn.execute("SELECT * FROM budgets").rows); });
  }
};

TEST_F(OddStoredInvoice, TheNextRecordChainsToAnOddNewestOneFromItsColumns) {
  // The rounds share one store, so odd records from earlier rounds stay further back in the chain
  // while new ones are added.
  for (const std::string& odd : ODD_DATA) {
    SCOPED_TRACE(odd);
    const int64_t head = issue(1);
    // Read before the data is spoiled, so the expected hash and number come from the invoice as it
    // was issued.
    const json row = invoice_row(head);
    make_odd(head, odd);
    const int64_t next = issue(2);
    ASSERT_NE(next, 0);
    const json chained = invoice_row(next);
    EXPECT_EQ(chained.value("previous_hash", ""), row.value("hash_value", ""));
    EXPECT_EQ(chained.value("previous_invoice_number", ""), row.value("full_invoice_number", ""));
    EXPECT_EQ(chained.value("previous_invoice_date", ""), "14-03-2026");
  }
}

TEST_F(OddStoredInvoice, AnAnnulmentOfOddDataIsRefusedPlainlyAndWritesNothing) {
  for (const std::string& odd : ODD_DATA) {
    SCOPED_TRACE(odd);
    const int64_t id = issue(1);
    issue(1);  // the newest record stays readable
    const std::string number = invoice_row(id).value("full_invoice_number", "");
    make_odd(id, odd);
    const json before = invoices();
    const json answer = invoices_->annul_invoice(id, models::SystemInfo{});
    // The default is true, so an answer without the field fails the check instead of passing as a
    // refusal.
    EXPECT_FALSE(answer.value("success", true));
    EXPECT_EQ(answer.value("error", ""),
              "The stored data of invoice " + number + " does not read as an invoice");
    EXPECT_EQ(invoices(), before);
  }
}

TEST_F(OddStoredInvoice, AFinalConversionOverAnOddDepositIsRefusedPlainlyAndWritesNothing) {
  for (const std::string& odd : ODD_DATA) {
    SCOPED_TRACE(odd);
    // The text's length keeps the quote numbers of the rounds apart: "42" gives Q2 and "null"
    // gives Q4.
    const int64_t budget = store_budget(
        budget_test::budget_of({budget_test::line(1000.0)}, 0.0, "Q" + std::to_string(odd.size())));
    const InvoiceIdAnswer deposit = service_->convert_to_invoice(
        budget, "initial", "F1", 30.0, std::nullopt, budget_test::spanish_issuer());
    ASSERT_TRUE(deposit.invoice_id) << deposit.message;
    // Puts a sound invoice at the head of the chain, so the refusal below comes from reading the
    // deposit and not from the newest record.
    issue(1);
    make_odd(*deposit.invoice_id, odd);
    const json stored = invoices();
    const json quotes = budgets();
    InvoiceIdAnswer final;
    // The refusal has to come back as an answer, not as an exception. The variable is declared
    // outside because the macro runs its statement in a block of its own.
    ASSERT_NO_THROW(final =
                        service_->convert_to_invoice(budget, "final", "F1", std::nullopt,
                                                     std::nullopt, budget_test::spanish_issuer()));
    EXPECT_FALSE(final.invoice_id);
    EXPECT_NE(final.message.find(" does not read as an invoice"), std::string::npos)
        << final.message;
    EXPECT_EQ(invoices(), stored);
    // The quote must not change either, so it is not left marked by a conversion that failed.
    EXPECT_EQ(budgets(), quotes);
  }
}

TEST_F(OddStoredInvoice, AReadOfOneOddRowNamesItAndAListLeavesItOut) {
  for (const std::string& odd : ODD_DATA) {
    SCOPED_TRACE(odd);
    const int64_t id = issue(1);
    const int64_t sound = issue(2);
    const json row = invoice_row(id);
    const std::string number = row.value("full_invoice_number", "");
    make_odd(id, odd);
    // get_last_accepted_invoice has to land on the odd row. Earlier rounds end with their rows set
    // to pending, so this is the one accepted invoice in the store.
    store_->with_connection([&](Connection& conn) {
      conn.execute("UPDATE invoices SET aeat_status = 'Correcto' WHERE id = ?", {id});
    });
    const json before = invoices();
    // Passes only if the read throws StoredInvoiceUnreadable with the invoice's number in the
    // text; any other exception type escapes and fails the test.
    const auto names_it = [&](const std::function<void()>& read) {
      try {
        read();
        ADD_FAILURE() << "read without an error";
      } catch (const StoredInvoiceUnreadable& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The stored data of invoice " + number + " does not read as an invoice");
      }
    };
    names_it([&] {
      store_->get_invoice_by_number(row.value("invoice_number", ""),
                                    row.value("invoice_series", ""), row.value("issuer_nif", ""));
    });
    names_it([&] { store_->get_invoice_by_hash(row.value("hash_value", "")); });
    names_it([&] { store_->get_last_accepted_invoice(""); });
    EXPECT_EQ(invoices(), before);
    // The sound invoice listed, the odd one left out.
    const auto lists = [&](const std::vector<json>& records) {
      std::vector<int64_t> ids;
      for (const json& record : records) ids.push_back(record.value("db_id", int64_t{0}));
      return std::count(ids.begin(), ids.end(), sound) == 1 &&
             std::count(ids.begin(), ids.end(), id) == 0;
    };
    // Five rounds of two invoices make at most 10 rows, so the limit of 50 never hides the sound
    // one.
    EXPECT_TRUE(lists(store_->get_all_invoices(50, 0)));
    store_->with_connection([&](Connection& conn) {
      // Both rows get the same status, so the odd one is left out because of its data and not
      // because a status filter skipped it.
      conn.execute("UPDATE invoices SET aeat_status = 'pending' WHERE id IN (?, ?)", {id, sound});
    });
    // A new snapshot is needed because the status change has made the earlier one out of date.
    const json pending = invoices();
    EXPECT_TRUE(lists(store_->get_pending_invoices()));
    EXPECT_TRUE(lists(store_->get_invoices_by_status("pending")));
    EXPECT_TRUE(lists(store_->get_pending_invoice_chain("")));
    // Leaving a row out of a list must not write to it, not even to its status.
    EXPECT_EQ(invoices(), pending);
  }
}

}  // namespace
}  // namespace qv::services
