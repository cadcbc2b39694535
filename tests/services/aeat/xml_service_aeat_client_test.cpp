#include "services/aeat/xml_service_aeat_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/aeat_stand_in.h"

namespace qv::services {
namespace {

using qv::testing::AeatStandIn;
using qv::testing::StandInAnswer;

const std::string PASSWORD = "clave-secreta-9";
const std::string ENVELOPE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
    "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><x>Peñalver "
    "Núñez</x></soapenv:Body></soapenv:Envelope>";

// The messages of the log's entries, in order.
std::vector<std::string> log_messages(const std::string& path) {
  const std::string text = qv::testing::read_file(path);
  // An entry begins with this whole sequence, so a message of several lines, such as the request
  // XML, stays in one piece. A line of equals signs alone would not split it.
  const std::string separator = "\n" + std::string(80, '=') + "\n[";
  std::vector<std::string> messages;
  for (std::size_t at = text.find(separator); at != std::string::npos;) {
    // The first "] " after the separator closes the entry's bracketed head, and the two characters
    // are skipped. A later "] " belongs to the message and is kept.
    const std::size_t start = text.find("] ", at) + 2;
    const std::size_t next = text.find(separator, start);
    // The last byte before the next separator, or before the end of the file, is the newline that
    // ends the message. With start 100 and next 150 the message is the 49 bytes from 100 to 148.
    messages.push_back(
        text.substr(start, (next == std::string::npos ? text.size() : next) - start - 1));
    at = next;
  }
  return messages;
}

class AeatClientTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    stand_in_ = std::make_unique<AeatStandIn>(root());
    p12_ = stand_in_->ca().client_p12(root() / "client.p12", PASSWORD).string();
  }
  void TearDown() override {
    stand_in_.reset();
    IsolatedTest::TearDown();
  }
  AEATService client(bool production = false) const {
    return AEATService(production, false, stand_in_->endpoints());
  }

  std::unique_ptr<AeatStandIn> stand_in_;
  std::string p12_;
};

TEST(AeatEndpointsTest, FlagsChooseTheEndpoint) {
  // Four different marks show a swapped flag at once: the first flag chooses between p and t, the
  // second adds the s, so (false, true) must give "ts".
  const AeatEndpoints e{"p", "t", "ps", "ts", ""};
  EXPECT_EQ(AEATService(true, true, e).endpoint(), "ps");
  EXPECT_EQ(AEATService(true, false, e).endpoint(), "p");
  EXPECT_EQ(AEATService(false, true, e).endpoint(), "ts");
  EXPECT_EQ(AEATService(false, false, e).endpoint(), "t");
  for (const auto& url : {AEATService().endpoint(), AEATService(true).endpoint()}) {
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test. The same idiom is used for log messages and errors below.
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    EXPECT_TRUE(url.ends_with(AEAT_SERVICE_PATH));
  }
  EXPECT_NE(AEATService().endpoint(), AEATService(true).endpoint());
}

TEST_F(AeatClientTest, OnePostWithTheClientCertificateAndAFullPrivateLog) {
  stand_in_->script(
      {{.status = 200,
        .body = qv::testing::soap_wrapped(qv::testing::aeat_fixture("accepted.xml"))}});
  const json result = client(true).submit_invoice(ENVELOPE, p12_, PASSWORD);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["status_code"], 200);
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_EQ(result["parsed"]["csv"], "A-Y2MK3TBPQ7ZLAH");

  const auto seen = stand_in_->requests();
  // Exactly one request: a silent retry would submit the invoice twice. It is an ASSERT because
  // the lines below index seen[0].
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, std::string(AEAT_SERVICE_PATH));
  // The envelope holds accented letters, so this also proves that the UTF-8 bytes travel without
  // being re-encoded.
  EXPECT_EQ(seen[0].body, ENVELOPE);
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "text/xml; charset=utf-8");
  EXPECT_NE(seen[0].client_subject.find("PRUEBA TEST - 12345678Z"), std::string::npos);

  const std::string log_path = AEATService::resolve_log_path();
  const auto messages = log_messages(log_path);
  // The expected entries in their order. Only beginnings are compared, because the port, the
  // response headers and the body vary in their tails.
  const std::vector<std::string> prefixes = {"AEAT SUBMISSION START - Environment: PRODUCTION",
                                             "Endpoint: https://127.0.0.1:",
                                             "Certificate: " + p12_,
                                             "REQUEST XML:\n" + ENVELOPE,
                                             "Request Headers: {\"Content-Type\":\"text/xml; charset=utf-8\",\"SOAPAction\":\"\"}",
                                             "Sending request...",
                                             "TRANSPORT RESPONSE:",
                                             "  HTTP Status Code: 200",
                                             "  HTTP Reason: OK",
                                             "  Response Headers: ",
                                             "RESPONSE BODY:\n<?xml",
                                             "PARSED RESPONSE:",
                                             "  Estado: Correcto",
                                             "  CSV: A-Y2MK3TBPQ7ZLAH",
                                             "RESULT: Invoice ACCEPTED by AEAT",
                                             "AEAT SUBMISSION END - Success: True"};
  ASSERT_EQ(messages.size(), prefixes.size());
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    EXPECT_EQ(messages[i].rfind(prefixes[i], 0), 0u) << messages[i];
  }
  const std::string text = qv::testing::read_file(log_path);
  // Neither the certificate's password nor a PEM private key may reach the log, even though the
  // certificate's path is written there.
  EXPECT_EQ(text.find(PASSWORD), std::string::npos);
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(log_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AeatClientTest, AnswersAndFailuresAsTheResultCarriesThem) {
  struct Case {
    const char* name;
    StandInAnswer answer;
    bool success;
    long status;
    json error;  // a string prefix, or null
    bool has_parsed;
    const char* last_log;
  };
  // These cases fix what counts as success. A status other than 200 fails with its code and
  // reason; a 200 with errors fails only when no CSV came with them; an empty 200 succeeds but has
  // no "parsed" key; a dropped connection leaves status 0.
  const Case cases[] = {
      {"fault", StandInAnswer::fault("fault_4102.xml"), false, 500,
       "HTTP 500: Internal Server Error", true, "AEAT SUBMISSION END - Success: False"},
      {"503 page",
       {.status = 503, .body = "<html><body>Busy<br></body></html>", .content_type = "text/html"},
       false,
       503,
       "HTTP 503: Service Unavailable",
       true,
       "AEAT SUBMISSION END - Success: False"},
      {"empty 200",
       {.status = 200, .body = ""},
       true,
       200,
       nullptr,
       false,
       "AEAT SUBMISSION END - Success: True"},
      {"errors without CSV",
       {.status = 200, .body = "<r><Error><Codigo>1</Codigo></Error></r>"},
       false,
       200,
       "AEAT Errors: ",
       true,
       "AEAT SUBMISSION END - Success: False"},
      {"errors with a CSV",
       {.status = 200, .body = "<r><CSV>C</CSV><Error><Codigo>1</Codigo></Error></r>"},
       true,
       200,
       nullptr,
       true,
       "AEAT SUBMISSION END - Success: True"},
      {"dropped connection",
       {.status = 200, .drop = true},
       false,
       0,
       "",
       false,
       "AEAT SUBMISSION END - Failed with exception"},
  };
  for (const Case& c : cases) {
    stand_in_->script({c.answer});
    const json result = client().submit_invoice(ENVELOPE, p12_, PASSWORD);
    EXPECT_EQ(result["success"], c.success) << c.name;
    EXPECT_EQ(result["status_code"], c.status) << c.name;
    if (c.error.is_null()) {
      EXPECT_EQ(result["error"], nullptr) << c.name;
    } else {
      ASSERT_TRUE(result["error"].is_string()) << c.name;
      // The dropped connection expects the prefix "", which each string has, so that case asks
      // only that some error text is present.
      EXPECT_EQ(result["error"].get<std::string>().rfind(c.error.get<std::string>(), 0), 0u)
          << c.name << ": " << result["error"];
    }
    EXPECT_EQ(result.contains("parsed"), c.has_parsed) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(result["response"], nullptr);
      EXPECT_EQ(result["headers"], nullptr);
    }
    EXPECT_EQ(log_messages(AEATService::resolve_log_path()).back(), c.last_log) << c.name;
  }
  // A non-XML body: the parsed answer holds the reader's error and the log prints N/A.
  stand_in_->script(
      {{.status = 200, .body = "Servicio no disponible", .content_type = "text/plain"}});
  const json result = client().submit_invoice(ENVELOPE, p12_, PASSWORD);
  EXPECT_TRUE(result["parsed"].contains("error"));
  const auto messages = log_messages(AEATService::resolve_log_path());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "  Estado: N/A"), messages.end());
}

TEST_F(AeatClientTest, CertificateProblemsEndWithoutAnAnswer) {
  qv::testing::CertSpec stranger;
  const auto self_signed =
      qv::testing::write_test_p12(root() / "self.p12", PASSWORD, stranger).string();
  const std::string fifo = (root() / "fifo.p12").string();
  // Opening a FIFO that has no writer blocks a plain reader, so a client that opened it before
  // looking at its type would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string password;
    const char* error_part;
  };
  const Case cases[] = {
      {p12_, "wrong", "Incorrect certificate password"},
      {(root() / "absent.p12").string(), PASSWORD, "Certificate file not found"},
      {self_signed, PASSWORD, ""},  // the stand-in refuses a client certificate of another CA
      // Neither blocks nor fills the memory.
      {"/dev/zero", PASSWORD, "not a regular file"},
      {fifo, PASSWORD, "not a regular file"},
  };
  for (const Case& c : cases) {
    const json result = client().submit_invoice(ENVELOPE, c.path, c.password);
    EXPECT_EQ(result["status_code"], 0) << c.path;
    EXPECT_EQ(result["success"], false);
    // An empty error_part is found at position 0 of any string. For the certificate of another CA
    // only the presence of an error is checked, since its wording comes from the TLS layer.
    EXPECT_NE(result["error"].get<std::string>().find(c.error_part), std::string::npos)
        << result["error"];
  }
  for (const std::string path : {"/dev/zero", fifo.c_str()}) {
    const json tested = client().test_connection(path, PASSWORD);
    EXPECT_EQ(tested["success"], false);
    EXPECT_NE(tested["message"].get<std::string>().find("not a regular file"), std::string::npos)
        << tested;
  }
  EXPECT_TRUE(stand_in_->requests().empty());
  // A server outside the CA bundle is never trusted.
  AeatEndpoints untrusted = stand_in_->endpoints();
  untrusted.ca_bundle_path = "";
  EXPECT_EQ(
      AEATService(false, false, untrusted).submit_invoice(ENVELOPE, p12_, PASSWORD)["status_code"],
      0);
}

TEST_F(AeatClientTest, AnUnwritableLogIsRaisedAndNothingIsSent) {
  const std::string log_path = AEATService::resolve_log_path();
  // A folder stands behind the log's name, so the log cannot be opened for writing. The submission
  // must throw before sending, because an invoice sent without its log entry would leave no trace.
  std::filesystem::create_directory_symlink(root(), log_path);
  EXPECT_THROW(client().submit_invoice(ENVELOPE, p12_, PASSWORD), CommunicationLogError);
  std::filesystem::remove(log_path);
  const std::string target = (root() / "elsewhere.log").string();
  qv::testing::write_file(target, "");
  // Here the link's target could be written, yet the link itself is refused. The target staying
  // empty shows that nothing was written through it.
  std::filesystem::create_symlink(target, log_path);
  EXPECT_THROW(client().submit_invoice(ENVELOPE, p12_, PASSWORD), CommunicationLogError);
  EXPECT_EQ(qv::testing::read_file(target), "");
  EXPECT_TRUE(stand_in_->requests().empty());
  // The data folder is made again when it went away.
  std::filesystem::remove(log_path);
  std::filesystem::remove_all(std::filesystem::path(log_path).parent_path());
  EXPECT_EQ(client().submit_invoice(ENVELOPE, p12_, PASSWORD)["success"], true);
}

TEST_F(AeatClientTest, ConnectionTestReachesTheTestEndpoint) {
  // One answer for each of the two calls that reach the server, used in order: 405 to the GET
  // counts as a working connection, 404 as a failure.
  stand_in_->script({{.status = 405}, {.status = 404}});
  const json ok = client(true).test_connection(p12_, PASSWORD);
  EXPECT_EQ(ok, json({{"success", true}, {"message", "Connection successful"}}));
  const auto seen = stand_in_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(client().test_connection(p12_, PASSWORD),
            json({{"success", false}, {"message", "Unexpected status code: 404"}}));
  EXPECT_EQ(client().test_connection(p12_, "wrong"),
            json({{"success", false}, {"message", "Incorrect certificate password"}}));
  // Connection tests write no communication log, whether they succeed or fail; the file is not
  // even created.
  EXPECT_FALSE(std::filesystem::exists(AEATService::resolve_log_path()));
}

}  // namespace
}  // namespace qv::services
