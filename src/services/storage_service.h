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

  // =====================================================================================
  // Master data (subsystem 7): storage_service_customers.cpp, storage_service_issuers.cpp,
  // storage_service_products.cpp, storage_service_recurring.cpp
  // =====================================================================================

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
  // count_users of all users, throwing the database error instead of answering 0: for the
  // access gate, which must not take an unreadable table for an empty one.
  int64_t count_users_checked() const;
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
  std::string db_path_;
};

}  // namespace qv::services
