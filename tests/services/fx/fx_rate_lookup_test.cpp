/*
 * Checks how a quote is found: from cached ECB days, from manual rates, or as 1 for equal
 * currencies. A lookup cleans the codes, weighs a manual rate against the newest ECB day holding
 * both currencies and, if downloads are allowed, may fetch a file for a day it lacks. FxTest
 * supplies a database, a simulated ECB that records requests, and clocks the tests can set, with
 * 2026-05-29 as the starting day. Storing, listing and deleting rates are covered as well. Some
 * tests drop a table to show that a call does not read it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "config/secure_config.h"
#include "fx_test_support.h"
#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

namespace fx = fx_rate_service;
using testing::ecb_file;
using testing::FxTest;
using testing::ymd;

TEST(FxDates, IsoDaysBetweenAndKnownCodes) {
  // iso cuts the text after ten characters without checking it or converting the time zone; a
  // short text such as 2024 passes through. Validity is left to days_between, which answers
  // FAR_APART when either side is not a real day in dashed form.
  EXPECT_EQ(fx::iso(utils::DateTime{2024, 3, 4, 23, 59, 0}), "2024-03-04");
  EXPECT_EQ(fx::iso(ymd(2024, 3, 4)), "2024-03-04");
  EXPECT_EQ(fx::iso("2024-03-04T10:00:00+01:00"), "2024-03-04");
  EXPECT_EQ(fx::iso("2024"), "2024");
  EXPECT_EQ(fx::iso(""), "");

  struct Case {
    const char* older;
    const char* newer;
    int64_t days;
  };
  const Case cases[] = {
      {"2024-03-04", "2024-03-09", 5},  // Monday to Saturday
      {"2024-03-09", "2024-03-04", -5},
      {"2024-02-28", "2024-03-01", 2},  // a leap year
      {"2023-12-31", "2024-01-01", 1},
      {"", "2024-03-04", fx::FAR_APART},
      {"2024-03-04", "2024-02-30", fx::FAR_APART},
      {"20240304", "2024-03-04", fx::FAR_APART},
  };
  for (const Case& c : cases) EXPECT_EQ(fx::days_between(c.older, c.newer), c.days) << c.older;

  for (const char* code : {"eur", "Usd", "ARS", "", "EURO"}) EXPECT_FALSE(fx::known(code)) << code;
  EXPECT_TRUE(fx::known("EUR"));
  for (const std::string_view code : config::ECB_CURRENCIES) EXPECT_TRUE(fx::known(code)) << code;
}

TEST_F(FxTest, SchemaOfBothTablesSurvivesASecondStart) {
  cache("2024-01-02", "USD", 1.1);
  ASSERT_EQ(service().set_manual("ARS", "EUR", "2024-01-02", 0.001)["ok"], true);
  const json before =
      query("SELECT name, sql FROM sqlite_master WHERE name LIKE 'fx_%' ORDER BY 1");
  ASSERT_EQ(before.size(), 2u);
  StorageService again((root() / "store" / "invoices.db").string());
  EXPECT_EQ(query("SELECT name, sql FROM sqlite_master WHERE name LIKE 'fx_%' ORDER BY 1"), before);
  EXPECT_EQ(query("SELECT COUNT(*) FROM fx_rates")[0][0], 1);
  EXPECT_EQ(query("SELECT COUNT(*) FROM fx_manual_rates")[0][0], 1);
}

TEST_F(FxTest, StoreUpsertsPerCurrencyAndWritesOnlySoundRates) {
  EXPECT_EQ(service().latest_date(), "");
  cache("2026-05-28", "USD", 1.1);
  cache("2026-05-28", "GBP", 0.8);
  // The result counts rows written, here an update of USD and a new JPY day. GBP keeps 0.8:
  // storing merges by currency, whereas the XML parser replaces a repeated day as a whole.
  EXPECT_EQ(service().store({{"2026-05-28", {{"USD", 1.2}}}, {"2026-05-27", {{"JPY", 150}}}}), 2);
  EXPECT_EQ(query("SELECT currency, per_eur FROM fx_rates WHERE rate_date = '2026-05-28' "
                  "ORDER BY currency"),
            json::parse(R"([["GBP", 0.8], ["USD", 1.2]])"));

  // Nothing bogus reaches the cache, so no false newest day holds the refresh back.
  const double inf = std::numeric_limits<double>::infinity();
  const RateTable dubious = {
      {"2026-05-30", {{"USD", 1.3}}},  // tomorrow: kept
      {"2026-05-31", {{"USD", 1.3}}},  // after tomorrow
      {"2099-01-01", {{"USD", 1.3}}},
      {"17 August 2018", {{"USD", 1.3}}},
      {"2026-02-30", {{"USD", 1.3}}},
      {"2026-05-26",
       {{"usd", 1.3},
        {"US1", 1.3},
        {"", 1.3},
        {"USDX", 1.3},
        {"CHF", inf},
        {"SEK", std::nan("")},
        {"NOK", 0},
        {"DKK", -1}}},
  };
  // Of these days just 2026-05-30 is written. The limit is one day past today, 2026-05-29, and
  // each entry of 2026-05-26 fails on its code or its rate. The count of four below is this row
  // plus the two of 2026-05-28 and the JPY one.
  EXPECT_EQ(service().store(dubious), 1);
  EXPECT_EQ(service().latest_date(), "2026-05-30");
  EXPECT_EQ(query("SELECT COUNT(*) FROM fx_rates")[0][0], 4);

  // With nothing to write the database is not opened.
  exec("DROP TABLE fx_rates");
  EXPECT_EQ(service().store({}), 0);
  EXPECT_EQ(service().store({{"2026-05-28", {}}}), 0);
  // With one rate to write, the missing table is noticed, which gives the two zeros above their
  // meaning. store lets the database error through, where a lookup turns it into no quote.
  EXPECT_THROW(service().store({{"2026-05-28", {{"USD", 1.0}}}}), utils::sqlite::DatabaseError);
}

TEST_F(FxTest, CrossRatesComeFromOneEcbDayRoundedAsPythonRounds) {
  service().store(fx::parse_ecb_xml(ecb_file("eurofxref-daily.xml")));
  const auto gbp_per_usd = service().rate("USD", "GBP", "2026-05-28", false);
  ASSERT_TRUE(gbp_per_usd);
  // The quote is the target's rate per euro divided by the source's: 0.86665 / 1.1617, rounded to
  // ten places. Python rounds the exact binary value, which scaling by a power of ten and rounding
  // can miss in the last place, hence the comparison with Python itself.
  EXPECT_EQ(gbp_per_usd->rate, 0.7460187656);
  const auto python =
      qv::testing::run_command("/usr/bin/python3 -c 'print(repr(round(0.86665 / 1.1617, 10)))'");
  EXPECT_EQ(utils::float_repr(gbp_per_usd->rate) + "\n", python.output);
  EXPECT_EQ(gbp_per_usd->source, "ecb");
  EXPECT_EQ(gbp_per_usd->rate_date, "2026-05-28");

  cache("2024-01-02", "USD", 1.0856);
  cache("2024-01-02", "GBP", 0.8512);
  today = ymd(2024, 1, 3);
  struct Case {
    const char* src;
    const char* dst;
    double rate;
  };
  // The euro counts as 1, so USD to EUR is 1 / 1.0856. The quotes carry 2024-01-02, the day of the
  // rates, not the day asked for.
  for (const Case& c : {Case{"EUR", "USD", 1.0856}, Case{"USD", "EUR", 0.9211495947},
                        Case{"USD", "GBP", 0.784082535}, Case{" usd", "gbp ", 0.784082535}}) {
    const auto quote = service().rate(c.src, c.dst, "2024-01-03", false);
    ASSERT_TRUE(quote) << c.src << c.dst;
    EXPECT_EQ(quote->rate, c.rate) << c.src << c.dst;
    EXPECT_EQ(quote->to_dict(),
              json({{"rate", c.rate}, {"rate_date", "2024-01-02"}, {"source", "ecb"}}));
  }
  // USD has a newer day than GBP: the newest day holding both is used.
  cache("2024-01-03", "USD", 2.0);
  // Dividing GBP of 2024-01-02 by USD 2.0 of the day after would mix two days. EUR to USD needs
  // one currency and may use the newer day.
  EXPECT_EQ(service().rate("USD", "GBP", "2024-01-03", false)->rate_date, "2024-01-02");
  EXPECT_EQ(service().rate("EUR", "USD", "2024-01-03", false)->rate, 2.0);
}

TEST_F(FxTest, EqualEmptyAndUnknownCodes) {
  // Without tables a query would fail, so the answers below come from the codes alone. Equal codes
  // need not be known ones, and a future day is brought back to today: 2030-01-01 becomes
  // 2026-05-29.
  exec("DROP TABLE fx_rates");
  exec("DROP TABLE fx_manual_rates");
  const auto same = service().rate(" usd ", "USD", "2026-05-20");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->to_dict(),
            json({{"rate", 1.0}, {"rate_date", "2026-05-20"}, {"source", "same"}}));
  EXPECT_EQ(service().rate("xyz", "XYZ", "2030-01-01")->rate_date, "2026-05-29");  // today
  EXPECT_FALSE(service().rate("", "USD"));
  EXPECT_FALSE(service().rate("USD", "  "));
  EXPECT_TRUE(ecb.requested().empty());
}

TEST_F(FxTest, ManualRatesTakePrecedenceAsTheirDatesSay) {
  struct Case {
    const char* name;
    const char* manual_day;  // one GBP in USD, 1.25; "" for none
    const char* ecb_day;     // USD 1.1 and GBP 0.8 per euro; "" for none
    std::optional<std::string> source;
    const char* rate_date;
  };
  const char* on = "2024-01-10";
  // The newer day wins and a tie goes to the manual rate. An ECB day counts up to five days before
  // the lookup, 2024-01-05 for 2024-01-10, while a manual rate has no age limit. That is why a
  // manual rate of 2020 beats an ECB day six days old.
  const Case cases[] = {
      {"manual of the day, ECB of the day", "2024-01-10", "2024-01-10", "manual", "2024-01-10"},
      {"manual of the day, no ECB", "2024-01-10", "", "manual", "2024-01-10"},
      {"old manual, no ECB", "2023-01-01", "", "manual", "2023-01-01"},
      {"manual the same day as ECB", "2024-01-08", "2024-01-08", "manual", "2024-01-08"},
      {"manual a day before ECB", "2024-01-07", "2024-01-08", "ecb", "2024-01-08"},
      {"ECB six days old loses to any manual", "2020-01-01", "2024-01-04", "manual", "2020-01-01"},
      {"ECB exactly five days old", "", "2024-01-05", "ecb", "2024-01-05"},
      {"ECB six days old, no manual", "", "2024-01-04", std::nullopt, ""},
      {"manual after the lookup date", "2024-01-11", "", std::nullopt, ""},
  };
  // Today lies after every date in the table, so the manual rate of 2024-01-11 is refused for
  // being past the lookup day and not for being in the future.
  today = ymd(2024, 1, 20);
  for (const Case& c : cases) {
    exec("DELETE FROM fx_rates");
    exec("DELETE FROM fx_manual_rates");
    if (*c.manual_day) {
      ASSERT_EQ(service().set_manual("GBP", "USD", c.manual_day, 1.25)["ok"], true);
    }
    if (*c.ecb_day) {
      cache(c.ecb_day, "USD", 1.1);
      cache(c.ecb_day, "GBP", 0.8);
    }
    const auto quote = service().rate("USD", "GBP", on, false);
    ASSERT_EQ(quote.has_value(), c.source.has_value()) << c.name;
    if (!quote) continue;
    EXPECT_EQ(quote->source, *c.source) << c.name;
    EXPECT_EQ(quote->rate_date, c.rate_date) << c.name;
    // The manual rate is stored as USD per GBP and asked the other way, so 1 / 1.25 = 0.8 is
    // expected. The ECB gives 0.8 / 1.1, about 0.727, which keeps the two sources apart.
    EXPECT_EQ(quote->rate, *c.source == "manual" ? 0.8 : utils::round_to(0.8 / 1.1, 10)) << c.name;
  }
  // A manual rate of the lookup day is answered without any download.
  exec("DELETE FROM fx_rates");
  exec("DELETE FROM fx_manual_rates");
  service().set_manual("GBP", "USD", on, 1.25);
  EXPECT_EQ(service().rate("USD", "GBP", on, true)->source, "manual");
  EXPECT_TRUE(ecb.requested().empty());
  // The asked direction wins on a day holding both.
  service().set_manual("USD", "GBP", on, 0.9);
  // Now both directions are stored. The direct 0.9 is preferred to the inverse 0.8, and GBP to USD
  // still gives its own 1.25 rather than 1 / 0.9.
  EXPECT_EQ(service().rate("USD", "GBP", on)->rate, 0.9);
  EXPECT_EQ(service().rate("GBP", "USD", on)->rate, 1.25);
}

TEST_F(FxTest, GapsOverTheNinetyDayFileAndItsWeekend) {
  today = ymd(2020, 12, 20);
  service().store(fx::parse_ecb_xml(ecb_file("eurofxref-hist-90d.xml")));
  struct Case {
    const char* on;
    const char* rate_date;  // "" for none
  };
  // 2020-12-15 is five days after the last day of the file and still served; 2020-12-16 is one too
  // many. 2020-12-03 precedes the first day, and a later rate is not used for an earlier date.
  const Case cases[] = {
      {"2020-12-04", "2020-12-04"}, {"2020-12-05", "2020-12-04"}, {"2020-12-06", "2020-12-04"},
      {"2020-12-07", "2020-12-07"}, {"2020-12-09", "2020-12-09"}, {"2020-12-12", "2020-12-10"},
      {"2020-12-15", "2020-12-10"}, {"2020-12-16", ""},           {"2020-12-03", ""},
  };
  for (const Case& c : cases) {
    const auto quote = service().rate("USD", "GBP", c.on, false);
    EXPECT_EQ(quote ? quote->rate_date : "", c.rate_date) << c.on;
  }
  EXPECT_TRUE(ecb.requested().empty());
}

TEST_F(FxTest, AMissingDayFetchesItsFileOnceWithinTheThrottle) {
  today = ymd(2020, 12, 20);
  // Before the first cached day and more than 85 days back: the history, once.
  ecb.serve("eurofxref-hist.zip", "not a zip");
  EXPECT_FALSE(service().rate("USD", "GBP", "2020-01-10"));
  EXPECT_FALSE(service().rate("GBP", "USD", "2020-02-10"));
  EXPECT_EQ(ecb.requested(), (std::vector<std::string>{"eurofxref-hist.zip"}));
  // Recent: the 90-day file, which brings the day.
  ecb.serve("eurofxref-hist-90d.xml", ecb_file("eurofxref-hist-90d.xml"));
  const auto quote = service().rate("USD", "GBP", "2020-12-08");
  ASSERT_TRUE(quote);
  EXPECT_EQ(quote->rate_date, "2020-12-08");
  // A currency outside the ECB's list starts no download, and a manual rate serves it.
  EXPECT_FALSE(service().rate("ARS", "EUR", "2020-12-08"));
  EXPECT_EQ(ecb.requested().size(), 2u);
  service().set_manual("ARS", "EUR", "2020-12-01", 0.01);
  EXPECT_EQ(service().rate("ARS", "EUR", "2020-12-08")->rate, 0.01);
  EXPECT_EQ(service().rate("EUR", "ARS", "2020-12-08")->rate, 100.0);
}

TEST_F(FxTest, ADatabaseErrorAnswersNoRateEvenBesideAManualOne) {
  service().set_manual("GBP", "USD", "2024-01-01", 1.25);
  exec("DROP TABLE fx_rates");
  // The manual rate is nine days older than the lookup, so the ECB table has to be read to learn
  // whether a newer day beats it. If that read fails, no quote is given rather than a possibly
  // outdated one.
  EXPECT_FALSE(service().rate("USD", "GBP", "2024-01-10", false));
  exec("DROP TABLE fx_manual_rates");
  EXPECT_FALSE(service().rate("USD", "GBP", "2024-01-10", false));
}

TEST_F(FxTest, LookupsFollowTheDatabaseFileWhenItIsRestoredOver) {
  const std::string live = store().db_path();
  const auto other_store = [&](double usd) {
    const std::string path = (root() / "other" / "invoices.db").string();
    std::filesystem::remove(path);
    StorageService other(path);
    FxRateService(other).store({{"2024-01-02", {{"USD", usd}}}});
    return path;
  };
  cache("2024-01-02", "USD", 1.25);
  const auto rate = [&] {
    const auto found = service().rate("EUR", "USD", "2024-01-03", false);
    return found ? found->rate : -1.0;
  };
  ASSERT_EQ(rate(), 1.25);
  // A restore writes over the live file through the backup API, the one way the program
  // replaces it (a write-ahead database renamed into place would leave its log behind).
  utils::sqlite::replace_live_database(other_store(2.0), live);
  // The same service object is asked before and after, and each database holds a different rate,
  // so an answer kept from the earlier contents would show.
  EXPECT_EQ(rate(), 2.0);
  utils::sqlite::replace_live_database(other_store(4.0), live);
  EXPECT_EQ(rate(), 4.0);
}

TEST_F(FxTest, LatestListsEachCurrencyWithoutDownloading) {
  EXPECT_TRUE(service().latest({}, "EUR").empty());
  cache("2026-05-28", "USD", 1.25);
  // Entries keep the order and spelling of the request, as gbp shows. A currency without a rate
  // still gets its entry, with null and empty strings, so results can be matched by position.
  const auto rates = service().latest({"USD", "gbp", "EUR"}, "EUR");
  ASSERT_EQ(rates.size(), 3u);
  EXPECT_EQ(
      rates[0].to_dict(),
      json({{"currency", "USD"}, {"rate", 0.8}, {"rate_date", "2026-05-28"}, {"source", "ecb"}}));
  EXPECT_EQ(rates[1].to_dict(),
            json({{"currency", "gbp"}, {"rate", nullptr}, {"rate_date", ""}, {"source", ""}}));
  EXPECT_EQ(rates[2].source, "same");
  EXPECT_TRUE(ecb.requested().empty());
}

TEST_F(FxTest, ManualRatesAreCheckedSavedListedAndDeleted) {
  struct Case {
    const char* currency;
    const char* quote;
    const char* day;
    json rate;
  };
  const Case refused[] = {
      {"USD", "EUR", "2024-01-02", "1,08"},
      {"USD", "EUR", "2024-01-02", ""},
      {"USD", "EUR", "2024-01-02", 0},
      {"USD", "EUR", "2024-01-02", -1.5},
      {"USD", "EUR", "2024-01-02", "inf"},
      {"USD", "EUR", "2024-01-02", "nan"},
      {"USD", "EUR", "2024-01-02", nullptr},
      {"usd", "USD", "2024-01-02", 1.1},
      {"US", "EUR", "2024-01-02", 1.1},
      {"USDX", "EUR", "2024-01-02", 1.1},
      {"USD", "", "2024-01-02", 1.1},
      {"USD", "EUR", "2024-02-30", 1.1},
      {"USD", "EUR", "", 1.1},
      {"USD", "EUR", "20240102", 1.1},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(service().set_manual(c.currency, c.quote, c.day, c.rate),
              json({{"ok", false}, {"error", "invalid"}}))
        << c.currency << c.quote << c.day << c.rate.dump();
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM fx_manual_rates")[0][0], 0);

  wall = {2024, 1, 2, 9, 30, 15, 123};
  EXPECT_EQ(service().set_manual(" usd ", "eur", "2024-01-02T08:00:00", " 1.08 "),
            json({{"ok", true}}));
  today = ymd(2024, 1, 5);
  EXPECT_EQ(service().rate("USD", "EUR", "2024-01-02")->rate, 1.08);
  EXPECT_EQ(service().rate("EUR", "USD", "2024-01-02")->rate, utils::round_to(1 / 1.08, 10));
  wall.hour = 10;
  // Saving the same day and pair again overwrites the row, rate and created_at alike, so one row
  // is left with the time 10:30:15.
  service().set_manual("USD", "EUR", "2024-01-02", 1.09);
  EXPECT_EQ(query("SELECT rate_date, currency, quote, rate, created_at FROM fx_manual_rates"),
            json::parse(R"([["2024-01-02", "USD", "EUR", 1.09, "2024-01-02T10:30:15"]])"));
  service().set_manual("EUR", "USD", "2024-01-02", 0.9);
  service().set_manual("ARS", "USD", "2024-01-02", 0.001);
  service().set_manual("CHF", "USD", "2024-01-03", 1.1);
  std::vector<std::string> listed;
  for (const FxManualRate& rate : service().list_manual()) {
    listed.push_back(rate.rate_date + " " + rate.currency + "/" + rate.quote);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"2024-01-03 CHF/USD", "2024-01-02 ARS/USD",
                                              "2024-01-02 EUR/USD", "2024-01-02 USD/EUR"}));
  EXPECT_TRUE(service().list_manual(0).empty());

  // Deleting folds case but does not trim: " usd" finds nothing, usd does. The result tells
  // whether a row was removed, so a repeat gives false.
  EXPECT_FALSE(service().delete_manual(" usd", "eur", "2024-01-02"));
  EXPECT_TRUE(service().delete_manual("usd", "eur", "2024-01-02"));
  EXPECT_FALSE(service().delete_manual("usd", "eur", "2024-01-02"));
  EXPECT_EQ(service().list_manual().size(), 3u);  // the reverse pair stays
}

TEST_F(FxTest, ListManualKeepsTheFiveHundredNewest) {
  for (int i = 0; i < 501; ++i) {
    const auto day = std::chrono::sys_days(ymd(2020, 1, 1)) + std::chrono::days(i);
    ASSERT_EQ(
        service().set_manual("ARS", "EUR", fx::iso(std::chrono::year_month_day(day)), 1)["ok"],
        true);
  }
  const auto listed = service().list_manual();
  ASSERT_EQ(listed.size(), 500u);
  // The last of the 501 days, 2021-05-15, is 500 days after 2020-01-01. The default limit of 500
  // cuts the oldest, so the list ends at 2020-01-02.
  EXPECT_EQ(listed.front().rate_date, "2021-05-15");
  EXPECT_EQ(listed.back().rate_date, "2020-01-02");
}

}  // namespace
}  // namespace qv::services
