/*
 * Parks invoice actions whose work only returns a fixed JSON result, settles them through the
 * broker, and checks what an agent reads when it polls them by confirmation_id. The polls go
 * through the same dispatcher as an agent's call, so the expected refusals carry the wording that
 * worded_refusal puts on them. The cases cover how each state is shown, how an approval ends a
 * waiting poll, and which token may see an action.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "config/refusal_words.h"
#include "mcp_server/confirmation.h"
#include "mcp_server/tools/tool_fixture.h"

namespace qv::mcp::tools {
namespace {

using testing::ToolTest;

constexpr const char* AWAITING =
    "The user must approve this in the Quorvanta window. Call get_confirmation_status with this "
    "confirmation_id to get the result. Do not send the same request again.";
constexpr const char* UNKNOWN = "Unknown confirmation_id for this token (or older than one hour).";

class ConfirmationStatusTool : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    tools->wait_seconds = 0;  // a poll of an open action answers at once
  }
  // A parked issue action of the token that ends with `result` when it runs.
  ActionPtr park(const json& result, const json& caller = token()) {
    // The counter gives each parked action its own arguments, so no two submissions within a test
    // are the same request.
    ActionPtr action =
        tools->broker().submit(caller, "issue_invoice", {{"n", ++parked_}},
                               {{"title", "issue_invoice"}}, [result] { return result; });
    EXPECT_TRUE(action);
    return action;
  }
  // Both `park` and `poll` default to token t1, so a test that names no caller acts as one agent
  // throughout.
  json poll(const std::string& id, const json& caller = token()) {
    return run("get_confirmation_status", {{"confirmation_id", id}}, caller);
  }
  // The action's base members after `view`.
  static json with_base(json view, const ActionPtr& action, const char* state) {
    view["confirmation_id"] = action->id;
    view["tool"] = "issue_invoice";
    view["state"] = state;
    return view;
  }

 private:
  int parked_ = 0;
};

TEST_F(ConfirmationStatusTool, EachStateAsTheAgentSeesIt) {
  const json issued = {{"ok", true}, {"invoice_id", 7}, {"invoice_number", "F1-2031-000001"}};
  const json refused = {{"ok", false}, {"reason", "duplicate_number"}, {"error", "already issued"}};

  // Left open through the whole test: the last check needs an action that nobody answered, and the
  // broker's shutdown must therefore come after all the other cases.
  ActionPtr pending = park(issued);
  // Here ok is true although nothing has run yet; state and status are what tell the agent that
  // the result is still to come.
  EXPECT_EQ(poll(pending->id), (json{{"confirmation_id", pending->id},
                                     {"tool", "issue_invoice"},
                                     {"state", "pending"},
                                     {"ok", true},
                                     {"status", "awaiting_user_confirmation"},
                                     {"message", AWAITING}}));

  // The state follows from the user's answer and the result together: an approved action whose
  // result has ok false is failed, not done. The declined row parks `issued` too, and its expected
  // answer holds no invoice_id, which shows that the result of a declined action does not reach
  // the agent.
  const struct {
    json result;
    bool approve;
    const char* state;
    json expected;  // before the base members
  } cases[] = {
      {issued, true, "done", issued},
      {refused, true, "failed", refused},
      {issued,
       false,
       "declined",
       {{"ok", false},
        {"reason", "user_declined"},
        {"hint",
         "The user declined this action in Quorvanta. Do not retry unless the user asks."}}},
  };
  for (const auto& c : cases) {
    ActionPtr action = park(c.result);
    tools->broker().resolve(action->id, c.approve);
    // Waiting comes before the poll because wait_seconds is 0: a poll that met the action still
    // open would report that instead of its final state.
    ASSERT_TRUE(ConfirmationBroker::wait(*action, 30)) << c.state;
    json expected = c.expected;
    // The hint comes last, after the base members.
    const json hint = expected.value("hint", json());
    expected.erase("hint");
    expected = with_base(expected, action, c.state);
    // The done and failed rows have no hint, so value() gave null and nothing is put back.
    if (!hint.is_null()) expected["hint"] = hint;
    expected = config::worded_refusal(expected, "es");
    EXPECT_EQ(poll(action->id), expected) << c.state;
    EXPECT_EQ(poll(action->id), expected) << c.state << ": a second poll sees the same";
  }

  // Nobody answered: the pending action expires.
  tools->broker().shutdown(0);
  EXPECT_EQ(poll(pending->id),
            config::worded_refusal(json{{"ok", false},
                  {"reason", "confirmation_expired"},
                  {"confirmation_id", pending->id},
                  {"tool", "issue_invoice"},
                  {"state", "expired"},
                  {"hint",
                   "Nobody answered the confirmation in time. Ask the user before trying "
                   "again."}}, "es"));
}

TEST_F(ConfirmationStatusTool, AnApprovalDuringThePollEndsItsWait) {
  // Replaces the 0 of SetUp, so a poll that finds the action open waits for the approval.
  tools->wait_seconds = 45;
  ActionPtr action = park({{"ok", true}, {"invoice_id", 9}});
  // The approval may land before the poll starts or while it waits; the answer must be done in
  // both orders, so the test needs no sleep.
  std::thread approver([&] { tools->broker().resolve(action->id, true); });
  const json answer = poll(action->id);
  // A std::thread destroyed while joinable terminates the program, so the join comes before the
  // checks.
  approver.join();
  EXPECT_EQ(answer["state"], "done") << answer;
  EXPECT_EQ(answer["invoice_id"], 9);
}

TEST_F(ConfirmationStatusTool, OnlyTheTokenThatParkedAnActionSeesIt) {
  ActionPtr action = park({{"ok", true}}, token("manager", "t1"));
  // One answer serves another token's action, an id that does not exist and an empty id, so a
  // caller cannot tell from it whether an action exists.
  const json not_found =
      config::worded_refusal({{"ok", false}, {"reason", "not_found"}, {"hint", UNKNOWN}}, "es");
  EXPECT_EQ(poll(action->id, token("manager", "t2")), not_found);
  EXPECT_EQ(poll("0123456789abcdef", token("manager", "t2")), not_found);
  EXPECT_EQ(poll("", token("manager", "t2")), not_found);
  // The refused polls have not changed the action, which its own token can still follow.
  EXPECT_EQ(action->state(), "pending");

  // A role that holds no permission at all still polls its own action.
  EXPECT_EQ(poll(action->id, token("", "t1"))["status"], "awaiting_user_confirmation");

  // Leaving the argument out is a different case from sending it empty: the call ends as an
  // exception, not as not_found.
  const json missing = run("get_confirmation_status", json::object());
  EXPECT_EQ(missing["reason"], "exception") << missing;
}

}  // namespace
}  // namespace qv::mcp::tools
