// The page-side proxy of a script interface: the script that defines `window.qvApi` with one
// function per registered method, each posting {method, args} to the `qvBridge` message handler
// and answering a promise of the parsed reply; and the handler's reading of such a message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::api {

class MethodRegistry;
class ScriptInterface;

inline constexpr const char* PAGE_HANDLER_NAME = "qvBridge";
// The longest message the page may post, as JSON text.
inline constexpr std::size_t PAGE_MESSAGE_LIMIT = 32 * 1024 * 1024;

std::string page_proxy_script(const MethodRegistry& registry);

// The answer, as JSON text, to one message the proxy posted: the member's answer, or
// {ok: false, error} for a message that is not {method, args}, is longer than
// PAGE_MESSAGE_LIMIT or nests deeper than utils::JSON_MAX_DEPTH; those reach no member. Once
// the program is ending the message is not read: {ok: false, reason: "stopped", stopped: true}.
std::string answer_page_message(ScriptInterface& api, std::string_view message);

}  // namespace qv::api
