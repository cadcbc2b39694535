// An issued invoice's references name one invoice of one customer: a number that reads as
// another invoice's of the issuer is refused, and so is a rectificative issued to another
// customer than its invoice's, whichever of the two comes first. Each beside its control.
#include <nlohmann/json.hpp>

#include "services/issuing/invoice_test_fixture.h"
#include "utils/unicode_text.h"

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

// An invoice's recipient corrected to another customer while a rectificative issued to its
// customer stands below it would leave the chain on two customers: refused naming both, the
// invoice left as it was. The same tax ID in another case is the same customer;
// a rectificative the agency rejected too is corrected after its invoice, and one annulled
// stands no more.
TEST_F(InvoiceReferenceRuleTest, AnInvoicesRecipientIsNotCorrectedAwayFromItsRectificatives) {
  set_mode("preproduction");
  svc_ = service();
  struct Case {
    const char* what;
    const char* corrected_nif;
    const char* below;  // what became of the rectificative: "standing", "rejected", "annulled"
    bool refused;
  };
  const Case cases[] = {
      {"another customer", OTHER_CUSTOMER_NIF, "standing", true},
      {"the same tax ID in lower case", "12345678z", "standing", false},
      {"another customer, the rectificative rejected too", OTHER_CUSTOMER_NIF, "rejected", false},
      {"another customer, the rectificative annulled", OTHER_CUSTOMER_NIF, "annulled", false},
  };
  int series = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "C" + std::to_string(++series);
    ASSERT_TRUE(issue_to(invoice_for(SPANISH_NIF, name), CUSTOMER_NIF).success);
    const int64_t invoice_id = last_id_;
    ASSERT_TRUE(issue_to(rectificative_of(name), CUSTOMER_NIF).success);
    const int64_t rectificative_id = last_id_;
    if (std::string(c.below) == "rejected") {
      store_->update_aeat_status(rectificative_id, "Rechazado: 1100");
    } else if (std::string(c.below) == "annulled") {
      ASSERT_EQ(svc_->annul_invoice(rectificative_id, {})["success"], true);
    }
    store_->update_aeat_status(invoice_id, "Rechazado: 1100");
    const json changes = {{"recipient", {{"nif", c.corrected_nif}}}};
    const CorrectionResult corrected = svc_->correct_rejected_invoice(invoice_id, changes, {});
    if (!c.refused) {
      ASSERT_TRUE(corrected.ok) << corrected.message;
      EXPECT_EQ(utils::upper(row(invoice_id)["recipient"].value("nif", "")),
                utils::upper(c.corrected_nif));
      if (std::string(c.below) == "rejected") {
        // The rejected rectificative follows its invoice to the customer it now names.
        EXPECT_TRUE(svc_->correct_rejected_invoice(rectificative_id, changes, {}).ok);
      }
      continue;
    }
    EXPECT_FALSE(corrected.ok);
    EXPECT_THAT(corrected.message, HasSubstr("of " + name + "-000001 is issued to"));
    EXPECT_THAT(corrected.message, HasSubstr(OTHER_CUSTOMER_NIF));
    EXPECT_EQ(row(invoice_id)["recipient"]["nif"], CUSTOMER_NIF);
    EXPECT_EQ(row(invoice_id)["aeat_status"], "Rechazado: 1100");
  }
}

}  // namespace
}  // namespace qv::services::invoice_test
