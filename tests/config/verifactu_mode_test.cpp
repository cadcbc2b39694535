/*
 * Checks how the effective mode, the display of the QR code and the issuer's country are decided,
 * and how saved issuer data completes an Issuer. The pure rules run as tables of inputs and
 * results. The lookups use a settings store holding the profile and an in-memory issuers table:
 * stored_issuer() and stored_issuer_country() ask the profile first and the table second.
 * apply_stored_country() and apply_stored_extras() then write what was found into the Issuer. A
 * source that is missing or fails leads to an empty result, not to an exception.
 */
#include "config/verifactu_mode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "models/issuer.h"
#include "models/record_rules.h"
#include "support/test_env.h"

namespace qv::config {
namespace {

namespace fs = std::filesystem;
using models::apply_stored_country;
using models::apply_stored_extras;
using models::effective_mode;
using models::is_spanish_issuer;
using models::show_aeat_captions;
using models::show_qr;

// The default tax id is also the key of the rows in the apply tests, so an issuer built here finds
// its saved data there.
models::Issuer issuer_from(std::string country, std::string nif = "B12345674") {
  models::Issuer issuer;
  issuer.name = "Tienda";
  issuer.nif = std::move(nif);
  issuer.country_code = std::move(country);
  return issuer;
}

// Each test with a settings store of its own, where the saved issuer profile is set.
class StoredIssuerTest : public qv::testing::IsolatedTest {
 protected:
  static void save_profile(const json& profile) {
    // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
    ASSERT_TRUE(SecureConfig().set("issuer_profile", profile));
  }
  // The settings store cannot be opened: its folder would have to lie below a file.
  void make_settings_unreadable() {
    qv::testing::write_file(root() / "a-file", "");
    unreadable_ = std::make_unique<qv::testing::ScopedEnv>("QUORVANTA_DATA_DIR",
                                                           (root() / "a-file" / "appdata").c_str());
  }

 private:
  // Held by the fixture because a local object would end with the helper, and the override has to
  // last for the rest of the test.
  std::unique_ptr<qv::testing::ScopedEnv> unreadable_;
};

// An issuers table in memory. Keys must match exactly, without trimming or change of case.
class FakeIssuers : public IssuerDirectory {
 public:
  std::map<std::string, json> rows;
  bool fail = false;
  int lookups = 0;

  std::optional<json> get_issuer(const std::string& nif) override {
    // Counted before the failure check, so a lookup that throws is counted as well.
    ++lookups;
    if (fail) throw std::runtime_error("database disk image is malformed");
    const auto found = rows.find(nif);
    if (found == rows.end()) return std::nullopt;
    return found->second;
  }
  int64_t get_issuer_count() override { return static_cast<int64_t>(rows.size()); }
};

TEST(SpanishCountry, Forms) {
  // Case and surrounding white space do not matter, and an empty code counts as Spanish.
  for (const char* code : {"", "ES", "ESP", " es ", "esp", "\tEs\n"}) {
    EXPECT_TRUE(is_spanish_country(code)) << code;
  }
  // The whole code has to match, not its beginning: "E", "ES-" and "ESPA" are all refused.
  for (const char* code : {"DE", "DEU", "E", "ES-", "ESPA", "FRA"}) {
    EXPECT_FALSE(is_spanish_country(code)) << code;
  }
  // A missing issuer is treated like one with a blank country.
  EXPECT_TRUE(is_spanish_issuer(nullptr));
  const models::Issuer blank = issuer_from("");
  EXPECT_TRUE(is_spanish_issuer(&blank));
}

TEST(EffectiveMode, Table) {
  struct Case {
    std::string country, configured, want;
  };
  // The country decides first: a foreign issuer gets "local_compliance" whatever is configured.
  // For a Spanish one the configured text must match exactly, so "Production" and " production "
  // also end in "local_compliance"; unlike the country code, it is neither trimmed nor folded.
  const Case cases[] = {
      {"DEU", "production", "local_compliance"},
      {"GBR", "preproduction", "local_compliance"},
      {"ESP", "production", "production"},
      {"ESP", "preproduction", "preproduction"},
      {"", "production", "production"},
      {"ES", "local_compliance", "local_compliance"},
      {"ESP", "disabled", "local_compliance"},
      {"ESP", "Production", "local_compliance"},
      {"ESP", " production ", "local_compliance"},
      {"ESP", "", "local_compliance"},
  };
  for (const Case& c : cases) {
    const models::Issuer issuer = issuer_from(c.country);
    EXPECT_EQ(effective_mode(&issuer, c.configured), c.want) << c.country << " " << c.configured;
  }
  EXPECT_EQ(effective_mode(nullptr, "production"), "production");
}

TEST(ShowQr, Table) {
  struct Case {
    std::string country, environment;
    utils::DateTime issued;
    bool hide_local_qr;
    bool want;
  };
  const utils::DateTime mandatory{2028, 10, 1, 8, 0};
  // The last second before 1 October 2028; together with the date above it brackets the day from
  // which the QR code is shown regardless of the hide option.
  const utils::DateTime day_before{2028, 9, 30, 23, 59, 59};
  // 30 February does not exist. Such a date counts as not yet mandatory, so the hide option
  // decides: hidden when true, shown when false.
  const utils::DateTime impossible{2028, 2, 30};
  // A foreign issuer gets no QR code, even with hiding off. A Spanish invoice in "production" or
  // "preproduction" gets one even before the mandatory day with hiding on. In "local_compliance",
  // or with an empty environment, hiding works only before that day: day_before with true gives
  // false, mandatory with true gives true.
  const Case cases[] = {
      {"DEU", "production", mandatory, false, false},
      {"DEU", "local_compliance", mandatory, false, false},
      {"ESP", "preproduction", day_before, true, true},
      {"ESP", "production", day_before, true, true},
      {"ESP", "local_compliance", mandatory, true, true},
      {"ESP", "local_compliance", {2031, 1, 1}, true, true},
      {"ESP", "local_compliance", day_before, true, false},
      {"ESP", "local_compliance", day_before, false, true},
      {"ESP", "", day_before, true, false},
      {"", "", mandatory, true, true},
      {"ESP", "local_compliance", impossible, true, false},
      {"ESP", "local_compliance", impossible, false, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    models::InvoiceFields fields;
    fields.invoice_number = "1";
    fields.issuer = issuer_from(c.country);
    fields.environment = c.environment;
    fields.issue_date = c.issued;
    const models::Invoice invoice(fields);
    EXPECT_EQ(show_qr(invoice, c.hide_local_qr), c.want) << "case " << i;
    // The captions are held to the same expected value, so they appear exactly when the QR code
    // does.
    EXPECT_EQ(show_aeat_captions(invoice, c.hide_local_qr), c.want) << "case " << i;
  }
}

TEST_F(StoredIssuerTest, ProfileThenIssuersTable) {
  struct Case {
    const char* label;
    json profile;
    std::map<std::string, json> rows;
    std::string nif;
    std::string want_country;
    json want_saved;
  };
  // The country is in lower case on purpose: stored_issuer() must return the row unchanged, while
  // stored_issuer_country() gives "DEU".
  const json row_deu = {{"nif", "B12345674"}, {"country_code", "deu"}, {"currency", "EUR"}};
  const json row_spain = {{"nif", "B12345674"}, {"country_code", "ESP"}};
  // The two functions may answer from different sources. In the second case the profile matches
  // the tax id but has no country, so the country "ESP" comes from the row while the saved object
  // is still the profile. The tax id is compared trimmed and without regard to case, and a numeric
  // 7 does not match the text "7".
  const Case cases[] = {
      {"profile wins",
       {{"nif", "b12345674"}, {"country_code", "deu"}},
       {{"B12345674", {{"country_code", "FRA"}}}},
       "  b12345674 ",
       "DEU",
       {{"nif", "b12345674"}, {"country_code", "deu"}}},
      {"profile without a country falls through to the row",
       {{"nif", "B12345674"}, {"country_code", ""}},
       {{"B12345674", row_spain}},
       "B12345674",
       "ESP",
       {{"nif", "B12345674"}, {"country_code", ""}}},
      {"another issuer's profile",
       {{"nif", "X0000000T"}, {"country_code", "PRT"}},
       {{"B12345674", row_deu}},
       "B12345674",
       "DEU",
       row_deu},
      {"no profile, no row", nullptr, {}, "B12345674", "", json::object()},
      {"a profile that is not an object",
       json::array({1, 2}),
       {{"B12345674", row_deu}},
       "B12345674",
       "DEU",
       row_deu},
      {"a profile with a numeric nif",
       {{"nif", 7}, {"country_code", "PRT"}},
       {},
       "7",
       "",
       json::object()},
  };
  for (const Case& c : cases) {
    // Each case overwrites the one saved profile, with null or an array too, so nothing is left
    // over from the case before.
    save_profile(c.profile);
    FakeIssuers issuers;
    issuers.rows = c.rows;
    EXPECT_EQ(stored_issuer_country(c.nif, &issuers), c.want_country) << c.label;
    EXPECT_EQ(stored_issuer(c.nif, &issuers), c.want_saved) << c.label;
  }
}

TEST_F(StoredIssuerTest, EmptyTaxIdReadsNothing) {
  // The profile has an empty tax id on purpose: if blank were compared with blank, it would match
  // and the country would be "DEU".
  save_profile({{"nif", ""}, {"country_code", "DEU"}});
  FakeIssuers issuers;
  EXPECT_EQ(stored_issuer_country("  ", &issuers), "");
  EXPECT_EQ(stored_issuer("", &issuers), json::object());
  // A blank tax id must be turned away before the issuers table is asked.
  EXPECT_EQ(issuers.lookups, 0);

  // Opening the settings store would create its folder.
  const fs::path unopened = root() / "unopened";
  qv::testing::ScopedEnv data("QUORVANTA_DATA_DIR", unopened.c_str());
  EXPECT_EQ(stored_issuer_country("", &issuers), "");
  EXPECT_FALSE(fs::exists(unopened));
}

TEST_F(StoredIssuerTest, FailuresGiveNeutralResults) {
  make_settings_unreadable();
  FakeIssuers issuers;
  issuers.rows["B12345674"] = {{"country_code", "DEU"}};
  // An unreadable profile still lets the issuers table answer.
  EXPECT_EQ(stored_issuer_country("B12345674", &issuers), "DEU");
  // Now both sources fail, and the directory's exception must not reach the caller: the country is
  // empty and the saved data an empty object.
  issuers.fail = true;
  EXPECT_EQ(stored_issuer_country("B12345674", &issuers), "");
  EXPECT_EQ(stored_issuer("B12345674", &issuers), json::object());
}

TEST_F(StoredIssuerTest, WithoutAStoreOnlyTheProfileAnswers) {
  EXPECT_EQ(stored_issuer("B12345674"), json::object());
  EXPECT_EQ(stored_issuer_country("B12345674"), "");
  save_profile({{"nif", "B12345674"}, {"country_code", "gbr"}});
  // No directory is passed, so the profile alone answers; "b12345674" still matches it, and "gbr"
  // comes back as "GBR".
  EXPECT_EQ(stored_issuer_country("b12345674"), "GBR");
  models::Issuer issuer = issuer_from("ESP");
  // The lookup goes by the issuer's own tax id, and the foreign country found replaces "ESP".
  apply_stored_country(&issuer);
  EXPECT_EQ(issuer.country_code, "GBR");
}

TEST_F(StoredIssuerTest, ApplyStoredExtrasLetsCallerValuesWin) {
  struct Case {
    const char* label;
    json saved;
    std::string secondary_id, currency;
    bool vat_registered;
    std::string want_secondary_id, want_currency;
    bool want_vat_registered;
  };
  // Saved text only fills empty fields; a filled-in currency is put in upper case, "gbp" becoming
  // "GBP". The registration flag can only go from true to false, and only through a saved JSON
  // false: null, 0 or a missing key leave it alone, and a saved true does not turn it on.
  const Case cases[] = {
      {"fills empty values",
       {{"secondary_id", "DE123456789"}, {"currency", "gbp"}},
       "",
       "",
       true,
       "DE123456789",
       "GBP",
       true},
      {"keeps set values",
       {{"secondary_id", "DE1"}, {"currency", "gbp"}},
       "DE2",
       "EUR",
       true,
       "DE2",
       "EUR",
       true},
      {"saved false turns registration off",
       {{"vat_registered", false}},
       "",
       "",
       true,
       "",
       "",
       false},
      {"missing saved flag keeps it", {{"currency", "usd"}}, "", "", true, "", "USD", true},
      {"null saved flag keeps it", {{"vat_registered", nullptr}}, "", "", true, "", "", true},
      {"zero saved flag keeps it", {{"vat_registered", 0}}, "", "", true, "", "", true},
      {"saved true never turns it on", {{"vat_registered", true}}, "", "", false, "", "", false},
      {"nothing saved", nullptr, "", "", true, "", "", true},
  };
  for (const Case& c : cases) {
    FakeIssuers issuers;
    // A null here means no row at all, not a row holding null. No profile is saved in this test,
    // so the table is the only source.
    if (!c.saved.is_null()) issuers.rows["B12345674"] = c.saved;
    models::Issuer issuer = issuer_from("ESP");
    issuer.secondary_id = c.secondary_id;
    issuer.currency = c.currency;
    issuer.vat_registered = c.vat_registered;
    apply_stored_extras(issuer, &issuers);
    EXPECT_EQ(issuer.secondary_id, c.want_secondary_id) << c.label;
    EXPECT_EQ(issuer.currency, c.want_currency) << c.label;
    EXPECT_EQ(issuer.vat_registered, c.want_vat_registered) << c.label;
  }
}

TEST_F(StoredIssuerTest, ApplyStoredCountryOnlyToSpanishIssuers) {
  struct Case {
    std::string country, saved, want;
  };
  // A country is replaced only when the issuer's is Spanish or blank and the saved one is foreign.
  // "PRT" therefore stays, and a saved "ES" or "ESP" rewrites nothing: "ESP" is not shortened to
  // "ES", and a blank stays blank.
  const Case cases[] = {
      {"ESP", "FRA", "FRA"}, {"", "fra", "FRA"}, {"ES", "DEU", "DEU"}, {"PRT", "FRA", "PRT"},
      {"ESP", "ES", "ESP"},  {"", "ESP", ""},    {"ESP", "", "ESP"},
  };
  for (const Case& c : cases) {
    FakeIssuers issuers;
    issuers.rows["B12345674"] = {{"country_code", c.saved}};
    models::Issuer issuer = issuer_from(c.country);
    apply_stored_country(&issuer, &issuers);
    EXPECT_EQ(issuer.country_code, c.want) << c.country << " <- " << c.saved;
  }
  // A null issuer must be accepted and simply ignored.
  apply_stored_country(nullptr);
}

}  // namespace
}  // namespace qv::config
