// The real window: a page of its own calls the bridge and gets its answer, and an event emitted
// by the program reaches that page. Runs under a virtual display; skipped when none can be made.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "api/event_emitter.h"
#include "api/method_registry.h"
#include "support/source_paths.h"
#include "support/test_env.h"
#include "window/notice_dialog.h"
#include "window/webkit_host.h"

namespace qv::window {
namespace {

constexpr const char* CHILD_FLAG = "QV_WEBKIT_SMOKE_CHILD";

// This test binary again, as the child that opens the window under a virtual display.
std::string child_command(const std::string& filter) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return std::string(CHILD_FLAG) + "=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 " +
         qv::testing::FULL_UNWIND_ENV + "xvfb-run -a '" + self + "' --gtest_filter=" + filter +
         " 2>&1";
}

// The parent run of a window test: this binary again as the child that runs the test `filter`
// names under a virtual display, its outcome reported as the test's.
void run_display_child(const std::string& filter) {
  if (std::system("command -v xvfb-run > /dev/null 2>&1") != 0) GTEST_SKIP() << "no xvfb-run";
  auto result = testing::run_command(child_command(filter));
  if (result.output.find("[  SKIPPED ]") != std::string::npos) {
    GTEST_SKIP() << "no display could be made";
  }
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

constexpr std::array<api::MethodRow, 3> SMOKE_ROWS = {{
    {"echo", "text: text, number: int", "object", api::Guard::none()},
    {"answer_seen", "answer: object", "object", api::Guard::none()},
    {"event_seen", "channel: text, payload: object", "object", api::Guard::none()},
}};

class SmokeApi : public api::ScriptInterface {
 public:
  json call(const std::string& method, const json& args) override {
    if (method == "echo") return {{"ok", true}, {"args", args}};
    if (method == "answer_seen") {
      {
        std::lock_guard lock(mutex);
        answer = args.at(0);
      }
      step_done();
      return {{"ok", true}};
    }
    if (method == "event_seen") {
      {
        std::lock_guard lock(mutex);
        event = args;
      }
      window->destroy();
      return {{"ok", true}};
    }
    return {{"ok", false}, {"error", "unknown method"}};
  }
  const api::MethodRegistry& registry() const override {
    static const api::MethodRegistry rows(
        std::array<api::Stretch, 1>{{{SMOKE_ROWS, "echo", "event_seen"}}});
    return rows;
  }

  // The event goes out once the page has both loaded and seen its answer.
  void step_done() {
    std::lock_guard lock(mutex);
    if (++steps == 2) emitter->emit("smoke:ping", {{"text", "\u00fcn\u00ef \"q\" \\ \n"}});
  }

  std::mutex mutex;  // guards answer, event, steps
  json answer;
  json event;
  int steps = 0;
  std::shared_ptr<api::BrowserWindow> window;
  api::EventEmitter* emitter = nullptr;
};

TEST(WebKitSmoke, PageCallsTheBridgeAndReceivesAnEvent) {
  if (std::getenv(CHILD_FLAG) == nullptr) return run_display_child("WebKitSmoke.*");

  std::unique_ptr<WebKitHost> host;
  try {
    host = WebKitHost::create();
  } catch (const api::ComponentMissing& e) {
    GTEST_SKIP() << e.what();
  }
  SmokeApi bridge;
  api::EventEmitter emitter;
  bridge.emitter = &emitter;
  std::string url = "file://" + qv::testing::fixture_dir() + "/shell/smoke.html";
  bridge.window = host->create_window({.title = "smoke", .url = url}, bridge);
  emitter.bind(bridge.window);
  bridge.window->loaded_event()->add_handler([&bridge] { bridge.step_done(); });
  // A guard against a page that never answers, so a broken bridge fails instead of hanging.
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  host->run(false);

  // The page's own objects carry no key order across the bridge: compared as plain JSON.
  std::lock_guard lock(bridge.mutex);
  EXPECT_EQ(nlohmann::json::parse(bridge.answer.dump()),
            nlohmann::json::parse(R"({"ok": true, "args": ["h\u00e9llo", 2]})"));
  EXPECT_EQ(bridge.event, json({"smoke:ping", {{"text", "\u00fcn\u00ef \"q\" \\ \n"}}}));
}

// How many file dialogs show on the screen.
std::vector<GtkWidget*> file_dialogs_shown() {
  std::vector<GtkWidget*> shown;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      shown.push_back(GTK_WIDGET(item->data));
    }
  }
  g_list_free(windows);
  return shown;
}

// A window closed while three of its file dialogs are open, as an end signal closes the windows:
// each dialog ends as cancelled, every call waiting on one returns and the window loop ends.
TEST(WebKitDialog, ClosingTheWindowCancelsEveryOpenDialog) {
  if (std::getenv(CHILD_FLAG) == nullptr) {
    return run_display_child("WebKitDialog.ClosingTheWindowCancelsEveryOpenDialog");
  }

  std::unique_ptr<WebKitHost> host;
  try {
    host = WebKitHost::create();
  } catch (const api::ComponentMissing& e) {
    GTEST_SKIP() << e.what();
  }
  SmokeApi bridge;
  std::string url = "file://" + qv::testing::fixture_dir() + "/shell/smoke.html";
  bridge.window = host->create_window({.title = "dialog", .url = url}, bridge);
  std::optional<std::optional<std::string>> opened;
  std::optional<std::optional<std::string>> folder;
  std::optional<std::vector<std::string>> files;
  std::vector<std::jthread> callers;
  bridge.window->loaded_event()->add_handler([&] {
    callers.emplace_back([&] { opened = bridge.window->open_dialog({}, ""); });
    callers.emplace_back([&] { folder = bridge.window->folder_dialog(""); });
    callers.emplace_back([&] { files = bridge.window->open_files_dialog({}, ""); });
    // Once the three dialogs show, the window is closed.
    g_idle_add(
        [](gpointer data) -> gboolean {
          if (file_dialogs_shown().size() < 3) return G_SOURCE_CONTINUE;
          static_cast<api::BrowserWindow*>(data)->destroy();
          return G_SOURCE_REMOVE;
        },
        bridge.window.get());
  });
  g_timeout_add_seconds(
      60,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  host->run(false);
  callers.clear();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, std::nullopt);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, std::nullopt);
  ASSERT_TRUE(files.has_value());
  EXPECT_TRUE(files->empty());
  // A dialog asked for once the window is closed answers cancelled too.
  EXPECT_EQ(bridge.window->open_dialog({}, ""), std::nullopt);
}

// A file picked in one of the program's dialogs is not added to the desktop's recent files.
TEST(WebKitRecentFiles, APickedFileStaysOutOfTheRecentFiles) {
  if (std::getenv(CHILD_FLAG) == nullptr) return run_display_child("WebKitRecentFiles.*");

  std::unique_ptr<WebKitHost> host;
  try {
    host = WebKitHost::create();
  } catch (const api::ComponentMissing& e) {
    GTEST_SKIP() << e.what();
  }
  qv::testing::TempDir folder;
  const std::filesystem::path picked = folder.path() / "factura.xml";
  qv::testing::write_file(picked, "<x/>");
  SmokeApi bridge;
  std::string url = "file://" + qv::testing::fixture_dir() + "/shell/smoke.html";
  bridge.window = host->create_window({.title = "recent", .url = url}, bridge);
  std::optional<std::optional<std::string>> answer;
  std::atomic<bool> answered = false;
  std::jthread caller;
  struct Pick {
    std::filesystem::path file;
    api::BrowserWindow* window;
    std::atomic<bool>* answered;
  } pick{picked, bridge.window.get(), &answered};
  bridge.window->loaded_event()->add_handler([&] {
    caller = std::jthread([&] {
      answer = bridge.window->open_dialog({}, folder.path().string());
      answered = true;
      bridge.window->destroy();
    });
    // While the dialog shows, the file is chosen and the Open button pressed, as a user would,
    // again until the dialog takes it: before its folder has loaded, it has nothing to open.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* wanted = static_cast<Pick*>(data);
          if (*wanted->answered) return G_SOURCE_REMOVE;
          for (GtkWidget* dialog : file_dialogs_shown()) {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), wanted->file.c_str());
            gtk_button_clicked(GTK_BUTTON(
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
          }
          return G_SOURCE_CONTINUE;
        },
        &pick);
  });
  // A dialog that never takes the file is cancelled by closing the window, which ends the call.
  g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        static_cast<Pick*>(data)->window->destroy();
        return G_SOURCE_REMOVE;
      },
      &pick);
  host->run(false);
  caller = {};
  while (g_source_remove_by_user_data(&pick)) {
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, picked.string());
  char* uri = g_filename_to_uri(picked.c_str(), nullptr, nullptr);
  EXPECT_FALSE(gtk_recent_manager_has_item(gtk_recent_manager_get_default(), uri));
  g_free(uri);
}

// The text of the first message dialog on the screen, its secondary text after a line feed;
// empty while none shows.
std::string message_dialog_text() {
  std::string text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr && text.empty(); item = item->next) {
    if (!GTK_IS_MESSAGE_DIALOG(item->data) || !gtk_widget_get_visible(GTK_WIDGET(item->data))) {
      continue;
    }
    gchar* primary = nullptr;
    gchar* secondary = nullptr;
    g_object_get(item->data, "text", &primary, "secondary-text", &secondary, nullptr);
    text = std::string(primary ? primary : "") + "\n" + (secondary ? secondary : "");
    g_free(primary);
    g_free(secondary);
  }
  g_list_free(windows);
  return text;
}

// A window closed while its save dialog asks "Replace?" above it, in a loop nested in the
// dialog's: both end, the file is not replaced, the call answers cancelled and the window loop
// returns. Without that the message would wait for an answer for ever: the watchdog answers it
// and the test fails.
TEST(WebKitDialog, ClosingTheWindowEndsTheMessageADialogShowsAboveIt) {
  if (std::getenv(CHILD_FLAG) == nullptr) {
    return run_display_child("WebKitDialog.ClosingTheWindowEndsTheMessageADialogShowsAboveIt");
  }
  std::unique_ptr<WebKitHost> host;
  try {
    host = WebKitHost::create();
  } catch (const api::ComponentMissing& e) {
    GTEST_SKIP() << e.what();
  }
  qv::testing::TempDir folder;
  const std::filesystem::path existing = folder.path() / "informe.pdf";
  qv::testing::write_file(existing, "kept");
  SmokeApi bridge;
  std::string url = "file://" + qv::testing::fixture_dir() + "/shell/smoke.html";
  bridge.window = host->create_window({.title = "replace", .url = url}, bridge);
  struct Watch {
    api::BrowserWindow* window;
    std::string message;    // what the message above the dialog said
    bool watchdog = false;  // the message had to be answered here
  } watch{bridge.window.get()};
  std::optional<std::optional<std::string>> answer;
  std::jthread caller;
  bridge.window->loaded_event()->add_handler([&] {
    caller = std::jthread(
        [&] { answer = bridge.window->save_dialog("informe.pdf", {}, folder.path().string()); });
    // Save is pressed until the dialog asks whether to replace the file; then the window closes.
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* seen = static_cast<Watch*>(data);
          seen->message = message_dialog_text();
          if (!seen->message.empty()) {
            seen->window->destroy();
            return G_SOURCE_REMOVE;
          }
          for (GtkWidget* dialog : file_dialogs_shown()) {
            gtk_button_clicked(GTK_BUTTON(
                gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
          }
          return G_SOURCE_CONTINUE;
        },
        &watch);
  });
  g_timeout_add_seconds(
      60,
      [](gpointer data) -> gboolean {
        auto* seen = static_cast<Watch*>(data);
        seen->watchdog = true;
        GList* windows = gtk_window_list_toplevels();
        for (GList* item = windows; item != nullptr; item = item->next) {
          if (GTK_IS_MESSAGE_DIALOG(item->data)) {
            gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
          }
        }
        g_list_free(windows);
        seen->window->destroy();
        return G_SOURCE_REMOVE;
      },
      &watch);
  host->run(false);
  caller = {};
  while (g_source_remove_by_user_data(&watch)) {
  }
  EXPECT_NE(watch.message.find("informe.pdf"), std::string::npos) << watch.message;
  EXPECT_FALSE(watch.watchdog);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);
  EXPECT_EQ(qv::testing::read_file(existing), "kept");
  EXPECT_TRUE(message_dialog_text().empty());
}

// What stopped the start shows in an error dialog with its text, and an end signal closes it as
// the user would.
TEST(FailureDialog, ShowsTheTextAndClosesAtSigterm) {
  if (std::getenv(CHILD_FLAG) == nullptr) return run_display_child("FailureDialog.*");
  std::unique_ptr<WebKitHost> host;
  try {
    host = WebKitHost::create();
  } catch (const api::ComponentMissing& e) {
    GTEST_SKIP() << e.what();
  }
  std::string seen;
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* text = static_cast<std::string*>(data);
        *text = message_dialog_text();
        if (text->empty()) return G_SOURCE_CONTINUE;
        ::kill(::getpid(), SIGTERM);
        return G_SOURCE_REMOVE;
      },
      &seen);
  show_failure("Quorvanta Divuvaz cannot start", "/data/invoices.db: not this program's database.");
  EXPECT_EQ(seen,
            "Quorvanta Divuvaz cannot start\n/data/invoices.db: not this program's database.");
  EXPECT_TRUE(message_dialog_text().empty());
}

}  // namespace
}  // namespace qv::window
