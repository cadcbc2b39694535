// The embedded browser window on WebKitGTK 4.1 and GTK 3. The page reaches the script interface
// through the proxy `window.qvApi` (qvApi.method(...args) answers a promise of the method's JSON
// answer), which a user script defines at document start over one script message handler with
// replies; each call runs on the host's worker pool. Only the program's own pages may call it:
// navigation stays inside the start page's folder (or the development origin), and other web
// links open in the desktop's browser.
#pragma once

#include <cstddef>
#include <memory>

#include "api/window_host.h"

namespace qv::window {

inline constexpr std::size_t CALL_THREADS = 4;

class WebKitHost final : public api::WindowHost {
 public:
  // Starts GTK once for the process; throws api::ComponentMissing when no display can be
  // opened.
  static std::unique_ptr<WebKitHost> create(std::size_t call_threads = CALL_THREADS);
  ~WebKitHost() override;

  std::shared_ptr<api::BrowserWindow> create_window(const api::WindowOptions& options,
                                                    api::ScriptInterface& api) override;
  void run(bool debug) override;
  std::vector<std::shared_ptr<api::BrowserWindow>> windows() override;

  // Presents the first open window whose title is one of the program's own (restored when
  // minimised); true when one was shown. Callable from any thread.
  bool present_own_window();

  struct State;

 private:
  explicit WebKitHost(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qv::window
