/*
 * Follows an agent's tool call from the registry to its answer. The first tests take the JSON
 * steps alone: dropping secret keys, turning lists into tables, paging and adding hints. The next
 * ones cover registration and the loading of tool modules, which happens on first use. The
 * dispatch tests then run whole calls against a fake host, where `wait_seconds`, `window` and the
 * approval setting decide whether an issuing call runs, is parked or is refused; a test settles a
 * parked call through the broker and reads the audit rows newest first.
 */
#include "mcp_server/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/refusal_words.h"
#include "mcp_server/fake_tool_host.h"
#include "support/test_env.h"

namespace qv::mcp {
namespace {

// The smallest schema the registry accepts in these tests, for tools whose arguments do not
// matter.
json schema() { return {{"type", "object"}, {"properties", json::object()}}; }

TEST(RegistryShapeTest, SecretsXmlFingerprintsAndBlobsNeverReachAnAgent) {
  // Keys are dropped by name, whatever their case or value: "SOAP_XML" and "Api_Key" go although
  // they hold only 1, and so does the mere flag "has_password".
  json value = {{"xml", 1},          {"SOAP_XML", 1},      {"raw_xml", 1},
                {"embedded_xml", 1}, {"cert_password", 1}, {"p12_path", 1},
                {"Api_Key", 1},      {"has_password", 1},  {"private_key_pem", 1},
                {"total", 10}};
  EXPECT_EQ(shape(value), json({{"total", 10}}));
  // The same rule reaches into objects inside lists, leaving each row with its id alone.
  json rows = json::array({{{"id", 1}, {"hash_value", "h"}, {"qr_png", "p"}},
                           {{"id", 2}, {"previous_hash", "h"}, {"logo_base64", "l"}}});
  EXPECT_EQ(shape({{"rows", rows}}), json({{"rows", {{{"id", 1}}, {{"id", 2}}}}}));
  // A string of 4000 passes untouched. The "ñ" after it takes two bytes in UTF-8 and must go as a
  // whole, since half of it would be invalid text in the answer.
  std::string whole(4000, 'a');
  EXPECT_EQ(shape(whole), whole);
  std::string cut = shape(whole + "ñ");
  EXPECT_EQ(cut, whole + "…[truncated]");
}

TEST(RegistryCompactTest, ListsOfObjectsBecomeTablesWithoutEmptyColumns) {
  // "note" is empty in one row and null in the other, so its column goes. "date" is missing from
  // the second row only, so the column stays and that cell becomes null. A time of exactly
  // midnight is cut down to the date.
  json rows =
      json::array({{{"id", 1}, {"name", "A"}, {"note", ""}, {"date", "2024-05-01T00:00:00"}},
                   {{"id", 2}, {"name", "B"}, {"note", nullptr}}});
  EXPECT_EQ(compact(rows), json({{"columns", {"id", "name", "date"}},
                                 {"rows", {{1, "A", "2024-05-01"}, {2, "B", nullptr}}}}));
  // Zero counts as a value and keeps its column.
  EXPECT_EQ(compact(json::array({{{"n", 0}}, {{"n", 0}}})),
            json({{"columns", {"n"}}, {"rows", {{0}, {0}}}}));
  // False and an empty list count as empty. The rows remain as empty arrays, so the number of
  // records is not lost.
  EXPECT_EQ(compact(json::array({{{"a", false}}, {{"a", json::array()}}})),
            json({{"columns", json::array()}, {"rows", {json::array(), json::array()}}}));
  EXPECT_EQ(compact(json::array()), json::array());
  // One element that is no object is enough to leave the list as it was.
  EXPECT_EQ(compact(json::array({{{"a", 1}}, 2})), json::array({{{"a", 1}}, 2}));
  // A list inside a cell becomes a table of its own, so the format nests.
  EXPECT_EQ(
      compact({{"ok", true}, {"items", {{{"a", {{{"b", 1}}}}}}}}),
      json({{"ok", true},
            {"items", {{"columns", {"a"}}, {"rows", {{{{"columns", {"b"}}, {"rows", {{1}}}}}}}}}}));
  // An offset or an hour other than midnight carries information, so these texts are kept whole.
  for (const char* kept : {"2024-05-01T00:00:00+02:00", "2024-05-01T10:00:00"}) {
    EXPECT_EQ(compact(kept), kept);
  }
}

TEST(RegistryPaginateTest, LimitsAndOffsetsAreReadLeniently) {
  json rows = json::array();
  for (int i = 0; i < 45; ++i) rows.push_back(i);
  // `first` is the item expected at the head of the page; as the rows are the numbers 0 to 44, it
  // equals the effective offset.
  struct Case {
    json args;
    int first, count, limit, offset;
    bool more;
  };
  // With 45 rows, offset 40 and limit 20 give 5 items and nothing more, as 40 + 5 reaches the
  // total. A limit of 500 is lowered to 100, -5 is raised to 0, 7.9 is cut to 7 and " 15 " is read
  // as 15, while unreadable text falls back to 20. A limit of 0 returns no items yet still reports
  // more.
  for (const Case& c : std::vector<Case>{{json::object(), 0, 20, 20, 0, true},
                                         {{{"limit", 20}, {"offset", 40}}, 40, 5, 20, 40, false},
                                         {{{"limit", 0}}, 0, 0, 0, 0, true},
                                         {{{"limit", 500}}, 0, 45, 100, 0, false},
                                         {{{"limit", -5}}, 0, 0, 0, 0, true},
                                         {{{"limit", 7.9}}, 0, 7, 7, 0, true},
                                         {{{"limit", " 15 "}}, 0, 15, 15, 0, true},
                                         {{{"limit", "many"}}, 0, 20, 20, 0, true},
                                         {{{"limit", ""}}, 0, 20, 20, 0, true},
                                         {{{"limit", true}}, 0, 1, 1, 0, true},
                                         {{{"offset", -3}}, 0, 20, 20, 0, true},
                                         {{{"offset", "x"}}, 0, 20, 20, 0, true},
                                         {{{"offset", nullptr}}, 0, 20, 20, 0, true},
                                         {{{"offset", 50}}, 0, 0, 20, 50, false}}) {
    json page = paginate(rows, c.args);
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(page["items"].size(), static_cast<std::size_t>(c.count));
    // An empty page has no first item to compare.
    if (c.count > 0) {
      EXPECT_EQ(page["items"][0], c.first);
    }
    EXPECT_EQ(page["limit"], c.limit);
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(page["total"], 45);
    EXPECT_EQ(page["has_more"], c.more);
  }
}

TEST(RegistryHintTest, KnownFailuresGetTheirHintLast) {
  // Comparing the dumped text pins the order of the keys too, which is how the hint is shown to
  // come last.
  EXPECT_EQ(error("forbidden", {{"permission", "invoices_cancel"}, {"role", "viewer"}}).dump(),
            R"({"ok":false,"reason":"forbidden","permission":"invoices_cancel","role":"viewer"})");
  json hinted = with_hint(error("not_found"));
  EXPECT_EQ(
      hinted.dump(),
      R"({"ok":false,"reason":"not_found","hint":"No record with that id. Search first to get a valid id."})");
  // A hint is added only to an object whose "ok" is false, whose reason is known and which has no
  // hint yet. A missing "ok" does not count as a failure, and a value that is no object passes
  // through.
  for (const json& unchanged :
       {json({{"ok", false}, {"reason", "not_found"}, {"hint", "mine"}}),
        json({{"ok", false}, {"reason", "odd"}}), json({{"ok", false}}),
        json({{"ok", true}, {"reason", "not_found"}}), json({{"reason", "not_found"}}), json(3)}) {
    EXPECT_EQ(with_hint(unchanged), unchanged);
  }
}

TEST(ToolRegistryTest, RegistrationRefusesWhatCannotBeCheckedOrApproved) {
  ToolRegistry registry;
  registry.add({.name = "a", .input_schema = schema()});
  // Gives the exception's message, or an empty string when the tool was accepted, so comparing
  // with "" below asks whether it was refused.
  auto refused = [&registry](ToolSpec spec) {
    try {
      registry.add(std::move(spec));
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(refused({.name = "a", .input_schema = schema()}), "duplicate MCP tool a");
  // The same two fields were enough for "a", which is a reading tool; one that issues must bring
  // more.
  EXPECT_NE(refused({.name = "b", .input_schema = schema(), .kind = ISSUE}), "");
  EXPECT_NE(refused({.name = "c", .input_schema = {{"type", "object"}, {"oneOf", json::array()}}}),
            "");
  EXPECT_NE(refused({.name = "d", .input_schema = schema(), .kind = "delete"}), "");
  // A refused tool leaves nothing behind, and a tool that names no kind is a reading one.
  EXPECT_EQ(registry.all().size(), 1u);
  EXPECT_EQ(registry.all()[0]->kind, READ);
  EXPECT_EQ(registry.get("zzz"), nullptr);
}

TEST(ToolRegistryTest, ModulesLoadOnceInOrderAndAFailedLoadKeepsWhatRegistered) {
  int loads = 0;
  ToolRegistry registry(
      {[&loads](ToolRegistry& r) {
         ++loads;
         r.add({.name = "first", .input_schema = schema()});
       },
       [](ToolRegistry& r) { r.add({.name = "first", .input_schema = schema()}); }});
  // The second module repeats the name "first", so the load throws on this first use. The next
  // call does not load again: `loads` stays at 1 and the tool registered before the failure is
  // still served.
  EXPECT_THROW(registry.all(), std::invalid_argument);
  EXPECT_EQ(registry.all().size(), 1u);
  EXPECT_NE(registry.get("first"), nullptr);
  EXPECT_EQ(loads, 1);
}

class FailedLoadTest : public qv::testing::IsolatedTest {};

TEST_F(FailedLoadTest, AFailedRegistryLoadIsAnsweredAsAnException) {
  mcp::testing::FakeToolHost host((root() / "audit.db").string(),
                                  {[](ToolRegistry&) { throw std::runtime_error("no tools"); }});
  // The load runs inside dispatch, so its exception has to become an answer. It also comes before
  // the lookup: the reason is "exception", not "unknown_tool".
  json answer = dispatch({.token = {{"role", "admin"}}, .controller = &host}, "any", nullptr);
  // Worded in Spanish: no bridge names the user's language.
  EXPECT_EQ(answer, config::worded_refusal(
                        {{"ok", false}, {"reason", "exception"}, {"error", "no tools"}}, "es"));
}

class DispatchTest : public qv::testing::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    host = std::make_unique<mcp::testing::FakeToolHost>((root() / "audit.db").string());
    ToolRegistry& r = host->registry();
    // Returns its arguments beside two keys that must not get out, so a single call shows both
    // what the handler received and what shaping removed.
    r.add({.name = "echo",
           .input_schema = schema(),
           .handler = [](const ToolContext&, const json& a) {
             return json{{"ok", true}, {"args", a}, {"cert_password", "x"}, {"xml", "<a/>"}};
           }});
    r.add({.name = "listing",
           .input_schema = schema(),
           .handler = [](const ToolContext&, const json&) {
             return json::array({1, 2});
           }});
    // The body only throws, so without the explicit return type the lambda would return void and
    // could not serve as a handler.
    r.add({.name = "raising",
           .input_schema = schema(),
           .handler = [](const ToolContext&, const json&) -> json {
             throw std::runtime_error("broken");
           }});
    r.add({.name = "guarded",
           .input_schema = schema(),
           .handler =
               [](const ToolContext&, const json&) {
                 return json{{"ok", true}};
               },
           .permission = "invoices_cancel"});
    // Counts its runs, which tells an act that was carried out from one that was merely parked.
    r.add({.name = "issue",
           .input_schema = schema(),
           .handler =
               [this](const ToolContext&, const json&) {
                 ++issued;
                 return json{{"ok", true}, {"invoice_number", "F1"}};
               },
           .kind = ISSUE,
           .permission = "invoices_create"});
    // The handler would succeed, so the refusal can only come from `summarize`, which is consulted
    // before the user is asked.
    r.add({.name = "refusing",
           .input_schema = schema(),
           .handler =
               [](const ToolContext&, const json&) {
                 return json{{"ok", true}};
               },
           .kind = ISSUE,
           .permission = "invoices_create",
           .summarize =
               [](const ToolContext&, const json&) {
                 return json{{"ok", false}, {"reason", "validation_failed"}, {"errors", {"x"}}};
               }});
  }
  // Null arguments reach the handler as an empty object. The default token's role may issue
  // invoices but lacks nothing else the tests rely on; a token without a role is passed in
  // explicitly.
  json call(const std::string& name, const json& args = nullptr,
            const json& token = {{"id", "t1"}, {"label", "L"}, {"role", "manager"}}) {
    return dispatch({.token = token, .controller = host.get()}, name, args);
  }
  json audit() { return host->audit().list()["rows"]; }

  std::unique_ptr<mcp::testing::FakeToolHost> host;
  // Atomic, so the handler may run on a thread other than the test's.
  std::atomic<int> issued = 0;
};

TEST_F(DispatchTest, ResultsAreShapedHintedAndAudited) {
  EXPECT_EQ(call("echo"), json({{"ok", true}, {"args", json::object()}}));
  // An answer is always an object here, so a bare list is wrapped under "result".
  EXPECT_EQ(call("listing"), json({{"ok", true}, {"result", {1, 2}}}));
  json failed = call("raising");
  EXPECT_EQ(failed, config::worded_refusal(
                        {{"ok", false}, {"reason", "exception"}, {"error", "broken"}}, "es"));
  EXPECT_EQ(call("nothing"),
            config::worded_refusal(
                {{"ok", false}, {"reason", "unknown_tool"}, {"tool", "nothing"}}, "es"));
  // A token without a role is treated as having an empty one, which holds no permission.
  json refused = call("guarded", nullptr, {{"id", "t1"}});
  EXPECT_EQ(refused["reason"], "forbidden");
  EXPECT_EQ(refused["role"], "");
  EXPECT_TRUE(refused.contains("hint"));
  json rows = audit();
  ASSERT_EQ(rows.size(), 4u);  // no row for the unknown tool
  // Newest first: guarded, raising, listing, echo.
  EXPECT_EQ(rows[0]["reason"], "forbidden");
  EXPECT_EQ(rows[1]["reason"], "exception");
  EXPECT_EQ(rows[1]["confirmation"], "");
  EXPECT_EQ(rows[3]["args_summary"], "{}");
  EXPECT_EQ(rows[3]["ok"], 1);
}

TEST_F(DispatchTest, IssueToolsWaitForTheUsersApproval) {
  json refused = call("refusing");
  EXPECT_EQ(refused["hint"], "Fix the fields listed in 'errors' and call again.");
  EXPECT_TRUE(host->events_on("mcp:confirm").empty());

  // With no time to wait, an issuing call returns at once and reports the act as pending.
  host->wait_seconds = 0;
  json parked = call("issue", {{"n", 1}});
  EXPECT_EQ(parked["status"], "awaiting_user_confirmation");
  EXPECT_EQ(parked["state"], "pending");
  // The same tool with the same arguments joins the act already waiting: it gets the same id, and
  // the user is not asked twice.
  json retry = call("issue", {{"n", 1}});
  EXPECT_EQ(retry["confirmation_id"], parked["confirmation_id"]);
  ASSERT_EQ(host->events_on("mcp:confirm").size(), 1u);
  EXPECT_EQ(host->events_on("mcp:confirm")[0]["summary"], json({{"title", "issue"}}));
  EXPECT_EQ(audit()[0]["confirmation"], "pending");
  EXPECT_EQ(audit()[0]["reason"], "awaiting_user_confirmation");

  host->broker().resolve(parked["confirmation_id"], true);
  ActionPtr action = host->broker().get(parked["confirmation_id"]);
  // The act must have finished before the next call, or that call would join it instead of opening
  // a new request.
  ASSERT_TRUE(ConfirmationBroker::wait(*action, 10));
  host->wait_seconds = 10;
  json done = call("issue", {{"n", 1}});  // a new request once the first finished
  EXPECT_NE(done["confirmation_id"], parked["confirmation_id"]);
  // Nobody decides on this one, so it is still pending even though a wait was allowed.
  EXPECT_EQ(done["state"], "pending");

  host->window = false;
  json unavailable = call("issue", {{"n", 2}});
  EXPECT_EQ(unavailable["reason"], "confirmation_unavailable");
  EXPECT_EQ(audit()[0]["confirmation"], "unavailable");
  // Of all these calls only the approved one ran its handler.
  EXPECT_EQ(issued, 1);
}

TEST_F(DispatchTest, AutomaticApprovalRunsAtOnceWithoutAWindow) {
  // Only the approval mode changes; the nullopts leave the other two settings alone.
  host->settings().update(std::nullopt, std::nullopt, "auto");
  // Without a window a call that needed approval would be refused, so success here proves that
  // nobody was asked.
  host->window = false;
  json done = call("issue", {{"n", 3}});
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["invoice_number"], "F1");
  EXPECT_EQ(audit()[0]["confirmation"], "auto");
  EXPECT_TRUE(host->events_on("mcp:confirm").empty());
}

TEST_F(DispatchTest, ActionStatusFollowsTheFinalState) {
  host->wait_seconds = 0;
  json parked = call("issue", {{"n", 4}});
  host->broker().resolve(parked["confirmation_id"], false);
  ActionPtr action = host->broker().get(parked["confirmation_id"]);
  // Read without waiting: declining runs no handler, so the state is final once resolve returns,
  // and the act can still be found by its id.
  json declined = with_hint(action_status(*action));
  EXPECT_EQ(declined["ok"], false);
  EXPECT_EQ(declined["reason"], "user_declined");
  EXPECT_EQ(declined["state"], "declined");
  EXPECT_TRUE(declined.contains("hint"));
}

}  // namespace
}  // namespace qv::mcp
