/*
 * Checks through the bridge how an issuer is chosen and what follows from the choice: the tax
 * profile, the picker's list and the switch to another issuer. Issuers are added through the
 * repository, and the tests share its notion of the active one: the first issuer added becomes
 * active without a separate call. With no issuer registered, the profile falls back to Spain and
 * the picker to the issuers named on stored invoices.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "config/tax_profiles.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace qv::api {
namespace {

class IssuerOptions : public Bridge {
 protected:
  // A failed ASSERT_TRUE leaves only this helper, so the calling test would go on without the
  // issuer.
  void add_issuer(const json& data) {
    const auto added = services::get_issuer_repository().add(data);
    ASSERT_TRUE(added.ok) << added.message;
  }
  static json option(const char* nif, const char* name, const char* label) {
    return {{"nif", nif}, {"name", name}, {"label", label}};
  }
  std::string active() { return services::get_issuer_repository().get_active_nif(); }
};

TEST_F(IssuerOptions, TaxProfileOfTheCountryAskedForOrOfTheActiveIssuer) {
  // The profile's own form with the country asked for and whether it is the generic one.
  const auto expected = [](std::string_view profile_of, const char* country, bool generic) {
    json profile = config::get_profile(profile_of).to_dict();
    profile["country"] = country;
    profile["generic"] = generic;
    return json{{"ok", true}, {"profile", profile}};
  };
  struct Case {
    json country;
    json answer;
  };
  // Two-letter and three-letter codes, in either case and with spaces around them, come down to
  // the two-letter form: "FRA" and " fr " both answer FR.
  const Case cases[] = {
      {"", expected("ES", "ES", false)},  // no issuer: Spain
      {nullptr, expected("ES", "ES", false)}, {"FRA", expected("FR", "FR", true)},
      {" fr ", expected("FR", "FR", true)},   {"de", expected("DE", "DE", false)},
      {"DEU", expected("DE", "DE", false)},   {"usa", expected("US", "US", false)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call("get_tax_profile", {c.country}), c.answer) << c.country;

  // From here a blank or absent country means the active issuer's, so its stored DEU gives the
  // profile of DE instead of Spain's.
  add_issuer({{"nif", "2181508150"},
              {"name", "Alfa GmbH"},
              {"address", "Hauptstr. 1"},
              {"country_code", "DEU"}});
  EXPECT_EQ(call("get_tax_profile", {"  "}), expected("DE", "DE", false));
  EXPECT_EQ(call("get_tax_profile"), expected("DE", "DE", false));
}

TEST_F(IssuerOptions, ThePickerListsRegisteredIssuersWithTheirLabels) {
  add_issuer({{"nif", "B12345674"}, {"name", "Alfa S.L."}, {"address", "Calle Mayor 1"}});
  // This issuer has no tax ID, so its internal key fills the nif field of the option and the label
  // is the name alone.
  add_issuer({{"nif", ""},
              {"key", "~0A1B2C3D"},
              {"name", "Beta"},
              {"address", "1 Main St"},
              {"country_code", "USA"}});
  const json issuers = {
      option("B12345674", "Alfa S.L.", "Alfa S.L. (B12345674)"),
      option("~0A1B2C3D", "Beta", "Beta"),  // an internal key shows no ID
  };
  EXPECT_EQ(call("get_issuer_options"), json({{"ok", true},
                                              {"issuers", issuers},
                                              {"multi_emitter", true},
                                              {"active_nif", "B12345674"}}));
}

TEST_F(IssuerOptions, WithoutRegisteredIssuersThePickerOffersThoseOnInvoices) {
  // The rows go straight into the invoices table, which leaves the issuer repository empty, as the
  // fallback requires.
  api->storage_service().with_connection([](utils::sqlite::Connection& conn) {
    const char* insert =
        "INSERT INTO invoices (issuer_nif, issuer_name, invoice_type, origin_device_id, "
        "generation_timestamp, hash_value) VALUES (?, ?, 'F1', '', ?, ?)";
    conn.execute(insert, {"B11111111", "Old S.L.", "2025-01-01T10:00:00", "h1"});
    // The NULL name becomes "" and the label is then just the tax ID. The row is inserted second
    // but listed first because its timestamp is later.
    conn.execute(insert, {"B22222222", nullptr, "2026-03-01T10:00:00", "h2"});
  });
  const json issuers = {
      option("B22222222", "", "B22222222"),  // the most recently active first
      option("B11111111", "Old S.L.", "Old S.L. (B11111111)"),
  };
  EXPECT_EQ(
      call("get_issuer_options"),
      json({{"ok", true}, {"issuers", issuers}, {"multi_emitter", true}, {"active_nif", ""}}));
}

TEST_F(IssuerOptions, SwitchingTheActiveIssuer) {
  add_issuer({{"nif", "B12345674"}, {"name", "Alfa S.L."}, {"address", "Calle Mayor 1"}});
  add_issuer({{"nif", "B87654323"}, {"name", "Gamma S.L."}, {"address", "Calle Mayor 2"}});

  EXPECT_EQ(call("set_active_issuer", {"B99999999"}),
            json({{"ok", false}, {"reason", "unknown_nif"}}));
  EXPECT_EQ(call("set_active_issuer", {nullptr}), json({{"ok", false}, {"reason", "unknown_nif"}}));
  // Neither refusal may announce a change or move the active issuer, which is still the first one
  // added.
  EXPECT_TRUE(events("issuer:changed").empty());
  EXPECT_EQ(active(), "B12345674");

  // The trimmed tax ID is activated; the answer and the event carry it as given.
  EXPECT_EQ(call("set_active_issuer", {" B87654323 "}),
            json({{"ok", true}, {"nif", " B87654323 "}}));
  EXPECT_EQ(active(), "B87654323");
  EXPECT_EQ(events("issuer:changed"), std::vector<json>{json({{"nif", " B87654323 "}})});
  // The picker reports the trimmed ID that was stored, not the padded text of the event.
  EXPECT_EQ(call("get_issuer_options")["active_nif"], "B87654323");
}

}  // namespace
}  // namespace qv::api
