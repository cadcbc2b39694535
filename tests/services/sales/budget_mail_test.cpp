#include <gtest/gtest.h>

#include "services/issuing/issuer_repository.h"
#include "services/mail/email_service.h"
#include "services/mail/smtp_stand_in.h"
#include "services/sales/budget_test_fixture.h"
#include "services/signing/signature_service.h"
#include "services/signing/test_certificates.h"
#include "support/source_paths.h"
#include "utils/sqlite_db.h"

namespace qv::services::budget_test {
namespace {

using smtp_testing::SmtpStandIn;

class BudgetMailTest : public BudgetTest {
 protected:
  void SetUp() override {
    BudgetTest::SetUp();
    qv::testing::CertSpec spec;
    spec.subject = {{"CN", "Ana Pérez - 12345678Z"}};
    cert_path_ = qv::testing::write_test_p12(root() / "signer.p12", "clave", spec).string();
    // The certificate is asked for through a callback that reads cert_path_ when it is called. It
    // captures the fixture, so the signer must not be used after the fixture is gone.
    signer_ = std::make_shared<SignatureService>(certificates_, [this] {
      return config::CertificatePair{cert_path_, "clave"};
    });
  }

  // Builds a service on the fixture's own store and documents, so rows written through service_
  // are seen here too. This one has the signer, which service_ lacks; a null email service stands
  // for mail that is not configured.
  BudgetService with(std::shared_ptr<EmailService> email) const {
    return BudgetService(store_, documents_, signer_, std::move(email), invoices_);
  }

  // A stored budget rendered by the service: its PDF bound to the row.
  int64_t rendered(models::Budget budget) {
    const int64_t id = store_budget(std::move(budget));
    // The budget is read back so that it carries its id, which generate_pdf needs to record the
    // path. EXPECT is used because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    const auto stored = service_->get_budget(id);
    EXPECT_TRUE(stored && service_->generate_pdf(*stored).path);
    return id;
  }
  // Writes the column directly, so a test can plant a path that the service would not have chosen.
  void set_pdf(int64_t id, const std::string& path) {
    store_->with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute("UPDATE budgets SET pdf_path = ? WHERE id = ?", {path, id});
    });
  }
  // Works only once a path is recorded: on a null column the conversion to a string throws.
  fs::path stored_pdf(int64_t id) const {
    return store_->get_budget(id)["pdf_path"].get<std::string>();
  }

  std::shared_ptr<EmailService> mailer(const SmtpStandIn& server) const {
    return smtp_testing::sender_for(server);
  }

  CertificateService certificates_;
  std::string cert_path_;
  std::shared_ptr<SignatureService> signer_;
};

TEST_F(BudgetMailTest, SigningWritesASignedTwinAndKeepsTheStatus) {
  const BudgetService service = with(nullptr);
  // Budget 1 does not exist yet, so this answer also shows that the missing signer is reported
  // before the budget is looked up.
  EXPECT_EQ(service_->sign_budget_pdf(1).message, "Signature service not configured");
  EXPECT_EQ(service.sign_budget_pdf(1).message, "Budget not found");
  const int64_t id = store_budget(budget_of());
  EXPECT_EQ(service.sign_budget_pdf(id).message, "Budget PDF not generated yet");
  // A stored path outside the budgets folder is never signed: the quote's own PDF is rendered
  // into the folder and signed instead, the file outside left as it was.
  const fs::path elsewhere = root() / "elsewhere.pdf";
  fs::copy_file(fs::path(qv::testing::fixture_dir()) / "invoice" / "one_page.pdf", elsewhere);
  const std::string outside_bytes = qv::testing::read_file(elsewhere);
  set_pdf(id, elsewhere.string());
  const PathAnswer own_signed = service.sign_budget_pdf(id);
  ASSERT_TRUE(own_signed.path) << own_signed.message;
  EXPECT_EQ(fs::path(*own_signed.path).parent_path(), service.budgets_dir());
  EXPECT_EQ(qv::testing::read_file(elsewhere), outside_bytes);
  EXPECT_EQ(stored_pdf(id).parent_path(), service.budgets_dir());

  // The number holds ".pdf" in the middle of the name. Replacing the first match would spoil it;
  // the signed name must change at its end alone.
  const int64_t sent = rendered(budget_of({line(5.0)}, 0.0, "a.pdf_b"));
  // A status other than the initial draft, so that a reset by the signing would show.
  store_->update_budget_status(sent, "sent");
  const PathAnswer signed_pdf = service.sign_budget_pdf(sent);
  ASSERT_TRUE(signed_pdf.path) << signed_pdf.message;
  EXPECT_EQ(fs::path(*signed_pdf.path).filename(),
            "presupuesto_PRES-2026-a.pdf_b_signed.pdf");  // the suffix only
  // A second opinion from an outside tool, with its error output joined in for the failure text.
  // The second phrase it must print means that the signature covers the whole file, not just a
  // part.
  const std::string check =
      qv::testing::run_command("pdfsig '" + *signed_pdf.path + "' 2>&1").output;
  EXPECT_NE(check.find("Signature is Valid."), std::string::npos) << check;
  EXPECT_NE(check.find("Total document signed"), std::string::npos) << check;
  const json listing = signer_->verify_signature(*signed_pdf.path);
  EXPECT_EQ(listing["signatures"][0]["reason"], "Firma de presupuesto");
  EXPECT_EQ(listing["signatures"][0]["location"], "Spain");
  const json row = store_->get_budget(sent);
  EXPECT_EQ(row["status"], "sent");
  EXPECT_EQ(row["signed_pdf_path"], *signed_pdf.path);
}

TEST_F(BudgetMailTest, TheMailCarriesTheLanguagesTextAndThePayLineInTheIssuersCurrency) {
  // The country of this issuer is what turns the amount in the pay line into pounds; the other
  // mail test, which adds no such issuer, expects euros.
  ASSERT_TRUE(get_issuer_repository()
                  .add({{"nif", "GBGD001"},
                        {"name", "UK Ltd"},
                        {"address", "1 High St"},
                        {"country_code", "GBR"}})
                  .ok);
  SmtpStandIn server("starttls");
  ASSERT_GT(server.port(), 0);
  const BudgetService service = with(mailer(server));

  models::Budget proforma = budget_of();
  proforma.doc_kind = "proforma";
  // The braces look like a placeholder of the mail texts. They must arrive as written, so a value
  // already filled in may not be searched for placeholders again.
  proforma.customer_name = "Ana {number}";
  proforma.stripe_link_id = "plink_1";
  proforma.stripe_link_url = "https://buy.stripe.com/test_1";
  proforma.stripe_link_percent = 30;
  proforma.stripe_link_amount = 318.0;
  // Starts as approved so that the change to sent after the mail can be seen.
  proforma.status = "approved";
  const int64_t id = rendered(proforma);
  // Signed before sending, as the mail attaches the signed file once the row names one.
  ASSERT_TRUE(service.sign_budget_pdf(id).path);

  const SendAnswer sent = service.send_budget_email(id, "cliente@example.org", "de");
  ASSERT_TRUE(sent.sent) << sent.message;
  EXPECT_EQ(sent.message, "Email sent to cliente@example.org");
  EXPECT_EQ(store_->get_budget(id)["status"], "sent");
  const json mail = smtp_testing::parse_with_python(server.spool() / "1.eml");
  EXPECT_EQ(mail["subject"], "Proformarechnung 0000012");
  ASSERT_EQ(mail["parts"].size(), 2u);
  EXPECT_EQ(mail["parts"][0]["payload"],
            "Guten Tag Ana {number},\n\nim Anhang erhalten Sie die Proformarechnung 0000012.\n\n"
            "Sie können die Anzahlung (£318.00) hier per Karte bezahlen:\n"
            "https://buy.stripe.com/test_1\n\nMit freundlichen Grüßen");
  EXPECT_EQ(mail["parts"][1]["filename"], "proforma_PRES-2026-0000012_signed.pdf");

  // Without its signed file the mail is refused, even with the unsigned one in place.
  fs::remove(service.budgets_dir() / "proforma_PRES-2026-0000012_signed.pdf");
  EXPECT_EQ(service.send_budget_email(id, "cliente@example.org").message,
            "Signed budget PDF not available");
}

TEST_F(BudgetMailTest, BodiesWithoutAPayLineAndRefusals) {
  SmtpStandIn server("starttls");
  const BudgetService service = with(mailer(server));
  // As with signing, the missing service is reported first, before budget 1 is looked up.
  EXPECT_EQ(with(nullptr).send_budget_email(1, "a@example.org").message,
            "Email service not configured");
  EXPECT_EQ(service.send_budget_email(99, "a@example.org").message, "Budget not found");
  models::Budget stale = budget_of();
  stale.stripe_link_id = "plink_1";
  // The budget comes to 1060.00, which 5.00 does not match, so the body below has no pay line,
  // though the mail itself still goes out.
  stale.stripe_link_amount = 5.0;  // the total changed since
  const int64_t id = rendered(stale);
  EXPECT_EQ(service.send_budget_email(id, "").message, "Recipient email is required");
  // A refused mail must not mark the budget as sent.
  EXPECT_EQ(store_->get_budget(id)["status"], "draft");

  // There are no mail texts for this language, so subject and body fall back to Spanish.
  ASSERT_TRUE(service.send_budget_email(id, "a@example.org", "nl").sent);
  const json mail = smtp_testing::parse_with_python(server.spool() / "1.eml");
  EXPECT_EQ(mail["subject"], "Presupuesto 0000012");
  EXPECT_EQ(mail["parts"][0]["payload"],
            "Estimado/a Cliente Peñalara,\n\nAdjunto encontrará el presupuesto 0000012.\n\n"
            "Un saludo.");
  // This budget was never signed, so the plain PDF is attached. That differs from the case above,
  // where a signed file was recorded but gone.
  EXPECT_EQ(mail["parts"][1]["filename"], "presupuesto_PRES-2026-0000012.pdf");

  // With no percentage set, the link is for the full 1060.00 and the text speaks of paying the
  // quote, not a deposit.
  models::Budget whole = budget_of();
  whole.stripe_link_id = "plink_2";
  whole.stripe_link_url = "https://buy.stripe.com/2";
  whole.stripe_link_amount = 1060.0;
  EXPECT_EQ(BudgetService::email_pay_line(whole, "en"),
            "You can pay the quote (1060.00 €) by card here:\nhttps://buy.stripe.com/2");
  // Once paid, the line is dropped even though the link still matches the total, so the customer
  // is not asked to pay twice.
  whole.stripe_paid_at = "2026-01-01T00:00:00";
  EXPECT_EQ(BudgetService::email_pay_line(whole, "en"), "");
}

}  // namespace
}  // namespace qv::services::budget_test
