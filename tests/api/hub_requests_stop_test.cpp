// The page's hub members against a hub that never answers (silent, or dribbling an answer's head
// a byte at a time): the shutdown asked while the request waits ends the request at its stop, the
// member answers that it was stopped, and the shutdown returns with it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>

#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "support/local_hub.h"
#include "support/stalling_peer.h"

namespace qv::api {
namespace {

using qv::testing::StallingPeer;

constexpr const char* TOKEN = "hub-token-123";
// Far beyond a stopped request's end, and far below the 15 s stall limit a silent hub would
// otherwise reach: only the stop ends the request within it.
constexpr auto BOUND = std::chrono::seconds(10);

class HubRequestsStop : public Bridge {};

// A hub request that the stop ended, or the wait for another registration's turn that it ended.
bool stopped_request(const json& answer) {
  const std::string error = answer.value("error", "");
  return answer.value("reason", "") == "unreachable" &&
         (error == "the request was aborted" || error.starts_with("stopped while"));
}

TEST_F(HubRequestsStop, EachHubMemberOfThePageEndsAtTheShutdownsStop) {
  struct Member {
    const char* name;
    const char* role;  // the hub role the settings hold before the call
    json (*args)(const std::string& url);
    // The member's answer, or the member of it that tells the hub request's end.
    json (*request_of)(const json& answer);
  };
  const auto whole = [](const json& answer) { return answer; };
  const Member members[] = {
      {"save_hub_settings", "off",
       [](const std::string& url) {
         return json::array({{{"role", "store"},
                              {"url", url},
                              {"token_mode", "custom"},
                              {"token", TOKEN},
                              {"store_code", "A1"}}});
       },
       [](const json& answer) { return answer.value("register", json::object()); }},
      {"test_hub_connection", "off",
       [](const std::string& url) {
         return json::array({{{"url", url}, {"token_mode", "custom"}, {"token", TOKEN}}});
       },
       whole},
      {"get_hub_devices", "store",
       [](const std::string&) {
         return json::array({0, 500});
       },
       whole},
      {"hand_over_hub_store", "manager",
       [](const std::string&) {
         return json::array({"device-b", "B2", "store", ""});
       },
       whole},
  };
  for (const StallingPeer::Pace pace :
       {StallingPeer::Pace::silent, StallingPeer::Pace::byte_at_a_time}) {
    for (const Member& member : members) {
      SCOPED_TRACE(std::string(member.name) +
                   (pace == StallingPeer::Pace::silent ? " (silent)" : " (a byte at a time)"));
      std::future<json> answered;
      std::future<void> shut;
      {
        StallingPeer hub(pace);
        if (std::string(member.role) != "off") {
          qv::testing::point_at_hub(api->secure_config(), hub.url(), TOKEN, member.role, "A1");
        }
        answered = std::async(std::launch::async,
                              [&] { return call(member.name, member.args(hub.url())); });
        ASSERT_TRUE(hub.request_arrived(BOUND));
        shut = std::async(std::launch::async, [&] { api->shutdown(); });
        ASSERT_EQ(answered.wait_for(BOUND), std::future_status::ready);
        EXPECT_EQ(shut.wait_for(BOUND), std::future_status::ready);
      }
      const json answer = answered.get();
      EXPECT_TRUE(stopped_request(member.request_of(answer))) << answer;
      shut.get();
      // The next bridge starts no loop of its own.
      api->secure_config().update_hub_settings([](json& s) { s["enabled"] = false; });
      open(nullptr);
    }
  }
}

}  // namespace
}  // namespace qv::api
