/*
 * Follows files from the simulated ECB into the cache by two routes. refresh picks or is given a
 * kind, stores the file and stamps the time of a success. ensure fetches the file that should hold
 * one day, at most once per file within RETRY_SECONDS, and leaves the stamp alone. The history is
 * narrowed to the enabled currencies, to which ensure adds the ones asked for. A refresh that
 * meets a running fetch waits and then does its own download.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "fx_test_support.h"

namespace qv::services {
namespace {

namespace fx = fx_rate_service;
using testing::ecb_file;
using testing::FxTest;
using testing::ymd;

class FxRefresh : public FxTest {
 protected:
  void SetUp() override {
    FxTest::SetUp();
    ecb.serve("eurofxref-daily.xml", ecb_file("eurofxref-daily.xml"));
    ecb.serve("eurofxref-hist-90d.xml", ecb_file("eurofxref-hist-90d.xml"));
    const std::string csv = (root() / "eurofxref-hist.csv").string();
    qv::testing::write_file(csv, ecb_file("eurofxref-hist.csv"));
    ecb.serve("eurofxref-hist.zip", testing::python_zip(root(), {{"eurofxref-hist.csv", csv}}));
  }
  std::string last_refresh() {
    return store().get_sync_state(std::string(fx::STATE_LAST_REFRESH), "none");
  }
  json currencies_on(const std::string& day) {
    return query("SELECT currency FROM fx_rates WHERE rate_date = ? ORDER BY currency", {day});
  }
};

TEST_F(FxRefresh, AnEmptyCacheTakesTheNinetyDayFileAndStampsTheRefresh) {
  const json answer = service().refresh();
  EXPECT_EQ(answer,
            json({{"ok", true}, {"kind", "90d"}, {"stored", 160}, {"latest", "2020-12-10"}}));
  EXPECT_EQ(last_refresh(), "2026-05-29T17:00:00");
  EXPECT_EQ(ecb.requested(), (std::vector<std::string>{"eurofxref-hist-90d.xml"}));
}

// The daily file holds one day: it serves only while no weekday is missing from the cache.
TEST_F(FxRefresh, TheDailyFileOnlyWhileNoWeekdayIsMissing) {
  struct Case {
    std::chrono::year_month_day today;
    const char* newest;  // "" for an empty cache
    const char* kind;
  };
  // The daily file is enough if the cache holds the last weekday before today. On Monday
  // 2026-06-01 a newest day of Friday 2026-05-29 will do, but 2026-05-28 leaves Friday missing and
  // takes the 90-day file.
  const Case cases[] = {
      {ymd(2026, 5, 29), "2026-05-29", "daily"},  // Friday, today's rates
      {ymd(2026, 5, 29), "2026-05-28", "daily"},  // the weekday before
      {ymd(2026, 5, 29), "2026-05-30", "daily"},  // a day ahead of this machine
      {ymd(2026, 5, 29), "2026-05-27", "90d"},    // Thursday missed
      {ymd(2026, 6, 1), "2026-05-29", "daily"},   // Monday after Friday
      {ymd(2026, 6, 1), "2026-05-28", "90d"},     // Friday missed, though 4 days old
      {ymd(2026, 5, 31), "2026-05-29", "daily"},  // Sunday
      {ymd(2026, 5, 29), "2026-05-15", "90d"},    // two weeks away
      {ymd(2026, 5, 29), "", "90d"},
  };
  for (const Case& c : cases) {
    // The refresh of the previous round has stored days of its own, which would otherwise decide
    // the newest day here.
    exec("DELETE FROM fx_rates");
    if (*c.newest) cache(c.newest, "USD", 1.1);
    today = c.today;
    EXPECT_EQ(service().refresh()["kind"], c.kind) << c.newest;
  }
  // A forced kind is used as it is.
  EXPECT_EQ(service().refresh("90d")["kind"], "90d");
}

TEST_F(FxRefresh, FailuresLeaveTheCacheAndTheStampAlone) {
  cache("2026-05-28", "USD", 1.1);
  ecb.go_offline();
  EXPECT_EQ(service().refresh(), json({{"ok", false}, {"kind", "daily"}, {"error", "offline"}}));
  ecb.go_offline(false);
  // Unreadable XML is reported like a lost connection. An unknown kind gets a different error,
  // though it too answers ok false and echoes the kind.
  ecb.serve("eurofxref-daily.xml", "<Envelope");
  EXPECT_EQ(service().refresh()["error"], "offline");
  const json unknown = service().refresh("weekly");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["kind"], "weekly");
  EXPECT_NE(unknown["error"], "offline");
  EXPECT_EQ(last_refresh(), "none");
  EXPECT_EQ(query("SELECT COUNT(*) FROM fx_rates")[0][0], 1);

  // A file without rates is a success that stores nothing.
  ecb.serve("eurofxref-daily.xml", "<Envelope><Cube/></Envelope>");
  // latest comes from the cache, since the file has no day. The stamp records that the refresh
  // worked, not that it brought rates.
  EXPECT_EQ(service().refresh(),
            json({{"ok", true}, {"kind", "daily"}, {"stored", 0}, {"latest", "2026-05-28"}}));
  EXPECT_EQ(last_refresh(), "2026-05-29T17:00:00");
}

TEST_F(FxRefresh, TheHistoryKeepsTheEnabledCurrencies) {
  settings = {{"enabled", {"GBP", "usd"}}};
  // Two currencies on each of the seven days of the history give 14 rows. An empty list lifts the
  // filter instead of storing nothing.
  EXPECT_EQ(service().refresh("hist")["stored"], 14);
  EXPECT_EQ(currencies_on("1999-01-04"), json::parse(R"([["GBP"], ["USD"]])"));
  settings = {{"enabled", json::array()}};
  EXPECT_GT(service().refresh("hist")["stored"].get<int>(), 100);
}

TEST_F(FxRefresh, EnsurePicksTheFileOfTheDate) {
  today = ymd(2021, 3, 1);
  struct Case {
    std::string on;
    const char* file;
  };
  const auto back = [&](int days) {
    return fx::iso(
        std::chrono::year_month_day(std::chrono::sys_days(today) - std::chrono::days(days)));
  };
  // Day 85 still belongs to the 90-day file and day 86 to the history. A coming day counts as
  // recent; text that is no date falls to the history.
  const Case cases[] = {
      {back(85), "eurofxref-hist-90d.xml"}, {back(86), "eurofxref-hist.zip"},
      {back(-3), "eurofxref-hist-90d.xml"}, {"", "eurofxref-hist.zip"},
      {"soon", "eurofxref-hist.zip"},
  };
  for (const Case& c : cases) {
    // Without this step the throttle would stop a repeated file, and back() would show the request
    // of an earlier round.
    monotonic += fx::RETRY_SECONDS;
    service().ensure(c.on, {"USD"});
    EXPECT_EQ(ecb.requested().back(), c.file) << c.on;
  }
}

TEST_F(FxRefresh, EnsureTriesEachFileAtMostOnceEveryFiveMinutes) {
  EXPECT_TRUE(service().ensure("2026-05-01", {"USD"}));
  EXPECT_FALSE(service().ensure("2026-05-02", {"USD"}));  // even after a success
  monotonic += fx::RETRY_SECONDS - 1;
  EXPECT_FALSE(service().ensure("2026-05-02", {"USD"}));
  EXPECT_TRUE(service().ensure("2020-01-01", {"USD"}));  // the other file is not held back
  // This second completes RETRY_SECONDS since the first fetch, and the limit itself already lets
  // the next one through.
  monotonic += 1;
  EXPECT_TRUE(service().ensure("2026-05-02", {"USD"}));
  EXPECT_EQ(ecb.requested(),
            (std::vector<std::string>{"eurofxref-hist-90d.xml", "eurofxref-hist.zip",
                                      "eurofxref-hist-90d.xml"}));
  // A failed attempt holds the next one back too, and ensure never writes the refresh stamp.
  ecb.go_offline();
  monotonic += fx::RETRY_SECONDS;
  EXPECT_FALSE(service().ensure("2026-05-02", {}));
  ecb.go_offline(false);
  EXPECT_FALSE(service().ensure("2026-05-02", {}));
  EXPECT_EQ(ecb.requested().size(), 4u);
  EXPECT_EQ(last_refresh(), "none");
}

TEST_F(FxRefresh, EnsureOfTheHistoryWantsTheEnabledAndTheAskedCurrencies) {
  settings = {{"enabled", {"GBP"}}};
  // The filter is the enabled GBP joined with the asked usd; EUR and the empty code add no row.
  EXPECT_TRUE(service().ensure("2000-01-01", {"usd", "EUR", ""}));
  EXPECT_EQ(currencies_on("1999-01-05"), json::parse(R"([["GBP"], ["USD"]])"));
  // The 90-day file is stored whole.
  EXPECT_TRUE(service().ensure("2026-05-01", {"usd"}));
  EXPECT_GT(currencies_on("2020-12-10").size(), 25u);
}

TEST_F(FxRefresh, SettingsThatCannotBeReadLeaveNoCurrencyEnabled) {
  for (const json& broken :
       {json(nullptr), json::object(), json({{"enabled", "GBP"}}), json({{"enabled", {1, 2}}})}) {
    // Null, a missing key, text in place of a list and a list of numbers act like an empty list
    // and lift the filter, which more than two currencies afterwards show.
    settings = broken;
    exec("DELETE FROM fx_rates");
    EXPECT_EQ(service().refresh("hist")["ok"], true) << broken.dump();
    EXPECT_GT(query("SELECT COUNT(DISTINCT currency) FROM fx_rates")[0][0].get<int>(), 2)
        << broken.dump();
  }
}

TEST_F(FxRefresh, ARefreshWaitsForARunningFetchAndThenDownloads) {
  ecb.hold();
  std::thread fetch([&] { service().ensure("2026-05-01", {"USD"}); });
  // The refresh starts once the fetch is known to be under way, which fixes the order of requests.
  // release can come before the second thread has got as far as refresh; the expected list is the
  // same either way.
  ecb.wait_for_requests(1);
  std::thread refresh([&] { service().refresh("daily"); });
  ecb.release();
  fetch.join();
  refresh.join();
  EXPECT_EQ(ecb.requested(),
            (std::vector<std::string>{"eurofxref-hist-90d.xml", "eurofxref-daily.xml"}));
}

}  // namespace
}  // namespace qv::services
