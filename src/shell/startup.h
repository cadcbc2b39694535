// The program's road from the command line to the end of the window loop: mode dispatch and the
// desktop's options, the single-instance guard, the checks of the data folder and the database,
// the access gate, the bridge, the main window and its events, the start-up work and the
// shutdown. Returns the process exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shell/access_gate.h"
#include "shell/store_check.h"
#include "utils/single_instance.h"

namespace qv::shell {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_NOT_STARTED = 1;
inline constexpr int EXIT_NO_COMPONENT = 2;
inline constexpr int EXIT_USAGE = 2;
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
  // Shows what stopped the start, or damage found after it, where the user sees it (standard
  // error has it already); runs on the main loop's thread.
  std::function<void(const std::string& title, const std::string& text)> show_failure;
  // Databases larger than this are checked by quick_check after the window opens.
  std::uintmax_t quick_check_at_start_bytes = QUICK_CHECK_AT_START_BYTES;
  std::function<int(const std::vector<std::string>& args)> hub_main;
  std::function<int(const std::vector<std::string>& args)> mcp_stdio_main;
};

// `argv` holds the program path first.
int run(const std::vector<std::string>& argv, const Platform& platform);

}  // namespace qv::shell
