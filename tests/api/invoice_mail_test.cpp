#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/stored_invoices.h"
#include "config/secure_config.h"
#include "services/einvoice/einvoice_email.h"
#include "services/issuing/issuer_repository.h"
#include "services/mail/smtp_stand_in.h"
#include "support/xml_checks.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using services::smtp_testing::parse_with_python;
using services::smtp_testing::PASSWORD;
using services::smtp_testing::pki;
using services::smtp_testing::SmtpStandIn;
using services::smtp_testing::USER;
using ::testing::HasSubstr;
using ::testing::Not;

class InvoiceMail : public StoredInvoices {
 protected:
  void SetUp() override {
    StoredInvoices::SetUp();
    api->set_connection_targets({.mail_ca_bundle = pki().ca.string()});
    // Subjects, bodies and error texts follow the language, and the tests compare the English
    // ones.
    ASSERT_EQ(call("set_language", {"en"})["ok"], true);
    // Keeps the latest 256 messages, and log() returns just those; a test that logs more loses its
    // earliest lines.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    for (const char* name : LOGGERS) utils::get_logger(name)->sinks().push_back(sink_);
  }
  void TearDown() override {
    // Takes the sink off the same loggers that SetUp gave it to, so that it does not go on
    // collecting in later tests. gtest runs this even when SetUp stopped at its assertion; sink_
    // is then null and nothing is removed.
    for (const char* name : LOGGERS) {
      auto& sinks = utils::get_logger(name)->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    StoredInvoices::TearDown();
  }
  // Writes the whole SMTP configuration each time, so a test can call it again between sends to
  // change the password or the disabled flag. It returns void because ASSERT_TRUE can stand only
  // in such a function.
  void configure_mail(int port, const std::string& password = PASSWORD, bool disabled = false) {
    ASSERT_TRUE(api->secure_config().set_smtp_config({{"host", "127.0.0.1"},
                                                      {"port", port},
                                                      {"user", USER},
                                                      {"password", password},
                                                      {"use_tls", true},
                                                      {"from_email", USER},
                                                      {"disabled", disabled}}));
  }
  // Both arguments go through as raw JSON, so a test can pass an id as number or text, or an
  // address that is null.
  json send(const json& id, const json& to) { return call("send_invoice_email", {id, to}); }
  // The canonical PDF of the stored record made by save(number).
  static fs::path canonical_pdf(const std::string& number = "000001",
                                const std::string& issuer = "B12345678") {
    return data_folder() / "invoices" / ("Factura_" + issuer + "_A-" + number + ".pdf");
  }
  std::string log() {
    std::string text;
    for (const auto& line : sink_->last_formatted()) text += line + "\n";
    return text;
  }

  // SetUp and TearDown walk this same list. A logger left out of it is not covered by the check
  // that the password is not logged.
  static constexpr const char* LOGGERS[] = {"api.app_api", "services.email_service",
                                            "config.secure_config", "services.einvoice_email"};
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(InvoiceMail, RefusalsComeInOrderWithTheirReasons) {
  // The address is checked first, then the mail settings, then the record. Row 99 does not exist,
  // yet the answer here is about the settings; the loop below gets invalid_email although the
  // settings are still absent.
  EXPECT_EQ(unworded(send(99, "cliente@example.org")),
            json({{"ok", false}, {"reason", "smtp_not_configured"}}));
  // Null and blanks count as no address. The others break one rule each: no dot in the domain, a
  // blank inside, two @ signs, nothing before the @, a domain that ends with a dot or starts with
  // one.
  for (const json& address : {json(nullptr), json(""), json("   "), json("a@b"), json("a b@c.d"),
                              json("a@b@c.d"), json("@b.c"), json("a@b."), json("a@.b")}) {
    EXPECT_EQ(send(99, address)["reason"], "invalid_email") << address;
  }
  // The settings now count as configured, but the test relies on nothing listening on port 1:
  // refusals up to pdf_not_found have to come before a connection is tried.
  configure_mail(1);
  EXPECT_EQ(send(99, "cliente@example.org")["reason"], "not_found");
  const json bad = send("abc", "cliente@example.org");
  EXPECT_EQ(bad["reason"], "exception");
  EXPECT_EQ(bad["error"], "not a whole number: abc");

  // A stored path counts only as a regular .pdf inside the data folder, never for a mirrored row.
  const fs::path outside = touch(root() / "elsewhere" / "Factura.pdf");
  const fs::path not_pdf = touch(data_folder() / "invoices" / "Factura.txt");
  const fs::path inside = touch(data_folder() / "invoices" / "Factura_S2.pdf");
  const fs::path link = data_folder() / "invoices" / "link.pdf";
  // Lies in the data folder and ends in .pdf, but resolves to the file outside it.
  fs::create_symlink(outside, link);
  const int64_t id = save();
  const int64_t mirrored = save("000002");
  mirror(mirrored, "S2");
  // A regular PDF inside the data folder meets the conditions for a stored path, so what rules it
  // out here is that the row is mirrored.
  sql("UPDATE invoices SET pdf_path = ? WHERE id = ?", {inside.string(), mirrored});
  // No canonical PDF exists for this row, so once the stored path is turned down there is nothing
  // to fall back on.
  for (const fs::path& stored : {fs::path(), outside, not_pdf, link}) {
    sql("UPDATE invoices SET pdf_path = ? WHERE id = ?", {stored.string(), id});
    EXPECT_EQ(unworded(send(id, "cliente@example.org")),
              json({{"ok", false}, {"reason", "pdf_not_found"}}))
        << stored;
  }
  EXPECT_EQ(send(mirrored, "cliente@example.org")["reason"], "pdf_not_found");
  // The copy an earlier opening rendered here is what a mirrored row sends (port 1 refuses it).
  touch(data_folder() / "invoices" / "hub" / "S2" / "Factura_B12345678_A-000002.pdf");
  // Getting send_failed shows that the PDF was found, as the call came as far as the connection.
  EXPECT_EQ(send(mirrored, "cliente@example.org")["reason"], "send_failed");
}

TEST_F(InvoiceMail, TheInvoiceArrivesWithItsCanonicalPdfAfterTheDataFolderMoved) {
  SmtpStandIn server("starttls");
  ASSERT_GT(server.port(), 0);
  configure_mail(server.port());
  const int64_t id = save();
  // The stored path points to a folder that is gone, so the PDF must be looked up in the present
  // data folder. Two candidates lie there with different contents, and the payload checked below
  // tells which was attached: the name with the issuer id goes before the older one.
  sql("UPDATE invoices SET pdf_path = '/old/place/Factura_B12345678_A-000001.pdf' WHERE id = ?",
      {id});
  touch(canonical_pdf(), "%PDF-1.4 canonical");
  touch(data_folder() / "invoices" / "Factura_A-000001.pdf", "%PDF-1.4 older");

  // The id goes as text and the address with blanks around it; the answer, the event and the mail
  // all carry the trimmed address.
  const json answer = send(std::to_string(id), "  cliente@example.org ");
  ASSERT_EQ(answer, json({{"ok", true}, {"to_email", "cliente@example.org"}})) << log();
  EXPECT_EQ(events("invoice:emailed"), std::vector<json>({{{"ok", true},
                                                           {"invoice_number", "A-000001"},
                                                           {"to_email", "cliente@example.org"},
                                                           {"error", ""}}}));
  const json mail = parse_with_python(server.spool() / "1.eml");
  EXPECT_EQ(mail["subject"], "Invoice A-000001");
  EXPECT_EQ(mail["to"], "cliente@example.org");
  // Text and PDF only: no e-invoice was switched on, so there is no third part.
  ASSERT_EQ(mail["parts"].size(), 2u) << mail;
  EXPECT_EQ(mail["parts"][0]["payload"],
            "Dear Cliente,\n\nPlease find attached invoice A-000001.\n\nBest regards.");
  EXPECT_EQ(mail["parts"][1]["filename"], "Factura_B12345678_A-000001.pdf");
  EXPECT_EQ(mail["parts"][1]["payload"], "%PDF-1.4 canonical");

  // Without a full number the number alone names the invoice, in the mail and in the event.
  const int64_t plain = save("000002");
  patch(plain, {{"full_invoice_number", nullptr}});
  // The PDF of this row is named by the bare number and lies in the data folder itself, not under
  // invoices, so that place has to be searched as well.
  touch(data_folder() / "000002.pdf");
  ASSERT_EQ(send(plain, "cliente@example.org")["ok"], true);
  EXPECT_EQ(parse_with_python(server.spool() / "2.eml")["subject"], "Invoice 000002");
  EXPECT_EQ(events("invoice:emailed").back()["invoice_number"], "000002");
}

TEST_F(InvoiceMail, SenderRefusalsAnswerSendFailedAndNoSecretIsAnsweredOrLogged) {
  SmtpStandIn server("starttls");
  const int64_t id = save();
  touch(canonical_pdf());
  std::vector<json> answers;

  // The three attempts differ only in the settings: disabled, wrong password, correct. The first
  // is turned away although its server and password are right.
  configure_mail(server.port(), PASSWORD, true);
  answers.push_back(send(id, "cliente@example.org"));
  EXPECT_EQ(unworded(answers.back()), json({{"ok", false},
                                            {"reason", "send_failed"},
                                            {"error", "Email sending is disabled in Settings"}}));
  // The wrong password contains the right one, so the searches for PASSWORD at the end would also
  // notice the rejected value.
  configure_mail(server.port(), "wrong-" + PASSWORD);
  answers.push_back(send(id, "cliente@example.org"));
  EXPECT_EQ(answers.back()["reason"], "send_failed");
  EXPECT_THAT(answers.back()["error"].get<std::string>(), HasSubstr("Authentication failed: "));
  configure_mail(server.port());
  answers.push_back(send(id, "cliente@example.org"));
  EXPECT_EQ(answers.back()["ok"], true);
  // One message and one event for three attempts: the refused ones deliver no mail and announce
  // nothing.
  EXPECT_EQ(server.received(), 1);
  EXPECT_EQ(events("invoice:emailed").size(), 1u);

  for (const json& answer : answers) EXPECT_THAT(answer.dump(), Not(HasSubstr(PASSWORD)));
  EXPECT_THAT(log(), Not(HasSubstr(PASSWORD)));
  // Read as raw text after the password was saved several times, to check that the file on disk
  // does not hold it in plain form.
  const std::string settings =
      qv::testing::read_file(config::get_app_data_dir() / "secure_config.json");
  EXPECT_THAT(settings, Not(HasSubstr(PASSWORD)));
}

// Payment lines from stand-ins of the collection and Stripe services: they say what row and
// paid amount they were given.
AppApi::PaymentSources payment_sources(json debit, json link) {
  AppApi::PaymentSources s;
  // The lambdas copy their json values, because the sources are used after this function has
  // returned.
  s.pay_debit_for = [debit](int64_t) { return debit; };
  s.stripe_link = [link](int64_t) { return link; };
  // Every row owes 79, a figure unlike the link's 100.12, so the text shows which of the two was
  // used.
  s.outstanding = [](const std::string&, int64_t) {
    return json{{"ok", true}, {"outstanding", 79.0}};
  };
  // Turns the row it receives into words, so the mail body reveals what the sender put in:
  // pay_debit and pay_link show up only if they were added. std::to_string prints six decimals,
  // hence 79.000000 in the expected lines. The amount passed as third argument is ignored.
  s.pay_instructions_text = [](const json& row, const std::string& lang, double) {
    std::string text =
        "IBAN ES91 lang=" + lang + " owed=" + std::to_string(row.value("outstanding", 0.0));
    if (row.contains("pay_debit")) text += " debit=" + row["pay_debit"]["last4"].get<std::string>();
    if (row.contains("pay_link")) text += " link=" + row["pay_link"]["url"].get<std::string>();
    return text;
  };
  return s;
}

TEST_F(InvoiceMail, ThePaymentLinesCarryWhatIsOwedAndTheDebitBeforeTheLink) {
  SmtpStandIn server("starttls");
  configure_mail(server.port());
  const int64_t id = save();
  touch(canonical_pdf());
  const json open_link = {{"link_id", "plink_1"},
                          {"link_url", "https://pay.example/1"},
                          {"link_amount", 100.12},
                          {"status", "open"}};
  // Two links that must not be offered: one already paid, and one without an address to follow.
  json paid_link = open_link;
  paid_link["status"] = "paid";
  json no_url = open_link;
  no_url["link_url"] = "";
  struct Case {
    const char* name;
    AppApi::PaymentSources sources;
    std::string lines;  // the paragraph before the closing; "" for none
  };
  // With both at hand only the debit is named. A link that is paid or has no URL drops out while
  // the IBAN line stays. Clearing pay_debit_for in the last case removes the whole paragraph, IBAN
  // included.
  const Case cases[] = {
      {"debit and link", payment_sources({{"last4", "1332"}}, open_link),
       "IBAN ES91 lang=en owed=79.000000 debit=1332"},
      {"link only", payment_sources(nullptr, open_link),
       "IBAN ES91 lang=en owed=79.000000 link=https://pay.example/1"},
      {"paid link", payment_sources(nullptr, paid_link), "IBAN ES91 lang=en owed=79.000000"},
      {"link without address", payment_sources(nullptr, no_url),
       "IBAN ES91 lang=en owed=79.000000"},
      {"no Stripe",
       [] {
         AppApi::PaymentSources s = payment_sources(nullptr, nullptr);
         s.pay_debit_for = nullptr;
         return s;
       }(),
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    api->set_payment_sources(c.sources);
    ASSERT_EQ(send(id, "cliente@example.org")["ok"], true) << c.name;
    // The same invoice is sent once per case and each send has to succeed, so message n belongs to
    // case n.
    const json mail = parse_with_python(server.spool() / (std::to_string(++n) + ".eml"));
    const std::string body = mail["parts"][0]["payload"];
    const std::string expected = "Dear Cliente,\n\nPlease find attached invoice A-000001.\n\n" +
                                 (c.lines.empty() ? "" : c.lines + "\n\n") + "Best regards.";
    EXPECT_EQ(body, expected) << c.name;
  }
}

TEST_F(InvoiceMail, TheSwitchedOnEInvoiceTravelsAsValidUbl) {
  SmtpStandIn server("starttls");
  configure_mail(server.port());
  // The switch is kept per issuer, so an issuer has to exist before it can be turned on.
  ASSERT_TRUE(services::get_issuer_repository()
                  .add({{"name", "Emisor ñ"}, {"nif", "B12345674"}, {"address", "Calle 1"}})
                  .ok);
  EXPECT_EQ(call("get_einvoice_settings"),
            json({{"ok", true}, {"nif", "B12345674"}, {"enabled", false}, {"last_profile", ""}}));
  ASSERT_EQ(call("save_einvoice_settings", {true})["enabled"], true);
  // The record must carry the issuer whose switch was turned on, which is not the default of
  // save(), and the name of the PDF has to follow that id.
  const int64_t id = save("000001", "A", "B12345674");
  touch(canonical_pdf("000001", "B12345674"));

  ASSERT_EQ(send(id, "cliente@example.org")["ok"], true) << log();
  const json mail = parse_with_python(server.spool() / "1.eml");
  ASSERT_EQ(mail["parts"].size(), 3u) << mail;
  EXPECT_EQ(mail["parts"][2]["type"], "application/xml");
  // The attached XML is also written beside the invoices. Attachment and file must be equal before
  // the file is validated, so the schema check speaks for what was mailed.
  const fs::path ubl = data_folder() / "invoices" / mail["parts"][2]["filename"].get<std::string>();
  ASSERT_TRUE(fs::exists(ubl));
  EXPECT_EQ(mail["parts"][2]["payload"], qv::testing::read_file(ubl));
  EXPECT_EQ(qv::testing::schema_errors(
                qv::testing::read_file(ubl),
                qv::testing::reference_dir() + "/ubl-2.1/xsd/maindoc/UBL-Invoice-2.1.xsd"),
            "");
  // The level written is kept when the switch goes off.
  const json before = call("get_einvoice_settings");
  EXPECT_NE(before["last_profile"], "");
  // 0 is accepted as off, like false. The profile must equal the value read before, which the line
  // above showed to be filled.
  EXPECT_EQ(call("save_einvoice_settings", {0}), json({{"ok", true},
                                                       {"nif", "B12345674"},
                                                       {"enabled", false},
                                                       {"last_profile", before["last_profile"]}}));
}

TEST_F(InvoiceMail, TheSwitchBelongsToTheActiveIssuerAndGermanIssuersStartWithItOn) {
  // Without an issuer there is nothing to tie the switch to: saving is refused, while reading
  // still answers ok, with an empty id and the switch off.
  EXPECT_EQ(unworded(call("save_einvoice_settings", {true})),
            json({{"ok", false}, {"reason", "no_issuer"}}));
  EXPECT_EQ(call("get_einvoice_settings"),
            json({{"ok", true}, {"nif", ""}, {"enabled", false}, {"last_profile", ""}}));
  const auto added = services::get_issuer_repository().add({{"name", "Muster GmbH"},
                                                            {"nif", "de123456788"},
                                                            {"address", "Hauptstr. 1"},
                                                            {"country_code", "DEU"}});
  ASSERT_TRUE(added.ok) << added.message;
  // Nothing was saved for this issuer, so this is a default and not a stored choice. Its id was
  // given in lower case and comes back in capitals.
  EXPECT_EQ(call("get_einvoice_settings")["enabled"], true);
  EXPECT_EQ(call("get_einvoice_settings")["nif"], "DE123456788");
  // Records a profile directly, without sending anything, so that switching off has something to
  // keep.
  ASSERT_TRUE(services::einvoice_email::save_settings("DE123456788", true, &api->secure_config(),
                                                      "peppol"));
  EXPECT_EQ(
      call("save_einvoice_settings", {false}),
      json({{"ok", true}, {"nif", "DE123456788"}, {"enabled", false}, {"last_profile", "peppol"}}));
}

}  // namespace
}  // namespace qv::api
