#include "services/signing/certificate_service.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>

#include "services/signing/test_certificates.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/pkcs12.h"

namespace qv::services {
namespace {

using namespace std::chrono;
using qv::testing::CertSpec;
namespace fs = std::filesystem;

TEST(NormalizeNif, IsolatesTheTaxIdBehindAnyPrefix) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"IDCES-12345678Z", "12345678Z"},
      {"IDCED-12345678Z", "12345678Z"},
      {"VATES-B12345678", "B12345678"},
      {"  es-x1234567l ", "X1234567L"},
      {"B-1234567-8", "B12345678"},
      {"K1234567L", "K1234567L"},
      {"IDCES-1234567A", "S1234567A"},
      {"PASES-AB1234567", "1234567"},
      {"ABC", "ABC"},
      {"", ""},
      {"123456789", "23456789"},
      {"NIF 1234567", "1234567"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_nif(c.input), c.expected) << c.input;
}

CertificateInfo representative() {
  CertificateInfo info;
  info.subject_cn = "JUAN PEREZ";
  info.subject_nif = "IDCES-12345678Z";
  info.organization_id = "VATES-B12345678";
  return info;
}

TEST(CertificateInfo, MatchesSubjectOrOrganisationTaxId) {
  const CertificateInfo info = representative();
  for (const char* nif : {"12345678z", "12345678-Z", "B12345678", ""}) {
    EXPECT_TRUE(info.matches_issuer(nif).ok) << nif;
  }
  EXPECT_TRUE(CertificateInfo{}.matches_issuer("A12345678").ok);

  IssuerMatch named = info.matches_issuer("A12345678", "EJEMPLO SL");
  EXPECT_FALSE(named.ok);
  EXPECT_EQ(named.reason,
            "issuer NIF A12345678 (EJEMPLO SL) does not match certificate NIF IDCES-12345678Z / "
            "org VATES-B12345678 (JUAN PEREZ)");
  EXPECT_EQ(info.matches_issuer("A12345678").reason,
            "issuer NIF A12345678 does not match certificate NIF IDCES-12345678Z / org "
            "VATES-B12345678 (JUAN PEREZ)");

  CertificateInfo organisation_only;
  organisation_only.organization_id = "VATES-B12345678";
  EXPECT_EQ(organisation_only.matches_issuer("A12345678").reason,
            "issuer NIF A12345678 does not match certificate NIF \u2014 / org VATES-B12345678");
}

TEST(CertificateInfo, HolderName) {
  CertificateInfo info;
  info.subject_cn = "CN NAME";
  EXPECT_EQ(info.holder_name(), "CN NAME");
  info.given_name = "Ana";
  EXPECT_EQ(info.holder_name(), "Ana");
  info.surname = "López";
  EXPECT_EQ(info.holder_name(), "Ana López");
}

class CertificateServiceTest : public qv::testing::IsolatedTest {
 protected:
  fs::path p12(const CertSpec& spec = {}, const std::string& password = "secret") {
    return qv::testing::write_test_p12(root() / ("c" + std::to_string(++count_) + ".p12"), password,
                                       spec);
  }
  int count_ = 0;
};

TEST_F(CertificateServiceTest, ExtractsTheHoldersIdentity) {
  CertSpec spec;
  spec.subject = {{"CN", "PEREZ GARCIA JUAN - 12345678Z"},
                  {"serialNumber", "IDCES-00000001R"},
                  {"serialNumber", "IDCES-12345678Z"},
                  {"O", "Ejemplo SL"},
                  {"2.5.4.97", "VATES-B12345678"},
                  {"GN", "Juan"},
                  {"SN", "Pérez García"}};
  spec.issuer = {{"O", "Autoridad"}, {"CN", "AC FNMT Usuarios"}, {"CN", "Second CN"}};
  spec.serial = 1234567890123L;
  spec.not_before = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;
  spec.not_after = sys_days{2040y / 12 / 31} + 23h + 59min + 59s;

  CertificateService service;
  CertificateInfo info = service.load_certificate(p12(spec).string(), "secret");
  EXPECT_EQ(info.subject_cn, "PEREZ GARCIA JUAN - 12345678Z");
  EXPECT_EQ(info.subject_nif, "IDCES-12345678Z");
  EXPECT_EQ(info.organization_name, "Ejemplo SL");
  EXPECT_EQ(info.organization_id, "VATES-B12345678");
  EXPECT_EQ(info.given_name, "Juan");
  EXPECT_EQ(info.surname, "Pérez García");
  EXPECT_EQ(info.issuer, "AC FNMT Usuarios");
  EXPECT_EQ(info.serial_number, "1234567890123");
  EXPECT_EQ(info.valid_from, "2024-01-02 03:04:05");
  EXPECT_EQ(info.valid_to, "2040-12-31 23:59:59");
  EXPECT_TRUE(service.is_loaded());
  ASSERT_TRUE(service.get_certificate_info());
  EXPECT_EQ(service.get_certificate_info()->subject_nif, "IDCES-12345678Z");
}

TEST_F(CertificateServiceTest, FindsTheTaxIdInTheCommonNameOnlyWithAClosingLetter) {
  struct Case {
    std::string cn;
    std::string nif;
  };
  const Case cases[] = {{"PEREZ GARCIA JUAN - 12345678Z", "12345678Z"},
                        {"EMPRESA SL - B12345678", ""},
                        {"juan 12345678z", ""},
                        {"X1234567L ANA", "X1234567L"}};
  for (const auto& c : cases) {
    CertSpec spec;
    spec.subject = {{"CN", c.cn}};
    CertificateService service;
    EXPECT_EQ(service.load_certificate(p12(spec).string(), "secret").subject_nif, c.nif) << c.cn;
  }
}

TEST_F(CertificateServiceTest, ValidityIsInclusiveAtLoadingTime) {
  CertSpec spec;
  spec.not_before = sys_days{2030y / 1 / 1};
  spec.not_after = sys_days{2045y / 6 / 1};
  const fs::path path = p12(spec);
  struct Case {
    system_clock::time_point now;
    bool valid;
  };
  const Case cases[] = {{spec.not_before, true},
                        {spec.not_after, true},
                        {spec.not_after + 24h, false},
                        {spec.not_before - 1s, false}};
  for (const auto& c : cases) {
    utils::ScopedFakeClock clock(c.now);
    CertificateService service;
    EXPECT_EQ(service.load_certificate(path.string(), "secret").is_valid, c.valid);
  }
}

TEST_F(CertificateServiceTest, ACertificateThatNeverExpiresIsValidUntil9999) {
  // 9999-12-31, the date of a certificate without an expiry, lies past what the system clock
  // holds: read through it, it wrapped to a date long gone.
  const auto days_left = (sys_days{9999y / 12 / 31} - floor<days>(system_clock::now())).count();
  const std::string base = (root() / "forever").string();
  const std::string script =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + base +
      ".key' -subj '/CN=SIEMPRE - 12345678Z' -days " + std::to_string(days_left) + " -out '" +
      base + ".crt' >/dev/null 2>&1 && openssl pkcs12 -export -inkey '" + base + ".key' -in '" +
      base + ".crt' -out '" + base + ".p12' -passout pass:secret >/dev/null 2>&1;" + " echo $?";
  ASSERT_EQ(qv::testing::run_command(script).output, "0\n") << script;
  const CertificateInfo info = CertificateService().load_certificate(base + ".p12", "secret");
  EXPECT_TRUE(info.is_valid);
  EXPECT_EQ(info.valid_to.substr(0, 10), "9999-12-31");
}

TEST_F(CertificateServiceTest, LoadFailuresKeepThePreviousCertificate) {
  CertificateService service;
  const fs::path good = p12();
  service.load_certificate(good.string(), "secret");

  const fs::path missing = root() / "missing.p12";
  try {
    service.load_certificate(missing.string(), "secret");
    FAIL();
  } catch (const CertificateFileNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Certificate file not found: " + missing.string());
  }
  EXPECT_THROW(
      {
        try {
          service.load_certificate(good.string(), "wrong");
        } catch (const CertificateError& e) {
          EXPECT_STREQ(e.what(), "Incorrect certificate password");
          throw;
        }
      },
      CertificateError);

  qv::testing::write_file(root() / "garbage.p12", "not a certificate");
  try {
    service.load_certificate((root() / "garbage.p12").string(), "secret");
    FAIL();
  } catch (const CertificateError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to load certificate: ", 0), 0u) << e.what();
  }

  auto key = qv::testing::test_key();
  qv::testing::write_file(root() / "keyonly.p12", qv::testing::make_p12(&key, nullptr, "secret"));
  try {
    service.load_certificate((root() / "keyonly.p12").string(), "secret");
    FAIL();
  } catch (const CertificateError& e) {
    EXPECT_STREQ(e.what(), "Failed to load certificate: No certificate found in .p12 file");
  }

  EXPECT_EQ(service.get_credentials().path, good.string());
  EXPECT_EQ(service.get_credentials().password, "secret");
  service.clear();
  EXPECT_FALSE(service.is_loaded());
  EXPECT_FALSE(service.get_certificate_info());
  try {
    service.get_credentials();
    FAIL();
  } catch (const CertificateError& e) {
    EXPECT_STREQ(e.what(), "No certificate loaded. Call load_certificate() first.");
  }
}

TEST_F(CertificateServiceTest, PathsThatAreNotSmallRegularFilesAnswerAnErrorAtOnce) {
  const fs::path fifo = root() / "fifo.p12";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = root() / "large.p12";
  qv::testing::write_file(large, std::string(utils::CERTIFICATE_FILE_LIMIT + 1, 'x'));
  const fs::path link = root() / "link.p12";
  fs::create_symlink(p12(), link);
  const struct {
    fs::path path;
    const char* error;
  } cases[] = {
      {"/dev/zero", "not a regular file"},
      {fifo, "not a regular file"},
      {large, "larger than 1048576 bytes"},
      {link, "symbolic link"},
  };
  CertificateService service;
  for (const auto& c : cases) {
    try {
      service.load_certificate(c.path.string(), "secret");
      ADD_FAILURE() << c.path << " was read";
    } catch (const CertificateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(service.is_loaded());
}

// Files exported with the old RC2 and 3DES algorithms need OpenSSL's legacy provider.
TEST_F(CertificateServiceTest, OpensLegacyEncryptedFiles) {
  auto key = qv::testing::test_key();
  auto cert = qv::testing::make_certificate({}, key);
  qv::testing::write_file(root() / "key.pem", utils::private_key_traditional_pem(key));
  qv::testing::write_file(root() / "cert.pem", utils::certificate_pem(cert));
  const fs::path legacy = root() / "legacy.p12";
  auto result = qv::testing::run_command(
      "openssl pkcs12 -export -legacy -inkey '" + (root() / "key.pem").string() + "' -in '" +
      (root() / "cert.pem").string() + "' -passout pass:clave -out '" + legacy.string() + "' 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
  auto info = qv::testing::run_command(
      "openssl pkcs12 -info -noout -legacy -passin pass:clave -in '" + legacy.string() + "' 2>&1");
  ASSERT_NE(info.output.find("RC2"), std::string::npos) << info.output;

  CertificateService service;
  EXPECT_EQ(service.load_certificate(legacy.string(), "clave").subject_nif, "12345678Z");
  EXPECT_THROW(service.load_certificate(legacy.string(), "other"), CertificateError);
}

TEST_F(CertificateServiceTest, PemFormsForTlsClients) {
  CertificateService service;
  EXPECT_THROW(service.get_pem_certificate(), CertificateError);

  auto key = qv::testing::test_key();
  auto cert = qv::testing::make_certificate({}, key);
  qv::testing::write_file(root() / "certonly.p12", qv::testing::make_p12(nullptr, &cert, "pw"));
  service.load_certificate((root() / "certonly.p12").string(), "pw");
  EXPECT_EQ(service.get_pem_certificate(), utils::certificate_pem(cert));
  try {
    service.get_pem_private_key();
    FAIL();
  } catch (const CertificateError& e) {
    EXPECT_STREQ(e.what(), "No private key loaded");
  }
  for (auto call : {+[](const CertificateService& s) { s.get_combined_pem(); },
                    +[](const CertificateService& s) { s.get_pem_for_requests(); }}) {
    try {
      call(service);
      FAIL();
    } catch (const CertificateError& e) {
      EXPECT_STREQ(e.what(), "No certificate loaded. Call load_certificate() first.");
    }
  }

  service.load_certificate(p12().string(), "secret");
  const std::string key_pem = service.get_pem_private_key();
  const std::string cert_pem = service.get_pem_certificate();
  EXPECT_EQ(key_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(service.get_combined_pem(), key_pem + "\n" + cert_pem);
  EXPECT_NE(service.get_combined_pem().find("-----END RSA PRIVATE KEY-----\n\n-----BEGIN CERT"),
            std::string::npos);

  ClientPem client = service.get_pem_for_requests();
  auto parsed = utils::certificate_from_pem(client.certificate);
  BIO* bio =
      BIO_new_mem_buf(client.private_key.data(), static_cast<int>(client.private_key.size()));
  utils::PrivateKey parsed_key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(parsed_key);
  EXPECT_EQ(X509_check_private_key(parsed.get(), parsed_key.get()), 1);
}

}  // namespace
}  // namespace qv::services
