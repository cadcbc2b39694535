/*
 * Checks the XAdES signatures placed on invoice records and the choice of credentials behind them.
 * Signed text goes to two judges: xmlsec1, which decides whether a signature verifies against a
 * PEM certificate, and XPath queries, which pin the shape of the signature. The first fixture
 * writes a PKCS12 file, its matching PEM and a log sink before the test body runs, so a test can
 * compare output, verdict and warnings. The second stores settings in an isolated configuration
 * and reads the resolver's answer as one string.
 */
#include "services/verifactu/xml_service_signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libxml/c14n.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <openssl/ec.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "models/invoice.h"
#include "models/verifactu_record.h"
#include "services/signing/own_key_service.h"
#include "services/signing/test_certificates.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "utils/base64.h"
#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/xml_parse.h"
#include "support/source_paths.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using qv::testing::read_file;
using qv::testing::write_file;
using ::testing::HasSubstr;

constexpr const char* NS_XADES = "http://uri.etsi.org/01903/v1.3.2#";
constexpr const char* NS_DS = "http://www.w3.org/2000/09/xmldsig#";

std::string fixture(const std::string& name) {
  return read_file(fs::path(qv::testing::fixture_dir()) / "certs" / name);
}

using testing::reference_dir;

// libxml2 takes unsigned characters. The cast copies nothing, so the text has to outlive the call
// that receives it.
const xmlChar* x(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// XPath over a parsed signed document, with the ds, xades and sum1 prefixes.
class Query {
 public:
  // The context is built on the parsed document, so parsing comes first. XPath knows no prefixes
  // from the document by itself: a path such as //ds:Signature would fail to evaluate without
  // these registrations.
  explicit Query(const std::string& xml) : doc_(utils::parse_xml(xml)) {
    ctx_ = xmlXPathNewContext(doc_.get());
    xmlXPathRegisterNs(ctx_, x("ds"), x(NS_DS));
    xmlXPathRegisterNs(ctx_, x("xades"), x(NS_XADES));
    xmlXPathRegisterNs(
        ctx_, x("sum1"),
        x("https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/"
          "es/aeat/tike/cont/ws/SuministroInformacion.xsd"));
  }
  // The destructor body runs before the members are destroyed, so the context is released while
  // the document it points into still exists.
  ~Query() { xmlXPathFreeContext(ctx_); }
  // Answers pointers into the document, valid for as long as this Query lives; freeing the result
  // object drops the node list but not the nodes. A path that matches nothing or cannot be
  // evaluated gives an empty vector.
  std::vector<xmlNodePtr> nodes(const std::string& path) const {
    xmlXPathObjectPtr result = xmlXPathEvalExpression(x(path.c_str()), ctx_);
    std::vector<xmlNodePtr> found;
    if (result != nullptr && result->nodesetval != nullptr) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        found.push_back(result->nodesetval->nodeTab[i]);
      }
    }
    xmlXPathFreeObject(result);
    return found;
  }
  // Text of the first match. A missing node gives a marker instead of an empty string, so a test
  // expecting "" (the URI of the first reference, for example) still fails when the attribute is
  // absent.
  std::string text(const std::string& path) const {
    auto found = nodes(path);
    if (found.empty()) return "<missing " + path + ">";
    xmlChar* content = xmlNodeGetContent(found.front());
    std::string value(reinterpret_cast<char*>(content));
    xmlFree(content);
    return value;
  }
  std::size_t count(const std::string& path) const { return nodes(path).size(); }
  xmlDocPtr doc() const { return doc_.get(); }

 private:
  utils::XmlDocument doc_;
  xmlXPathContextPtr ctx_;
};

// The exclusive canonical form of an element detached from its document: serialised with
// every namespace in scope declared on it and parsed back, as validators do.
std::string detached_exc_c14n(xmlDocPtr doc, xmlNodePtr node) {
  xmlDocPtr copy = xmlNewDoc(x("1.0"));
  // The 1 asks for a deep copy, so the children and attributes come along and the source document
  // stays untouched.
  xmlNodePtr root = xmlDocCopyNode(node, copy, 1);
  xmlDocSetRootElement(copy, root);
  // The namespaces are collected from the node in its original place, because the ones declared on
  // its ancestors are no longer reachable from the copy.
  xmlNsPtr* in_scope = xmlGetNsList(doc, node);
  // xmlNewNs refuses a prefix that the element already declares, so repeats in the list do no
  // harm. Declarations that the element does not visibly use disappear again in exclusive
  // canonicalisation.
  for (xmlNsPtr* ns = in_scope; ns && *ns; ++ns) xmlNewNs(root, (*ns)->href, (*ns)->prefix);
  xmlFree(in_scope);
  xmlChar* text = nullptr;
  xmlBufferPtr buffer = xmlBufferCreate();
  xmlNodeDump(buffer, copy, root, 0, 0);
  // The bytes are copied out before the buffer and the copied document are freed.
  std::string serialised(reinterpret_cast<const char*>(xmlBufferContent(buffer)));
  xmlBufferFree(buffer);
  xmlFreeDoc(copy);
  utils::XmlDocument reparsed = utils::parse_xml(serialised);
  // A null node set selects the whole reparsed document, and the 0 leaves comments out. The return
  // value is the byte count, which gives the string its length.
  int size =
      xmlC14NDocDumpMemory(reparsed.get(), nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &text);
  std::string canonical(reinterpret_cast<char*>(text), static_cast<std::size_t>(size));
  xmlFree(text);
  return canonical;
}

// Gives a test a signer in the isolated directory: signer.p12 holds the key and certificate under
// the password "clave", and signer.pem holds the same certificate for verification. Tests that
// sign with another key have to replace signer.pem before calling verifies().
class XadesTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    key_ = qv::testing::test_key();
    cert_ = qv::testing::make_certificate({}, key_);
    p12_ = (root() / "signer.p12").string();
    write_file(p12_, qv::testing::make_p12(&key_, &cert_, "clave"));
    write_file(root() / "signer.pem", utils::certificate_pem(cert_));
    // The sink keeps the last 32 lines. Tests that count lines by size depend on staying below
    // that: the longest run here logs 12, two for each of six failing cases.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    sink_->set_pattern("%l - %v");
    // The logger is looked up by name and outlives the test, so the sink added here has to be
    // taken out again in TearDown.
    utils::get_logger("services.xml_service")->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = utils::get_logger("services.xml_service")->sinks();
    // Compares shared pointers, so just this fixture's sink is removed and the logger's other
    // sinks stay.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    IsolatedTest::TearDown();
  }
  std::vector<std::string> log() { return sink_->last_formatted(); }

  // xmlsec1's verdict on the signature with Id `signature_id` (the first one when empty).
  bool verifies(const std::string& xml, const std::string& signature_id = "") {
    // Without an Id no option is passed and xmlsec1 picks the signature itself. With several
    // signatures in a document, the Id is what selects the one under test.
    std::vector<std::string> options;
    if (!signature_id.empty()) options.push_back("--node-id " + signature_id);
    last_verify_output_ =
        qv::testing::signature_errors(xml, (root() / "signer.pem").string(), options);
    // An empty error text is the sign of success. The text is kept in the fixture so that a
    // failing expectation can print it after the call.
    return last_verify_output_.empty();
  }

  utils::PrivateKey key_;
  utils::Certificate cert_;
  std::string p12_;
  std::string last_verify_output_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Signs one record and shows that the signature covers both parts it should: the record itself,
// through the first reference, and the signed properties inside the signature, through the second.
TEST_F(XadesTest, RootSignatureVerifiesAndBreaksOnAnyEdit) {
  const std::string record = fixture("registro_alta_local.xml");
  const std::string signed_xml = sign_xades_root_standalone(record, p12_, "clave");
  ASSERT_THAT(signed_xml, HasSubstr("<ds:Signature"));
  // Searching backwards from position 0 can match at the start alone, so this is a starts-with
  // check on the fixed declaration and the root tag.
  EXPECT_EQ(signed_xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sum1:RegistroAlta", 0),
            0u);
  EXPECT_TRUE(verifies(signed_xml)) << last_verify_output_;
  // The record keeps its own layout: everything before the signature is the input's.
  const std::string body = record.substr(record.find("<sum1:RegistroAlta"));
  const std::string before_signature = body.substr(0, body.rfind("</sum1:RegistroAlta>"));
  EXPECT_THAT(signed_xml, HasSubstr(before_signature + "<ds:Signature"));

  struct Edit {
    std::string from;
    std::string to;
  };
  // The name, the amount and the extra space of indentation alter the record's digest; the signing
  // time and the MIME type alter the digest of the signed properties. The last edit shows that
  // white space between elements is signed too.
  const Edit edits[] = {{"Peñalara", "Peñalera"},
                        {"121.00", "121.01"},
                        {"<xades:SigningTime>20", "<xades:SigningTime>21"},
                        {"text/xml", "text/xmm"},
                        {"  <sum1:TipoFactura>", "   <sum1:TipoFactura>"}};
  for (const auto& edit : edits) {
    std::string tampered = signed_xml;
    auto pos = tampered.find(edit.from);
    // Stops before replace, which throws when given npos. It also keeps an edit that matched
    // nothing from passing as a tampered document.
    ASSERT_NE(pos, std::string::npos) << edit.from;
    tampered.replace(pos, edit.from.size(), edit.to);
    EXPECT_FALSE(verifies(tampered)) << edit.from;
  }
}

TEST_F(XadesTest, RootSignatureHasTheLocalForm) {
  // 10:15:30 Madrid summer time is 08:15:30 UTC.
  utils::ScopedFakeClock clock(sys_days{2026y / 7 / 1} + 8h + 15min + 30s);
  const std::string signed_xml =
      sign_xades_root_standalone(fixture("registro_alta_local.xml"), p12_, "clave");
  Query q(signed_xml);
  ASSERT_EQ(q.count("/*/ds:Signature"), 1u);
  // The signature has to be the root's last element child, not merely one of its children.
  EXPECT_EQ(q.count("/*/*[last()][self::ds:Signature]"), 1u);
  EXPECT_EQ(q.count("//ds:Reference"), 2u);
  const std::string signature_id = q.text("//ds:Signature/@Id");
  const std::string reference_id = q.text("//ds:Reference[1]/@Id");
  const std::string properties_id = q.text("//xades:SignedProperties/@Id");
  // The Id ends in eight upper-case hexadecimal digits. The Id of the signed properties is built
  // on it, as the next check requires.
  EXPECT_THAT(signature_id, ::testing::MatchesRegex("[A-Za-z]+[0-9A-F]{8}"));
  EXPECT_THAT(properties_id,
              ::testing::MatchesRegex(signature_id + "-SignedProperties[0-9A-F]{8}"));
  // An empty URI means the whole document. The enveloped-signature transform must then come before
  // canonicalisation, since the signature would otherwise be part of what it digests.
  EXPECT_EQ(q.text("//ds:Reference[1]/@URI"), "");
  EXPECT_EQ(q.count("//ds:Reference[1]/ds:Transforms/ds:Transform"), 2u);
  EXPECT_EQ(q.text("//ds:Reference[1]/ds:Transforms/ds:Transform[1]/@Algorithm"),
            "http://www.w3.org/2000/09/xmldsig#enveloped-signature");
  EXPECT_EQ(q.text("//ds:Reference[1]/ds:Transforms/ds:Transform[2]/@Algorithm"),
            "http://www.w3.org/2001/10/xml-exc-c14n#");
  EXPECT_EQ(q.text("//ds:Reference[2]/@URI"), "#" + properties_id);
  EXPECT_EQ(q.text("//ds:Reference[2]/@Type"), "http://uri.etsi.org/01903#SignedProperties");
  EXPECT_EQ(q.text("//ds:Reference[2]/ds:Transforms/ds:Transform/@Algorithm"),
            "http://www.w3.org/2001/10/xml-exc-c14n#");
  EXPECT_EQ(q.text("//ds:SignatureMethod/@Algorithm"),
            "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
  // Counts the digest methods that differ from SHA-256, so zero covers the references and the
  // certificate digest in one check.
  EXPECT_EQ(q.count("//ds:DigestMethod[@Algorithm!='http://www.w3.org/2001/04/xmlenc#sha256']"),
            0u);
  EXPECT_EQ(q.count("//ds:KeyInfo/@Id"), 0u);
  EXPECT_EQ(q.text("//xades:QualifyingProperties/@Target"), "#" + signature_id);
  EXPECT_EQ(q.text("//xades:DataObjectFormat/@ObjectReference"), "#" + reference_id);
  EXPECT_EQ(q.text("//xades:DataObjectFormat/xades:Description"),
            "Default XAdES payload description");
  EXPECT_EQ(q.text("//xades:DataObjectFormat/xades:MimeType"), "text/xml");
  EXPECT_EQ(q.text("//xades:SigningTime"), "2026-07-01T08:15:30+00:00");
  // The digest is taken over the certificate's DER bytes, not over its PEM text.
  EXPECT_EQ(q.text("//xades:SigningCertificateV2/xades:Cert/xades:CertDigest/ds:DigestValue"),
            utils::base64_encode(utils::sha256(utils::certificate_der(cert_))));
  EXPECT_EQ(q.count("//xades:IssuerSerialV2 | //xades:SigningCertificate"), 0u);

  // Certificate as its PEM body; signature value and key numbers on one line.
  const std::string pem = utils::certificate_pem(cert_);
  // Takes the text between the BEGIN and END lines, including the last line break. With the first
  // break at index 27 and END at 1000, it starts at 28 and runs for 972 characters, up to the
  // break at 999.
  const std::string pem_body =
      pem.substr(pem.find('\n') + 1, pem.find("-----END") - pem.find('\n') - 1);
  EXPECT_EQ(q.text("//ds:X509Certificate"), pem_body);
  for (const char* one_line : {"//ds:SignatureValue", "//ds:Modulus", "//ds:Exponent"}) {
    const std::string value = q.text(one_line);
    EXPECT_EQ(value.find_first_of(" \r\n\t"), std::string::npos) << one_line;
    EXPECT_TRUE(utils::base64_decode(value)) << one_line;
  }
  EXPECT_EQ(q.text("//ds:Exponent"), "AQAB");
  const std::string signature = signed_xml.substr(signed_xml.find("<ds:Signature"));
  // Cuts out the certificate's text, the one place in the signature where line breaks are allowed,
  // and joins what is left.
  const std::string outside_cert = signature.substr(0, signature.find("<ds:X509Certificate>")) +
                                   signature.substr(signature.find("</ds:X509Certificate>"));
  // The first line break left must be the one that ends the document. The closing tag is 20
  // characters long, so that break stands 20 places after the tag's start.
  EXPECT_EQ(outside_cert.find('\n'), outside_cert.rfind("</sum1:RegistroAlta>\n") + 20);

  // The signed-properties digest is that of the element detached from the record.
  xmlNodePtr properties = q.nodes("//xades:SignedProperties").front();
  // Recomputes the digest independently of the signer. If namespaces were rendered differently for
  // the element in place and detached, this comparison would fail.
  EXPECT_EQ(q.text("//ds:Reference[2]/ds:DigestValue"),
            utils::base64_encode(utils::sha256(detached_exc_c14n(q.doc(), properties))));
}

// When the root carries an Id, the first reference names it instead of using the empty URI.
// xmlsec1 must be told that Id on evento is an identifier, since the document has no DTD that says
// so.
TEST_F(XadesTest, ARootWithAnIdIsReferencedByIt) {
  const std::string document =
      "<?xml version='1.0' encoding='UTF-8'?>\n<evento Id=\"ev-1\">\n  "
      "<dato>Año</dato>\n</evento>\n";
  const std::string signed_xml = sign_xades_root_standalone(document, p12_, "clave");
  Query q(signed_xml);
  EXPECT_EQ(q.text("//ds:Reference[1]/@URI"), "#ev-1");
  EXPECT_EQ(qv::testing::signature_errors(signed_xml, (root() / "signer.pem").string(),
                                          {"--id-attr:Id evento"}),
            "");
}

TEST_F(XadesTest, SignersOnSeveralThreadsAtOnce) {
  const std::string record = fixture("registro_alta_local.xml");
  // Sized before the threads start, so a thread writes to its own slot and the vector never
  // reallocates under them.
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back(
        [&, i] { results[i] = sign_xades_root_standalone(record, p12_, "clave"); });
  }
  // Joining before the results are read makes the writes of the threads visible here.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) ASSERT_THAT(result, HasSubstr("<ds:Signature"));
  EXPECT_TRUE(verifies(results.front())) << last_verify_output_;
  EXPECT_TRUE(verifies(results.back())) << last_verify_output_;
}

// The container also holds a CA certificate made with another key. The signature must carry one
// certificate, and decoding it has to give the DER bytes of the key's own.
TEST_F(XadesTest, OnlyTheKeysOwnCertificateIsNamed) {
  auto other_key = qv::testing::other_test_key();
  qv::testing::CertSpec ca_spec;
  ca_spec.subject = {{"CN", "Some CA"}};
  auto ca = qv::testing::make_certificate(ca_spec, other_key);
  write_file(root() / "chain.p12", qv::testing::make_p12(&key_, &cert_, "clave", {&ca}));
  Query q(sign_xades_root_standalone(fixture("registro_alta_local.xml"),
                                     (root() / "chain.p12").string(), "clave"));
  EXPECT_EQ(q.count("//ds:X509Certificate"), 1u);
  std::string body = q.text("//ds:X509Certificate");
  // The certificate text is wrapped in lines, so the breaks are removed before decoding.
  body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
  EXPECT_EQ(utils::base64_decode(body).value(), utils::certificate_der(cert_));
}

TEST_F(XadesTest, UnsignableInputComesBackUnchangedWithAWarning) {
  const std::string record = fixture("registro_alta_local.xml");
  auto key = qv::testing::test_key();
  auto cert = qv::testing::make_certificate({}, key);
  // A container with a certificate but no key. It opens with the right password, so it reaches the
  // check for missing contents instead of failing to load.
  write_file(root() / "certonly.p12", qv::testing::make_p12(nullptr, &cert, "clave"));
  // A P-256 key with a certificate of its own makes a complete container. The failure expected for
  // it therefore comes from signing and not from a missing part.
  utils::PrivateKey ec_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto ec_cert = qv::testing::make_certificate({}, ec_key);
  write_file(root() / "ec.p12", qv::testing::make_p12(&ec_key, &ec_cert, "clave"));

  struct Case {
    std::string xml;
    std::string path;
    std::string password;
    std::string logged;  // empty: nothing logged
  };
  // Well-formed XML whose entity is declared in an internal DTD. Signing is expected to refuse it
  // and give it back unexpanded.
  const std::string doctype = "<?xml version='1.0'?>\n<!DOCTYPE r [<!ENTITY e 'x'>]>\n<r>&e;</r>\n";
  // An empty path or password counts as signing not being configured and logs nothing. The other
  // six rows are failures and leave a warning.
  const Case cases[] = {
      {record, p12_, "", ""},
      {record, "", "clave", ""},
      {record, p12_, "wrong", "XAdES signing failed (returning unsigned XML): "},
      {record, (root() / "missing.p12").string(), "clave",
       "XAdES signing failed (returning unsigned XML): "},
      {record, (root() / "certonly.p12").string(), "clave",
       "XAdES signing skipped \u2014 PKCS12 missing key or cert"},
      {record, (root() / "ec.p12").string(), "clave",
       "XAdES signing failed (returning unsigned XML): "},
      {doctype, p12_, "clave", "XAdES signing failed (returning unsigned XML): "},
      {"<r><unclosed></r>", p12_, "clave", "XAdES signing failed (returning unsigned XML): "},
  };
  for (const auto& c : cases) {
    // Both signing functions run on the same input, so a failing case adds exactly two lines to
    // this count.
    const std::size_t before = log().size();
    EXPECT_EQ(sign_xades_root_standalone(c.xml, c.path, c.password), c.xml) << c.logged;
    EXPECT_EQ(embed_xmldsig_in_registro_alta(c.xml, c.path, c.password), c.xml) << c.logged;
    auto lines = log();
    if (c.logged.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 2) << c.logged;
      for (std::size_t i = before; i < lines.size(); ++i) {
        EXPECT_THAT(lines[i], HasSubstr("warning - " + c.logged));
        // The password must not reach the log, not even through the text of an underlying error.
        EXPECT_THAT(lines[i], ::testing::Not(HasSubstr("clave")));
      }
    }
  }
}

// Signs an envelope with several records. Every RegistroAlta gets a signature of its own as its
// last element, while a RegistroAnulacion gets none.
TEST_F(XadesTest, EveryRecordOfARequestGetsItsOwnVerifiableSignature) {
  const std::string envelope = fixture("envelope_three_records.xml");
  const std::string signed_xml = embed_xmldsig_in_registro_alta(envelope, p12_, "clave");
  Query q(signed_xml);
  ASSERT_EQ(q.count("//ds:Signature"), 3u);
  EXPECT_EQ(q.count("//sum1:RegistroAlta/*[last()][self::ds:Signature]"), 3u);
  EXPECT_EQ(q.count("//sum1:RegistroAnulacion/ds:Signature"), 0u);
  // A signature inside a request carries three references, against two in the local form. The
  // second and third have no transforms, and the third has no Type.
  EXPECT_EQ(q.count("//ds:Signature[count(ds:SignedInfo/ds:Reference) = 3]"), 3u);
  EXPECT_EQ(q.count("//ds:Reference[3][not(@Type) and not(ds:Transforms)]"), 3u);
  EXPECT_EQ(q.count("//ds:Reference[2][not(ds:Transforms)]"), 3u);
  // A set drops repeats, so an Id shared by two signatures would make it smaller. Three signatures
  // with four Ids each (Signature, KeyInfo, Reference and SignedProperties) give 12.
  std::set<std::string> ids;
  for (xmlNodePtr attr : q.nodes("//ds:Signature/@Id | //ds:KeyInfo/@Id | //ds:Reference/@Id | "
                                 "//xades:SignedProperties/@Id")) {
    xmlChar* value = xmlNodeGetContent(attr);
    ids.insert(reinterpret_cast<char*>(value));
    xmlFree(value);
  }
  EXPECT_EQ(ids.size(), 12u);
  for (xmlNodePtr attr : q.nodes("//ds:Signature/@Id")) {
    xmlChar* id = xmlNodeGetContent(attr);
    EXPECT_TRUE(verifies(signed_xml, reinterpret_cast<char*>(id))) << last_verify_output_;
    xmlFree(id);
  }
  // Each signature covers its own record only.
  std::string tampered = signed_xml;
  // Both texts are five characters long. The edit leaves the Ids alone, so those queried from the
  // untouched document still select signatures in the tampered one.
  tampered.replace(tampered.find(">A-2<"), 5, ">A-9<");
  int failing = 0;
  for (xmlNodePtr attr : q.nodes("//ds:Signature/@Id")) {
    xmlChar* id = xmlNodeGetContent(attr);
    if (!verifies(tampered, reinterpret_cast<char*>(id))) ++failing;
    xmlFree(id);
  }
  // Exactly one failure shows both sides: the edited record is noticed, and the other two
  // signatures do not depend on it.
  EXPECT_EQ(failing, 1);
}

TEST_F(XadesTest, RequestsWithoutARegistroAltaBelowTheRootStayUnsigned) {
  const std::string envelope = fixture("envelope_three_records.xml");
  std::string only_annulment = envelope;
  // Renames opening and closing tags alike, so the text stays well-formed. The new name has the
  // same 12 characters and does not contain the old one, which lets the loop end.
  for (std::size_t pos; (pos = only_annulment.find("RegistroAlta")) != std::string::npos;) {
    only_annulment.replace(pos, 12, "RegistroOtro");
  }
  // In the second document RegistroAlta is the root itself. Embedding looks below the root, so
  // this counts as not found and the text comes back unsigned.
  for (const std::string& xml : {only_annulment, fixture("registro_alta_local.xml")}) {
    EXPECT_EQ(embed_xmldsig_in_registro_alta(xml, p12_, "clave"), xml);
    EXPECT_THAT(log().back(),
                HasSubstr("warning - XAdES signing skipped \u2014 no RegistroAlta found"));
  }
}

// The record builder's local document, signed with the issuer's own key through the steps it is
// given, verifies and still validates against the AEAT schema.
TEST_F(XadesTest, RecordBuilderSignsTheLocalDocumentWithTheOwnKey) {
  config::SecureConfig store;
  own_key_service::create("B00000000", "Emisor Ejemplo S.L.", "ESP", &store);
  auto own = own_key_service::credentials("B00000000", &store);
  ASSERT_TRUE(own);
  auto contents = utils::parse_pkcs12(read_file(own->path), own->password);
  // Replaces the signer written by SetUp, because verifies() reads this file and the own key has a
  // different certificate.
  write_file(root() / "signer.pem", utils::certificate_pem(contents.certificate));

  models::Invoice invoice(
      {.invoice_number = "000001",
       .invoice_series = "A",
       .issue_date = {2025, 1, 15},
       .issuer = {.name = "Emisor Ejemplo S.L.", .nif = "B00000000"},
       .recipient = models::RecipientFields{.name = "Cliente S.A.", .nif = "A00000000"},
       .items = {models::InvoiceItem(
           {.description = "Servicio", .quantity = 1, .unit_price = 100.0})},
       .generation_timestamp = models::RecordTimestamp(utils::DateTime{2025, 1, 15, 10, 30}),
       .timezone_offset = "01"});
  models::VerifactuRecord record(
      {.invoice = invoice,
       .generation_timestamp = invoice.generation_timestamp,
       .system_info = models::SystemInfo{.producer_name = "Quorvanta Software S.L.",
                                         .producer_nif = "B00000000",
                                         .system_name = "Quorvanta Divuvaz",
                                         .system_id = "QD",
                                         .version = "7.2.0",
                                         .installation_number = "0001"}});
  // The fingerprint is computed from the finished invoice, with an empty previous hash for a first
  // record, and has to be in place before the XML is built.
  record.hash_value = HashService().generate_invoice_hash(record.invoice, "");
  const XMLService builder;
  // No envelope, signing on, no credentials given, local mode on. The empty credentials make the
  // builder look them up, and it finds the own key created above.
  const std::string local = builder.generate_invoice_xml(record, false, true, {}, true);
  ASSERT_THAT(local, HasSubstr("<ds:Signature"));
  EXPECT_TRUE(verifies(local)) << last_verify_output_;
  EXPECT_EQ(qv::testing::schema_errors(local, reference_dir() + "/aeat/SuministroInformacion.xsd"),
            "");

  // Outside local mode the own key does not sign: no certificate, so the request stays unsigned.
  const std::string request = builder.generate_invoice_xml(record, true, true);
  EXPECT_THAT(request, ::testing::Not(HasSubstr("<ds:Signature")));
}

// Drives the resolver through stored settings. The store is created after the isolated environment
// is set up and released before it is torn down, so its files belong to the test.
class SigningCredentialsTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    store_ = std::make_unique<config::SecureConfig>();
  }
  void TearDown() override {
    store_.reset();
    IsolatedTest::TearDown();
  }
  std::string own_key_path(const std::string& nif) {
    return own_key_service::create(nif, "", "ESP", store_.get()).path;
  }
  // The resolver receives no store, so it has to see what store_ has already written. Path and
  // password are joined with a bar, and "none" stands for no credentials.
  std::string answer(std::string_view nif, bool allow_own = true) {
    auto pair = resolve_signing_credentials(nif, allow_own);
    return pair ? pair->path + "|" + pair->password : "none";
  }
  std::unique_ptr<config::SecureConfig> store_;
};

// The own key is chosen when the setting is exactly "own" and the caller allows it. Null, other
// words, a capital letter or a leading space select the certificate.
TEST_F(SigningCredentialsTest, ChoosesBetweenCertificateAndOwnKey) {
  store_->set_issuer_certificate("B12345678", "/certs/issuer.p12", "issuer-pw");
  store_->set_certificate_path("/certs/global.p12");
  store_->set_certificate_password("global-pw");
  const std::string own = own_key_path("B12345678");
  const std::string own_password =
      own_key_service::credentials("B12345678", store_.get())->password;

  struct Case {
    nlohmann::ordered_json source;
    bool allow_own;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, true, "/certs/issuer.p12|issuer-pw"},
      {"certificate", true, "/certs/issuer.p12|issuer-pw"},
      {"own", true, own + "|" + own_password},
      {"own", false, "/certs/issuer.p12|issuer-pw"},
      {"Own", true, "/certs/issuer.p12|issuer-pw"},
      {" own", true, "/certs/issuer.p12|issuer-pw"},
  };
  for (const auto& c : cases) {
    store_->set("local_signing_source", c.source);
    // The tax ID is normalised before the lookup: "b-1234 5678" must find what was stored under
    // "B12345678".
    EXPECT_EQ(answer("b-1234 5678", c.allow_own), c.expected) << c.source.dump();
    EXPECT_EQ(answer("B12345678", c.allow_own), c.expected) << c.source.dump();
  }
  // "own" for an issuer without an own key, and the empty tax ID: the certificate.
  store_->set("local_signing_source", "own");
  EXPECT_EQ(answer("A11111111"), "/certs/global.p12|global-pw");
  EXPECT_EQ(answer(""), "/certs/global.p12|global-pw");
}

// A certificate counts when both its path and password are filled in. Otherwise the own key steps
// in, even though no source was set to "own", and without permission for it the answer is "none".
TEST_F(SigningCredentialsTest, IncompleteCertificatesFallBackToTheOwnKeyOnly) {
  const std::string own = own_key_path("B12345678");
  const std::string own_pair =
      own + "|" + own_key_service::credentials("B12345678", store_.get())->password;
  store_->set_certificate_path("/certs/global.p12");
  store_->set_certificate_password("global-pw");
  // An issuer entry with an empty password hides the global certificate.
  store_->set(std::string(config::SecureConfig::ISSUER_CERTS_KEY),
              {{"B12345678", {{"path", "/certs/issuer.p12"}, {"password", ""}}}});
  EXPECT_EQ(answer("B12345678"), own_pair);
  EXPECT_EQ(answer("B12345678", false), "none");

  // No issuer entry: the global pair, whose password CERT_PASSWORD overrides.
  store_->set(std::string(config::SecureConfig::ISSUER_CERTS_KEY),
              nlohmann::ordered_json::object());
  {
    // The variable holds inside this block alone, so the checks after it see the stored password
    // again.
    qv::testing::ScopedEnv env("CERT_PASSWORD", "from-env");
    EXPECT_EQ(answer("B12345678"), "/certs/global.p12|from-env");
  }
  // With the global password empty and no override, the pair is incomplete. The issuer with an own
  // key gets that key, while the other issuer and the empty tax ID get nothing.
  store_->set_certificate_password("");
  EXPECT_EQ(answer("B12345678"), own_pair);
  EXPECT_EQ(answer("A11111111"), "none");
  EXPECT_EQ(answer(""), "none");
  EXPECT_EQ(answer("B12345678"), answer("B12345678"));
}

TEST_F(SigningCredentialsTest, AnUnreadableOwnKeyGroupLeavesTheCertificate) {
  store_->set_certificate_path("/certs/global.p12");
  store_->set_certificate_password("global-pw");
  store_->set("local_signing_source", "own");
  // A string where an object is expected. Reading the group must neither throw nor block the
  // certificate, which is used although the setting says "own".
  store_->set(std::string(own_key_service::OWN_KEYS_KEY), "not an object");
  EXPECT_EQ(answer("B12345678"), "/certs/global.p12|global-pw");
}

}  // namespace
}  // namespace qv::services
