/*
 * Builds the bridge between the page and the program's services, then answers page calls through
 * one method table. The constructor goes in dependency order: settings first, then the shared
 * store, the services over it, the hooks between them, and last the lifecycle steps and the method
 * bodies. Start-up work waits until bind_emitter runs the start steps; shutdown runs the stop
 * steps, once. The language, the date style and the emitter are shared between threads under
 * mutex_, while the session user is swapped as a whole record.
 */
#include "api/app_api.h"

#include <array>
#include <nlohmann/json.hpp>

#include "api/bridge_values.h"
#include "config/languages.h"
#include "config/secure_config.h"
#include "config/verifactu_config.h"
#include "mcp_server/mcp_controller.h"
#include "models/system_info.h"
#include "services/accounting/accounting_export_service.h"
#include "services/aeat/background_service.h"
#include "services/backups/backup_service.h"
#include "services/catalogue/price_list_service.h"
#include "services/catalogue/purchases_service.h"
#include "services/catalogue/stock_service.h"
#include "services/doc_locale/doc_locale.h"
#include "services/event_log/event_log_service.h"
#include "services/event_log/event_summary_scheduler.h"
#include "services/fx/fx_rate_scheduler.h"
#include "services/fx/fx_rate_service.h"
#include "services/hub/hub_sync_service.h"
#include "services/issuing/invoice_service.h"
#include "services/ledger/ledger_report_service.h"
#include "services/ledger/ledger_service.h"
#include "services/received/spending_import_service.h"
#include "services/received/spending_service.h"
#include "services/recurring/recurring_spending_service.h"
#include "services/reports/report_export_service.h"
#include "services/reports/report_pdf_service.h"
#include "services/reports/reports_service.h"
#include "services/store/storage_service.h"
#include "services/users/user_service.h"
#include "services/verifactu/hash_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The shell, session, users, dashboard and queue members.
// clang-format off
constexpr std::array<MethodRow, 43> SHELL_ROWS = {{
    {"bind_emitter", "emitter: EventEmitter", "nothing", Guard::none()},
    {"shutdown", "", "nothing", Guard::none()},
    {"verify_integrity_chains", "", "object", Guard::none()},
    {"quit_app", "", "object", Guard::none()},
    {"get_app_info", "", "object", Guard::none()},
    {"get_translations", R"(lang: text = "")", "object of text", Guard::none()},
    {"get_responsible_declaration", R"(lang: text = "")", "object", Guard::none()},
    {"set_language", "lang: text", "object", Guard::none()},
    {"set_default_language", "lang: text", "object", Guard::none()},
    {"set_theme", "theme: text", "object", Guard::none()},
    {"get_date_style", "", "object", Guard::none()},
    {"set_date_style", "style: text", "object", Guard("settings_admin")},
    {"get_invoice_template", "", "object", Guard::none()},
    {"set_invoice_template", "template: text", "object", Guard("settings_admin")},
    {"get_session_user", "", "object", Guard::none()},
    {"get_access_status", "", "object", Guard::none()},
    {"list_users", "", "object", Guard("users_manage")},
    {"create_user", "payload: object", "object", Guard("users_manage")},
    {"update_user", "user_id: int, payload: object", "object", Guard("users_manage")},
    {"set_user_password", "user_id: int, new_password: text", "object", Guard("users_manage")},
    {"delete_user", "user_id: int", "object", Guard("users_manage")},
    {"change_my_password", "current_password: text, new_password: text", "object", Guard::none()},
    {"get_login_users", "", "object", Guard::none()},
    {"switch_user", "user_id: int, password: text", "object", Guard::none()},
    {"get_dashboard_stats", "year: int or null = null, month: int or null = null, quarter: int or null = null, store_id: text or null = null", "object", Guard::none()},
    {"get_dashboard_charts", "period: text or null = null, store_id: text or null = null", "object", Guard::none()},
    {"get_queue_status", "", "object", Guard::none()},
    {"trigger_queue_now", "", "object", Guard("queue_control")},
    {"toggle_background_service", "", "object", Guard("queue_control")},
    {"open_external_url", "url: text", "object", Guard::none()},
    {"get_app_update_info", "", "object", Guard::none()},
    {"dismiss_app_update", R"(version: text = "")", "object", Guard::none()},
    {"get_welcome_tour_status", "", "object", Guard::none()},
    {"set_welcome_tour_dismissed", "dismissed: bool = true", "object", Guard::none()},
    {"get_whats_new_status", "", "object", Guard::none()},
    {"set_whats_new_seen", "", "object", Guard::none()},
    {"get_coachmarks_status", "", "object", Guard::none()},
    {"mark_coachmarks_seen", "view_id: text, disabled: bool = false", "object", Guard::none()},
    {"set_coachmarks_disabled", "disabled: bool", "object", Guard::none()},
    {"reset_coachmarks", "", "object", Guard::none()},
    {"open_app_update_url", "url: text", "object", Guard::none()},
    {"save_text_file", R"(content: text, default_filename: text = "")", "object", Guard::none()},
    {"read_file_base64", "path: text", "object", Guard("invoices_view")},  // the bridge core's view guard
}};
// clang-format on

}  // namespace

// The span points into a constant array with static storage, so callers may keep it for the life
// of the program.
std::span<const MethodRow> shell_rows() { return SHELL_ROWS; }

// The line must be a JSON object, because value() throws on any other type. For example "s2
// exempt" has its first space at index 2, so the cut leaves "s2" and the answer is "S2". Without a
// space, find gives npos and the whole text is kept.
std::string operation_type(const json& line) {
  json value = line.value("operation_type", json());
  std::string text = utils::truthy(value) ? utils::to_str(value) : "S1";
  return utils::upper(utils::strip(text.substr(0, text.find(' '))));
}

// A failure outside the try blocks leaves the constructor, so the program gets no half-built
// bridge; the steps inside them are logged and skipped. The permission callback captures this but
// runs only on calls, which is why it may be set before the services exist.
AppApi::AppApi(const json& session_user, WindowHost* window_host)
    : window_host_(window_host), methods_(app_api_registry(), [this](std::string_view permission) {
        return permission_denied(permission);
      }) {
  // Comes first because the language, the date style and the user service all read from it.
  secure_config_ = std::make_unique<config::SecureConfig>();
  current_lang_ = config::normalize_language(secure_config_->get("language"));
  date_style_ = saved_date_style();
  // The source is process-wide and captures this, so the destructor has to clear it. It asks
  // date_style() each time, so a changed style is seen without installing the hook again.
  services::doc_locale::set_date_style_source([this] { return date_style(); });
  // One store is shared by the services below; a second one would not share its state with them.
  storage_service_ = std::make_shared<services::StorageService>();
  price_list_service_ = std::make_unique<services::PriceListService>(storage_service_);
  wire_chain_services();
  user_service_ = std::make_unique<services::UserService>(*storage_service_, secure_config_.get());
  // A failed migration must not keep the user out of the program, so it is only logged and
  // construction goes on.
  try {
    user_service_->migrate_legacy_entry_password();
  } catch (const std::exception& e) {
    logger()->error("legacy entry-password migration failed: {}", e.what());
  }
  try {
    keep_settings_paths_relative();
  } catch (const std::exception& e) {
    logger()->error("The settings' paths stay as they were: {}", e.what());
  }
  // Only the public form of the user record is kept. Readers hold a shared pointer to a constant
  // record, so a later user switch replaces the pointer and never changes a record in use.
  session_user_.store(std::make_shared<const json>(services::public_user(session_user)));
  // Every VERI*FACTU configuration key must be present: a missing one fails here.
  (void)system_info();
  // Has to run before the check of invoice_service_ below, which is where the stock step is
  // attached.
  wire_services();
  purchases_service_ = std::make_unique<services::PurchasesService>(storage_service_);
  // Takes the purchases service's database, so that service must be built first.
  accounting_export_service_ =
      std::make_unique<services::AccountingExportService>(purchases_service_->db());
  stock_service_ = std::make_shared<services::StockService>(storage_service_);
  // Without an issuing service there is nothing to attach the stock step to, and pending invoices
  // are left alone.
  if (invoice_service_) {
    invoice_service_->set_stock_service(
        [stock = stock_service_](const models::Invoice& invoice, const std::string& source_id) {
          // The callback holds its own shared pointer to the stock service, so the service lives
          // as long as the issuing service may call it.
          stock->apply_invoice(invoice, source_id);
        });
    stock_service_->finish_pending_invoices();
  }
  wire_collection_services();
  wire_bank_services();
  recurring_spending_service_ =
      std::make_unique<services::RecurringSpendingService>(storage_service_);
  wire_stripe_links();
  wire_sales_services();
  wire_stripe_poller();
  report_services_ = {std::make_shared<services::StoreReportsService>(storage_service_),
                      std::make_shared<services::HtmlReportPDFService>(),
                      std::make_shared<services::SpreadsheetReportExportService>()};
  // Backups are optional: on failure backup_service_ stays null and the rest of the bridge still
  // starts.
  try {
    backup_service_ = services::BackupService::from_settings(storage_service_->db_path());
  } catch (const std::exception& e) {
    logger()->error("Backup service init failed (non-fatal): {}", e.what());
  }
  // A placeholder until the shell binds the real one. emit() uses the pointer without a null
  // check, so emitter_ must hold an object from here on.
  emitter_ = std::make_shared<EventEmitter>();
  try_init_hub_service();
  try_init_database_manager();
  build_lifecycle_steps();
  // Runs last, when it is settled which services exist, since some groups get their bodies only if
  // their service is there.
  register_methods();
}

AppApi::~AppApi() {
  mcp_controller_.reset();
  unwire_services();
  // Left in place, this hook would call date_style() on a destroyed bridge.
  services::doc_locale::set_date_style_source(nullptr);
}

json AppApi::call(const std::string& method, const json& args) {
  return methods_.call(method, args);
}

json AppApi::call_named(const std::string& method, const json& args) {
  return methods_.call_named(method, args);
}

void AppApi::register_methods() {
  register_session_methods();
  register_user_methods();
  register_preference_methods();
  register_file_methods();
  register_onboarding_methods();
  register_lifecycle_methods();
  register_signing_methods();
  register_verifactu_mode_methods();
  register_issuing_methods();
  register_invoice_batch_methods();
  register_invoice_template_methods();
  register_invoice_record_methods();
  register_invoice_detail_methods();
  register_invoice_upkeep_methods();
  register_record_export_methods();
  register_event_log_methods();
  register_recurring_methods();
  register_issuer_profile_methods();
  register_master_data_methods();
  register_allergen_sheet_methods();
  register_dashboard_methods();
  register_stripe_key_methods();
  register_issuer_option_methods();
  register_credential_settings_methods();
  register_database_methods();
  register_seed_methods();
  register_relaunch_methods();
  register_hub_settings_methods();
  register_collection_methods();
  register_purchasing_and_ledger_methods();
  register_sales_document_methods();
  register_budget_conversion_and_note_methods();
  register_finance_methods();
  register_backup_methods();
  register_mcp_methods();
}

// Accepts only an exact, case-sensitive match with DATE_STYLES: "dd/mm/yyyy" is returned, while
// "DD/MM/YYYY", a value that is not text and a failed read all give "".
std::string AppApi::saved_date_style() const {
  try {
    json value = secure_config_->get(std::string(DATE_STYLE_KEY), "");
    if (!value.is_string()) return "";
    const auto& text = value.get_ref<const std::string&>();
    for (auto style : DATE_STYLES) {
      if (style == text) return text;
    }
  } catch (const std::exception& e) {
    logger()->error("Reading {} failed: {}", DATE_STYLE_KEY, e.what());
  }
  return "";
}

std::string AppApi::current_lang() const {
  std::lock_guard lock(mutex_);
  return current_lang_;
}

// The date style source calls this too, so no code may format dates through that source while
// holding mutex_, which is not recursive.
std::string AppApi::date_style() const {
  std::lock_guard lock(mutex_);
  return date_style_;
}

// Configuration errors reach the caller because the configuration is read outside the try block;
// only the issuer count has a fallback.
models::SystemInfo AppApi::system_info() const {
  const config::VerifactuConfig& configured = config::get_verifactu_config();
  int64_t issuers = 1;
  try {
    issuers = storage_service_->get_issuer_count();
  } catch (const std::exception&) {
    // A count that cannot be read is taken as one issuer.
  }
  config::SystemUsageFlags flags = config::system_usage_flags(issuers);
  models::SystemInfo info;
  info.producer_name = configured.producer_name;
  info.producer_nif = configured.producer_nif;
  info.system_name = configured.system_name;
  info.system_id = configured.system_id;
  info.version = configured.version;
  info.installation_number = configured.installation_number;
  info.verifactu_only = flags.verifactu_only;
  info.other_use = flags.other_use;
  info.multi_ot = flags.multi_ot;
  info.indicador_multiples_ot = flags.indicador_multiples_ot;
  return info;
}

// The pointer is copied under the lock and used outside it. A receiver can therefore call back
// into the bridge without deadlock, and the emitter survives the call even if bind_emitter
// replaces it meanwhile.
void AppApi::emit(const std::string& channel, const json& payload) {
  std::shared_ptr<EventEmitter> emitter;
  {
    std::lock_guard lock(mutex_);
    emitter = emitter_;
  }
  emitter->emit(channel, payload);
}

// The hub counts as on only when it is enabled and the role is exactly "store" or "manager".
// Enabled with the role "Store" still gives "off".
std::string AppApi::hub_role() const {
  json settings = secure_config_->get_hub_settings();
  if (!utils::truthy(settings.value("enabled", json()))) return "off";
  json role = settings.value("role", json());
  if (role == "store" || role == "manager") return role.get<std::string>();
  return "off";
}

std::string AppApi::hub_store_code() const {
  if (hub_role() == "off") return "";
  json code = secure_config_->get_hub_settings().value("store_code", json());
  return code.is_string() ? utils::upper(code.get<std::string>()) : "";
}

// Gives a refusal only on a store installation. Callers return it as their answer when present and
// carry on when it is empty, as it is for a manager or with the hub off.
std::optional<json> AppApi::hub_managed() const {
  if (hub_role() == "store") return json{{"ok", false}, {"reason", "hub_managed"}};
  return std::nullopt;
}

// --- lifecycle ---

void AppApi::bind_emitter(std::shared_ptr<EventEmitter> emitter) {
  {
    // The new emitter is in place before the first start step, so events from those steps reach
    // it. The lock is released before they run, because a step that emits takes it again.
    std::lock_guard lock(mutex_);
    emitter_ = std::move(emitter);
  }
  // A step that throws is logged and the next one still runs. Nothing here prevents a second run,
  // so a second bind would run the start steps again.
  for (const auto& step : start_steps_) {
    try {
      step.run();
    } catch (const std::exception& e) {
      logger()->error("{}: {}", step.failure_message, e.what());
    }
  }
}

void AppApi::shutdown() {
  // The atomic exchange lets exactly one caller through, even when two threads arrive together.
  // The other returns at once, possibly before the stop steps have finished.
  if (shut_down_.exchange(true)) return;
  stopping_.request_stop();
  // The agent server goes before the stop steps, so that its running actions do not meet services
  // already stopped.
  shutdown_mcp();
  release_spending_issuer_hook();
  for (const auto& step : stop_steps_) {
    try {
      step.run();
    } catch (const std::exception& e) {
      logger()->error("{}: {}", step.failure_message, e.what());
    }
  }
}

// A failed shutdown is logged and the windows are closed anyway, since otherwise the program would
// stay open. The answer speaks only of the closing: ok can be true after a shutdown error.
json AppApi::quit_app() {
  try {
    shutdown();
  } catch (const std::exception& e) {
    logger()->error("shutdown during quit_app failed: {}", e.what());
  }
  try {
    // Failures of single windows are caught inside close_windows, so the catch below is mainly for
    // a host that cannot list its windows.
    close_windows("quit_app");
    return {{"ok", true}};
  } catch (const std::exception& e) {
    logger()->error("quit_app failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

void AppApi::close_windows(std::string_view occasion) {
  // Works on its own list of shared pointers, so a window that leaves the host while being
  // destroyed neither upsets the loop nor disappears under it. Without a host the list stays empty
  // and nothing happens.
  std::vector<std::shared_ptr<BrowserWindow>> windows;
  if (window_host_ != nullptr) windows = window_host_->windows();
  for (const auto& window : windows) {
    try {
      window->destroy();
    } catch (const std::exception& e) {
      logger()->error("window destroy failed during {}: {}", occasion, e.what());
    }
  }
}

void AppApi::register_lifecycle_methods() {
  methods_.add({.name = "verify_integrity_chains"},
               [this](const Args&) { return verify_integrity_chains(); });
  methods_.add({.name = "quit_app"}, [this](const Args&) { return quit_app(); });
  // Returns null because shutdown has no result, as its row in the method list declares.
  methods_.add({.name = "shutdown"}, [this](const Args&) {
    shutdown();
    return json();
  });
}

}  // namespace qv::api
