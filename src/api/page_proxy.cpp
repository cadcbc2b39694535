/*
 * Builds the page's proxy script from the registry's names and answers the messages that script
 * posts. Each proxy function sends its arguments as a list, so they are bound by position. The
 * reply travels as JSON text, which the script parses again.
 */
#include "api/page_proxy.h"

#include <nlohmann/json.hpp>

#include "api/long_work.h"
#include "api/method_registry.h"
#include "api/window_host.h"
#include "utils/json_text.h"

namespace qv::api {
namespace {

// The early return lets the script run twice in one page; defining the fixed property again would
// throw.
constexpr const char* PROXY_HEAD = R"js((() => {
  if (window.qvApi) return;
  const handler = window.webkit.messageHandlers[)js";

constexpr const char* PROXY_CALL = R"js(];
  const call = (method, args) =>
    handler.postMessage({method: method, args: args}).then((text) => JSON.parse(text));
  const api = Object.create(null);
  for (const name of )js";

constexpr const char* PROXY_TAIL = R"js() {
    api[name] = (...args) => call(name, args);
  }
  Object.freeze(api);
  Object.defineProperty(window, 'qvApi', {value: api, writable: false, configurable: false});
})();
)js";

}  // namespace

std::string page_proxy_script(const MethodRegistry& registry) {
  json names = json::array();
  for (const auto& method : registry.methods()) names.push_back(method.name);
  // Dumping as JSON yields quoted, escaped literals that JavaScript reads directly.
  return PROXY_HEAD + json(PAGE_HANDLER_NAME).dump() + PROXY_CALL + names.dump() + PROXY_TAIL;
}

std::string answer_page_message(ScriptInterface& api, std::string_view message) {
  json answer;
  try {
    // A large call (thousands of rows) is neither parsed nor run once the program is ending.
    if (api.stopping()) return stopped_export().dump();
    const json call = utils::parse_json(message, {.max_bytes = PAGE_MESSAGE_LIMIT});
    static const json no_args = json::array();
    const auto args = call.find("args");
    answer = api.call(call.at("method").get<std::string>(), args != call.end() ? *args : no_args);
  } catch (const std::exception& e) {
    answer = {{"ok", false}, {"error", e.what()}};
  }
  // Invalid UTF-8 in an answer is replaced, since a throwing dump here would be outside the try.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qv::api
