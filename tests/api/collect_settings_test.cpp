// The collections preferences and the currency section through the dispatcher: what a save
// stores once cleaned, the return page's scheme, the currency state after each change, a manual
// rate against the ECB's, and "Update now" with the ECB out of reach.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "api/collect_fixture.h"
#include "config/secure_config.h"

namespace qv::api {
namespace {

const std::string DEFAULT_PAGE(config::MANDATE_RETURN_URL_DEFAULT);

using CollectSettings = CollectBridge;

TEST_F(CollectSettings, AFreshInstallationReadsTheDefaults) {
  EXPECT_EQ(call("get_collections_settings"),
            json({{"ok", true},
                  {"settings",
                   {{"stripe_auto_link", false},
                    {"stripe_auto_debit", false},
                    {"stripe_fees_spending", false},
                    {"reminders_enabled", false},
                    {"reminder_offsets", {3, 15, 30}},
                    {"reminder_note", ""},
                    {"reminder_max_per_run", 50},
                    {"stripe_mandate_return_url", DEFAULT_PAGE}}}}));
}

TEST_F(CollectSettings, ASaveStoresEachValueCleaned) {
  // Each case saves one key. The stored value has to show up both in the answer to the save and in
  // a separate read.
  struct Case {
    json values;
    const char* key;
    json stored;
  };
  // Offsets come as text or as a list. In the first case the repeated 3 is merged, while 400 and
  // "week" are dropped, leaving 3 and 30. In the second, eight values are sorted and the six
  // smallest stay, so 40 and 365 fall off. With no usable offset the defaults 3, 15 and 30 return.
  // The cap per run is held between 1 and 500, and text that is no number gives the default 50. A
  // non-empty text such as "no" counts as true, whereas 0 is false.
  const Case cases[] = {
      {{{"reminder_offsets", "30; 3,3 , 400;week"}}, "reminder_offsets", {3, 30}},
      {{{"reminder_offsets", {40, 2, 9, 1, 365, 12, 7, 5}}},
       "reminder_offsets",
       {1, 2, 5, 7, 9, 12}},
      {{{"reminder_offsets", json::array()}}, "reminder_offsets", {3, 15, 30}},
      {{{"reminder_offsets", "none"}}, "reminder_offsets", {3, 15, 30}},
      {{{"reminder_max_per_run", 0}}, "reminder_max_per_run", 1},
      {{{"reminder_max_per_run", "1000"}}, "reminder_max_per_run", 500},
      {{{"reminder_max_per_run", "many"}}, "reminder_max_per_run", 50},
      {{{"stripe_auto_link", "no"}}, "stripe_auto_link", true},
      {{{"stripe_auto_link", 0}}, "stripe_auto_link", false},
      {{{"reminder_note", std::string(2500, 'n')}}, "reminder_note", std::string(2000, 'n')},
      {{{"stripe_mandate_return_url", "HTTPS://Pay.Example.com/Done "}},
       "stripe_mandate_return_url",
       "HTTPS://Pay.Example.com/Done"},
      {{{"stripe_mandate_return_url", "   "}}, "stripe_mandate_return_url", DEFAULT_PAGE},
  };
  // The cases share one installation and run in order, so those that expect a default also show
  // that it replaces an earlier value: 50 comes back after 500 was stored, and the default page
  // after the Pay.Example.com one.
  for (const Case& c : cases) {
    const json answer = call("save_collections_settings", {c.values});
    ASSERT_EQ(answer["ok"], true) << c.values << answer;
    EXPECT_EQ(answer["settings"][c.key], c.stored) << c.values;
    EXPECT_EQ(call("get_collections_settings")["settings"][c.key], c.stored) << c.values;
  }
  // Unknown keys are neither stored nor answered.
  const json answer = call("save_collections_settings", {{{"colour", "red"}}});
  EXPECT_FALSE(answer["settings"].contains("colour"));
  // The stored section is read directly as well, since the answer alone could hide a key that had
  // been written.
  EXPECT_FALSE(api->secure_config().get("collections").contains("colour"));
}

TEST_F(CollectSettings, ARefusedSaveStoresNothingOfTheCall) {
  const json before = call("get_collections_settings");
  // Each call pairs a valid change with a refused address. reminders_enabled is false in the
  // snapshot, so a save that wrote its values one by one before checking the address would show up
  // in the comparison at the end.
  for (const char* url : {"ftp://files.example.com", "pay.example.com", "javascript:alert(1)"}) {
    EXPECT_EQ(call("save_collections_settings",
                   {{{"reminders_enabled", true}, {"stripe_mandate_return_url", url}}}),
              json({{"ok", false}, {"reason", "invalid_url"}}))
        << url;
  }
  // A payload that is no object answers an error text without a reason, unlike the refused
  // addresses above.
  for (const json& values : {json(7), json::array({{"reminders_enabled", true}}), json("x")}) {
    const json answer = call("save_collections_settings", {values});
    EXPECT_EQ(answer["ok"], false) << values;
    EXPECT_FALSE(answer.contains("reason")) << answer;
    EXPECT_TRUE(answer["error"].is_string()) << answer;
  }
  EXPECT_EQ(call("get_collections_settings"), before);
  // A null payload is a save with nothing to change: it succeeds and answers the settings as they
  // were.
  EXPECT_EQ(call("save_collections_settings", {nullptr}), before);
}

class CollectRates : public CollectBridge {
 protected:
  // Writes an ECB rate straight into the cache table, as units of the currency for one euro. The
  // bridge answers the inverse, euros for one unit.
  void cache(const std::string& day, const std::string& code, double per_eur) {
    store().with_connection([&](utils::sqlite::Connection& conn) {
      conn.execute("INSERT OR REPLACE INTO fx_rates VALUES (?, ?, ?)", {day, code, per_eur});
    });
  }
};

TEST_F(CollectRates, EnabledCurrenciesAreKeptInEcbOrder) {
  const json fresh = call("get_currency_settings");
  EXPECT_EQ(fresh["settings"]["enabled"], json({"GBP", "USD"}));
  EXPECT_EQ(fresh["book"], "EUR");
  EXPECT_EQ(fresh["currencies"].size(), 29u);
  EXPECT_EQ(fresh["last_refresh"], "");
  EXPECT_EQ(fresh["manual"], json::array());

  // Codes are trimmed and put in upper case. The repeated USD, the unknown XXX and the book
  // currency EUR are dropped, which leaves two of the five.
  const json saved =
      call("save_currency_settings", {{{"enabled", {"usd", " gbp", "EUR", "XXX", "USD"}}}});
  EXPECT_EQ(saved["settings"]["enabled"], json({"USD", "GBP"}));
  // Nothing is cached in this test, so each enabled currency still has its row, with a null rate
  // and an empty day and source.
  EXPECT_EQ(saved["rates"],
            json({{{"currency", "USD"}, {"rate", nullptr}, {"rate_date", ""}, {"source", ""}},
                  {{"currency", "GBP"}, {"rate", nullptr}, {"rate_date", ""}, {"source", ""}}}));
  // A save that names one key leaves the other alone: the enabled list is still the one saved
  // before.
  const json kept = call("save_currency_settings", {{{"auto_update", false}}});
  EXPECT_EQ(kept["settings"], json({{"enabled", {"USD", "GBP"}}, {"auto_update", false}}));

  const json refused = call("save_currency_settings", {json::array({"USD"})});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_TRUE(refused.contains("error"));
  EXPECT_EQ(call("get_currency_settings")["settings"], kept["settings"]);
}

TEST_F(CollectRates, AManualRateOfTheDayBeatsTheEcbs) {
  const std::string today = local_day();
  cache(today, "USD", 1.25);
  const json ecb = call("get_fx_rate", {"usd"});
  // 1.25 dollars for one euro gives 1 / 1.25 = 0.8 euros for one dollar.
  EXPECT_EQ(ecb, json({{"ok", true},
                       {"from", "USD"},
                       {"to", "EUR"},
                       {"rate", 0.8},
                       {"rate_date", today},
                       {"source", "ecb"}}));

  // The rate may come as text, and an empty quote stands for EUR, as the stored entry shows.
  const json state = call("set_manual_fx_rate", {"usd", today, "0.9", ""});
  ASSERT_EQ(state["ok"], true) << state;
  EXPECT_EQ(state["manual"],
            json({{{"rate_date", today}, {"currency", "USD"}, {"quote", "EUR"}, {"rate", 0.9}}}));
  // Index 1 is USD, because a fresh installation enables GBP and USD in that order.
  EXPECT_EQ(state["rates"][1],
            json({{"currency", "USD"}, {"rate", 0.9}, {"rate_date", today}, {"source", "manual"}}));
  EXPECT_EQ(call("get_fx_rate", {"USD", today})["source"], "manual");
  // The same day, currency and quote again: one rate, the second value.
  EXPECT_EQ(call("set_manual_fx_rate", {"USD", today, 0.95, "EUR"})["manual"].size(), 1u);
  EXPECT_EQ(call("get_fx_rate", {"USD"})["rate"], 0.95);

  // The book currency against itself needs no cached rate: it is 1.0, with a source of its own.
  EXPECT_EQ(call("get_fx_rate", {"EUR"})["source"], "same");
  EXPECT_EQ(call("get_fx_rate", {"EUR"})["rate"], 1.0);
  // A currency without a rate is not an error. The answer is ok with a null rate, so callers must
  // test the rate and not just ok.
  EXPECT_EQ(call("get_fx_rate", {"ZAR"}), json({{"ok", true},
                                                {"from", "ZAR"},
                                                {"to", "EUR"},
                                                {"rate", nullptr},
                                                {"rate_date", ""},
                                                {"source", ""}}));

  // The arguments run currency, quote, day here, whereas setting a rate takes currency, day, rate,
  // quote. Once the manual rate is gone the cached ECB rate applies again, which shows that it was
  // never overwritten.
  const json deleted = call("delete_manual_fx_rate", {"usd", "eur", today});
  EXPECT_EQ(deleted["manual"], json::array());
  EXPECT_EQ(deleted["rates"][1]["source"], "ecb");
  EXPECT_EQ(call("delete_manual_fx_rate", {"usd", "eur", today}),
            json({{"ok", false}, {"reason", "not_found"}}));
}

TEST_F(CollectRates, BadManualRatesAreRefusedAndNothingIsStored) {
  const std::string today = local_day();
  // Each row has one bad field: a zero, negative or unreadable rate, a code of two letters, a
  // quote equal to the currency, an empty day, or a day that February does not have.
  const json cases[] = {
      {"USD", today, 0, ""},          {"USD", today, -1.5, ""}, {"US", today, 1.1, ""},
      {"USD", today, 1.0, "usd"},     {"USD", "", 1.1, ""},     {"USD", today, "abc", ""},
      {"USD", "2026-02-30", 1.1, ""},
  };
  for (const json& args : cases) {
    EXPECT_EQ(call("set_manual_fx_rate", args), json({{"ok", false}, {"error", "invalid"}}))
        << args;
  }
  // A test for rate <= 0 alone would let NaN and positive infinity through, since both comparisons
  // are false.
  for (const double rate : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_EQ(call("set_manual_fx_rate", {"USD", today, rate, ""}),
              json({{"ok", false}, {"error", "invalid"}}))
        << rate;
  }
  EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM fx_manual_rates"), "0");
}

TEST_F(CollectRates, UpdateNowWithTheEcbOutOfReachKeepsTheLastRefresh) {
  const json answer = call("refresh_fx_rates");
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_EQ(answer["error"], "offline");
  EXPECT_EQ(answer["kind"], "90d");
  // The failed attempt is not noted as a refresh, so the page goes on showing that there has been
  // none.
  EXPECT_EQ(call("get_currency_settings")["last_refresh"], "");
}

}  // namespace
}  // namespace qv::api
