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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/store/row_link.h"
#include "utils/json_fwd.h"
#include "utils/sqlite_db.h"

namespace qv::models {
struct Invoice;
struct RegistroEvento;
struct RegistroResumenEventos;
}  // namespace qv::models

namespace qv::services::amounts_owed {
struct Owed;
}  // namespace qv::services::amounts_owed

namespace qv::utils::sqlite {
class BackgroundCheckpoints;
}

namespace qv::services {

// The previous record named inside a stored record XML (RegistroAnterior): its
// NumSerieFactura and FechaExpedicionFactura, or two empty texts.
struct PreviousRecordRef {
  std::string number;
  std::string date;
};
PreviousRecordRef registro_anterior_from_xml(std::string_view xml_text);

// The statuses that count as the agency's refusal of a record, everywhere: those beginning with
// one of these prefixes (case-sensitive). A record stands unless the agency refused it or a
// standing annulment annuls it: the queue's own "Error" (no usable answer, or a fault that
// refused the whole envelope) and "Unknown" leave a record still to be sent, which stands.
inline constexpr std::array<std::string_view, 3> REJECTED_STATUS_PREFIXES = {
    "Incorrect", "Rechazado", "rejected"};
bool is_rejected_status(std::string_view status);

// A rectificative the agency refused, as SQL over the columns invoice_type and aeat_status: a
// rectificative's type (rectification_chains::RECTIFICATIVE_SQL) with a refused status. It
// stands in no chain and bills nothing; it stands again once a corrected record is sent. The
// one rule every reader of a refused rectificative reads: the chains, the ledger, the reports.
std::string refused_rectificative_sql();
inline const std::string REFUSED_RECTIFICATIVE_SQL = refused_rectificative_sql();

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

// A stored invoice whose data another program left empty or as no JSON object (or, for an
// annulment, without the invoice's issuer, number or date): read by no one, changed by nothing,
// named by its number.
class StoredInvoiceUnreadable : public std::runtime_error {
 public:
  explicit StoredInvoiceUnreadable(const std::string& number);
};

// The invoice that a row's invoice_data column holds; StoredInvoiceUnreadable naming `number`
// when the column holds no JSON object (empty, NULL and no text included).
json stored_invoice_data(const json& column, const std::string& number);
// Whether a row's invoice_data column holds nothing at all: NULL or the empty text.
bool no_invoice_data(const json& column);
// The issuer tax ID an invoice record names, as every reader of it (the bridge's lists and
// detail, the agent's readers and cards) takes it: the `nif` of its issuer object when set, else
// its top-level issuer_nif; "" when neither is (the chain's seed row names none).
std::string record_issuer_nif(const json& record);

// delete_invoice refused a row that later records chain to.
class ChainNotHead : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// delete_invoice refused a row the queue sent without an answer yet: the agency may hold it.
class RecordInFlight : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// delete_invoice refused a row that payments are recorded against: they would stay without
// their document.
class InvoiceHasPayments : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// delete_payment refused a collection that a stored reversal takes back.
class PaymentReversed : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The reference of a payment row's reversal: its trimmed reference and ":RET", or "PAY<id>:RET"
// for a row without one.
std::string reversal_reference(const json& payment);

// --- the chains as verification walks them ---
// One record of the invoice chains, with the columns its link and its fingerprint are made
// of, read in place: the texts are valid during the visit only. NULL stays apart from "" where
// a link compares it.
struct ChainRecord {
  // The row id; for a replaced version its id in superseded_records.
  int64_t id = 0;
  // A replaced version of a corrected record, at the place it held.
  bool superseded = false;
  // An anchor imported from the agency (type SEED...): its fingerprint is not made here.
  bool seed = false;
  std::optional<std::string_view> issuer_nif;
  std::optional<std::string_view> environment;
  std::optional<std::string_view> hash_value;
  // "" for NULL.
  std::string_view previous_hash;
  std::string_view full_invoice_number;
  std::string_view issue_date;
  std::string_view invoice_type;
  std::string_view generation_timestamp;
  std::string_view timezone_offset;
  // The amounts its fingerprint takes (storage_record_amounts.h); none where they are not
  // stored.
  std::optional<std::string_view> record_cuota_total;
  std::optional<std::string_view> record_importe_total;
  // The columns total_vat and total_amount; none for a replaced version, which keeps no
  // amount columns, and for NULL.
  std::optional<double> total_vat;
  std::optional<double> total_amount;
};

// What a chain record's row holds besides the chain columns: its invoice_data and its amount
// columns subtotal, total_vat and total_amount (null for a replaced version).
struct StoredRecordData {
  std::string invoice_data;
  json subtotal;
  json total_vat;
  json total_amount;
};

// Reads the stored data of the record being visited, in the walk's snapshot.
using StoredRecordReader = std::function<StoredRecordData()>;
// Answers whether the walk goes on.
using ChainVisit = std::function<bool(const ChainRecord&, const StoredRecordReader&)>;

// The link rule of the invoice chains, fed each issuer's records in chain order: a record
// links when its previous fingerprint is the last fingerprint of its issuer and environment,
// or of its issuer in any environment ("" before the first), which also passes the databases
// where an issuer's environments formed one chain.
class ChainLinks {
 public:
  // Whether the record links to the one before it; it then counts as the last of its chains.
  bool accept(const ChainRecord& record);

 private:
  using Text = std::optional<std::string>;
  struct Last {
    bool seen = false;
    Text hash;
  };
  std::map<std::pair<Text, Text>, Last> last_by_chain_;
  std::map<Text, Last> last_by_issuer_;
  // The entries of the last record's chain and issuer: consecutive records mostly share them.
  std::pair<const std::pair<Text, Text>, Last>* chain_ = nullptr;
  std::pair<const Text, Last>* issuer_ = nullptr;
};

// --- module settings: process-wide, read afresh at every use ---
// Each read and write of one setting is indivisible (atomics; the texts and the provider
// under a mutex).
extern std::atomic<bool> SYNC_OUTBOX_ENABLED;
extern std::atomic<bool> SYNC_USERS_OUTBOX;
std::string sync_store_code();
void set_sync_store_code(std::string code);
// The series an invoice of `invoice_type` takes in `year` when it names none ("R1-2027"): with
// the store code this installation replicates under after it ("R1-2027-S1"), so the stores of
// one issuer, which each hold only their own store's records, never number in one series.
std::string default_series(const std::string& invoice_type, int year);

// The active issuer's tax ID for a spending that names none; installed by the bridge.
using SpendingIssuerProvider = std::shared_ptr<const std::function<std::string()>>;
SpendingIssuerProvider spending_issuer_provider();
void set_spending_issuer_provider(SpendingIssuerProvider provider);

// "Not given" (keep the stored value) is std::nullopt of an std::optional<json> argument;
// json(nullptr) is none.

// --- module constants ---
inline constexpr std::string_view CHAIN_ORDER = "COALESCE(chain_seq, id)";
// The invoices the reports, the dashboard and the accounting exports count: no seed row, no
// annulment record, no annulled invoice and no refused rectificative.
inline const std::string REPORTABLE_SQL =
    "invoice_type NOT LIKE 'SEED%' AND invoice_type != 'ANUL' AND COALESCE(annulled, 0) = 0 AND "
    "NOT " +
    REFUSED_RECTIFICATIVE_SQL;
inline constexpr std::string_view LOCAL_NUMBER_INDEX = "ux_invoices_local_number";
inline constexpr std::string_view LOCAL_NUMBER_INDEX_SQL =
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_invoices_local_number ON invoices(issuer_nif, "
    "invoice_series, invoice_number) WHERE origin_device_id = '' AND invoice_type NOT LIKE "
    "'SEED%' AND invoice_type != 'ANUL'";
inline constexpr std::string_view NUMBER_DUPLICATES_KEY = "invoice_number_duplicates";
inline constexpr std::array<std::string_view, 7> SYNC_TABLES = {
    "invoices", "eventos", "budgets", "spendings", "recurring_spendings", "payments", "app_users"};
inline constexpr std::array<std::string_view, 14> SYNC_STRIP_COLUMNS = {
    "id",           "chain_seq",       "origin_device_id", "store_id",        "aeat_attempts",
    "pdf_path",     "docx_path",       "signed_pdf_path",  "attachment_path", "sync_uid",
    "sync_version", "sync_updated_at", "pdf_sha256",       "html_sha256"};
// The content hashes (SHA-256, lower-case hex) of the PDF and the HTML twin last placed for an
// invoice row; empty when the row keeps none (a row of before they were kept).
struct DocumentHashes {
  std::string pdf;
  std::string html;
};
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
// The sixteen later spending columns (definitions) are storage_schema::SPENDING_V6100_COLUMNS.

// The sync_state key of the hub pull cursor; purge_mirrored_rows resets it.
inline constexpr std::string_view HUB_CURSOR_KEY = "hub_cursor";
// The sync_state key set once the hub said another installation took this one's place: what
// the hub said. While it is set save_invoice issues nothing.
inline constexpr std::string_view HUB_RETIRED_KEY = "hub_retired";

// save_invoice or replace_rejected_record refused: the hub retired this installation.
class DeviceRetired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A pulled page as the store took it: committed (counters "refused": the records it refused,
// as they came), or rolled back whole after a database error, under the roster's rule of an
// active administrator, or because a record that comes back as an own invoice has the number of
// an own invoice, starts a second chain or follows a followed record (`collision` says which).
struct RemotePage {
  enum class State { committed, database_error, roster_rejected, number_collision, chain_fork };
  State state = State::committed;
  json counters;
  std::string collision;
};

// One queued change of an own row as the push reads it.
struct OutboxEntry {
  int64_t id = 0;
  std::string table;
  std::string sync_uid;
  std::string op;
  int64_t version = 1;
};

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
      "payment_iban, order_reference, attachment_path, fx_source, fx_date, source_sha256, "
      "attachment_sha256";
  static constexpr std::array<std::string_view, 16> SPENDING_V6100_SAVE = {
      "doc_type",   "corrected_number",  "tax_breakdown",     "lines_json",
      "vat_regime", "self_assessed_vat", "original_currency", "original_total",
      "fx_rate",    "payment_iban",      "order_reference",   "attachment_path",
      "fx_source",  "fx_date",           "source_sha256",     "attachment_sha256"};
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
  // return, rolled back when `work` throws; the error goes on unchanged), then given up. It is
  // leased from the pool of idle connections to db_path, which takes it back only with no
  // transaction open.
  template <class F>
  decltype(auto) with_connection(F&& work) const {
    utils::sqlite::PooledConnection lease(db_path_);
    return utils::sqlite::in_scope(lease.get(), std::forward<F>(work));
  }

  // =====================================================================================
  // Issued records and their chains: storage_service_chain.cpp,
  // storage_service_numbering.cpp, storage_service_reads.cpp, storage_service_aeat_status.cpp,
  // storage_service_queue.cpp, storage_service_events.cpp, storage_service_uptime.cpp,
  // storage_service_corrections.cpp, storage_service_deletion.cpp, storage_service_seeds.cpp,
  // storage_service_exports.cpp
  // =====================================================================================

  // --- writing an issued record (storage_service_chain.cpp) ---
  // Stores the record at the head of its chain under its own `environment`, the mode its issue
  // chose (the setting is not read again: a mode changed during the issue would store a record
  // chained on one head in another chain), with its first AEAT status and replication
  // identity; returns the new row id. An environment that is none of the modes raises
  // std::invalid_argument, nothing stored. A second own record of the issuer with the same
  // series and number raises DuplicateInvoiceNumber; once the hub retired this installation
  // (HUB_RETIRED_KEY) it raises DeviceRetired, ChainStopped while HUB_CHAIN_STOPPED_KEY is set
  // (chain_stops.h), nothing stored; every other database error is rolled back
  // and reaches the caller. An issuer's first production record binds it to production until
  // the end of the record's year, in the record's transaction. With `stock_pending` the row owes
  // its stock step (apply_invoice_stock). `link` runs on the row's connection before the commit,
  // given the new row's id: what it writes is committed with the row, and what it raises rolls both
  // back.
  int64_t save_invoice(const models::Invoice& invoice, const std::string& hash_value,
                       const std::string& previous_hash = "", const std::string& xml_content = "",
                       const std::string& docx_path = "", const std::string& pdf_path = "",
                       const std::string& signed_xml = "", bool stock_pending = false,
                       const RowLink& link = nullptr) const;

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
  // Walks the own records of one issuer's chains (every issuer's when empty) with the replaced
  // versions at their old places, issuer by issuer and each in chain order, one row at a time
  // through the covering index idx_invoices_chain_verify, until `visit` answers false. One
  // snapshot; store errors reach the caller.
  void for_each_chain_record(const std::string& issuer_nif, const ChainVisit& visit) const;
  // The statement that for_each_chain_record runs: with one issuer's NIF bound twice, or none.
  static std::string chain_records_sql(bool one_issuer);
  // The own row of the series with the highest number: its fingerprint and
  // {full_invoice_number, issue_date, invoice_number}; empty text and null when none.
  ChainHead get_last_hash_for_series(const std::string& series) const;

  // --- series and numbering (storage_service_numbering.cpp) ---
  struct NextNumber {
    std::string series;
    std::string number;
  };
  // The series (trimmed; the type, "-" and the year when blank), spelled as the store holds a
  // series reading alike in any case, blanks or width, and the next number in it: past the
  // highest all-digit number of the series' rows (of the issuer, when one is given), skipping
  // those rectificatives name as invoices the store does not hold, zero-filled to 6 digits
  // (series_counter). Refuses (std::invalid_argument) a series whose highest number leaves no
  // next one in 64 bits.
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
  // Keeps `number` of the issuer's series from being issued here again, though no row here
  // holds it (one issued on another computer that the hub refused): the series' next number
  // follows it. False for a number that is no whole number or a database error.
  bool hold_invoice_number(const std::string& issuer_nif, const std::string& series,
                           const std::string& number) const;
  // One {series, last_number, last_hash, last_invoice, last_date, invoice_count} per series.
  std::vector<json> get_existing_series() const;
  // {enforced, duplicates}: enforced while LOCAL_NUMBER_INDEX exists (duplicates then []),
  // else the {issuer_nif, series, number, count} entries the start-up step recorded. A
  // database or decoding error is logged and answers {enforced: false, duplicates: []}.
  json get_numbering_integrity() const;

  // --- reading issued records (storage_service_reads.cpp) ---
  // The invoice record dictionary (the stored invoice_data with row keys added), or null.
  // With `issuer_nif` only that issuer's record.
  json get_invoice_by_number(const std::string& invoice_number,
                             const std::string& invoice_series = "",
                             const std::string& issuer_nif = "") const;
  json get_invoice_by_hash(const std::string& hash_value) const;
  json get_invoice_by_id(int64_t invoice_id) const;
  json get_invoice_with_status(int64_t invoice_id) const;
  // The record (as get_invoice_with_status) of the earliest row whose stored pdf_path is
  // exactly `pdf_path`, or null; null for an empty path.
  json get_invoice_by_pdf_path(const std::string& pdf_path) const;
  // The row of a replicated table (SYNC_TABLES) came from another store: its origin_device_id
  // is set. False for another table, a missing row and on a database error.
  bool is_mirrored_row(std::string_view table, int64_t row_id) const;
  // A page of records, newest generation timestamp first.
  std::vector<json> get_all_invoices(int64_t limit = 100, int64_t offset = 0,
                                     const std::optional<std::string>& environment = {},
                                     const std::string& store_id = "") const;
  // The rows get_all_invoices pages through, unreadable ones too.
  int64_t count_invoices(const std::optional<std::string>& environment = {},
                         const std::string& store_id = "") const;

  // --- the documents of issued records (storage_service_documents.cpp) ---
  // The hashes kept with this store's own record `fingerprint`; empty ones for another.
  DocumentHashes get_document_hashes(const std::string& fingerprint) const;
  // Keeps `hashes` with this store's own record `fingerprint`; false when there is none.
  bool set_document_hashes(const std::string& fingerprint, const DocumentHashes& hashes) const;
  // The ids of this store's own records that keep a document path, oldest first.
  std::vector<int64_t> get_documented_invoice_ids() const;

  // --- AEAT status bookkeeping (storage_service_aeat_status.cpp) ---
  // Stores the agency's answer for an own row (an empty CSV keeps the stored one; the stamp is
  // the local time, none for "pending"); a rejected annulment releases the invoice it annulled,
  // any other answer of an annulment keeps it annulled; an answer of the agency settles the
  // record's send (aeat_in_flight), the queue's own "Error" does not, nor a fault to a send that
  // followed an unanswered one.
  // True when the row matched.
  bool update_aeat_status(int64_t invoice_id, const std::string& status,
                          const std::optional<std::string>& csv = std::nullopt,
                          const std::optional<std::string>& response = std::nullopt) const;
  // One record's answer as update_aeat_status stores it.
  struct AeatAnswer {
    int64_t invoice_id = 0;
    std::string status;
    std::optional<std::string> csv;
    std::optional<std::string> response;
  };
  // The answers of one envelope, each stored as update_aeat_status stores it, all in one
  // transaction (rolled back whole on an error, which reaches the caller). Answers how many rows
  // matched.
  int64_t update_aeat_statuses(const std::vector<AeatAnswer>& answers) const;
  bool set_annulled(int64_t invoice_id) const;
  // set_annulled on `conn`, inside the caller's transaction.
  static bool mark_annulled(utils::sqlite::Connection& conn, int64_t invoice_id);
  // Counts one unusable answer; the count so far, 0 for no such row.
  int64_t count_aeat_attempt(int64_t invoice_id) const;
  // An own row in an error state ("Error..." in any case, "Unknown") back to "pending", held to
  // the billing rule as a record sent anew and, for an annulment, marking its invoice annulled
  // again; billing_rule::BillingRefused (nothing changed) when sending it would break the rule.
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
  // Marks the own rows among `ids` that are still "pending" as sent without an answer
  // (aeat_in_flight), in one transaction; answers those it marked, in the order given: a row
  // deleted or answered since the queue read it is not sent.
  std::vector<int64_t> mark_in_flight(const std::vector<int64_t>& ids) const;
  int64_t get_pending_count() const;
  // The records get_pending_invoices() lists, counted per the issuer's tax ID their stored record
  // names as text ('' for none), read from the counts the store keeps; issuers of none left out.
  std::map<std::string, int64_t> get_pending_counts_by_issuer() const;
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
  // The row dictionary of this installation's event with that id; null for none or a mirrored
  // one. A database failure is raised.
  json get_own_event(int64_t event_id) const;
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
  // missing or mirrored row; DeviceRetired once the hub retired this installation. A
  // production record of an issuer bound to no end date binds it, as a stored record does.
  void replace_rejected_record(int64_t invoice_id, const models::Invoice& invoice,
                               const std::string& hash_value, const std::string& previous_hash,
                               const std::string& xml_content,
                               const std::optional<std::string>& pdf_path = std::nullopt) const;
  bool update_invoice_data(int64_t invoice_id, const json& updates) const;
  // {id, number, reason} of the issuer's rectificatives of `original_number` that were not
  // rejected (a reference matches whatever its case and white space); an empty list (logged)
  // on a database error.
  std::vector<json> find_rectifications(const std::string& issuer_nif,
                                        const std::string& original_number,
                                        const std::string& environment = "") const;
  // The issuer's own invoice whose full number is `reference`, whatever its case and white
  // space (the one written so first), in `environment` (any when empty): {id, number,
  // annulled}, or null; with `mirrors`, another installation's of the issuer too. Store errors
  // propagate.
  json find_invoice_by_reference(const std::string& issuer_nif, const std::string& reference,
                                 const std::string& environment = "", bool mirrors = false) const;
  // The rectificatives of the stored invoice `invoice_id`, those of each of them, and so on
  // however deep, in the order they were issued, leaving out those annulled (their own
  // rectificatives stay in) and those the agency rejected: found by the row's issuer,
  // environment and number columns, as the billing rule and what is owed find a chain. Empty
  // (logged) on a database error.
  std::vector<json> find_rectification_chain(int64_t invoice_id) const;

  // --- deletion and purge (storage_service_deletion.cpp) ---
  // Deletes the own, unaccepted, uncorrected head of its chain that the queue is not sending;
  // false when no row has the fingerprint; std::invalid_argument (ChainNotHead for a non-head,
  // RecordInFlight for a record sent without an answer yet) on a refusal.
  bool delete_invoice(const std::string& hash_value) const;
  // The checks and the delete of delete_invoice, inside the caller's write transaction on `conn`;
  // with `keep_for_hub`, the row is kept until the hub answers its removal.
  static bool delete_chain_head(utils::sqlite::Connection& conn, const std::string& hash_value,
                                bool keep_for_hub = false);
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
  // seed_chain_head inside the caller's open transaction on `conn`.
  static int64_t seed_chain_head_in(utils::sqlite::Connection& conn, const std::string& issuer_nif,
                                    const std::string& issuer_name, const std::string& environment,
                                    const std::string& full_number, const std::string& issue_date,
                                    const std::string& hash_value,
                                    const std::string& generated_at = "");
  // Gives the seeds that carry no issuer the target tax ID, except one whose environment already
  // holds own records of the target (it would head a second chain); the number of rows changed.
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
  // The columns get_invoices_for_export answers, in its order.
  static const std::vector<std::string_view>& export_columns();
  // The rows of get_invoices_for_export in the same order, each handed to `visit` as it is
  // read, holding only `columns` (each one of export_columns(), else std::invalid_argument),
  // so that an export never holds the year at once.
  void for_each_invoice_for_export(int64_t year, const std::string& issuer_nif,
                                   const std::vector<std::string_view>& columns,
                                   const std::function<void(const json&)>& visit) const;

  // =====================================================================================
  // Master data: storage_service_customers.cpp, storage_service_issuers.cpp,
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

  // --- the end of a binding and the lifecycle log (storage_service_verifactu_commitment.cpp) ---

  // Ends the binding (commitment_until stays); `ended_at` empty: now, UTC. Nothing for an
  // empty key or an issuer without a row.
  void clear_issuer_commitment(const std::string& nif, const std::string& ended_at = "") const;
  // Newest first; an empty key lists every issuer's rows.
  json list_verifactu_lifecycle(const std::string& issuer_nif = "") const;

  // --- customers (storage_service_customers.cpp) ---

  // The fields of save_customer. An optional field left unset keeps its stored column (a new
  // row takes the column's default); set, it is written.
  struct CustomerSave {
    std::string nif;  // blank: the keyless customer of `name`
    std::string name;
    std::string address;
    std::string email;
    std::string phone;
    std::string notes;
    std::optional<json> default_irpf_rate;  // null removes the override
    std::optional<std::string> id_type;     // with it, id_country (upper case) is written
    std::string id_country;
    std::optional<bool> recargo_equivalencia;
    std::optional<std::string> country_code;  // trimmed, upper case
    std::optional<std::string> secondary_id;  // trimmed, upper case
    std::optional<bool> tax_exempt;
    std::optional<std::string> buyer_reference;  // trimmed
    std::optional<bool> ubl_opt_out;
    // The key of the saved customer whose tax ID this record corrects: the two are one customer
    // to the invoices and rectificatives of either (customer_corrections).
    std::string corrects;
  };
  // Inserts or updates the customer of the key, and the correction it makes, in one transaction;
  // answers the customer's row id.
  int64_t save_customer(const CustomerSave& customer) const;
  // A new customer without a tax ID: "~" and its row id.
  std::string new_customer_key(const std::string& name) const;
  // Whether `key` is "~" and the decimal id of a customer row the store has already assigned
  // (its row may be gone), so no later row's own key can be the same.
  bool customer_key_assigned(const std::string& key) const;
  // The internal key of the lowest-id customer of exactly this name, or a new keyless one.
  std::string keyless_customer_key(const std::string& name) const;
  // Re-keys a customer and the tables that name it, all or nothing; false when `new_key` is
  // taken or no customer has `old_key`.
  bool rename_customer_key(const std::string& old_key, const std::string& new_key) const;
  // A blank account clears the subaccount; false when no customer has the key.
  bool set_customer_accounting_account(const std::string& nif, const std::string& account) const;
  // The customer record of one positional row of the customer columns (a shorter row gives
  // the NULL readings of the missing trailing columns from accounting_account on).
  static json customer_row_to_dict(const json& row);
  json get_customer(const std::string& nif) const;  // null when missing
  json get_customer_by_name(const std::string& name) const;
  json get_all_customers() const;
  bool delete_customer(const std::string& nif) const;
  // {invoice_count, total_amount} over every stored invoice row of the recipient.
  json get_customer_invoice_stats(const std::string& nif) const;

  // --- issuers (storage_service_issuers.cpp) ---

  struct IssuerSave {
    std::string nif;
    std::string name;
    std::string address;
    std::string email;
    std::string phone;
    std::string postal_code;
    std::string town;
    std::string province;
    std::string notes;
    std::string activity_type = "business";
    json irpf_rate = 15.0;  // a number, or text holding one
    std::string default_clave_regimen = "01";
    bool is_manager = false;
    std::string country_code = "ESP";
  };
  // Inserts or updates the issuer of the key (keeping its commitment and later fields);
  // answers the issuer's row id. std::invalid_argument for an irpf_rate that is no number.
  int64_t save_issuer(const IssuerSave& issuer) const;
  // Writes the given later fields; true when none is given, else whether the issuer exists.
  bool set_issuer_extras(const std::string& nif, std::optional<std::string> secondary_id = {},
                         std::optional<std::string> currency = {},
                         std::optional<bool> vat_registered = {}) const;
  json get_all_issuers() const;  // oldest first
  json get_issuer(const std::string& nif) const;
  // Makes the issuer the only manager; false when no issuer has the key.
  bool set_issuer_manager(const std::string& nif) const;
  json get_manager_issuer() const;
  int64_t get_issuer_count() const;
  int64_t count_invoices_by_issuer(const std::string& nif) const;
  bool delete_issuer(const std::string& nif) const;

  // --- products (storage_service_products.cpp) ---

  // The fields of save_product. An optional field left unset keeps its stored column (a new
  // row takes the column's default); set, it is written (null included).
  struct ProductSave {
    std::string code;
    std::string name;
    json price;
    json vat_rate = 21.0;
    std::string notes;
    std::optional<json> stock_enabled;         // truthy: 1
    std::optional<json> stock_quantity;        // a stock quantity; null or empty text: 0
    std::optional<json> low_stock_threshold;   // a stock quantity; unreadable: 0
    std::optional<json> cost_price;            // null clears; else a number
    std::string stock_reason = "manual:edit";  // reason of the ledger row of a quantity change
    std::optional<json> category;              // as text, trimmed
    std::optional<json> unit;                  // as text, trimmed
    std::optional<json> active;                // truthy: 1
    std::optional<json> allergens;             // codes, as config::normalize_pair reads them
    std::optional<json> traces;
  };
  // Inserts or updates the product of the code, with one stock ledger row when the quantity
  // of a tracked product changes; answers the product's row id. std::invalid_argument for a
  // stock quantity (given or stored) or a cost that is not a number; nothing is then written.
  int64_t save_product(const ProductSave& product) const;
  // The product record of one positional row of PRODUCT_COLUMNS.
  static json product_row(const json& row);
  json get_product(const std::string& code) const;
  json get_all_products() const;
  // With one more key, `description`, holding the name.
  json get_product_by_name(const std::string& name) const;
  // Distinct trimmed categories, blank ones left out, sorted without regard to letter case.
  std::vector<std::string> get_product_categories() const;
  // Applies one change cleaned by the bridge ({price_pct, on_gross}, {category} or {active})
  // to the products of the codes, or only computes it with `preview`; the change rows.
  json bulk_update_products(const std::vector<std::string>& codes, const json& change,
                            bool preview = false) const;
  // Also removes the code's price-list items, whether or not the product existed.
  bool delete_product(const std::string& code) const;
  // Code or name LIKE %query% (the query's own % and _ act as wildcards).
  json search_products(const std::string& query) const;

  // --- recurring invoice and spending templates (storage_service_recurring.cpp) ---

  // `recurring` holds name, customer_nif, schedule_type, next_generation_date and template_data
  // (std::out_of_range when one is missing), and optionally custom_days, day_of_month,
  // is_active and group_id. Answers the new template's id.
  int64_t save_recurring_invoice(const json& recurring) const;
  // Writes the accepted columns among the keys of `updates`; false when none is accepted or
  // no template has the id.
  bool update_recurring_invoice(int64_t recurring_id, const json& updates) const;
  // A template whose stored template_data is not JSON fails the single read; the lists log and
  // leave it out.
  json get_recurring_invoice(int64_t recurring_id) const;
  json get_all_recurring_invoices() const;
  json get_recurring_group(const std::string& group_id) const;
  json get_due_recurring_invoices(const std::string& check_date) const;
  bool deactivate_recurring_invoice(int64_t recurring_id) const;
  // Removes the template and its history together.
  bool delete_recurring_invoice(int64_t recurring_id) const;
  int64_t record_recurring_generation(int64_t recurring_id, int64_t invoice_id) const;
  // Newest first, with the generated invoice's number, total and AEAT status (null when gone).
  json get_recurring_history(int64_t recurring_id) const;

  // =====================================================================================
  // Documents and money: storage_service_spendings.cpp,
  // storage_service_payments.cpp, storage_service_budgets.cpp, ...
  // =====================================================================================

  // --- spendings and their lookups (storage_service_spendings.cpp) ---

  // Inserts a new local spending (queued for the hub), or, when `spending` has a non-empty id,
  // updates that local row; answers the id. A missing written key stores NULL.
  int64_t save_spending(const json& spending) const;
  // The issuer a new spending belongs to: its own issuer_nif, else the installed provider's
  // answer, trimmed and upper-cased; empty text when there is none. What the provider raises
  // reaches the caller.
  static std::string spending_issuer(const json& spending);
  json get_spending(int64_t spending_id) const;
  // The filters of get_spendings; an empty text sets no condition.
  struct SpendingFilter {
    std::string status;
    std::string supplier_nif;
    std::string date_from;
    std::string date_to;
    std::string source_format;
    int64_t limit = 500;  // 0: 500; negative: no bound
    std::string store_id;
    std::string issuer_nif;  // the issuer's rows and the unassigned ones
  };
  // Newest issue date first; a damaged row is logged and left out.
  json get_spendings(const SpendingFilter& filter) const;
  json get_spendings() const { return get_spendings(SpendingFilter{}); }
  bool update_spending_status(int64_t spending_id, const std::string& status) const;
  // Deletes a local spending with its local payments; false for a missing or mirrored row.
  bool delete_spending(int64_t spending_id) const;
  // The spending record of one positional row of SPENDING_COLS. Throws when a surcharge row's
  // amount, or an amount column, does not read as a number.
  static json row_to_spending(const json& row);
  // A stored JSON list column as a list; anything else reads as an empty list.
  static json json_rows(const json& value);
  // The cleaned tax ID (no white space, dots or hyphens; upper case) and, for a Spanish tax ID,
  // its form with or without the "ES" prefix.
  static std::vector<std::string> nif_variants(const std::string& nif);
  // The lowest id of a spending of the supplier with the same number (and year, when
  // `issue_date` starts with one), other than `exclude_id`; null when none.
  json find_spending_duplicate(const std::string& supplier_nif, const std::string& invoice_number,
                               const std::string& issue_date = "",
                               std::optional<int64_t> exclude_id = {}) const;
  // Whether a spending other than `except_id` names the file at `path` as its original or its
  // readable PDF and keeps `sha256` (or no hash) for it.
  bool names_spending_file(const std::string& path, const std::string& sha256,
                           int64_t except_id) const;
  // {id, name} of the lowest-id purchases supplier with that tax ID; null when none, or on
  // any database error.
  json find_supplier_by_nif(const std::string& nif) const;

  // --- recurring spending templates (storage_service_recurring.cpp) ---

  // `recurring` holds name, schedule_type and next_generation_date (std::out_of_range when one
  // is missing), optionally supplier_nif, custom_days, day_of_month, is_active and
  // template_data. A new local row, queued for the hub.
  int64_t save_recurring_spending(const json& recurring) const;
  // Local rows only; false when no accepted key is given (without touching the database), or
  // the row is missing or mirrored.
  bool update_recurring_spending(int64_t recurring_id, const json& updates) const;
  json get_recurring_spending(int64_t recurring_id) const;
  json get_all_recurring_spendings() const;
  // Local, active templates due on or before `check_date`.
  json get_due_recurring_spendings(const std::string& check_date) const;
  bool delete_recurring_spending(int64_t recurring_id) const;
  static json row_to_recurring_spending(const json& row);

  // --- stock movements (storage_service_stock.cpp) ---

  // Appends one ledger row without touching the quantity on hand; answers its id.
  int64_t record_stock_movement(const std::string& product_code, const json& quantity_change,
                                const std::string& reason = "", const std::string& source_type = "",
                                const json& source_id = "",
                                const json& balance_after = nullptr) const;
  // The product's ledger rows, newest first; a negative limit sets no bound.
  json get_stock_movements(const std::string& product_code, int64_t limit = 200) const;
  // Moves the quantity on hand by `delta` and appends its ledger row, together:
  // {ok: true, balance_after} or {ok: false, reason: "product_not_found"}.
  // std::invalid_argument for a delta, or a stored quantity, that is not a number.
  json adjust_stock(const std::string& product_code, const json& delta,
                    const std::string& reason = "", const std::string& source_type = "",
                    const json& source_id = "") const;
  struct StockChange {
    std::string product_code;
    json delta;
    std::string reason;  // also the source type
  };
  // The stock step of an issued invoice: every change as adjust_stock makes it (source id
  // `source_id`) and the invoice's stock_step set to "done", in one transaction, so a step is
  // made whole or not at all. Null, with nothing moved, when the step of `invoice_id` is done
  // already; else adjust_stock's answer per change. Without an id the changes alone.
  json apply_invoice_stock(std::optional<int64_t> invoice_id,
                           const std::vector<StockChange>& changes,
                           const std::string& source_id) const;
  // Own invoices whose stock step is pending, oldest first.
  std::vector<int64_t> pending_stock_invoices() const;

  // --- payments (storage_service_payments.cpp) ---

  // The ledger as one payment write sees it, on that write's open transaction.
  class PaymentWrite {
   public:
    json find_payment_by_reference(const std::string& source_type, int64_t source_id,
                                   const std::string& reference) const;
    double paid_total(const std::string& source_type, int64_t source_id) const;
    // What the invoice owes as a document, as the write reads it; none when there is no such
    // invoice.
    std::optional<amounts_owed::Owed> invoice_owed(int64_t invoice_id) const;
    // The spending's total (an empty one reads 0), none when there is no such spending. Throws
    // when the stored total is not a number.
    std::optional<double> spending_total(int64_t spending_id) const;
    // The row of the payment's source document (an invoice, a spending or a budget) as the
    // write read it before its check; none when there is no such row or kind.
    struct SourceDocument {
      std::string origin_device_id;  // empty for one of this installation's own
      std::string sync_uid;          // empty when it is no text
      // For an invoice, the issuer its record names (record_issuer_nif), whatever its column
      // says; for a spending, its column; empty for a budget or a spending of no issuer.
      std::string issuer_nif;
    };
    const std::optional<SourceDocument>& document() const { return document_; }
    bool update_spending_status(int64_t spending_id, const std::string& status) const;

    // The write of `payment` (as save_payment takes it: source_type, source_id and direction
    // required, std::out_of_range otherwise) on `conn`, inside the caller's open transaction,
    // its source document read.
    static PaymentWrite on(utils::sqlite::Connection& conn, const json& payment);
    // Inserts `payment` as one new local row, queued for the hub; answers its id.
    int64_t insert(const json& payment) const;

   private:
    friend class StorageService;
    explicit PaymentWrite(utils::sqlite::Connection& conn) : conn_(conn) {}
    static std::optional<SourceDocument> read_document(utils::sqlite::Connection& conn,
                                                       const std::string& source_type,
                                                       int64_t source_id);
    utils::sqlite::Connection& conn_;
    std::optional<SourceDocument> document_;
  };
  // Before the insert: null lets the row be written, any other answer refuses it.
  using PaymentCheck = std::function<json(const PaymentWrite&)>;
  // After the insert, given the new row's id.
  using PaymentFollowUp = std::function<void(const PaymentWrite&, int64_t payment_id)>;
  struct PaymentWritten {
    std::optional<int64_t> id;  // none when `check` refused
    json refusal;
  };
  // One write under BEGIN IMMEDIATE, so that no other connection, of this process or another,
  // writes between the check and the insert: `check`, the insert of `payment` (as save_payment)
  // and `follow_up` run on one transaction, committed together; an error rolls all back.
  PaymentWritten write_payment(const json& payment, const PaymentCheck& check,
                               const PaymentFollowUp& follow_up = {}) const;
  // One new local row of `payment` (source_type, source_id and direction required:
  // std::out_of_range otherwise), queued for the hub; answers its id.
  int64_t save_payment(const json& payment) const;
  json get_payment(int64_t payment_id) const;
  // The document's rows, oldest payment date first.
  json get_payments_for(const std::string& source_type, int64_t source_id) const;
  // The net sum of the document's rows, mirrored rows included.
  double get_paid_total(const std::string& source_type, int64_t source_id) const;
  // Source id to the net sum, for every document of the type that has rows.
  std::map<int64_t, double> get_paid_totals(const std::string& source_type) const;
  // The same for the documents `source_ids` of the type only (a page of a list), reading their
  // rows alone.
  std::map<int64_t, double> get_paid_totals(const std::string& source_type,
                                            const std::vector<int64_t>& source_ids) const;
  // The oldest row of the document with exactly that reference; null for an empty reference.
  json find_payment_by_reference(const std::string& source_type, int64_t source_id,
                                 const std::string& reference) const;
  // The same over every document of the type.
  json find_payment_by_reference(const std::string& source_type,
                                 const std::string& reference) const;
  // Newest payment date first; a limit of 0 means 1000, a negative one no bound.
  json get_all_payments(const std::string& source_type = "", const std::string& direction = "",
                        const std::string& store_id = "", int64_t limit = 1000) const;
  // Local rows only, with their hub tombstone. A collection its reversal takes back is refused
  // (PaymentReversed) while that reversal is stored: the reversal would stay, taking back
  // nothing.
  bool delete_payment(int64_t payment_id) const;
  static json row_to_payment(const json& row);

  // --- invoice figures and statistics (storage_service_statistics.cpp) ---
  // A year of none is the current local year. The figures and lists leave out seed rows,
  // annulment records and annulled invoices (REPORTABLE_SQL); on a database error they print
  // the error and answer zero figures or an empty list.

  // {count, subtotal, vat, total}; a month of none or 0 covers the whole year.
  json get_statistics(std::optional<int> year = {}, std::optional<int> month = {},
                      const std::string& store_id = "") const;
  // Quarters other than 1 to 4 read as the first.
  json get_quarterly_statistics(std::optional<int> year = {}, int quarter = 1,
                                const std::string& store_id = "") const;
  // {irpf_total, irpf_invoice_count} from the positive irpf_amount of each stored invoice.
  json get_irpf_statistics(std::optional<int> year = {}, std::optional<int> month = {},
                           const std::string& store_id = "") const;
  // The F-type figures of the month and of its year, the VAT payable of its quarter and the
  // records waiting for the AEAT; a month of none is the current local month. Catches nothing.
  json get_billing_stats(std::optional<int> year = {}, std::optional<int> month = {},
                         const std::string& store_id = "") const;
  // The stored invoices, issue date then id order, each with db_id, hash_value, aeat_status,
  // store_id and mirrored set.
  json get_invoices_for_quarter(int year, int quarter, const std::string& issuer_nif = "",
                                const std::string& store_id = "") const;
  // Both bounds include their whole day.
  json get_invoices_for_date_range(const std::string& start_date, const std::string& end_date,
                                   const std::string& issuer_nif = "",
                                   const std::string& store_id = "") const;

  // --- contracts (storage_service_contracts.cpp) ---

  // Inserts a contract from any of title, counterparty_name, counterparty_email, pdf_path,
  // signed_pdf_path, final_pdf_path, status ("draft" when absent), notes and the hash of the
  // file at each path (pdf_sha256, signed_pdf_sha256, final_pdf_sha256).
  int64_t save_contract(const json& contract_data) const;
  json get_contract(int64_t contract_id) const;
  json get_all_contracts() const;  // newest first
  json get_contracts_by_status(const std::string& status) const;
  // Sets the status, stamps the step's time ("user_signed", "sent", "fully_signed") and writes
  // the accepted fields among `fields` (signed_pdf_path, final_pdf_path, notes and the two
  // paths' hashes signed_pdf_sha256, final_pdf_sha256).
  bool update_contract_status(int64_t contract_id, const std::string& status,
                              const json& fields) const;
  bool update_contract_status(int64_t contract_id, const std::string& status) const;
  bool delete_contract(int64_t contract_id) const;

  // --- saved bank accounts (storage_service_bank_accounts.cpp) ---

  // Updates the account of the same IBAN and issuer, or inserts one; answers its id.
  int64_t save_bank_account(const std::string& label, const std::string& bank_name,
                            const std::string& iban, const std::string& swift = "",
                            const std::string& issuer_nif = "",
                            const std::string& issuer_name = "") const;
  json get_all_bank_accounts() const;  // by issuer tax ID, then label
  bool delete_bank_account(int64_t account_id) const;

  // --- budgets and proformas, their numbering and series (storage_service_budgets.cpp) ---

  // A new local row from the Budget dictionary form `data` (budget_number and issue_date
  // required: std::out_of_range otherwise; std::invalid_argument for an amount that is no
  // number), queued for the hub; columns the table lacks are left out. Answers its id.
  int64_t save_budget(const json& data) const;
  // The local row `budget_id` rewritten in place from `data` (what save_budget writes, no
  // signed PDF), keeping its id, replication identity, store and dates and its state as the row
  // holds it inside the write: its invoice links, card payment link and payment, kind and
  // derived document, and its status once it is paid or invoiced. Its change is queued for the
  // hub. std::runtime_error when no local row has that id, billing_rule::BillingRefused when a
  // converted quote would total less than its standing invoices bill (billing_rule's
  // enforce_quote_edit); a failed write changes nothing. Answers `budget_id`.
  int64_t replace_budget(int64_t budget_id, const json& data) const;
  // Every column, plus items, banking and mirrored; null when missing.
  json get_budget(int64_t budget_id) const;
  // Summary rows, newest first. `kind` "budget" lists quotes, "proforma" proformas, empty both.
  json list_budgets(const std::optional<std::string>& status = {}, const std::string& store_id = "",
                    const std::string& kind = "budget") const;
  // The writers touch local rows only and answer whether one changed.
  // A document derived from the budget (a delivery note, a proforma) also keeps `ceiling`, the
  // budget's total as its invoices carry it, as the most what derives from it may bill.
  bool set_budget_derived(int64_t budget_id, const std::string& derived_ref,
                          const std::string& status,
                          const std::optional<std::string>& ceiling = std::nullopt) const;
  bool update_budget_status(int64_t budget_id, const std::string& status) const;
  // Records the signed twin of a budget's PDF with the content hash of the file signed.
  bool set_budget_signed_pdf(int64_t budget_id, const std::string& path,
                             const std::string& sha256) const;
  // Writes only the STRIPE_COLUMNS among `values`; false when none is among them.
  bool update_budget_stripe(int64_t budget_id, const json& values) const;
  // Links the invoice in the slot ("initial", "final" or "full"); true when this call marked
  // the budget converted.
  bool link_budget_to_invoice(int64_t budget_id, int64_t invoice_id, const std::string& slot) const;
  // On `conn`, inside the caller's transaction: links the invoice in the slot of a local budget
  // and sets its status; empty when it did. Else the refusal, nothing written:
  // "already_converted" when the final slot names a stored invoice, "deposit_already_invoiced"
  // when a deposit's does, "not_found" for no local budget; std::invalid_argument for an
  // unknown slot. For the "full" and "final" slots of a budget whose deposit slot names a
  // stored invoice, `deposit_refusal` is asked with that invoice's id: a text it answers
  // refuses the link.
  static std::string record_budget_invoice(
      utils::sqlite::Connection& conn, int64_t budget_id, int64_t invoice_id,
      const std::string& slot, const std::string& status,
      const std::function<std::string(int64_t deposit_id)>& deposit_refusal = nullptr);
  struct BudgetLink {
    std::string label;  // the budget's full number
    std::string slot;   // "initial", "final" or "full"
  };
  std::map<int64_t, BudgetLink> get_invoice_budget_map() const;
  bool delete_budget(int64_t budget_id) const;
  // The next free number of the series among local rows: at least 7 digits, zero-padded.
  std::string get_next_budget_number(const std::string& series) const;
  // The non-empty series of the local rows of a kind ("budget" when empty), latest text first.
  std::vector<std::string> get_budget_series(const std::string& kind = "budget") const;
  // The local budget of exactly that series and number; null when none.
  json find_budget_id(const std::string& series, const std::string& budget_number) const;

  // =====================================================================================
  // Users and access: storage_service_users.cpp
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

  // =====================================================================================
  // Bookkeeping texts of the sync_state table: storage_service_sync_state.cpp
  // =====================================================================================

  // The value under `key`, or `fallback` when there is none or the table cannot be read.
  std::string get_sync_state(const std::string& key, const std::string& fallback = "") const;
  // Inserts or replaces the value; a database error is logged, never thrown.
  void set_sync_state(const std::string& key, const std::string& value) const;
  // Inserts or replaces each value in one transaction: all or none. False on a database
  // error, which is logged.
  using SyncStates = std::vector<std::pair<std::string, std::string>>;
  bool set_sync_states(const SyncStates& values) const;
  // The writes of set_sync_states inside the caller's transaction on `conn`.
  static void write_sync_states(utils::sqlite::Connection& conn, const SyncStates& values);

  // =====================================================================================
  // Hub replication, the sync side: storage_service_sync.cpp (outbox, payloads, mirrors)
  // =====================================================================================

  // Up to `limit` outbox entries, oldest first; empty on a database error.
  std::vector<OutboxEntry> get_outbox_batch(int64_t limit = 100) const;
  // Entries waiting; 0 on a database error.
  int64_t count_outbox() const;
  // Removes each given entry only while its op and version are still those read, so a change
  // queued while the batch was on its way stays queued. The number removed; 0 on an error.
  int64_t clear_outbox(const std::vector<OutboxEntry>& entries) const;
  // Removes the entries of `table` for `uids`; 0 for a table outside SYNC_TABLES.
  int64_t drop_outbox_entries(std::string_view table, const std::vector<std::string>& uids) const;
  // {table, sync_uid, version, store_id, doc_key, updated_at, payload} of one row, or null when
  // the table is not replicated, the row is gone or the read fails.
  json get_sync_payload(std::string_view table, const std::string& sync_uid) const;
  // The same records for a page of uids of one table, read at once: by uid, rows that are gone
  // left out; none when the table is not replicated or the read fails.
  std::optional<json> get_sync_payloads(std::string_view table,
                                        const std::vector<std::string>& sync_uids) const;
  // The same on `conn`, inside the caller's transaction, for a replicated table; database
  // errors reach the caller.
  static json sync_payloads_on(utils::sqlite::Connection& conn, std::string_view table,
                               const std::vector<std::string>& sync_uids);
  // The document key of a row given as its columns: issuer|series|number, series|number,
  // the user name, or empty.
  static std::string doc_key(std::string_view table, const json& data);
  // Applies one pulled page in one transaction as mirrors; the six counters
  // {applied, stale, skipped, deleted, rejected, roster_rejected}.
  json apply_remote_batch(const std::vector<json>& records, bool accept_users = true) const;
  // The same, telling a page rolled back whole from one committed. With `folds`, the page's
  // commit leaves folding the log back to it. A record whose origin is `own_device_id` (its
  // store's earlier records, which an installation that took the store over pulls once) lands
  // as an own row, users too, and is skipped where this installation has it already; one whose
  // invoice number an own invoice holds already, or a first record of an issuer whose own chain
  // is here already, rolls the page back.
  RemotePage apply_remote_page(const std::vector<json>& records, bool accept_users,
                               utils::sqlite::BackgroundCheckpoints* folds = nullptr,
                               const std::string& own_device_id = "") const;
  // One record as a page of its own: its status, "roster_rejected" or "rejected".
  std::string apply_remote_record(const json& record) const;
  // Links references whose row arrived after them; the number of rows linked, 0 on an error.
  int64_t resolve_pending_refs() const;
  // The hub retired device `from` and gave its records to `to`: the mirrored rows of `from`
  // become rows of `to` (own rows when `to` is `own_device_id`); MirrorsRefused (chain_stops.h),
  // nothing moved, when own invoices would break a chain. Store errors reach the caller.
  void move_mirrors(const std::string& from, const std::string& to,
                    const std::string& own_device_id) const;
  // An own row the hub refused under another store code moves to `store_code`; its queued
  // entry stays. False when no own row of that uid is there or the store fails.
  bool move_own_row_store(std::string_view table, const std::string& sync_uid,
                          const std::string& store_code) const;
  // First-enrolment back-fill: tags untagged own rows with `store_code` and queues every own
  // row, and writes `marks` (sync_state) in the same transaction; per table the entries
  // written. An empty map when it fails (nothing written).
  json enqueue_all_local_rows(const std::string& store_code, const SyncStates& marks = {}) const;
  // Deletes every mirrored row and resets the pull cursor in the same transaction; per table
  // (reverse order) the rows deleted. An empty map when it fails (nothing deleted).
  json purge_mirrored_rows() const;
  // The distinct non-empty store codes of the invoices, ascending.
  std::vector<std::string> list_store_ids() const;
  // Per replicated table the number of mirrored rows.
  json count_mirrored_by_table() const;
  // Files an own invoice under `store_code`; false for a mirrored or missing invoice.
  bool set_invoice_store(int64_t invoice_id, const std::string& store_code) const;

 private:
  // What a status just stored for an own row means for the annulled marks and its send: a
  // refused annulment releases its invoice, any other keeps it annulled; an answer of the agency
  // ends the row's send (aeat_in_flight), the queue's own "Error" does not, nor a fault to a send
  // that followed an unanswered one.
  static void settle_answered(utils::sqlite::Connection& conn, int64_t invoice_id,
                              const std::string& status);
  // Runs `write`; a database error is printed to standard output after `label` and gives false.
  static bool false_on_database_error(std::string_view label, const std::function<bool()>& write);

  // The stored invoices matching `where` (positional placeholders, `params`), of the issuer
  // and store when given, with the report keys set.
  json invoice_rows(std::string where, utils::sqlite::Params params, const std::string& issuer_nif,
                    const std::string& store_id) const;

  // save_budget's insert on the caller's connection, without its commit.
  int64_t insert_budget(utils::sqlite::Connection& conn, const json& data) const;

  std::string db_path_;
};

}  // namespace qv::services
