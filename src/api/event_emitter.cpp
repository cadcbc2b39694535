/*
 * Pushes events into the page by evaluating a script in the bound window. bind() stores the
 * window, clears the loaded flag and hooks the window's loaded event; on_loaded() sets the flag,
 * and emit() drops events until then. The mutex covers the window pointer and the flag, and is not
 * held during calls into the window.
 */
#include "api/event_emitter.h"

#include <nlohmann/json.hpp>

#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.event_emitter"); }

std::string ascii_json(const json& value) {
  return utils::dump_json(value, {.ensure_ascii = true});
}

}  // namespace

EventEmitter::EventEmitter(std::shared_ptr<BrowserWindow> window)
    : self_(std::make_shared<EventEmitter*>(this)) {
  if (window) bind(std::move(window));
}

void EventEmitter::bind(std::shared_ptr<BrowserWindow> window) {
  {
    std::lock_guard lock(mutex_);
    window_ = window;
    loaded_ = false;
  }
  // Called after the lock is released: a page already loaded leads straight to on_loaded(), which
  // locks the same mutex.
  hook_loaded(window);
}

void EventEmitter::hook_loaded(const std::shared_ptr<BrowserWindow>& window) {
  try {
    LoadedEvent* loaded = window ? window->loaded_event() : nullptr;
    if (loaded == nullptr) return;
    if (loaded->is_set()) {
      on_loaded(window.get());
      return;
    }
    try {
      std::weak_ptr<EventEmitter*> self = self_;
      const BrowserWindow* target = window.get();
      loaded->add_handler([self, target] {
        if (auto emitter = self.lock()) (*emitter)->on_loaded(target);
      });
    } catch (const std::exception& e) {
      logger()->debug("EventEmitter: the window's loaded event did not accept the handler: {}",
                      e.what());
      return;
    }
    // The page may have finished loading while the handler was being added.
    if (loaded->is_set()) on_loaded(window.get());
  } catch (const std::exception& e) {
    logger()->debug("EventEmitter: could not hook window.events.loaded: {}", e.what());
  }
}

void EventEmitter::on_loaded(const BrowserWindow* window) {
  std::lock_guard lock(mutex_);
  // A late handler of a window that has since been replaced must not mark the new one as loaded.
  if (window_.get() == window) loaded_ = true;
}

std::string EventEmitter::script_for(const std::string& channel, const json& payload) {
  // A falsy payload, such as the null of the one-argument emit(), is sent as {}.
  json body = utils::truthy(payload) ? payload : json::object();
  return "window.pyEvents && window.pyEvents.emit(" + ascii_json(channel) + ", " +
         ascii_json(body) + ");";
}

void EventEmitter::emit(const std::string& channel) { emit(channel, json()); }

void EventEmitter::emit(const std::string& channel, const json& payload) {
  std::shared_ptr<BrowserWindow> window;
  bool loaded = false;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the window alive for the script even if bind() replaces it meanwhile.
    window = window_;
    loaded = loaded_;
  }
  if (!window || !loaded) return;
  try {
    window->evaluate_script(script_for(channel, payload));
  } catch (const std::exception& e) {
    logger()->error("EventEmitter.emit failed (channel={}): {}", channel, e.what());
  }
}

bool EventEmitter::page_ready() const {
  std::lock_guard lock(mutex_);
  return window_ != nullptr && loaded_;
}

}  // namespace qv::api
