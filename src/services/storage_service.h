// The program's one database layer over invoices.db: StorageService, its errors, its
// process-wide settings and its constants. A store keeps only its path; every operation opens
// a connection of its own and uses it as one transaction scope, so every store on one file
// behaves as one. The operations live in files named after what they hold
// (storage_service_chain.cpp, storage_service_customers.cpp, ...).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json_fwd.h"
#include "utils/sqlite_db.h"

namespace qv::models {
struct Invoice;
struct RegistroEvento;
struct RegistroResumenEventos;
}  // namespace qv::models

namespace qv::services {

// The previous record named inside a stored record XML (RegistroAnterior): its
// NumSerieFactura and FechaExpedicionFactura, or two empty texts.
struct PreviousRecordRef {
  std::string number;
  std::string date;
};
PreviousRecordRef registro_anterior_from_xml(std::string_view xml_text);

// The statuses that count as the agency's rejection of a record, everywhere in the store: those
// beginning with one of these prefixes (case-sensitive).
inline constexpr std::array<std::string_view, 4> REJECTED_STATUS_PREFIXES = {
    "Incorrect", "Rechazado", "rejected", "Error"};
bool is_rejected_status(std::string_view status);

// --- errors ---
// The database errors are utils::sqlite::DatabaseError with its kinds IntegrityError and
// OperationalError; the invalid-value exception of the store is std::invalid_argument, with an
// English message that callers match.
using DatabaseError = utils::sqlite::DatabaseError;
using IntegrityError = utils::sqlite::IntegrityError;
using OperationalError = utils::sqlite::OperationalError;

// A second own record with the same issuer, series and number; raised by save_invoice in place
// of the index's integrity error, which it keeps as its cause (std::nested_exception).
class DuplicateInvoiceNumber : public IntegrityError, public std::nested_exception {
 public:
  DuplicateInvoiceNumber(std::string issuer_nif, std::string series, std::string number);
  const std::string issuer_nif;
  const std::string series;
  const std::string number;
};

// delete_invoice refused a row that later records chain to.
class ChainNotHead : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// --- module settings: process-wide, read afresh at every use ---
// Each read and write of one setting is indivisible (atomics; the texts and the provider
// under a mutex).
extern std::atomic<bool> SYNC_OUTBOX_ENABLED;
extern std::atomic<bool> SYNC_USERS_OUTBOX;
std::string sync_store_code();
void set_sync_store_code(std::string code);

// The active issuer's tax ID for a spending that names none; installed by the bridge.
using SpendingIssuerProvider = std::shared_ptr<const std::function<std::string()>>;
SpendingIssuerProvider spending_issuer_provider();
void set_spending_issuer_provider(SpendingIssuerProvider provider);

// "Not given" (keep the stored value) is std::nullopt of an std::optional<json> argument;
// json(nullptr) is none.

// --- module constants ---
inline constexpr std::string_view CHAIN_ORDER = "COALESCE(chain_seq, id)";
inline constexpr std::string_view REPORTABLE_SQL =
    "invoice_type NOT LIKE 'SEED%' AND invoice_type != 'ANUL' AND COALESCE(annulled, 0) = 0";
inline constexpr std::string_view LOCAL_NUMBER_INDEX = "ux_invoices_local_number";
inline constexpr std::string_view LOCAL_NUMBER_INDEX_SQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_invoices_local_number ON invoices(issuer_nif, "
    "invoice_series, invoice_number) WHERE origin_device_id = '' AND invoice_type NOT LIKE "
    "'SEED%' AND invoice_type != 'ANUL'";
inline constexpr std::string_view NUMBER_DUPLICATES_KEY = "invoice_number_duplicates";
inline constexpr std::array<std::string_view, 7> SYNC_TABLES = {
    "invoices", "eventos", "budgets", "spendings", "recurring_spendings", "payments", "app_users"};
inline constexpr std::array<std::string_view, 12> SYNC_STRIP_COLUMNS = {
    "id",           "chain_seq",      "origin_device_id", "store_id",        "aeat_attempts",
    "pdf_path",     "docx_path",      "signed_pdf_path",  "attachment_path", "sync_uid",
    "sync_version", "sync_updated_at"};
struct SyncRefColumn {
  std::string_view table;
  std::string_view id_column;
  std::string_view uid_column;
};
inline constexpr std::array<SyncRefColumn, 3> SYNC_REF_COLUMNS = {{
    {"payments", "source_id", "source_uid"},
    {"budgets", "initial_invoice_id", "initial_invoice_uid"},
    {"budgets", "final_invoice_id", "final_invoice_uid"},
}};
// The fourteen later spending columns (definitions) are storage_schema::SPENDING_V6100_COLUMNS.

// The filters shared by the event listing and count; empty texts filter nothing.
struct EventFilter {
  std::string issuer_nif;
  std::string event_type;
  std::string date_from;
  std::string date_to;
  bool include_mirrored = false;
  std::string store_id;
};

// A WHERE text (" WHERE ..." or empty) and its parameters.
struct SqlFilter {
  std::string where;
  utils::sqlite::Params params;
};

class StorageService {
 public:
  // --- class constants used by the operations of several areas ---
  static constexpr std::array<std::string_view, 3> CUSTOMER_KEY_REFS = {
      "customer_mandates", "stripe_mandates", "recurring_invoices"};
  static constexpr std::string_view PRODUCT_COLUMNS =
      "id, code, name, price, vat_rate, notes, stock_enabled, stock_quantity, "
      "low_stock_threshold, cost_price, category, unit, active, allergens, traces";
  static constexpr std::string_view SPENDING_COLS =
      "id, supplier_nif, supplier_name, invoice_number, issue_date, due_date, concept, category, "
      "base, vat_rate, vat_amount, irpf_rate, irpf_amount, total, vat_deductible_pct, currency, "
      "status, source, source_format, source_path, raw_xml, notes, created_at, updated_at, "
      "origin_device_id, store_id, issuer_nif, doc_type, corrected_number, tax_breakdown, "
      "lines_json, vat_regime, self_assessed_vat, original_currency, original_total, fx_rate, "
      "payment_iban, order_reference, attachment_path, fx_source, fx_date";
  static constexpr std::array<std::string_view, 14> SPENDING_V6100_SAVE = {
      "doc_type",          "corrected_number",  "tax_breakdown",  "lines_json", "vat_regime",
      "self_assessed_vat", "original_currency", "original_total", "fx_rate",    "payment_iban",
      "order_reference",   "attachment_path",   "fx_source",      "fx_date"};
  static constexpr std::string_view RECURRING_SPENDING_COLS =
      "id, name, supplier_nif, schedule_type, custom_days, day_of_month, next_generation_date, "
      "last_generated_date, is_active, template_data, created_at, updated_at, origin_device_id, "
      "store_id";
  static constexpr std::string_view PAYMENT_COLS =
      "id, source_type, source_id, direction, amount, payment_date, method, reference, notes, "
      "created_at, origin_device_id, store_id";
  static constexpr std::array<std::string_view, 7> STRIPE_COLUMNS = {
      "stripe_link_id", "stripe_link_url",    "stripe_link_amount", "stripe_link_percent",
      "stripe_paid_at", "stripe_paid_amount", "stripe_payment_ref"};
  static constexpr std::string_view USER_COLUMNS =
      "id, username, display_name, role, pw_salt, pw_hash, pw_iterations, is_active, "
      "created_at, updated_at, last_login_at, origin_device_id, store_id";

  // =====================================================================================
  // Frame (storage_service.cpp)
  // =====================================================================================

  // An empty path asks for the default location. Creates the file's folder with its missing
  // parents (new folders private to the owner), then brings the database to the current
  // schema. Throws the file system's or the database's error; no store results.
  explicit StorageService(std::string db_path = "");

  // The path as the constructor settled it, unchanged.
  const std::string& db_path() const { return db_path_; }

  // "invoices.db" in the data folder of the application data folder.
  static std::string resolve_db_path();

  // A new connection to db_path with the 30 s busy timeout; the caller owns it.
  utils::sqlite::Connection get_connection() const;

  // The connection rule: a connection of its own used as one transaction scope (committed on
  // return, rolled back when `work` throws; the error goes on unchanged), closed in both cases.
  template <class F>
  decltype(auto) with_connection(F&& work) const {
    utils::sqlite::Connection conn = get_connection();
    return utils::sqlite::in_scope(conn, std::forward<F>(work));
  }

  // =====================================================================================
  // Issued records and their chains (subsystem 6): storage_service_chain.cpp,
  // storage_service_numbering.cpp, storage_service_reads.cpp, storage_service_aeat_status.cpp,
  // storage_service_queue.cpp, storage_service_events.cpp, storage_service_corrections.cpp,
  // storage_service_deletion.cpp, storage_service_seeds.cpp, storage_service_exports.cpp
  // =====================================================================================

  // --- writing an issued record (storage_service_chain.cpp) ---
  // Stores the record at the head of its chain under the environment worked out from the
  // setting verifactu_mode and the issuer (the record's `environment` is overwritten), with its
  // first AEAT status and replication identity; returns the new row id. A second own record of
  // the issuer with the same series and number raises DuplicateInvoiceNumber; every other
  // database error is rolled back and reaches the caller. An issuer's first production record
  // binds it to production until the end of the record's year.
  int64_t save_invoice(models::Invoice& invoice, const std::string& hash_value,
                       const std::string& previous_hash = "", const std::string& xml_content = "",
                       const std::string& docx_path = "", const std::string& pdf_path = "",
                       const std::string& signed_xml = "") const;

  // --- chain head and verification (storage_service_chain.cpp) ---
  // The head's fingerprint and its record dictionary (full_invoice_number and issue_date
  // settled, a seed's original number and date in their place); empty text and null when the
  // chain has no row, the fingerprint and null when the head has no invoice_data. An empty
  // issuer or environment reads across all.
  struct ChainHead {
    std::string hash_value;
    json record;
  };
  ChainHead get_last_invoice_hash(const std::string& issuer_nif = "",
                                  const std::optional<std::string>& environment = {}) const;
  // Whether the row is the head of the issuer's chain in the row's own environment.
  bool is_top_of_chain(int64_t invoice_id, const std::string& issuer_nif) const;
  // Every link of the chains (superseded versions at their old places); true without rows.
  bool verify_hash_chain(const std::string& issuer_nif = "") const;
  // The own row of the series with the highest number: its fingerprint and
  // {full_invoice_number, issue_date, invoice_number}; empty text and null when none.
  ChainHead get_last_hash_for_series(const std::string& series) const;

  // --- series and numbering (storage_service_numbering.cpp) ---
  struct NextNumber {
    std::string series;
    std::string number;
  };
  // The series (trimmed; the type, "-" and the year when blank) and the next number in it: the
  // highest all-digit number of the series' own rows (of the issuer, when one is given) plus
  // one, zero-filled to 6 digits. Refuses (std::invalid_argument) a series whose highest
  // number leaves no next one in 64 bits.
  NextNumber get_next_invoice_number(std::optional<int> year = std::nullopt,
                                     const std::string& invoice_type = "F1",
                                     const std::string& series = "",
                                     const std::string& issuer_nif = "") const;
  std::string get_next_number_for_series(const std::string& series,
                                         const std::string& issuer_nif = "") const;
  // Series of the issuer's own rows and the declared ones (its own and those of no issuer),
  // each once, name descending.
  std::vector<std::string> get_invoice_series(const std::string& issuer_nif = "") const;
  // Declares a series (idempotent); false for a blank series or a database error.
  bool register_invoice_series(const std::string& series, const std::string& issuer_nif = "") const;
  // One {series, last_number, last_hash, last_invoice, last_date, invoice_count} per series.
  std::vector<json> get_existing_series() const;

  // --- reading issued records (storage_service_reads.cpp) ---
  // The invoice record dictionary (the stored invoice_data with row keys added), or null.
  json get_invoice_by_number(const std::string& invoice_number,
                             const std::string& invoice_series = "") const;
  json get_invoice_by_hash(const std::string& hash_value) const;
  json get_invoice_by_id(int64_t invoice_id) const;
  json get_invoice_with_status(int64_t invoice_id) const;
  // A page of records, newest generation timestamp first.
  std::vector<json> get_all_invoices(int64_t limit = 100, int64_t offset = 0,
                                     const std::optional<std::string>& environment = {},
                                     const std::string& store_id = "") const;

  // --- AEAT status bookkeeping (storage_service_aeat_status.cpp) ---
  // Stores the agency's answer for an own row (an empty CSV keeps the stored one; the stamp is
  // the local time, none for "pending"); a rejected annulment releases the invoice it annulled.
  // True when the row matched.
  bool update_aeat_status(int64_t invoice_id, const std::string& status,
                          const std::optional<std::string>& csv = std::nullopt,
                          const std::optional<std::string>& response = std::nullopt) const;
  bool set_annulled(int64_t invoice_id) const;
  // Counts one unusable answer; the count so far, 0 for no such row.
  int64_t count_aeat_attempt(int64_t invoice_id) const;
  // An own row in an error state ("Error..." in any case, "Unknown") back to "pending".
  bool requeue_for_aeat(int64_t invoice_id) const;
  // False when no own row matched or on a database error (printed to standard output).
  bool update_invoice_status(int64_t invoice_id, const std::string& status,
                             const std::string& csv = "", const std::string& response = "") const;
  bool update_invoice_xml(int64_t invoice_id, const std::string& xml_content) const;

  // --- submission queue (storage_service_queue.cpp) ---
  std::vector<json> get_invoices_by_status(const std::string& status) const;
  // Without an environment every queued record, newest first; with one, that environment's in
  // chain order.
  std::vector<json> get_pending_invoices(const std::optional<std::string>& environment = {}) const;
  int64_t get_pending_count() const;
  std::vector<json> get_pending_invoice_chain(const std::string& issuer_nif = "") const;
  json get_last_accepted_invoice(const std::string& issuer_nif = "") const;
  // Entries {id, generation_timestamp, hash_value, previous_hash} for queued own rows, in one
  // transaction; false (printed to standard output) on a database error, nothing stored.
  bool bulk_update_invoice_hashes(const std::vector<json>& updates) const;
  std::vector<json> get_pending_invoices_with_xml() const;

  // --- event chain (storage_service_events.cpp) ---
  struct EventHead {
    std::string hash_value;
    std::optional<int64_t> id;
  };
  EventHead get_last_event_hash(const std::string& issuer_nif = "") const;
  int64_t save_event(const models::RegistroEvento& record,
                     const std::string& signed_xml = "") const;
  static SqlFilter event_filter(const EventFilter& filter);
  // Event row dictionaries, newest first; a limit of 0 or less means 500.
  std::vector<json> get_events(const EventFilter& filter = {}, int64_t limit = 500) const;
  int64_t count_events(const EventFilter& filter = {}) const;
  json get_last_event_row(const std::string& issuer_nif = "") const;
  bool verify_event_chain(const std::string& issuer_nif = "") const;

  // --- uptime bookkeeping and summary snapshots (storage_service_uptime.cpp) ---
  json get_uptime_bookkeeping(const std::string& issuer_nif) const;
  void upsert_uptime_bookkeeping(const std::string& issuer_nif, double accumulated_seconds,
                                 const std::optional<std::string>& last_tick_iso) const;
  int64_t save_summary_snapshot(const models::RegistroResumenEventos& record) const;

  // --- corrections (storage_service_corrections.cpp) ---
  // Archives the row's current record in superseded_records and stores the corrected one at
  // the head of the chain, pending; std::invalid_argument "Invoice {id} not found" for a
  // missing or mirrored row.
  void replace_rejected_record(int64_t invoice_id, const models::Invoice& invoice,
                               const std::string& hash_value, const std::string& previous_hash,
                               const std::string& xml_content,
                               const std::optional<std::string>& pdf_path = std::nullopt) const;
  bool update_invoice_data(int64_t invoice_id, const json& updates) const;
  // {id, number, reason} of the issuer's rectificatives of `original_number` that were not
  // rejected; an empty list (logged) on a database error.
  std::vector<json> find_rectifications(const std::string& issuer_nif,
                                        const std::string& original_number,
                                        const std::string& environment = "") const;

  // --- deletion and purge (storage_service_deletion.cpp) ---
  // Deletes the own, unaccepted, uncorrected head of its chain; false when no row has the
  // fingerprint; std::invalid_argument (ChainNotHead for a non-head) on a refusal.
  bool delete_invoice(const std::string& hash_value) const;
  bool delete_invoice_by_id(int64_t invoice_id) const;
  int64_t purge_invoices_older_than(int years = 4) const;

  // --- chain seeds (storage_service_seeds.cpp) ---
  int64_t import_hash_seed(const std::string& series, const std::string& previous_hash,
                           const std::string& previous_invoice_number,
                           const std::string& previous_invoice_date,
                           const std::string& issuer_nif = "",
                           const std::string& issuer_name = "") const;
  int64_t seed_chain_head(const std::string& issuer_nif, const std::string& issuer_name,
                          const std::string& environment, const std::string& full_number,
                          const std::string& issue_date, const std::string& hash_value,
                          const std::string& generated_at = "") const;
  int64_t repair_seed_nif(const std::string& target_nif) const;
  std::vector<json> get_seed_records() const;

  // --- issuer, year and export queries (storage_service_exports.cpp) ---
  struct IssuerName {
    std::string nif;
    std::string name;
  };
  std::vector<IssuerName> get_issuers_with_invoices() const;
  std::vector<int64_t> get_years_with_invoices(const std::string& issuer_nif = "") const;
  std::vector<json> get_invoices_for_export(int64_t year, const std::string& issuer_nif) const;

  // =====================================================================================
  // Master data (subsystem 7): storage_service_customers.cpp, storage_service_issuers.cpp,
  // storage_service_products.cpp, storage_service_recurring.cpp
  // =====================================================================================

  // --- an issuer's binding to an environment (storage_service_issuer_commitment.cpp) ---
  // {commitment, commitment_until, ended_at} of the issuers row, each text or null.
  json get_issuer_commitment(const std::string& nif) const;
  // Binds the issuer (a placeholder row when it has none); nothing for an empty nif.
  void set_issuer_commitment(const std::string& nif, const json& commitment,
                             const json& commitment_until = nullptr) const;
  // Appends a lifecycle row stamped with the UTC time; its id, or 0 when issuer or action is
  // empty.
  int64_t log_verifactu_lifecycle(const std::string& issuer_nif, const std::string& action,
                                  const std::string& reason = "") const;

  // =====================================================================================
  // Documents and money (subsystem 8): storage_service_spendings.cpp,
  // storage_service_payments.cpp, storage_service_budgets.cpp, ...
  // =====================================================================================

  // =====================================================================================
  // Users and access (subsystem 15): storage_service_users.cpp
  // =====================================================================================

  // Rows of app_users as row dictionaries (USER_COLUMNS, the password record as
  // {"salt", "hash", "iterations"} or null, is_active as a boolean, "mirrored"). Every method
  // but create_user logs a failure and answers a neutral value; writes never touch a row that
  // came from another device, except the login stamp.
  std::vector<json> get_users(bool active_only = false) const;
  // Null when there is no such user.
  json get_user(int64_t user_id) const;
  // The name trimmed, compared without regard to the case of A to Z.
  json get_user_by_username(std::string_view username) const;
  int64_t count_users(bool active_only = false) const;
  // The new id; throws IntegrityError for a name already taken (any letter case) and any other
  // database error.
  int64_t create_user(std::string_view username, std::string_view display_name,
                      std::string_view role, const json& password_record);

  // The fields update_user may change; nullopt leaves a field as stored.
  struct UserChanges {
    std::optional<json> display_name;
    std::optional<json> role;
    std::optional<json> is_active;
  };
  enum class UserWrite { changed, unchanged, last_admin };
  // With keep_active_admin the write and the count of the active administrators it leaves are
  // one immediate transaction: a write that would leave none is undone (last_admin), so two
  // concurrent demotions cannot remove the last one.
  UserWrite update_user(int64_t user_id, const UserChanges& changes,
                        bool keep_active_admin = false);
  // A null or empty record removes the password.
  bool set_user_password_record(int64_t user_id, const json& password_record);
  bool touch_user_login(int64_t user_id);
  UserWrite delete_user(int64_t user_id, bool keep_active_admin = false);
  // One row in USER_COLUMNS order.
  static json user_row_to_dict(const json& row);

 private:
  // Clears the annulled mark of the own invoices that the annulment row names (same issuer,
  // full number and environment); inside the caller's transaction.
  static void release_annulled(utils::sqlite::Connection& conn, int64_t annulment_id);

  std::string db_path_;
};

}  // namespace qv::services
