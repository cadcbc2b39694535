#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <nlohmann/json.hpp>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/issuing/issuer_repository.h"
#include "support/stripe_stand_in.h"
#include "utils/logging.h"

namespace qv::api {
namespace {

const std::string ELLIPSIS = "\u2026";
// 32 characters: its first 8, the ellipsis and its last 4 are shown.
const std::string TEST_SECRET = "sk_test_" + std::string(20, 'q') + "W3xY";
const std::string LIVE_RESTRICTED = "rk_live_" + std::string(24, 'r') + "K9pL";
const std::string UNKNOWN = "sk_live_" + std::string(24, 'u') + "Zz00";

// Every line the bridge logs while it lives, debug included.
class DebugLog {
 public:
  // The buffer keeps the latest 512 lines; older ones drop out and text() no longer finds them.
  DebugLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)) {
    // Level and message alone, so a test can match a line such as "debug - stripe permissions
    // check failed" exactly.
    sink_->set_pattern("%l - %v");
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  // The sink is removed by its pointer, which leaves the logger's other sinks in place.
  ~DebugLog() {
    logger_->set_level(spdlog::level::info);
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  std::string text() const {
    std::string all;
    for (const std::string& line : sink_->last_formatted()) all += line;
    return all;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_ = utils::get_logger("api.app_api");
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class StripeKeys : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    stand_in = std::make_unique<qv::testing::StripeStandIn>(root());
    api->set_stripe_endpoint(stand_in->api_base(), stand_in->ca_bundle().string());
  }
  void TearDown() override {
    stand_in.reset();
    Bridge::TearDown();
  }
  void add_issuer(json data) {
    data["address"] = "Calle Mayor 1";
    const auto added = services::get_issuer_repository().add(data);
    // A failed ASSERT leaves this helper only; the calling test runs on.
    ASSERT_TRUE(added.ok) << added.message;
  }
  // Both parameters are json so that a case can also pass null.
  json save(const json& nif, const json& key) {
    json answer = call("save_issuer_stripe_key", {nif, key});
    answers += answer.dump();
    return answer;
  }
  json rows() {
    json answer = call("get_issuer_stripe_keys");
    answers += answer.dump();
    EXPECT_EQ(answer["ok"], true);
    return answer["rows"];
  }
  std::string stored(const std::string& nif) {
    return api->secure_config().get_issuer_stripe_key(nif);
  }

  std::unique_ptr<qv::testing::StripeStandIn> stand_in;
  std::string answers;  // every answer, for the secrets scan
};

TEST_F(StripeKeys, SlotsListEveryIssuerWithItsKeyMasked) {
  EXPECT_EQ(rows(), json::array());

  add_issuer({{"nif", "B12345674"}, {"name", "Alfa S.L."}});
  add_issuer({{"nif", ""}, {"key", "~0A1B2C3D"}, {"name", "Beta"}, {"country_code", "USA"}});
  add_issuer({{"nif", "12345678Z"}, {"name", "Gamma"}});
  config::SecureConfig& settings = api->secure_config();
  ASSERT_TRUE(settings.set_issuer_stripe_key("B12345674", TEST_SECRET));
  // The first 8 and last 4 characters would spell out this whole key, so its row shows the
  // ellipsis alone, with test_mode false.
  ASSERT_TRUE(settings.set_issuer_stripe_key("~0A1B2C3D", "sk_test_1234"));  // 12 characters
  const auto row = [](const char* nif, const char* name, const std::string& shown, bool test) {
    return json{{"nif", nif}, {"name", name}, {"key_display", shown}, {"test_mode", test}};
  };
  // Rows come in the order the issuers were added. The issuer without a tax ID is listed under its
  // key, and one without a Stripe key has an empty key_display.
  EXPECT_EQ(
      rows(),
      json::array({row("B12345674", "Alfa S.L.", "sk_test_" + ELLIPSIS + "W3xY", true),
                   row("~0A1B2C3D", "Beta", ELLIPSIS, false), row("12345678Z", "Gamma", "", false)}));
  EXPECT_EQ(answers.find(TEST_SECRET), std::string::npos);
}

TEST_F(StripeKeys, AKeyIsStoredOnlyOnceStripeAcceptedIt) {
  add_issuer({{"nif", "B12345674"}, {"name", "Alfa S.L."}});
  stand_in->accept_key(TEST_SECRET);
  stand_in->accept_key(LIVE_RESTRICTED, {"/events", "/mandates/mandate_quorvanta_probe"});
  DebugLog log;

  struct Case {
    std::string name;
    json nif;
    json key;
    json answer;
    std::string stored_after;  // the key of B12345674 afterwards
    std::vector<std::string> paths;
  };
  // Requests expected for a restricted key, in this order. An accepted secret key stops after the
  // first two.
  const std::vector<std::string> probes = {"/payment_links",
                                           "/events",
                                           "/customers",
                                           "/checkout/sessions",
                                           "/payment_intents",
                                           "/setup_intents",
                                           "/charges",
                                           "/balance_transactions",
                                           "/mandates/mandate_quorvanta_probe"};
  // The cases share one slot and must keep their order: stored_after is TEST_SECRET until the
  // restricted key replaces it. The first tax ID, " b-123 456 74 ", reaches slot B12345674 once
  // blanks and hyphens are dropped and the letter is raised. " - " is not blank, so it gets past
  // nif_required and Stripe is asked before the save fails.
  const Case cases[] = {
      {"secret key: all areas without probing",
       " b-123 456 74 ",
       " " + TEST_SECRET + " ",
       {{"ok", true}, {"events_permission", true}, {"missing_permissions", json::array()}},
       TEST_SECRET,
       {"/payment_links", "/events"}},
      {"no tax ID",
       "  ",
       TEST_SECRET,
       {{"ok", false}, {"reason", "nif_required"}},
       TEST_SECRET,
       {}},
      {"null tax ID",
       nullptr,
       TEST_SECRET,
       {{"ok", false}, {"reason", "nif_required"}},
       TEST_SECRET,
       {}},
      {"publishable key",
       "B12345674",
       "pk_live_abcdefghijklmnop",
       {{"ok", false}, {"reason", "invalid_key_format"}},
       TEST_SECRET,
       {}},
      {"key Stripe refuses",
       "B12345674",
       UNKNOWN,
       {{"ok", false},
        {"reason", "stripe_error"},
        {"message", "Invalid API Key provided: sk_live_****"}},
       TEST_SECRET,
       {"/payment_links"}},
      {"key with a line break inside",
       "B12345674",
       "sk_test_abc\r\nX-Injected: 1",
       {{"ok", false}, {"error", "the value of header Authorization holds a control character"}},
       TEST_SECRET,
       {}},
      {"restricted key without events and mandates",
       "B12345674",
       LIVE_RESTRICTED,
       {{"ok", true}, {"events_permission", false}, {"missing_permissions", {"mandates"}}},
       LIVE_RESTRICTED,
       probes},
      {"tax ID of hyphens and blanks",
       " - ",
       TEST_SECRET,
       {{"ok", false}, {"reason", "save_failed"}},
       LIVE_RESTRICTED,
       {"/payment_links", "/events"}},
      {"blank key clears the slot",
       "B12345674",
       "   ",
       {{"ok", true}, {"events_permission", true}, {"missing_permissions", json::array()}},
       "",
       {}},
      {"null key clears too",
       "B12345674",
       nullptr,
       {{"ok", true}, {"events_permission", true}, {"missing_permissions", json::array()}},
       "",
       {}},
  };
  // paths() grows through the whole test, so each case compares only what lies beyond this count:
  // 2 after the first case, still 2 until the refused key makes it 3, then 12 after the nine
  // probes.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(save(c.nif, c.key), c.answer);
    EXPECT_EQ(stored("B12345674"), c.stored_after);
    const auto paths = stand_in->paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(seen), paths.end()),
              c.paths);
    seen = paths.size();
    // Chosen by the start of the case name, so renaming that case would silently skip this check.
    // It runs after the count is taken, so a request made by rows() would show up in the next
    // case, which expects none.
    if (c.name.starts_with("secret key")) {
      EXPECT_EQ(rows()[0]["key_display"], "sk_test_" + ELLIPSIS + "W3xY");
    }
  }

  // Neither the page nor the log nor the settings file ever holds a key in clear.
  const std::string settings = qv::testing::read_file(api->secure_config().get_config_path());
  for (const std::string& key : {TEST_SECRET, LIVE_RESTRICTED, UNKNOWN}) {
    EXPECT_EQ(answers.find(key), std::string::npos) << key;
    EXPECT_EQ(log.text().find(key), std::string::npos) << key;
    EXPECT_EQ(settings.find(key), std::string::npos) << key;
  }
  // The search for whole keys would miss a partly masked one. These are the 20 characters between
  // the shown first 8 and last 4.
  EXPECT_EQ(answers.find(TEST_SECRET.substr(8, 20)), std::string::npos);
}

TEST_F(StripeKeys, FailedPermissionQuestionsNeverBlockTheSave) {
  add_issuer({{"nif", "B12345674"}, {"name", "Alfa S.L."}});
  // /customers is probed before /checkout/sessions, so one refusal is already known when the
  // dropped connection ends the probing.
  stand_in->accept_key(LIVE_RESTRICTED, {"/customers"});
  stand_in->script("/events", {.status = 500, .body = "down"});
  stand_in->script("/checkout/sessions", {.drop = true});
  DebugLog log;
  // The refused first area is not reported: a probe that fails leaves no partial answer.
  EXPECT_EQ(
      save("B12345674", LIVE_RESTRICTED),
      json({{"ok", true}, {"events_permission", true}, {"missing_permissions", json::array()}}));
  EXPECT_EQ(stored("B12345674"), LIVE_RESTRICTED);
  // A failed events question still answers events_permission true; the debug line is what tells it
  // from a real grant.
  EXPECT_NE(log.text().find("debug - stripe events permission check failed"), std::string::npos);
  EXPECT_NE(log.text().find("debug - stripe permissions check failed"), std::string::npos);
}

TEST_F(StripeKeys, AnUnreachableStripeKeepsTheStoredKey) {
  add_issuer({{"nif", "B12345674"}, {"name", "Alfa S.L."}});
  ASSERT_TRUE(api->secure_config().set_issuer_stripe_key("B12345674", TEST_SECRET));
  api->set_stripe_endpoint(qv::testing::StripeStandIn::unreachable_base(),
                           stand_in->ca_bundle().string());
  // A different key from the stored one, so an overwrite would be noticed below.
  EXPECT_EQ(save("B12345674", LIVE_RESTRICTED),
            json({{"ok", false}, {"reason", "stripe_offline"}}));
  EXPECT_EQ(stored("B12345674"), TEST_SECRET);
}

}  // namespace
}  // namespace qv::api
