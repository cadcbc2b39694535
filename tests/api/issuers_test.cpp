/*
 * Exercises the bridge members that save, list and delete issuers, and those that answer for the
 * active issuer's withholding and the stored profile. Answers are mostly compared as whole JSON
 * objects, and the tables or the secure configuration are then read directly to see what was
 * really written. Tests that switch to a manager do so after any writes they need, because saving
 * and deleting are forbidden from then on while reading still works.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "api/master_data_fixture.h"
#include "services/issuing/current_issuer_provider.h"

namespace qv::api {
namespace {

// An internal key is "~" and eight upper-case hexadecimal digits, such as ~0A1B2C3D. The search
// starts at position 1 to skip the "~", and a lower-case digit fails.
bool internal_key(const json& key) {
  const std::string text = key.get<std::string>();
  return text.size() == 9 && text[0] == '~' &&
         text.find_first_not_of("0123456789ABCDEF", 1) == std::string::npos;
}

class Issuers : public MasterData {
 protected:
  json save(const json& payload) { return call("save_issuer", {payload}); }
  json stored(const std::string& nif) { return api->storage_service().get_issuer(nif); }
  // An empty string means that no configuration change has been recorded.
  std::string config_events() {
    return sqlite3("SELECT event_detail FROM eventos WHERE event_type = 'CAMBIO_CONFIG_OT'");
  }
};

TEST_F(Issuers, RefusalsComeInTheirOrderAndWriteNothing) {
  save({{"nif", "B12345674"}, {"name", "Uno"}});
  // Several payloads hold two mistakes, and the reason shows which check runs first. B12345678
  // with currency "E" answers invalid_nif, a long secondary ID wins over the same currency, "EU"
  // wins over an empty name, and a blank name wins over the rate "x". The order is thus tax ID,
  // secondary ID, currency, name, rate. A malformed "~" key is refused even for GB and US, where a
  // tax ID may be left out.
  const struct {
    json payload;
    const char* reason;  // "" for an error without a reason
  } cases[] = {
      {nullptr, "nif_required"},
      {{{"nif", ""}, {"country_code", "ES"}, {"name", "X"}}, "nif_required"},
      {{{"nif", "B12345678"}, {"currency", "E"}}, "invalid_nif"},
      {{{"nif", "~0000ABCD"}, {"name", "X"}}, "invalid_nif"},
      {{{"nif", "~../keys"}, {"country_code", "GB"}, {"name", "X"}}, "invalid_nif"},
      {{{"nif", "~ABC"}, {"country_code", "US"}, {"name", "X"}}, "invalid_nif"},
      {{{"nif", "B12345674"}, {"secondary_id", std::string(31, 'S')}, {"currency", "E"}},
       "invalid_secondary_id"},
      {{{"nif", "B12345674"}, {"currency", "EU"}, {"name", ""}}, "invalid_currency"},
      {{{"nif", "B12345674"}, {"currency", "EU1"}}, "invalid_currency"},
      {{{"nif", "B12345674"}, {"name", "  "}, {"irpf_rate", "x"}}, "name_required"},
      {{{"nif", "B12345674"}, {"name", "Uno"}, {"irpf_rate", "quince"}}, ""},
      {{{"nif", "B12345674"}, {"name", "Uno"}, {"irpf_rate", NAN}}, ""},
      {{{"nif", "B12345674"}, {"name", "Uno"}, {"irpf_rate", "inf"}}, ""},
  };
  // The event table is part of the snapshot, so a refused save may not leave a trace there either.
  const std::string before = rows_of({"issuers", "eventos"});
  for (const auto& c : cases) {
    const json answer = save(c.payload);
    EXPECT_EQ(answer["ok"], false) << c.payload;
    EXPECT_EQ(reason(answer), c.reason) << c.payload << answer;
    EXPECT_EQ(rows_of({"issuers", "eventos"}), before) << c.payload;
  }
}

TEST_F(Issuers, ASaveNormalisesItsKeyAndFields) {
  // The tax ID loses its spaces and hyphen and is put in upper case, so " b-1234 5674 " is stored
  // as B12345674.
  const json saved = save({{"nif", " b-1234 5674 "},
                           {"name", " Uno "},
                           {"country_code", ""},
                           {"default_clave_regimen", "7"},
                           {"irpf_rate", "15"},
                           {"currency", " eur "}});
  // The id is copied from the answer because its value is not fixed; the comparison pins the other
  // fields and the set of keys.
  ASSERT_EQ(saved, (json{{"ok", true}, {"id", saved["id"]}, {"nif", "B12345674"}}));
  json row = stored("B12345674");
  EXPECT_EQ(row["name"], "Uno");
  EXPECT_EQ(row["country_code"], "ESP");
  EXPECT_EQ(row["default_clave_regimen"], "07");
  EXPECT_EQ(row["irpf_rate"], 15.0);
  EXPECT_EQ(row["activity_type"], "business");
  EXPECT_EQ(row["currency"], "EUR");
  EXPECT_EQ(row["vat_registered"], true);

  // An update without the later fields keeps them and the row's id.
  EXPECT_EQ(save({{"nif", "B12345674"}, {"name", "Uno"}, {"irpf_rate", ""}})["id"], saved["id"]);
  row = stored("B12345674");
  EXPECT_EQ(row["currency"], "EUR");
  // Not every field is kept by an update: an empty rate is stored as 0, and the omitted regime
  // goes back from "07" to "01", while the omitted currency stays EUR.
  EXPECT_EQ(row["irpf_rate"], 0.0);
  EXPECT_EQ(row["default_clave_regimen"], "01");

  // Without a tax ID where the country allows it: an internal key, kept by later saves.
  const json uk = save({{"nif", ""}, {"country_code", "GB"}, {"name", "London Ltd"}});
  ASSERT_EQ(uk["ok"], true) << uk;
  EXPECT_TRUE(internal_key(uk["nif"])) << uk;
  EXPECT_EQ(stored(uk["nif"])["country_code"], "GBR");
  // Sending the internal key back in "key" finds the same row; without it the issuer could not be
  // recognised, having no tax ID.
  const json again = save({{"key", uk["nif"]}, {"country_code", "GB"}, {"name", "London Ltd"}});
  EXPECT_EQ(again["id"], uk["id"]);
  EXPECT_EQ(again["nif"], uk["nif"]);
  // None of these has the form of an internal key: one lacks the "~", one has lower-case digits
  // and one is path text. Each save gets a newly made key instead of taking over the given one.
  for (const char* key : {"GB980780684", "~0000abcd", "~../../x"}) {
    const json fresh = save({{"key", key}, {"country_code", "US"}, {"name", "Fresh"}});
    EXPECT_TRUE(internal_key(fresh["nif"])) << key << fresh;
    EXPECT_NE(fresh["nif"], key);
  }
}

TEST_F(Issuers, OneManagerAndTheIssuersOfPastInvoices) {
  EXPECT_EQ(reason(call("get_manager_for_tercero")), "not_configured");
  save({{"nif", "B12345674"}, {"name", "Uno"}, {"is_manager", true}});
  // Only one issuer is the manager, so marking the second clears the flag of the first. The number
  // 1 counts as true.
  save({{"nif", "A58818501"}, {"name", "Dos"}, {"is_manager", 1}});
  EXPECT_EQ(call("get_manager_for_tercero"),
            (json{{"ok", true}, {"name", "Dos"}, {"nif", "A58818501"}}));
  EXPECT_EQ(stored("B12345674")["is_manager"], false);

  // Of these four rows one issuer is listed. The first two are the same ID once trimmed and put in
  // upper case, and the name comes from the later row; B12345674 is already registered, and the
  // last row belongs to another store.
  invoice_row("12345678Z", "A", "000001");
  invoice_row(" 12345678z", "A", "000002");
  invoice_row("B12345674", "A", "000003");
  invoice_row("87654321X", "A", "000004", "other-store");
  EXPECT_EQ(
      call("get_issuers_from_invoices"),
      (json{{"ok", true}, {"rows", {{{"nif", "12345678Z"}, {"name", "Name of  12345678z"}}}}}));

  EXPECT_EQ(reason(call("delete_issuer", {""})), "nif_required");
  // Deleting trims and changes case but does not drop hyphens as saving does, so "B-12345674"
  // finds nothing while " b12345674 " is deleted.
  EXPECT_EQ(reason(call("delete_issuer", {"B-12345674"})), "not_found");
  EXPECT_EQ(call("delete_issuer", {" b12345674 "}), (json{{"ok", true}}));
  // Once deleted, B12345674 is no longer registered, so its past invoice brings it back into this
  // list beside 12345678Z.
  EXPECT_EQ(call("get_issuers_from_invoices")["rows"].size(), 2u);
  EXPECT_EQ(call("get_all_issuers")["rows"].size(), 1u);
}

TEST_F(Issuers, ASaveRecordsAConfigurationChangeInTheLocalMode) {
  save({{"nif", "B12345674"}, {"name", "Uno"}});
  EXPECT_EQ(config_events(), "");  // no active issuer, no local mode
  // Saving through the bridge did not make the issuer active, so it is activated here. The event
  // then names the issuer being saved, not the active one.
  ASSERT_TRUE(services::get_current_issuer_provider().set_active("B12345674"));
  api->secure_config().set("verifactu_mode", "local_compliance");
  ASSERT_EQ(save({{"nif", "A58818501"}, {"name", "Dos"}})["ok"], true);
  EXPECT_EQ(json::parse(config_events()),
            (json{{"path", "save_issuer"}, {"nif", "A58818501"}, {"name", "Dos"}}));
}

TEST_F(Issuers, GuardsOfTheWritingMembers) {
  // A manager may list issuers but not save or delete them.
  open(user("man", "manager", "pw-1234"));
  EXPECT_EQ(reason(call("save_issuer", {{{"nif", "B12345674"}, {"name", "Uno"}}})), "forbidden");
  EXPECT_EQ(reason(call("delete_issuer", {"B12345674"})), "forbidden");
  EXPECT_EQ(call("get_all_issuers")["ok"], true);
}

class FiscalSettings : public MasterData {};

TEST_F(FiscalSettings, TheActiveIssuersWithholding) {
  // With no issuer at all the rate is 0 and still a successful answer, not an error.
  EXPECT_EQ(call("get_active_irpf_rate"), (json{{"ok", true}, {"irpf_rate", 0.0}}));
  EXPECT_EQ(call("get_issuer_profile")["configured"], false);
  // A rate counts only for the exact activity "professional"; the capitalised spelling gives 0
  // like "business". For a professional a NULL rate means 15, which differs from a stored 0.
  const struct {
    const char* activity;
    json rate;
    double expected;
  } cases[] = {
      {"professional", 7, 7.0},
      {"business", 7, 0.0},
      {"Professional", 7, 0.0},
      {"professional", nullptr, 15.0},
  };
  register_issuer("B12345674", "Uno");
  for (const auto& c : cases) {
    api->storage_service().save_issuer(
        {.nif = "B12345674", .name = "Uno", .activity_type = c.activity, .irpf_rate = 0.0});
    if (!c.rate.is_null()) {
      // The rate is written straight to the column so that NULL can be tested too. The update has
      // no condition, which is fine with a single issuer in the table.
      sql("UPDATE issuers SET irpf_rate = ?", {c.rate});
    } else {
      sql("UPDATE issuers SET irpf_rate = NULL");
    }
    EXPECT_EQ(call("get_active_irpf_rate"), (json{{"ok", true}, {"irpf_rate", c.expected}}))
        << c.activity << " " << c.rate;
  }
}

TEST_F(FiscalSettings, TheStoredProfileAndTheFixedAnswers) {
  // Each payload has one field missing or wrong. The address is required here, although
  // save_issuer accepts an issuer without one.
  const struct {
    json payload;
    const char* reason;
    const char* message;  // "" when not compared
  } refusals[] = {
      {{{"nif", "B12345674"}, {"address", "Calle 1"}}, "name_required", "Name is required"},
      {{{"nif", "B12345678"}, {"name", "Uno"}, {"address", "Calle 1"}}, "invalid_nif", ""},
      {{{"nif", ""}, {"name", "Uno"}, {"address", "Calle 1"}}, "nif_required", "NIF is required"},
      {{{"nif", "B12345674"}, {"name", "Uno"}, {"address", "Calle 1"}, {"currency", "EU"}},
       "invalid_currency",
       "Invalid currency"},
      {{{"nif", "B12345674"}, {"name", "Uno"}}, "address_required", "Address is required"},
  };
  for (const auto& c : refusals) {
    const json answer = call("save_issuer_profile", {c.payload});
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(reason(answer), c.reason) << c.payload;
    if (*c.message) {
      EXPECT_EQ(answer["message"], c.message) << c.payload;
    }
  }
  // None of the refusals may have stored part of a profile.
  EXPECT_TRUE(api->secure_config().get("issuer_profile").is_null());
  EXPECT_EQ(call("save_issuer_profile",
                 {{{"nif", "b12345674"}, {"name", "Uno"}, {"address", "Calle 1"}}}),
            (json{{"ok", true}}));
  EXPECT_EQ(api->secure_config().get("issuer_profile")["nif"], "B12345674");

  EXPECT_EQ(call("get_last_invoice_issuer"), (json{{"ok", true}, {"issuer", nullptr}}));
  EXPECT_EQ(call("get_fiscal_settings"),
            (json{{"ok", true}, {"scope", "master"}, {"settings", nullptr}}));
  // This save fails without a reason even for a user allowed to make it; the manager below gets
  // "forbidden" instead.
  EXPECT_EQ(call("save_fiscal_settings", {{{"irpf_rate", 7}}}), (json{{"ok", false}}));
  EXPECT_EQ(call("should_prompt_issuer_registration"),
            (json{{"ok", true}, {"prompt", false}, {"reason", "not_required"}}));
  open(user("man", "manager", "pw-1234"));
  // An empty profile would also lack its required fields, so "forbidden" shows that the role is
  // checked first.
  EXPECT_EQ(reason(call("save_issuer_profile", {json::object()})), "forbidden");
  EXPECT_EQ(reason(call("save_fiscal_settings", {json::object()})), "forbidden");
  EXPECT_EQ(call("get_active_irpf_rate")["ok"], true);
}

// An unexpected failure keeps each member's list and fixed keys.
TEST_F(FiscalSettings, UnexpectedFailuresKeepTheirKeys) {
  // Dropping the tables makes the queries fail. The invoices table stays, yet
  // get_issuers_from_invoices fails as well because it depends on the issuers table.
  for (const char* table : {"customers", "products", "issuers", "saved_bank_accounts"}) {
    sql(std::string("DROP TABLE ") + table);
  }
  const struct {
    const char* member;
    json kept;
  } cases[] = {
      {"get_customer_list", {{"names", json::array()}}},
      {"get_all_customers", {{"rows", json::array()}}},
      {"get_all_products", {{"rows", json::array()}}},
      {"get_product_categories", {{"rows", json::array()}}},
      {"get_all_bank_accounts", {{"rows", json::array()}}},
      {"get_all_issuers", {{"rows", json::array()}}},
      {"get_issuers_from_invoices", {{"rows", json::array()}}},
  };
  for (const auto& c : cases) {
    const json answer = call(c.member);
    json expected = {{"ok", false}};
    expected.update(c.kept);
    // The error text is taken from the answer, so the comparison fixes the keys and the empty
    // lists but not the wording; the last check only asks that the text is not empty.
    expected["error"] = answer.value("error", "");
    EXPECT_EQ(answer, expected) << c.member;
    EXPECT_FALSE(answer.value("error", "").empty()) << c.member;
  }
}

}  // namespace
}  // namespace qv::api
