/*
 * Pins down the exact JavaScript an EventEmitter hands to its window, and when. The tests bind a
 * FakeWindow, put its loaded event in some state, emit, then read the scripts the fake collected.
 * Load state is checked at emit time, so it has to be set up before the emit under test.
 */
#include "api/event_emitter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/fake_window_host.h"

namespace qv::api {
namespace {

using testing::FakeWindow;

TEST(EventEmitter, NothingReachesThePageBeforeItHasLoaded) {
  EventEmitter unbound;
  // With no window bound, emit has to return quietly; the check is simply that this line
  // completes.
  unbound.emit("a:b", {{"x", 1}});

  auto window = std::make_shared<FakeWindow>();
  EventEmitter emitter(window);
  emitter.emit("early", {{"x", 1}});
  EXPECT_TRUE(window->scripts.empty());

  // The count of 1 below shows that "early" was dropped, not queued and replayed on load.
  window->loaded.fire();
  emitter.emit("queue:status", {{"pending_count", 0}});
  ASSERT_EQ(window->scripts.size(), 1u);
  EXPECT_EQ(window->scripts[0],
            R"(window.pyEvents && window.pyEvents.emit("queue:status", {"pending_count": 0});)");
}

TEST(EventEmitter, BindingStartsAgainFromNotLoaded) {
  auto first = std::make_shared<FakeWindow>();
  auto second = std::make_shared<FakeWindow>();
  EventEmitter emitter(first);
  first->loaded.fire();
  emitter.bind(second);
  // The old window's next load does not make the new binding ready.
  first->loaded.fire();
  emitter.emit("x");
  EXPECT_EQ(second->scripts.size(), 0u);

  auto loaded_already = std::make_shared<FakeWindow>();
  // Nothing fires here, so bind or emit has to notice the flag that is already set.
  loaded_already->loaded.set = true;
  emitter.bind(loaded_already);
  emitter.emit("x");
  EXPECT_EQ(loaded_already->scripts.size(), 1u);

  auto no_event = std::make_shared<FakeWindow>();
  // A window without a loaded event never counts as ready.
  no_event->has_loaded_event = false;
  emitter.bind(no_event);
  emitter.emit("x");
  EXPECT_TRUE(no_event->scripts.empty());
}

TEST(EventEmitter, PayloadsBecomeAsciiScripts) {
  auto window = std::make_shared<FakeWindow>();
  window->loaded.set = true;
  EventEmitter emitter(window);
  // Null, empty and falsy payloads, even 0 and false, all go out as {}.
  for (const json& empty :
       {json(), json::object(), json::array(), json(0), json(false), json("")}) {
    emitter.emit("c", empty);
  }
  for (const auto& script : window->scripts) {
    EXPECT_EQ(script, R"(window.pyEvents && window.pyEvents.emit("c", {});)");
  }
  window->scripts.clear();
  emitter.emit("c\"h", {{"t", "dí \"q\" \\ \n"}, {"n", std::nan("")}});
  ASSERT_EQ(window->scripts.size(), 1u);
  EXPECT_EQ(window->scripts[0],
            "window.pyEvents && window.pyEvents.emit(\"c\\\"h\", "
            "{\"t\": \"d\\u00ed \\\"q\\\" \\\\ \\n\", \"n\": NaN});");
}

TEST(EventEmitter, FailuresStayInsideTheEmitter) {
  auto window = std::make_shared<FakeWindow>();
  window->loaded.set = true;
  EventEmitter emitter(window);
  emitter.emit("bad", {{"t", "\xff"}});  // not UTF-8: the page gets a replacement character
  ASSERT_EQ(window->scripts.size(), 1u);
  EXPECT_NE(window->scripts[0].find(R"({"t": "\ufffd"})"), std::string::npos);
  window->fail_scripts = true;
  EXPECT_NO_THROW(emitter.emit("gone", {{"a", 1}}));
}

}  // namespace
}  // namespace qv::api
