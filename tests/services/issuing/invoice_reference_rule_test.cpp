// An issued invoice's references name one invoice of one customer: a series is one counter
// whatever its case or width, a number that reads as another invoice's of the issuer is refused,
// a rectificative of an invoice the store does not hold reserves nothing, one by the number alone
// names the held invoice, and a rectificative issued to another customer than its invoice's
// (a corrected record's tax ID aside) is refused, whichever of the two comes first. Each beside
// its control.
#include <nlohmann/json.hpp>

#include "services/issuing/invoice_test_fixture.h"
#include "services/store/billing_rule.h"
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

// A series is one counter whatever its case, blanks or width: each issue in it takes the number
// the preview offered, spelled as the series is held. A number stored as it stands (a road that
// keeps another's number) that reads as another invoice's is refused naming it.
TEST_F(InvoiceReferenceRuleTest, ASeriesInAnotherCaseOrWidthIsOneCounter) {
  ASSERT_TRUE(issue_to(invoice_for(SPANISH_NIF, "PN"), CUSTOMER_NIF).success);
  int next = 1;
  for (const std::string series : {"pn", "P N", "\uFF30\uFF2E", "Pn", "P\u200bN", "PN"}) {
    SCOPED_TRACE(series);
    const StorageService::NextNumber offered =
        store_->get_next_invoice_number(2025, "F1", series, SPANISH_NIF);
    EXPECT_EQ(offered.series + "-" + offered.number, "PN-00000" + std::to_string(++next));
    const CreateInvoiceResult result =
        issue_to(invoice_for(SPANISH_NIF, series, {line(200.0)}), OTHER_CUSTOMER_NIF);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(row(last_id_)["full_invoice_number"], offered.series + "-" + offered.number);
  }
  Invoice kept = invoice_for(SPANISH_NIF, "pn", {line(200.0)});
  kept.invoice_number = "000001";
  try {
    store_->save_invoice(kept, "H-kept", "");
    ADD_FAILURE() << "a number reading as PN-000001 was stored";
  } catch (const billing_rule::BillingRefused& refused) {
    EXPECT_EQ(refused.reason(), "number_taken");
    EXPECT_THAT(refused.what(), HasSubstr("reads as the invoice PN-000001"));
  }
  kept.invoice_series = "PQ";
  EXPECT_GT(store_->save_invoice(kept, "H-kept-PQ", ""), 0);
  // Another issuer's series is its own counter.
  ASSERT_TRUE(issue_to(invoice_for(OTHER_NIF, "pn"), CUSTOMER_NIF).success);
  EXPECT_EQ(row(last_id_)["full_invoice_number"], "pn-000001");
}

// A rectificative naming an invoice the store does not hold reserves nothing: the series'
// counter skips the number it names, so every later issue in the series goes through whoever its
// customer; one naming a number the counter has not reached in a series the store numbers is
// refused, saying what the counter issues next. Beside each, the control: a number of a series
// the store does not number, and one already issued.
TEST_F(InvoiceReferenceRuleTest, ARectificativeOfANumberNotIssuedReservesNothing) {
  Invoice outside = rectificative_of("A");
  outside.original_invoice_number = "000002";
  ASSERT_TRUE(issue_to(outside, OTHER_CUSTOMER_NIF, "Cliente Dos SL").success);
  const std::vector<std::string> issued = {"A-000001", "A-000003", "A-000004", "A-000005"};
  for (const std::string& number : issued) {
    SCOPED_TRACE(number);
    const StorageService::NextNumber offered =
        store_->get_next_invoice_number(2025, "F1", "A", SPANISH_NIF);
    EXPECT_EQ(offered.series + "-" + offered.number, number);
    const CreateInvoiceResult result =
        issue_to(invoice_for(SPANISH_NIF, "A"), CUSTOMER_NIF, "Cliente Uno SA");
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(row(last_id_)["full_invoice_number"], number);
  }
  // Another rectificative of the same outside invoice names what the counter already skips.
  EXPECT_TRUE(issue_to(outside, OTHER_CUSTOMER_NIF, "Cliente Dos SL").success);

  struct Case {
    const char* series;
    const char* number;
    const char* refusal;  // "" when issued
  };
  const Case cases[] = {
      {"A", "000009", "A-000006"},
      {"a", "000006", "A-000006"},
      {"A", "000004", ""},  // issued: the invoice's own customer
      {"B", "000009", ""},  // a series the store does not number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.series) + "-" + c.number);
    Invoice rectificative = rectificative_of(c.series);
    rectificative.original_invoice_number = c.number;
    const int64_t before = count();
    const CreateInvoiceResult result = issue_to(rectificative, CUSTOMER_NIF, "Cliente Uno SA");
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(result.success) << result.message;
      continue;
    }
    EXPECT_FALSE(result.success);
    ASSERT_TRUE(result.rule_refusal);
    EXPECT_THAT(*result.rule_refusal,
                HasSubstr("has not issued yet (its next is " + std::string(c.refusal) + ")"));
    EXPECT_EQ(count(), before);
  }
}

// A reference typed as the number the detail shows beside its series names the invoice of that
// number, its bound held; held in two series it is refused as ambiguous, naming both. A number
// the store holds in no series is another program's invoice (the control).
TEST_F(InvoiceReferenceRuleTest, AReferenceByTheNumberAloneNamesTheHeldInvoice) {
  for (int n = 0; n < 4; ++n)
    ASSERT_TRUE(issue_to(invoice_for(SPANISH_NIF, "F"), CUSTOMER_NIF).success);
  struct Case {
    const char* number;
    double price;
    const char* refusal;  // the reason, "" when issued
    const char* names;    // the reference stored
  };
  const Case cases[] = {
      {"000004", -200.0, "past_zero", ""},
      {"000004", -50.0, "", "F-000004"},
      {"000099", -50.0, "", "000099"},
  };
  const auto rectify = [&](const Case& c) {
    Invoice rectificative = rectificative_of("");
    rectificative.original_invoice_series.clear();
    rectificative.original_invoice_number = c.number;
    rectificative.items = {line(c.price)};
    return issue_to(rectificative, CUSTOMER_NIF);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.number) + " " + std::to_string(c.price));
    const CreateInvoiceResult result = rectify(c);
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(result.success) << result.message;
      EXPECT_EQ(row(last_id_)["original_invoice_number"], c.names);
      continue;
    }
    EXPECT_FALSE(result.success);
    ASSERT_TRUE(result.rule_refusal);
    EXPECT_THAT(*result.rule_refusal, HasSubstr("F-000004"));
  }
  for (int n = 0; n < 4; ++n)
    ASSERT_TRUE(issue_to(invoice_for(SPANISH_NIF, "G"), CUSTOMER_NIF).success);
  const int64_t before = count();
  const CreateInvoiceResult ambiguous = rectify({"000004", -50.0, "", ""});
  EXPECT_FALSE(ambiguous.success);
  ASSERT_TRUE(ambiguous.rule_refusal);
  EXPECT_THAT(*ambiguous.rule_refusal, HasSubstr("F-000004"));
  EXPECT_THAT(*ambiguous.rule_refusal, HasSubstr("G-000004"));
  EXPECT_EQ(count(), before);
}

// A rectificative to the customer record that corrected its invoice's recipient's tax ID is the
// invoice's customer; to another customer it is refused (the control).
TEST_F(InvoiceReferenceRuleTest, ARectificativeToTheCorrectedRecipientIsTaken) {
  constexpr const char* CORRECTED_NIF = "11111111H";
  ASSERT_TRUE(issue_to(invoice_for(SPANISH_NIF, "A"), CUSTOMER_NIF, "Cliente Cuatro SL").success);
  store_->save_customer({.nif = CUSTOMER_NIF, .name = "Cliente Cuatro SL"});
  const CreateInvoiceResult before =
      issue_to(rectificative_of("A"), CORRECTED_NIF, "Cliente Cuatro SL");
  EXPECT_FALSE(before.success);
  store_->save_customer(
      {.nif = CORRECTED_NIF, .name = "Cliente Cuatro SL", .corrects = CUSTOMER_NIF});
  EXPECT_TRUE(issue_to(rectificative_of("A"), CORRECTED_NIF, "Cliente Cuatro SL").success);
  const CreateInvoiceResult other =
      issue_to(rectificative_of("A"), OTHER_CUSTOMER_NIF, "Cliente Cuatro SL");
  EXPECT_FALSE(other.success);
  ASSERT_TRUE(other.rule_refusal);
  EXPECT_THAT(*other.rule_refusal, HasSubstr(OTHER_CUSTOMER_NIF));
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
      // Ahead of its invoice, the rectificative links to the invoice stored later under the number
      // it names by a road that keeps its number (the counter skips it).
      CreateInvoiceResult checked = first;
      if (ahead) {
        Invoice kept = invoice;
        kept.invoice_number = "000001";
        kept.recipient.nif = OTHER_CUSTOMER_NIF;
        try {
          store_->save_invoice(kept, "H-ahead-" + name, "");
          checked = {true, "stored"};
        } catch (const billing_rule::BillingRefused& refused) {
          checked = {false, refused.what(), std::nullopt, std::string(refused.what())};
        }
      }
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
