/*
 * Decides whether the application may start and for which user, and runs the login window when
 * someone has to sign in. check_access_gate opens the settings, then the store, and then chooses
 * between starting at once and calling the login runner it was given. run_login_window builds a
 * browser host and a LoginApi, blocks in the host's event loop and reads the outcome from the
 * LoginApi after the host is gone. Both answer with a GateResult, in which passed with a null user
 * has a meaning of its own, so the two fields must be read together.
 */
#include "shell/access_gate.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "api/login_api.h"
#include "config/secure_config.h"
#include "services/store/storage_service.h"
#include "services/users/user_service.h"
#include "shell/diagnostics.h"
#include "shell/end_signals.h"
#include "shell/page_address.h"
#include "utils/pyconv.h"

namespace qv::shell {
namespace {

// Called without a user, it yields a JSON null rather than an empty pointer, so session_user can
// be dereferenced in either kind of result.
GateResult pass(json user = nullptr) {
  return {true, std::make_shared<const json>(std::move(user))};
}
GateResult refuse() { return {false, std::make_shared<const json>(nullptr)}; }

}  // namespace

GateResult check_access_gate(bool dev_mode, const LoginWindowRunner& run_login_window) {
  std::unique_ptr<config::SecureConfig> settings;
  try {
    settings = std::make_unique<config::SecureConfig>();
  } catch (const std::exception& e) {
    diag(std::string("_check_access_gate import failed: ") + e.what());
    entry_logger()->error("Access gate unavailable — booting without it: {}", e.what());
    return pass();
  }
  std::unique_ptr<services::StorageService> store;
  int64_t accounts = 0;
  // The accounts are counted after the migration, so the count reflects whatever it leaves in the
  // table. Both steps share this block, and an error in either keeps the gate shut.
  try {
    store = std::make_unique<services::StorageService>();
    services::UserService(*store, settings.get()).migrate_legacy_entry_password();
    accounts = store->count_users_checked();
  } catch (const std::exception& e) {
    // An unreadable user table may hold accounts: never boot past it.
    diag(std::string("_check_access_gate: the user table cannot be read: ") + e.what());
    entry_logger()->error("Access gate cannot read the user table — not starting: {}", e.what());
    GateResult shut = refuse();
    shut.failure = failure_from_error(services::StorageService::resolve_db_path(), e);
    return shut;
  }
  try {
    services::UserService users(*store, settings.get());
    if (accounts == 0) {
      diag("access gate: no users defined → boot");
      return pass();
    }
    // A null answer means that no single user can be taken without asking, and control goes on to
    // the login window.
    json single = users.single_passwordless_user();
    if (!single.is_null()) {
      diag("access gate: single password-less user '" + utils::to_str(single["username"]) +
           "' → boot");
      return pass(std::move(single));
    }
    diag("access gate: users defined → open login window");
    return run_login_window(dev_mode);
  } catch (const std::exception& e) {
    diag("_check_access_gate crashed — booting without gate");
    entry_logger()->error("Access gate error — booting without it: {}", e.what());
    return pass();
  }
}

GateResult run_login_window(bool dev_mode, const HostLoader& load_host,
                            const std::vector<std::filesystem::path>& bundle_folders) {
  diag("_run_login_window: entered");
  // Declared first so that it goes last: the host's worker threads finish every call into it.
  std::unique_ptr<api::LoginApi> login;
  std::unique_ptr<api::WindowHost> host;
  try {
    host = load_host();
  } catch (const api::ComponentMissing& e) {
    diag(std::string("_run_login_window: window component failed to load: ") + e.what());
    entry_logger()->error(
        "The browser window component is not available; the login window "
        "cannot open: {}",
        e.what());
    return refuse();
  }
  // The LoginApi holds a plain pointer to the host, so the host has to exist first.
  login = std::make_unique<api::LoginApi>(host.get());
  std::optional<std::string> ended_by;
  std::string url;
  try {
    url = resolve_bundle_url(dev_mode, LOGIN_PAGE, bundle_folders);
  } catch (const BundleNotFound& e) {
    diag(std::string("_run_login_window: login URL resolve failed: ") + e.what());
    entry_logger()->error("Login bundle not built — failing closed: {}", e.what());
    return refuse();
  }
  diag("_run_login_window: url=" + url);
  try {
    host->create_window({.title = "Quorvanta \u2014 Login",
                         .url = url,
                         .width = 460,
                         .height = 600,
                         .min_width = 440,
                         .min_height = 520,
                         .resizable = false,
                         .on_top = true},
                        *login);
    diag("_run_login_window: window created");
    // The handler refers to local variables and is in force only until the end of this block,
    // which covers the event loop. Destroying the windows lets the loop return normally, so a
    // signal takes the same path as a user closing the window. The name is built from the
    // abbreviation: "TERM" becomes "SIGTERM".
    const EndSignals end_signals([&host, &ended_by](int signal) {
      ended_by = std::string("SIG") + ::sigabbrev_np(signal);
      diag(*ended_by + " received — closing the login window");
      entry_logger()->info("{} received: closing the login window", *ended_by);
      for (const auto& window : host->windows()) window->destroy();
    });
    host->run(dev_mode);
    diag("_run_login_window: event loop returned");
  } catch (const std::exception& e) {
    diag(std::string("_run_login_window: login window crashed: ") + e.what());
    entry_logger()->error("Login window failed: {}", e.what());
    return refuse();
  }
  // Destroying the host first waits for its worker threads, so the login result read next can no
  // longer change.
  host.reset();
  auto result = login->login_result();
  json user = login->session_user();
  diag(std::string("_run_login_window: login_result=") +
       (result ? (*result ? "True" : "False") : "None") +
       " user=" + (user.is_null() ? "None" : "'" + utils::to_str(user["username"]) + "'"));
  // Both conditions are needed. The result may be unset when the window was closed without an
  // attempt, and passing on a null user would grant the implicit administrator's session.
  if (result.value_or(false) && !user.is_null()) return pass(std::move(user));
  GateResult shut = refuse();
  // The signal is reported only with a refusal; a login that had already succeeded still passes.
  shut.ended_by = ended_by;
  return shut;
}

}  // namespace qv::shell
