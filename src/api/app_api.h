// The bridge object: the one object whose methods the page calls by name. Its page-callable
// members are the rows of the method registry; it gives them their bodies and dispatches every
// call through one method table, guard first. It owns the services behind those members, keeps
// the session user and the interface language, and starts and stops the work beside the
// window. A service that cannot start is logged and stays absent; the rows that need it answer
// service_unavailable.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/event_emitter.h"
#include "api/method_table.h"
#include "api/picked_paths.h"
#include "api/window_host.h"
#include "mcp_server/agent_bridge.h"
#include "services/reports/report_services.h"
#include "services/store/row_link.h"
#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::config {
class SecureConfig;
}
namespace qv::models {
struct SystemInfo;
struct Invoice;
}  // namespace qv::models
namespace qv::services {
class StorageService;
class HubSyncService;
class CertificateService;
class SignatureService;
class EmailService;
class ContractService;
class BudgetService;
struct InvoiceIdAnswer;
class SalesNoteService;
class UserService;
class HashService;
class EventXmlBuilder;
class InvoiceService;
class BackgroundService;
class EventLogService;
class EventSummaryScheduler;
class PurchasesService;
class AccountingExportService;
class StockService;
class PriceListService;
class FxRateService;
class FxRateScheduler;
class SpendingService;
class SpendingImportService;
class PaymentService;
class CollectionService;
class ReminderService;
class ReminderScheduler;
class InvoiceStripeService;
class StripeFeeService;
class StripeMandateService;
class StripeDebitService;
class StripeEventPoller;
namespace stripe_service {
struct StripeEndpoint;
}
class LedgerService;
class LedgerReportService;
class ReconciliationService;
class RecurringSpendingService;
class SepaService;
class BackupService;
class DatabaseManager;
}  // namespace qv::services

namespace qv::mcp {
class McpController;
}

namespace qv::api {

inline constexpr std::array<std::string_view, 2> DATE_STYLES = {"dd/mm/yyyy", "mm/dd/yyyy"};
inline constexpr std::string_view DATE_STYLE_KEY = "date_style";
inline constexpr std::string_view DATE_CHANNEL = "dates:changed";
inline constexpr std::array<std::string_view, 4> INVOICE_TEMPLATES = {"default", "modern",
                                                                      "elegant", "compact"};
// The largest file read_file_base64 hands to the page.
inline constexpr std::uintmax_t READ_FILE_LIMIT = 5'242'880;

// The VERI*FACTU operation code of a form line: "S1" when it has none, else the text before
// the first space, trimmed and upper-cased.
std::string operation_type(const json& line);

// {ok: true, facturacion, eventos}: each check's answer, or {ok: false, error, chain} when it
// raised; one check raising never hides the other's verdict. A chain skipped for want of an
// active issuer checked nothing: then ok is false, with reason "no_active_issuer".
json integrity_verdict(const std::function<json()>& facturacion,
                       const std::function<json()>& eventos);

class AppApi : public ScriptInterface, public mcp::AgentBridge {
 public:
  // `session_user`: the access gate's row dictionary, or null for the implicit administrator.
  // `window_host`: the browser component, for closing windows and the native save dialog; may be
  // null. Throws when a service that is not optional cannot be built.
  explicit AppApi(const json& session_user, WindowHost* window_host = nullptr);
  ~AppApi() override;
  AppApi(const AppApi&) = delete;
  AppApi& operator=(const AppApi&) = delete;

  // The page's entry: the named method's answer (see MethodTable::call).
  json call(const std::string& method, const json& args) override;
  // The agent tools' entry: the arguments by name.
  json call_named(const std::string& method, const json& args) override;
  json call_checked(const std::string& method, const json& args, const RecordCheck& check) override;
  const MethodRegistry& registry() const override { return methods_.registry(); }
  // The shutdown has begun.
  bool stopping() const override { return stopping_.stop_requested(); }
  const MethodTable& methods() const { return methods_; }

  // Makes the emitter the bridge's event sink and starts the background work. The shell calls
  // it; a dispatched call gets an argument error.
  void bind_emitter(std::shared_ptr<EventEmitter> emitter);
  // Asks long work in flight to stop at its next step, then stops the background work in
  // order; runs once, a later call does nothing.
  void shutdown();
  // Destroys every open window of the host, so that the window loop returns; a window that
  // fails to close is logged as failing during `occasion` and the others still close.
  void close_windows(std::string_view occasion);
  json verify_integrity_chains();
  // The start's look at the documents of the issued records: each missing one, or one that is
  // not its record's, rendered again (services::InvoiceService::render_missing_documents) until
  // the shutdown asks it to stop; the number of records rendered again, 0 without the issuing
  // service.
  int render_missing_documents() const;

  // The session and the permission guard.
  std::string session_role() const;
  std::optional<int64_t> session_user_id() const;
  // Null when the session may use the key, else the refusal {ok, reason, permission[, role]}.
  json permission_denied(std::string_view permission) const;

  // The computer-system identification of the records issued now: indicador_multiples_ot
  // follows the issuer count at each call.
  models::SystemInfo system_info() const;

  std::string current_lang() const;
  std::string date_style() const;
  config::SecureConfig& secure_config() override { return *secure_config_; }
  services::StorageService& storage_service() { return *storage_service_; }
  services::UserService& user_service() { return *user_service_; }
  EventEmitter& emitter() { return *emitter_; }
  // Who opens web addresses in the desktop's browser (GIO by default).
  void set_url_launcher(std::function<bool(const std::string& uri)> launcher);
  // What relaunch_app starts: the running executable and this run's arguments after the
  // program name ("/proc/self/exe" and none until the shell sets them).
  void set_relaunch_command(std::string executable, std::vector<std::string> arguments);

  // --- the wired services (app_api_services.cpp): null when that service could not start ---
  services::InvoiceService* invoice_service() const { return invoice_service_.get(); }
  services::BackgroundService* background_service() const { return background_service_.get(); }
  services::EventLogService* event_log_service() const { return event_log_service_.get(); }
  services::EventSummaryScheduler* event_summary_scheduler() const {
    return event_summary_scheduler_.get();
  }
  // The machine's local clock of the dashboard and its charts; replaced in tests.
  void set_local_clock(std::function<utils::DateTime()> clock) { local_clock_ = std::move(clock); }

  // --- budget conversion and sales notes (app_api_budget_conversion.cpp, app_api_sales_notes*.cpp)
  // ---
 private:
  // The largest total of a simplified (F2) invoice made from a budget or from delivery notes
  // without the user's confirmation; a total equal to it passes.
  static constexpr double F2_TICKET_LIMIT = 400.0;
  // The conversion and budget-file members, then the delivery-note members and their invoicing.
  void register_budget_conversion_and_note_methods();
  void register_sales_note_methods();
  void register_sales_note_invoicing_methods();
  // {ok: false, reason: "f2_over_limit", limit, total}.
  json f2_over_limit(double total) const;
  json precheck_budget_aeat() const;
  json convert_budget_to_invoice(const Args& args) const;
  // The checks of a conversion before the budget service's own: null when it may run.
  json conversion_refusal(const Args& args) const;
  // The invoice convert_budget_to_invoice would issue for these arguments, or its refusal.
  json conversion_preview(const Args& args) const;
  // The refusal of a conversion of the budget `budget_id`, in the user's language where it has a
  // code of its own or is the billing rule's.
  json conversion_failure(int64_t budget_id, const services::InvoiceIdAnswer& made) const;
  // {ok: true, invoice: the dictionary} of the invoice with the country rules and the
  // equivalence surcharge applied, as the issue applies them.
  json prepared_for_issue(models::Invoice invoice) const;
  // `answer` with the words of the billing rule's refusal in map form (billing_rule::to_json) in
  // the user's language, each record it waits on offered to be sent now
  // (app_api_refusals.cpp).
  json refused_by_rule(json answer, const json& refusal) const;
  // `answer` with the words of the rule's refusal a service's answer carries under "refusal"
  // (which leaves `answer`); a failure that carries none, with the words of its own `reason`.
  // A success, or an answer that has its words already, unchanged.
  json worded(json answer, const json& service_answer) const;
  // worded(answer, answer): what every refusal of an act on invoices, quotes, delivery notes and
  // payments goes through, its `reason` its code and its texts the figures of its words.
  json worded(json answer) const;
  // {ok: false, reason: code} with its words.
  json refused(const std::string& code) const;
  // `answer` with the words of a refusal for good of its own code.
  json refused_as(json answer, const std::string& code, const json& values,
                  const json& records) const;
  // A refusal about the file (or folder) at `path` with its words, every field kept: its
  // `reason` its code (the part before ": " of a reason with a detail), its text naming the file
  // ({path}), the file its record. A success, a cancelled dialog and an answer that has its
  // words already, unchanged.
  json worded_file(json answer, const std::string& path) const;
  // The answer of opening the file `path` inside `root` with the desktop's program: opened,
  // missing_or_failed, or not_opened (the file is there and nothing opened it), each with the
  // path.
  json opened_file(const std::string& path, const std::filesystem::path& root) const;
  json open_budget_pdf(const json& budget_id) const;
  // The delivery-note service; throws std::runtime_error when it did not start.
  services::SalesNoteService& sales_notes() const;
  json open_sales_note_pdf(const json& note_id) const;
  json invoice_sales_notes(const Args& args);
  // f2_over_limit when a simplified invoice of the notes passes the limit unconfirmed, else null.
  json notes_over_limit(const Args& args) const;
  // The invoice invoice_sales_notes would issue for these arguments, or its refusal.
  json notes_invoice_preview(const Args& args) const;

 public:
  // --- backups and spreadsheet import (app_api_backups.cpp, app_api_csv_import.cpp) ---
 private:
  // Both groups: the backup rows, the size check and the spreadsheet import.
  void register_backup_methods();
  void register_csv_import_methods();
  // The database manager of the size check, only while the hub role is off at start.
  void try_init_database_manager();
  // The stored idle minutes: 30 for a missing, zero or empty value; throws for one that is no
  // number.
  static int64_t stored_idle_minutes(const json& settings);
  json get_backup_settings() const;
  json save_backup_settings(const json& payload);
  json set_backup_password(const json& password);
  json force_backup();
  json open_backup_folder() const;
  json check_db_size_after_invoice();
  json import_csv(const json& kind, const json& path);
  // An invoice sheet read, then issued through batch_create_invoices and its guard.
  json import_invoice_sheet(const std::string& path);
  json download_csv_template(const json& kind, const json& target_dir) const;
  std::shared_ptr<services::DatabaseManager> database_manager_;

 public:
  // Builds the backup service again from the settings, its uploads verified by these roots,
  // and starts it as at start. Tests point it at a stand-in before any call.
  void set_backup_ca_bundle(std::string ca_bundle_path);

  // --- agent server members (app_api_mcp_members.cpp) ---
 private:
  void register_mcp_methods();
  // The controller when one was built, else null; builds none.
  mcp::McpController* built_mcp();
  json save_mcp_settings(const json& payload);
  // Approving needs the window user to hold the parked tool's own permission.
  json resolve_mcp_confirmation(const std::string& confirmation_id, bool approved);
  json connect_claude_divuvaz();
  json disconnect_claude_divuvaz();
  // Serialises connect and disconnect, so Claude's entry and the remembered token id agree.
  std::mutex claude_mutex_;

 public:
  // --- invoice upkeep (app_api_invoice_upkeep.cpp, app_api_invoice_xml.cpp) ---
  // (The queue's callbacks live in app_api_services.cpp, the accepted invoice's mail in
  // app_api_invoice_mail.cpp.)
  using QueueStatusCallback = std::function<void(const std::string& status, const json& details)>;
  using QueueAcceptedCallback =
      std::function<void(int64_t id, const std::string& number, const std::string& status)>;
  using QueueFactory = std::function<std::unique_ptr<services::BackgroundService>(
      QueueStatusCallback on_status, QueueAcceptedCallback on_accepted)>;
  // Builds the submission queue anew through `make`, handed the bridge's callbacks; tests point
  // it at a stand-in agency. Before any call.
  void replace_queue(const QueueFactory& make);

 private:
  QueueStatusCallback queue_status_callback();
  QueueAcceptedCallback queue_accepted_callback();
  void register_invoice_upkeep_methods();
  void register_invoice_xml_methods();
  json cancel_invoice(const json& invoice_id, const json& rect_type);
  // Null when the stored invoice may be cancelled, `corrective` set to its corrective type;
  // else the refusal cancel_invoice answers.
  json cancellation_refusal(const json& invoice_id, const json& rect_type,
                            std::string* corrective) const;
  // The rectificative cancel_invoice would issue, or its refusal.
  json rectificative_preview(const json& invoice_id, const json& rect_type) const;
  json annul_invoice(const json& invoice_id);
  // The cancellation record annul_invoice would chain, or its refusal.
  json annulment_preview(const json& invoice_id) const;
  json delete_invoice(const json& invoice_id);
  json correct_rejected_invoice(const json& invoice_id, const json& changes);
  json resend_invoice(const json& invoice_id);
  // The VERI*FACTU mode the record XML members follow: the saved one, "disabled" read as local.
  std::string record_xml_mode() const;
  json generate_invoice_xml(const json& invoice_id);
  json save_invoice_xml(const json& invoice_id, const json& dest_path);
  json get_invoice_xml_folder() const;
  json reveal_path_in_os(const json& path) const;
  // The mail of an invoice the agency accepted (app_api_invoice_mail.cpp): silent without SMTP,
  // an address or a PDF, and for annulment and seed rows; else invoice:emailed with the outcome.
  // Never throws.
  void try_send_invoice_email(int64_t invoice_id);
  // One invoice row's PDF to an address with its payment lines and e-invoice files: (ok,
  // the sender's message).
  std::pair<bool, std::string> mail_invoice(const json& row, const std::string& address,
                                            const std::string& pdf_path);

 public:
  // --- the agent tools' reads of the invoicing road (app_api_issuing.cpp); they write nothing ---
  // The reason codes of the payload's missing or invalid fields, in check order.
  std::vector<std::string> check_invoice_payload(const json& payload) const override;
  // The invoice the payload describes, dated now when it names no date; none when it cannot be
  // built.
  std::optional<models::Invoice> invoice_from_payload(const json& payload) const override;
  // The tax agency's objection to the recipient's foreign identifier, or "".
  std::string recipient_id_error(const json& payload) const override;
  // The issuer a call acts for, never "": every caller that scopes by the issuer (agent tools,
  // numbering, spendings, imports) asks it. No active issuer (none chosen, deleted, or
  // unreadable) raises services::NoActiveIssuer, naming the cause and the way out.
  std::string active_issuer_nif() const override;
  // For the flows that fall back when no issuer is active (a report's default issuer, the tax
  // profile, the mode's commitment): "" when none is chosen or the chosen one is deleted; an
  // unreadable choice still raises.
  std::string active_issuer_nif_or_none() const;
  // The invoice the act would store (app_api_act_previews.cpp).
  json invoice_act_preview(const std::string& method, const json& args) const override;

 private:
  // The settings key of the map that holds a logo file per issuer and invoice series.
  static constexpr std::string_view SERIES_LOGOS_KEY = "series_logos";
  // The settings key of the logo of the documents of no series, the last one chosen.
  static constexpr std::string_view LAST_LOGO_KEY = "last_logo_path";
  // The start's upgrade of the file paths the settings keep (the own signing keys, the
  // certificates, the logos): a place of a data folder made relative to this one
  // (config::to_stored), in one write per group; the number of paths rewritten. Failures are
  // logged.
  int keep_settings_paths_relative();
  // The issuer fields, in this order, that a budget takes from the default issuer.
  static constexpr std::array<std::string_view, 8> BUDGET_ISSUER_FIELDS = {
      "name", "nif", "address", "email", "phone", "postal_code", "town", "province"};

  // One step of starting or stopping the background work.
  struct LifecycleStep {
    std::string failure_message;
    std::function<void()> run;
  };

  void register_methods();
  void register_session_methods();
  void register_user_methods();
  void register_preference_methods();
  void register_file_methods();
  void register_onboarding_methods();
  void register_lifecycle_methods();

  std::string saved_date_style() const;
  void set_session_user(json public_record);
  std::shared_ptr<const json> session_user() const;
  json session_answer() const;
  std::optional<json> hub_managed() const;
  std::string hub_role() const;
  std::string hub_store_code() const;
  std::string default_language() const;
  // Stores a setting; throws std::runtime_error with the settings store's error when the file
  // was not written. A value that could not be written stays in force for this session.
  void save_setting(const std::string& key, const json& value);
  bool language_pending() const;
  void emit(const std::string& channel, const json& payload);
  json set_language(const json& lang);
  json quit_app();
  json save_text_file(const json& content, const json& default_filename);
  json read_file_base64(const json& path) const;
  json open_external_url(const json& url) const;
  std::vector<std::filesystem::path> read_file_allowlist_roots() const;
  // Renders again the documents of the invoice whose stored PDF path is `asked` (or whose HTML
  // twin it names) when either is missing or not the record's own (resolve_invoice_pdf_path);
  // whether its PDF is there now.
  bool render_invoice_documents_of(const std::filesystem::path& asked) const;

  // --- service wiring and the lifecycle steps (app_api_services.cpp, app_api_lifecycle.cpp) ---
  // Steps 7 and 8 of the construction: the fingerprint service and the spending-issuer hook.
  void wire_chain_services();
  // The record-XML service, the issuing service, the queue, the event log and its scheduler.
  void wire_services();
  // The class-level hooks back to none and the services' threads ended, so nothing calls into
  // a bridge that is going away.
  void unwire_services();
  void build_lifecycle_steps();
  std::string find_certificate_path() const;
  void on_background_status_change(const std::string& status, const json& details);
  void on_invoice_accepted(int64_t invoice_id, const std::string& invoice_number,
                           const std::string& status);
  // The issued record runs in an AEAT mode: its environment, else the configured mode.
  bool in_sending_mode(const models::Invoice& invoice) const;
  void on_invoice_emitted(const models::Invoice& invoice);
  // The spending-issuer hook back to none, when it is still this bridge's.
  void release_spending_issuer_hook();

  // --- signing credentials, the VERI*FACTU mode and the issuer profile (app_api_signing.cpp,
  // app_api_verifactu_mode.cpp, app_api_issuer_profile.cpp) ---
  void register_signing_methods();
  void register_verifactu_mode_methods();
  void register_issuer_profile_methods();
  // The active issuer's map, or an empty object when there is none or it cannot be read.
  json signing_issuer() const;
  // {ok, has_cert, cert_path_display, has_visual_signature} of the global certificate slot.
  json get_certificate_status() const;
  // A global certificate that exists and has a password, or any per-issuer slot.
  bool any_certificate_configured() const;
  // Stops the queue in the local mode; starts it in another mode when it holds the global
  // certificate and its password.
  void sync_background_to_mode(const std::string& mode);
  std::string saved_mode() const;
  // Once per installation: a test installation without any certificate moves to the local
  // mode. Answers the mode in force; `saved` is the mode already read, none to read it here.
  std::string migrate_local_default(std::optional<std::string> saved = std::nullopt);
  // The alpha-3 country of an issuer: `given` when not blank, else what is saved for its tax
  // ID; "ESP" when nothing is known.
  std::string issuer_country(const std::string& nif, const json& given = nullptr) const;
  json get_verifactu_mode();
  json read_verifactu_mode();
  json get_issuer_profile() const;

  // --- shared steps of the file-writing and report members (app_api_report_targets.cpp,
  // app_api_series_logos.cpp) ---
  // Where a generated file goes; no path means nothing is written and refusal() is the answer.
  struct SaveTarget {
    std::optional<std::string> path;
    bool not_allowed = false;  // the caller's path lies outside the reports folder
    json refusal() const;      // {ok: false, reason: "not_allowed"} or {ok: false, cancelled: true}
  };
  // The first window of the window component, or null when none is open.
  std::shared_ptr<BrowserWindow> main_window() const;
  // `dest_path` when not empty (it must lie inside the reports folder), else the path chosen in
  // the main window's save dialog opened in the reports folder; none when the user cancels, no
  // window is open or the dialog fails.
  SaveTarget resolve_save_path(const std::string& dest_path, const std::string& default_name,
                               const std::vector<FileFilter>& file_types) const;
  // The issuer record a report is about: the stored issuer of the given tax ID (exact match;
  // {nif, name: ""} when none is stored), else the active issuer's, else an empty object when no
  // issuer is stored. Stored issuers but none active raises services::NoActiveIssuer.
  json resolve_report_issuer(const std::string& issuer_nif = "") const;
  // {nif (trimmed, upper case), name (trimmed)} of the report issuer chosen for an empty tax ID.
  json accounting_issuer() const;
  // The active issuer's tax ID in key form, "|" and the trimmed series.
  std::string series_logo_key(const std::string& series) const;
  // The logo path of a series: its entry in the series-logo map (empty when it records no
  // logo), else the default logo "last_logo_path", else "".
  std::string logo_for_series(const std::string& series = "") const;

  // --- the open dialogs and the paths they answered (app_api_picked_paths.cpp) ---
  // The window's open dialogs; every path they answer is remembered as picked in this run.
  std::optional<std::string> pick_file(BrowserWindow& window,
                                       const std::vector<FileFilter>& filters,
                                       const std::string& directory = "") const;
  std::vector<std::string> pick_files(BrowserWindow& window, const std::vector<FileFilter>& filters,
                                      const std::string& directory = "") const;
  std::optional<std::string> pick_folder(BrowserWindow& window,
                                         const std::string& directory = "") const;
  void remember_picked(const std::string& path,
                       PickedPaths::Kind kind = PickedPaths::Kind::file) const;
  // Whether a path the page hands back is one a dialog of this run answered (file or folder),
  // or lies in a folder one answered.
  bool was_picked(const std::string& path) const;
  bool picked_folder_holds(const std::string& path) const;

  // --- master data (app_api_master_data.cpp, app_api_customers.cpp, app_api_bank_accounts.cpp,
  // app_api_series_logos.cpp, app_api_numbering.cpp, app_api_products.cpp,
  // app_api_price_lists.cpp, app_api_issuers.cpp, app_api_fiscal_settings.cpp) ---
  void register_master_data_methods();
  void register_customer_methods();
  void register_bank_account_methods();
  void register_series_logo_methods();
  void register_numbering_methods();
  void register_product_methods();
  void register_price_list_methods();
  void register_issuer_methods();
  void register_fiscal_settings_methods();
  json save_customer(const json& payload);
  // The store key a saved customer is kept under (the rename of a keyless customer that gets a
  // tax ID included); "" when that tax ID is already another customer's key.
  std::string customer_store_key(const std::string& nif, const std::string& key,
                                 const std::string& name);
  json set_saved_logo_path(const json& path, const json& series);
  json get_logo_preview(const json& path) const;
  json save_product(const json& payload);
  json bulk_update_products(const json& codes, const json& change, const json& preview);
  json save_issuer(const json& payload);
  json save_issuer_profile(const json& payload);
  // Records a CAMBIO_CONFIG_OT event; a failure is logged and never reaches the caller.
  void record_config_change(const json& detail);

  // --- price lists and the allergen sheet (app_api_price_lists.cpp,
  // app_api_allergen_sheet.cpp) ---
  void register_allergen_sheet_methods();
  // Over the shared store, built with it.
  std::unique_ptr<services::PriceListService> price_list_service_;

  // --- purchases, stock, the ledger and the accounting export (app_api_purchases.cpp,
  // app_api_ledger_books.cpp, app_api_ledger_reports.cpp, app_api_accounting.cpp) ---
  // The purchasing, stock, ledger and accounting-export members; those of a service that did
  // not start keep answering service_unavailable.
  void register_purchasing_and_ledger_methods();
  void register_purchases_methods();
  void register_ledger_book_methods();
  void register_ledger_report_methods();
  void register_accounting_methods();
  // The issuer's stored export settings over the defaults.
  json accounting_config(const std::string& nif) const;
  json export_accounting(const json& fmt, const json& period, const json& dest_path);
  // Null when an admin act may go ahead (no session user, the installation without accounts;
  // or the password authenticates the session user), else {ok: false, reason: "bad_password"}.
  json confirm_admin(const json& password);
  // The answer of `work` made JSON-safe, after the admin confirmation when a password is given
  // (the empty text too). A failure goes on to the dispatcher's one catch-all.
  json purchases_call(const std::function<json()>& work,
                      const std::optional<json>& admin_password = std::nullopt);
  json ledger_call(const std::function<json()>& work,
                   const std::optional<json>& admin_password = std::nullopt);
  json pick_purchase_lines_file();
  // The lines of a supplier's sheet at a path the open dialog answered; "not_allowed" for any
  // other path and for one that is no longer a regular file.
  json import_delivery_note_lines(const json& path);
  // The tax ID of the issuer whose book the ledger members work on ("" without issuers).
  std::string ledger_nif() const;
  // The author of the entries a user causes: display name, else user name, else "".
  std::string ledger_user() const;
  json get_ledger_status() const;
  json activate_ledger(const json& payload);
  json export_ledger_report(const json& report, const json& fmt, const json& params,
                            const json& dest_path);

  // --- issuing from the invoice form (app_api_issuing.cpp) ---
  void register_issuing_methods();
  // The issue road of create_invoice and generate_and_send_invoice; never throws. What `link`
  // writes is committed with the invoice's row (InvoiceService::create_invoice).
  json emit_invoice(const json& payload, bool send_after, const services::RowLink& link = nullptr);
  // Writes the Facturae file of an invoice for the public channel; never throws.
  void generate_facturae_if_needed(const models::Invoice& invoice) const;
  // The row id among the five newest rows of the same issuer, series and number, or null.
  json lookup_recently_saved_invoice_id(const models::Invoice& invoice) const;
  std::string lookup_invoice_hash_short(const json& invoice_id) const;
  // The immediate submission attempt after an issue; never throws.
  json post_emit_submit(const models::Invoice& invoice);
  json create_rectificative(const json& original_invoice_id, const json& rect_type);
  // The refusal {ok: false, reason: "mirrored"} for a row pulled from another store, else null.
  json mirrored_guard(const std::string& table, const json& row_id) const;

  // --- batch issuing and invoice templates (app_api_invoice_batch.cpp,
  // app_api_invoice_templates.cpp) ---
  void register_invoice_batch_methods();
  void register_invoice_template_methods();
  json pick_invoice_csv_file() const;
  json parse_invoice_csv(const json& path) const;
  json batch_create_invoices(const json& rows, const json& send_email, const json& invoice_series);
  json import_invoice_csv(const json& path, const json& send_email, const json& invoice_series);
  // logo_for_series for a series of the given issuer instead of the active one.
  std::string logo_for_series_of(const std::string& issuer_nif, const std::string& series) const;
  // The machine's local time, from the clock set for tests when there is one.
  utils::DateTime local_now() const;
  json list_invoice_templates() const;
  json save_invoice_template(const json& name, const json& payload) const;
  json load_invoice_template(const json& template_id) const;
  json delete_invoice_template(const json& template_id) const;
  json clone_invoice(const json& invoice_id) const;

  // --- Stripe keys and issuer options (app_api_stripe_keys.cpp, app_api_issuer_options.cpp) ---
 public:
  // Where the Stripe key checks send their requests and the roots that verify the server; an
  // empty base is Stripe's own. Tests point it at a stand-in before the first call.
  void set_stripe_endpoint(std::string api_base, std::string ca_bundle_path);

 private:
  void register_stripe_key_methods();
  void register_issuer_option_methods();
  json get_issuer_stripe_keys() const;
  json save_issuer_stripe_key(const json& nif, const json& key);
  json get_tax_profile(const json& country) const;
  json get_issuer_options() const;
  json set_active_issuer(const json& nif);
  // The endpoint set_stripe_endpoint chose (Stripe's own when none).
  services::stripe_service::StripeEndpoint stripe_endpoint() const;
  // Written only by set_stripe_endpoint, before any call.
  std::string stripe_api_base_;
  std::string stripe_ca_bundle_;

  // --- the VERI*FACTU mode's writers (app_api_verifactu_mode.cpp) ---
  json set_local_hide_qr(const json& hide);
  json set_verifactu_mode(const json& mode);
  json write_mode(const std::string& mode, json answer);
  json confirm_verifactu_production_commitment();

  // --- certificates, own keys, mail and alert settings (app_api_certificates.cpp,
  // app_api_own_key.cpp, app_api_mail_settings.cpp, app_api_alerts.cpp) ---
 public:
  // Where test_certificate, test_smtp and the invoice mail reach out; an empty member keeps the
  // program's own (the AEAT's test endpoint, the system's trusted roots, the public-resolver
  // probe). Tests point them at stand-ins before any call.
  struct ConnectionTargets {
    std::string aeat_test_url;
    std::string aeat_ca_bundle;
    std::function<bool(double timeout)> is_online;
    std::string mail_ca_bundle;
  };
  void set_connection_targets(ConnectionTargets targets) {
    connection_targets_ = std::move(targets);
  }

 private:
  // One own-key action for the active issuer: given its trimmed tax ID and its map.
  using OwnKeyAction = std::function<json(const std::string& nif, const json& issuer)>;

  // The four groups below, one file each.
  void register_credential_settings_methods();
  void register_certificate_methods();
  void register_own_key_methods();
  void register_mail_settings_methods();
  void register_alert_methods();
  // Something exists at the path (an empty path never does).
  static bool exists_on_disk(const std::string& path);
  json pick_certificate_file() const;
  json save_certificate_config(const json& path, const json& password);
  json get_issuer_certificates() const;
  json save_issuer_certificate(const json& nif, const json& path, const json& password);
  json delete_issuer_certificate(const json& nif);
  json test_certificate(const json& path, const json& password) const;
  json set_visual_signature(const json& enabled);
  // Drops the queue's certificate facts after a slot changed; a failure is only logged.
  void invalidate_queue_certificates() const;
  // A certificate resolves for the tax ID (its own slot, else the global one): a path that
  // exists and a password. False when the settings cannot be read.
  bool issuer_has_certificate(const std::string& nif) const;
  json get_signing_setup_status() const;
  // Runs the action for the active issuer and turns its failures into answers.
  json own_key_call(const OwnKeyAction& action) const;
  json create_own_key() const;
  json export_own_public_key(const json& dest_path) const;
  json export_own_key_backup(const json& passphrase, const json& dest_path) const;
  json import_own_key_backup(const json& passphrase, const json& src_path) const;
  json delete_own_key() const;
  json dismiss_signing_prompt();
  json set_local_signing_source(const json& source);
  json precheck_invoice_cert() const;
  json get_smtp_config() const;
  json save_smtp_config(const json& payload);
  json test_smtp(const json& payload) const;
  json get_alert_settings() const;
  json set_alert_setting(const json& kind, const json& enabled);

  ConnectionTargets connection_targets_;

  // --- invoice records (app_api_invoice_records.cpp) ---
  void register_invoice_record_methods();
  json get_invoice_list(const json& environment, const json& issuer_nif, const json& store_id,
                        const json& limit) const;

  // --- invoice detail, e-mail and files (app_api_invoice_detail.cpp, app_api_invoice_mail.cpp,
  // app_api_invoice_files.cpp) ---
 public:
  // The readers of the payment ledger, the Stripe links and the direct debits that the detail
  // and the invoice mails use. One left empty is a service the program does not hold: the step
  // that needs it fails as its absence (the detail leaves those fields at their defaults, a mail
  // carries no payment lines). Set before the first call.
  struct PaymentSources {
    // {reference, reference_formatted, show_bank, iban_formatted, ...} of a record, given the
    // amount paid.
    std::function<json(const json& record, double paid)> pay_instructions;
    // The payment lines of a mail body for a row, in a language, given the amount paid.
    std::function<std::string(const json& row, const std::string& lang, double paid)>
        pay_instructions_text;
    // {ok, total, paid, outstanding, status} of a document ("invoice", row id).
    std::function<json(const std::string& source_type, int64_t id)> outstanding;
    // The invoice's link state with configured, test_mode and refund_pending.
    std::function<json(int64_t id, const std::string& issuer_nif)> stripe_state;
    // The stored link state {link_id, link_url, link_amount, status, updated_at}.
    std::function<json(int64_t id)> stripe_link;
    // {debit, mandate} of the invoice row.
    std::function<json(int64_t id, const json& row)> debit_state;
    // The open direct debit of the invoice, or null.
    std::function<json(int64_t id)> pay_debit_for;
  };
  void set_payment_sources(PaymentSources sources) { payment_sources_ = std::move(sources); }

 private:
  // The detail's member, then the e-mail's and the files' (the two below).
  void register_invoice_detail_methods();
  void register_invoice_mail_methods();
  void register_invoice_file_methods();
  json get_invoice_detail(const json& invoice_id) const;
  // {correctable: false} or {correctable: true, correction} of a stored record.
  json correction_fields(const json& invoice, const json& recipient,
                         const std::string& aeat_status) const;
  // The row, or a copy with pay_debit (an open direct debit) or pay_link (an open Stripe link)
  // added; throws when the row has no db_id or a source fails or is absent.
  json with_pay_link(const json& invoice_data) const;
  // The payment lines of the row's mail net of what the ledger holds; "" on any failure.
  std::string invoice_pay_text(const json& invoice_data) const;
  json send_invoice_email(const json& invoice_id, const json& to_email);
  json get_einvoice_settings() const;
  json save_einvoice_settings(const json& enabled);
  // An existing PDF of the row that is its own (services::invoice_files::find_invoice_pdf), with
  // its own HTML twin beside it, else its documents rendered again here
  // (services::InvoiceService::render_again: a mirrored row's copy on its first use, an own
  // row's after a restore on another installation or when another record's files stand under
  // its names); else the PDF found; "" when there is none. Never throws.
  std::string resolve_invoice_pdf_path(const json& row) const;
  // The detail's pdf_path: where resolve_invoice_pdf_path finds the PDF today (the stored path
  // may be of the data folder that wrote it, elsewhere before a move or a restore), else the
  // stored path as it is; "" when none is stored.
  std::string pdf_path_today(const json& row) const;
  // The launcher of the file opens: the one set_url_launcher set, else the desktop's.
  std::function<bool(const std::string& uri)> file_launcher() const;
  json open_invoice_pdf(const json& invoice_id) const;
  json open_invoice_folder(const json& invoice_id) const;
  json open_invoices_folder() const;
  json copy_to_clipboard(const json& text) const;

  PaymentSources payment_sources_;
  mutable PickedPaths picked_paths_;

  // --- recurring invoices and reports (app_api_recurring.cpp, app_api_reports.cpp) ---
 public:
  // The report services; until they are handed in (before any call), the report members
  // answer service_unavailable.
  void set_report_services(services::ReportServices services);

 private:
  void register_recurring_methods();
  void register_report_methods();
  json get_recurring(const json& recurring_id) const;
  json save_recurring(const json& data) const;
  // The edit of a grouped template, or of one now saved for several customers: the members
  // that keep their customer are rewritten, new customers get a member, the others go.
  json save_recurring_group(int64_t existing_id, const json& current, const json& group_id,
                            const std::vector<std::string>& customer_nifs,
                            const json& values) const;
  // Deactivates or deletes the template, or every member of its group.
  json act_on_recurring(const json& recurring_id, const json& whole_group, bool delete_) const;
  // Issues the due templates through create_invoice, one run at a time.
  json generate_due_recurring();
  json preview_recurring(const json& data) const;
  // The invoice form payload of a template; fails with amount_invalid, before anything is read,
  // when its amount is not above 0.
  json recurring_invoice_payload(const json& row, const json& issuer, const json& customer,
                                 std::chrono::year_month_day today) const;
  json get_quarterly_report_data(const json& year, const json& quarter, const json& issuer_nif,
                                 const json& store_id) const;
  // The PDF, CSV or XLSX file of a quarter ("pdf", "xlsx"; anything else is CSV).
  json save_quarterly_report(const json& year, const json& quarter, const json& issuer_nif,
                             const json& dest_path, const json& store_id,
                             const std::string& fmt) const;
  // The PDF or CSV file of the issued (or the received) register of a year.
  json save_register(const json& year, const json& issuer_nif, const json& dest_path, bool received,
                     bool pdf) const;
  // The steps every report file shares: no_data before any dialog, the path, then the file
  // written beside its final name and renamed into place.
  json write_report_file(bool has_data, const json& dest_path, const std::string& default_name,
                         const std::vector<FileFilter>& file_types,
                         const std::function<void(const std::filesystem::path&)>& write) const;
  // The logo of a report header: the record's logo_path, else the default logo; only one that
  // exists. None for a header without logo.
  std::optional<std::string> report_logo_path(const json& issuer_info) const;
  json open_reports_folder() const;

  services::ReportServices report_services_;
  std::mutex recurring_run_mutex_;  // held for a whole generation run

  // --- onboarding guides (app_api_onboarding.cpp) ---
  bool own_key_configured() const;
  json get_welcome_tour_status();
  json get_whats_new_status();

  // --- record exports and the event log (app_api_record_exports.cpp, app_api_event_log.cpp) ---
  void register_record_export_methods();
  void register_event_log_methods();
  // The issuer of an export: the trimmed argument, else the active issuer's; "" for neither.
  std::string export_issuer_nif(const json& issuer_nif) const;
  // The whole number under `key` of a service's or report's answer; absent, null or 0 give 0.
  static int64_t count_of(const json& answer, const std::string& key);
  // Records an export on the event chain, as best effort: a failure is only logged.
  void record_export_event(const std::string& event_type, const json& detail);
  json export_aeat_records(const json& year, const json& dest_zip, const json& issuer_nif);
  json export_invoice_ubl(const json& invoice_id, const json& dest_path);
  json export_ubl_zip(const json& year, const json& dest_zip, const json& issuer_nif);
  // The event log service; throws std::runtime_error when it did not start.
  services::EventLogService& require_event_log() const;
  json get_event_log(const json& issuer_nif, const json& event_type, const json& date_from,
                     const json& date_to, const json& limit, const json& include_mirrored,
                     const json& store_id) const;
  json get_event_detail(const json& event_id) const;
  json export_event_log(const json& date_from, const json& date_to, const json& issuer_nif,
                        const json& dest_path);

  // --- dashboard and queue (app_api_dashboard.cpp) ---
  void register_dashboard_methods();
  json get_dashboard_stats(const json& year, const json& month, const json& quarter,
                           const json& store_id) const;
  // The charts of a new statistics service; the finance parts only with finance_view.
  json get_dashboard_charts(const json& period, const json& store_id) const;
  // The issuers whose waiting records (counted per stored tax ID in `pending`) the queue cannot
  // send, with the reason, ascending by normalised tax ID.
  json blocked_issuers(const std::map<std::string, int64_t>& pending) const;
  json get_queue_status() const;
  json trigger_queue_now();
  json toggle_background_service();

  // --- database export and import, chain seeds, relaunch (app_api_database.cpp,
  // app_api_seeds.cpp, app_api_relaunch.cpp) ---
  void register_database_methods();
  void register_seed_methods();
  void register_relaunch_methods();
  json export_database(const json& target_dir) const;
  // A ".qvb" source is an encrypted backup, opened with the backup password of the settings.
  // Without a confirmation, a backup only answers what it holds beside the live store (reason
  // "confirm_restore"), and so does a database file that lacks or holds older versions of
  // anything of the live store, or holds another installation's chains; nothing is replaced
  // then. `confirm` is the `confirmation` text of that answer, sent back as it came: it confirms
  // only the file it was answered for and the live store as it was then; anything else asks
  // again.
  json import_database(const json& source_path, const json& confirm);
  // The backup password kept in the settings, "" when none is set.
  std::string stored_backup_password() const;
  // Restores the encrypted backup at `source` over the live database with `password` and the
  // page's `confirmation`, the replaced store also copied to `keep_copy`, the running backup
  // scheduler held off meanwhile; BackupService::restore_backup's answer.
  json restore_encrypted_backup(const std::string& source, const std::string& password,
                                const std::string& confirmation,
                                const std::filesystem::path& keep_copy);
  // What the encrypted backup holds beside the live store, as preview_answer gives it.
  json preview_encrypted_backup(const std::string& source, const std::string& password);
  // The page's question of a description (describe_backup, describe_database_file): its
  // confirmation_answer, or {ok false, reason "backup_not_restored", error} when the file could
  // not be read, and with carried_back when a restore of it would lose what the agency holds.
  static json preview_answer(const json& described);
  // {ok false, reason "confirm_restore", needs_confirmation true, backup, live, missing_count,
  // missing_records, differences, other_installation, files_aside_count, files_aside,
  // confirmation} of a restore comparison.
  static json confirmation_answer(const json& preview);
  // What a restore brought back and what must be entered again on this machine:
  // {restored: {files, keys}, missing_count, other_installation, enter_again: [...]}.
  json restore_report(const json& restored) const;
  // Each issuer of the restored store whose key file came back without an entry in this
  // machine's settings gets a new key, the restored file kept aside: [{nif, file, fingerprint}].
  json replace_keys_restored_without_password() const;
  json import_hash_seed(const json& series, const json& previous_hash, const json& previous_number,
                        const json& previous_date) const;
  json repair_seed() const;
  json relaunch_app();
  // --- hub tab (app_api_hub_settings.cpp) ---
  void register_hub_settings_methods();
  // {ok: false, reason: "service_unavailable"} while there is no hub sync service.
  std::optional<json> hub_locked() const;
  json save_hub_settings(const json& payload);
  json get_hub_stores() const;
  std::string relaunch_executable_ = "/proc/self/exe";
  std::vector<std::string> relaunch_arguments_;

  WindowHost* window_host_;
  std::function<bool(const std::string& uri)> url_launcher_;
  std::unique_ptr<config::SecureConfig> secure_config_;
  std::shared_ptr<services::StorageService> storage_service_;
  std::unique_ptr<services::UserService> user_service_;

  // The wired services, in construction order (destroyed in reverse); empty when not started.
  std::unique_ptr<services::HashService> hash_service_;
  std::shared_ptr<const services::EventXmlBuilder> xml_service_;
  std::shared_ptr<services::InvoiceService> invoice_service_;
  std::unique_ptr<services::BackgroundService> background_service_;
  std::unique_ptr<services::EventLogService> event_log_service_;
  std::unique_ptr<services::EventSummaryScheduler> event_summary_scheduler_;
  // Purchasing and stock over the shared store; the issuing service holds the stock service as
  // its stock step.
  std::unique_ptr<services::PurchasesService> purchases_service_;
  // The accounting export over the purchases service's storage.
  std::unique_ptr<services::AccountingExportService> accounting_export_service_;
  std::shared_ptr<services::StockService> stock_service_;
  std::unique_ptr<services::FxRateService> fx_rate_service_;
  std::unique_ptr<services::FxRateScheduler> fx_rate_scheduler_;
  // The spending write path and the received-document import, over the store and the rates.
  std::unique_ptr<services::SpendingService> spending_service_;
  std::unique_ptr<services::SpendingImportService> spending_import_service_;
  // The ledger engine; its worker runs from bind_emitter to the shutdown.
  std::unique_ptr<services::LedgerService> ledger_service_;
  // The ledger's read side and year end, on the engine above.
  std::unique_ptr<services::LedgerReportService> ledger_report_service_;
  // Contracts, budgets and delivery notes (app_api_sales_documents.cpp): built after the issuing
  // service; the budget service signs and mails through the contract service's objects, the
  // delivery notes render through the budget service's documents. Empty when not started.
  void wire_sales_services();
  // A mail sender over the stored SMTP settings, or none when they are incomplete.
  std::shared_ptr<services::EmailService> configured_email() const;
  // Hands a new sender (or none) to the contract and budget services.
  void refresh_email_services();
  std::unique_ptr<services::CertificateService> contract_certificates_;
  std::shared_ptr<services::SignatureService> signature_service_;
  std::shared_ptr<services::ContractService> contract_service_;
  std::shared_ptr<services::BudgetService> budget_service_;
  std::shared_ptr<services::SalesNoteService> sales_note_service_;
  // --- contracts, budgets and their payment links (app_api_contracts.cpp, app_api_budgets.cpp,
  // app_api_budget_documents.cpp, app_api_budget_links.cpp) ---
  // The four groups below, in this order.
  void register_sales_document_methods();
  void register_contract_methods();
  void register_budget_methods();
  void register_budget_document_methods();
  void register_budget_link_methods();
  // The issuer block of budget PDFs: BUDGET_ISSUER_FIELDS of the default issuer ("" when
  // missing), plus logo_path when the default logo exists. Never throws.
  json budget_issuer_data() const;
  json save_budget(const json& payload) const;
  // One payment-link action: the budget service's answer for the budget id and the key.
  struct BudgetStripeAction;
  // The mirrored guard, the service, the default issuer's key, the action with Stripe's
  // failures answered, and the unsigned PDF rendered again when it exists.
  json budget_stripe_call(const json& budget_id, const BudgetStripeAction& action) const;
  // The encrypted idle backups, only with a backup password; its scheduler runs from
  // bind_emitter to the shutdown.
  std::unique_ptr<services::BackupService> backup_service_;
  void start_idle_backups();
  void on_backup_complete(const json& result);
  // The provider installed as the store's spending-issuer hook.
  std::shared_ptr<const std::function<std::string()>> spending_issuer_provider_;
  std::function<utils::DateTime()> local_clock_;

  mutable std::mutex mutex_;  // guards current_lang_, date_style_ and emitter_
  std::string current_lang_;
  std::string date_style_;
  std::shared_ptr<EventEmitter> emitter_;
  // Replaced as a whole record, read without a lock.
  std::atomic<std::shared_ptr<const json>> session_user_;

  std::vector<LifecycleStep> start_steps_;
  std::vector<LifecycleStep> stop_steps_;
  std::atomic<bool> shut_down_ = false;
  // Requested first by the shutdown: long work in flight asks it between its steps, so that
  // the program ends without waiting for it. Thread-safe by itself.
  std::stop_source stopping_;
  MethodTable methods_;

  // --- payment ledger, collections and reminders (app_api_payments.cpp) ---
 public:
  services::PaymentService* payment_service() const { return payment_service_.get(); }
  services::CollectionService* collection_service() const { return collection_service_.get(); }
  services::ReminderService* reminder_service() const { return reminder_service_.get(); }
  services::ReminderScheduler* reminder_scheduler() const { return reminder_scheduler_.get(); }

 private:
  // Builds the ledger, the collection service and the reminders, and hands the payment
  // instructions to the issuing service and the invoice detail and mails.
  void wire_collection_services();
  // The collection and reminder services' event callback: the payload pushed to the page; a
  // failure is logged and goes no further.
  void emit_collection_event(const std::string& channel, const json& payload);
  // SMTP is configured and not switched off.
  bool reminder_smtp_ready() const;
  // One reminder through the mail sender of the stored SMTP settings: (ok, message).
  std::pair<bool, std::string> send_reminder_email(const std::string& to_email,
                                                   const std::string& subject,
                                                   const std::string& body,
                                                   const std::vector<std::string>& attachments);
  // The reminder's row with its open link or planned debit (with_pay_link), the row itself
  // while neither Stripe service is held.
  json reminder_pay_link(const json& row) const;

  std::shared_ptr<services::PaymentService> payment_service_;
  std::shared_ptr<services::CollectionService> collection_service_;
  std::shared_ptr<services::ReminderService> reminder_service_;
  std::shared_ptr<services::ReminderScheduler> reminder_scheduler_;

  // --- Stripe payment links and direct debits (app_api_stripe_links.cpp) ---
  // The payment-link, mandate and debit services, the ledger's after-collection callback, the
  // issue hook and the detail's link sources.
  void wire_stripe_links();
  // The fee capture and monthly fee spendings, for the fee import and the events poller.
  std::shared_ptr<services::StripeFeeService> stripe_fee_service_;
  std::shared_ptr<services::InvoiceStripeService> invoice_stripe_service_;
  std::shared_ptr<services::StripeMandateService> stripe_mandate_service_;
  std::shared_ptr<services::StripeDebitService> stripe_debit_service_;
  // The events poller over the link, budget and debit services; built after the budget service.
  void wire_stripe_poller();
  std::shared_ptr<services::StripeEventPoller> stripe_event_poller_;

 public:
  services::StripeEventPoller* stripe_event_poller() const { return stripe_event_poller_.get(); }

 private:
  // --- the agent server (app_api_mcp.cpp) ---
 public:
  // The agent server's controller, built on the first call (a failure reaches the caller).
  mcp::McpController& mcp();
  // Brings the agent server in line with its settings; a failure is logged.
  void sync_mcp();
  // The bound emitter, or null before bind_emitter.
  std::shared_ptr<EventEmitter> bound_emitter() const;
  // The agent server's view of the bridge.
  std::string agent_audit_db_path() override;
  std::string language() const override { return current_lang(); }
  void emit_page_event(const std::string& channel, const json& payload) override;
  bool page_ready() override;

 private:
  // Stops the agent server, expires its pending approvals and waits for running ones.
  void shutdown_mcp();

  std::mutex mcp_mutex_;  // guards mcp_controller_
  // Released first of all in the destructor, while every service its actions call still exists.
  std::unique_ptr<mcp::McpController> mcp_controller_;
  // --- bank reconciliation and SEPA remittances ---
 public:
  services::ReconciliationService* reconciliation_service() const {
    return reconciliation_service_.get();
  }
  services::SepaService* sepa_service() const { return sepa_service_.get(); }

 private:
  // The reconciliation service, then the SEPA service it reaches through its provider.
  void wire_bank_services();

  std::shared_ptr<services::ReconciliationService> reconciliation_service_;
  std::shared_ptr<services::SepaService> sepa_service_;

  // --- collections: Stripe links and debits, collection and currency settings, rates,
  // reminders, SEPA (app_api_collect_stripe.cpp, app_api_collect_settings.cpp,
  // app_api_collect_rates.cpp, app_api_collect_reminders.cpp, app_api_collect_sepa.cpp,
  // app_api_collect_mandates.cpp) ---
 public:
  // Where the exchange-rate downloads go and the roots that verify the server; set before the
  // first call. Tests point it at a stand-in.
  void set_fx_endpoint(std::string ecb_url, std::string ca_bundle_path);

 private:
  // Each group is given its bodies only while its service runs.
  void register_collection_methods();
  void register_collect_stripe_methods();
  void register_collect_settings_methods();
  void register_collect_rate_methods();
  void register_collect_reminder_methods();
  void register_collect_sepa_methods();
  void register_collect_mandate_methods();
  // A value the page sends as an object: {} when empty; throws std::invalid_argument for
  // anything else.
  static json object_argument(const json& value, const char* what);
  // A mirrored invoice's refusal, else the action's answer for the id as an integer with
  // Stripe's failures answered; any other exception reaches the dispatcher.
  json invoice_stripe_call(const json& invoice_id,
                           const std::function<json(int64_t id)>& action) const;
  // The currency an issuer keeps its books in ("" : the active issuer); "EUR" when unknown.
  std::string book_currency(const std::string& issuer_nif = "") const;
  // The one answer of the currency section: settings, book, currencies, rates, manual rates
  // and the last refresh.
  json currency_state() const;
  // --- finance: spendings, received-invoice import, recurring spendings, payments, bank
  // statements, forecast and profit and loss, stock corrections (app_api_finance_*.cpp) ---
  void register_finance_methods();
  void register_finance_spending_methods();
  void register_finance_import_methods();
  void register_finance_recurring_methods();
  void register_finance_bank_methods();
  void register_finance_report_methods();
  void register_finance_stock_methods();
  // A copy of the filter object whose store_id is the given one as trimmed upper-case text ("" for
  // none); an empty object for filters that cannot be copied as an object.
  static json store_filters(const json& filters);
  // The payment of the payload; with `issuer_nif` (text) only on a document booked to that
  // issuer (or a spending booked to none), else issuer_mismatch, read on the payment's own write.
  json record_payment(const json& payload, const json& issuer_nif) const;
  // Null for a path one of this run's pickers answered (or one inside a picked folder), else
  // the refusal {ok: false, reason: "not_allowed"}: nothing else the page names is read.
  json unpicked(const std::string& path) const;
  // unpicked() of a spending payload's source_path, which the spending service archives: an
  // empty one and one already in the archive pass too.
  json unpicked_source(const json& spending) const;
  // The spending service; throws std::runtime_error when it did not start.
  services::SpendingService& spendings() const;
  // Templates of the spendings that come back on a schedule; its run mutex makes generation
  // one call at a time.
  std::unique_ptr<services::RecurringSpendingService> recurring_spending_service_;

  // The hub synchroniser, built and started once by the constructor; null when that failed.
  void try_init_hub_service();
  void on_hub_status(const json& status);
  // After an invoice was issued: on a manager installation the invoice is tagged with the
  // payload's store_id (trimmed, upper case) when that is a store code, and while the hub is on
  // its loop is woken. Failures are logged and never reach the caller.
  void apply_hub_store(const json& invoice_id, const json& payload) const;
  std::shared_ptr<services::HubSyncService> hub_sync_service_;
};

}  // namespace qv::api
