// An issued invoice's references name one invoice of one customer: a number that reads as
// another invoice's of the issuer is refused, and so is a rectificative issued to another
// customer than its invoice's, whichever of the two comes first. Each beside its control.
#include <nlohmann/json.hpp>

#include "services/issuing/invoice_test_fixture.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;

constexpr const char* OTHER_CUSTOMER_NIF = "87654321X";

class InvoiceReferenceRuleTest : public InvoiceTest {
 protected:
  void SetUp() override {
    InvoiceTest::SetUp();
    svc_ = service();
  }

  // Issues the invoice to the customer with that tax ID and name.
  CreateInvoiceResult issue_to(Invoice invoice, const std::string& nif,
                               const std::string& name = "Cliente Peñalara") {
    invoice.recipient.nif = nif;
    invoice.recipient.name = name;
    const CreateInvoiceResult result = svc_->create_invoice(invoice, models::SystemInfo{});
    last_id_ = invoice.db_id.value_or(0);
    return result;
  }

  // A rectificative by differences of -50.00 naming `series`-000001, as issued from outside.
  static Invoice rectificative_of(const std::string& series) {
    Invoice rectificative = invoice_for(SPANISH_NIF, "RD", {line(-50.0)});
    rectificative.invoice_type = "R1";
    rectificative.original_invoice_series = series;
    rectificative.original_invoice_number = "000001";
    rectificative.original_invoice_date = "2025-03-07";
    return rectificative;
  }

  int64_t count() const { return static_cast<int64_t>(rows().size()); }

  std::unique_ptr<InvoiceService> svc_;
  int64_t last_id_ = 0;
};

TEST_F(InvoiceReferenceRuleTest, ANumberThatReadsAsAnotherInvoiceIsRefusedNamingIt) {
  ASSERT_TRUE(issue_to(invoice_for(SPANISH_NIF, "PN"), CUSTOMER_NIF).success);
  // Case, blanks and width fold to one key; "PQ" is the control.
  for (const std::string series : {"pn", "P N", "\uFF30\uFF2E", "Pn"}) {
    SCOPED_TRACE(series);
    const int64_t before = count();
    const CreateInvoiceResult result =
        issue_to(invoice_for(SPANISH_NIF, series, {line(200.0)}), OTHER_CUSTOMER_NIF);
    EXPECT_FALSE(result.success);
    ASSERT_TRUE(result.rule_refusal);
    EXPECT_THAT(*result.rule_refusal, HasSubstr("reads as the invoice PN-000001"));
    EXPECT_EQ(count(), before);
  }
  EXPECT_TRUE(issue_to(invoice_for(SPANISH_NIF, "PQ", {line(200.0)}), OTHER_CUSTOMER_NIF).success);
  // Another issuer's numbers are its own.
  EXPECT_TRUE(issue_to(invoice_for(OTHER_NIF, "pn"), CUSTOMER_NIF).success);
}

TEST_F(InvoiceReferenceRuleTest, ARectificativeIsIssuedToItsInvoicesCustomerInEitherOrder) {
  struct Case {
    const char* what;
    const char* rectificative_nif;
    bool refused;
  };
  const Case cases[] = {
      {"another customer", CUSTOMER_NIF, true},
      {"the same customer", OTHER_CUSTOMER_NIF, false},
      {"the same tax ID in another case and with blanks", "87654321 x", false},
  };
  int series = 0;
  for (const Case& c : cases) {
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (ahead ? ", rectificative first" : ""));
      const std::string name = "S" + std::to_string(++series);
      const Invoice invoice = invoice_for(SPANISH_NIF, name);
      const Invoice rectificative = rectificative_of(name);
      if (!ahead) {
        ASSERT_TRUE(issue_to(invoice, OTHER_CUSTOMER_NIF).success);
      }
      const CreateInvoiceResult first = issue_to(rectificative, c.rectificative_nif);
      if (ahead) {
        ASSERT_TRUE(first.success) << first.message;
      }
      const int64_t rectificative_id = last_id_;
      const int64_t before = count();
      const CreateInvoiceResult checked = ahead ? issue_to(invoice, OTHER_CUSTOMER_NIF) : first;
      if (!c.refused) {
        EXPECT_TRUE(checked.success) << checked.message;
        continue;
      }
      EXPECT_FALSE(checked.success);
      ASSERT_TRUE(checked.rule_refusal);
      EXPECT_THAT(*checked.rule_refusal, HasSubstr("of " + name + "-000001 is issued to"));
      EXPECT_THAT(*checked.rule_refusal, HasSubstr(CUSTOMER_NIF));
      EXPECT_THAT(*checked.rule_refusal, HasSubstr(OTHER_CUSTOMER_NIF));
      if (ahead) {
        EXPECT_EQ(count(), before);
      } else {
        EXPECT_EQ(rectificative_id, 0);
      }
    }
  }
}

}  // namespace
}  // namespace qv::services::invoice_test
