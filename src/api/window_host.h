// What the shell needs of the embedded browser window: windows with a script interface, script
// evaluation, a page-loaded event, destroying a window from any thread, the native file dialogs,
// the clipboard and the window loop. The WebKitGTK host implements it; tests use a fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/file_filter.h"
#include "utils/json_fwd.h"

namespace qv::api {

class MethodRegistry;

// The object whose methods the page calls by name with a list of JSON arguments; the answer
// goes back to the page as JSON. Called on worker threads, several at once.
class ScriptInterface {
 public:
  virtual ~ScriptInterface() = default;
  virtual json call(const std::string& method, const json& args) = 0;
  // The methods the page may call; the page-side proxy is made from it.
  virtual const MethodRegistry& registry() const = 0;
  // The program is ending: a call not yet begun is not read.
  virtual bool stopping() const { return false; }
};

// The page's loaded event: fired once per load, on any thread.
class LoadedEvent {
 public:
  virtual ~LoadedEvent() = default;
  virtual bool is_set() const = 0;
  virtual void add_handler(std::function<void()> handler) = 0;
};

class BrowserWindow {
 public:
  virtual ~BrowserWindow() = default;
  // Runs the script in the page; callable from any thread, returns without waiting for it.
  virtual void evaluate_script(const std::string& script) = 0;
  // The page-loaded event, or null when the window offers none.
  virtual LoadedEvent* loaded_event() = 0;
  // Closes the window; callable from any thread.
  virtual void destroy() = 0;
  // The native save dialog, opened in `directory` when it is not empty; blocks the calling
  // thread until the user closes it. The chosen path, or none when cancelled.
  virtual std::optional<std::string> save_dialog(const std::string& suggested_name,
                                                 const std::vector<FileFilter>& filters,
                                                 const std::string& directory = "") = 0;
  // The native open dialog for one existing file, opened in `directory` when it is not empty;
  // blocks like save_dialog. The chosen path, or none when cancelled.
  virtual std::optional<std::string> open_dialog(const std::vector<FileFilter>& filters,
                                                 const std::string& directory = "") = 0;
  // The open dialog for several existing files; none chosen when cancelled.
  virtual std::vector<std::string> open_files_dialog(const std::vector<FileFilter>& filters,
                                                     const std::string& directory = "") = 0;
  // The dialog that chooses one existing folder; none when cancelled.
  virtual std::optional<std::string> folder_dialog(const std::string& directory = "") = 0;
  // Puts the text on the desktop's clipboard; returns once it is there.
  virtual void copy_to_clipboard(const std::string& text) = 0;
};

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool on_top = false;
};

// The embedded browser component.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // A new window showing `options.url`; the page calls `api` through its bridge proxy. The
  // interface must outlive the window.
  virtual std::shared_ptr<BrowserWindow> create_window(const WindowOptions& options,
                                                       ScriptInterface& api) = 0;
  // Runs the window loop on the calling thread until the last window is gone; `debug` turns
  // the page inspector on. Throws when the loop fails.
  virtual void run(bool debug) = 0;
  // The open windows, oldest first.
  virtual std::vector<std::shared_ptr<BrowserWindow>> windows() = 0;
};

// The component cannot be used here (not installed, or no display to show it on).
class ComponentMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qv::api
