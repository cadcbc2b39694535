// A conversion the store's billing rule refuses, in every mode and with a card payment waiting to
// be credited: it answers the rule's own words, stores and links nothing and credits nothing;
// once the rule lets it through, the same conversion stores, links and credits once.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "services/sales/budget_test_fixture.h"
#include "utils/sqlite_db.h"

namespace qv::services::budget_test {
namespace {

class ConversionRefusalTest : public BudgetTest {
 protected:
  int64_t stored_count() const {
    return store_->with_connection([](utils::sqlite::Connection& conn) {
      return conn.query_value("SELECT COUNT(*) FROM invoices").get<int64_t>();
    });
  }
  // A quote of 1,000.00 at 21 % (1,210.00), no withholding.
  int64_t quote(const std::string& number) {
    return store_budget(budget_of({line(1000.0)}, 0.0, number));
  }
  // Another program makes quote `other` name the invoice stored next and bounds it to a cent:
  // any invoice stored next bills it past its total.
  void trap(int64_t other) {
    store_->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute(
          "UPDATE budgets SET initial_invoice_id = (SELECT COALESCE(MAX(id), 0) + 1 FROM "
          "invoices), billing_ceiling = '0.01' WHERE id = ?",
          {other});
    });
  }
  void untrap(int64_t other) {
    store_->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute("UPDATE budgets SET initial_invoice_id = NULL WHERE id = ?", {other});
    });
  }
};

TEST_F(ConversionRefusalTest, ARefusedConversionAnswersTheRuleStoresLinksAndCreditsNothing) {
  service_->set_collection_service(collections_);
  struct Case {
    const char* mode;
    std::optional<double> pct;
    bool deposit_first;  // a deposit invoice of 40 % is issued first
    const char* would;   // what the trapped quote would bill
    const char* slot;    // the quote's link the conversion writes
  };
  const Case cases[] = {
      {"full", std::nullopt, false, "1210.00", "final_invoice_id"},
      {"initial", 40.0, false, "484.00", "initial_invoice_id"},
      {"final", std::nullopt, true, "726.00", "final_invoice_id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string label = std::string("R") + c.mode;
    const int64_t budget_id = quote(label);
    const int64_t other = quote(label + "-B");
    std::optional<int64_t> deposit;
    if (c.deposit_first) {
      deposit =
          service_
              ->convert_to_invoice(budget_id, "initial", "F1", 40.0, std::nullopt, spanish_issuer())
              .invoice_id;
      ASSERT_TRUE(deposit);
    }
    collections_->paid(budget_id, 100.0);
    const int applied = collections_->applied();
    trap(other);
    const int64_t before = stored_count();
    const InvoiceIdAnswer made = service_->convert_to_invoice(budget_id, c.mode, "F1", c.pct,
                                                              std::nullopt, spanish_issuer());
    expect_rule_words(made, label, c.would);
    EXPECT_EQ(stored_count(), before);
    EXPECT_EQ(collections_->applied(), applied);
    const json refused = store_->get_budget(budget_id);
    EXPECT_TRUE(refused[c.slot].is_null()) << refused.dump();
    if (deposit) {
      EXPECT_EQ(refused["initial_invoice_id"], *deposit) << refused.dump();
    }

    untrap(other);
    const InvoiceIdAnswer again = service_->convert_to_invoice(budget_id, c.mode, "F1", c.pct,
                                                               std::nullopt, spanish_issuer());
    ASSERT_TRUE(again.invoice_id) << again.message;
    EXPECT_EQ(store_->get_budget(budget_id)[c.slot], *again.invoice_id);
    EXPECT_EQ(collections_->applied(), applied + 1);
    EXPECT_EQ(stored_count(), before + 1);
  }
}

// A quote becomes an invoice, never an annulment record or a chain's seed: a conversion asked
// for such a type is refused and stores and links nothing.
TEST_F(ConversionRefusalTest, AConversionIntoNoInvoiceTypeIsRefused) {
  for (const char* type : {"ANUL", "SEED", "seed-2"}) {
    SCOPED_TRACE(type);
    const int64_t budget_id = quote(std::string("T") + type);
    const int64_t before = stored_count();
    const InvoiceIdAnswer made = service_->convert_to_invoice(budget_id, "full", type, std::nullopt,
                                                              std::nullopt, spanish_issuer());
    EXPECT_FALSE(made.invoice_id) << made.message;
    EXPECT_EQ(made.message, std::string("A quote cannot become a record of type ") + type);
    EXPECT_EQ(stored_count(), before);
    EXPECT_TRUE(store_->get_budget(budget_id)["final_invoice_id"].is_null());
  }
}

}  // namespace
}  // namespace qv::services::budget_test
