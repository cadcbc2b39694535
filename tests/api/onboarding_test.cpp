/*
 * Checks the bridge calls behind the first-run screens against the store, the settings and the
 * certificate files. Tests prepare an installation through the fixture's helpers, ask the bridge
 * and compare its JSON answer, often with the settings read back afterwards. The bridge and the
 * test hold separate settings objects over the same stored values, so what one side writes the
 * other must see. VerifactuMode adds a restart: it stores a mode, reopens the bridge and looks at
 * what the opening did to it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_service.h"
#include "services/store/storage_test_support.h"

namespace qv::api {
namespace {

constexpr const char* ISSUER = "B12345674";

// The welcome tour, the what's-new window, the compliance mode and the credentials they read.
class Onboarding : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    settings_ = std::make_unique<config::SecureConfig>();
  }
  config::SecureConfig& settings() { return *settings_; }

  // The tests count on the first issuer added being the active one; a second one is followed by
  // set_active.
  void add_issuer(const char* nif = ISSUER, const char* country = "ESP") {
    services::get_issuer_repository().add({{"nif", nif},
                                           {"name", "Emisora Ñandú"},
                                           {"address", "Calle 1"},
                                           {"country_code", country}});
  }
  // A file at the global certificate path; the status only looks at the path.
  void add_certificate(const char* password = "clave") {
    const auto path = root() / "global.p12";
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before its path is stored.
    std::ofstream(path) << "p12";
    settings().set_certificate_path(path.string());
    settings().set_certificate_password(password);
  }
  // The invoice is linked to the last hash the store holds for the same issuer and environment,
  // read just before the save.
  void add_invoice() {
    models::Invoice invoice = services::testing::make_invoice({.issuer_nif = ISSUER});
    auto& store = api->storage_service();
    store.save_invoice(invoice, "H1",
                       store.get_last_invoice_hash(ISSUER, invoice.environment).hash_value);
  }
  json tour() { return call("get_welcome_tour_status"); }

 private:
  std::unique_ptr<config::SecureConfig> settings_;
};

TEST_F(Onboarding, AFreshInstallationGetsTheTourAndNoNews) {
  EXPECT_EQ(tour(), json({{"ok", true},
                          {"show", true},
                          {"dismissed", false},
                          {"profile_configured", false},
                          {"cert_configured", false},
                          {"mode", "local_compliance"},
                          {"has_invoices", false}}));
  EXPECT_EQ(call("get_whats_new_status"),
            json({{"ok", true}, {"show", false}, {"seen", "7.2.0"}, {"version", "7.2.0"}}));
  // By now the running version is stored as seen although set_whats_new_seen was not called, so a
  // new user meets the news only after a change of version.
  EXPECT_EQ(settings().get("whats_new_seen"), "7.2.0");
}

// The tour shows while it is not dismissed and at least one of profile, certificate and invoice is
// lacking. The steps add them one at a time, and show turns false only with the third.
TEST_F(Onboarding, TheTourShowsUntilTheSetupIsCompleteOrDismissed) {
  add_issuer();
  EXPECT_EQ(tour()["profile_configured"], true);
  add_certificate("");  // an empty password still counts: only the path is looked at
  EXPECT_EQ(tour()["cert_configured"], true);
  EXPECT_EQ(tour()["show"], true);
  add_invoice();
  json complete = tour();
  EXPECT_EQ(complete["has_invoices"], true);
  EXPECT_EQ(complete["show"], false);
  EXPECT_FALSE(settings().get("welcome_tour_dismissed").is_boolean());  // nothing stored

  // The certificate file disappears: the checklist falls short again.
  std::filesystem::remove(root() / "global.p12");
  EXPECT_EQ(tour()["show"], true);
  call("set_welcome_tour_dismissed");
  json dismissed = tour();
  EXPECT_EQ(dismissed["show"], false);
  EXPECT_EQ(dismissed["dismissed"], true);
  EXPECT_EQ(dismissed["profile_configured"], true);
  EXPECT_EQ(dismissed["cert_configured"], false);
}

TEST_F(Onboarding, TheActiveIssuersOwnKeyStandsInForACertificate) {
  add_issuer();
  EXPECT_EQ(tour()["cert_configured"], false);
  services::own_key_service::create(ISSUER, "Emisora", "ESP", &settings());
  EXPECT_EQ(tour()["cert_configured"], true);
}

TEST_F(Onboarding, TheNewsShowOnceForEveryOtherVersion) {
  struct Case {
    json seen;
    bool dismissed;
    bool show;
    const char* reported;
  };
  // The news show when the stored version differs from the running 7.2.0, whether older or newer:
  // 7.3.0 gives show true and is reported back as 7.3.0. With null stored and the tour not
  // dismissed, the running version is reported as seen and nothing shows.
  const Case cases[] = {
      {"7.1.2", false, true, "7.1.2"},
      {"7.3.0", false, true, "7.3.0"},  // a downgrade counts too
      {"7.2.0", false, false, "7.2.0"},
      {"", true, true, ""},  // upgraded, the tour no longer shows: the news once
      {nullptr, false, false, "7.2.0"},
  };
  for (const auto& c : cases) {
    // Both settings are written for each row, because the status call may itself store a version,
    // as it does on a fresh installation.
    settings().set("whats_new_seen", c.seen);
    settings().set("welcome_tour_dismissed", c.dismissed);
    json answer = call("get_whats_new_status");
    EXPECT_EQ(answer["show"], c.show) << c.seen;
    EXPECT_EQ(answer["seen"], c.reported) << c.seen;
  }
  // The first row showed the news for 7.1.2 with the tour not dismissed, which is the state here,
  // so the false below comes from set_whats_new_seen.
  settings().set("whats_new_seen", "7.1.2");
  call("set_whats_new_seen");
  EXPECT_EQ(call("get_whats_new_status")["show"], false);
}

TEST_F(Onboarding, TheIssuerProfileIsConfiguredByANonBlankTaxId) {
  EXPECT_EQ(call("get_issuer_profile"),
            json({{"ok", true}, {"configured", false}, {"profile", nullptr}}));
  add_issuer();
  json answer = call("get_issuer_profile");
  EXPECT_EQ(answer["configured"], true);
  EXPECT_EQ(answer["profile"]["nif"], ISSUER);
  EXPECT_EQ(answer["profile"]["name"], "Emisora Ñandú");
}

TEST_F(Onboarding, TheCertificateStatusLooksAtTheGlobalPathOnly) {
  EXPECT_EQ(call("get_certificate_status"), json({{"ok", true},
                                                  {"has_cert", false},
                                                  {"cert_path_display", ""},
                                                  {"has_visual_signature", false}}));
  settings().set_certificate_path((root() / "gone.p12").string());
  settings().set_pdf_visual_signature(true);
  json missing = call("get_certificate_status");
  EXPECT_EQ(missing["has_cert"], false);
  EXPECT_EQ(missing["cert_path_display"], (root() / "gone.p12").string());
  EXPECT_EQ(missing["has_visual_signature"], true);
  settings().set_issuer_certificate(ISSUER, (root() / "gone.p12").string(), "x");
  EXPECT_EQ(call("get_certificate_status")["has_cert"], false);  // per-issuer slots aside
}

class VerifactuMode : public Onboarding {
 protected:
  // The bridge of an installation whose settings were left so before the program started.
  void start_with(const json& mode, bool migrated = false) {
    // The flag goes back to false by default, so one test can go through the move several times on
    // one installation.
    settings().set("verifactu_mode", mode);
    settings().set("v650_local_default_done", migrated);
    // The move happens while the bridge opens, so both settings have to be stored before this
    // call.
    open(nullptr);
  }
};

TEST_F(VerifactuMode, TheReadAnswersTheModeWithTheActiveIssuersState) {
  json answer = call("get_verifactu_mode");
  EXPECT_EQ(answer, json({{"ok", true},
                          {"mode", "local_compliance"},
                          {"active_issuer_nif", ""},
                          {"active_issuer_committed", false},
                          {"local_hide_qr", true},
                          {"issuer_foreign", false},
                          {"sif_mandatory_from", "2028-10-01"}}));
  add_issuer();
  api->storage_service().set_issuer_commitment(ISSUER, "production", "2027-12-31");
  settings().set("local_hide_qr", false);
  answer = call("get_verifactu_mode");
  EXPECT_EQ(answer["active_issuer_nif"], ISSUER);
  EXPECT_EQ(answer["active_issuer_committed"], true);
  EXPECT_EQ(answer["local_hide_qr"], false);
  EXPECT_EQ(answer["issuer_foreign"], false);

  // The answer follows the active issuer: country DEU makes it foreign, and the commitment stays
  // with ISSUER, so committed goes back to false.
  add_issuer("DE136695976", "DEU");
  services::get_issuer_repository().set_active("DE136695976");
  answer = call("get_verifactu_mode");
  EXPECT_EQ(answer["issuer_foreign"], true);
  EXPECT_EQ(answer["active_issuer_committed"], false);
}

TEST_F(VerifactuMode, ATestInstallationWithoutCertificatesMovesToTheLocalModeOnce) {
  struct Case {
    const char* saved;
    bool per_issuer_slot;
    const char* mode;
  };
  const Case cases[] = {
      {"preproduction", false, "local_compliance"},
      {"preproduction", true, "preproduction"},  // a slot counts even without its file
      {"production", false, "production"},
      {"disabled", false, "local_compliance"},
  };
  for (const auto& c : cases) {
    // Cleared for each row, or the slot of the second row would still be there for the two after
    // it.
    settings().set("issuer_certificates", json::object());
    if (c.per_issuer_slot) settings().set("issuer_certificates", {{ISSUER, {{"path", ""}}}});
    start_with(c.saved);
    EXPECT_EQ(call("get_verifactu_mode")["mode"], c.mode) << c.saved;
    EXPECT_EQ(settings().get("verifactu_mode"), c.mode) << c.saved;
    // The flag is set even when the mode stayed as it was, so the decision is not taken again at a
    // later start.
    EXPECT_EQ(settings().get("v650_local_default_done"), true) << c.saved;
  }
  // Once migrated, a test mode chosen later by the user stays.
  settings().set("verifactu_mode", "preproduction");
  EXPECT_EQ(call("get_verifactu_mode")["mode"], "preproduction");
  EXPECT_EQ(tour()["mode"], "preproduction");
}

// The move asks more of the global certificate than the tour does: a file with an empty password
// leaves the tour's cert_configured true, yet here preproduction still moves to local_compliance.
// With the password stored, the same start keeps preproduction.
TEST_F(VerifactuMode, AGlobalCertificateNeedsItsFileAndItsPassword) {
  add_certificate("");
  start_with("preproduction");
  EXPECT_EQ(settings().get("verifactu_mode"), "local_compliance");
  add_certificate("clave");
  start_with("preproduction");
  EXPECT_EQ(settings().get("verifactu_mode"), "preproduction");
}

}  // namespace
}  // namespace qv::api
