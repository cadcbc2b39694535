// The one path by which the program pushes an event into the page: a call of
// window.pyEvents.emit(channel, payload) evaluated in the bound window, only once its page has
// loaded. Anything emitted before is dropped. Safe to call from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "api/window_host.h"
#include "utils/json_fwd.h"

namespace qv::api {

class EventEmitter {
 public:
  explicit EventEmitter(std::shared_ptr<BrowserWindow> window = nullptr);
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;

  // Replaces the binding and starts again from not-loaded.
  void bind(std::shared_ptr<BrowserWindow> window);
  // Never throws; a failure is logged and the event lost.
  void emit(const std::string& channel, const json& payload);
  void emit(const std::string& channel);
  // A window is bound and its page has loaded: an event sent now reaches the page.
  bool page_ready() const;

  // The script one event becomes (pure ASCII).
  static std::string script_for(const std::string& channel, const json& payload);

 private:
  void hook_loaded(const std::shared_ptr<BrowserWindow>& window);
  void on_loaded(const BrowserWindow* window);

  mutable std::mutex mutex_;  // guards window_ and loaded_
  std::shared_ptr<BrowserWindow> window_;
  bool loaded_ = false;
  // Shared with the loaded handlers so a handler that fires after the emitter is gone is a no-op.
  std::shared_ptr<EventEmitter*> self_;
};

}  // namespace qv::api
