// The signing setup over the bridge: what the active issuer has, the wizard prompt, the
// own-key actions checked with the openssl tool, the signing source and the pre-issue check.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "api/secret_scan.h"
#include "config/app_data.h"
#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/signing/own_key_service.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using qv::testing::run_command;

constexpr const char* ISSUER = "B12345674";
// Spaces and a non-ASCII letter make it sensitive to quoting and encoding on its way to the
// openssl command line.
constexpr const char* PASSPHRASE = "frase de paso ñ";

class OwnKeys : public Bridge {
 protected:
  // ASSERT_EQ leaves only this helper when it fails, so the calling test goes on without the
  // issuer.
  void add_issuer(const char* nif = ISSUER) {
    ASSERT_EQ(services::get_issuer_repository()
                  .add({{"nif", nif},
                        {"name", "Emisora Ñandú"},
                        {"address", "Calle 1"},
                        {"country_code", "ESP"}})
                  .ok,
              true);
  }
  // A file at the global certificate path; only the path and the password are looked at.
  void add_global_certificate(const char* password = "clave") {
    const fs::path path = root() / "global.p12";
    qv::testing::write_file(path, "p12");
    api->secure_config().set_certificate_path(path.string());
    api->secure_config().set_certificate_password(password);
  }
  json status() { return call("get_signing_setup_status"); }
  fs::path reports() { return config::get_data_subdir("reports"); }
};

TEST_F(OwnKeys, WithoutAnActiveIssuerOnlyTheGlobalCertificateCounts) {
  EXPECT_EQ(status(), json({{"ok", true},
                            {"nif", ""},
                            {"has_certificate", false},
                            {"own_key", nullptr},
                            {"source", "own"},
                            {"prompt", false}}));
  EXPECT_EQ(call("precheck_invoice_cert"), json({{"ok", true},
                                                 {"mode", "local_compliance"},
                                                 {"cert_configured", false},
                                                 {"own_key", false},
                                                 {"can_create_key", false}}));
  add_global_certificate();
  EXPECT_EQ(status()["has_certificate"], true);
  // No source has been chosen, so the reported one follows has_certificate: own before,
  // certificate now.
  EXPECT_EQ(status()["source"], "certificate");
  EXPECT_EQ(call("precheck_invoice_cert")["cert_configured"], true);

  const json no_issuer = {{"ok", false}, {"reason", "no_issuer"}};
  const std::pair<const char*, json> actions[] = {
      {"create_own_key", json::array()},       {"export_own_public_key", json::array()},
      {"export_own_key_backup", {PASSPHRASE}}, {"import_own_key_backup", {PASSPHRASE}},
      {"delete_own_key", json::array()},
  };
  // Without an issuer the actions stop before a dialog opens, which the two checks on the window
  // below confirm.
  for (const auto& [method, args] : actions) EXPECT_EQ(call(method, args), no_issuer) << method;
  EXPECT_EQ(window->open_dialogs, 0);
  EXPECT_EQ(window->dialog_name, "");
}

TEST_F(OwnKeys, ACertificateCountsWhenItsFileExistsAndItHasAPassword) {
  add_issuer();
  add_global_certificate();
  struct Case {
    const char* path;  // under the test folder; "" for no slot of its own
    const char* password;
    bool has_certificate;
  };
  // A slot of its own replaces the global certificate and does not fall back to it. The global one
  // is complete throughout, yet own.p12 without a password and moved.p12, which is never written,
  // both give has_certificate false.
  const Case cases[] = {
      {"", "", true},  // no slot of its own: the global certificate
      {"own.p12", "clave", true},
      {"own.p12", "", false},
      {"moved.p12", "clave", false},
  };
  qv::testing::write_file(root() / "own.p12", "p12");
  for (const auto& c : cases) {
    const std::string path = *c.path ? (root() / c.path).string() : "";
    api->secure_config().set_issuer_certificate(ISSUER, path, c.password);
    json answer = status();
    EXPECT_EQ(answer["has_certificate"], c.has_certificate) << c.path << c.password;
    EXPECT_EQ(answer["source"], c.has_certificate ? "certificate" : "own");
    EXPECT_EQ(answer["prompt"], !c.has_certificate);
    json precheck = call("precheck_invoice_cert");
    EXPECT_EQ(precheck["cert_configured"], c.has_certificate);
    EXPECT_EQ(precheck["can_create_key"], true);
  }
}

TEST_F(OwnKeys, TheSourceIsOneOfTwoExactWordsAndIsReportedAsStored) {
  add_issuer();
  add_global_certificate();
  // Matching is exact: no case folding, trimming or conversion of types. The null check after the
  // loop shows that no refused value was stored.
  for (const json& bad : {json("Own"), json(" own"), json(""), json(nullptr), json(1)}) {
    EXPECT_EQ(call("set_local_signing_source", {bad}),
              json({{"ok", false}, {"reason", "invalid_source"}}))
        << bad;
  }
  EXPECT_TRUE(api->secure_config().get("local_signing_source").is_null());
  EXPECT_EQ(call("set_local_signing_source", {"own"}), json({{"ok", true}, {"source", "own"}}));
  // The choice is not checked against what the issuer has.
  EXPECT_EQ(status()["source"], "own");
  EXPECT_EQ(call("set_local_signing_source", {"certificate"})["source"], "certificate");
  EXPECT_EQ(api->secure_config().get("local_signing_source"), "certificate");
}

TEST_F(OwnKeys, TheWizardPromptsAnAdministratorOfAnIssuerWithoutCredentials) {
  add_issuer();
  EXPECT_EQ(status()["prompt"], true);
  open(user("vera", "viewer"));
  EXPECT_EQ(status()["prompt"], false);
  // Back to the bridge without a user, which the first check showed is prompted, so the false
  // after the dismissal comes from the dismissal and not from the role.
  open(nullptr);
  EXPECT_EQ(call("dismiss_signing_prompt"), json({{"ok", true}}));
  EXPECT_EQ(status()["prompt"], false);
  add_issuer("A11111119");
  services::get_issuer_repository().set_active("A11111119");
  EXPECT_EQ(status()["prompt"], false);  // one flag for the installation
}

TEST_F(OwnKeys, AChoiceThatCannotBeSavedIsReported) {
  const fs::path file = api->secure_config().get_config_path();
  // A directory under the settings file's own name makes the save fail, as a file cannot be
  // written over it.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(call("dismiss_signing_prompt"), json({{"ok", false}, {"reason", "save_failed"}}));
  // The failed save still echoes the chosen source beside ok false, so a caller must look at ok
  // and not at source.
  EXPECT_EQ(call("set_local_signing_source", {"own"}),
            json({{"ok", false}, {"source", "own"}, {"reason", "save_failed"}}));
}

// One long life of a key, where the steps build on the state left before them: create, export the
// public part, back up, refuse an import over the existing key, delete, restore from the backup,
// and refuse the same backup for another issuer.
TEST_F(OwnKeys, TheOwnKeyLivesFromCreationToDeletionAndComesBackFromItsBackup) {
  qv::api::testing::LogTrail trail(root() / "trail.log");
  add_issuer();
  json answers = json::array();
  // Keeps the answer for the scan at the end and hands it on for the check at hand. A call made
  // without it, such as status(), is not scanned.
  const auto record = [&](json answer) {
    answers.push_back(answer);
    return answer;
  };

  json created = record(call("create_own_key"));
  ASSERT_EQ(created["ok"], true) << created;
  const std::string fingerprint = created["own_key"]["fingerprint"];
  EXPECT_EQ(created["own_key"]["short"], fingerprint.substr(0, 19));
  EXPECT_EQ(status()["own_key"], created["own_key"]);
  EXPECT_EQ(status()["prompt"], false);
  // With no certificate set, the own key alone makes cert_configured true, and can_create_key
  // turns false because the issuer has one.
  EXPECT_EQ(call("precheck_invoice_cert"), json({{"ok", true},
                                                 {"mode", "local_compliance"},
                                                 {"cert_configured", true},
                                                 {"own_key", true},
                                                 {"can_create_key", false}}));
  EXPECT_EQ(
      record(call("create_own_key")),
      json({{"ok", false}, {"reason", "exists"}, {"error", "This issuer already has a key"}}));

  // The public certificate: the issuer's RSA-3072 key, its fingerprint the SHA-256 of the
  // DER SubjectPublicKeyInfo.
  const std::string pem = (reports() / "clave.pem").string();
  EXPECT_EQ(record(call("export_own_public_key", {" " + pem + " "})),
            json({{"ok", true}, {"path", pem}}));
  // sep_multiline puts each part of the subject on a line of its own, in the name=value form
  // searched for below.
  const std::string text =
      run_command("openssl x509 -in '" + pem + "' -noout -text -nameopt sep_multiline").output;
  EXPECT_NE(text.find("serialNumber=" + std::string(ISSUER)), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (3072 bit)"), std::string::npos);
  // sha256sum prints 64 lower-case hex digits and then a file name, so the first 64 characters are
  // the digest. The fingerprint has spaces and capitals: it loses its spaces and the digest is
  // raised to capitals before the two are compared.
  std::string digest =
      run_command("openssl x509 -in '" + pem +
                  "' -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum")
          .output.substr(0, 64);
  std::string expected = fingerprint;
  std::erase(expected, ' ');
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(digest, expected);
  // This path lies outside the reports folder and is refused; the backup's path further down, also
  // outside it, is accepted because it comes from the dialog.
  EXPECT_EQ(record(call("export_own_public_key", {"/tmp/elsewhere.pem"})),
            json({{"ok", false}, {"reason", "not_allowed"}}));

  // The backup: a short passphrase opens no dialog; the dialog's path is the user's.
  EXPECT_EQ(record(call("export_own_key_backup", {"1234567"})),
            json({{"ok", false}, {"reason", "weak_passphrase"}}));
  EXPECT_EQ(window->dialog_name, "");
  // Eight characters are enough where seven were not. The dialog has no answer set yet, so the
  // call ends as cancelled and gives no reason.
  EXPECT_EQ(record(call("export_own_key_backup", {"12345678"})),
            json({{"ok", false}, {"cancelled", true}}));
  EXPECT_EQ(window->dialog_name, std::string("Quorvanta_clave_") + ISSUER + ".p12");
  EXPECT_EQ(window->dialog_directory, reports().string());
  ASSERT_EQ(window->dialog_filters.size(), 2u);
  EXPECT_EQ(window->dialog_filters[0].pattern, "*.p12");
  const std::string backup = (root() / "copia.p12").string();
  window->dialog_answer = backup;
  EXPECT_EQ(record(call("export_own_key_backup", {PASSPHRASE})),
            json({{"ok", true}, {"path", backup}}));
  const auto opens = [&](const std::string& passphrase) {
    // The tool's own output is thrown away and its exit code printed, so the text is 0 and a line
    // break only when openssl could open the file with that passphrase.
    return run_command("openssl pkcs12 -noout -in '" + backup + "' -passin 'pass:" + passphrase +
                       "' >/dev/null 2>&1; echo $?")
               .output == "0\n";
  };
  EXPECT_TRUE(opens(PASSPHRASE));
  // The same phrase without its last word must fail, which shows that the non-ASCII letter took
  // part in the encryption.
  EXPECT_FALSE(opens("frase de paso"));

  // The dialog opens before the service finds the key that is there.
  window->open_answer = backup;
  EXPECT_EQ(record(call("import_own_key_backup", {PASSPHRASE}))["reason"], "exists");
  EXPECT_EQ(window->open_dialogs, 1);
  EXPECT_EQ(window->dialog_filters[0].pattern, "*.p12;*.pfx");

  EXPECT_EQ(record(call("delete_own_key")), json({{"ok", true}}));
  EXPECT_EQ(record(call("delete_own_key")), json({{"ok", false}}));
  EXPECT_EQ(status()["own_key"], nullptr);
  EXPECT_EQ(record(call("export_own_public_key", {pem})),
            json({{"ok", false}, {"reason", "no_key"}, {"error", "This issuer has no key"}}));

  json bad = record(call("import_own_key_backup", {"otra frase", backup}));
  EXPECT_EQ(bad["reason"], "bad_backup");
  EXPECT_EQ(window->open_dialogs, 1);  // a given path opens no dialog
  json restored = record(call("import_own_key_backup", {PASSPHRASE, backup}));
  ASSERT_EQ(restored["ok"], true) << restored;
  // The same fingerprint means the same key came back, not a new one for the same issuer.
  EXPECT_EQ(restored["own_key"]["fingerprint"], fingerprint);

  // Another issuer cannot take this issuer's backup.
  add_issuer("A11111119");
  services::get_issuer_repository().set_active("A11111119");
  EXPECT_EQ(record(call("import_own_key_backup", {PASSPHRASE, backup})),
            json({{"ok", false},
                  {"reason", "nif_mismatch"},
                  {"error", "The backup belongs to another issuer"}}));
  // With no window open and no path given there is nowhere to show the dialog, so the call ends
  // with no_window.
  host.open.clear();
  EXPECT_EQ(record(call("import_own_key_backup", {PASSPHRASE})),
            json({{"ok", false}, {"reason", "no_window"}}));

  // Neither the passphrase nor the key file's place or password leave the bridge.
  const auto entry = services::own_key_service::get_entry(ISSUER, &api->secure_config());
  // The restored key of ISSUER is still there although another issuer is active, and its entry
  // gives the real values to search for.
  ASSERT_TRUE(entry);
  qv::api::testing::expect_no_secrets({answers.dump()}, {PASSPHRASE, entry->path, entry->password});
  // The key's path is barred from the answers only; the log and the settings file are searched for
  // the passphrase and the password alone.
  qv::api::testing::expect_no_secrets(
      {trail.text(), qv::testing::read_file(api->secure_config().get_config_path())},
      {PASSPHRASE, entry->password});
}

}  // namespace
}  // namespace qv::api
