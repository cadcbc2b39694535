// The hub core and dispatcher on a real hub.db: registration, hand-overs and their claim codes,
// managers, store codes, the registration limit and the roster pages, push verdicts and sequence
// numbers, pull pages and scopes, token checks and routing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hub_server/core.h"
#include "support/test_env.h"
#include "utils/json_text.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/unicode_text.h"

namespace qv::hub {
namespace {

constexpr const char* TOKEN = "s3cret-token";

class HubCoreTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    core_ =
        std::make_unique<HubCore>((root() / "hub.db").string(), "standalone", RegistrationLimits{},
                                  HandOverRules{.clock = [this] { return wall_; }});
    dispatcher_ = std::make_unique<HubDispatcher>(*core_, token_authenticator(TOKEN));
  }
  HubCore& core() { return *core_; }
  void enrol(const std::string& device, const std::string& role, const std::string& code) {
    const json answer = core().register_device(
        "default", json{{"device_id", device}, {"role", role}, {"store_code", code}}, me(device));
    secrets_[device] = answer["device_secret"].get<std::string>();
  }
  // The credentials a device's requests carry: the secret it was handed.
  DeviceCredentials me(const std::string& device) {
    const auto it = secrets_.find(device);
    return {device, it == secrets_.end() ? "" : it->second};
  }
  json push(const std::string& device, json records) {
    return core().push("default", me(device), json{{"records", std::move(records)}});
  }
  // The registration's answer, or the refusal's reason.
  std::string reason_of(const json& body, const DeviceCredentials& who,
                        const std::string& source = "") {
    try {
      const json answer = core().register_device("default", body, who, source);
      secrets_[who.device_id] = answer["device_secret"].get<std::string>();
      return "ok";
    } catch (const HubError& error) {
      return error.reason;
    }
  }
  // A row of a table of registrations: who asks for what, and the answer.
  struct RegistrationCase {
    const char* name;
    std::string device;
    std::string role;
    std::string code;
    const char* reason;
  };
  std::vector<std::string> pulled(const std::string& device, int64_t since, const json& scope) {
    std::vector<std::string> uids;
    const json page = core().pull("default", me(device), since, scope, json());
    for (const json& r : page["records"]) uids.push_back(r["sync_uid"]);
    return uids;
  }
  utils::sqlite::Connection hub_db() {
    return utils::sqlite::Connection::open((root() / "hub.db").string());
  }
  std::map<std::string, std::string> secrets_;
  // The hub's wall clock, which decides when claim codes run out.
  std::chrono::system_clock::time_point wall_ =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  static json env(const std::string& uid, json extra = json::object()) {
    json e = {
        {"table", "invoices"}, {"sync_uid", uid}, {"store_id", "A1"}, {"payload", {{"n", uid}}}};
    e.update(extra);
    return e;
  }
  HubAnswer call(const std::string& method, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::optional<json> body = std::nullopt,
                 std::map<std::string, std::string> query = {}) {
    return dispatcher_->handle(
        HubRequest{method, path, std::move(query), std::move(headers), std::move(body), 0});
  }

 private:
  std::unique_ptr<HubCore> core_;
  std::unique_ptr<HubDispatcher> dispatcher_;
};

TEST(HubTextTest, CoercionAndErrors) {
  for (const json& empty :
       {json(nullptr), json(false), json(0), json(""), json::array(), json::object()}) {
    EXPECT_EQ(s_(empty), "") << empty.dump();
  }
  EXPECT_EQ(s_(" \u00a0ab c\u2003 "), "ab c");
  EXPECT_EQ(s_("ab cde", 3), "ab ");
  EXPECT_EQ(s_("ñañaña", 2), "ña");
  EXPECT_EQ(s_(42), "42");
  EXPECT_EQ(s_(true), "True");
  EXPECT_EQ(HubError(403, "device_not_registered").to_dict(),
            (json{{"ok", false},
                  {"error", "device_not_registered"},
                  {"message", "device_not_registered"}}));
  const std::string stamp = now();
  EXPECT_EQ(stamp.size(), 25u);
  EXPECT_EQ(stamp.substr(19), "+00:00");
}

TEST_F(HubCoreTest, RegistrationAndRoster) {
  enrol("d-store-b", "store", "b2");
  enrol("d-manager", "manager", "");
  enrol("d-store-a", "store", " a1 ");
  const json answer = core().register_device(
      "default", json{{"device_id", "d-store-a"}, {"role", "store"}, {"store_code", "A1"}},
      me("d-store-a"));
  // The answer is the device's own entry; the roster comes page by page.
  EXPECT_FALSE(answer.contains("devices"));
  EXPECT_EQ(answer["device"]["store_code"], "A1");
  std::vector<std::string> order;
  for (int64_t offset = 0;; offset += 2) {
    const json page = core().list_devices("default", me("d-store-a"), offset, 2);
    EXPECT_EQ(page["total"], 3);
    for (const json& d : page["devices"]) order.push_back(d["device_id"]);
    if (!page["more"]) break;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"d-store-a", "d-store-b", "d-manager"}));

  struct Case {
    json body;
    int status;
    const char* reason;
  };
  const Case refusals[] = {
      {json::array(), 400, "bad_request"},
      {json{{"role", "store"}, {"store_code", "X"}}, 400, "device_id_required"},
      {json{{"device_id", "n"}, {"role", "Store"}}, 400, "bad_role"},
      {json{{"device_id", "n"}, {"role", "store"}}, 400, "store_code_required"},
      {json{{"device_id", "n"}, {"role", "store"}, {"store_code", "a1"}}, 409, "store_code_taken"},
      {json{{"device_id", "n"}, {"role", "store"}, {"store_code", "a1"}, {"replace", 0}}, 409,
       "store_code_taken"},
  };
  for (const Case& c : refusals) {
    try {
      core().register_device("default", c.body);
      ADD_FAILURE() << c.body.dump();
    } catch (const HubError& error) {
      EXPECT_EQ(error.status, c.status) << c.body.dump();
      EXPECT_EQ(error.reason, c.reason) << c.body.dump();
    }
  }
  // "false" is a non-empty text: a take-over, which only a manager's hand-over allows, whoever
  // sends it.
  const json take_over = {
      {"device_id", "n"}, {"role", "store"}, {"store_code", "A1"}, {"replace", "false"}};
  for (const DeviceCredentials& caller : {DeviceCredentials{}, me("n"), me("d-store-b"),
                                          me("d-manager"), DeviceCredentials{"d-manager", "x"}}) {
    try {
      core().register_device("default", take_over, caller);
      ADD_FAILURE() << caller.device_id;
    } catch (const HubError& error) {
      EXPECT_EQ(error.reason, "replace_needs_manager") << caller.device_id;
      EXPECT_NE(error.message.find("ask a manager to hand store code A1 over to device n"),
                std::string::npos)
          << error.message;
    }
  }
  const json roster = core().list_devices("default", me("d-manager"));
  for (const json& device : roster["devices"]) EXPECT_FALSE(device.contains("secret_hash"));
}

// Device ids are public: only the claim code a manager's hand-over answers lets a device take
// a store code over, take a device id back after its secret is lost, or come back from before
// device secrets. The code is bound to the device, role and store code, good once and for a day.
TEST_F(HubCoreTest, AHandOverIsClaimedOnlyWithItsClaimCode) {
  enrol("m", "manager", "");
  enrol("a", "store", "A1");
  enrol("b", "store", "B2");
  push("a", json::array({env("a-1"), env("a-2")}));
  const std::string own(40, 'n');
  const std::string attacker(40, 'x');
  const json as_new_pc = {{"device_id", "new-pc"}, {"role", "store"}, {"store_code", "A1"}};
  const auto with = [](json body, const std::string& code) {
    body["claim_code"] = code;
    return body;
  };
  EXPECT_EQ(reason_of(as_new_pc, {"new-pc", own}), "store_code_taken");
  EXPECT_EQ(
      reason_of({{"device_id", "a"}, {"role", "store"}, {"store_code", "A1"}}, {"a", attacker}),
      "device_taken");
  // Only a manager's device hands over, and only what it names.
  struct Refusal {
    DeviceCredentials who;
    json body;
    const char* reason;
  };
  const Refusal refusals[] = {
      {me("b"), as_new_pc, "manager_only"},
      {{"m", "guess"}, as_new_pc, "bad_device_secret"},
      {me("m"), {{"device_id", "new-pc"}, {"role", "store"}}, "store_code_required"},
      {me("m"), {{"role", "store"}, {"store_code", "A1"}}, "device_id_required"},
      {me("m"), {{"device_id", "new-pc"}, {"store_code", "A1\u200b"}}, "bad_store_code"},
  };
  for (const Refusal& r : refusals) {
    try {
      core().hand_over("default", r.who, r.body);
      ADD_FAILURE() << r.body.dump();
    } catch (const HubError& error) {
      EXPECT_EQ(error.reason, r.reason) << r.body.dump();
    }
  }
  const json handed = core().hand_over("default", me("m"), as_new_pc);
  EXPECT_EQ(handed["handover"]["granted_by"], "m");
  EXPECT_EQ(handed["handover"]["expires_at"], "2026-03-02T00:00:00+00:00");
  const std::string code = handed["claim_code"];
  ASSERT_EQ(code.size(), 39u);  // 32 base32 characters, 160 bits, in groups of four
  EXPECT_EQ(code[4], '-');
  // Only the digest is kept.
  EXPECT_EQ(hub_db().query_value("SELECT COUNT(*) FROM handovers WHERE claim_hash = ?",
                                 {utils::sha256_hex(claim_code_form(code))}),
            1);
  EXPECT_EQ(hub_db().query_value("SELECT COUNT(*) FROM handovers WHERE claim_hash LIKE ?",
                                 {"%" + code.substr(0, 4) + "%"}),
            0);

  // Store B read the device id from the roster: it registers as new-pc with a secret of its
  // own, and tries the hand-over without its code, with a wrong one, or bent to another end.
  std::string wrong = code;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  struct Attempt {
    const char* name;
    json body;
    std::string device;
    const char* reason;
  };
  const Attempt attempts[] = {
      {"no claim code", as_new_pc, "new-pc", "store_code_taken"},
      {"no claim code, replace",
       {{"device_id", "new-pc"}, {"role", "store"}, {"store_code", "A1"}, {"replace", true}},
       "new-pc",
       "replace_needs_manager"},
      {"a wrong code", with(as_new_pc, wrong), "new-pc", "bad_claim_code"},
      {"the code, another device",
       {{"device_id", "b"}, {"role", "store"}, {"store_code", "A1"}, {"claim_code", code}},
       "b",
       "bad_claim_code"},
      {"the code, another store code",
       {{"device_id", "new-pc"}, {"role", "store"}, {"store_code", "B2"}, {"claim_code", code}},
       "new-pc",
       "bad_claim_code"},
      {"the code, the manager role",
       {{"device_id", "new-pc"}, {"role", "manager"}, {"claim_code", code}},
       "new-pc",
       "bad_claim_code"},
  };
  for (const Attempt& a : attempts) {
    EXPECT_EQ(reason_of(a.body, {a.device, attacker}), a.reason) << a.name;
  }
  EXPECT_EQ(core().pull("default", me("m"), 0, "all", json())["records"].size(), 2u);

  // The real new installation brings the code, typed its own way.
  std::string typed = utils::lower(code);
  for (char& c : typed) c = c == '-' ? ' ' : c;
  ASSERT_EQ(reason_of(with(as_new_pc, " " + typed + " "), {"new-pc", own}, "10.1.1.1"), "ok");
  EXPECT_EQ(secrets_["new-pc"], own);
  wall_ += std::chrono::hours(1);
  const json roster = core().list_devices("default", me("m"));
  ASSERT_EQ(roster["handovers"].size(), 1u);
  EXPECT_EQ(roster["handovers"][0]["state"], "used");
  EXPECT_EQ(roster["handovers"][0]["used_at"], "2026-03-01T00:00:00+00:00");
  EXPECT_EQ(roster["handovers"][0]["used_from"], "10.1.1.1");
  EXPECT_FALSE(core().list_devices("default", me("b")).contains("handovers"));
  // Used once: not again, by anyone.
  EXPECT_EQ(reason_of(with(as_new_pc, code), {"new-pc", attacker}), "claim_code_used");
  // The old holder is retired and told so; the store's records are the new device's to change.
  EXPECT_EQ(reason_of({{"device_id", "a"}, {"role", "store"}, {"store_code", "A1"}}, me("a")),
            "device_retired");

  // Its pulls carry the store's earlier records once, and the head office holds each once.
  EXPECT_EQ(pulled("new-pc", 0, "store:A1"), (std::vector<std::string>{"a-1", "a-2"}));
  const int64_t cursor = core().pull("default", me("new-pc"), 0, "store:A1", json())["cursor"];
  EXPECT_TRUE(pulled("new-pc", cursor, "store:A1").empty());
  EXPECT_EQ(push("new-pc", json::array({env("a-1", {{"version", 2}}), env("a-3")}))["accepted"],
            json::array({"a-1", "a-3"}));
  EXPECT_EQ(pulled("new-pc", 0, "store:A1"), (std::vector<std::string>{"a-2"}));
  EXPECT_EQ(pulled("m", 0, "all"), (std::vector<std::string>{"a-2", "a-1", "a-3"}));
  EXPECT_EQ(pulled("b", 0, "store:B2"), std::vector<std::string>{});

  // A lost secret: the same device, handed its own store code, registers with a new one.
  const json as_b = {{"device_id", "b"}, {"role", "store"}, {"store_code", "B2"}};
  const std::string renewed(40, 'r');
  EXPECT_EQ(reason_of(as_b, {"b", renewed}), "device_taken");
  const std::string b_code = core().hand_over(
      "default", me("m"), {{"device_id", "b"}, {"store_code", " b2 "}})["claim_code"];
  EXPECT_EQ(reason_of(with(as_b, b_code), {"b", renewed}), "ok");
  EXPECT_EQ(core().list_devices("default", {"b", renewed})["ok"], true);
}

// A device changes its store code only through a manager's hand-over, and takes by itself no
// code whose records are at the hub: one a device held before it moved, or one a manager filed
// records under before any store had it.
TEST_F(HubCoreTest, StoreCodesMoveOnlyThroughAManager) {
  enrol("m", "manager", "");
  enrol("b", "store", "S2");
  enrol("c", "store", "S3");
  push("b", json::array({env("b-1", {{"store_id", "S2"}})}));
  push("m", json::array({env("m-5", {{"store_id", "S5"}})}));
  const std::string b_code = core().hand_over(
      "default", me("m"), {{"device_id", "b"}, {"store_code", "S1"}})["claim_code"];
  ASSERT_EQ(
      reason_of(
          {{"device_id", "b"}, {"role", "store"}, {"store_code", "S1"}, {"claim_code", b_code}},
          me("b")),
      "ok");
  const RegistrationCase cases[] = {
      {"a store onto the code another store left", "c", "store", "S2", "store_code_needs_manager"},
      {"a store onto a code the manager filed for", "c", "store", "S5", "store_code_needs_manager"},
      {"a store onto a code nobody used", "c", "store", "S9", "store_code_needs_manager"},
      {"the head office taking a code", "m", "manager", "HQ", "store_code_needs_manager"},
      {"a new device onto the code left", "n", "store", "S2", "store_code_needs_manager"},
      {"a new device onto the filed code", "n", "store", "S5", "store_code_needs_manager"},
      {"a store again with its own code", "c", "store", "S3", "ok"},
      {"a new device with a code nobody used", "n", "store", "S9", "ok"},
  };
  for (const RegistrationCase& c : cases) {
    EXPECT_EQ(reason_of({{"device_id", c.device}, {"role", c.role}, {"store_code", c.code}},
                        {c.device,
                         me(c.device).secret.empty() ? std::string(40, 'n') : me(c.device).secret}),
              c.reason)
        << c.name;
  }
  // Nothing moved: C reads its own store alone.
  EXPECT_EQ(hub_db().query_value("SELECT store_code FROM devices WHERE device_id = 'c'"), "S3");
  for (const char* scope : {"store:S2", "store:S5"}) {
    try {
      core().pull("default", me("c"), 0, scope, json());
      ADD_FAILURE() << scope;
    } catch (const HubError& error) {
      EXPECT_EQ(error.reason, "scope_not_allowed") << scope;
    }
  }
  // Handed over, the code and its records are C's.
  const std::string c_code = core().hand_over(
      "default", me("m"), {{"device_id", "c"}, {"store_code", "S5"}})["claim_code"];
  ASSERT_EQ(
      reason_of(
          {{"device_id", "c"}, {"role", "store"}, {"store_code", "S5"}, {"claim_code", c_code}},
          me("c")),
      "ok");
  EXPECT_EQ(pulled("c", 0, "store:S5"), std::vector<std::string>{"m-5"});
}

// A hand-over may name the device whose place the new one takes, holding the same role and store
// code: the head office without a store code moved to a new computer. The claim retires that
// device and makes its records the new one's, which its pulls bring back once.
TEST_F(HubCoreTest, AClaimRetiresTheDeviceItReplaces) {
  enrol("old-office", "manager", "");
  enrol("a", "store", "A1");
  push("old-office", json::array({env("o-1", {{"store_id", ""}}), env("o-2", {{"store_id", ""}})}));
  push("a", json::array({env("a-1")}));
  struct Refusal {
    const char* name;
    json body;
  };
  const Refusal refusals[] = {
      {"itself", {{"device_id", "new-office"}, {"role", "manager"}, {"replaces", "new-office"}}},
      {"no such device", {{"device_id", "new-office"}, {"role", "manager"}, {"replaces", "ghost"}}},
      {"another role", {{"device_id", "new-office"}, {"role", "manager"}, {"replaces", "a"}}},
      {"another store code",
       {{"device_id", "new-office"},
        {"role", "manager"},
        {"store_code", "HQ"},
        {"replaces", "old-office"}}},
  };
  for (const Refusal& r : refusals) {
    try {
      core().hand_over("default", me("old-office"), r.body);
      ADD_FAILURE() << r.name;
    } catch (const HubError& error) {
      EXPECT_EQ(error.reason, "bad_replaces") << r.name;
    }
  }
  const json handed = core().hand_over(
      "default", me("old-office"),
      {{"device_id", "new-office"}, {"role", "manager"}, {"replaces", "old-office"}});
  EXPECT_EQ(handed["handover"]["replaces"], "old-office");
  const DeviceCredentials old_office = me("old-office");
  ASSERT_EQ(
      reason_of(
          {{"device_id", "new-office"}, {"role", "manager"}, {"claim_code", handed["claim_code"]}},
          {"new-office", std::string(40, 'o')}),
      "ok");
  std::vector<std::string> roster;
  const json listed = core().list_devices("default", me("new-office"));
  for (const json& d : listed["devices"]) roster.push_back(d["device_id"]);
  EXPECT_EQ(roster, (std::vector<std::string>{"a", "new-office"}));
  EXPECT_EQ(listed["handovers"][0]["replaces"], "old-office");
  try {
    core().pull("default", old_office, 0, "all", json());
    ADD_FAILURE();
  } catch (const HubError& error) {
    EXPECT_EQ(error.reason, "device_retired");
  }
  const json page = core().pull("default", me("new-office"), 0, "all", json());
  std::map<std::string, std::string> origins;
  for (const json& r : page["records"]) origins[r["sync_uid"]] = r["origin_device_id"];
  EXPECT_EQ(origins, (std::map<std::string, std::string>{
                         {"o-1", "new-office"}, {"o-2", "new-office"}, {"a-1", "a"}}));
}

// A retired device's one delivery of what it held: its pages pass while each comes within the
// wait after the one before and the whole within its span, however often a page says more
// follow; the page after that is refused whole.
TEST_F(HubCoreTest, ARetiredDevicesDeliveryEndsInTime) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> gaps;  // before each page after the first, all "more"
    size_t taken;                            // pages taken before one is refused
  };
  using std::chrono::seconds;
  const seconds wait = RETIRED_DELIVERY_WAIT;
  const seconds step = wait - seconds(60);
  const auto span_steps = static_cast<size_t>(RETIRED_DELIVERY_SPAN / step);
  const Case cases[] = {
      {"pages within the wait", {step, step}, 3},
      {"a page after the wait", {step, wait}, 2},
      {"pages held open past the span", std::vector<seconds>(span_steps + 1, step), span_steps + 1},
  };
  enrol("m", "manager", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_device = std::string("old-") + std::to_string(&c - cases);
    const std::string code = "D" + std::to_string(&c - cases);
    enrol(old_device, "store", code);
    const json handed = core().hand_over(
        "default", me("m"), {{"device_id", "new-" + old_device}, {"store_code", code}});
    ASSERT_EQ(reason_of({{"device_id", "new-" + old_device},
                         {"role", "store"},
                         {"store_code", code},
                         {"claim_code", handed["claim_code"]}},
                        {"new-" + old_device, std::string(40, 'n')}),
              "ok");
    size_t taken = 0;
    for (size_t page = 0; page <= c.gaps.size(); ++page) {
      if (page > 0) wall_ += c.gaps[page - 1];
      try {
        const json answer = core().push("default", me(old_device),
                                        json{{"records",
                                              {env(old_device + "-" + std::to_string(page),
                                                   {{"table", "spendings"}, {"store_id", code}})}},
                                             {"more", true}});
        EXPECT_EQ(answer["accepted"].size(), 1u) << page;
        ++taken;
      } catch (const HubError& error) {
        EXPECT_EQ(error.reason, "device_retired") << page;
        break;
      }
    }
    EXPECT_EQ(taken, c.taken);
  }
}

// The device a hand-over names may move before the claim: the claim is refused rather than
// retire it from its new place, and a new hand-over that names nobody is claimed.
TEST_F(HubCoreTest, AClaimRetiresNoDeviceMovedSinceItsHandOver) {
  enrol("m", "manager", "");
  enrol("a", "store", "A1");
  push("a", json::array({env("a-1")}));
  const auto hand = [&](const std::string& device, const std::string& code,
                        const std::string& replaces) {
    json body = {{"device_id", device}, {"role", "store"}, {"store_code", code}};
    if (!replaces.empty()) body["replaces"] = replaces;
    const std::string claim = core().hand_over("default", me("m"), body)["claim_code"];
    body.erase("replaces");
    body["claim_code"] = claim;
    return body;
  };
  const json b_in_a_place = hand("b", "A1", "a");
  ASSERT_EQ(reason_of(hand("a", "S2", ""), me("a")), "ok");
  EXPECT_EQ(reason_of(b_in_a_place, {"b", std::string(40, 'b')}), "bad_replaces");
  EXPECT_EQ(hub_db().query_value("SELECT store_code FROM devices WHERE device_id = 'a'"), "S2");
  EXPECT_EQ(hub_db().query_value("SELECT origin_device_id FROM records WHERE sync_uid = 'a-1'"),
            "a");
  EXPECT_EQ(reason_of(hand("b", "A1", ""), {"b", std::string(40, 'b')}), "ok");
  EXPECT_EQ(hub_db().query_value("SELECT COUNT(*) FROM devices WHERE device_id IN ('a', 'b')"), 2);
}

// The answer to a claim was lost: the device asks again with the same secret and code and is
// answered as registered, without claiming anew; anyone else, or another end, is refused.
TEST_F(HubCoreTest, AClaimAskedAgainIsAnsweredAsRegistered) {
  enrol("m", "manager", "");
  enrol("old-pc", "store", "A1");
  push("old-pc", json::array({env("a-1")}));
  const json as_new_pc = {{"device_id", "new-pc"},
                          {"role", "store"},
                          {"store_code", "A1"},
                          {"claim_code", core().hand_over("default", me("m"),
                                                          {{"device_id", "new-pc"},
                                                           {"store_code", "A1"}})["claim_code"]}};
  const std::string own(40, 'n');
  ASSERT_EQ(reason_of(as_new_pc, {"new-pc", own}), "ok");
  push("new-pc", json::array({env("a-2")}));
  EXPECT_EQ(reason_of(as_new_pc, {"new-pc", own}), "ok");
  EXPECT_EQ(secrets_["new-pc"], own);
  // Not claimed again: its pulls still bring back only what it held at the claim.
  EXPECT_EQ(pulled("new-pc", 0, "store:A1"), std::vector<std::string>{"a-1"});
  json elsewhere = as_new_pc;
  elsewhere["store_code"] = "B2";
  struct Case {
    const char* name;
    json body;
    DeviceCredentials who;
  };
  const Case refusals[] = {
      {"another secret", as_new_pc, {"new-pc", std::string(40, 'x')}},
      {"no secret", as_new_pc, {}},
      {"another store code", elsewhere, {"new-pc", own}},
  };
  for (const Case& c : refusals) EXPECT_EQ(reason_of(c.body, c.who), "claim_code_used") << c.name;
}

// Each claim code tried costs a lookup and a digest: refused ones are limited per address, and
// past the limit the next is refused before it is compared, even the right one; valid claims
// spend nothing, however many come from one address.
TEST_F(HubCoreTest, ClaimAttemptsAreLimitedPerAddress) {
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  HubCore limited((root() / "limited.db").string(), "standalone",
                  RegistrationLimits{.per_address = 3,
                                     .window = std::chrono::seconds(60),
                                     .clock = [clock] { return *clock; }});
  const DeviceCredentials boss{"m", std::string(40, 'm')};
  limited.register_device("default", {{"device_id", "m"}, {"role", "manager"}}, boss);
  const auto handed = [&](const std::string& device) {
    json body = {{"device_id", device}, {"role", "store"}, {"store_code", device}};
    body["claim_code"] = limited.hand_over("default", boss, body)["claim_code"];
    return body;
  };
  const auto status_of = [&](const json& body, const std::string& address) {
    try {
      const std::string device = body["device_id"];
      limited.register_device("default", body, {device, std::string(40, 'd') + device}, address);
      return 200;
    } catch (const HubError& error) {
      return error.status;
    }
  };
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(status_of(handed("V" + std::to_string(n)), "10.0.0.2"), 200) << n;
  }
  json wrong = handed("W1");
  const std::string right = wrong["claim_code"];
  wrong["claim_code"] = "ABCD-ABCD-ABCD-ABCD-ABCD-ABCD-ABCD-ABCD";
  for (int n = 0; n < 3; ++n) EXPECT_EQ(status_of(wrong, "10.0.0.1"), 403) << n;
  EXPECT_EQ(status_of(wrong, "10.0.0.1"), 429);
  json good = wrong;
  good["claim_code"] = right;
  EXPECT_EQ(status_of(good, "10.0.0.1"), 429);
  EXPECT_EQ(status_of({{"device_id", "P1"}, {"role", "store"}, {"store_code", "P1"}}, "10.0.0.1"),
            429);
  EXPECT_EQ(status_of(handed("V9"), "10.0.0.3"), 200);
  *clock += std::chrono::seconds(61);
  EXPECT_EQ(status_of(good, "10.0.0.1"), 200);
}

// A claim code runs out after its lifetime, and a newer hand-over to the same device voids it.
TEST_F(HubCoreTest, ClaimCodesRunOutAndAreReplaced) {
  enrol("m", "manager", "");
  enrol("c", "store", "C3");
  const json as_d = {{"device_id", "d"}, {"role", "store"}, {"store_code", "C3"}};
  const auto claim = [&](const std::string& code) {
    json body = as_d;
    body["claim_code"] = code;
    return reason_of(body, {"d", std::string(40, 'd')});
  };
  const std::string first = core().hand_over("default", me("m"), as_d)["claim_code"];
  wall_ += CLAIM_CODE_LIFETIME;
  EXPECT_EQ(claim(first), "claim_code_expired");
  EXPECT_EQ(core().list_devices("default", me("m"))["handovers"][0]["state"], "expired");
  wall_ -= std::chrono::seconds(1);
  const std::string second = core().hand_over("default", me("m"), as_d)["claim_code"];
  EXPECT_EQ(core().list_devices("default", me("m"))["handovers"][0]["state"], "open");
  EXPECT_EQ(claim(first), "bad_claim_code");
  wall_ += CLAIM_CODE_LIFETIME - std::chrono::seconds(1);
  EXPECT_EQ(claim(second), "ok");
}

// A device from before device secrets has none to prove itself with: whoever holds the token
// cannot claim it, a claim code can, and the hub's operator issues one when no manager can.
TEST_F(HubCoreTest, DevicesFromBeforeSecretsAreClaimedWithACode) {
  utils::sqlite::Connection conn = hub_db();
  for (const auto& [device, role, code] :
       {std::tuple{"old-m", "manager", ""}, std::tuple{"old-a", "store", "A1"}}) {
    conn.execute(
        "INSERT INTO devices (tenant_id, device_id, role, store_code, registered_at, last_seen) "
        "VALUES ('default', ?, ?, ?, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')",
        {device, role, code});
  }
  conn.commit();
  const json as_old_m = {{"device_id", "old-m"}, {"role", "manager"}};
  const json as_old_a = {{"device_id", "old-a"}, {"role", "store"}, {"store_code", "A1"}};
  for (const json& body : {as_old_m, as_old_a}) {
    const std::string device = body["device_id"];
    EXPECT_EQ(reason_of(body, {device, std::string(40, 'z')}), "claim_code_required") << device;
    EXPECT_EQ(reason_of(body, {}), "claim_code_required") << device;
  }
  const json issued = core().hand_over_locally("default", as_old_m);
  EXPECT_EQ(issued["handover"]["granted_by"], "hub command line");
  json claimed = as_old_m;
  claimed["claim_code"] = issued["claim_code"];
  ASSERT_EQ(reason_of(claimed, {"old-m", std::string(40, 'm')}), "ok");
  claimed = as_old_a;
  claimed["claim_code"] =
      core().hand_over("default", me("old-m"), as_old_a)["claim_code"].get<std::string>();
  EXPECT_EQ(reason_of(claimed, {"old-a", std::string(40, 'a')}), "ok");
  EXPECT_EQ(core().list_devices("default", me("old-a"))["total"], 2);
}

// The first manager is the device that registers as one while there is none; then managers and
// role changes come from a manager's hand-over.
TEST_F(HubCoreTest, ManagersAndRoleChangesNeedAManager) {
  enrol("a", "store", "A1");
  enrol("m", "manager", "");
  const auto attempt = [&](const std::string& device, const std::string& role,
                           const std::string& code, const std::string& claim = "") {
    return reason_of(
        json{{"device_id", device}, {"role", role}, {"store_code", code}, {"claim_code", claim}},
        me(device));
  };
  const RegistrationCase cases[] = {
      {"a new device as a second manager", "x", "manager", "", "manager_needs_manager"},
      {"a store promoting itself", "a", "manager", "A1", "manager_needs_manager"},
      {"the manager again", "m", "manager", "", "ok"},
      {"a new store with a free code", "s", "store", "S3", "ok"},
  };
  for (const RegistrationCase& c : cases) {
    EXPECT_EQ(attempt(c.device, c.role, c.code), c.reason) << c.name;
  }
  const json to_a = core().hand_over(
      "default", me("m"), {{"device_id", "a"}, {"role", "manager"}, {"store_code", "A1"}});
  const json to_x = core().hand_over("default", me("m"), {{"device_id", "x"}, {"role", "manager"}});
  EXPECT_EQ(attempt("a", "manager", "A1"), "manager_needs_manager");
  EXPECT_EQ(attempt("a", "manager", "A1", to_a["claim_code"]), "ok");
  EXPECT_EQ(attempt("x", "manager", "", to_x["claim_code"]), "ok");
  EXPECT_EQ(core().list_devices("default", me("x"))["total"], 4);
}

TEST_F(HubCoreTest, PushVerdictsAndSequence) {
  enrol("a", "store", "A1");
  enrol("b", "store", "B2");
  // An invoice is known by the number its record holds, "K" by its envelope alone.
  const json numbered = {
      {"doc_key", "K"},
      {"payload", {{"issuer_nif", "B1"}, {"invoice_series", "S"}, {"invoice_number", "1"}}}};
  json first = push("a", json::array({env("u1", numbered), env("u2")}));
  EXPECT_EQ(first["accepted"], json::array({"u1", "u2"}));
  EXPECT_EQ(first["cursor"], 2);

  struct Case {
    const char* name;
    json envelope;
    const char* verdict;  // accepted, stale, or the rejection reason
  };
  const Case cases[] = {
      {"not an object", json(5), "not_an_object"},
      {"table as array", json{{"table", json::array()}, {"sync_uid", "x"}}, "bad_table"},
      {"blank uid", env("   "), "sync_uid_required"},
      {"bad op", env("x", {{"op", "Upsert"}}), "bad_op"},
      {"version 0", env("x", {{"version", 0}}), "bad_version"},
      {"version text 7.5", env("x", {{"version", "7.5"}}), "bad_version"},
      {"version null", env("x", {{"version", nullptr}}), "bad_version"},
      {"version beyond 64 bits", env("x", {{"version", "99999999999999999999"}}), "bad_version"},
      {"payload array", env("x", {{"payload", json::array()}}), "bad_payload"},
      {"delete with array payload", env("d", {{"op", "delete"}, {"payload", json::array()}}),
       "accepted"},
      {"version text ' 7 '", env("v7", {{"version", " 7 "}}), "accepted"},
      {"owner again, same version", env("u1", numbered), "accepted"},
      {"owner, lower version", env("v7", {{"version", 2.9}}), "stale"},
      // A store speaks for itself alone.
      {"another store's code", env("s1", {{"store_id", "B2"}}), "foreign_store"},
      {"no store code", env("s2", {{"store_id", ""}}), "foreign_store"},
      {"own code in lower case", env("s3", {{"store_id", " a1 "}}), "accepted"},
      {"another device's origin", env("s4", {{"origin_device_id", "b"}}), "foreign_origin"},
      {"its own origin", env("s5", {{"origin_device_id", "a"}}), "accepted"},
      {"a user row", env("s6", {{"table", "app_users"}}), "users_need_manager"},
  };
  for (const Case& c : cases) {
    const json answer = push("a", json::array({c.envelope}));
    const std::string verdict = !answer["accepted"].empty() ? "accepted"
                                : !answer["stale"].empty()
                                    ? "stale"
                                    : answer["rejected"][0]["reason"].get<std::string>();
    EXPECT_EQ(verdict, c.verdict) << c.name;
  }
  // Another store's invoice in a series store A1 issues in is refused, named with whose the
  // series is; a quote's number is taken, warned.
  push("a", json::array({env("q1", {{"table", "budgets"}, {"doc_key", "Q"}})}));
  const json other = push(
      "b", json::array({env("u1", {{"version", 99}, {"store_id", "B2"}}),
                        env("w1", {{"payload", numbered["payload"]}, {"store_id", "B2"}}),
                        env("q2", {{"table", "budgets"}, {"doc_key", "Q"}, {"store_id", "B2"}})}));
  EXPECT_EQ(other["rejected"][0]["reason"], "not_owner");
  // Named with whether the hub holds a version of it: this one it never held.
  json series_refusal = other["rejected"][1];
  const std::string message = series_refusal["message"];
  series_refusal.erase("message");
  EXPECT_EQ(series_refusal, (json{{"sync_uid", "w1"},
                                  {"reason", "series_taken"},
                                  {"doc_key", "B1|S|1"},
                                  {"held", false},
                                  {"series_owner", "a"}}));
  EXPECT_NE(message.find("belongs to store A1 (device a)"), std::string::npos) << message;
  EXPECT_NE(message.find("issue in a series of your own"), std::string::npos) << message;
  EXPECT_EQ(other["accepted"], json::array({"q2"}));
  EXPECT_EQ(other["warnings"][0]["other_device_id"], "a");

  // Every accepted write took the next number; none shared, none skipped.
  utils::sqlite::Connection conn = utils::sqlite::Connection::open((root() / "hub.db").string());
  const json seqs = conn.execute("SELECT seq FROM records ORDER BY seq").rows;
  EXPECT_EQ(seqs.back()[0], other["cursor"]);
  EXPECT_EQ(conn.query_value("SELECT COUNT(DISTINCT seq) FROM records"),
            conn.query_value("SELECT COUNT(*) FROM records"));
  // Series whose reference keys fold alike are one: A1's; a series of its own is B2's.
  for (const auto& [series, verdict] :
       {std::pair{"s", "series_taken"}, std::pair{"\uFF33", "series_taken"},
        std::pair{" S\u200b", "series_taken"}, std::pair{"T", "accepted"}}) {
    SCOPED_TRACE(series);
    const json folded = push(
        "b", json::array({env(
                 std::string("f-") + series,
                 {{"payload",
                   {{"issuer_nif", "B1"}, {"invoice_series", series}, {"invoice_number", "7"}}},
                  {"store_id", "B2"}})}));
    EXPECT_EQ(!folded["accepted"].empty() ? json("accepted") : folded["rejected"][0]["reason"],
              json(verdict))
        << folded;
  }
  struct stat info {};
  ASSERT_EQ(::stat((root() / "hub.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HubCoreTest, EachRequestIsBoundToTheDeviceItsSecretBelongsTo) {
  enrol("a", "store", "A1");
  enrol("b", "store", "B2");
  const json records = {{"records", json::array({env("x1")})}};
  struct Case {
    const char* name;
    DeviceCredentials who;
    const char* reason;
  };
  const Case refusals[] = {
      {"no secret", {"a", ""}, "bad_device_secret"},
      {"a guessed secret", {"a", std::string(64, '0')}, "bad_device_secret"},
      {"another device's secret", {"a", me("b").secret}, "bad_device_secret"},
      {"a secret with another device's id", {"ghost", me("a").secret}, "device_not_registered"},
  };
  for (const Case& c : refusals) {
    for (const char* route : {"push", "pull", "devices"}) {
      try {
        const std::string r = route;
        if (r == "push") core().push("default", c.who, records);
        if (r == "pull") core().pull("default", c.who, 0, "all", 10);
        if (r == "devices") core().list_devices("default", c.who);
        ADD_FAILURE() << c.name << " " << route;
      } catch (const HubError& error) {
        EXPECT_EQ(error.reason, c.reason) << c.name << " " << route;
      }
    }
  }
  EXPECT_EQ(core().stats("default")["records"], 0);

  // Registering as a device that has a secret takes that secret; it is then replaced.
  const json as_a = {{"device_id", "a"}, {"role", "store"}, {"store_code", "A1"}};
  for (const DeviceCredentials& caller :
       {DeviceCredentials{}, me("b"), DeviceCredentials{"a", "x"}}) {
    try {
      core().register_device("default", as_a, caller);
      ADD_FAILURE() << caller.device_id;
    } catch (const HubError& error) {
      EXPECT_EQ(error.status, 403);
      EXPECT_EQ(error.reason, "device_taken");
    }
  }
  const std::string old_secret = me("a").secret;
  EXPECT_EQ(old_secret.size(), 64u);
  enrol("a", "store", "A1");
  EXPECT_EQ(me("a").secret, old_secret);
  EXPECT_EQ(core().list_devices("default", me("a"))["ok"], true);
  // A device may bring its own secret; one too short to guess hard is not taken.
  const std::string own(40, 'k');
  EXPECT_EQ(core().register_device("default", {{"device_id", "c"}, {"role", "manager"}},
                                   {"c", own})["device_secret"],
            own);
  EXPECT_EQ(core().list_devices("default", {"c", own})["ok"], true);
  EXPECT_NE(core().register_device("default",
                                   {{"device_id", "d"}, {"role", "store"}, {"store_code", "D4"}},
                                   {"d", "short"})["device_secret"],
            "short");
  // Only the digest is kept.
  utils::sqlite::Connection conn = utils::sqlite::Connection::open((root() / "hub.db").string());
  EXPECT_EQ(
      conn.query_value("SELECT COUNT(*) FROM devices WHERE secret_hash = ?", {me("a").secret}), 0);
}

TEST_F(HubCoreTest, PullPagesAndScopes) {
  enrol("a", "store", "A1");
  enrol("m", "manager", "");
  push("m", json::array({env("i-a1", {{"store_id", " a1 "}}), env("i-b2", {{"store_id", "B2"}}),
                         env("i-none", {{"store_id", ""}}),
                         json{{"table", "app_users"}, {"sync_uid", "u"}, {"store_id", "B2"}}}));
  const json page = core().pull("default", me("a"), "0", " store: a1 ", json());
  std::vector<std::string> uids;
  for (const json& r : page["records"]) uids.push_back(r["sync_uid"]);
  EXPECT_EQ(uids, (std::vector<std::string>{"i-a1", "u"}));
  EXPECT_EQ(page["records"][0]["origin_device_id"], "m");
  EXPECT_TRUE(core().pull("default", me("m"), 0, "all", 5)["records"].empty());

  const json one = core().pull("default", me("a"), " 0 ", "store:A1", "0");
  EXPECT_EQ(one["records"].size(), 1u);
  EXPECT_TRUE(one["more"]);
  EXPECT_EQ(one["cursor"], 1);
  const json past = core().pull("default", me("a"), -7, "store:A1", 9999);
  EXPECT_EQ(past["records"].size(), 2u);
  EXPECT_FALSE(past["more"]);
  EXPECT_EQ(core().pull("default", me("a"), 40, "store:A1", 2)["cursor"], 40);
  // Every record of the tenant is the manager's scope only. The head office filed records under
  // B2: its first device comes with a hand-over.
  const json to_b2 =
      core().hand_over("default", me("m"), {{"device_id", "m2-pull"}, {"store_code", "B2"}});
  ASSERT_EQ(reason_of({{"device_id", "m2-pull"},
                       {"role", "store"},
                       {"store_code", "B2"},
                       {"claim_code", to_b2["claim_code"]}},
                      {"m2-pull", std::string(40, 'p')}),
            "ok");
  EXPECT_EQ(core().pull("default", me("m2-pull"), 0, "store:b2", json())["records"].size(), 2u);
  for (const char* scope : {"all", "", "store:B2"}) {
    try {
      core().pull("default", me("a"), 0, scope, 10);
      ADD_FAILURE() << scope;
    } catch (const HubError& error) {
      EXPECT_EQ(error.status, 403) << scope;
      EXPECT_EQ(error.reason, "scope_not_allowed") << scope;
    }
  }
  // A user row a store wrote (a hub.db of before the rule) reaches no store.
  utils::sqlite::Connection conn = utils::sqlite::Connection::open((root() / "hub.db").string());
  conn.execute(
      "INSERT INTO records (tenant_id, table_name, sync_uid, origin_device_id, store_id, seq) "
      "VALUES ('default', 'app_users', 'store-user', 'm2-pull', 'B2', 99)");
  conn.commit();
  EXPECT_EQ(core().pull("default", me("a"), 4, "store:A1", json())["records"].size(), 0u);
  EXPECT_EQ(core().pull("default", me("m"), 4, "all", json())["records"].size(), 1u);

  struct Case {
    json since;
    json scope;
    const char* reason;
  };
  const Case refusals[] = {{"abc", "bad", "bad_request"},
                           {"3.5", "all", "bad_request"},
                           {0, "All", "bad_scope"},
                           {0, "STORE:a1", "bad_scope"},
                           {0, "store:   ", "bad_scope"}};
  for (const Case& c : refusals) {
    try {
      core().pull("default", me("a"), c.since, c.scope, 10);
      ADD_FAILURE() << c.since.dump() << c.scope.dump();
    } catch (const HubError& error) {
      EXPECT_EQ(error.reason, c.reason);
    }
  }
  EXPECT_EQ(core().stats("default"), (json{{"records", 5}, {"devices", 3}, {"cursor", 99}}));
}

// Each start of the hub appends its run, begun where the tenant's records ended, to the runs its
// folder keeps, the latest HubRun::KEPT_RUNS, and a pull names them, this one last; a command on
// the folder (a hand-over beside the running hub) is no run and names none.
TEST_F(HubCoreTest, TheFolderKeepsItsLatestRunsAndACommandIsNoneOfThem) {
  enrol("m", "manager", "");
  push("m", json::array({env("i-1"), env("i-2")}));
  const std::string db = (root() / "hub.db").string();
  const auto runs_kept = [this] {
    return hub_db().query_value("SELECT COUNT(*) FROM hub_runs").get<int64_t>();
  };
  {
    HubCore command(db, "standalone", RegistrationLimits{}, HandOverRules{}, HubUse::command);
    EXPECT_EQ(runs_kept(), 1);
    const json page = command.pull("default", me("m"), 0, "all", json());
    EXPECT_FALSE(page.contains("run_id"));
    EXPECT_FALSE(page.contains("runs"));
  }
  // The fixture's start, then KEPT_RUNS + 1 more: the oldest kept is the second of these.
  std::string oldest;
  std::optional<HubCore> run;
  for (int start = 0; start <= HubRun::KEPT_RUNS; ++start) {
    run.reset();
    run.emplace(db);
    if (start == 1) oldest = run->pull("default", me("m"), 0, "all", json())["run_id"];
  }
  const json page = run->pull("default", me("m"), 0, "all", json());
  ASSERT_EQ(page["runs"].size(), static_cast<size_t>(HubRun::KEPT_RUNS));
  EXPECT_EQ(page["runs"].back(), (json{{"id", page["run_id"]}, {"start_seq", 2}}));
  EXPECT_EQ(page["run_start_seq"], 2);
  EXPECT_EQ(page["runs"][0]["id"], oldest);
  EXPECT_EQ(runs_kept(), HubRun::KEPT_RUNS);
  EXPECT_EQ(hub_db().query_value("SELECT COUNT(*) FROM hub_run_starts").get<int64_t>(),
            HubRun::KEPT_RUNS);
}

TEST_F(HubCoreTest, PulledPayloadIsThePushedOne) {
  enrol("a", "store", "A1");
  enrol("m", "manager", "");
  const json payload = {{"xml", "<a b=\"1\">\u00f1 \\ \u00e9</a>\n\t"},
                        {"amount", 121.12},
                        {"nested", {{"list", {1, nullptr, true, "x"}}, {"empty", json::object()}}}};
  push("a", json::array({env("p1", {{"payload", payload}}), env("p2")}));
  // A row stored without a payload reads as an empty one.
  utils::sqlite::Connection conn = utils::sqlite::Connection::open((root() / "hub.db").string());
  conn.execute("UPDATE records SET payload = '' WHERE sync_uid = 'p2'");
  conn.commit();
  const json pulled = core().pull("default", me("m"), 0, "all", json());
  ASSERT_EQ(pulled["records"].size(), 2u);
  EXPECT_EQ(pulled["records"][0]["payload"], payload);
  EXPECT_EQ(pulled["records"][1]["payload"], json::object());
  EXPECT_EQ(pulled["cursor"], 2);
  EXPECT_FALSE(pulled["more"]);
  // Through the dispatcher the answer is that text.
  const HubAnswer answer = call("GET", "/v1/hub/pull",
                                {{"authorization", std::string("Bearer ") + TOKEN},
                                 {"x-device-id", "m"},
                                 {"x-device-secret", secrets_["m"]}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(utils::parse_json(answer.text), pulled);
}

// A body's payloads are stored as they came; one with an escaped lone surrogate, which the
// reader mends, makes its whole body written from the values read.
TEST_F(HubCoreTest, PayloadsPushedAsTextArePulledAsRead) {
  enrol("a", "store", "A1");
  enrol("m", "manager", "");
  struct Case {
    const char* uid;
    const char* payload;  // as the body holds it
  };
  const std::vector<std::vector<Case>> bodies = {
      {{"t1", R"( { "xml" : "<a b=\"1\">}]\\</a>\n" , "n" : [1 , {"k": null}] } )"},
       {"t3", R"({})"}},
      {{"t2", R"({"lone": "a\ud800b", "pair": "\ud83d\ude00"})"}, {"t4", R"({"k": 1e2})"}},
  };
  std::map<std::string, json> expected;
  for (const std::vector<Case>& cases : bodies) {
    std::string text = R"({"records": [)";
    for (const Case& c : cases) {
      if (text.back() != '[') text += ", ";
      text += std::string(R"({"table": "invoices", "sync_uid": ")") + c.uid +
              R"(", "store_id": "A1", "payload":)" + c.payload + "}";
      expected[c.uid] = utils::parse_json(c.payload);
    }
    text += "]}";
    const std::optional<RequestBody> body = parse_body(text);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->payload_texts.empty(), &cases == &bodies.back());
    const json answer = core().push("default", me("a"), body->value, 0, body->payload_texts);
    ASSERT_EQ(answer["accepted"].size(), cases.size());
  }
  const json pulled = core().pull("default", me("m"), 0, "all", json());
  ASSERT_EQ(pulled["records"].size(), expected.size());
  for (const json& record : pulled["records"]) {
    SCOPED_TRACE(record["sync_uid"].get<std::string>());
    EXPECT_EQ(record["payload"], expected[record["sync_uid"].get<std::string>()]);
  }
}

// New devices count against the tenant and the source address, refusals against the address
// alone; a device that registers again with its own secret does not count, and the window moves
// on with the clock.
TEST_F(HubCoreTest, RegistrationsAreLimitedPerTenantAndAddress) {
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  HubCore limited((root() / "limited.db").string(), "standalone",
                  RegistrationLimits{.per_address = 3,
                                     .per_tenant = 5,
                                     .window = std::chrono::seconds(60),
                                     .clock = [clock] { return *clock; }});
  std::map<std::string, std::string> secrets;
  const auto attempt = [&](const std::string& device, const std::string& address,
                           const std::string& secret = "") {
    try {
      const json answer = limited.register_device(
          "default", json{{"device_id", device}, {"role", "store"}, {"store_code", device}},
          {device, secret}, address);
      secrets[device] = answer["device_secret"].get<std::string>();
      return std::string("ok");
    } catch (const HubError& error) {
      return std::to_string(error.status) + " " + error.reason;
    }
  };
  struct Case {
    std::string device;
    std::string address;
    const char* answer;
  };
  const Case cases[] = {
      {"d1", "10.0.0.1", "ok"},
      {"d2", "10.0.0.1", "ok"},
      {"d1", "10.0.0.1", "403 device_taken"},  // a refusal counts for its address
      {"d3", "10.0.0.1", "429 too_many_registrations"},
      {"d3", "10.0.0.2", "ok"},
      {"d4", "", "ok"},
      {"d1", "10.0.0.3", "403 device_taken"},  // but not for the tenant
      {"d5", "10.0.0.3", "ok"},
      {"d6", "10.0.0.4", "429 too_many_registrations"},  // the tenant's five
  };
  for (const Case& c : cases) {
    EXPECT_EQ(attempt(c.device, c.address), c.answer) << c.device << " " << c.address;
  }
  EXPECT_EQ(attempt("d1", "10.0.0.1", secrets["d1"]), "ok");
  *clock += std::chrono::seconds(61);
  EXPECT_EQ(attempt("d6", "10.0.0.1"), "ok");
}

// Junk from many addresses spends no tenant's allowance, and a handed-over device registers
// whatever the limits say.
TEST_F(HubCoreTest, RefusalsDoNotLockRecoveryOut) {
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  HubCore limited((root() / "limited.db").string(), "standalone",
                  RegistrationLimits{.clock = [clock] { return *clock; }});
  const auto status_of = [&](const json& body, const DeviceCredentials& who,
                             const std::string& address) {
    try {
      limited.register_device("default", body, who, address);
      return 200;
    } catch (const HubError& error) {
      return error.status;
    }
  };
  ASSERT_EQ(
      status_of({{"device_id", "m"}, {"role", "manager"}}, {"m", std::string(40, 'm')}, "10.9.9.9"),
      200);
  for (int n = 0; n < 200; ++n) {
    const std::string address = "10.0.0." + std::to_string(n % 10);
    EXPECT_EQ(status_of({{"device_id", "junk"}, {"role", "nonsense"}}, {}, address), 400) << n;
  }
  const json as_new = {{"device_id", "new"}, {"role", "store"}, {"store_code", "N1"}};
  json claimed = as_new;
  claimed["claim_code"] =
      limited.hand_over("default", {"m", std::string(40, 'm')}, as_new)["claim_code"]
          .get<std::string>();
  // From a spent address too.
  EXPECT_EQ(status_of(claimed, {"new", std::string(40, 'n')}, "10.0.0.1"), 200);
  EXPECT_EQ(
      status_of({{"device_id", "fresh"}, {"role", "store"}, {"store_code", "F1"}}, {}, "10.0.1.1"),
      200);
}

// The allowance is checked and spent in one step: of many registrations at once, exactly as
// many pass as it allows.
TEST(RegistrationLimiterTest, ConcurrentRegistrationsNeverPassTheLimit) {
  RegistrationLimiter limiter(RegistrationLimits{.per_address = 1000, .per_tenant = 50});
  std::atomic<int> admitted = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          if (limiter.take("default", "10.0.0." + std::to_string(t)).wait == 0) ++admitted;
        }
      });
    }
  }
  EXPECT_EQ(admitted.load(), 50);
  // A refusal gives the tenant's place back.
  const RegistrationLimiter::Admission last = limiter.take("other", "");
  ASSERT_EQ(last.wait, 0);
  for (int i = 1; i < 50; ++i) ASSERT_EQ(limiter.take("other", "").wait, 0);
  EXPECT_GT(limiter.take("other", "").wait, 0);
  limiter.give_back("other", last.at);
  EXPECT_EQ(limiter.take("other", "").wait, 0);
}

// The hub takes the store codes the program's own client allows: one that folds or trims to a
// held code is that code; a look-alike is no store code.
TEST_F(HubCoreTest, LookAlikeStoreCodesAreRefused) {
  enrol("m", "manager", "");
  for (const char* code : {"S1", "STRASSE", "ID1", "SS"})
    enrol(std::string("d-") + code, "store", code);
  struct Case {
    const char* code;
    const char* reason;
  };
  const Case cases[] = {
      {"s1", "store_code_taken"},          {" S1 ", "store_code_taken"},
      {"S1\u00a0", "store_code_taken"},    {"\u017f1", "store_code_taken"},   // long s
      {"stra\u00dfe", "store_code_taken"}, {"\u0131d1", "store_code_taken"},  // dotless i
      {"\u00df", "store_code_taken"},      {"S1\u200b", "bad_store_code"},    // zero-width space
      {"S\u20601", "bad_store_code"},                                         // word joiner
      {"\uff33\uff11", "bad_store_code"},                                     // full-width
      {"\u04051", "bad_store_code"},                                          // Cyrillic DZE
      {"S1\u202e", "bad_store_code"},  // right-to-left override
      {"S1\u00ad", "bad_store_code"},  // soft hyphen
      {"A.B", "bad_store_code"},           {"ABCDEFGHIJKLMNOPQ", "bad_store_code"},  // 17
      {"ABCDEFGHIJKLMNOP", "ok"},          {"tienda-1_b", "ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string device = "x" + std::to_string(n++);
    EXPECT_EQ(reason_of({{"device_id", device}, {"role", "store"}, {"store_code", c.code}},
                        {device, std::string(40, 'x')}),
              c.reason)
        << c.code;
  }
  EXPECT_EQ(core().list_devices("default", me("m"))["total"], 7);
  try {
    core().hand_over("default", me("m"), {{"device_id", "y"}, {"store_code", "\uff33\uff11"}});
    ADD_FAILURE();
  } catch (const HubError& error) {
    EXPECT_EQ(error.reason, "bad_store_code");
  }
}

// Codes stored before the rule: records upper-cased by another rule are read again by the one
// rule at start-up, and a device holding a code outside it keeps it and its records.
TEST_F(HubCoreTest, StoredCodesOutsideTheRuleKeepTheirRecords) {
  enrol("m", "manager", "");
  enrol("st", "store", "stra\u00dfe-1");
  const std::string legacy_secret(40, 'l');
  {
    utils::sqlite::Connection conn = hub_db();
    conn.execute(
        "INSERT INTO devices (tenant_id, device_id, role, store_code, registered_at, last_seen, "
        "secret_hash) VALUES ('default', 'legacy', 'store', 'TIENDA-\u00d1', '', '', ?)",
        {utils::sha256_hex(legacy_secret)});
    int seq = 10;
    for (const char* store : {"stra\u00dfe-1", "STRA\u00dfE-1", "TIENDA-\u00f1", "caf\u00e9"}) {
      conn.execute(
          "INSERT INTO records (tenant_id, table_name, sync_uid, origin_device_id, store_id, seq) "
          "VALUES ('default', 'invoices', ?, 'm', ?, ?)",
          {std::string("old-") + std::to_string(seq), store, seq});
      ++seq;
    }
    conn.commit();
  }
  HubCore reopened((root() / "hub.db").string());
  secrets_["legacy"] = legacy_secret;
  EXPECT_EQ(hub_db().query_value("SELECT store_id FROM records WHERE sync_uid = 'old-13'"),
            "CAF\u00c9");
  const auto uids = [&](const std::string& device, const std::string& scope) {
    std::vector<std::string> out;
    const json page = reopened.pull("default", me(device), 0, scope, json());
    for (const json& r : page["records"]) out.push_back(r["sync_uid"]);
    return out;
  };
  EXPECT_EQ(uids("st", "store:STRASSE-1"), (std::vector<std::string>{"old-10", "old-11"}));
  const json again = {{"device_id", "legacy"}, {"role", "store"}, {"store_code", "tienda-\u00f1"}};
  ASSERT_EQ(reopened.register_device("default", again, me("legacy"))["device"]["store_code"],
            "TIENDA-\u00d1");
  EXPECT_EQ(uids("legacy", "store:tienda-\u00f1"), std::vector<std::string>{"old-12"});
  EXPECT_EQ(
      reopened.push(
          "default", me("legacy"),
          {{"records", json::array({env("l-1", {{"store_id", "tienda-\u00f1"}})})}})["accepted"],
      json::array({"l-1"}));
  // Nobody else takes such a code.
  try {
    reopened.register_device(
        "default", {{"device_id", "new"}, {"role", "store"}, {"store_code", "caf\u00e9"}});
    ADD_FAILURE();
  } catch (const HubError& error) {
    EXPECT_EQ(error.reason, "bad_store_code");
  }
}

TEST_F(HubCoreTest, RosterPagingValues) {
  enrol("m", "manager", "");
  enrol("a", "store", "A1");
  struct Case {
    json offset;
    json limit;
    size_t listed;
    bool more;
  };
  const Case cases[] = {
      {std::numeric_limits<int64_t>::max(), 100, 0, false},
      {"9223372036854775807", "500", 0, false},
      {-5, 1, 1, true},
      {1, 0, 1, false},  // an absent or zero limit is the default page
      {0, 9999, 2, false},
  };
  for (const Case& c : cases) {
    const json page = core().list_devices("default", me("m"), c.offset, c.limit);
    EXPECT_EQ(page["devices"].size(), c.listed) << c.offset.dump();
    EXPECT_EQ(page["more"], c.more) << c.offset.dump();
  }
  for (const json& offset : {json("9223372036854775808"), json("x")}) {
    try {
      core().list_devices("default", me("m"), offset, 10);
      ADD_FAILURE() << offset.dump();
    } catch (const HubError& error) {
      EXPECT_EQ(error.reason, "bad_request") << offset.dump();
    }
  }
}

TEST_F(HubCoreTest, DispatcherOrderOfTests) {
  const std::pair<std::string, std::string> auth{"authorization",
                                                 std::string("Bearer  ") + TOKEN + "  "};
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"GET", "/v1/hub/health//", {}, 200, nullptr},
      {"GET", "/", {}, 404, "not_found"},
      {"GET", "/v1/hub", {}, 404, "not_found"},
      {"POST", "/v1/hub/health", {}, 401, "unauthorized"},
      {"POST", "/v1/hub/health", {auth}, 404, "not_found"},
      {"GET",
       "/v1/hub/devices",
       {{"Authorization", "bearer " + std::string(TOKEN)}},
       401,
       "unauthorized"},
      {"GET",
       "/v1/hub/devices",
       {{"AUTHORIZATION", std::string("Bearer ") + TOKEN + "x"}},
       401,
       "unauthorized"},
      {"GET", "/v1/hub/devices", {auth}, 401, "device_id_required"},
      {"GET", "/v1/hub/devices", {auth, {"X-DEVICE-ID", "ghost"}}, 403, "device_not_registered"},
      {"POST", "/v1/hub/push", {auth}, 400, "bad_request"},
      {"POST", "/v1/hub/register", {auth}, 400, "device_id_required"},
  };
  for (const Case& c : cases) {
    const HubAnswer answer = call(c.method, c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.error) {
      EXPECT_EQ(answer.body["error"], c.error) << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(call("GET", "/v1/hub/health").body, core().health());
  const HubDispatcher empty_secret(core(), token_authenticator(""));
  EXPECT_EQ(empty_secret
                .handle(HubRequest{
                    "GET", "/v1/hub/devices", {}, {{"authorization", "Bearer "}}, std::nullopt, 0})
                .body["message"],
            "invalid token");
}

}  // namespace
}  // namespace qv::hub
