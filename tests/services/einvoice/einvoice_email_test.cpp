/*
 * Checks which e-invoice files go out with an invoice mail. attachments() takes an invoice and its
 * PDF path, writes the XML beside the PDF, signs it when a certificate is set, and returns the
 * paths for the mailer. A switch kept for each issuer, with a default by country, decides whether
 * this happens, and a customer can opt out. A file already there for the same invoice is sent
 * again unchanged, while one made for another invoice is set aside first. Tests judge the outcome
 * by the returned paths, the disk, the stored settings and the captured log.
 */
#include "services/einvoice/einvoice_email.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>

#include "config/secure_config.h"
#include "services/einvoice/ubl_service.h"
#include "services/einvoice/ubl_service_test_support.h"
#include "services/mail/email_service.h"
#include "services/mail/smtp_stand_in.h"
#include "services/signing/test_certificates.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/logging.h"

namespace qv::services::einvoice_email {
namespace {

namespace fs = std::filesystem;
using namespace ubl_testing;
using qv::testing::read_file;

// Gives each test a store with a German and a Spanish issuer, settings in its own data folder, and
// a log sink. No certificate is set, so a test that expects a signature has to call
// use_certificate() first.
class EinvoiceEmailTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the store and the settings below live in the folder it
    // prepares.
    IsolatedTest::SetUp();
    // Keeps a CERT_PASSWORD from the developer's environment out of the test, so that the password
    // can come only from the settings.
    no_env_password_ = std::make_unique<qv::testing::ScopedEnv>("CERT_PASSWORD", nullptr);
    settings_ = std::make_unique<config::SecureConfig>();
    config_ = settings_.get();
    store_ = std::make_unique<StorageService>((root() / "invoices.db").string());
    store_->save_issuer({.nif = "DE123456789", .name = "Muster GmbH", .country_code = "DEU"});
    // This issuer has no country code and is treated as Spanish.
    store_->save_issuer({.nif = "B12345678", .name = "Empresa Ejemplo, S.L."});
    // Holds the last 32 lines and drops older ones, so comparing line counts proves something only
    // while fewer than 32 have been logged.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    // Puts the level in front of the message, so that tests can tell a warning from an error.
    sink_->set_pattern("%l - %v");
    utils::get_logger("services.einvoice_email")->sinks().push_back(sink_);
    fs::create_directories(invoices_dir());
  }
  void TearDown() override {
    auto& sinks = utils::get_logger("services.einvoice_email")->sinks();
    // The logger outlives the test. A sink left on it would go on collecting lines from later
    // tests.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    // The store and the settings are released before the base tears down the folder they use.
    store_.reset();
    settings_.reset();
    no_env_password_.reset();
    IsolatedTest::TearDown();
  }

  fs::path invoices_dir() const { return root() / "invoices"; }
  std::string pdf(const std::string& name) const { return (invoices_dir() / name).string(); }

  // The issuer has to match the one saved in SetUp, since its country decides the default of the
  // switch. The number stays that of base_invoice(), which the test with two issuers relies on.
  static models::Invoice german_invoice() {
    models::Invoice invoice = base_invoice();
    invoice.issuer.name = "Muster GmbH";
    invoice.issuer.nif = "DE123456789";
    invoice.issuer.country_code = "DEU";
    return invoice;
  }

  void use_certificate() {
    const fs::path p12 = qv::testing::write_test_p12(root() / "signer.p12", "secreto");
    config_->set_certificate_path(p12.string());
    config_->set_certificate_password("secreto");
  }

  std::string log() {
    std::string text;
    for (const auto& line : sink_->last_formatted()) text += line + "\n";
    return text;
  }

  std::unique_ptr<config::SecureConfig> settings_;
  config::SecureConfig* config_ = nullptr;  // the settings of this test's data folder
  std::unique_ptr<StorageService> store_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::unique_ptr<qv::testing::ScopedEnv> no_env_password_;
};

TEST_F(EinvoiceEmailTest, SwitchDefaultsByCountryAndKeepsTheLastLevel) {
  // The tax id is trimmed and put in upper case before the lookup. The default is on for the
  // German issuer and off for the Spanish one; without a store the country is unknown and counts
  // as Spain.
  EXPECT_EQ(get_settings(" de123456789 ", store_.get(), config_).to_dict(),
            nlohmann::ordered_json({{"enabled", true}, {"last_profile", ""}}));
  EXPECT_FALSE(get_settings("DE123456789", nullptr, config_).enabled);  // no store: Spain
  EXPECT_FALSE(get_settings("B12345678", store_.get(), config_).enabled);

  config_->set("einvoice_email:DE123456789", true);  // not a map: counts as absent
  EXPECT_TRUE(get_settings("DE123456789", store_.get(), config_).enabled);

  EXPECT_TRUE(save_settings(" de123456789 ", false, config_, std::string("peppol")));
  EXPECT_EQ(config_->get("einvoice_email:DE123456789"),
            nlohmann::ordered_json({{"enabled", false}, {"last_profile", "peppol"}}));
  // Saving without a level must keep the "peppol" stored before and change only the switch.
  EXPECT_TRUE(save_settings("DE123456789", true));  // a new settings object, no level given
  // The save above went through another settings object, so config_ has to read the file again to
  // see it.
  config_->reload();
  const Settings settings = get_settings("de123456789", store_.get(), config_);
  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.last_profile, "peppol");
}

TEST_F(EinvoiceEmailTest, WrittenOnceBesideThePdfAndReused) {
  use_certificate();
  models::Invoice invoice = german_invoice();
  const std::string pdf_path = pdf("Factura_F2025-0001.pdf");
  // The first call does the work: it writes and signs the file, logs one line and stores the level
  // used. The XML comes first in the list and its signature second.
  const std::vector<std::string> first = attachments(invoice, pdf_path, store_.get(), config_);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(fs::path(first[0]).parent_path(), invoices_dir());
  EXPECT_EQ(first[1], first[0] + ".p7s");
  EXPECT_TRUE(cms_verifies(first[0], first[1]));
  const std::string profile = ubl_service::build_ubl(invoice).profile;
  EXPECT_NE(log().find("info - e-invoice " + first[0] + " written (" + profile + ")"),
            std::string::npos)
      << log();
  // Nothing was stored for this issuer before. The switch is saved as it took effect by default,
  // together with the level of the file just written.
  EXPECT_EQ(config_->get("einvoice_email:DE123456789"),
            nlohmann::ordered_json({{"enabled", true}, {"last_profile", profile}}));

  const std::string bytes = read_file(first[0]);
  // The time is noted as well as the bytes, because a file written again with the same content
  // would pass a comparison of bytes alone.
  const auto mtime = fs::last_write_time(first[0]);
  const std::size_t lines_logged = sink_->last_formatted().size();
  // The file that was sent stays the legal copy: neither the customer's buyer reference nor
  // the note names the invoice.
  store_->save_customer(
      {.nif = "A87654321", .name = "Cliente Ñandú S.A.", .buyer_reference = "PO-7"});
  invoice.description = "Otra nota";
  EXPECT_EQ(attachments(invoice, pdf_path, store_.get(), config_), first);
  EXPECT_EQ(read_file(first[0]), bytes);
  EXPECT_EQ(fs::last_write_time(first[0]), mtime);
  // Reuse is silent, so a repeated mail does not report a second writing.
  EXPECT_EQ(sink_->last_formatted().size(), lines_logged);

  // With the XML in place a lost signature is not made again, although a certificate is set; the
  // mail then carries the XML alone.
  fs::remove(first[1]);
  EXPECT_EQ(attachments(invoice, pdf_path, store_.get(), config_),
            std::vector<std::string>{first[0]});
  EXPECT_FALSE(fs::exists(first[1]));
}

TEST_F(EinvoiceEmailTest, AFileUnderTheNameMadeForAnotherInvoiceIsKeptAsideAndMadeAgain) {
  use_certificate();
  const models::Invoice invoice = german_invoice();
  struct Case {
    const char* name;
    std::function<void(models::Invoice&)> other;  // the invoice the file found was made for
  };
  // The first three cases differ from the invoice in customer, total or date, so any one of these
  // marks a file as not its own. The last has no function and puts plain text in the file instead,
  // which no invoice can match.
  const std::vector<Case> cases = {
      {"another customer",
       [](models::Invoice& other) {
         models::RecipientFields fields;
         fields.name = "Otro Cliente S.L.";
         fields.nif = "B87654321";
         other.recipient = models::Recipient(fields);
       }},
      {"another total", [](models::Invoice& other) { other.items[0].unit_price = 999; }},
      {"another date",
       [](models::Invoice& other) {
         other.issue_date = utils::DateTime{2025, 3, 2, 10, 30};
       }},
      {"no e-invoice", nullptr},
  };
  const std::string pdf_path = pdf("Factura_F2025-0001.pdf");
  // The name depends on issuer and number, which the changed copies keep, so both invoices lead to
  // the same path.
  const std::string path = xml_path_for(invoice, pdf_path);
  const std::string customer = "string(//cac:AccountingCustomerParty//cac:PartyName/cbc:Name)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty folder, or the files set aside in one pass would still be there in the
    // next.
    fs::remove_all(invoices_dir());
    fs::create_directories(invoices_dir());
    if (c.other) {
      models::Invoice other = invoice;
      c.other(other);
      ASSERT_FALSE(ubl_service::write_invoice(other, path).signature_path.empty());
    } else {
      qv::testing::write_file(path, "not a document");
    }
    // Read before attachments() runs, since afterwards the path holds the new file and the old
    // content is found only under the .not_own name.
    const std::string found = read_file(path);
    const bool signed_found = fs::exists(path + ".p7s");
    const std::string found_signature = signed_found ? read_file(path + ".p7s") : "";

    const std::vector<std::string> files = attachments(invoice, pdf_path, store_.get(), config_);
    ASSERT_EQ(files, (std::vector<std::string>{path, path + ".p7s"}));
    // The new file has to equal a fresh build of this invoice, which shows that nothing of the
    // found one was carried over.
    EXPECT_EQ(read_file(path), ubl_service::build_ubl(invoice).xml);
    EXPECT_EQ(UblXml(read_file(path)).eval(customer), "Cliente Ñandú S.A.");
    EXPECT_TRUE(cms_verifies(files[0], files[1]));
    EXPECT_EQ(read_file(path + ".not_own"), found);
    // The old signature moves along with its XML, or it would lie beside a document it does not
    // sign. Where none was found, none may appear.
    EXPECT_EQ(fs::exists(path + ".p7s.not_own"), signed_found);
    if (signed_found) {
      EXPECT_EQ(read_file(path + ".p7s.not_own"), found_signature);
    }
    EXPECT_NE(log().find("e-invoice file " + path + " was made for another invoice"),
              std::string::npos)
        << log();
  }
}

TEST_F(EinvoiceEmailTest, TwoIssuersWithEqualNumbersNeverShareAFile) {
  // The switch is off by default for a Spanish issuer, so without this the second call would
  // return nothing.
  save_settings("B12345678", true, config_);
  const models::Invoice german = german_invoice();
  const models::Invoice spanish = base_invoice();  // the same number, F2025-0001
  const std::string pdf_path = pdf("Factura_F2025-0001.pdf");
  EXPECT_NE(xml_path_for(german, pdf_path), xml_path_for(spanish, pdf_path));
  const auto german_files = attachments(german, pdf_path, store_.get(), config_);
  const auto spanish_files = attachments(spanish, pdf_path, store_.get(), config_);
  // One file each, because no certificate is set and so there is no signature.
  ASSERT_EQ(german_files.size(), 1u);
  ASSERT_EQ(spanish_files.size(), 1u);
  const std::string seller = "string(//cac:AccountingSupplierParty//cac:PartyName/cbc:Name)";
  EXPECT_EQ(UblXml(read_file(german_files[0])).eval(seller), "Muster GmbH");
  EXPECT_EQ(UblXml(read_file(spanish_files[0])).eval(seller), "Empresa Ejemplo, S.L.");
  // The name follows the number and the issuer, not the PDF's own name.
  EXPECT_EQ(xml_path_for(german, pdf("other.pdf")), german_files[0]);
}

TEST_F(EinvoiceEmailTest, CustomerOptOutAndBuyerReference) {
  store_->save_customer(
      {.nif = "A87654321", .name = "Cliente Ñandú S.A.", .buyer_reference = " 04011000-12345-39 "});
  const std::string pdf_path = pdf("Factura_F2025-0001.pdf");
  const auto files = attachments(german_invoice(), pdf_path, store_.get(), config_);
  ASSERT_EQ(files.size(), 1u);
  // The reference comes from the stored customer, not from the invoice, and loses the spaces
  // around it.
  EXPECT_EQ(UblXml(read_file(files[0])).eval("string(//cbc:BuyerReference)"), "04011000-12345-39");

  models::Invoice keyless = german_invoice();
  // A new number gives a new path, so the file written above cannot be mistaken for one of this
  // invoice.
  keyless.invoice_number = "0002";
  keyless.recipient.nif = "";
  keyless.recipient.name = "Sin NIF";
  // A customer without a tax id is found by name, and the opt-out has to work for it too.
  store_->save_customer({.name = "Sin NIF", .ubl_opt_out = true});
  const std::size_t lines_logged = sink_->last_formatted().size();
  EXPECT_TRUE(attachments(keyless, pdf_path, store_.get(), config_).empty());
  EXPECT_FALSE(fs::exists(xml_path_for(keyless, pdf_path)));
  // An opt-out is a choice and not a problem, so it leaves no line in the log.
  EXPECT_EQ(sink_->last_formatted().size(), lines_logged);
}

// In each case here the result is an empty list and not an exception, so the mail can still go out
// with its PDF.
TEST_F(EinvoiceEmailTest, NothingAttachedLeavesTheMailItsPdf) {
  const std::string pdf_path = pdf("Factura_F2025-0001.pdf");
  EXPECT_TRUE(attachments(german_invoice(), "", store_.get(), config_).empty());

  EXPECT_TRUE(attachments(base_invoice(), pdf_path, store_.get(), config_).empty());  // off
  EXPECT_FALSE(fs::exists(xml_path_for(base_invoice(), pdf_path)));

  // An invoice that cannot be turned into an e-invoice is logged as a warning with the reason. No
  // file is left behind, and no level is stored, since none was used.
  models::Invoice lineless = german_invoice();
  lineless.items.clear();
  EXPECT_TRUE(attachments(lineless, pdf_path, store_.get(), config_).empty());
  EXPECT_NE(log().find("warning - e-invoice not attached: The invoice has no lines"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(xml_path_for(lineless, pdf_path)));
  EXPECT_TRUE(config_->get("einvoice_email:DE123456789").is_null());

  // A regular file stands where the folder would have to be, so writing fails whatever the user's
  // rights. This counts as an error in the log, not a warning.
  qv::testing::write_file(root() / "blocker", "a file where the folder should be");
  const std::string blocked = (root() / "blocker" / "Factura.pdf").string();
  EXPECT_TRUE(attachments(german_invoice(), blocked, store_.get(), config_).empty());
  EXPECT_NE(log().find("error - e-invoice attachment failed"), std::string::npos) << log();
}

// Follows the files through the whole path: written by attachments(), sent by EmailService to a
// local server, and read back from the mails that server stored.
TEST_F(EinvoiceEmailTest, SecondMailSendsTheFirstMailsBytes) {
  use_certificate();
  smtp_testing::SmtpStandIn server("starttls");
  ASSERT_NE(server.port(), 0);
  const EmailService mailer(SMTPConfig{.host = "127.0.0.1",
                                       .port = server.port(),
                                       .user = "mailer@example.com",
                                       .password = "s3cret-pw",
                                       .from_email = "rechnung@muster.de",
                                       .from_name = "Muster GmbH"},
                            smtp_testing::pki().ca.string());
  const std::string pdf_path = pdf("Factura_F2025-0001.pdf");
  // Sixteen bytes long, the size expected for the PDF part below.
  qv::testing::write_file(pdf_path, "%PDF-1.4 invoice");
  models::Invoice invoice = german_invoice();
  // Captures by reference, so the second call sees the changed description and still has to send
  // the files of the first.
  auto send = [&] {
    const auto files = attachments(invoice, pdf_path, store_.get(), config_);
    EXPECT_EQ(files.size(), 2u);
    const MailResult sent = mailer.send_invoice("kunde@example.de", "Kunde", "F2025-0001", pdf_path,
                                                std::nullopt, std::nullopt, "de", files);
    EXPECT_TRUE(sent.ok) << sent.message;
    return files;
  };
  const auto files = send();
  const std::string written = read_file(files[0]);
  const auto mtime = fs::last_write_time(files[0]);
  invoice.description = "changed after the first mail";
  EXPECT_EQ(send(), files);
  EXPECT_EQ(fs::last_write_time(files[0]), mtime);
  ASSERT_EQ(server.received(), 2);
  // Each mail's attachments, in order, as Python's email package reads them.
  const std::string code =
      "import email, email.policy, sys\n"
      "for name in sys.argv[1:]:\n"
      "    m = email.message_from_bytes(open(name, 'rb').read(), policy=email.policy.default)\n"
      "    for p in m.iter_attachments():\n"
      "        sys.stdout.buffer.write(('%s %s %d\\n' % (p.get_filename(), p.get_content_type(),\n"
      "            len(p.get_payload(decode=True)))).encode())\n"
      "        if p.get_filename().endswith('.xml'): open(name + '.xml', 'wb').write(\n"
      "            p.get_payload(decode=True))\n";
  qv::testing::write_file(root() / "parts.py", code);
  const fs::path first = server.spool() / "1.eml", second = server.spool() / "2.eml";
  const auto parts =
      qv::testing::run_command("/usr/bin/python3 '" + (root() / "parts.py").string() + "' '" +
                               first.string() + "' '" + second.string() + "'");
  const std::string name = fs::path(files[0]).filename().string();
  const std::string mail_parts = "Factura_F2025-0001.pdf application/pdf 16\n" + name +
                                 " application/xml " + std::to_string(written.size()) + "\n" +
                                 name + ".p7s application/octet-stream " +
                                 std::to_string(fs::file_size(files[1])) + "\n";
  // The text for one mail is expected twice, because both must carry the same parts in the same
  // order.
  EXPECT_EQ(parts.output, mail_parts + mail_parts);
  EXPECT_EQ(read_file(first.string() + ".xml"), written);
  EXPECT_EQ(read_file(second.string() + ".xml"), written);
}

// An extra is left out only if the first list already has it: {"A"} with {"A", "B"} gives A, B.
// Extras are not compared with each other, so two X stay two. No list and no extras stay nullopt,
// not an empty list.
TEST(EinvoiceMerge, JoinsWithoutRepeatingExtras) {
  using Paths = std::vector<std::string>;
  EXPECT_EQ(merge(std::nullopt, {}), std::nullopt);
  EXPECT_EQ(merge(Paths{"A"}, {"A", "B"}), Paths({"A", "B"}));
  EXPECT_EQ(merge(std::nullopt, {"X"}), Paths({"X"}));
  EXPECT_EQ(merge(Paths{}, {"X", "X"}), Paths({"X", "X"}));
}

}  // namespace
}  // namespace qv::services::einvoice_email
