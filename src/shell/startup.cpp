#include "shell/startup.h"

#include <pthread.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <glib.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "api/app_api.h"
#include "config/app_data.h"
#include "config/instance_notice.h"
#include "config/secure_config.h"
#include "config/version.h"
#include "services/event_log/event_log_service.h"
#include "services/store/storage_service.h"
#include "shell/command_line.h"
#include "shell/diagnostics.h"
#include "shell/end_signals.h"
#include "shell/page_address.h"
#include "utils/atomic_file.h"
#include "utils/lock_identity.h"

namespace qv::shell {
namespace {

namespace si = utils::single_instance;

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

int run_mode(const char* name, const std::function<int(const std::vector<std::string>&)>& entry,
             const std::vector<std::string>& args) {
  if (entry) return entry(args);
  std::fprintf(stderr, "The %s is not available in this build of Quorvanta Divuvaz.\n", name);
  entry_logger()->error("{} requested but not available in this build", name);
  return EXIT_NOT_STARTED;
}

bool claim_single_instance(const std::vector<std::string>& args, const Platform& platform) {
  bool relaunch = si::is_relaunch(args);
  auto data_dir = config::get_app_data_dir();
  if (si::acquire(data_dir, relaunch ? si::RELAUNCH_WAIT_MS : 0)) return true;
  diag(std::string("another instance is running (relaunch=") + (relaunch ? "True" : "False") +
       ") — exiting");
  if (!si::focus_existing(data_dir)) {
    si::Notice notice = si::already_running_notice(config::already_running_notice_source());
    si::notify_already_running(notice.title, notice.body, platform.show_notice);
  }
  return false;
}

// The temporary files of the program and of the programs it starts (the browser's and
// LibreOffice's profiles, import staging) go to the application data folder's own "tmp", so
// no instance writes into a folder other instances or users share; the same for the window's
// shader cache.
void keep_temporary_files_private() {
  try {
    const std::filesystem::path tmp = config::get_app_data_dir() / "tmp";
    utils::create_private_directories(tmp);
    if (::setenv("TMPDIR", tmp.c_str(), 1) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot set TMPDIR");
    }
  } catch (const std::exception& e) {
    entry_logger()->warn("Temporary files stay in the system's temporary folder: {}", e.what());
  }
  // The graphics driver of the window's web process keeps its shader cache with the window's
  // other caches, not in the user's cache folder (unless the user chose a folder for it).
  try {
    const std::filesystem::path shaders = config::get_app_data_dir() / "webkit" / "cache" / "mesa";
    if (::setenv("MESA_SHADER_CACHE_DIR", shaders.c_str(), 0) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot set MESA_SHADER_CACHE_DIR");
    }
  } catch (const std::exception& e) {
    entry_logger()->warn("The shader cache stays in the user's cache folder: {}", e.what());
  }
}

void run_startup_event_hooks(api::AppApi& bridge) {
  try {
    services::EventLogService* event_log = bridge.event_log_service();
    if (event_log == nullptr) throw std::runtime_error("the event log service is not available");
    event_log->on_app_startup();
  } catch (const std::exception& e) {
    entry_logger()->error("event_log_service.on_app_startup failed (non-fatal): {}", e.what());
  }
  try {
    bridge.verify_integrity_chains();
  } catch (const std::exception& e) {
    entry_logger()->error("verify_integrity_chains failed (non-fatal): {}", e.what());
  }
  // Never throws: each failure is logged.
  if (const int rendered = bridge.render_missing_documents(); rendered > 0) {
    diag("documents of " + std::to_string(rendered) + " records rendered again");
  }
}

// The refusal of a lock or companion file that is no regular file of this user.
StartFailure refusal_of(const utils::UnusableLockFile& unusable) {
  return {unusable.path.string(), unusable.why.cause, unusable.why.advice};
}

// Says what stopped the start on standard error, in the log and the trail, and where the user
// sees it.
int refuse_start(const StartFailure& failure, const Platform& platform) {
  const std::string text = failure_text(failure);
  std::fprintf(stderr, "Quorvanta Divuvaz cannot start: %s\n", text.c_str());
  entry_logger()->error("not starting: {}", text);
  diag("start refused: " + text);
  if (platform.show_failure) platform.show_failure("Quorvanta Divuvaz cannot start", text);
  return EXIT_NOT_STARTED;
}

// quick_check of a database too large to check before the window: damage found is shown on the
// main loop while the program goes on.
void check_large_store_later(const std::filesystem::path& db_path, const Platform& platform,
                             std::stop_token stop) {
  const std::optional<StartFailure> damage = check_store_damage(db_path, stop);
  if (!damage) {
    entry_logger()->info("quick_check of {}: {}", db_path.string(),
                         stop.stop_requested() ? "stopped by the shutdown" : "ok");
    return;
  }
  const std::string text = failure_text(*damage);
  entry_logger()->error("quick_check found damage: {}", text);
  diag("quick_check found damage: " + text);
  if (!platform.show_failure) return;
  auto* show = new std::function<void()>(
      [show_failure = platform.show_failure, text] { show_failure("Quorvanta Divuvaz", text); });
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      show, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

int run_desktop(const std::vector<std::string>& args, const Platform& platform, bool dev_mode) {
  diag(std::string("dev_mode=") + (dev_mode ? "True" : "False"));
  try {
    if (!claim_single_instance(args, platform)) return EXIT_OK;
  } catch (const utils::UnusableLockFile& unusable) {
    return refuse_start(refusal_of(unusable), platform);
  }

  // From here each end signal ends the program in order, whichever window shows: the login
  // window and the failure dialog close on their own watches, the main window through `closing`.
  // A signal that comes while no loop runs waits for the next loop.
  std::optional<std::string> ended_by;
  std::function<void(const std::string&)> closing;  // main loop thread only
  const EndSignals end_signals([&](int signal) {
    ended_by = std::string("SIG") + ::sigabbrev_np(signal);
    if (closing) closing(*ended_by);
  });

  const std::filesystem::path db_path = services::StorageService::resolve_db_path();
  // Before anything opens or locks them: a lock that is no file would lock nothing, or wait.
  if (const std::optional<StartFailure> unusable = check_lock_files(db_path)) {
    return refuse_start(*unusable, platform);
  }
  // A restore a killed process left half done is finished first, so the checks look at the
  // store it leaves; one that cannot be finished keeps the store closed.
  if (const std::optional<StartFailure> restore = settle_interrupted_restore(db_path)) {
    return refuse_start(*restore, platform);
  }
  std::unique_ptr<config::SecureConfig> settings;
  try {
    settings = std::make_unique<config::SecureConfig>();
  } catch (const std::exception& e) {
    entry_logger()->error("The settings cannot be read before the start: {}", e.what());
  }
  StoreCheck store_check;
  if (settings) {
    store_check = check_store(db_path, *settings, platform.quick_check_at_start_bytes);
  }
  if (store_check.failure) return refuse_start(*store_check.failure, platform);
  // Before any step of the start writes the settings.
  if (settings) keep_recorded_mode(*settings, db_path);
  if (const std::optional<std::string> conflict =
          settings ? settings_mode_conflict(*settings, db_path) : std::nullopt) {
    entry_logger()->warn("The mode of the store's records holds: {}", *conflict);
    diag("mode of the records kept: " + *conflict);
  }

  // The component is tried before the gate, so that a start without a display ends with its
  // own status whether or not a login would be needed.
  std::unique_ptr<api::WindowHost> host;
  try {
    host = platform.load_window_host();
  } catch (const api::ComponentMissing& e) {
    entry_logger()->error(
        "The browser window component is not available ({}). Start the program in a graphical "
        "session with GTK 3 and WebKitGTK 4.1 installed (libwebkit2gtk-4.1-0).",
        e.what());
    return EXIT_NO_COMPONENT;
  }

  GateResult gate = check_access_gate(dev_mode, [&](bool dev) {
    return run_login_window(dev, platform.load_window_host, platform.bundle_folders);
  });
  if (gate.ended_by) ended_by = gate.ended_by;
  if (!gate.passed) {
    if (gate.failure) return refuse_start(*gate.failure, platform);
    if (ended_by) {
      diag(*ended_by + " ended the program at the login window");
      return EXIT_OK;
    }
    diag("access gate not passed — exiting");
    return EXIT_NOT_STARTED;
  }
  if (settings) mark_prior_use(*settings, db_path);

  api::AppApi bridge(*gate.session_user, host.get());
  bridge.set_relaunch_command("/proc/self/exe", args);
  // A log-out, systemctl or kill ends the program as a closed window does: the loop returns and
  // the shutdown below runs. No loop runs during the shutdown, so a signal then cannot cut it.
  closing = [&bridge](const std::string& name) {
    diag(name + " received — closing the windows");
    entry_logger()->info("{} received: closing the windows", name);
    bridge.close_windows(name);
  };
  std::string url = resolve_bundle_url(dev_mode, INDEX_PAGE, platform.bundle_folders);
  diag("url=" + url);
  diag("creating main window url=" + url);
  auto window =
      host->create_window({.title = "Quorvanta Divuvaz v" + std::string(config::APP_VERSION),
                           .url = url,
                           .width = 1400,
                           .height = 900,
                           .min_width = 1200,
                           .min_height = 700},
                          bridge);
  if (platform.raise_window) {
    si::set_raise_handler([&platform, &host] { return platform.raise_window(*host); });
  }
  bridge.bind_emitter(std::make_shared<api::EventEmitter>(window));
  diag("main window created, bound emitter");
  // A signal that came before the window existed closes it once the loop turns.
  if (ended_by) closing(*ended_by);
  std::jthread startup_events([&bridge] { run_startup_event_hooks(bridge); });
  diag("startup event hooks dispatched to daemon thread");
  std::jthread mcp_start([&bridge] {
    // "quorvanta-mcp-start" cut to the 15 bytes a thread name may have.
    if (const int error = pthread_setname_np(pthread_self(), "quorvanta-mcp-s"); error != 0) {
      entry_logger()->warn("The agent server's start thread keeps its name: {}",
                           std::generic_category().message(error));
    }
    bridge.sync_mcp();
  });
  std::jthread damage_check;
  if (store_check.damage_check_pending) {
    damage_check = std::jthread([&db_path, &platform](std::stop_token stop) {
      check_large_store_later(db_path, platform, stop);
    });
  }

  int status = EXIT_OK;
  diag("calling webview.start() for main window");
  try {
    host->run(dev_mode);
    diag("webview.start() returned cleanly");
  } catch (const std::exception& e) {
    diag(std::string("webview.start() crashed: ") + e.what());
    entry_logger()->error("Main window failed: {}", e.what());
    status = EXIT_WINDOW_FAILED;
  }
  closing = nullptr;
  si::set_raise_handler(nullptr);
  bridge.shutdown();
  startup_events.join();
  mcp_start.join();
  // A long check ends here rather than hold the shutdown.
  damage_check.request_stop();
  if (damage_check.joinable()) damage_check.join();
  // The host's worker threads finish their calls while the bridge still exists.
  host.reset();
  return status;
}

}  // namespace

int run(const std::vector<std::string>& argv, const Platform& platform) {
  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  // The relay is a console program that opens nothing of the program's: no trail either.
  if (has_flag(args, "--mcp-stdio") && !has_flag(args, "--hub")) {
    return run_mode("MCP relay", platform.mcp_stdio_main, args);
  }
  const bool hub = has_flag(args, "--hub");
  if (hub && (has_flag(args, "--help") || has_flag(args, "-h"))) {
    return run_mode("hub server", platform.hub_main, args);
  }
  DesktopOptions options;
  if (!hub) {
    options = read_desktop_options(args);
    switch (options.ask) {
      case DesktopOptions::Ask::help:
        std::fputs(usage_text().c_str(), stdout);
        return EXIT_OK;
      case DesktopOptions::Ask::version:
        std::printf("Quorvanta Divuvaz %s\n", std::string(config::APP_VERSION).c_str());
        return EXIT_OK;
      case DesktopOptions::Ask::usage_error:
        std::fprintf(stderr, "%s\nquorvanta: error: unknown option %s\n", usage_text().c_str(),
                     options.unknown.c_str());
        return EXIT_USAGE;
      case DesktopOptions::Ask::run:
        break;
    }
  }
  start_trail(argv);
  diag("main() entered");
  try {
    const std::filesystem::path folder = config::get_app_data_dir();
    diag("application data folder=" + folder.string());
    entry_logger()->info("Application data folder: {}", folder.string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quorvanta Divuvaz cannot start: %s\n", e.what());
    entry_logger()->error("no application data folder: {}", e.what());
    diag(std::string("no application data folder: ") + e.what());
    if (platform.show_failure && !hub) {
      platform.show_failure("Quorvanta Divuvaz cannot start",
                            std::string(e.what()) +
                                ". Set HOME to an existing folder, or point QUORVANTA_DATA_DIR "
                                "at the folder to use.");
    }
    return EXIT_NOT_STARTED;
  }
  keep_temporary_files_private();
  if (hub) {
    try {
      return run_mode("hub server", platform.hub_main, args);
    } catch (const utils::UnusableLockFile& unusable) {
      // Refused as the desktop's start refuses one; a console program shows no dialog.
      return refuse_start(refusal_of(unusable), Platform{});
    }
  }
  try {
    return run_desktop(args, platform, options.dev);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quorvanta Divuvaz could not start: %s\n", e.what());
    entry_logger()->error("start-up failed: {}", e.what());
    return EXIT_NOT_STARTED;
  }
}

}  // namespace qv::shell
