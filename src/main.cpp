// Program entry: the shell's start-up road over the WebKitGTK window.
#include <string>
#include <vector>

#include "hub_server/standalone.h"
#include "mcp_server/stdio_bridge.h"
#include "shell/page_address.h"
#include "shell/startup.h"
#include "window/notice_dialog.h"
#include "window/webkit_host.h"

// main builds no window itself: the lambda below only hands the creation over for run() to call.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qv::shell::Platform platform{
      .load_window_host = [] { return qv::window::WebKitHost::create(); },
      .bundle_folders = qv::shell::default_bundle_folders(),
      .raise_window =
          [](qv::api::WindowHost& host) {
            // The cast is unchecked, so the host passed in must be the WebKitHost that
            // load_window_host created; another kind of WindowHost here would be undefined
            // behaviour.
            return static_cast<qv::window::WebKitHost&>(host).present_own_window();
          },
      .show_notice = qv::window::show_notice,
      .show_failure = qv::window::show_failure,
      .hub_main = qv::hub::main_,
      .mcp_stdio_main = qv::mcp::stdio_bridge::main,
  };
  return qv::shell::run(args, platform);
}
