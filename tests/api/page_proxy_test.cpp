// The generated page-side proxy, run by node against a stub message handler.
#include "api/page_proxy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/method_registry.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

// Defines the page's window with a handler that records what is posted, runs the proxy, then
// calls every given name with two arguments and prints what the handler saw.
constexpr const char* HARNESS = R"js(
const posted = [];
globalThis.window = {webkit: {messageHandlers: {qvBridge: {
  postMessage(message) { posted.push(message); return Promise.resolve('{"ok":true,"n":1}'); },
}}}};
require(process.argv[2]);
const names = JSON.parse(require('fs').readFileSync(process.argv[3], 'utf8'));
(async () => {
  const answers = [];
  for (const name of names) answers.push(await window.qvApi[name](7, 'ñ'));
  const api = window.qvApi;
  try { api.injected = () => 1; } catch (e) {}
  console.log(JSON.stringify({
    posted: posted,
    answers_ok: answers.every((a) => a.ok === true && a.n === 1),
    mcp: typeof api._mcp,
    then: typeof api.then,
    injected: typeof api.injected,
    count: Object.keys(api).length,
  }));
})();
)js";

// Returns what the command wrote to standard output. Its exit status is dropped and a pipe that
// does not open gives an empty text, so a failed run surfaces in the caller, where json::parse
// throws on empty text.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(PageProxy, EveryPublicNamePostsItsCallAndNothingElseExists) {
  if (std::system("command -v node > /dev/null 2>&1") != 0) GTEST_SKIP() << "no node";
  qv::testing::TempDir dir;
  const MethodRegistry& registry = app_api_registry();
  json names = json::array();
  // The registry's order is kept: the harness awaits one call before the next, so posted[i] must
  // belong to names[i].
  for (const auto& method : registry.methods()) names.push_back(method.name);
  // Each unnamed stream closes at the end of its statement, so the three files are complete before
  // node reads them.
  std::ofstream(dir.path() / "proxy.js") << page_proxy_script(registry);
  std::ofstream(dir.path() / "harness.js") << HARNESS;
  std::ofstream(dir.path() / "names.json") << names.dump();

  json seen = json::parse(run("node " + (dir.path() / "harness.js").string() + " " +
                              (dir.path() / "proxy.js").string() + " " +
                              (dir.path() / "names.json").string()));
  // Fatal, so that the loop runs only when there is one message for each name.
  ASSERT_EQ(seen["posted"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(seen["posted"][i], json({{"method", names[i]}, {"args", {7, "ñ"}}})) << names[i];
  }
  EXPECT_EQ(seen["answers_ok"], true);
  EXPECT_EQ(seen["mcp"], "undefined");
  // An object with a then method would be taken for a promise when awaited, so the proxy must not
  // answer to that name.
  EXPECT_EQ(seen["then"], "undefined");
  // The harness tries to add this method and swallows an error; the assignment must leave nothing
  // behind.
  EXPECT_EQ(seen["injected"], "undefined");
  EXPECT_EQ(seen["count"], names.size());
}

}  // namespace
}  // namespace qv::api
