#include "services/mail/email_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "services/mail/smtp_stand_in.h"
#include "support/test_env.h"
#include "utils/mime.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using smtp_testing::parse_with_python;
using smtp_testing::PASSWORD;
using smtp_testing::pki;
using smtp_testing::SmtpStandIn;
using smtp_testing::USER;

SMTPConfig config_for(int port, bool use_tls, std::string password = PASSWORD) {
  return {.host = "127.0.0.1",
          .port = port,
          .user = USER,
          .password = std::move(password),
          .use_tls = use_tls};
}

class EmailServiceTest : public qv::testing::IsolatedTest {
 protected:
  // Returns the full path, so a test can pass it to the service and build the expected message
  // from the same value.
  fs::path make_file(const std::string& name, const std::string& contents) {
    const fs::path path = root() / name;
    write_file(path, contents);
    return path;
  }
};

TEST(SmtpConfig, FromDictReadsStoredGroups) {
  struct Case {
    std::string stored;
    int64_t port;
    bool use_tls;
    bool disabled;
  };
  // A stored port may be a number or a padded numeric string, and a fraction is cut off: 587.9
  // gives 587. Flags follow truthiness, not their wording: the string "false" is non-empty and so
  // turns use_tls on, 1 disables, and "" does not.
  const Case cases[] = {
      {R"({})", 587, true, false},
      {R"({"port": "465"})", 465, true, false},
      {R"({"port": "  25 "})", 25, true, false},
      {R"({"port": 587.9})", 587, true, false},
      {R"({"use_tls": "false", "disabled": 1})", 587, true, true},
      {R"({"use_tls": false, "disabled": ""})", 587, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    const SMTPConfig config = SMTPConfig::from_dict(json::parse(c.stored));
    EXPECT_EQ(config.port, c.port);
    EXPECT_EQ(config.use_tls, c.use_tls);
    EXPECT_EQ(config.disabled, c.disabled);
  }
  // A missing port falls back to 587, but an explicit null throws. "587.0" throws as well,
  // although the number 587.9 is accepted: text has to be a whole number. The last row shows that
  // the group itself must be an object.
  for (const char* bad : {R"({"port": null})", R"({"port": "587.0"})", R"({"port": "smtp"})",
                          R"({"port": [587]})", R"([1])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(SMTPConfig::from_dict(json::parse(bad)), std::invalid_argument);
  }
  const SMTPConfig nulls = SMTPConfig::from_dict(json::parse(R"({"host": null, "port": 0})"));
  EXPECT_EQ(nulls.host, "");
  EXPECT_FALSE(nulls.is_valid());
  // is_valid() does not check the port's range: -1 passes. An impossible port shows up only when a
  // connection is tried, as the 70000 case in the last test does.
  EXPECT_EQ(config_for(-1, true).is_valid(), true);
  // Compares the dictionaries before and after a round trip, so a field that to_dict() writes and
  // from_dict() reads differently would show here.
  EXPECT_EQ(SMTPConfig::from_dict(config_for(2525, false).to_dict()).to_dict(),
            config_for(2525, false).to_dict());
}

TEST(SmtpConfig, TheTestReusesTheStoredPasswordOnlyForTheStoredAccount) {
  const json stored = config_for(587, true).to_dict();
  struct Case {
    json edited;
    std::string password;
  };
  // The stored password is filled in only when host, port and user all match and the typed one is
  // empty or absent. Ports match by value, so "587" equals 587. Changing any one of the three
  // leaves the password empty; otherwise the stored secret would be sent to a server or account it
  // was not entered for. A typed password wins.
  const Case cases[] = {
      {{{"host", "127.0.0.1"}, {"port", 587}, {"user", USER}, {"password", ""}}, PASSWORD},
      {{{"host", "127.0.0.1"}, {"port", "587"}, {"user", USER}}, PASSWORD},
      {{{"host", "evil.example"}, {"port", 587}, {"user", USER}, {"password", ""}}, ""},
      {{{"host", "127.0.0.1"}, {"port", 2525}, {"user", USER}, {"password", ""}}, ""},
      {{{"host", "127.0.0.1"}, {"port", 587}, {"user", "other@x.es"}, {"password", ""}}, ""},
      {{{"host", "127.0.0.1"}, {"port", 587}, {"user", USER}, {"password", "new"}}, "new"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SMTPConfig::for_test(c.edited, stored).password, c.password) << c.edited.dump();
  }
}

TEST(SmtpConfig, FromAddressUsesNameAndFallsBackToUser) {
  SMTPConfig config = config_for(587, true);
  EXPECT_EQ(EmailService(config).format_from_address(), USER);
  config.from_name = "Empresa, S.L.";
  // This display form leaves the comma in the name unquoted. The delivery test below uses the same
  // name and checks that the header still parses as a single address.
  EXPECT_EQ(EmailService(config).format_from_address(), "Empresa, S.L. <" + USER + ">");
  config.from_email = "facturas@example.com";
  EXPECT_EQ(EmailService(config).format_from_address(), "Empresa, S.L. <facturas@example.com>");
}

TEST(EmailBodies, StockBodiesInSevenLanguagesWithThePaymentParagraph) {
  EXPECT_EQ(EmailService::default_invoice_body("Ana", "A-1"),
            "Estimado/a Ana,\n\nAdjuntamos la factura A-1.\n\nSaludos cordiales.");
  // The payment text is trimmed and becomes its own paragraph before the closing line; text that
  // is only whitespace adds no paragraph, as the next check shows.
  EXPECT_EQ(EmailService::default_invoice_body("Ana", "A-1", "es", "  IBAN ES12  \n"),
            "Estimado/a Ana,\n\nAdjuntamos la factura A-1.\n\nIBAN ES12\n\nSaludos cordiales.");
  EXPECT_EQ(EmailService::default_invoice_body("Ana", "A-1", "es", " \n\t"),
            EmailService::default_invoice_body("Ana", "A-1"));
  // Language codes match case-sensitively. "ES", an unknown code and an empty one get the English
  // body, whereas leaving the argument out gives Spanish.
  for (const char* other : {"ES", "xx", ""}) {
    EXPECT_THAT(EmailService::default_invoice_body("Ana", "A-1", other), StartsWith("Dear Ana,"));
  }
  // A customer name that looks like a placeholder must survive as text. Filling in the name first
  // and then replacing {number} over the whole result would greet "7" instead of "{number}".
  EXPECT_EQ(EmailService::default_invoice_body("{number}", "7", "de"),
            "Guten Tag {number},\n\nim Anhang erhalten Sie die Rechnung 7.\n\n"
            "Mit freundlichen Grüßen");
}

TEST_F(EmailServiceTest, RefusalsBeforeAnyConnection) {
  const fs::path pdf = make_file("a.pdf", "%PDF-1.4 x");
  const fs::path empty = make_file("empty.pdf", "");
  const fs::path text = make_file("notes.txt", "x");
  const fs::path bare = make_file("README", "x");
  // Port 9 on loopback: nothing there, so a connection attempt would show as "Error sending".
  SMTPConfig disabled = config_for(9, true);
  disabled.disabled = true;
  SMTPConfig incomplete_disabled = disabled;
  incomplete_disabled.password.clear();
  struct Case {
    std::optional<SMTPConfig> config;
    std::string to, pdf, expected;
  };
  // Several rows break more than one rule, and the expected text is that of the check that must
  // come first: disabled, then incomplete configuration, then recipient, then the PDF. The first
  // row is disabled, lacks a password and has no recipient or file, yet must report only the
  // disabled switch.
  const Case cases[] = {
      {incomplete_disabled, "", "", "Email sending is disabled in Settings"},
      {std::nullopt, "", "", "SMTP configuration is incomplete"},
      {config_for(9, true, ""), "", "", "SMTP configuration is incomplete"},
      {config_for(9, true), "", pdf.string(), "Recipient email is required"},
      {config_for(9, true), "a@b.es", "", "PDF path is required (empty value provided)"},
      {config_for(9, true), "a@b.es", (root() / "no.pdf").string(),
       "PDF file not found: " + (root() / "no.pdf").string()},
      {config_for(9, true), "a@b.es", root().string(),
       "PDF path is not a file: " + root().string()},
      {config_for(9, true), "a@b.es", text.string(), "Attachment must be a .pdf file (got: .txt)"},
      {config_for(9, true), "a@b.es", bare.string(),
       "Attachment must be a .pdf file (got: no extension)"},
      {config_for(9, true), "a@b.es", empty.string(),
       "PDF file is empty (0 bytes): " + empty.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const MailResult result = EmailService(c.config).send_invoice(c.to, "Ana", "1", c.pdf);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, c.expected);
  }
  EXPECT_EQ(EmailService(std::nullopt).send_text("", "s", "b").message,
            "SMTP configuration is incomplete");
  EXPECT_EQ(EmailService(std::nullopt).test_connection().message,
            "SMTP configuration is incomplete");
}

TEST_F(EmailServiceTest, InvoiceMailArrivesAsTheStandardParserReadsIt) {
  SmtpStandIn server("starttls");
  ASSERT_GT(server.port(), 0);
  SMTPConfig config = config_for(server.port(), true);
  config.from_name = "Empresa, S.L.";
  const EmailService service(config, pki().ca.string());
  const fs::path pdf = make_file("Factura Peña.pdf", "%PDF-1.4 body");
  const fs::path xml = make_file("inv.xml", "<Invoice/>");
  // The length is given because the bytes include a NUL: built from the bare literal, the string
  // would stop after two bytes.
  const fs::path sig = make_file("inv.xml.p7s", std::string("\x30\x82\x00", 3));
  const fs::path upper = make_file("other.PDF", "%PDF");
  // Passing nullopt as subject and body selects the stock German texts. Of the five extra
  // attachments, the missing file and the empty path are dropped without failing the send, which
  // leaves body, invoice PDF and three extras: the five parts expected below.
  const MailResult result = service.send_invoice(
      "cliente@example.org", "Ana", "A-000123", pdf.string(), std::nullopt, std::nullopt, "de",
      {xml.string(), sig.string(), upper.string(), (root() / "missing.xml").string(), ""});
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "Email sent to cliente@example.org");

  const std::string envelope = read_file(server.spool() / "1.env");
  EXPECT_EQ(envelope, USER + "\ncliente@example.org");
  const nlohmann::json mail = parse_with_python(server.spool() / "1.eml");
  EXPECT_EQ(mail["keys"],
            nlohmann::json::parse(R"(["Content-Type","MIME-Version","From","To","Subject"])"));
  EXPECT_EQ(mail["type"], "multipart/mixed");
  // One address is expected although the sender name contains a comma; unquoted in the header,
  // "Empresa, S.L." would be split there as an address list.
  EXPECT_EQ(mail["from_addresses"], nlohmann::json::array({USER}));
  EXPECT_EQ(mail["subject"], "Rechnung A-000123");
  EXPECT_EQ(mail["to"], "cliente@example.org");
  const auto& parts = mail["parts"];
  ASSERT_EQ(parts.size(), 5u);
  // Types follow the file extension regardless of case, so other.PDF is still a PDF, and .p7s
  // falls back to the generic binary type.
  const char* types[] = {"text/plain", "application/pdf", "application/xml",
                         "application/octet-stream", "application/pdf"};
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i]["type"], types[i]) << i;
  EXPECT_EQ(parts[0]["payload"],
            "Guten Tag Ana,\n\nim Anhang erhalten Sie die Rechnung A-000123.\n\n"
            "Mit freundlichen Grüßen");
  EXPECT_EQ(parts[1]["filename"], "Factura Peña.pdf");
  EXPECT_EQ(parts[1]["payload"], "%PDF-1.4 body");
  EXPECT_EQ(parts[3]["filename"], "inv.xml.p7s");
}

TEST_F(EmailServiceTest, NonAsciiSubjectAndCustomBodyWithPaymentText) {
  SmtpStandIn server("implicit");
  const EmailService service(config_for(server.port(), false), pki().ca.string());
  const fs::path att = make_file("empty.bin", "");
  ASSERT_TRUE(service
                  .send_text("a@example.org", "Recordatorio: ¿pagó la factura nº 7?", "Hola",
                             {att.string()})
                  .ok);
  const fs::path pdf = make_file("f.pdf", "%PDF");
  // An empty subject is a choice, not an absence: it is sent empty, while nullopt would bring in
  // the stock subject. The raw check at the end proves that the header line is still written.
  ASSERT_TRUE(service
                  .send_invoice("a@example.org", "Ana", "7", pdf.string(), "", "Cuerpo propio\n\n",
                                "es", {}, "  Pague aquí  ")
                  .ok);
  const nlohmann::json text = parse_with_python(server.spool() / "1.eml");
  EXPECT_EQ(text["subject"], "Recordatorio: ¿pagó la factura nº 7?");
  EXPECT_EQ(text["parts"].size(), 1u);  // the empty file is skipped
  const nlohmann::json invoice = parse_with_python(server.spool() / "2.eml");
  EXPECT_EQ(invoice["subject"], "");
  EXPECT_THAT(read_file(server.spool() / "2.eml"), HasSubstr("Subject: \r\n"));
}

TEST_F(EmailServiceTest, ServerAnswersBecomeThePartsMessages) {
  struct Case {
    std::string mode;
    bool use_tls;
    std::string password;
    std::string ca;
    std::string test_prefix;  // of test_connection
    std::string send_prefix;  // of send_text
  };
  const std::string ca = pki().ca.string();
  // The same fault can read differently on the two roads: a 554 greeting is "Connection failed"
  // when testing and "SMTP error" when sending. A refused recipient appears only when sending, so
  // a successful connection test does not promise delivery. The row with the other CA fails
  // because the server's certificate does not verify against it.
  const Case cases[] = {
      {"starttls", true, PASSWORD, ca, "Connection successful", "Email sent to "},
      {"implicit", false, PASSWORD, ca, "Connection successful", "Email sent to "},
      {"starttls", true, "wrong", ca, "Authentication failed: 535", "Authentication failed: 535"},
      {"rcpt-550", true, PASSWORD, ca, "Connection successful", "Recipient refused: 550"},
      {"no-starttls", true, PASSWORD, ca, "SMTP error: ", "SMTP error: "},
      {"no-auth", true, PASSWORD, ca, "SMTP error: ", "SMTP error: "},
      {"starttls", true, PASSWORD, pki().other_ca.string(), "Error: ", "Error sending email: "},
      {"greeting-554", true, PASSWORD, ca, "Connection failed: 554", "SMTP error: 554"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.password + " " + c.ca);
    // Each row gets a fresh server, so the count of received messages starts at zero and a failed
    // send must leave it there.
    SmtpStandIn server(c.mode);
    const EmailService service(config_for(server.port(), c.use_tls, c.password), c.ca);
    const MailResult test = service.test_connection();
    EXPECT_THAT(test.message, StartsWith(c.test_prefix));
    EXPECT_EQ(test.ok, c.test_prefix == "Connection successful");
    const MailResult sent = service.send_text("to@example.org", "s", "b");
    EXPECT_THAT(sent.message, StartsWith(c.send_prefix));
    EXPECT_EQ(sent.ok, c.send_prefix == "Email sent to ");
    // Server replies are copied into messages shown to the user, so the password must not appear
    // in them, whichever way the send ends.
    EXPECT_THAT(sent.message, ::testing::Not(HasSubstr(c.password)));
    if (!sent.ok) {
      EXPECT_EQ(server.received(), 0);
    }
  }
}

TEST_F(EmailServiceTest, InjectedHeadersAndBadTargetsAreRefusedBeforeTheServerSeesThem) {
  SmtpStandIn server("starttls");
  const EmailService service(config_for(server.port(), true), pki().ca.string());
  // A line break inside a subject or recipient would start a new header, here an extra Bcc. The
  // send must fail as a whole, and the zero count below shows that no message got through.
  EXPECT_THAT(service.send_text("to@example.org", "Hi\r\nBcc: victim@example.org", "b").message,
              StartsWith("Error sending email: "));
  EXPECT_THAT(service.send_text("to@example.org\r\nBcc: x@example.org", "s", "b").message,
              StartsWith("Error sending email: "));
  EXPECT_EQ(server.received(), 0);

  SMTPConfig bad_host = config_for(server.port(), true);
  bad_host.host = "127.0.0.1/path";
  EXPECT_THAT(EmailService(bad_host).test_connection().message, StartsWith("Error: "));
  // 70000 is above the highest TCP port, 65535. It must come back as an error message, not wrap
  // round to another port.
  SMTPConfig bad_port = config_for(70000, true);
  EXPECT_THAT(EmailService(bad_port).test_connection().message, StartsWith("Error: "));
  SMTPConfig disabled = config_for(server.port(), true);
  disabled.disabled = true;  // the test ignores the switch
  EXPECT_TRUE(EmailService(disabled, pki().ca.string()).test_connection().ok);
}

}  // namespace
}  // namespace qv::services
