// The agent server's members through the dispatcher over a real store: settings and the running
// server, tokens shown once and stored as digests (checked by python3 against the settings file
// and at the server's /mcp with http.client), approvals in the window user's own name, the audit
// log, the Claude Divuvaz connector over a configuration file in the test's own home, and the
// guard of every settings_admin row.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/bridge_fixture.h"
#include "api/secret_scan.h"
#include "config/app_data.h"
#include "mcp_server/client_config.h"
#include "mcp_server/confirmation.h"
#include "mcp_server/mcp_controller.h"
#include "mcp_server/registry.h"
#include "services/users/user_service.h"
#include "support/https_server.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

// One JSON-RPC message posted to the server's /mcp; prints {status, body}.
constexpr const char* POST_SCRIPT = R"(import http.client, json, sys
port, token, message = int(sys.argv[1]), sys.argv[2], open(sys.argv[3], "rb").read()
connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
connection.request("POST", "/mcp", body=message, headers={
    "Content-Type": "application/json", "Authorization": "Bearer " + token})
response = connection.getresponse()
text = response.read().decode()
try:
    body = json.loads(text)
except ValueError:
    body = text
print(json.dumps({"status": response.status, "body": body}))
)";

// Whether the settings file holds the token's SHA-256 and nowhere its text.
constexpr const char* DIGEST_SCRIPT = R"(import hashlib, json, sys
raw = open(sys.argv[1], encoding="utf-8").read()
token = sys.argv[2]
digests = [t.get("hash") for t in json.loads(raw)["mcp"]["tokens"]]
print(json.dumps({"digest_stored": hashlib.sha256(token.encode()).hexdigest() in digests,
                  "clear_token": token in raw}))
)";

constexpr const char* PROBE_TOOL = "annul_probe";

// An issue tool of the program's registry, guarded like annulling an invoice.
void register_probe_tool() {
  static std::once_flag once;
  std::call_once(once, [] {
    mcp::tool_registry().add({.name = PROBE_TOOL,
                              .description = "Annul an invoice (test tool).",
                              .input_schema = {{"type", "object"}},
                              .handler =
                                  [](const mcp::ToolContext&, const json&) {
                                    return json{{"ok", true}};
                                  },
                              .kind = mcp::ISSUE,
                              .permission = "invoices_cancel",
                              .summarize =
                                  [](const mcp::ToolContext&, const json&) {
                                    return json{{"title", "Annul"}};
                                  }});
  });
}

class McpMembers : public Bridge {
 protected:
  void SetUp() override {
    Bridge::SetUp();
    appdata = std::make_unique<qv::testing::ScopedEnv>("APPDATA", nullptr);
    local = std::make_unique<qv::testing::ScopedEnv>("LOCALAPPDATA", nullptr);
    register_probe_tool();
    write_file(root() / "post.py", POST_SCRIPT);
    write_file(root() / "digest.py", DIGEST_SCRIPT);
    port = qv::testing::unused_port();
  }

  fs::path settings_file() const { return config::get_app_data_dir() / "secure_config.json"; }
  fs::path claude_dir() const { return config_home() / "Claude"; }
  fs::path claude_file() const { return claude_dir() / mcp::client_config::CONFIG_NAME; }
  json claude_config() const { return json::parse(read_file(claude_file())); }
  std::string claude_token() const {
    return claude_config()["mcpServers"]["quorvanta"]["env"]["QUORVANTA_MCP_TOKEN"];
  }
  json tokens() { return call("list_mcp_tokens")["rows"]; }

  // The server's answer to one JSON-RPC call: {status, body}.
  json post(const std::string& token, const std::string& method,
            const json& params = json::object()) {
    static int serial = 0;
    const fs::path message = root() / ("message" + std::to_string(++serial) + ".json");
    write_file(
        message,
        json({{"jsonrpc", "2.0"}, {"id", serial}, {"method", method}, {"params", params}}).dump());
    auto result = run_command("/usr/bin/python3 '" + (root() / "post.py").string() + "' " +
                              std::to_string(port) + " '" + token + "' '" + message.string() + "'");
    EXPECT_EQ(result.status, 0) << result.output;
    return json::parse(result.output);
  }
  int status_for(const std::string& token) { return post(token, "tools/list")["status"]; }
  // The tool's result as the agent reads it.
  json call_tool(const std::string& token, const std::string& tool) {
    json answer = post(token, "tools/call", {{"name", tool}, {"arguments", json::object()}});
    EXPECT_EQ(answer["status"], 200) << answer.dump();
    return answer["body"]["result"]["structuredContent"];
  }
  // Switches the server on at the test's own port, as the settings tab does.
  void serve() {
    json saved = call("save_mcp_settings", {{{"enabled", true}, {"port", port}}});
    ASSERT_EQ(saved["status"]["running"], true) << saved.dump();
  }

  std::unique_ptr<qv::testing::ScopedEnv> appdata, local;
  int port = 0;
};

TEST_F(McpMembers, TheTokenIsShownOnceStoredAsItsDigestAndAcceptedUntilRevoked) {
  testing::LogTrail trail(root() / "trail.log");
  json made = call("create_mcp_token", {"CI agent", "manager"});
  std::vector<std::string> keys;
  for (const auto& item : made.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "id", "label", "role", "prefix", "created_at",
                                            "last_used_at", "token"}));
  const std::string token = made["token"];
  ASSERT_EQ(token.size(), 47u);
  EXPECT_TRUE(token.starts_with("qvk_"));
  EXPECT_EQ(token.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos);
  EXPECT_EQ(made["prefix"], token.substr(0, 10));
  EXPECT_EQ(made["last_used_at"], nullptr);

  auto digest = run_command("/usr/bin/python3 '" + (root() / "digest.py").string() + "' '" +
                            settings_file().string() + "' '" + token + "'");
  EXPECT_EQ(json::parse(digest.output), json({{"digest_stored", true}, {"clear_token", false}}));

  serve();
  EXPECT_EQ(status_for(token), 200);
  EXPECT_EQ(status_for(token.substr(0, 46) + (token.back() == 'A' ? "B" : "A")), 401);
  json listed = tokens();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0]["last_used_at"].is_string()) << "the server stamps the token it accepts";
  for (const json& answer : {call("list_mcp_tokens"), call("get_mcp_settings")}) {
    EXPECT_EQ(answer.dump().find(token), std::string::npos);
    EXPECT_EQ(answer.dump().find("\"hash\""), std::string::npos);
  }

  const std::string id = made["id"];
  EXPECT_EQ(call("revoke_mcp_token", {id}), json({{"ok", true}}));
  EXPECT_EQ(status_for(token), 401);
  EXPECT_EQ(call("revoke_mcp_token", {id}), json({{"ok", false}, {"reason", "not_found"}}));
  testing::expect_no_secrets({trail.text(), read_file(settings_file())}, {token});
}

TEST_F(McpMembers, TokenLabelsRolesAndTheLimitOfTwenty) {
  struct Case {
    json args;
    json expected;  // {label, role} stored, or the refusal's reason
  };
  const std::string sixty(60, 'x');
  for (const Case& c : std::vector<Case>{
           {{"", " Viewer "}, {{"label", "Agent"}, {"role", "viewer"}}},
           {{"   ", nullptr}, {{"label", "Agent"}, {"role", "manager"}}},
           {{sixty}, {{"label", std::string(48, 'x')}, {"role", "manager"}}},
           {{"  Bot  ", "ADMIN"}, {{"label", "Bot"}, {"role", "admin"}}},
           {{"x", "owner"}, "invalid_role"},
       }) {
    json made = call("create_mcp_token", c.args);
    if (c.expected.is_string()) {
      EXPECT_EQ(made, json({{"ok", false}, {"reason", c.expected}})) << c.args.dump();
      continue;
    }
    EXPECT_EQ(made["label"], c.expected["label"]) << c.args.dump();
    EXPECT_EQ(made["role"], c.expected["role"]) << c.args.dump();
  }
  while (tokens().size() < 20) ASSERT_EQ(call("create_mcp_token")["ok"], true);
  const std::string full = read_file(settings_file());
  EXPECT_EQ(call("create_mcp_token", {"one more"}),
            json({{"ok", false}, {"reason", "too_many_tokens"}}));
  EXPECT_EQ(read_file(settings_file()), full);
  ASSERT_EQ(call("revoke_mcp_token", {tokens()[0]["id"]})["ok"], true);
  EXPECT_EQ(call("create_mcp_token", {"one more"})["ok"], true);
}

TEST_F(McpMembers, SavingReadsThePageValuesAndBringsTheServerInLine) {
  const json fresh = {{"ok", true},
                      {"enabled", false},
                      {"running", false},
                      {"url", ""},
                      {"port", 8790},
                      {"last_error", ""},
                      {"pending_confirmations", 0},
                      {"approval_mode", "confirm"}};
  EXPECT_EQ(call("get_mcp_status"), fresh);

  // Refused saves store nothing.
  for (const auto& [payload, reason] : std::vector<std::pair<json, std::string>>{
           {{{"port", 80}}, "invalid_port"},
           {{{"approval_mode", "AUTO"}, {"port", 99999}}, "invalid_approval_mode"},
           {{{"approval_mode", "AUTO"}, {"port", "abc"}}, "invalid_port"},
           {{{"enabled", true}, {"port", "8791.6"}}, "invalid_port"},
       }) {
    EXPECT_EQ(call("save_mcp_settings", {payload}), json({{"ok", false}, {"reason", reason}}))
        << payload.dump();
  }
  json listed = call("save_mcp_settings", {{{"enabled", true}, {"port", json::array({8791})}}});
  EXPECT_EQ(listed["ok"], false);
  EXPECT_FALSE(listed.contains("reason"));
  EXPECT_TRUE(listed["error"].is_string());
  EXPECT_EQ(call("get_mcp_status"), fresh);

  struct Case {
    json payload;
    json settings;
  };
  for (const Case& c : std::vector<Case>{
           {{{"port", " 8791 "}},
            {{"enabled", false}, {"port", 8791}, {"approval_mode", "confirm"}}},
           {{{"port", 8792.6}, {"approval_mode", "auto"}},
            {{"enabled", false}, {"port", 8792}, {"approval_mode", "auto"}}},
           {{{"port", ""}, {"approval_mode", ""}},
            {{"enabled", false}, {"port", 8792}, {"approval_mode", "auto"}}},
           {nullptr, {{"enabled", false}, {"port", 8792}, {"approval_mode", "auto"}}},
       }) {
    json saved = call("save_mcp_settings", {c.payload});
    EXPECT_EQ(saved["ok"], true) << c.payload.dump() << saved.dump();
    EXPECT_EQ(saved["settings"], c.settings) << c.payload.dump();
    EXPECT_EQ(saved["status"]["running"], false);
  }

  serve();
  const int second = qv::testing::unused_port();
  json moved = call("save_mcp_settings", {{{"port", std::to_string(second)}}});
  EXPECT_EQ(moved["status"]["url"], "http://127.0.0.1:" + std::to_string(second) + "/mcp");
  EXPECT_EQ(moved["status"]["running"], true);
  // A null switch is a false one.
  json off = call("save_mcp_settings", {{{"enabled", nullptr}}});
  EXPECT_EQ(off["settings"]["enabled"], false);
  EXPECT_EQ(off["status"]["running"], false);
  EXPECT_EQ(off["status"]["url"], "");

  json tab = call("get_mcp_settings");
  EXPECT_EQ(tab["roles"], json({"admin", "manager", "employee", "viewer"}));
  EXPECT_EQ(tab["settings"], off["settings"]);
  auto probe = std::find_if(tab["tools"].begin(), tab["tools"].end(),
                            [](const json& row) { return row["name"] == PROBE_TOOL; });
  ASSERT_NE(probe, tab["tools"].end());
  EXPECT_EQ(*probe, json({{"name", PROBE_TOOL},
                          {"kind", "issue"},
                          {"permission", "invoices_cancel"},
                          {"description", "Annul an invoice (test tool)."}}));
}

TEST_F(McpMembers, AnApprovalNeedsTheWindowUsersOwnPermission) {
  EXPECT_EQ(call("list_mcp_pending"), json({{"ok", true}, {"rows", json::array()}}));
  EXPECT_EQ(call("resolve_mcp_confirmation", {"0123456789abcdef", true}),
            json({{"ok", false}, {"reason", "not_found"}}));
  const json employee = user("eve", "employee");
  const json admin = user("ada", "admin");
  const std::string token = call("create_mcp_token", {"Ops bot", "manager"})["token"];
  serve();

  // The start-up road of a window opened by the employee.
  open(employee);
  api->mcp().set_confirm_wait_seconds(0);
  api->sync_mcp();
  json parked = call_tool(token, PROBE_TOOL);
  ASSERT_EQ(parked["status"], "awaiting_user_confirmation") << parked.dump();
  const std::string id = parked["confirmation_id"];
  json rows = call("list_mcp_pending")["rows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], id);
  EXPECT_EQ(rows[0]["tool"], PROBE_TOOL);
  EXPECT_EQ(rows[0]["token_label"], "Ops bot");
  EXPECT_EQ(rows[0]["token_role"], "manager");
  EXPECT_EQ(rows[0]["state"], "pending");
  EXPECT_EQ(rows[0]["auto"], false);
  EXPECT_NEAR(rows[0]["expires"].get<double>() - rows[0]["created"].get<double>(), 600.0, 1e-6);

  EXPECT_EQ(call("resolve_mcp_confirmation", {id, true}), json({{"ok", false},
                                                                {"reason", "forbidden"},
                                                                {"permission", "invoices_cancel"},
                                                                {"role", "employee"}}));
  EXPECT_EQ(call("list_mcp_pending")["rows"].size(), 1u) << "the refused approval leaves it";
  EXPECT_EQ(call("resolve_mcp_confirmation", {id, false}),
            json({{"ok", true}, {"state", "declined"}}));
  EXPECT_EQ(call("resolve_mcp_confirmation", {id, false}),
            json({{"ok", false}, {"reason", "already_resolved"}, {"state", "declined"}}));
  EXPECT_EQ(events("mcp:confirm:resolved"),
            std::vector<json>{json({{"id", id}, {"state", "declined"}})});
  EXPECT_EQ(call("list_mcp_pending")["rows"], json::array());

  open(admin);
  api->mcp().set_confirm_wait_seconds(0);
  api->sync_mcp();
  const std::string again = call_tool(token, PROBE_TOOL)["confirmation_id"];
  EXPECT_EQ(call("resolve_mcp_confirmation", {again, "yes"}),
            json({{"ok", true}, {"state", "executing"}}));
  mcp::ActionPtr action = api->mcp().broker().get(again);
  ASSERT_TRUE(action);
  ASSERT_TRUE(mcp::ConfirmationBroker::wait(*action, 30));
  EXPECT_EQ(call("resolve_mcp_confirmation", {again, false}),
            json({{"ok", false}, {"reason", "already_resolved"}, {"state", "done"}}));

  // Each tool call and each ending is an audit row, newest first; the ending's row is written on
  // the action's thread, which the old window's bridge joins when it goes.
  open(admin);
  json audit = call("get_mcp_audit", {2, 0});
  EXPECT_EQ(audit["ok"], true);
  EXPECT_EQ(audit["total"], 4);
  ASSERT_EQ(audit["rows"].size(), 2u);
  EXPECT_GT(audit["rows"][0]["id"], audit["rows"][1]["id"]);
  EXPECT_EQ(audit["rows"][0]["confirmation"], "done");
  EXPECT_EQ(audit["rows"][0]["token_label"], "Ops bot");
  EXPECT_EQ(call("get_mcp_audit", {10, 3})["rows"].size(), 1u);
  json bad = call("get_mcp_audit", {"many"});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_EQ(bad["rows"], json::array());
  EXPECT_EQ(bad["total"], 0);
  EXPECT_TRUE(bad["error"].is_string());
}

TEST_F(McpMembers, ConnectingClaudeWritesItsEntryAndDisconnectingTakesItBack) {
  testing::LogTrail trail(root() / "trail.log");
  EXPECT_EQ(call("get_claude_divuvaz_status"),
            json({{"ok", true}, {"state", "not_found"}, {"path", ""}, {"configured", false}}));
  EXPECT_EQ(call("connect_claude_divuvaz"), json({{"ok", false}, {"reason", "claude_not_found"}}));
  EXPECT_EQ(tokens(), json::array());

  fs::create_directories(claude_dir());
  EXPECT_EQ(call("get_claude_divuvaz_status"), json({{"ok", true},
                                                     {"state", "creatable"},
                                                     {"path", claude_file().string()},
                                                     {"configured", false}}));
  ASSERT_EQ(call("save_mcp_settings", {{{"port", port}}})["ok"], true);
  json connected = call("connect_claude_divuvaz");
  ASSERT_EQ(connected["ok"], true) << connected.dump();
  EXPECT_EQ(connected["path"], claude_file().string());
  EXPECT_EQ(connected["status"]["running"], true);
  EXPECT_EQ(connected["status"]["enabled"], true);
  EXPECT_EQ(connected.dump().find("qvk_"), std::string::npos);
  const std::string first = claude_token();
  json entry = claude_config()["mcpServers"]["quorvanta"];
  EXPECT_EQ(claude_config().size(), 1u);
  EXPECT_EQ(claude_config()["mcpServers"].size(), 1u);
  EXPECT_EQ(entry["args"], json({"--mcp-stdio", "--port", std::to_string(port)}));
  EXPECT_EQ(entry["env"].size(), 1u);
  EXPECT_EQ(status_for(first), 200);
  EXPECT_EQ(call("get_claude_divuvaz_status")["configured"], true);

  ASSERT_EQ(call("connect_claude_divuvaz")["ok"], true);
  const std::string second = claude_token();
  EXPECT_NE(second, first);
  EXPECT_EQ(status_for(first), 401);
  EXPECT_EQ(status_for(second), 200);
  json listed = tokens();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["label"], "Claude Divuvaz");
  EXPECT_EQ(listed[0]["role"], "manager");

  EXPECT_EQ(call("disconnect_claude_divuvaz"),
            json({{"ok", true}, {"removed", true}, {"path", claude_file().string()}}));
  EXPECT_EQ(tokens(), json::array());
  EXPECT_EQ(status_for(second), 401);
  EXPECT_EQ(claude_config(), json({{"mcpServers", json::object()}}));
  EXPECT_TRUE(fs::exists(config::get_app_data_dir() / "backups"));
  EXPECT_EQ(call("disconnect_claude_divuvaz"),
            json({{"ok", true}, {"removed", false}, {"path", claude_file().string()}}));
  EXPECT_EQ(call("get_mcp_status")["running"], true) << "disconnect leaves the server as it is";

  // An entry removed by hand: its remembered token still goes.
  ASSERT_EQ(call("connect_claude_divuvaz")["ok"], true);
  const std::string third = claude_token();
  write_file(claude_file(), R"({"mcpServers": {}})");
  EXPECT_EQ(call("disconnect_claude_divuvaz")["removed"], false);
  EXPECT_EQ(tokens(), json::array());
  EXPECT_EQ(status_for(third), 401);
  testing::expect_no_secrets({trail.text(), read_file(settings_file())}, {first, second, third});
}

TEST_F(McpMembers, ClaudesOtherEntriesStayAndAFileThatIsNoObjectChangesNothing) {
  fs::create_directories(claude_dir());
  ASSERT_EQ(call("save_mcp_settings", {{{"port", port}}})["ok"], true);
  const json others = {{"theme", "dark"}, {"mcpServers", {{"files", {{"command", "fs"}}}}}};
  write_file(claude_file(), others.dump());
  ASSERT_EQ(call("connect_claude_divuvaz")["ok"], true);
  json connected = claude_config();
  EXPECT_EQ(connected["theme"], "dark");
  EXPECT_EQ(connected["mcpServers"]["files"], others["mcpServers"]["files"]);
  ASSERT_EQ(call("disconnect_claude_divuvaz")["removed"], true);
  EXPECT_EQ(claude_config(), others);

  const fs::path backups = config::get_app_data_dir() / "backups";
  fs::remove_all(backups);
  for (const std::string text : {"{not json", "[1, 2]"}) {
    write_file(claude_file(), text);
    const json invalid = {
        {"ok", false}, {"reason", "claude_config_invalid"}, {"path", claude_file().string()}};
    EXPECT_EQ(call("connect_claude_divuvaz"), invalid) << text;
    EXPECT_EQ(call("disconnect_claude_divuvaz"), invalid) << text;
    EXPECT_EQ(read_file(claude_file()), text);
    EXPECT_EQ(tokens(), json::array()) << text;
    EXPECT_FALSE(fs::exists(backups)) << text;
  }

  // Bytes that are no UTF-8 text: a read error, answered by the catch-all; the new token goes.
  testing::LogTrail trail(root() / "trail.log");
  write_file(claude_file(), "{\"a\": \"\xff\"}");
  for (const char* member :
       {"get_claude_divuvaz_status", "connect_claude_divuvaz", "disconnect_claude_divuvaz"}) {
    json failed = call(member);
    EXPECT_EQ(failed["ok"], false) << member;
    EXPECT_FALSE(failed.contains("reason")) << member;
    EXPECT_TRUE(failed["error"].is_string()) << member;
    EXPECT_NE(trail.text().find(std::string(member) + " failed"), std::string::npos);
  }
  EXPECT_EQ(tokens(), json::array());
  EXPECT_EQ(trail.text().find("qvk_"), std::string::npos);
}

TEST_F(McpMembers, EachRoleWithoutSettingsAdminIsRefusedAndNothingChanges) {
  fs::create_directories(claude_dir());
  ASSERT_EQ(call("save_mcp_settings", {{{"port", port}}})["ok"], true);
  ASSERT_EQ(call("connect_claude_divuvaz")["ok"], true);
  const std::string token_id = call("create_mcp_token", {"kept"})["id"];
  std::map<std::string, json> users = users_of_every_role();
  const std::vector<std::pair<std::string, json>> acting = {
      {"get_mcp_settings", json::array()},
      {"save_mcp_settings", {{{"enabled", false}, {"port", 8791}, {"approval_mode", "auto"}}}},
      {"create_mcp_token", {"intruder", "admin"}},
      {"list_mcp_tokens", json::array()},
      {"revoke_mcp_token", {token_id}},
      {"get_claude_divuvaz_status", json::array()},
      {"connect_claude_divuvaz", json::array()},
      {"disconnect_claude_divuvaz", json::array()},
      {"get_mcp_audit", {5, 0}},
  };
  int refused = 0;
  for (auto role_view : services::ROLES) {
    const std::string role(role_view);
    const auto held = services::permissions_for(role);
    if (std::find(held.begin(), held.end(), "settings_admin") != held.end()) continue;
    open(users[role]);
    const std::string settings = read_file(settings_file());
    const std::string claude = read_file(claude_file());
    for (const auto& [member, args] : acting) {
      EXPECT_EQ(call(member, args), json({{"ok", false},
                                          {"reason", "forbidden"},
                                          {"permission", "settings_admin"},
                                          {"role", role}}))
          << member << " " << role;
      ++refused;
    }
    EXPECT_EQ(read_file(settings_file()), settings) << role;
    EXPECT_EQ(read_file(claude_file()), claude) << role;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace qv::api
