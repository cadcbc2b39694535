// The bridge's guard over every registered member, for every role; the session switching under
// concurrent calls; and the row the page cannot reach.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/app_api.h"
#include "api/bridge_fixture.h"
#include "config/secure_config.h"
#include "services/users/user_service.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

class BridgeGuard : public Bridge {
 protected:
  // Hides the fixture's version, which takes C strings. A string_view need not end in a null
  // character, so the role is copied into a string before its pointer is passed on.
  json user(const std::string& name, std::string_view role) {
    return Bridge::user(name.c_str(), std::string(role).c_str());
  }
};

// Runs python3 over the answers, read with their keys in the order written.
void expect_key_order(const json& answers, const std::filesystem::path& dir) {
  std::filesystem::path file = dir / "answers.json";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // Python opens it. The same holds for the script below.
  std::ofstream(file) << answers.dump();
  // The hook turns each object into a list of pairs, which keeps the order of the keys visible to
  // the check. An empty list of answers fails as well.
  std::string script =
      "import json,sys\n"
      "answers = json.load(open(sys.argv[1]), object_pairs_hook=lambda pairs: pairs)\n"
      "bad = [a for a in answers if [k for k, _ in a] != ['ok', 'reason', 'permission', 'role']]\n"
      "print(bad[:3])\n"
      "sys.exit(1 if bad or not answers else 0)\n";
  std::filesystem::path check = dir / "check.py";
  std::ofstream(check) << script;
  std::string command = "/usr/bin/python3 " + check.string() + " " + file.string();
  EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(BridgeGuard, EveryGuardedRowRefusesEveryRoleLackingItsKey) {
  std::map<std::string, json> users = users_of_every_role();
  json refusals = json::array();
  for (auto role_view : services::ROLES) {
    std::string role(role_view);
    // The session is changed once for each role, and the whole registry is then called under it.
    open(users[role]);
    auto held = services::permissions_for(role);
    for (const auto& method : api->registry().methods()) {
      // Rows without a guard have no key to compare and are left to the test without users.
      if (!method.guard.guarded()) continue;
      std::string key(method.guard.key());
      // No arguments at all: the guard answers before they are read.
      json answer = call(std::string(method.name), json::array());
      // A role that holds the key passes the guard, but the member may still fail for lack of
      // arguments. So only the reason forbidden is ruled out here, not failure as such.
      if (std::find(held.begin(), held.end(), key) != held.end()) {
        EXPECT_NE(answer.value("reason", json()), "forbidden") << method.name << " " << role;
        continue;
      }
      EXPECT_EQ(answer,
                json({{"ok", false}, {"reason", "forbidden"}, {"permission", key}, {"role", role}}))
          << method.name << " " << role;
      refusals.push_back(answer);
    }
  }
  // Without this the test would pass without proving anything if no row were guarded or each role
  // held every key.
  EXPECT_FALSE(refusals.empty());
  expect_key_order(refusals, root());
}

TEST_F(BridgeGuard, WithNoUsersNoRowIsRefused) {
  // With no users the session is an implicit administrator, so the guard has nobody to refuse.
  // Guarded and open rows are both called.
  for (const auto& method : api->registry().methods()) {
    // quit_app and shutdown would stop the bridge for the rows after them; relaunch_app would
    // start a copy of this test program, whose output the test runner then waits for.
    if (method.name == "quit_app" || method.name == "shutdown" || method.name == "relaunch_app") {
      continue;
    }
    json answer = call(std::string(method.name), json::array());
    EXPECT_NE(answer.value("reason", json()), "forbidden") << method.name;
  }
}

TEST_F(BridgeGuard, SwitchingToAManagerTakesTheUsersAway) {
  json ada = user("ada", "admin");
  json mia = user("mia", "manager");
  open(ada);
  EXPECT_EQ(call("list_users", json::array())["ok"], true);
  // mia was created without a password, so the empty one is accepted. The guard must use her role
  // from the very next call, although the session began as an administrator's.
  EXPECT_EQ(call("switch_user", {mia["id"], ""})["role"], "manager");
  EXPECT_EQ(call("list_users", json::array()), json({{"ok", false},
                                                     {"reason", "forbidden"},
                                                     {"permission", "users_manage"},
                                                     {"role", "manager"}}));
}

// Four threads keep calling while this one switches between an administrator and a viewer. Each
// answer must fit one of the two sessions completely, and a mixture counts as wrong.
TEST_F(BridgeGuard, CallsWhileAnotherThreadSwitchesTheUser) {
  json ada = user("ada", "admin");
  json vic = user("vic", "viewer");
  open(vic);
  std::atomic<bool> done = false;
  std::atomic<int> refused = 0;
  std::atomic<int> allowed = 0;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    // The threads capture the counters by reference, so they must be joined before this function
    // ends.
    callers.emplace_back([&] {
      while (!done) {
        json answer = api->call("list_users", json::array());
        if (answer.value("ok", false) == true) {
          ++allowed;
        } else if (answer == json({{"ok", false},
                                   {"reason", "forbidden"},
                                   {"permission", "users_manage"},
                                   {"role", "viewer"}})) {
          ++refused;
        } else {
          // Anything other than the two expected answers is only counted here and checked once
          // after the threads have ended.
          ++wrong;
        }
        // The role and the user come in one answer and must belong to the same session. The role
        // viewer next to ada's record, for example, would mean that they were read on either side
        // of a switch.
        json session = api->call("get_session_user", json::array());
        if (session["role"] != session["user"]["role"]) ++wrong;
      }
    });
  }
  // At least forty switches, and on until some call has been answered between them: on a busy
  // machine the callers may not have run at all during the first forty.
  for (int i = 0; i < 40 || allowed + refused == 0; ++i) {
    // Even turns switch to ada and odd ones to vic, so each switch really changes the role. The
    // first goes to ada because the session was opened as vic.
    json to = i % 2 == 0 ? ada : vic;
    EXPECT_EQ(api->call("switch_user", {to["id"], ""})["ok"], true);
  }
  // The callers loop until this is set, so it has to come before the joins, which would otherwise
  // never return.
  done = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(allowed + refused, 0);
}

TEST_F(BridgeGuard, AccessStatusAndTheUpdateNotice) {
  EXPECT_EQ(
      call("get_access_status", json::array()),
      json({{"ok", true}, {"users_enabled", false}, {"user_count", 0}, {"hub_managed", false}}));
  // One user is enough to turn users_enabled on, and the store role of the hub settings makes the
  // installation hub managed.
  user("ada", "admin");
  api->secure_config().set_hub_settings({{"enabled", true}, {"role", "store"}});
  json status = call("get_access_status", json::array());
  EXPECT_EQ(status["user_count"], 1);
  EXPECT_EQ(status["users_enabled"], true);
  EXPECT_EQ(status["hub_managed"], true);

  json info = call("get_app_update_info", json::array());
  EXPECT_EQ(info, json({{"ok", true},
                        {"update_available", false},
                        {"latest_version", ""},
                        {"store_url", ""},
                        {"dismissed_version", ""}}));
  // The dismissed version is kept as the text given, including letters outside ASCII. A call
  // without an argument clears it to an empty text, as the stored value shows.
  EXPECT_EQ(call("dismiss_app_update", json::array({"3.1.0 ñ"}))["ok"], true);
  EXPECT_EQ(call("get_app_update_info", json::array())["dismissed_version"], "3.1.0 ñ");
  EXPECT_EQ(call("dismiss_app_update", json::array())["dismissed_version"], "");
  EXPECT_EQ(api->secure_config().get("update_banner_dismissed_for"), "");

  std::vector<std::string> opened;
  // The launcher is replaced so that no browser starts, and each address that gets past the checks
  // is recorded.
  api->set_url_launcher([&](const std::string& uri) {
    opened.push_back(uri);
    return true;
  });
  EXPECT_EQ(call("open_app_update_url", json::array({"https://example.com/r/3.1"}))["ok"], true);
  // The store address is refused by its scheme before the launcher is reached, so only the https
  // address is in the list below.
  EXPECT_EQ(call("open_app_update_url", json::array({"ms-windows-store://pdp/?productid=9N"})),
            json({{"ok", false}, {"error", "unsupported scheme: 'ms-windows-store'"}}));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/r/3.1"});
}

TEST_F(BridgeGuard, ThePageCannotRebindTheEventSink) {
  // bind_emitter is a row only C++ calls: the page's call changes nothing.
  const std::shared_ptr<EventEmitter> before = api->bound_emitter();
  // The page gets a refusal, and comparing the pointers shows that the very same emitter is still
  // bound.
  EXPECT_EQ(call("bind_emitter", json::array({"x"}))["ok"], false);
  EXPECT_EQ(api->bound_emitter(), before);
}

}  // namespace
}  // namespace qv::api
