// The program's road from the command line to the end of the window loop: mode dispatch, the
// single-instance guard, the access gate, the bridge, the main window and its events, the
// start-up work and the shutdown. Returns the process exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/access_gate.h"
#include "utils/single_instance.h"

namespace qv::shell {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_NOT_STARTED = 1;
inline constexpr int EXIT_NO_COMPONENT = 2;
inline constexpr int EXIT_WINDOW_FAILED = 3;

// What the road needs of the platform: the browser component and the page bundle, raising a window
// of the running instance, the already-running notice, and the entries of the other modes (empty
// while the program has none).
struct Platform {
  HostLoader load_window_host;
  // Where the page bundle is looked for.
  std::vector<std::filesystem::path> bundle_folders;
  std::function<bool(api::WindowHost&)> raise_window;
  utils::single_instance::NoticeDisplay show_notice = utils::single_instance::print_notice;
  std::function<int(const std::vector<std::string>& args)> hub_main;
  std::function<int(const std::vector<std::string>& args)> mcp_stdio_main;
};

// `argv` holds the program path first.
int run(const std::vector<std::string>& argv, const Platform& platform);

}  // namespace qv::shell
