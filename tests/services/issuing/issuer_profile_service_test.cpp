/*
 * Checks how an issuer's profile and fiscal settings are cleaned, refused, stored and read back.
 * The table tests call the field checks directly; the fixture tests go through
 * IssuerProfileService and then compare what it returns or what the settings hold. The service and
 * SecureConfig share the entries "issuer_profile" and "fiscal_settings", so a test can write an
 * entry through one and read it through the other. A refused value comes back as a message or as
 * false, while a number given as the name throws std::invalid_argument. The last two tests add a
 * real invoice store and two threads saving at once.
 */
#include "services/issuing/issuer_profile_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "models/issuer.h"
#include "services/store/storage_service.h"
#include "support/test_env.h"
#include "utils/party_keys.h"

namespace qv::services {
namespace {

// True for "~" followed by exactly eight digits or capitals A to F: "~0000ABCD" passes,
// "~0000abcd" and "~0000ABCD1" do not. The size is tested first, so key[0] is not read from an
// empty string.
bool is_new_issuer_key(const std::string& key) {
  if (key.size() != 9 || key[0] != '~') return false;
  return key.find_first_not_of("0123456789ABCDEF", 1) == std::string::npos;
}

// Currencies are trimmed and put in capitals, and must then be three plain letters: "EURO" is too
// long and "E1R" holds a digit. The secondary ID is judged by country, so a wrong German number is
// refused while France takes free text. The VAT flag goes by truthiness: 0, "" and null give
// false, "yes" gives true.
TEST(IssuerFieldChecks, ParseIssuerExtras) {
  const struct {
    const char* data;
    const char* country;
    // The whole object expected, so a key the input lacks must be missing here too. That keeps
    // "not sent" ({}) apart from "sent empty" ({"currency": ""}), which clears the value.
    const char* fields;
    const char* error;
  } cases[] = {
      {R"({})", "ESP", R"({})", ""},
      {R"({"name": "ignored"})", "USA", R"({})", ""},
      {R"({"currency": "  usd "})", "ESP", R"({"currency": "USD"})", ""},
      {R"({"currency": "eur"})", "GBR", R"({"currency": "EUR"})", ""},
      {R"({"currency": ""})", "GBR", R"({"currency": ""})", ""},
      {R"({"currency": null})", "GBR", R"({"currency": ""})", ""},
      {R"({"currency": "EURO"})", "ESP", R"({})", "Invalid currency"},
      {R"({"currency": "E1R"})", "ESP", R"({})", "Invalid currency"},
      {R"({"currency": "ÄBC"})", "ESP", R"({})", "Invalid currency"},
      {R"({"secondary_id": " "})", "DEU", R"({"secondary_id": ""})", ""},
      {R"({"secondary_id": ""})", "GBR", R"({"secondary_id": ""})", ""},
      {R"({"secondary_id": "de136695976"})", "DEU", R"({"secondary_id": "DE136695976"})", ""},
      {R"({"secondary_id": "DE136695978"})", "DEU", R"({})", "Invalid secondary ID"},
      {R"({"secondary_id": "01234567"})", "GBR", R"({"secondary_id": "01234567"})", ""},
      {R"({"secondary_id": "anything up to thirty"})", "FRA",
       R"({"secondary_id": "ANYTHING UP TO THIRTY"})", ""},
      {R"({"vat_registered": 0})", "DEU", R"({"vat_registered": false})", ""},
      {R"({"vat_registered": ""})", "DEU", R"({"vat_registered": false})", ""},
      {R"({"vat_registered": null})", "DEU", R"({"vat_registered": false})", ""},
      {R"({"vat_registered": "yes"})", "DEU", R"({"vat_registered": true})", ""},
      {R"({"secondary_id": "01234567", "currency": "gbp", "vat_registered": true})", "GBR",
       R"({"secondary_id": "01234567", "currency": "GBP", "vat_registered": true})", ""},
      // The first bad field wins and nothing is answered.
      {R"({"secondary_id": "DE1", "currency": "EURO"})", "DEU", R"({})", "Invalid secondary ID"},
  };
  for (const auto& c : cases) {
    const IssuerExtras extras = parse_issuer_extras(json::parse(c.data), c.country);
    EXPECT_EQ(extras.fields, json::parse(c.fields)) << c.data;
    EXPECT_EQ(extras.error, c.error) << c.data;
  }
  // A currency that is not text throws instead of filling the error field: callers have to handle
  // both ways of failing.
  EXPECT_THROW(parse_issuer_extras(json::parse(R"({"currency": 978})"), "ESP"),
               std::invalid_argument);
}

// A typed number wins over the current key, and a blank one is settled by country: Spain refuses
// it, while the others keep the current key if it has the internal shape and draw a new one if
// not. A typed key with "~" has to match that shape as well, and is still refused for Spain.
TEST(IssuerFieldChecks, ResolveIssuerKey) {
  const struct {
    const char* nif;
    // The key the profile holds at the moment, empty when there is none.
    const char* current;
    const char* country;
    const char* key;  // "new": a fresh internal key
    const char* error;
  } cases[] = {
      {" b-1234 5674 ", "", "ESP", "B12345674", ""},
      {"B12345674", "~0000ABCD", "ESP", "B12345674", ""},
      {"", "", "ESP", "", "NIF is required"},
      {"  ", "~0000ABCD", "ESP", "", "NIF is required"},  // Spain needs a tax ID
      {"B12345678", "", "ESP", "", "Invalid NIF checksum: B12345678"},
      {"", "", "GBR", "new", ""},
      {"", "~0000ABCD", "GBR", "~0000ABCD", ""},  // the issuer keeps its key
      {"", "GB980780684", "GBR", "new", ""},      // a real tax ID is never kept
      {"", "", "USA", "new", ""},
      {"~0000ABCD", "", "USA", "~0000ABCD", ""},  // typed internal key
      {"~0000ABCD", "", "ESP", "", "Invalid NIF checksum: ~0000ABCD"},
      // Only the shape new_issuer_key makes: it names settings entries and key files.
      {"", " ~0000ABCD ", "GBR", "~0000ABCD", ""},
      {"", "~0000abcd", "GBR", "new", ""},
      {"", "~../../x", "USA", "new", ""},
      {"", "~0000ABCD1", "USA", "new", ""},
      {"~../KEYS", "", "USA", "", "Invalid NIF checksum: ~../KEYS"},
      {"~ABC", "", "GBR", "", "Invalid NIF checksum: ~ABC"},
      {"gb980780684", "", "GBR", "GB980780684", ""},
      {"DE136695976", "", "DEU", "DE136695976", ""},
  };
  for (const auto& c : cases) {
    const IssuerKey key = resolve_issuer_key(c.nif, c.current, c.country);
    // A drawn key is not known beforehand, so these rows check its shape and that it differs from
    // the current one instead of comparing text.
    if (std::string_view(c.key) == "new") {
      EXPECT_TRUE(is_new_issuer_key(key.key)) << key.key;
      EXPECT_NE(key.key, c.current);
    } else {
      EXPECT_EQ(key.key, c.key) << c.nif << " " << c.country;
    }
    // Compared for drawn keys too: a fresh key has to come with an empty error.
    EXPECT_EQ(key.error, c.error) << c.nif << " " << c.country;
  }
  // A drawn key that is already in use is drawn again.
  int draws = 0;
  // The callback answers whether a key is taken. It says true on draws 1 and 2 and false on draw 3
  // (3 < 3 fails), so the third key is the one returned.
  const IssuerKey fresh =
      resolve_issuer_key("", "", "USA", [&](const std::string&) { return ++draws < 3; });
  EXPECT_EQ(draws, 3);
  EXPECT_TRUE(is_new_issuer_key(fresh.key));
}

// Codes from 1 to 20 come out as two digits, and everything else falls back to "01" without an
// error: 0, 21, fractions, booleans, and a digit string too long for an integer. Text may follow
// the number after a space, as in "02 régimen especial", but not directly, so "12abc" gives "01"
// and not "12".
TEST(IssuerFieldChecks, NormaliseClaveRegimen) {
  const struct {
    // Parsed before the call, so the text "7" and the number 7 are separate cases.
    const char* value;  // JSON
    const char* expected;
  } cases[] = {
      {"null", "01"},
      {R"("")", "01"},
      {R"("   ")", "01"},
      {R"("abc")", "01"},
      {R"("0")", "01"},
      {R"("21")", "01"},
      {R"("3.5")", "01"},
      {R"(" 1 ")", "01"},
      {R"("1")", "01"},
      {R"("7")", "07"},
      {R"("007")", "07"},
      {"7", "07"},
      {"3", "03"},
      {R"("20")", "20"},
      {"20", "20"},
      {R"j("2 (exportación)")j", "02"},
      {R"("02 régimen especial")", "02"},
      {R"("12abc")", "01"},
      {R"("-5")", "01"},
      {"3.5", "01"},
      {"true", "01"},
      {R"("99999999999999999999999")", "01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_clave_regimen(json::parse(c.value)), c.expected) << c.value;
  }
}

// The answer goes by the form of the number and not by its validity: " a1 " is far too short for a
// tax ID and still counts as an entity once trimmed and capitalised. Whatever is not recognised as
// an entity is "F", including the empty string, an internal key and a first letter outside ASCII.
TEST(IssuerFieldChecks, DetectPersonType) {
  for (const char* entity : {"B12345674", " a1 ", "W1234567J"}) {
    EXPECT_EQ(IssuerProfileService::detect_person_type(entity), "J") << entity;
  }
  for (const char* person : {"12345678Z", "X1234567L", "~0000ABCD", "", "ítem", "K1234567L"}) {
    EXPECT_EQ(IssuerProfileService::detect_person_type(person), "F") << person;
  }
}

// The tests count on starting with empty settings: several first assert that no profile exists or
// that the defaults apply.
class IssuerProfileServiceTest : public testing::IsolatedTest {
 protected:
  // A valid Spanish input written untidily on purpose, with a hyphen and small letter in the NIF
  // and spaces around the texts, so that saving it also exercises the cleaning. Each call builds a
  // new object, which the tests are free to change.
  json spanish_profile() const {
    // The delimiter j is needed because the text itself contains a closing bracket followed by a
    // quote, after "exportación", which would end a plain raw string there.
    return json::parse(R"j({"nif": "b-12345674", "name": " Acme SL ", "address": " Calle 1 ",
                           "email": " a@b.es ", "default_clave_regimen": "2 (exportación)"})j");
  }
};

TEST_F(IssuerProfileServiceTest, SaveProfileBuildsAFreshRecord) {
  IssuerProfileService service;
  EXPECT_FALSE(service.has_profile());
  EXPECT_TRUE(service.get_profile().is_null());
  EXPECT_FALSE(service.get_profile_as_issuer());

  json input = spanish_profile();
  input["vat_registered"] = 0;
  input["currency"] = "usd";
  // Comparing the message and not just the ok flag makes a failure print the reason for the
  // refusal.
  ASSERT_EQ(service.save_profile(input).message, "");
  const json stored = service.get_profile();
  std::vector<std::string> keys;
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  // The list is in stored order, not alphabetical, so the test fails when a field is added,
  // dropped or moved.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "name", "nif", "address", "email", "phone", "postal_code", "town", "province",
                      "country_code", "person_type", "default_clave_regimen", "registered_at",
                      "nif_locked", "secondary_id", "currency", "vat_registered"}));
  EXPECT_EQ(stored["name"], "Acme SL");
  EXPECT_EQ(stored["nif"], "B12345674");
  EXPECT_EQ(stored["address"], "Calle 1");
  EXPECT_EQ(stored["email"], "a@b.es");
  EXPECT_EQ(stored["phone"], "");
  EXPECT_EQ(stored["country_code"], "ESP");
  EXPECT_EQ(stored["person_type"], "J");
  EXPECT_EQ(stored["default_clave_regimen"], "02");
  EXPECT_EQ(stored["nif_locked"], true);
  EXPECT_EQ(stored["currency"], "USD");
  EXPECT_EQ(stored["vat_registered"], false);
  EXPECT_TRUE(service.has_profile());

  // Saved again without the later fields: nothing of the first save survives.
  ASSERT_TRUE(service.save_profile(spanish_profile()).ok);
  // An absent VAT flag is stored as true, unlike a null or empty one, which parse_issuer_extras
  // turns into false.
  EXPECT_EQ(service.get_profile()["vat_registered"], true);
  EXPECT_EQ(service.get_profile()["currency"], "");

  // Another instance on the same settings sees the record, and so does a fresh reading.
  const std::optional<models::Issuer> issuer = IssuerProfileService().get_profile_as_issuer();
  ASSERT_TRUE(issuer);
  EXPECT_EQ(issuer->nif, "B12345674");
  EXPECT_EQ(issuer->default_clave_regimen, "02");
  config::SecureConfig settings;
  settings.reload();
  EXPECT_EQ(settings.get("issuer_profile")["nif"], "B12345674");
}

// The rows also fix the order of the checks. In the last one both the NIF and the secondary ID are
// wrong for Germany, and the NIF is the one reported.
TEST_F(IssuerProfileServiceTest, SaveProfileRefusals) {
  IssuerProfileService service;
  const struct {
    const char* change;  // merged over a good Spanish input
    const char* message;
  } cases[] = {
      {R"({"nif": ""})", "NIF is required"},
      {R"({"nif": "", "name": ""})", "NIF is required"},  // the key is checked first
      {R"({"nif": "B12345678"})", "Invalid NIF checksum: B12345678"},
      {R"({"secondary_id": "x"})", ""},  // Spain defines no secondary ID: kept for printing
      {R"({"currency": "EURO"})", "Invalid currency"},
      {R"({"name": "  "})", "Name is required"},
      {R"({"address": null})", "Address is required"},
      {R"({"country_code": "DEU", "secondary_id": "DE1"})", "Invalid NIF checksum: B12345674"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that one row's change does not reach the next.
    json input = spanish_profile();
    // update() copies a null over the old value, so the address row really passes a null; a JSON
    // merge patch would remove the key instead.
    input.update(json::parse(c.change));
    EXPECT_EQ(service.save_profile(input).message, c.message) << c.change;
  }
  json bad = spanish_profile();
  bad["name"] = 7;
  EXPECT_THROW(service.save_profile(bad), std::invalid_argument);
}

// The input has no "nif" at all, so the key comes from resolve_issuer_key: drawn at the first
// save, then kept because the stored profile supplies it as the current key.
TEST_F(IssuerProfileServiceTest, IssuerWithoutTaxIdKeepsItsInternalKey) {
  IssuerProfileService service;
  const json uk = json::parse(R"({"name": "Ltd", "address": "1 High St", "country_code": "GB"})");
  ASSERT_TRUE(service.save_profile(uk).ok);
  const std::string key = service.get_profile()["nif"];
  EXPECT_TRUE(is_new_issuer_key(key)) << key;
  EXPECT_EQ(service.get_profile()["country_code"], "GBR");
  // The internal key starts with "~" and not with an entity's letter, so the type falls to "F"
  // although the name is a company's.
  EXPECT_EQ(service.get_profile()["person_type"], "F");
  ASSERT_TRUE(service.save_profile(uk).ok);
  EXPECT_EQ(service.get_profile()["nif"], key);

  // Once the profile holds a real number, a blank NIF draws a new key.
  json with_number = uk;
  with_number["nif"] = "GB980780684";
  ASSERT_TRUE(service.save_profile(with_number).ok);
  ASSERT_TRUE(service.save_profile(uk).ok);
  const std::string again = service.get_profile()["nif"];
  EXPECT_TRUE(is_new_issuer_key(again));
  // The real number replaced the first internal key in the profile, so there is no earlier key to
  // return to.
  EXPECT_NE(again, key);
}

// A partial update of an existing profile: absent fields keep their value, null clears one, and
// the sent "nif" and "person_type" are passed over without making the call fail.
TEST_F(IssuerProfileServiceTest, UpdateEditableFields) {
  IssuerProfileService service;
  EXPECT_FALSE(service.update_editable_fields(json::parse(R"({"name": "X"})")));
  EXPECT_TRUE(service.get_profile().is_null());  // never created here

  ASSERT_TRUE(service.save_profile(spanish_profile()).ok);
  ASSERT_TRUE(service.update_editable_fields(json::parse(
      R"({"name": " New ", "email": null, "nif": "12345678Z", "person_type": "F",
          "default_clave_regimen": "7", "currency": "gbp"})")));
  json stored = service.get_profile();
  EXPECT_EQ(stored["name"], "New");
  EXPECT_EQ(stored["email"], "");
  EXPECT_EQ(stored["address"], "Calle 1");
  EXPECT_EQ(stored["nif"], "B12345674");  // never changed here
  EXPECT_EQ(stored["person_type"], "J");
  EXPECT_EQ(stored["default_clave_regimen"], "07");
  EXPECT_EQ(stored["currency"], "GBP");

  // Refusals write nothing.
  const json before = service.get_profile();
  // Both inputs carry a valid new name beside the bad field, so a write made before the checks had
  // finished would show in the comparison. A change of country tests the stored NIF against the
  // new country's rules.
  for (const char* refused : {
           R"({"name": "Other", "country_code": "DEU"})",  // B12345674 is no German ID
           R"({"name": "Other", "currency": "EURO"})",
       }) {
    EXPECT_FALSE(service.update_editable_fields(json::parse(refused))) << refused;
    EXPECT_EQ(service.get_profile(), before) << refused;
  }
  EXPECT_THROW(service.update_editable_fields(json::parse(R"({"name": ["x"]})")),
               std::invalid_argument);
  EXPECT_EQ(service.get_profile(), before);

  // The same country written another way is no change of country.
  EXPECT_TRUE(service.update_editable_fields(json::parse(R"({"country_code": "es"})")));
  EXPECT_EQ(service.get_profile()["country_code"], "ESP");
}

TEST_F(IssuerProfileServiceTest, ChangeNif) {
  IssuerProfileService service;
  EXPECT_EQ(service.change_nif("12345678Z").message, "No profile exists");
  // There is still no profile here, yet the blank number is what gets reported: it is checked
  // before the profile is looked up.
  EXPECT_EQ(service.change_nif(" - ").message, "NIF is required");
  ASSERT_TRUE(service.save_profile(spanish_profile()).ok);
  const json before = service.get_profile();
  // The same number is accepted for Germany in ResolveIssuerKey; here it is judged by the
  // profile's country, Spain.
  EXPECT_EQ(service.change_nif("DE136695976").message, "Invalid NIF checksum: DE136695976");
  EXPECT_EQ(service.get_profile(), before);

  ASSERT_EQ(service.change_nif(" 12345678-z ").message, "");
  const json stored = service.get_profile();
  EXPECT_EQ(stored["nif"], "12345678Z");
  EXPECT_EQ(stored["previous_nif"], "B12345674");
  // Worked out again from the new number: B12345674 was "J", 12345678Z is "F". The name and the
  // other fields carry over.
  EXPECT_EQ(stored["person_type"], "F");
  EXPECT_TRUE(stored["nif_changed_at"].is_string());
  EXPECT_EQ(stored["name"], "Acme SL");
}

TEST_F(IssuerProfileServiceTest, FiscalSettingsDefaultsAndMasking) {
  IssuerProfileService service;
  EXPECT_EQ(service.get_fiscal_settings(),
            json::parse(R"({"activity_type": "business", "irpf_rate": 0.0,
                            "tax_regime": "autonomo", "income_tax_rate": 20.0})"));
  EXPECT_EQ(service.get_irpf_rate(), 0.0);
  EXPECT_EQ(service.get_income_tax_rate(), 20.0);

  config::SecureConfig settings;
  // Written straight to the settings, past save_fiscal_settings, to see how reading treats a
  // stored withholding that a business activity should not show. Unknown keys such as "extra" pass
  // through.
  settings.set("fiscal_settings", json::parse(R"({"activity_type": "business", "irpf_rate": 15,
                                                   "extra": 1})"));
  EXPECT_EQ(service.get_fiscal_settings()["irpf_rate"], 0.0);
  EXPECT_EQ(service.get_fiscal_settings()["extra"], 1);
  EXPECT_EQ(service.get_irpf_rate(), 0.0);
  EXPECT_EQ(settings.get("fiscal_settings")["irpf_rate"], 15);  // the stored value stays

  settings.set("fiscal_settings", json::parse(R"({"activity_type": "professional",
                                                   "irpf_rate": "7.5",
                                                   "income_tax_rate": "much"})"));
  // A rate stored as text is read as a number, and text that is no number gives the default: "7.5"
  // becomes 7.5, "much" becomes 20.0.
  EXPECT_EQ(service.get_irpf_rate(), 7.5);
  EXPECT_EQ(service.get_income_tax_rate(), 20.0);
  // An entry that is not an object at all counts as absent, so the defaults answer.
  settings.set("fiscal_settings", "garbage");
  EXPECT_EQ(service.get_fiscal_settings()["tax_regime"], "autonomo");
}

// The settings have two halves, activity with withholding and regime with income tax rate, and a
// save touches just the half it is sent. The income tax rate is held between 0 and 50, so 75
// becomes 50.0 and -5 becomes 0.0. Without a usable rate, a move to "sl" takes 25.0, while staying
// with "autonomo" keeps the stored 18.0. An unknown regime such as "sa" is taken as "autonomo".
TEST_F(IssuerProfileServiceTest, SaveFiscalSettingsMergesAndClamps) {
  IssuerProfileService service;
  config::SecureConfig settings;
  const auto stored = [&] { return settings.get("fiscal_settings"); };
  const auto store = [&](const char* value) {
    settings.set("fiscal_settings", json::parse(value));
  };

  store(R"({"activity_type": "professional", "irpf_rate": 15, "tax_regime": "autonomo",
            "income_tax_rate": 18.0})");
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"tax_regime": "sl"})",
       R"({"activity_type": "professional", "irpf_rate": 15, "tax_regime": "sl",
           "income_tax_rate": 25.0})"},
      {R"({"tax_regime": "autonomo"})",
       R"({"activity_type": "professional", "irpf_rate": 15, "tax_regime": "autonomo",
           "income_tax_rate": 18.0})"},
      {R"({"irpf_rate": "7"})",  // only the withholding half: the regime half stays
       R"({"activity_type": "professional", "irpf_rate": 7.0, "tax_regime": "autonomo",
           "income_tax_rate": 18.0})"},
      {R"({"income_tax_rate": 75})",
       R"({"activity_type": "professional", "irpf_rate": 15, "tax_regime": "autonomo",
           "income_tax_rate": 50.0})"},
      {R"({"income_tax_rate": -5})",
       R"({"activity_type": "professional", "irpf_rate": 15, "tax_regime": "autonomo",
           "income_tax_rate": 0.0})"},
      {R"({"income_tax_rate": "abc", "tax_regime": "sl"})",
       R"({"activity_type": "professional", "irpf_rate": 15, "tax_regime": "sl",
           "income_tax_rate": 25.0})"},
      {R"({"tax_regime": "sa", "income_tax_rate": ""})",
       R"({"activity_type": "professional", "irpf_rate": 15, "tax_regime": "autonomo",
           "income_tax_rate": 18.0})"},
      {R"({"activity_type": "business", "irpf_rate": 120})",  // the withholding is not clamped
       R"({"activity_type": "business", "irpf_rate": 120.0, "tax_regime": "autonomo",
           "income_tax_rate": 18.0})"},
  };
  for (const auto& c : cases) {
    // Put back before every row, since each expected result is a merge over this state: after the
    // first row the regime would be "sl" at 25.0 and the second row could not find its 18.0.
    store(R"({"activity_type": "professional", "irpf_rate": 15, "tax_regime": "autonomo",
              "income_tax_rate": 18.0})");
    ASSERT_TRUE(service.save_fiscal_settings(json::parse(c.input))) << c.input;
    EXPECT_EQ(stored(), json::parse(c.expected)) << c.input;
  }

  // A business activity shows no withholding, and a save without a rate stores that 0.0.
  store(R"({"activity_type": "business", "irpf_rate": 15})");
  // Reading alone leaves the stored 15 in place, but this save merges over the masked view and
  // overwrites it, so a later return to "professional" would not bring the 15 back.
  ASSERT_TRUE(service.save_fiscal_settings(json::parse(R"({"tax_regime": "sl"})")));
  EXPECT_EQ(stored()["irpf_rate"], 0.0);

  const json before = stored();
  // Unlike the income tax rate, where "abc" falls back quietly, an unreadable withholding throws
  // and leaves the entry as it was. A null counts as a bad value, not as an absent field.
  for (const char* bad : {R"({"irpf_rate": "abc"})", R"({"irpf_rate": null})"}) {
    EXPECT_THROW(service.save_fiscal_settings(json::parse(bad)), std::invalid_argument) << bad;
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(IssuerProfileServiceTest, LastInvoiceIssuerIsThatOfTheNewestInvoice) {
  IssuerProfileService service;
  StorageService store;
  EXPECT_TRUE(service.get_last_invoice_issuer(store).is_null());

  // The hour sets the invoice number and the generation time, and also the filler fingerprint: 'A'
  // + 11 gives 'L' and 'A' + 9 gives 'J', so the two records differ.
  const auto save = [&](const char* nif, const char* name, int hour) {
    models::InvoiceFields fields;
    fields.invoice_series = "A";
    fields.invoice_number = std::to_string(hour);
    fields.issuer.nif = nif;
    fields.issuer.name = name;
    fields.generation_timestamp =
        models::RecordTimestamp(utils::DateTime{2026, 3, 5, hour, 0, 0, 0, 3600});
    models::Invoice invoice(fields);
    store.save_invoice(invoice, std::string(64, static_cast<char>('A' + hour)));
  };
  // The newer invoice is saved first, so picking the last inserted row would wrongly answer
  // "Earlier".
  save("B12345674", "Later", 11);
  save("12345678Z", "Earlier", 9);
  const json issuer = service.get_last_invoice_issuer(store);
  ASSERT_TRUE(issuer.is_object());
  EXPECT_EQ(issuer["nif"], "B12345674");
  EXPECT_EQ(issuer["name"], "Later");

  // Any failure gives none: the store's file replaced by one that is no database.
  const std::string path = StorageService::resolve_db_path();
  {
    // The inner scope closes the stream, which flushes the text to disk before the file is
    // renamed.
    std::ofstream damaged(path + ".damaged", std::ios::trunc);
    damaged << "this is not a database, only text that is long enough to be read as a header";
  }
  std::filesystem::rename(path + ".damaged", path);
  // The failure to read comes back as null, the same answer as for a store without invoices, and
  // not as an exception.
  EXPECT_TRUE(service.get_last_invoice_issuer(store).is_null());
}

// Both threads read, merge and write the same settings entry. If reading and writing were not one
// guarded step, a save of one half could put back an older value of the other.
TEST_F(IssuerProfileServiceTest, ConcurrentFiscalSavesKeepBothHalves) {
  IssuerProfileService service;
  // The activity has to be "professional" first: under a business activity the regime thread's
  // saves would store the withholding as 0.0.
  ASSERT_TRUE(service.save_fiscal_settings(json::parse(R"({"activity_type": "professional"})")));
  // The final checks depend on this number: it has to be even, so that the last round leaves
  // "autonomo", and at most 50, so that the last income tax rate is not clamped.
  constexpr int ROUNDS = 40;
  {
    // Each jthread joins when the block ends, so both loops have finished before the settings are
    // read.
    std::jthread withholding([&] {
      for (int i = 1; i <= ROUNDS; ++i) service.save_fiscal_settings({{"irpf_rate", i}});
    });
    std::jthread regime([&] {
      for (int i = 1; i <= ROUNDS; ++i) {
        service.save_fiscal_settings(
            {{"tax_regime", i % 2 ? "sl" : "autonomo"}, {"income_tax_rate", i}});
      }
    });
  }
  const json stored = config::SecureConfig().get("fiscal_settings");
  EXPECT_EQ(stored["irpf_rate"], static_cast<double>(ROUNDS));
  EXPECT_EQ(stored["tax_regime"], "autonomo");
  EXPECT_EQ(stored["income_tax_rate"], static_cast<double>(ROUNDS));
}

}  // namespace
}  // namespace qv::services
