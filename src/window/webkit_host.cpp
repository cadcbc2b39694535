/*
 * Hosts the program's page in GTK windows with a WebKit view and bridges calls between page and
 * program. GTK and WebKit objects are touched on the GTK thread; other threads hand closures to
 * its main loop, with or without waiting for an answer. A page call travels from the script
 * message handler to the call pool, and its answer returns through the main loop. The host's
 * shared state owns the windows while they hold it weakly, and destroying the last one ends the
 * loop. GTK has to be started before the state is made, and windows created before the loop runs.
 */
#include "window/webkit_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api/call_pool.h"
#include "api/page_proxy.h"
#include "config/app_data.h"
#include "utils/logging.h"
#include "utils/os_helpers.h"
#include "utils/single_instance.h"
#include "window/gtk_start.h"
#include "window/page_scope.h"

namespace qv::window {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("window.webkit_host"); }

// Runs `fn` on the GTK main loop (at once when called there).
void on_main(std::function<void()> fn) {
  // The GLib call takes a plain function pointer and one data pointer, so the closure is boxed on
  // the heap. GLib calls the second lambda once the source is done, and that frees the box.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One browser context for the process, whose site data and caches live in the application
// data folder's "webkit" folder, never in the user's own data and cache folders. GTK thread.
WebKitWebContext* program_context() {
  // Made at the first call and kept for the life of the process, so all views share one set of
  // site data.
  static WebKitWebContext* context = [] {
    const std::filesystem::path base = config::get_app_data_dir() / "webkit";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                        "base-cache-directory", (base / "cache").c_str(), nullptr);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager, so the one from its creation is
    // dropped here.
    g_object_unref(data);
    return made;
  }();
  return context;
}

bool is_web_address(std::string_view uri) {
  return uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0;
}

// Remembers that the page has loaded and calls the registered handlers. Adding a handler after the
// load does not call it: a caller checks is_set for that. Handlers stay registered, so a further
// load runs them again.
class Loaded final : public api::LoadedEvent {
 public:
  bool is_set() const override {
    std::lock_guard lock(mutex_);
    return set_;
  }
  void add_handler(std::function<void()> handler) override {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }
  void fire() {
    // The handlers are copied and run after the lock is released, so one that calls is_set or
    // add_handler does not block on the mutex this thread would still hold.
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(mutex_);
      set_ = true;
      handlers = handlers_;
    }
    for (auto& handler : handlers) handler();
  }

 private:
  mutable std::mutex mutex_;  // guards set_ and handlers_
  bool set_ = false;
  std::vector<std::function<void()>> handlers_;
};

// Declared ahead because the host's state lists windows, while the window class needs the state
// complete.
class WebKitWindow;

}  // namespace

// Work handed to the main loop after it returned.
class LoopEnded : public std::runtime_error {
 public:
  // A type of its own, so that a dialog call can treat the end of the loop as a cancel and still
  // let other errors through.
  LoopEnded() : std::runtime_error("the window loop is not running") {}
};

// What the host shares with its windows and with waiting threads. Held by shared_ptr, so a thread
// inside a call can keep it alive by a copy of its own.
struct WebKitHost::State {
  explicit State(std::size_t threads) : pool(threads) {}
  api::CallPool pool;
  // Taken when the state is built, so the host has to be created on the thread that later runs the
  // loop.
  std::thread::id gtk_thread = std::this_thread::get_id();
  // Whether the window loop runs and can take work from other threads.
  std::atomic<bool> looping = false;
  std::mutex mutex;  // guards windows
  std::vector<std::shared_ptr<WebKitWindow>> windows;

  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

  // Runs `fn` on the GTK main loop and waits for its answer.
  template <class T>
  T on_main_wait(std::function<T()> fn) {
    // On the GTK thread the work runs directly: queueing it and then waiting would block the very
    // thread that has to run it.
    if (on_gtk_thread()) return fn();
    // Nothing would ever run the work once the loop has returned.
    if (!looping) throw LoopEnded();
    // Shared with the queued closure, because the waiting caller may give up first; the closure
    // can then still set its result without touching a dead stack frame.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    on_main([promise, fn] {
      try {
        promise->set_value(fn());
      } catch (...) {
        // An exception thrown by the work is carried over and thrown again by future.get() in the
        // calling thread, instead of passing through GLib's C code.
        promise->set_exception(std::current_exception());
      }
    });
    // Work the loop did not reach before it ended (a dialog asked for as the window closed)
    // never runs: the caller stops waiting then.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (!looping) throw LoopEnded();
    }
    return future.get();
  }

  void forget(const WebKitWindow* window);
};

namespace {

// One top-level window with its web view. It has to be owned by a shared_ptr before it is used,
// since queued work and page calls take shared_from_this to keep the object alive after its
// widgets are gone.
class WebKitWindow final : public api::BrowserWindow,
                           public std::enable_shared_from_this<WebKitWindow> {
 public:
  WebKitWindow(std::weak_ptr<WebKitHost::State> host, api::ScriptInterface& api,
               const std::string& url)
      : host_(std::move(host)), api_(api), scope_(page_scope(url)) {}

  // Builds the widgets and starts the load; runs on the GTK thread. The order matters: the bridge
  // script and handlers are in place before the address is loaded, so the first page finds them
  // and its navigation passes on_decide.
  void open(const api::WindowOptions& options) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start, so the proxy exists before the page's own scripts run, and into
    // the top frame only, so embedded frames do not receive it.
    WebKitUserScript* proxy = webkit_user_script_new(
        api::page_proxy_script(api_.registry()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, proxy);
    webkit_user_script_unref(proxy);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, api::PAGE_HANDLER_NAME, nullptr);
    // The part after "::" is the handler's name as registered above. It has to stay equal to
    // api::PAGE_HANDLER_NAME, or messages would not reach on_call.
    g_signal_connect(content, "script-message-with-reply-received::qvBridge",
                     G_CALLBACK(&WebKitWindow::on_call), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", program_context(),
                                         "user-content-manager", content, nullptr));
    // The view keeps its own reference to the content manager.
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitWindow::on_decide), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WebKitWindow::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    // A minimum of 0 by 0 sets no hint; with only one of the two given, the other goes in as 0.
    if (options.min_width > 0 || options.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = options.min_width;
      hints.min_height = options.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window_), options.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(window_), options.on_top);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&WebKitWindow::on_destroy), this);
    webkit_web_view_load_uri(view_, options.url.c_str());
    gtk_widget_show_all(window_);
  }

  void set_debug(bool debug) {
    // After the window's destruction view_ points to a widget that may be freed, so it must not be
    // used.
    if (gone_) return;
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), debug);
  }

  void evaluate_script(const std::string& script) override {
    // The closure holds the window object and its own copy of the script, as it may run after this
    // call returned. gone_ is tested inside it, because the window can be destroyed between
    // queueing and running. The -1 below tells WebKit that the script is null-terminated.
    on_main([self = shared_from_this(), script] {
      if (self->gone_) return;
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  api::LoadedEvent* loaded_event() override { return &loaded_; }

  void destroy() override {
    on_main([self = shared_from_this()] {
      // A second destroy, or one after the user closed the window, does nothing.
      if (!self->gone_) gtk_widget_destroy(self->window_);
    });
  }

  std::optional<std::string> save_dialog(const std::string& suggested_name,
                                         const std::vector<api::FileFilter>& filters,
                                         const std::string& directory) override {
    // The arguments are captured by value, since the closure can outlive this call when the loop
    // ends while the caller waits.
    return first_of(on_main_dialog([=](WebKitWindow& self) {
      return self.run_file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, false, suggested_name, filters,
                                  directory);
    }));
  }

  std::optional<std::string> open_dialog(const std::vector<api::FileFilter>& filters,
                                         const std::string& directory) override {
    return first_of(on_main_dialog([=](WebKitWindow& self) {
      return self.run_file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, false, "", filters, directory);
    }));
  }

  std::vector<std::string> open_files_dialog(const std::vector<api::FileFilter>& filters,
                                             const std::string& directory) override {
    return on_main_dialog([=](WebKitWindow& self) {
      return self.run_file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, true, "", filters, directory);
    });
  }

  std::optional<std::string> folder_dialog(const std::string& directory) override {
    return first_of(on_main_dialog([=](WebKitWindow& self) {
      return self.run_file_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, "", {}, directory);
    }));
  }

  void copy_to_clipboard(const std::string& text) override {
    auto host = host_.lock();
    if (!host) throw std::runtime_error("window host is gone");
    // Waits until the text is set, so a failure reaches the caller; unlike the dialogs, it throws
    // LoopEnded when the loop is not running.
    host->on_main_wait<bool>([text] {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
      // Asks the clipboard manager to keep the text, so that it can still be pasted after the
      // program ends.
      gtk_clipboard_store(clipboard);
      return true;
    });
  }

  // Brings the window to the front if its title is one of the program's; false for a closed window
  // or another title. Called on the GTK thread. A null title is compared as an empty one.
  bool present_if_own() {
    if (gone_ || !utils::single_instance::is_quorvanta_title(
                     gtk_window_get_title(GTK_WINDOW(window_)) ?: "")) {
      return false;
    }
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    return true;
  }

 private:
  // A null address, as a view without a page reports, is not the program's own.
  bool own_address(const char* uri) const { return uri != nullptr && within_scope(uri, scope_); }

  static std::optional<std::string> first_of(const std::vector<std::string>& chosen) {
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
  }

  // Runs `dialog` on the main loop while the calling thread waits for its answer; the call
  // pool starts a thread in the waiting one's stead, so other calls keep being answered. A
  // window that is closed, or closes first, answers cancelled, as its open dialogs do.
  std::vector<std::string> on_main_dialog(
      std::function<std::vector<std::string>(WebKitWindow&)> dialog) {
    auto host = host_.lock();
    // Before the loop runs only the GTK thread can show a dialog, because on_main_wait runs its
    // work directly there.
    if (!host || gone_ || (!host->looping && !host->on_gtk_thread())) return {};
    auto self = shared_from_this();
    // Has to live for the whole wait: its scope marks this pool thread as blocked.
    const api::CallPool::Blocking waiting;
    try {
      return host->on_main_wait<std::vector<std::string>>([self, dialog] {
        // The window may have closed after the check above, while this work was still queued.
        if (self->gone_) return std::vector<std::string>();
        return dialog(*self);
      });
    } catch (const LoopEnded&) {
      return {};
    }
  }

  // The chosen paths, none when cancelled.
  std::vector<std::string> run_file_dialog(GtkFileChooserAction action, bool multiple,
                                           const std::string& suggested_name,
                                           const std::vector<api::FileFilter>& filters,
                                           const std::string& directory) {
    const bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, GTK_WINDOW(window_), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, saving ? "_Save" : "_Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    if (!directory.empty()) gtk_file_chooser_set_current_folder(chooser, directory.c_str());
    if (saving) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
    }
    for (const auto& entry : filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, entry.label.c_str());
      for (const std::string& glob : api::glob_patterns(entry)) {
        gtk_file_filter_add_pattern(filter, glob.c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::vector<std::string> chosen;
    // Listed for just as long as its loop runs, so that on_destroy can answer it. It leaves the
    // list before it is destroyed, so the list holds no dead widget.
    open_dialogs_.push_back(dialog);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    std::erase(open_dialogs_, dialog);
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* item = names; item != nullptr; item = item->next) {
        chosen.emplace_back(static_cast<char*>(item->data));
      }
      // The list and each path in it belong to the caller; the paths were copied into strings
      // above.
      g_slist_free_full(names, g_free);
    }
    gtk_widget_destroy(dialog);
    return chosen;
  }

  // Takes one call from the page, in three steps: the message is read here on the GTK thread,
  // answered on a pool thread so that a slow call does not freeze the window, and the reply is
  // sent on the GTK thread again. Returning TRUE tells WebKit that the message is handled,
  // refusals included.
  static gboolean on_call(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<WebKitWindow*>(data);
    // The address is checked at each call, since the proxy script is injected into whatever page
    // the view loads.
    if (window->gone_ || !window->own_address(webkit_web_view_get_uri(window->view_))) {
      logger()->warn("bridge call refused from a page that is not the program's own");
      webkit_script_message_reply_return_error_message(reply, "bridge not available here");
      return TRUE;
    }
    auto host = window->host_.lock();
    if (!host) {
      webkit_script_message_reply_return_error_message(reply, "bridge stopped");
      return TRUE;
    }
    char* text = jsc_value_to_json(value, 0);
    // A value without a JSON form gives null, which is passed on as an empty message.
    std::string message = text != nullptr ? text : "";
    g_free(text);
    // The reply and the script context have to outlast this handler, so each gets a reference. It
    // is dropped after the answer is sent, or below when the pool does not take the job.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = jsc_value_get_context(value);
    g_object_ref(context);
    auto self = window->shared_from_this();
    auto job = [self, message = std::move(message), reply, context] {
      std::string answer = api::answer_page_message(self->api_, message);
      // Script values are made on the GTK thread, where the page's script context is used, so only
      // the plain string crosses over.
      on_main([reply, context, answer] {
        JSCValue* result = jsc_value_new_string(context, answer.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    // A refused job never runs, so the page is answered with an error here and both references are
    // released.
    if (!host->pool.submit(std::move(job))) {
      webkit_script_message_reply_return_error_message(reply, "bridge stopped");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
    return TRUE;
  }

  // Lets the view navigate only within the program's own scope. Any other navigation, and every
  // request for a new window, is ignored; a web address the user clicked opens in the desktop's
  // browser instead, while one opened by script alone is only logged.
  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer data) {
    // FALSE leaves other decisions, such as those on responses, to WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* window = static_cast<WebKitWindow*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && window->own_address(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    logger()->info("navigation kept out of the window: {}", uri != nullptr ? uri : "");
    if (uri != nullptr && is_web_address(uri) && webkit_navigation_action_is_user_gesture(action)) {
      utils::launch_default_for_uri(uri);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // WebKit reports this event when loading has ended, also after an error.
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WebKitWindow*>(data)->loaded_.fire();
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<WebKitWindow*>(data);
    // Set first, so that work still queued, and whatever the nested dialog loops run from here on,
    // no longer touches the widgets.
    window->gone_ = true;
    // A dialog still open ends as cancelled, so the stop that closed the window goes on: the
    // file dialogs and the messages they show above them ("Replace?", a folder that cannot be
    // read), each of which runs a loop nested in the one below it.
    for (GtkWidget* dialog : window->dialogs_above()) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      g_object_unref(dialog);
    }
    // Comes last: it removes the host's shared_ptr, which may be the one that keeps this window
    // object alive.
    if (auto host = window->host_.lock()) host->forget(window);
  }

  // The dialogs that stand above the window (transient for it, or for a dialog above it) and
  // the file dialogs it runs, the topmost first, each with a reference the caller drops.
  std::vector<GtkWidget*> dialogs_above() const {
    std::vector<std::pair<int, GtkWidget*>> found;
    // File dialogs count as depth 1, directly above the window, and are skipped in the search
    // below so that none is listed twice.
    for (GtkWidget* dialog : open_dialogs_) found.emplace_back(1, dialog);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      GtkWidget* widget = GTK_WIDGET(item->data);
      if (!GTK_IS_DIALOG(widget) ||
          std::find(open_dialogs_.begin(), open_dialogs_.end(), widget) != open_dialogs_.end()) {
        continue;
      }
      // The chain is followed to the window or to one of its file dialogs, whichever the
      // window's destruction has left linked.
      int depth = 0;
      // The walk starts at the dialog itself with depth 0. A "Replace?" message over a file dialog
      // reaches it at depth 1 and is entered as 2, ahead of the file dialog's 1; a dialog directly
      // over the window is entered as 1.
      for (GtkWindow* parent = GTK_WINDOW(widget); parent != nullptr;
           parent = gtk_window_get_transient_for(parent)) {
        const bool file_dialog = std::find(open_dialogs_.begin(), open_dialogs_.end(),
                                           GTK_WIDGET(parent)) != open_dialogs_.end();
        if (GTK_WIDGET(parent) == window_ || file_dialog) {
          found.emplace_back(file_dialog ? depth + 1 : depth, widget);
          break;
        }
        ++depth;
      }
    }
    g_list_free(toplevels);
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<GtkWidget*> dialogs;
    for (const auto& [depth, dialog] : found) {
      // Answering one dialog may destroy another, so the reference keeps each pointer valid until
      // its turn.
      g_object_ref(dialog);
      dialogs.push_back(dialog);
    }
    return dialogs;
  }

  // Weak, because the state owns the windows: a strong pointer back would keep both alive for
  // good.
  std::weak_ptr<WebKitHost::State> host_;
  // Held by reference, so the interface has to outlive the window and its pending calls.
  api::ScriptInterface& api_;
  std::string scope_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<GtkWidget*> open_dialogs_;  // the file dialogs running now; GTK thread only
  std::atomic<bool> gone_ = false;        // set on the GTK thread, read anywhere
  Loaded loaded_;
};

}  // namespace

// Drops a destroyed window from the list and ends the main loop with the last one. The loop is
// quit after the lock is released, and only when one runs, since a window can also be destroyed
// before run.
void WebKitHost::State::forget(const WebKitWindow* window) {
  bool last = false;
  {
    std::lock_guard lock(mutex);
    std::erase_if(windows, [window](const auto& entry) { return entry.get() == window; });
    last = windows.empty();
  }
  if (last && gtk_main_level() > 0) gtk_main_quit();
}

// The display is tried first, so a missing one surfaces as ComponentMissing before any pool is set
// up.
std::unique_ptr<WebKitHost> WebKitHost::create(std::size_t call_threads) {
  if (!start_gtk()) {
    throw api::ComponentMissing("the GTK window toolkit cannot open a display");
  }
  return std::unique_ptr<WebKitHost>(new WebKitHost(std::make_shared<State>(call_threads)));
}

WebKitHost::WebKitHost(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebKitHost::~WebKitHost() { state_->pool.stop(); }

std::shared_ptr<api::BrowserWindow> WebKitHost::create_window(const api::WindowOptions& options,
                                                              api::ScriptInterface& api) {
  // Made as a shared_ptr before open, as the callbacks that open connects rely on
  // shared_from_this. From another thread this works only while the loop runs; otherwise
  // on_main_wait throws LoopEnded.
  auto window = std::make_shared<WebKitWindow>(state_, api, options.url);
  state_->on_main_wait<bool>([&] {
    window->open(options);
    return true;
  });
  std::lock_guard lock(state_->mutex);
  state_->windows.push_back(window);
  return window;
}

void WebKitHost::run(bool debug) {
  // A copy, so the mutex is free during the loop: forget takes it when a window closes.
  std::vector<std::shared_ptr<WebKitWindow>> windows;
  {
    std::lock_guard lock(state_->mutex);
    windows = state_->windows;
  }
  // Without a window nothing would ever quit the loop.
  if (windows.empty()) return;
  for (const auto& window : windows) window->set_debug(debug);
  // Set before gtk_main, so other threads may queue work as the loop starts. Cleared after it,
  // which releases threads still waiting at their next 50 ms check.
  state_->looping = true;
  gtk_main();
  state_->looping = false;
}

std::vector<std::shared_ptr<api::BrowserWindow>> WebKitHost::windows() {
  std::lock_guard lock(state_->mutex);
  return {state_->windows.begin(), state_->windows.end()};
}

bool WebKitHost::present_own_window() {
  // The closure and this call hold the state themselves, so it outlives the host if that goes away
  // during the wait.
  auto state = state_;
  if (!state->looping && !state->on_gtk_thread()) return false;
  return state->on_main_wait<bool>([state] {
    std::vector<std::shared_ptr<WebKitWindow>> windows;
    {
      std::lock_guard lock(state->mutex);
      windows = state->windows;
    }
    // Walks the copy without the lock, because presenting calls into GTK, and a handler that led
    // to forget would lock the same mutex again. The first window that qualifies ends the search.
    for (const auto& window : windows) {
      if (window->present_if_own()) return true;
    }
    return false;
  });
}

}  // namespace qv::window
