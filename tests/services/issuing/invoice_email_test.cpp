// The automatic mail of local-mode invoices, against the SMTP stand-in of the mail tests.
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "services/collections/collection_service.h"
#include "services/issuing/invoice_test_fixture.h"
#include "utils/payment_references.h"
#include "support/source_paths.h"

namespace qv::services::invoice_test {
namespace {

using ::testing::HasSubstr;

constexpr const char* USER = "mailer@example.com";
constexpr const char* PASSWORD = "s3cret-pw";

// A CA and a server certificate for 127.0.0.1, made once per test process.
struct ServerPki {
  // Holds the keys and certificates, so their paths are valid only as long as this object lives.
  qv::testing::TempDir dir;
  // Makes a CA, then a server key and request, then signs the request with the CA. The subject
  // alternative name is needed because clients check an IP address against that field, and x509
  // takes it from the extension file. The steps are joined with &&, so the first failure skips the
  // rest and echo prints its non-zero status.
  ServerPki() {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const auto result = qv::testing::run_command(
        "cd '" + dir.path().string() +
        "' && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && " + "openssl req -x509 " + ec +
        " -keyout ca.key -out ca.pem -days 30 -subj '/CN=CA' && " + "openssl req " + ec +
        " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && " +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 " +
        "-extfile san.ext -out server.pem >/dev/null 2>&1; echo $?");
    // Passes only when the output starts with the 0 printed by echo.
    if (result.output.rfind("0", 0) != 0) throw std::runtime_error("test PKI failed");
  }
  fs::path ca() const { return dir.path() / "ca.pem"; }
};

// Built on first use and then shared by the tests in the process. If the constructor throws, the
// next call tries again.
const ServerPki& pki() {
  static const ServerPki instance;
  return instance;
}

// The fixture's SMTP server in a child process, STARTTLS with login; stops when its input
// closes.
class SmtpServer {
 public:
  // Starts the script with one pipe as its input and one as its output, then waits for the first
  // line, which carries the port. When the constructor returns, the server has therefore announced
  // where it listens.
  SmtpServer() {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    // The strings are built before the fork, so the child only has to rearrange descriptors and
    // call exec. Asking for the certificate here also makes sure it exists before the server
    // starts.
    const std::string script = qv::testing::fixture_dir() + "/mail/smtp_server.py";
    const std::string cert = (pki().dir.path() / "server.pem").string();
    const std::string key = (pki().dir.path() / "server.key").string();
    const std::string spool = spool_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), "starttls", cert.c_str(), key.c_str(),
              spool.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Nothing is written to it; holding it open keeps the server running. The child closed its own
    // copy of this end, otherwise it would never see the end of its input.
    input_ = in[1];
    std::string line;
    // Stops at the newline or at end of file. If exec failed, the child exits with 127, the line
    // stays empty and the port becomes 0.
    for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) line += c;
    ::close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  // Closes the input first, then waits for the child to finish. The spool folder is a member, so
  // it is removed only after this body has ended and the server is gone.
  ~SmtpServer() {
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  // Messages are numbered from 1 in the order of arrival, each with a matching envelope file.
  std::string message(int n) const {
    return qv::testing::read_file(spool_.path() / (std::to_string(n) + ".eml"));
  }
  std::string envelope(int n) const {
    return qv::testing::read_file(spool_.path() / (std::to_string(n) + ".env"));
  }

 private:
  qv::testing::TempDir spool_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

class InvoiceEmailTest : public InvoiceTest {
 protected:
  // Gives the service the test CA, without which the server's certificate would not verify, and a
  // payment text that repeats the language and invoice number it was called with, so a test can
  // see both in the mail.
  std::unique_ptr<InvoiceService> mailing_service() {
    InvoiceService::Options options;
    options.make_renderer = renderer_.factory();
    options.mail_ca_bundle = pki().ca().string();
    auto svc = std::make_unique<InvoiceService>(store_, fs::path(), std::move(options));
    svc->set_pay_text_source([](const Invoice& invoice, const std::string& language) {
      return "IBAN: ES91 2100 0418 4502 0005 1332 (" + language + " " +
             invoice.full_invoice_number() + ")";
    });
    return svc;
  }
  // One test calls this after building its service, so the settings must take effect when a mail
  // is sent and not when the service is created.
  void configure_mail(int port, bool disabled = false) {
    config::SecureConfig().set_smtp_config({{"host", "127.0.0.1"},
                                            {"port", port},
                                            {"user", USER},
                                            {"password", PASSWORD},
                                            {"use_tls", true},
                                            {"from_email", USER},
                                            {"disabled", disabled}});
  }
};

TEST_F(InvoiceEmailTest, ALocalInvoiceIsMailedWithItsSignedRecordAndPaymentLines) {
  use_certificate();
  SmtpServer server;
  configure_mail(server.port());
  auto svc = mailing_service();
  Invoice invoice = invoice_for(SPANISH_NIF);
  // The padding must be gone from the address in both the result message and the envelope.
  invoice.recipient.email = "  cliente@example.com ";
  const auto result = svc->create_invoice(invoice, models::SystemInfo{}, "en");
  ASSERT_TRUE(result.success) << result.message;
  // The surrounding text pins the position of the note: after the main message and before the
  // closing notice.
  EXPECT_THAT(result.message,
              HasSubstr("...\nEmail sent to cliente@example.com\n\n⚠️ IMPORTANT"));
  EXPECT_THAT(server.envelope(1), HasSubstr("cliente@example.com"));
  const std::string mail = server.message(1);
  EXPECT_THAT(mail, HasSubstr("Invoice A-000001"));
  const std::string stem = std::string("Factura_") + SPANISH_NIF + "_A-000001";
  EXPECT_THAT(mail, HasSubstr(stem + ".pdf"));
  EXPECT_THAT(mail, HasSubstr(stem + ".xml"));
  EXPECT_THAT(mail, HasSubstr("application/xml"));
  // The body is decoded by a mail parser, since the transfer encoding may split or escape the text
  // in the raw message.
  const fs::path eml = root() / "mail.eml";
  qv::testing::write_file(eml, mail);
  const auto body = qv::testing::run_command(
      "/usr/bin/python3 -c \"import email, email.policy, sys; m = email.message_from_bytes("
      "open(sys.argv[1], 'rb').read(), policy=email.policy.default); "
      "print(m.get_body(('plain',)).get_content())\" '" +
      eml.string() + "'");
  EXPECT_THAT(body.output, HasSubstr("IBAN: ES91 2100 0418 4502 0005 1332 (en A-000001)"));
  // No password is ever logged.
  for (const std::string& line : log()) EXPECT_THAT(line, ::testing::Not(HasSubstr(PASSWORD)));
}

TEST_F(InvoiceEmailTest, TheLedgersPaymentLinesGoIntoTheMail) {
  use_certificate();
  SmtpServer server;
  configure_mail(server.port());
  auto svc = mailing_service();
  svc->set_pay_text_source([](const Invoice& invoice, const std::string& language) {
    return pay_instructions_text(pay_fields(invoice), language);
  });
  Invoice invoice = invoice_for(SPANISH_NIF);
  invoice.recipient.email = "cliente@example.com";
  invoice.payment_type = "01";
  // Written in lower case; the mail must show it in upper case and in groups of four.
  invoice.banking.iban = "es91 2100 0418 4502 0005 1332";
  ASSERT_TRUE(svc->create_invoice(invoice, models::SystemInfo{}, "en").success);
  const fs::path eml = root() / "mail.eml";
  qv::testing::write_file(eml, server.message(1));
  const auto body = qv::testing::run_command(
      "/usr/bin/python3 -c \"import email, email.policy, sys; m = email.message_from_bytes("
      "open(sys.argv[1], 'rb').read(), policy=email.policy.default); "
      "print(m.get_body(('plain',)).get_content())\" '" +
      eml.string() + "'");
  // The expected reference is derived from the invoice number A-000001, so this also shows that
  // the number was assigned before the payment lines were written.
  EXPECT_THAT(body.output,
              HasSubstr("\nIBAN: ES91 2100 0418 4502 0005 1332\nPayment reference "
                        "(quote it on the transfer): " +
                        utils::format_reference(utils::invoice_payment_reference("A-000001"))));
  EXPECT_THAT(body.output, HasSubstr("Amount due: "));
}

TEST_F(InvoiceEmailTest, TheNoteSaysWhyNoMailWent) {
  // Two saved customers, one with an address and one without, for the cases where the invoice
  // itself has no usable email.
  store_->save_customer(
      {.nif = "87654321X", .name = "Guardado", .email = " guardado@example.com "});
  store_->save_customer({.nif = "11111111H", .name = "Sin correo"});
  auto svc = mailing_service();
  Invoice invoice = invoice_for(SPANISH_NIF);
  const std::string pdf = fixture("one_page.pdf").string();
  // Without a mail server there is no note at all.
  EXPECT_EQ(svc->email_local_invoice_if_smtp(invoice, pdf, "", "es"), "");

  // With sending disabled no connection is needed, so the port number does not matter.
  configure_mail(1, true);
  const struct {
    std::optional<std::string> email;
    std::string nif;
    std::string note;
  } cases[] = {
      {std::nullopt, "", "\nEmail not sent: recipient has no email"},
      {"   ", "11111111H", "\nEmail not sent: recipient has no email"},
      {std::nullopt, "87654321X", "\nEmail not sent: Email sending is disabled in Settings"},
      {"a@example.com\r\nBcc: b@example.com", "",
       "\nEmail not sent: Invalid recipient email address"},
      {"not an address", "", "\nEmail not sent: Invalid recipient email address"},
  };
  // A missing address is looked up by tax number: 87654321X has one saved and gets as far as the
  // disabled check, while 11111111H has none. A malformed address is reported as invalid although
  // sending is disabled, so the address is checked first.
  for (const auto& c : cases) {
    invoice.recipient.email = c.email;
    invoice.recipient.nif = c.nif;
    EXPECT_EQ(svc->email_local_invoice_if_smtp(invoice, pdf, "", "es"), c.note) << c.nif;
  }
}

}  // namespace
}  // namespace qv::services::invoice_test
