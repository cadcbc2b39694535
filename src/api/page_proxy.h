// The page-side proxy of a script interface: the script that defines `window.qvApi` with one
// function per registered method, each posting {method, args} to the `qvBridge` message handler
// and answering a promise of the parsed reply.
#pragma once

#include <string>

namespace qv::api {

class MethodRegistry;

inline constexpr const char* PAGE_HANDLER_NAME = "qvBridge";

std::string page_proxy_script(const MethodRegistry& registry);

}  // namespace qv::api
