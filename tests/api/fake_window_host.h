// A window host without a display: records scripts, fires the loaded event on request and
// answers file dialogs with a chosen path or "cancelled" (at once, or held open until the window
// closes, as a native dialog is), and keeps what is copied.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/call_pool.h"
#include "api/window_host.h"

namespace qv::api::testing {

class FakeLoaded : public LoadedEvent {
 public:
  bool is_set() const override { return set; }
  void add_handler(std::function<void()> handler) override { handlers.push_back(handler); }
  void fire() {
    set = true;
    for (auto& handler : handlers) handler();
  }
  bool set = false;
  std::vector<std::function<void()>> handlers;
};

class FakeWindow : public BrowserWindow {
 public:
  explicit FakeWindow(WindowOptions options = {}) : options(std::move(options)) {}
  void evaluate_script(const std::string& script) override {
    if (fail_scripts) throw std::runtime_error("window destroyed");
    std::lock_guard lock(mutex);
    scripts.push_back(script);
  }
  LoadedEvent* loaded_event() override { return has_loaded_event ? &loaded : nullptr; }
  void destroy() override {
    if (fail_destroy) throw std::runtime_error("cannot destroy");
    {
      // A dialog still open ends as cancelled, as the real window's do.
      std::lock_guard lock(dialog_mutex);
      destroyed = true;
    }
    dialog_change.notify_all();
    if (on_destroy) on_destroy(this);
  }
  // Waits until `count` dialogs are held open.
  void wait_for_held(int count) {
    std::unique_lock lock(dialog_mutex);
    dialog_change.wait(lock, [&] { return held >= count; });
  }
  std::optional<std::string> save_dialog(const std::string& suggested_name,
                                         const std::vector<FileFilter>& filters,
                                         const std::string& directory) override {
    dialog_name = suggested_name;
    dialog_filters = filters;
    dialog_directory = directory;
    if (fail_dialog) throw std::runtime_error("dialog failed");
    return dialog_answer;
  }
  std::optional<std::string> open_dialog(const std::vector<FileFilter>& filters,
                                         const std::string& directory) override {
    dialog_filters = filters;
    dialog_directory = directory;
    ++open_dialogs;
    if (fail_dialog) throw std::runtime_error("dialog failed");
    if (!hold_open()) return std::nullopt;
    return open_answer;
  }
  std::vector<std::string> open_files_dialog(const std::vector<FileFilter>& filters,
                                             const std::string& directory) override {
    dialog_filters = filters;
    dialog_directory = directory;
    ++open_dialogs;
    if (fail_dialog) throw std::runtime_error("dialog failed");
    if (!hold_open()) return {};
    return open_files_answer;
  }
  std::optional<std::string> folder_dialog(const std::string& directory) override {
    dialog_directory = directory;
    ++open_dialogs;
    if (fail_dialog) throw std::runtime_error("dialog failed");
    if (!hold_open()) return std::nullopt;
    return folder_answer;
  }
  void copy_to_clipboard(const std::string& text) override {
    if (fail_clipboard) throw std::runtime_error("no clipboard");
    clipboard = text;
  }

  WindowOptions options;
  // Open, several-files and folder dialogs stay open until the window is destroyed.
  bool hold_dialogs = false;
  std::mutex dialog_mutex;  // guards destroyed and held
  std::condition_variable dialog_change;
  int held = 0;
  std::mutex mutex;  // guards scripts
  std::vector<std::string> scripts;
  FakeLoaded loaded;
  bool has_loaded_event = true;
  bool fail_scripts = false;
  bool fail_destroy = false;
  bool destroyed = false;
  std::optional<std::string> dialog_answer;  // what the save dialog answers
  std::optional<std::string> open_answer;    // what the open dialog answers
  std::vector<std::string> open_files_answer;  // what the several-files dialog answers
  std::optional<std::string> folder_answer;    // what the folder dialog answers
  bool fail_dialog = false;
  bool fail_clipboard = false;
  int open_dialogs = 0;
  std::string dialog_name;
  std::string dialog_directory;
  std::vector<FileFilter> dialog_filters;
  std::optional<std::string> clipboard;
  std::function<void(FakeWindow*)> on_destroy;

 private:
  // False when the dialog ends as cancelled: held open until the window was destroyed. Like a
  // native dialog, a held one waits outside the call threads.
  bool hold_open() {
    if (!hold_dialogs) return true;
    const CallPool::Blocking waiting;
    std::unique_lock lock(dialog_mutex);
    ++held;
    dialog_change.notify_all();
    dialog_change.wait(lock, [&] { return destroyed; });
    --held;
    return false;
  }
};

class FakeHost : public WindowHost {
 public:
  std::shared_ptr<BrowserWindow> create_window(const WindowOptions& options,
                                               ScriptInterface& api) override {
    if (fail_create) throw std::runtime_error("cannot create window");
    auto window = std::make_shared<FakeWindow>(options);
    window->on_destroy = [this](FakeWindow* gone) {
      std::erase_if(open, [gone](const auto& w) { return w.get() == gone; });
    };
    interface = &api;
    open.push_back(window);
    created.push_back(window);
    return window;
  }
  void run(bool debug) override {
    ran_with_debug = debug;
    if (during_run) during_run();
    if (fail_run) throw std::runtime_error("loop failed");
  }
  std::vector<std::shared_ptr<BrowserWindow>> windows() override {
    return {open.begin(), open.end()};
  }

  std::vector<std::shared_ptr<FakeWindow>> open;
  std::vector<std::shared_ptr<FakeWindow>> created;
  ScriptInterface* interface = nullptr;
  std::function<void()> during_run;
  std::optional<bool> ran_with_debug;
  bool fail_create = false;
  bool fail_run = false;
};

}  // namespace qv::api::testing
