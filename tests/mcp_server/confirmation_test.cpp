/*
 * Drives the broker that parks a tool call until the user answers. Submitting creates an action
 * and pushes a page event, resolving declines it or starts it on its own thread, and waiting
 * blocks until it has finished or the time is up. A recorder supplies the broker's callbacks and
 * keeps what they report. Several tests destroy the broker before counting, because that joins the
 * threads which send the last events. The later tests cover the cap per token, races, expiry, the
 * sweep and shutdown.
 */
#include "mcp_server/confirmation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "utils/clock.h"

namespace qv::mcp {
namespace {

// A broker whose page events and finished actions are recorded.
struct Recorder {
  // Guards events and finished, which the callbacks may write from an action's thread while the
  // test's thread is reading.
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> finished;
  // The broker's answer to whether a page can ask the user; a test sets it to false to take the
  // page away.
  bool window = true;

  // The callbacks capture this recorder, so it must outlive the broker. The tests declare the
  // recorder first, and locals are destroyed in reverse order.
  std::unique_ptr<ConfirmationBroker> broker(double ttl = TTL_SECONDS) {
    return std::make_unique<ConfirmationBroker>(
        [this](const std::string& channel, const json& payload) {
          std::lock_guard lock(mutex);
          events.emplace_back(channel, payload);
        },
        [this] { return window; }, ttl,
        [this](const PendingAction& action) {
          std::lock_guard lock(mutex);
          // Keeps the audit state, which says how the action was settled: an automatic one ends in
          // state DONE but is recorded as "auto".
          finished.push_back(action.audit_state());
        });
  }
  std::size_t count(const std::string& channel) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [name, payload] : events) n += name == channel;
    return n;
  }
};

const json TOKEN = {{"id", "tok1"}, {"label", "Claude"}, {"role", "manager"}};
const json OTHER = {{"id", "tok2"}, {"label", "Other"}, {"role", "manager"}};

// Builds an action body that answers a fixed result. The result is captured by value because the
// body may run on another thread later; the counter is captured as a pointer and must still exist
// when the body runs.
std::function<json()> returns(json result, std::atomic<int>* runs = nullptr) {
  return [result, runs] {
    if (runs) ++*runs;
    return result;
  };
}

TEST(ConfirmationBrokerTest, IdenticalOpenRequestsGetTheOpenAction) {
  Recorder rec;
  auto broker = rec.broker();
  ActionPtr first = broker->submit(TOKEN, "create_invoice", {{"a", 1}, {"b", 2}}, {}, returns({}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.size(), 16u);
  EXPECT_EQ(first->public_view()["expires"], first->created + TTL_SECONDS);
  // The same arguments with their keys in another order are the same request, so the open action
  // comes back.
  EXPECT_EQ(broker->submit(TOKEN, "create_invoice", {{"b", 2}, {"a", 1}}, {}, returns({})), first);
  // The token is part of a request's identity. The two events counted below belong to the two
  // tokens; the repeated request pushed none.
  ActionPtr other = broker->submit(OTHER, "create_invoice", {{"a", 1}, {"b", 2}}, {}, returns({}));
  EXPECT_NE(other, first);
  EXPECT_EQ(rec.count("mcp:confirm"), 2u);
  EXPECT_EQ(broker->pending().size(), 2u);
  // An action can be looked up only with the id of the token that submitted it; for another token
  // it does not seem to exist.
  EXPECT_EQ(broker->status(first->id, "tok2"), nullptr);
  EXPECT_EQ(broker->status(first->id, "tok1"), first);

  EXPECT_EQ(broker->resolve(first->id, false), json({{"ok", true}, {"state", "declined"}}));
  // The decline stored its result with the state.
  EXPECT_EQ(first->result(), json({{"ok", false}, {"reason", "user_declined"}}));
  EXPECT_TRUE(first->finished());
  // The first answer stands: a later approval reports the stored state and changes nothing.
  EXPECT_EQ(broker->resolve(first->id, true),
            json({{"ok", false}, {"reason", "already_resolved"}, {"state", "declined"}}));
  // Only open actions are shared, so the same request after a decline gets a new one.
  ActionPtr again = broker->submit(TOKEN, "create_invoice", {{"a", 1}, {"b", 2}}, {}, returns({}));
  EXPECT_NE(again, first);
  EXPECT_EQ(broker->resolve("nope", true), json({{"ok", false}, {"reason", "not_found"}}));
}

TEST(ConfirmationBrokerTest, NoWindowParksNothingUnlessAutomatic) {
  Recorder rec;
  rec.window = false;
  auto broker = rec.broker();
  // Without a window nobody could answer, so the caller gets null and no event is pushed.
  EXPECT_EQ(broker->submit(TOKEN, "t", json::object(), {}, returns({})), nullptr);
  EXPECT_EQ(rec.count("mcp:confirm"), 0u);
  // Automatic approval needs no answer, so the action runs although the window is away.
  ActionPtr action =
      broker->submit(TOKEN, "t", json::object(), {},
                     returns({{"ok", true}, {"invoice_number", "F1"}, {"x", 1}}), true);
  ASSERT_TRUE(ConfirmationBroker::wait(*action, 10));
  EXPECT_EQ(action->state(), DONE);
  EXPECT_EQ(action->audit_state(), "auto");
  broker.reset();  // joins the action's thread, which pushes the notice after finishing
  ASSERT_EQ(rec.count("mcp:auto"), 1u);
  // The notice carries a selection of the result: the invoice number is there and "x" is not.
  EXPECT_EQ(rec.events[0].second["result"], json({{"ok", true}, {"invoice_number", "F1"}}));
  EXPECT_EQ(rec.finished, std::vector<std::string>{"auto"});
}

// A token's approvals waiting for the user are capped; its identical requests, other tokens,
// automatic approval and an answered action's freed place are not refused.
TEST(ConfirmationBrokerTest, ATokenMayHaveOnlySoManyActionsWaitingForTheUser) {
  Recorder rec;
  auto broker = rec.broker();
  std::vector<ActionPtr> waiting;
  for (std::size_t i = 0; i < MAX_PENDING_PER_TOKEN; ++i) {
    waiting.push_back(broker->submit(TOKEN, "t", {{"n", i}}, {}, returns({})));
    ASSERT_TRUE(waiting.back());
  }
  // The refusal comes before anything is parked or pushed, so the number of events stays at the
  // cap.
  EXPECT_THROW(broker->submit(TOKEN, "t", {{"n", "one more"}}, {}, returns({})), TooManyPending);
  EXPECT_EQ(rec.count("mcp:confirm"), MAX_PENDING_PER_TOKEN);
  // A repeat of a waiting request adds no action, so it is answered even when the token is at its
  // cap.
  EXPECT_EQ(broker->submit(TOKEN, "t", {{"n", 0}}, {}, returns({})), waiting[0]);
  EXPECT_TRUE(broker->submit(OTHER, "t", {{"n", 0}}, {}, returns({})));
  ActionPtr automatic =
      broker->submit(TOKEN, "t", {{"n", "auto"}}, {}, returns({{"ok", true}}), true);
  ASSERT_TRUE(automatic);
  EXPECT_TRUE(ConfirmationBroker::wait(*automatic, 10));
  // A decline frees its place before resolve returns. The next submit takes that place and the one
  // after it is refused again.
  broker->resolve(waiting[1]->id, false);
  EXPECT_TRUE(broker->submit(TOKEN, "t", {{"n", "after one answer"}}, {}, returns({})));
  EXPECT_THROW(broker->submit(TOKEN, "t", {{"n", "full again"}}, {}, returns({})), TooManyPending);
}

// Many distinct requests of one token at once: no more than the cap are parked, whatever the
// order they meet the broker in.
TEST(ConfirmationBrokerTest, TheCapHoldsForRequestsOfOneTokenAtOnce) {
  Recorder rec;
  auto broker = rec.broker();
  // Must be greater than the cap, or nothing would be refused and the test would show nothing.
  constexpr int CALLS = 32;
  std::latch start(CALLS);
  std::atomic<int> parked = 0;
  std::atomic<int> refused = 0;
  std::vector<std::jthread> callers;
  for (int i = 0; i < CALLS; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        if (broker->submit(TOKEN, "t", {{"n", i}}, {}, returns({}))) ++parked;
      } catch (const TooManyPending&) {
        ++refused;
      }
    });
  }
  // Destroying the jthreads joins them, so the counters are final when they are compared.
  callers.clear();
  EXPECT_EQ(parked, static_cast<int>(MAX_PENDING_PER_TOKEN));
  EXPECT_EQ(refused, CALLS - static_cast<int>(MAX_PENDING_PER_TOKEN));
  EXPECT_EQ(broker->pending().size(), MAX_PENDING_PER_TOKEN);
}

TEST(ConfirmationBrokerTest, ApprovedActionsRunOnceAndRecordTheirOutcome) {
  Recorder rec;
  auto broker = rec.broker();
  std::atomic<int> runs = 0;
  ActionPtr ok = broker->submit(TOKEN, "a", json::object(), {}, returns({{"ok", true}}, &runs));
  // A body that answers null counts as a failure, and its stored result is an empty object.
  ActionPtr nothing = broker->submit(TOKEN, "b", json::object(), {}, returns(nullptr));
  ActionPtr raising = broker->submit(TOKEN, "c", json::object(), {},
                                     []() -> json { throw std::runtime_error("boom"); });
  for (const ActionPtr& action : {ok, nothing, raising}) {
    // Approving returns while the action is still marked as executing, so the test has to wait for
    // the outcome. The second approval is refused whether or not the body has ended by then.
    EXPECT_EQ(broker->resolve(action->id, true), json({{"ok", true}, {"state", "executing"}}));
    EXPECT_EQ(broker->resolve(action->id, true)["reason"], "already_resolved");
    ASSERT_TRUE(ConfirmationBroker::wait(*action, 10));
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ok->state(), DONE);
  EXPECT_EQ(nothing->state(), FAILED);
  EXPECT_EQ(nothing->result(), json::object());
  EXPECT_EQ(raising->result(), json({{"ok", false}, {"reason", "exception"}, {"error", "boom"}}));
  // A negative wait returns false at once for an action that is still parked. This fourth action
  // is never answered and adds nothing to the three resolved events below.
  EXPECT_FALSE(
      ConfirmationBroker::wait(*broker->submit(TOKEN, "d", json::object(), {}, returns({})), -1));
  broker.reset();
  EXPECT_EQ(rec.count("mcp:confirm:resolved"), 3u);
}

TEST(ConfirmationBrokerTest, EightThreadsSendingOneRequestMakeOneAction) {
  Recorder rec;
  auto broker = rec.broker();
  std::latch start(8);
  // Sized beforehand so that each thread writes only its own slot and no lock is needed.
  std::vector<ActionPtr> got(8);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = broker->submit(TOKEN, "create_invoice", {{"n", 1}}, {}, returns({{"ok", true}}));
    });
  }
  threads.clear();
  for (const ActionPtr& action : got) EXPECT_EQ(action, got[0]);
  EXPECT_EQ(rec.count("mcp:confirm"), 1u);
}

TEST(ConfirmationBrokerTest, ApprovalRacingExpiryHasOneOutcome) {
  for (int round = 0; round < 20; ++round) {
    Recorder rec;
    // A lifetime of zero makes the action due for expiry at once, so the approval below competes
    // with it. Either side may win, and the rounds give both a chance.
    auto broker = rec.broker(0.0);
    std::atomic<int> runs = 0;
    ActionPtr action =
        broker->submit(TOKEN, "t", json::object(), {}, returns({{"ok", true}}, &runs));
    json answer = broker->resolve(action->id, true);
    ASSERT_TRUE(ConfirmationBroker::wait(*action, 10));
    if (answer["ok"] == true) {
      EXPECT_EQ(action->state(), DONE);
      EXPECT_EQ(runs, 1);
    } else {
      EXPECT_EQ(answer["state"], "expired");
      EXPECT_EQ(action->result()["reason"], "confirmation_expired");
      EXPECT_EQ(runs, 0);
    }
    // The action's thread may still be reporting after wait returns; destroying the broker joins
    // it before the counts are read.
    broker.reset();
    EXPECT_EQ(rec.finished.size(), 1u);
    EXPECT_EQ(rec.count("mcp:confirm:resolved"), 1u);
  }
}

TEST(ConfirmationBrokerTest, FinishedActionsAreSweptAfterAnHourAndShutdownExpiresThePending) {
  Recorder rec;
  utils::ScopedFakeClock clock(std::chrono::system_clock::now());
  auto broker = rec.broker();
  ActionPtr old = broker->submit(TOKEN, "a", json::object(), {}, returns({}));
  broker->resolve(old->id, false);
  clock.advance(std::chrono::seconds(3600));
  EXPECT_EQ(broker->get(old->id), old);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(broker->get(old->id), old);  // no sweep before the next submit or pending
  // Called for its sweep, not for its list. The declined action is now 3601 seconds old, past the
  // hour, and from here on its id is unknown.
  broker->pending();
  EXPECT_EQ(broker->get(old->id), nullptr);
  EXPECT_EQ(broker->resolve(old->id, true)["reason"], "not_found");

  ActionPtr parked = broker->submit(TOKEN, "b", json::object(), {}, returns({}));
  std::atomic<bool> release = false;
  ActionPtr running = broker->submit(
      TOKEN, "c", json::object(), {},
      [&release] {
        while (!release) std::this_thread::yield();
        return json{{"ok", true}};
      },
      true);
  // Shutdown waits for the running body, which spins until this flag is set, so the release has to
  // come from another thread.
  std::jthread releaser([&release] { release = true; });
  broker->shutdown();
  // Shutdown treats the two differently: the parked action expires, while the running one is
  // allowed to finish.
  EXPECT_EQ(parked->state(), EXPIRED);
  EXPECT_EQ(running->state(), DONE);
}

}  // namespace
}  // namespace qv::mcp
