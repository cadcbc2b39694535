// The AEAT settings tab over the bridge: the certificate file dialog, the global and per-issuer
// slots with PKCS#12 files made by the openssl tool, the certificate test against the AEAT
// stand-in, and the visible-signature switch.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "api/secret_scan.h"
#include "config/secure_config.h"
#include "services/aeat/background_service.h"
#include "services/store/storage_service.h"
#include "support/aeat_stand_in.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using qv::testing::run_command;

constexpr const char* PASSWORD = "Clave-p12-7531";
// A company certificate as the FNMT issues them: the company's tax ID in the organisation
// identifier, the representative's in the subject serial number.
constexpr const char* COMPANY =
    "/CN=EMPRESA PRUEBA/serialNumber=IDCES-99999999R/organizationIdentifier=VATES-B12345678";
constexpr const char* PERSON = "/CN=PRUEBA TEST/serialNumber=12345678Z";

class Certificates : public Bridge {
 protected:
  // A PKCS#12 file exported by `openssl pkcs12 -export` from a new EC key and a certificate of
  // `subject`, self-signed or signed by the CA whose PEM files are given.
  fs::path openssl_p12(const std::string& name, const std::string& subject, bool legacy = false,
                       const fs::path& ca_cert = {}, const fs::path& ca_key = {}) {
    const fs::path dir = root() / "certs";
    fs::create_directories(dir);
    const std::string base = (dir / name).string();
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                            base + ".key' -subj '" + subject + "'";
    const std::string certificate =
        ca_cert.empty()
            ? "openssl req -x509 " + key + " -days 30 -out '" + base + ".crt'"
            : "openssl req " + key + " -out '" + base + ".csr' && openssl x509 -req -in '" + base +
                  ".csr' -CA '" + ca_cert.string() + "' -CAkey '" + ca_key.string() +
                  "' -CAcreateserial -days 30 -out '" + base + ".crt'";
    const std::string script = "(" + certificate + ") >/dev/null 2>&1 && openssl pkcs12 -export " +
                               (legacy ? "-legacy " : "") + "-inkey '" + base + ".key' -in '" +
                               base + ".crt' -out '" + base + ".p12' -passout pass:" + PASSWORD +
                               " >/dev/null 2>&1; echo $?";
    EXPECT_EQ(run_command(script).output, "0\n") << script;
    return pick(base + ".p12");
  }
  // The path, answered by the certificate dialog, as the page would have it.
  std::string pick(const fs::path& path) {
    window->open_answer = path.string();
    EXPECT_EQ(call("pick_certificate_file")["ok"], true);
    return path.string();
  }
  // Stored as given, so that a tax ID in any form is listed.
  void add_issuer(const char* nif, const char* name) {
    api->storage_service().save_issuer({.nif = nif, .name = name, .address = "Calle 1"});
  }
  json slots() { return api->secure_config().list_issuer_certificates(); }
};

TEST_F(Certificates, ThePickedFileIsAnsweredAndNothingIsStored) {
  window->open_answer = "/home/ana/firma.pfx";
  EXPECT_EQ(call("pick_certificate_file", {"Elija"}),
            json({{"ok", true}, {"path", "/home/ana/firma.pfx"}}));
  ASSERT_EQ(window->dialog_filters.size(), 1u);
  EXPECT_EQ(window->dialog_filters[0].label, "PKCS12 files (*.p12;*.pfx)");
  EXPECT_EQ(window->dialog_filters[0].pattern, "*.p12;*.pfx");
  EXPECT_EQ(window->dialog_directory, "");
  EXPECT_EQ(call("get_certificate_status")["cert_path_display"], "");

  window->open_answer.reset();
  EXPECT_EQ(call("pick_certificate_file"), json({{"ok", false}, {"cancelled", true}}));
  host.open.clear();
  EXPECT_EQ(call("pick_certificate_file"), json({{"ok", false}, {"reason", "no_window"}}));
}

TEST_F(Certificates, TheGlobalSlotStoresWhatItIsGivenAndTheQueueLearnsCompletePairs) {
  services::BackgroundService* queue = api->background_service();
  ASSERT_NE(queue, nullptr);
  const fs::path file = openssl_p12("global", PERSON);

  // A path without a password is stored, and the queue keeps what it had.
  EXPECT_EQ(call("save_certificate_config", {"  " + file.string() + " ", ""}),
            json({{"ok", true}}));
  EXPECT_EQ(api->secure_config().get_certificate_path(), file.string());
  EXPECT_FALSE(queue->has_global_credentials());
  EXPECT_EQ(call("get_certificate_status")["has_cert"], true);

  EXPECT_EQ(call("save_certificate_config", {file.string(), PASSWORD}), json({{"ok", true}}));
  EXPECT_EQ(api->secure_config().get_certificate_password(), PASSWORD);
  EXPECT_TRUE(queue->has_global_credentials());

  // Empty values empty the slot; the running queue keeps its copy until the next start.
  EXPECT_EQ(call("save_certificate_config", {nullptr, nullptr}), json({{"ok", true}}));
  EXPECT_EQ(call("get_certificate_status")["cert_path_display"], "");
  EXPECT_TRUE(queue->has_global_credentials());
}

TEST_F(Certificates, TheGlobalSlotRefusesAPathNoCertificateCanBeReadFrom) {
  // Its size says 0 and any read of it fails: only reading it shows it is no certificate.
  pick("/proc/self/mem");
  const json answer = call("save_certificate_config", {"/proc/self/mem", PASSWORD});
  EXPECT_EQ(answer["reason"], "cert_unreadable") << answer;
  EXPECT_EQ(api->secure_config().get_certificate_path(), "");
  EXPECT_EQ(call("get_certificate_status")["has_cert"], false);
}

TEST_F(Certificates, AnIssuersSlotIsSavedOnlyForItsOwnReadableCertificate) {
  const std::string company = openssl_p12("company", COMPANY).string();
  const std::string legacy = openssl_p12("legacy", COMPANY, /*legacy=*/true).string();
  const std::string person = openssl_p12("person", PERSON).string();
  const std::string not_p12 = (root() / "notes.p12").string();
  qv::testing::write_file(not_p12, "not a certificate");
  pick(not_p12);
  const std::string gone = pick(root() / "gone.p12");

  struct Case {
    json nif, path, password;
    json answer;
  };
  const Case refused[] = {
      {"  ", company, PASSWORD, {{"ok", false}, {"reason", "nif_required"}}},
      {nullptr, "", "", {{"ok", false}, {"reason", "nif_required"}}},
      {"B12345678", company, "", {{"ok", false}, {"reason", "password_required"}}},
      {"B12345678", gone, PASSWORD, {{"ok", false}, {"reason", "file_not_found"}}},
      {"B12345678",
       company,
       "wrong",
       {{"ok", false}, {"reason", "cert_unreadable"}, {"error", "Incorrect certificate password"}}},
      // A tax ID of hyphens and blanks has no key to store under.
      {" - ", legacy, PASSWORD, {{"ok", false}, {"reason", "save_failed"}}},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call("save_issuer_certificate", {c.nif, c.path, c.password}), c.answer)
        << c.nif << " " << c.path;
  }
  json unreadable = call("save_issuer_certificate", {"B12345678", not_p12, PASSWORD});
  EXPECT_EQ(unreadable["reason"], "cert_unreadable");
  EXPECT_EQ(unreadable["error"].get<std::string>().rfind("Failed to load certificate: ", 0), 0u);

  json mismatch = call("save_issuer_certificate", {"B12345678", person, PASSWORD});
  EXPECT_EQ(mismatch["reason"], "cert_mismatch");
  EXPECT_EQ(mismatch["detail"].get<std::string>().rfind(
                "issuer NIF B12345678 does not match certificate NIF 12345678Z", 0),
            0u)
      << mismatch;
  EXPECT_EQ(slots(), json::object());  // nothing stored before every check has passed

  // The company's certificate serves the company however its tax ID is typed, legacy
  // (RC2/3DES) encryption included.
  EXPECT_EQ(call("save_issuer_certificate", {" b-12345678 ", company, PASSWORD}),
            json({{"ok", true}}));
  EXPECT_EQ(call("save_issuer_certificate", {"B 12345678", legacy, PASSWORD}),
            json({{"ok", true}}));
  EXPECT_EQ(slots(), json({{"B12345678", legacy}}));
  EXPECT_EQ(api->secure_config().get_issuer_certificate("B12345678").password, PASSWORD);

  // A blank path clears the slot without a password or a file.
  EXPECT_EQ(call("save_issuer_certificate", {"B12345678", " ", ""}), json({{"ok", true}}));
  EXPECT_EQ(slots(), json::object());
}

TEST_F(Certificates, TheSlotListShowsEachIssuersOwnSlotAsSaved) {
  add_issuer("B12345678", "Empresa Prueba SL");
  add_issuer("a-1111111-h", "Antigua");
  add_issuer("C22222222", "Tercera");
  const std::string company = openssl_p12("company", COMPANY).string();
  const fs::path moved = root() / "moved.p12";
  fs::copy_file(company, moved);
  ASSERT_EQ(call("save_issuer_certificate", {"B12345678", company, PASSWORD})["ok"], true);
  api->secure_config().set_issuer_certificate("A1111111H", moved.string(), PASSWORD);
  fs::remove(moved);
  // The global certificate serves the third issuer, but it is not its own slot.
  call("save_certificate_config", {company, PASSWORD});

  EXPECT_EQ(call("get_issuer_certificates"), json({{"ok", true},
                                                   {"rows",
                                                    {{{"nif", "B12345678"},
                                                      {"name", "Empresa Prueba SL"},
                                                      {"cert_path_display", company},
                                                      {"has_cert", true}},
                                                     {{"nif", "A1111111H"},
                                                      {"name", "Antigua"},
                                                      {"cert_path_display", moved.string()},
                                                      {"has_cert", false}},
                                                     {{"nif", "C22222222"},
                                                      {"name", "Tercera"},
                                                      {"cert_path_display", ""},
                                                      {"has_cert", false}}}}}));

  EXPECT_EQ(call("delete_issuer_certificate", {" b-12345678"}),
            json({{"ok", true}, {"removed", true}}));
  EXPECT_EQ(call("delete_issuer_certificate", {"B12345678"}),
            json({{"ok", true}, {"removed", false}}));
  EXPECT_EQ(call("delete_issuer_certificate", {nullptr}), json({{"ok", true}, {"removed", false}}));
  EXPECT_EQ(slots(), json({{"A1111111H", moved.string()}}));
}

TEST_F(Certificates, TheVisibleSignatureSwitchStoresTheTruthOfItsValue) {
  const json values[] = {true, 0, nullptr, "", "no", 1, json::array(), "0"};
  for (const json& value : values) {
    EXPECT_EQ(call("set_visual_signature", {value}), json({{"ok", true}})) << value;
    const bool truth = !(value.is_null() || value == 0 || value == "" || value.empty());
    EXPECT_EQ(api->secure_config().get_pdf_visual_signature(), truth) << value;
    EXPECT_EQ(call("get_certificate_status")["has_visual_signature"], truth) << value;
  }
}

// A folder in the settings file's place: each write answers save_failed, and what it changed
// holds for the session, the queue's copy included.
TEST_F(Certificates, ASlotThatCannotBeSavedIsReported) {
  const std::string company = openssl_p12("company", COMPANY).string();
  ASSERT_EQ(call("save_issuer_certificate", {"B12345678", company, PASSWORD})["ok"], true);
  const fs::path file = api->secure_config().get_config_path();
  fs::remove(file);
  fs::create_directory(file);
  const json failed = {{"ok", false}, {"reason", "save_failed"}};

  EXPECT_EQ(call("save_certificate_config", {company, PASSWORD}), failed);
  EXPECT_TRUE(api->background_service()->has_global_credentials());
  EXPECT_EQ(call("save_issuer_certificate", {"C22222222", "", ""}), failed);
  EXPECT_EQ(call("delete_issuer_certificate", {"B12345678"}), failed);
  EXPECT_EQ(slots(), json::object());
  EXPECT_EQ(call("set_visual_signature", {true}), failed);
  EXPECT_TRUE(api->secure_config().get_pdf_visual_signature());
}

class CertificateTest : public Certificates {
 protected:
  void SetUp() override {
    Certificates::SetUp();
    stand_in = std::make_unique<qv::testing::AeatStandIn>(root());
    api->set_connection_targets({.aeat_test_url = stand_in->endpoints().testing,
                                 .aeat_ca_bundle = stand_in->ca_bundle().string(),
                                 .is_online = [this](double timeout) {
                                   probed_with = timeout;
                                   return online;
                                 }});
  }
  // A client certificate of the stand-in's CA, issued and exported by the openssl tool.
  fs::path stand_in_client(bool legacy) {
    const fs::path ca_cert = root() / "stand_in_ca.crt";
    const fs::path ca_key = root() / "stand_in_ca.key";
    qv::testing::write_file(ca_cert, qv::testing::TestCa::pem_of(stand_in->ca().certificate()));
    // The stand-in's CA signs with the second test key.
    qv::testing::write_file(ca_key,
                            utils::private_key_traditional_pem(qv::testing::other_test_key()));
    return openssl_p12("client", "/GN=ANA/SN=PRUEBA/CN=ANA PRUEBA - 12345678Z", legacy, ca_cert,
                       ca_key);
  }

  std::unique_ptr<qv::testing::AeatStandIn> stand_in;
  bool online = true;
  double probed_with = 0;
};

TEST_F(CertificateTest, ACertificateThatReachesTheTestEndpointIsDescribed) {
  qv::api::testing::LogTrail trail(root() / "trail.log");
  const fs::path client = stand_in_client(/*legacy=*/true);
  stand_in->set_fallback({.status = 405, .body = "Method Not Allowed"});

  json answer = call("test_certificate", {" " + client.string(), PASSWORD});
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["cert_name"], "ANA PRUEBA - 12345678Z");
  EXPECT_EQ(answer["cert_first_name"], "ANA");
  EXPECT_EQ(answer["cert_surname"], "PRUEBA");
  const std::string not_after =
      run_command("openssl pkcs12 -in '" + client.string() + "' -passin pass:" + PASSWORD +
                  " -legacy -nokeys 2>/dev/null | openssl x509 -noout -enddate -dateopt iso_8601")
          .output;
  // "notAfter=YYYY-MM-DD HH:MM:SSZ"
  EXPECT_EQ(answer["valid_to"], not_after.substr(9, 19)) << not_after;
  EXPECT_EQ(answer["message"], "Connection successful");
  EXPECT_EQ(probed_with, 3.0);

  const auto requests = stand_in->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].env, "testing");
  EXPECT_NE(requests[0].client_subject.find("12345678Z"), std::string::npos);
  EXPECT_EQ(slots(), json::object());  // a test stores nothing
  EXPECT_EQ(api->secure_config().get_certificate_path(), "");

  stand_in->set_fallback({.status = 503, .body = "busy"});
  answer = call("test_certificate", {client.string(), PASSWORD});
  EXPECT_EQ(answer, json({{"ok", false}, {"error", "Unexpected status code: 503"}}));
  qv::api::testing::expect_no_secrets({answer.dump(), trail.text()}, {PASSWORD});
}

TEST_F(CertificateTest, RefusalsComeBeforeTheAgencyIsAsked) {
  const std::string client = stand_in_client(/*legacy=*/false).string();
  const std::string gone = pick(root() / "gone.p12");
  const std::string not_p12 = (root() / "notes.p12").string();
  qv::testing::write_file(not_p12, "not a certificate");
  pick(not_p12);
  struct Case {
    json path, password;
    bool online;
    json answer;  // the answer, or only its reason when it also has an error
  };
  const Case cases[] = {
      {" ", PASSWORD, true, {{"ok", false}, {"reason", "no_cert"}}},
      {client, nullptr, true, {{"ok", false}, {"reason", "no_password"}}},
      {" " + gone, PASSWORD, true, {{"ok", false}, {"reason", "file_not_found"}, {"error", gone}}},
      {client, "wrong", true, {{"ok", false}, {"reason", "invalid_password"}}},
      // The certificate is opened before the network is probed.
      {client, PASSWORD, false, {{"ok", false}, {"reason", "offline"}}},
  };
  for (const auto& c : cases) {
    online = c.online;
    EXPECT_EQ(call("test_certificate", {c.path, c.password}), c.answer) << c.path;
  }
  json unreadable = call("test_certificate", {not_p12, PASSWORD});
  EXPECT_FALSE(unreadable.contains("reason")) << unreadable;
  EXPECT_EQ(unreadable["error"].get<std::string>().rfind("Failed to load certificate: ", 0), 0u);
  EXPECT_TRUE(stand_in->requests().empty());

  // A certificate that the stand-in's CA did not issue fails the TLS handshake: the error of
  // the client, without a reason.
  online = true;
  json untrusted = call("test_certificate", {openssl_p12("self", PERSON).string(), PASSWORD});
  EXPECT_EQ(untrusted["ok"], false);
  EXPECT_FALSE(untrusted.contains("reason")) << untrusted;
  EXPECT_FALSE(untrusted.value("error", "").empty());
}

}  // namespace
}  // namespace qv::api
