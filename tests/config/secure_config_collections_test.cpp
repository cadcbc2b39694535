#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "config/secure_config.h"
#include "support/test_env.h"

namespace qv::config {
namespace {

using Offsets = std::vector<int>;

const Offsets DEFAULT_OFFSETS = {3, 15, 30};

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class CollectionsTest : public testing::IsolatedTest {};

TEST(CleanReminderOffsets, Readings) {
  const std::pair<json, Offsets> cases[] = {
      {"30, 3, 15, 3", {3, 15, 30}},
      {"3; 15,30", {3, 15, 30}},
      {"3 15 30", DEFAULT_OFFSETS},  // spaces alone do not separate
      {"0; 366; 7", {7}},
      {"1, 2, 3, 4, 5, 6, 7, 8", {1, 2, 3, 4, 5, 6}},
      {"8,7,6,5,4,3,2,1", {1, 2, 3, 4, 5, 6}},  // the smallest six
      {"", DEFAULT_OFFSETS},
      {"  +5  ", {5}},
      {"-3, 365, 1_0", {10, 365}},
      {json::array(), DEFAULT_OFFSETS},
      {nullptr, DEFAULT_OFFSETS},
      {12, DEFAULT_OFFSETS},  // neither a text nor a list
      {json::array({7, "  9 ", 2.5, "2.5", 3.0, true, false, "ten", "", nullptr, json::array({4})}),
       {7, 9}},
      {json::array({400, 0, -1}), DEFAULT_OFFSETS},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(clean_reminder_offsets(value), expected) << value.dump();
  }
}

TEST_F(CollectionsTest, DefaultsOnAnEmptyStoreAreCopies) {
  SecureConfig config;
  json settings = config.get_collections_settings();
  EXPECT_EQ(settings.dump(),
            R"({"stripe_auto_link":false,"stripe_auto_debit":false,"stripe_fees_spending":false,)"
            R"("reminders_enabled":false,"reminder_offsets":[3,15,30],"reminder_note":"",)"
            R"("reminder_max_per_run":50,"stripe_mandate_return_url":")" +
                std::string(MANDATE_RETURN_URL_DEFAULT) + R"("})");
  settings["reminder_offsets"].push_back(99);
  EXPECT_EQ(config.get_collections_settings()["reminder_offsets"], json(DEFAULT_OFFSETS));
}

TEST_F(CollectionsTest, EachMemberIsCoercedByTheKindOfItsDefault) {
  struct Case {
    const char* member;
    json given;
    json stored;
  };
  const std::string long_note = "  " + repeat("n", 2498);
  const Case cases[] = {
      {"reminder_max_per_run", 0, 1},
      {"reminder_max_per_run", 9999, 500},
      {"reminder_max_per_run", "12", 12},
      {"reminder_max_per_run", " 12 ", 12},
      {"reminder_max_per_run", 7.9, 7},
      {"reminder_max_per_run", -7.9, 1},
      {"reminder_max_per_run", 1e300, 500},
      {"reminder_max_per_run", -1e300, 1},
      {"reminder_max_per_run", "99999999999999999999", 500},  // wider than 64 bits
      {"reminder_max_per_run", " -99_999_999_999_999_999_999 ", 1},
      {"reminder_max_per_run", 18446744073709551615u, 500},
      {"reminder_max_per_run", "9e99", 50},
      {"reminder_max_per_run", "1__0", 50},
      {"reminder_max_per_run", true, 1},
      {"reminder_max_per_run", "7.5", 50},
      {"reminder_max_per_run", "ten", 50},
      {"reminder_max_per_run", nullptr, 50},
      {"reminder_max_per_run", json::array({5}), 50},
      {"reminders_enabled", "false", true},
      {"reminders_enabled", 0, false},
      {"reminders_enabled", "", false},
      {"reminders_enabled", json::array(), false},
      {"stripe_auto_link", 1, true},
      {"reminder_offsets", json::array({"x", 500}), json(DEFAULT_OFFSETS)},
      {"reminder_offsets", "20;10", json::array({10, 20})},
      {"reminder_note", long_note, long_note.substr(0, 2000)},
      {"reminder_note", repeat("\xc3\xa9", 2001), repeat("\xc3\xa9", 2000)},  // characters
      {"reminder_note", "  keeps spaces  ", "  keeps spaces  "},
      {"reminder_note", 0, ""},
      {"reminder_note", nullptr, ""},
      {"reminder_note", 12, "12"},
      {"stripe_mandate_return_url", "   ", MANDATE_RETURN_URL_DEFAULT},
      {"stripe_mandate_return_url", "", MANDATE_RETURN_URL_DEFAULT},
      {"stripe_mandate_return_url", " https://shop.example/ok ", "https://shop.example/ok"},
  };
  SecureConfig config;
  for (const Case& c : cases) {
    // A different earlier value first, so that a bad value is seen not to keep it.
    ASSERT_TRUE(config.set_collections_settings(
        {{"reminder_max_per_run", 77}, {"reminder_offsets", json::array({1, 2})}}));
    ASSERT_TRUE(config.set_collections_settings({{c.member, c.given}}));
    EXPECT_EQ(config.get_collections_settings()[c.member], c.stored)
        << c.member << " = " << c.given.dump();
  }
}

TEST_F(CollectionsTest, OnlyKnownMembersAreStored) {
  SecureConfig config;
  ASSERT_TRUE(config.set("collections", {{"reminders_enabled", true}, {"legacy", 1}}));
  EXPECT_FALSE(config.get_collections_settings().contains("legacy"));
  EXPECT_EQ(config.get_collections_settings()["reminders_enabled"], true);

  ASSERT_TRUE(config.set_collections_settings({{"other", "x"}, {"reminder_note", "hi"}}));
  json stored = config.get("collections");
  EXPECT_EQ(stored.size(), 8u);
  EXPECT_FALSE(stored.contains("legacy"));
  EXPECT_FALSE(stored.contains("other"));
  EXPECT_EQ(stored["reminders_enabled"], true);
  EXPECT_EQ(stored["reminder_note"], "hi");

  // Nothing known still writes the whole group; a hand-edited group reads as the defaults.
  ASSERT_TRUE(config.set("collections", "garbage"));
  ASSERT_TRUE(config.set_collections_settings(nullptr));
  EXPECT_EQ(config.get("collections"), SecureConfig::COLLECTIONS_DEFAULTS);
}

TEST_F(CollectionsTest, CurrencyReadingsAndStores) {
  SecureConfig config;
  EXPECT_EQ(config.get_currency_settings().dump(),
            R"({"enabled":["GBP","USD"],"auto_update":true})");

  struct Case {
    json stored;
    json read;
  };
  const Case readings[] = {
      {{{"enabled", {"usd", "GBP", "GBP", "EUR", 5}}},
       {{"enabled", {"GBP", "GBP"}}, {"auto_update", true}}},
      {{{"auto_update", 0}}, {{"enabled", {"GBP", "USD"}}, {"auto_update", false}}},
      {{{"enabled", "USD"}, {"auto_update", "yes"}},
       {{"enabled", {"GBP", "USD"}}, {"auto_update", true}}},
      {"not a map", {{"enabled", {"GBP", "USD"}}, {"auto_update", true}}},
  };
  for (const Case& c : readings) {
    ASSERT_TRUE(config.set("currencies", c.stored));
    EXPECT_EQ(config.get_currency_settings(), c.read) << c.stored.dump();
  }

  ASSERT_TRUE(config.set("currencies", nullptr));
  ASSERT_TRUE(config.set_currency_settings(
      {{"enabled", json::array({" usd", "gbp", "XYZ", "EUR", "usd", nullptr, 0})}}));
  EXPECT_EQ(config.get_currency_settings()["enabled"], json({"USD", "GBP"}));

  ASSERT_TRUE(config.set_currency_settings({{"enabled", "JPY,CHF"}, {"auto_update", ""}}));
  EXPECT_EQ(config.get_currency_settings(),
            json({{"enabled", {"USD", "GBP"}}, {"auto_update", false}}));

  ASSERT_TRUE(config.set_currency_settings({{"enabled", {"ZAR", "chf", "JPY"}}}));
  EXPECT_EQ(config.get_currency_settings()["enabled"], json({"JPY", "CHF", "ZAR"}));
  ASSERT_TRUE(config.set_currency_settings({{"enabled", json::array()}}));
  EXPECT_EQ(config.get_currency_settings()["enabled"], json::array());
}

TEST_F(CollectionsTest, ConcurrentStoresOfOneGroupKeepEveryChange) {
  const char* members[] = {"reminder_note", "stripe_mandate_return_url", "reminder_max_per_run",
                           "reminder_offsets"};
  constexpr int ROUNDS = 10;
  {
    std::vector<std::jthread> threads;
    for (const char* member : members) {
      threads.emplace_back([member] {
        SecureConfig config;
        for (int i = 1; i <= ROUNDS; ++i) {
          EXPECT_TRUE(config.set_collections_settings({{member, std::to_string(i)}}));
        }
      });
    }
  }
  SecureConfig config;
  json settings = config.get_collections_settings();
  EXPECT_EQ(settings["reminder_note"], std::to_string(ROUNDS));
  EXPECT_EQ(settings["stripe_mandate_return_url"], std::to_string(ROUNDS));
  EXPECT_EQ(settings["reminder_max_per_run"], ROUNDS);
  EXPECT_EQ(settings["reminder_offsets"], json::array({ROUNDS}));
}

}  // namespace
}  // namespace qv::config
