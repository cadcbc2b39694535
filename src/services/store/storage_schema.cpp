#include "services/store/own_removals.h"
#include "services/store/storage_schema.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "services/store/aeat_in_flight.h"
#include "services/store/aeat_send_waits.h"
#include "services/store/agent_audit_schema.h"
#include "services/store/archived_records.h"
#include "services/store/billing_rule.h"
#include "services/store/collections_storage.h"
#include "services/store/dropped_columns.h"
#include "services/store/fx_schema.h"
#include "services/store/hub_sync_service.h"
#include "services/store/invoice_reference_keys.h"
#include "services/store/invoice_stock_schema.h"
#include "services/store/ledger_schema.h"
#include "services/store/price_list_schema.h"
#include "services/store/purchases_schema.h"
#include "services/store/quote_card_money.h"
#include "services/store/record_answers.h"
#include "services/store/rectification_chains.h"
#include "services/store/sales_notes_schema.h"
#include "services/store/schema_text.h"
#include "services/store/sepa_storage.h"
#include "services/store/start_schema.h"
#include "services/store/storage_issue_period.h"
#include "services/store/storage_record_amounts.h"
#include "services/store/storage_service.h"
#include "services/store/stripe_debit_storage.h"
#include "services/store/stripe_fee_storage.h"
#include "services/store/sync_outbox_schema.h"
#include "utils/logging.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/text_case.h"

namespace qv::services::storage_schema {

using utils::sqlite::Connection;
using utils::sqlite::OperationalError;

// --- invoice, event and series tables ---

const std::string_view CREATE_INVOICES = R"(CREATE TABLE IF NOT EXISTS invoices (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                invoice_series TEXT,
                invoice_number TEXT,
                full_invoice_number TEXT,
                issue_date DATE,
                due_date DATE,
                invoice_type TEXT,
                record_type TEXT,
                issuer_nif TEXT,
                issuer_name TEXT,
                recipient_nif TEXT,
                recipient_name TEXT,
                subtotal DECIMAL(10,2),
                total_vat DECIMAL(10,2),
                total_amount DECIMAL(10,2),
                hash_value TEXT UNIQUE,
                previous_hash TEXT,
                generation_timestamp DATETIME,
                timezone_offset TEXT,
                invoice_data TEXT,
                xml_content TEXT,
                docx_path TEXT,
                pdf_path TEXT,
                aeat_status TEXT DEFAULT 'pending',
                aeat_csv TEXT,
                aeat_response TEXT,
                aeat_submitted_at DATETIME,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_EVENTOS = R"(CREATE TABLE IF NOT EXISTS eventos (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL,
                event_type TEXT NOT NULL,
                event_detail TEXT,
                hash_value TEXT UNIQUE NOT NULL,
                previous_hash TEXT DEFAULT '',
                previous_event_id TEXT DEFAULT '',
                is_first_record INTEGER NOT NULL DEFAULT 0,
                generation_timestamp TEXT NOT NULL,
                timezone_offset TEXT,
                system_info TEXT,
                signed_xml TEXT,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_EVENTOS_RESUMEN = R"(CREATE TABLE IF NOT EXISTS eventos_resumen (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL,
                kind TEXT NOT NULL,
                accumulated_seconds INTEGER NOT NULL DEFAULT 0,
                last_tick_iso TEXT,
                period_start TEXT,
                period_end TEXT,
                event_counts TEXT,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_INVOICE_SERIES_CATALOG =
    R"(CREATE TABLE IF NOT EXISTS invoice_series_catalog (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                series TEXT NOT NULL,
                issuer_nif TEXT DEFAULT '',
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                number_floor INTEGER NOT NULL DEFAULT 0,
                UNIQUE (series, issuer_nif)
            ))";

const std::string_view CREATE_SUPERSEDED_RECORDS =
    R"(CREATE TABLE IF NOT EXISTS superseded_records (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                invoice_id INTEGER NOT NULL,
                chain_seq INTEGER NOT NULL,
                issuer_nif TEXT,
                environment TEXT,
                full_invoice_number TEXT,
                issue_date TEXT,
                hash_value TEXT NOT NULL,
                previous_hash TEXT,
                generation_timestamp TEXT,
                timezone_offset TEXT,
                invoice_data TEXT,
                xml_content TEXT,
                aeat_status TEXT,
                aeat_response TEXT,
                superseded_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_CHAIN_VERIFY_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_invoices_chain_verify ON invoices(origin_device_id, "
    "issuer_nif, COALESCE(chain_seq, id), chain_seq, environment, hash_value, previous_hash, "
    "full_invoice_number, issue_date, invoice_type, generation_timestamp, timezone_offset, "
    "record_cuota_total, record_importe_total, total_vat, total_amount)";

const std::string_view CREATE_CHAIN_SEQ_TRIGGER = R"(CREATE TRIGGER IF NOT EXISTS invoices_chain_seq
            AFTER INSERT ON invoices
            WHEN NEW.chain_seq IS NULL
            BEGIN
                UPDATE invoices
                SET chain_seq = (SELECT COALESCE(MAX(chain_seq), 0) + 1 FROM invoices)
                WHERE id = NEW.id;
            END)";

// --- master data, documents, money and users ---

const std::string_view CREATE_CUSTOMERS = R"(CREATE TABLE IF NOT EXISTS customers (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                nif TEXT UNIQUE NOT NULL,
                name TEXT NOT NULL,
                address TEXT,
                email TEXT,
                phone TEXT,
                notes TEXT,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

// The customer records saved to correct another's tax ID: `nif` is the corrected key of the
// customer once kept under `former_nif` since the Madrid day `corrected_on`
// (customer_corrections).
constexpr std::string_view CREATE_CUSTOMER_CORRECTIONS =
    "CREATE TABLE IF NOT EXISTS customer_corrections (former_nif TEXT PRIMARY KEY, nif TEXT NOT "
    "NULL, corrected_on TEXT NOT NULL DEFAULT '')";

const std::string_view CREATE_ISSUERS = R"(CREATE TABLE IF NOT EXISTS issuers (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                nif TEXT UNIQUE NOT NULL,
                name TEXT NOT NULL,
                address TEXT,
                email TEXT,
                phone TEXT,
                postal_code TEXT,
                town TEXT,
                province TEXT,
                notes TEXT,
                activity_type TEXT DEFAULT 'business',
                irpf_rate REAL DEFAULT 0.0,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_PRODUCTS = R"(CREATE TABLE IF NOT EXISTS products (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                code TEXT UNIQUE NOT NULL,
                name TEXT NOT NULL,
                price DECIMAL(10,2) NOT NULL,
                vat_rate DECIMAL(5,2) DEFAULT 21.0,
                notes TEXT,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_RECURRING_INVOICES =
    R"(CREATE TABLE IF NOT EXISTS recurring_invoices (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                name TEXT NOT NULL,
                customer_nif TEXT NOT NULL,
                schedule_type TEXT NOT NULL,
                custom_days INTEGER DEFAULT NULL,
                day_of_month INTEGER DEFAULT 1,
                next_generation_date DATE NOT NULL,
                last_generated_date DATE DEFAULT NULL,
                is_active INTEGER DEFAULT 1,
                template_data TEXT NOT NULL,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_RECURRING_INVOICE_HISTORY =
    R"(CREATE TABLE IF NOT EXISTS recurring_invoice_history (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                recurring_invoice_id INTEGER NOT NULL,
                generated_invoice_id INTEGER NOT NULL,
                generated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                FOREIGN KEY (recurring_invoice_id) REFERENCES recurring_invoices(id),
                FOREIGN KEY (generated_invoice_id) REFERENCES invoices(id)
            ))";

const std::string_view CREATE_CONTRACTS = R"(CREATE TABLE IF NOT EXISTS contracts (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                title VARCHAR(255) NOT NULL,
                counterparty_name VARCHAR(255) NOT NULL,
                counterparty_email VARCHAR(255) NOT NULL,
                pdf_path VARCHAR(512) NOT NULL,
                signed_pdf_path VARCHAR(512),
                final_pdf_path VARCHAR(512),
                status VARCHAR(50) DEFAULT 'draft',
                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
                signed_at TIMESTAMP,
                sent_at TIMESTAMP,
                completed_at TIMESTAMP,
                notes TEXT
            ))";

const std::string_view CREATE_BUDGETS = R"(CREATE TABLE IF NOT EXISTS budgets (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                budget_number VARCHAR(64) UNIQUE NOT NULL,
                series VARCHAR(16),
                issue_date DATE NOT NULL,
                valid_until DATE,
                customer_nif VARCHAR(32),
                customer_name VARCHAR(255),
                customer_address TEXT,
                customer_email VARCHAR(255),
                items_json TEXT NOT NULL,
                subtotal REAL NOT NULL,
                iva_total REAL NOT NULL,
                irpf_rate REAL DEFAULT 0,
                irpf_total REAL DEFAULT 0,
                total_amount REAL NOT NULL,
                payment_terms TEXT,
                notes TEXT,
                status VARCHAR(24) DEFAULT 'draft',
                pdf_path VARCHAR(512),
                signed_pdf_path VARCHAR(512),
                initial_invoice_id INTEGER,
                final_invoice_id INTEGER,
                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
                sent_at TIMESTAMP,
                approved_at TIMESTAMP,
                FOREIGN KEY (initial_invoice_id) REFERENCES invoices(id),
                FOREIGN KEY (final_invoice_id) REFERENCES invoices(id)
            ))";

const std::string_view CREATE_SAVED_BANK_ACCOUNTS =
    R"(CREATE TABLE IF NOT EXISTS saved_bank_accounts (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                label TEXT NOT NULL,
                bank_name TEXT DEFAULT '',
                iban TEXT NOT NULL,
                swift TEXT DEFAULT '',
                issuer_nif TEXT DEFAULT '',
                issuer_name TEXT DEFAULT '',
                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_APP_USERS = R"(CREATE TABLE IF NOT EXISTS app_users (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                username TEXT NOT NULL UNIQUE COLLATE NOCASE,
                display_name TEXT NOT NULL,
                role TEXT NOT NULL,
                pw_salt TEXT,
                pw_hash TEXT,
                pw_iterations INTEGER,
                is_active INTEGER NOT NULL DEFAULT 1,
                created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
                updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
                last_login_at TIMESTAMP
            ))";

const std::string_view CREATE_VERIFACTU_LIFECYCLE_LOG =
    R"(CREATE TABLE IF NOT EXISTS verifactu_lifecycle_log (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                issuer_nif TEXT NOT NULL,
                action TEXT NOT NULL,
                timestamp TEXT NOT NULL,
                reason TEXT
            ))";

const std::string_view CREATE_SPENDINGS = R"(CREATE TABLE IF NOT EXISTS spendings (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                supplier_nif TEXT DEFAULT '',
                supplier_name TEXT DEFAULT '',
                invoice_number TEXT DEFAULT '',
                issue_date DATE,
                due_date DATE,
                concept TEXT DEFAULT '',
                category TEXT DEFAULT '',
                base DECIMAL(12,2) DEFAULT 0,
                vat_rate DECIMAL(5,2) DEFAULT 21.0,
                vat_amount DECIMAL(12,2) DEFAULT 0,
                irpf_rate DECIMAL(5,2) DEFAULT 0,
                irpf_amount DECIMAL(12,2) DEFAULT 0,
                total DECIMAL(12,2) DEFAULT 0,
                vat_deductible_pct DECIMAL(5,2) DEFAULT 100.0,
                currency TEXT DEFAULT 'EUR',
                status TEXT DEFAULT 'pending',
                source TEXT DEFAULT 'manual',
                source_format TEXT DEFAULT '',
                source_path TEXT DEFAULT '',
                raw_xml TEXT,
                notes TEXT,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_RECURRING_SPENDINGS =
    R"(CREATE TABLE IF NOT EXISTS recurring_spendings (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                name TEXT NOT NULL,
                supplier_nif TEXT DEFAULT '',
                schedule_type TEXT NOT NULL,
                custom_days INTEGER DEFAULT NULL,
                day_of_month INTEGER DEFAULT 1,
                next_generation_date DATE NOT NULL,
                last_generated_date DATE DEFAULT NULL,
                is_active INTEGER DEFAULT 1,
                template_data TEXT NOT NULL,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
                updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_PAYMENTS = R"(CREATE TABLE IF NOT EXISTS payments (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                source_type TEXT NOT NULL,
                source_id INTEGER NOT NULL,
                direction TEXT NOT NULL,
                amount DECIMAL(12,2) NOT NULL DEFAULT 0,
                payment_date DATE,
                method TEXT DEFAULT '',
                reference TEXT DEFAULT '',
                notes TEXT,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

const std::string_view CREATE_STOCK_MOVEMENTS = R"(CREATE TABLE IF NOT EXISTS stock_movements (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                product_code TEXT NOT NULL,
                quantity_change INTEGER NOT NULL,
                reason TEXT DEFAULT '',
                source_type TEXT DEFAULT '',
                source_id TEXT DEFAULT '',
                balance_after INTEGER,
                created_at DATETIME DEFAULT CURRENT_TIMESTAMP
            ))";

// --- replication ---

const std::string_view CREATE_SYNC_OUTBOX = R"(CREATE TABLE IF NOT EXISTS sync_outbox (
                id INTEGER PRIMARY KEY AUTOINCREMENT,
                table_name TEXT NOT NULL,
                sync_uid TEXT NOT NULL,
                op TEXT NOT NULL DEFAULT 'upsert',
                version INTEGER NOT NULL DEFAULT 1,
                queued_at TEXT NOT NULL,
                UNIQUE (table_name, sync_uid)
            ))";

const std::string_view CREATE_SYNC_STATE = R"(CREATE TABLE IF NOT EXISTS sync_state (
                key TEXT PRIMARY KEY,
                value TEXT NOT NULL DEFAULT ''
            ))";

const std::array<ReplicationColumn, 5> REPLICATION_COLUMNS = {{
    {"sync_uid", "TEXT"},
    {"origin_device_id", "TEXT NOT NULL DEFAULT ''"},
    {"store_id", "TEXT NOT NULL DEFAULT ''"},
    {"sync_version", "INTEGER NOT NULL DEFAULT 1"},
    {"sync_updated_at", "TEXT"},
}};

const std::array<std::string_view, 16> SPENDING_V6100_COLUMNS = {
    "doc_type TEXT NOT NULL DEFAULT 'invoice'",
    "corrected_number TEXT NOT NULL DEFAULT ''",
    "tax_breakdown TEXT NOT NULL DEFAULT ''",
    "lines_json TEXT NOT NULL DEFAULT ''",
    "vat_regime TEXT NOT NULL DEFAULT 'domestic'",
    "self_assessed_vat DECIMAL(12,2) NOT NULL DEFAULT 0",
    "original_currency TEXT NOT NULL DEFAULT ''",
    "original_total DECIMAL(12,2)",
    "fx_rate REAL",
    "payment_iban TEXT NOT NULL DEFAULT ''",
    "order_reference TEXT NOT NULL DEFAULT ''",
    "attachment_path TEXT NOT NULL DEFAULT ''",
    "fx_source TEXT NOT NULL DEFAULT ''",
    "fx_date TEXT NOT NULL DEFAULT ''",
    // The SHA-256 (hex) of the archived original and its readable PDF: a file under their paths
    // is the row's only when it holds those bytes; empty for a row of before.
    "source_sha256 TEXT NOT NULL DEFAULT ''",
    "attachment_sha256 TEXT NOT NULL DEFAULT ''",
};

// --- indexes of the growing reads ---

// The one-time repairs of stored rows that are done (run_once_guarded).
const std::string_view CREATE_SCHEMA_STEPS =
    "CREATE TABLE IF NOT EXISTS schema_steps (name TEXT NOT NULL PRIMARY KEY) WITHOUT ROWID";

const std::string_view OWN_DIGIT_NUMBER =
    "origin_device_id = '' AND invoice_number GLOB '[0-9]*' AND invoice_number NOT GLOB "
    "'*[^0-9]*'";

const std::string_view MIRRORED_DIGIT_NUMBER =
    "origin_device_id != '' AND invoice_number GLOB '[0-9]*' AND invoice_number NOT GLOB "
    "'*[^0-9]*'";

const std::string_view UNUSUAL_ISSUE_DATE =
    "NOT (typeof(issue_date) = 'text' AND issue_date GLOB "
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]')";

const std::string_view ISSUER_LATEST_ROWS =
    "origin_device_id = '' AND invoice_type NOT LIKE 'SEED%'";

const std::string_view UNASSIGNED_SPENDINGS = "issuer_nif = '' AND origin_device_id = ''";

const std::string_view SPENDING_NUMBER_KEY = "UPPER(REPLACE(invoice_number, ' ', ''))";
const std::string_view SPENDING_NIF_KEY = "UPPER(REPLACE(REPLACE(supplier_nif, ' ', ''), '-', ''))";

namespace {

const auto& logger() {
  static const auto log = utils::get_logger("services.storage_service");
  return log;
}

// Step 3: aeat columns, ignoring operational errors only.
constexpr std::array<ColumnAddition, 5> AEAT_COLUMNS = {{
    {"invoices", "aeat_status TEXT DEFAULT 'pending'"},
    {"invoices", "aeat_csv TEXT"},
    {"invoices", "aeat_response TEXT"},
    {"invoices", "aeat_submitted_at DATETIME"},
    {"invoices", "aeat_attempts INTEGER DEFAULT 0"},
}};

// The SHA-256 (hex) of the PDF and the HTML twin last placed for the row: a file under their
// names is the row's only when it holds those bytes.
constexpr std::array<ColumnAddition, 2> DOCUMENT_HASH_COLUMNS = {{
    {"invoices", "pdf_sha256 TEXT"},
    {"invoices", "html_sha256 TEXT"},
}};

// The SHA-256 (hex) of each PDF a contract row names, taken when the path is stored: a file under
// the path is the row's only when it holds those bytes; empty for a row of before.
constexpr std::array<ColumnAddition, 3> CONTRACT_HASH_COLUMNS = {{
    {"contracts", "pdf_sha256 TEXT NOT NULL DEFAULT ''"},
    {"contracts", "signed_pdf_sha256 TEXT NOT NULL DEFAULT ''"},
    {"contracts", "final_pdf_sha256 TEXT NOT NULL DEFAULT ''"},
}};

// Step 8; the document hashes bind a quote's PDF to its row as the invoices' do: the PDF placed
// and the page it was rendered from, and the signed file made from it.
constexpr std::array<ColumnAddition, 14> BUDGET_COLUMNS = {{
    {"budgets", "payment_method VARCHAR(4) DEFAULT '01'"},
    {"budgets", "banking_json TEXT DEFAULT '{}'"},
    {"budgets", "stripe_link_id TEXT DEFAULT ''"},
    {"budgets", "stripe_link_url TEXT DEFAULT ''"},
    {"budgets", "stripe_link_amount REAL DEFAULT 0"},
    {"budgets", "stripe_link_percent REAL DEFAULT 100"},
    {"budgets", "stripe_paid_at TEXT DEFAULT ''"},
    {"budgets", "stripe_paid_amount REAL DEFAULT 0"},
    {"budgets", "stripe_payment_ref TEXT DEFAULT ''"},
    {"budgets", "doc_kind TEXT DEFAULT 'budget'"},
    {"budgets", "derived_ref TEXT DEFAULT ''"},
    {"budgets", "pdf_sha256 TEXT"},
    {"budgets", "html_sha256 TEXT"},
    {"budgets", "signed_pdf_sha256 TEXT"},
}};

// The reference keys and the quote's ceiling (init_reference_keys_schema), and the links of a
// budget's first form lacked, which every issue's check reads.
constexpr std::array<ColumnAddition, 5> REFERENCE_KEY_COLUMNS = {{
    {"invoices", "number_key TEXT"},
    {"invoices", "corrects_key TEXT"},
    {"budgets", "billing_ceiling TEXT"},
    {"budgets", "initial_invoice_id INTEGER"},
    {"budgets", "final_invoice_id INTEGER"},
}};

// Step 10.
constexpr std::array<ColumnAddition, 8> PARTY_AND_MODE_COLUMNS = {{
    {"saved_bank_accounts", "issuer_nif TEXT DEFAULT ''"},
    {"saved_bank_accounts", "issuer_name TEXT DEFAULT ''"},
    {"customers", "default_irpf_rate REAL"},
    {"issuers", "activity_type TEXT DEFAULT 'business'"},
    {"issuers", "irpf_rate REAL DEFAULT 15.0"},
    {"invoices", "environment TEXT NOT NULL DEFAULT 'local_compliance'"},
    {"invoices", "signed_xml TEXT"},
    {"invoices", "annulled INTEGER NOT NULL DEFAULT 0"},
}};

// Step 13.
constexpr std::array<ColumnAddition, 6> ISSUER_COMMITMENT_COLUMNS = {{
    {"issuers", "verifactu_commitment TEXT"},
    {"issuers", "verifactu_commitment_until TEXT"},
    {"issuers", "verifactu_ended_at TEXT"},
    {"issuers", "default_clave_regimen TEXT DEFAULT '01'"},
    {"issuers", "is_manager INTEGER NOT NULL DEFAULT 0"},
    {"issuers", "country_code TEXT DEFAULT 'ESP'"},
}};

// Step 15.
constexpr std::array<ColumnAddition, 9> PRODUCT_COLUMNS = {{
    {"products", "stock_enabled INTEGER DEFAULT 0"},
    {"products", "stock_quantity INTEGER DEFAULT 0"},
    {"products", "low_stock_threshold INTEGER DEFAULT 0"},
    {"products", "cost_price REAL"},
    {"products", "category TEXT DEFAULT ''"},
    {"products", "unit TEXT DEFAULT ''"},
    {"products", "active INTEGER DEFAULT 1"},
    {"products", "allergens TEXT DEFAULT ''"},
    {"products", "traces TEXT DEFAULT ''"},
}};

// Step 16.
constexpr std::array<ColumnAddition, 13> CUSTOMER_AND_PARTY_COLUMNS = {{
    {"spendings", "vat_deductible_pct DECIMAL(5,2) DEFAULT 100.0"},
    {"customers", "accounting_account TEXT"},
    {"customers", "id_type TEXT DEFAULT ''"},
    {"customers", "id_country TEXT DEFAULT ''"},
    {"customers", "recargo_equivalencia INTEGER DEFAULT 0"},
    {"customers", "country_code TEXT DEFAULT ''"},
    {"customers", "secondary_id TEXT DEFAULT ''"},
    {"customers", "tax_exempt INTEGER DEFAULT 0"},
    {"customers", "buyer_reference TEXT DEFAULT ''"},
    {"customers", "ubl_opt_out INTEGER DEFAULT 0"},
    {"issuers", "secondary_id TEXT DEFAULT ''"},
    {"issuers", "currency TEXT DEFAULT ''"},
    {"issuers", "vat_registered INTEGER DEFAULT 1"},
}};

std::string add_column_sql(const ColumnAddition& addition) {
  return "ALTER TABLE " + std::string(addition.table) + " ADD COLUMN " +
         std::string(addition.definition);
}

// Whether `sql`, when it is one of the ALTER TABLE <table> ADD COLUMN <column> ... written here,
// adds a column the start's schema already shows.
bool adds_a_held_column(Connection& conn, std::string_view sql) {
  constexpr std::string_view ALTER = "ALTER TABLE ";
  constexpr std::string_view ADD = " ADD COLUMN ";
  const std::size_t add = sql.find(ADD);
  if (!sql.starts_with(ALTER) || add == std::string_view::npos) return false;
  const std::string_view table = sql.substr(ALTER.size(), add - ALTER.size());
  const std::string_view column = sql.substr(add + ADD.size());
  return start_holds_column(conn, table, column.substr(0, column.find(' ')));
}

// Operational guard: an operational error is ignored, any other goes on.
void run_operational_guarded(Connection& conn, const std::string& sql) {
  if (adds_a_held_column(conn, sql)) return;
  try {
    conn.execute(sql);
  } catch (const OperationalError&) {
  }
}

// Any-error guard.
void run_guarded(Connection& conn, const std::string& sql) {
  if (adds_a_held_column(conn, sql)) return;
  try {
    conn.execute(sql);
  } catch (const std::exception&) {
  }
}

// Runs `count`, which fills trigger-kept figures from the stored rows, once per database and
// records `step`; again when the figures' table was missing (`kept` false), whatever the schema
// steps say.
void count_once(Connection& conn, std::string_view step, bool kept,
                const std::function<void()>& count) {
  const std::string name(step);
  if (kept && conn.query_value("SELECT COUNT(*) FROM schema_steps WHERE name = ?", {name}) != 0) {
    return;
  }
  count();
  conn.execute("INSERT OR IGNORE INTO schema_steps (name) VALUES (?)", {name});
}

template <size_t N>
void add_columns(Connection& conn, const std::array<ColumnAddition, N>& additions) {
  for (const ColumnAddition& addition : additions) run_guarded(conn, add_column_sql(addition));
}

std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The features that keep tables in this file register their schema here, in start-up order.
std::vector<SchemaHook> make_feature_schemas() {
  return {
      {"init_purchases_schema", init_purchases_schema},
      {"init_sales_notes_schema", sales_notes_storage::init_sales_notes_schema},
      {"init_price_list_schema", init_price_list_schema},
      {"init_collections_schema", init_collections_schema},
      {"init_sepa_schema", init_sepa_schema},
      {"init_stripe_debit_schema", init_stripe_debit_schema},
      {"init_stripe_fee_schema", init_stripe_fee_schema},
      {"init_invoice_stock_schema", init_invoice_stock_schema},
      {"init_aeat_send_waits_schema", init_aeat_send_waits_schema},
      {"init_aeat_in_flight_schema", init_aeat_in_flight_schema},
      {"init_archived_records_schema", archived_records::init_archived_records_schema},
      {"init_own_removals_schema", init_own_removals_schema},
  };
}

}  // namespace

const std::vector<SchemaHook>& feature_schemas() {
  static const std::vector<SchemaHook> hooks = make_feature_schemas();
  return hooks;
}

const std::vector<SchemaHook>& late_feature_schemas() {
  static const std::vector<SchemaHook> hooks = {{"init_ledger_schema", init_ledger_schema},
                                                {"init_fx_schema", init_fx_schema}};
  return hooks;
}

std::string add_table_constraint(std::string sql, std::string_view constraint) {
  const size_t close = sql.rfind(')');
  if (close == std::string::npos) return sql;
  size_t end = close;
  while (end > 0 && (sql[end - 1] == ' ' || sql[end - 1] == '\n')) --end;
  sql.replace(end, close - end, ",\n                " + std::string(constraint) + "\n            ");
  return sql;
}

std::string stored_table_sql(Connection& conn, std::string_view table) {
  const json sql = conn.query_value("SELECT sql FROM sqlite_master WHERE type='table' AND name=?",
                                    {std::string(table)});
  return sql.is_string() ? sql.get<std::string>() : std::string();
}

void rebuild_budgets(Connection& conn,
                     const std::function<std::string(const std::string&)>& rewrite) {
  const std::string stored = stored_table_sql(conn, "budgets");
  utils::sqlite::in_scope(conn, [&](Connection& c) {
    c.execute("DROP TABLE IF EXISTS budgets_new");
    c.execute(rewrite(stored));
    std::string columns;
    for (const std::string& name : utils::sqlite::table_columns(c, "budgets")) {
      if (!columns.empty()) columns += ", ";
      columns += utils::sqlite::quote_identifier(name);
    }
    c.execute("INSERT INTO budgets_new (" + columns + ") SELECT " + columns + " FROM budgets");
    c.execute("DROP TABLE budgets");
    c.execute("ALTER TABLE budgets_new RENAME TO budgets");
    c.execute("CREATE INDEX IF NOT EXISTS idx_budget_status ON budgets(status)");
  });
}

void migrate_budget_number_uniqueness(Connection& conn) {
  const std::string stored = stored_table_sql(conn, "budgets");
  if (stored.find("budget_number VARCHAR(64) UNIQUE NOT NULL") == std::string::npos) return;
  try {
    rebuild_budgets(conn, [](const std::string& sql) {
      std::string out = replace_once(sql, "budget_number VARCHAR(64) UNIQUE NOT NULL",
                                     "budget_number VARCHAR(64) NOT NULL");
      out = replace_once(out, "CREATE TABLE budgets", "CREATE TABLE budgets_new");
      return add_table_constraint(out, "UNIQUE (series, budget_number)");
    });
    logger()->info("budgets table rebuilt with UNIQUE(series, budget_number)");
  } catch (const std::exception& error) {
    logger()->error("budgets uniqueness migration failed; keeping old schema: {}", error.what());
  }
}

void init_chain_order_schema(Connection& conn) {
  run_guarded(conn, "ALTER TABLE invoices ADD COLUMN chain_seq INTEGER");
  conn.execute("UPDATE invoices SET chain_seq = id WHERE chain_seq IS NULL");
  conn.execute(CREATE_CHAIN_SEQ_TRIGGER);
  // The trigger's MAX and every chain-head read walk these instead of the whole table, so an
  // append costs the same at the hundred-thousandth invoice as at the first.
  conn.execute("CREATE INDEX IF NOT EXISTS idx_invoices_chain_seq ON invoices(chain_seq)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_chain_head ON invoices(issuer_nif, environment, "
      "COALESCE(chain_seq, id))");
  conn.execute(CREATE_SUPERSEDED_RECORDS);
  conn.execute("CREATE INDEX IF NOT EXISTS idx_superseded_hash ON superseded_records(hash_value)");
}

void init_record_amounts_schema(Connection& conn) {
  for (const char* table : {"invoices", "superseded_records"}) {
    const auto present = start_table_columns(conn, table);
    for (const char* column : {"record_cuota_total", "record_importe_total"}) {
      if (std::find(present.begin(), present.end(), column) != present.end()) continue;
      conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + column + " TEXT");
    }
  }
  // The amounts are those of the stored invoice and its amount columns: a change of either
  // leaves them to be read again.
  conn.execute(
      "CREATE TRIGGER IF NOT EXISTS invoices_record_amounts_stale AFTER UPDATE OF invoice_data, "
      "subtotal, total_vat, total_amount ON invoices WHEN OLD.invoice_data IS NOT "
      "NEW.invoice_data OR OLD.subtotal IS NOT NEW.subtotal OR OLD.total_vat IS NOT NEW.total_vat "
      "OR OLD.total_amount IS NOT NEW.total_amount BEGIN UPDATE invoices SET record_cuota_total = "
      "NULL, record_importe_total = NULL WHERE id = NEW.id; END");
  conn.execute(
      "CREATE TRIGGER IF NOT EXISTS superseded_record_amounts_stale AFTER UPDATE OF invoice_data "
      "ON superseded_records WHEN OLD.invoice_data IS NOT NEW.invoice_data BEGIN UPDATE "
      "superseded_records SET record_cuota_total = NULL, record_importe_total = NULL WHERE id = "
      "NEW.id; END");
  // The rows still to fill, so that a start over filled rows reads none.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_record_amounts_missing ON invoices(id) WHERE "
      "record_cuota_total IS NULL");
  record_amounts::fill_missing(conn);
}

// The keys invoices name each other by (reference_keys), and the most a quote's invoices may
// bill, each found in one index step: the checks of every issue, rectificative and annulment
// cost the same at the hundred-thousandth invoice as at the first.
void init_reference_keys_schema(Connection& conn) {
  add_columns(conn, REFERENCE_KEY_COLUMNS);
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_number_key ON invoices(issuer_nif, environment, "
      "number_key)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_corrects_key ON invoices(issuer_nif, environment, "
      "corrects_key) WHERE corrects_key != ''");
  conn.execute("CREATE INDEX IF NOT EXISTS idx_invoices_rectificatives ON invoices(id) WHERE " +
               std::string(rectification_chains::RECTIFICATIVE_SQL));
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_unkeyed ON invoices(id) WHERE number_key "
      "IS NULL");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_budget_initial_invoice ON budgets(initial_invoice_id) WHERE "
      "initial_invoice_id IS NOT NULL");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_budget_final_invoice ON budgets(final_invoice_id) WHERE "
      "final_invoice_id IS NOT NULL");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_budget_derived_ref ON budgets(derived_ref) WHERE "
      "derived_ref != ''");
  // A number or a stored invoice changed by a road that does not key it (a pulled page, a row
  // written by hand) leaves the row to be keyed again.
  conn.execute(
      "CREATE TRIGGER IF NOT EXISTS invoices_reference_keys_stale AFTER UPDATE OF "
      "full_invoice_number, invoice_data ON invoices WHEN OLD.full_invoice_number IS NOT "
      "NEW.full_invoice_number OR OLD.invoice_data IS NOT NEW.invoice_data BEGIN UPDATE invoices "
      "SET number_key = NULL, corrects_key = NULL WHERE id = NEW.id; END");
  reference_keys::fill(conn);
  billing_rule::fill_ceilings(conn);
}

void replace_changed_index(Connection& conn, std::string_view name, std::string_view create) {
  // SQLite keeps the statement without its IF NOT EXISTS.
  std::string expected(create);
  const std::string_view guard = "IF NOT EXISTS ";
  if (const size_t at = expected.find(guard); at != std::string::npos) {
    expected.erase(at, guard.size());
  }
  const json stored = conn.query_value(
      "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", {std::string(name)});
  if (stored.is_string() && stored.get<std::string>() != expected) {
    conn.execute("DROP INDEX " + std::string(name));
  }
  conn.execute(create);
}

void init_read_indexes(Connection& conn) {
  const std::string own_digit_number(OWN_DIGIT_NUMBER);
  // The next number of an issuer's series: the last entry of the series.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_next_number ON invoices(issuer_nif, "
      "invoice_series, CAST(invoice_number AS INTEGER)) WHERE " +
      own_digit_number);
  // The numbers the mirrored invoices of another installation took in the series.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_next_mirrored_number ON invoices(issuer_nif, "
      "invoice_series, CAST(invoice_number AS INTEGER)) WHERE " +
      std::string(MIRRORED_DIGIT_NUMBER));
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_mirrored_series_number ON invoices("
      "invoice_series, CAST(invoice_number AS INTEGER)) WHERE " +
      std::string(MIRRORED_DIGIT_NUMBER));
  // The same across issuers, and the series list; origin_device_id is repeated as a column so
  // that the list's count reads the index alone.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_series_number ON invoices(invoice_series, "
      "CAST(invoice_number AS INTEGER), invoice_number, origin_device_id) WHERE "
      "origin_device_id = ''");
  // An issuer's series list, one index step per series.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_issuer_series ON invoices(issuer_nif, "
      "invoice_series) WHERE origin_device_id = ''");
  // The issuers the invoices name, each with its newest invoice.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_issuer_latest ON invoices(issuer_nif, "
      "generation_timestamp) WHERE " +
      std::string(ISSUER_LATEST_ROWS));
  // The invoice list's pages, newest first, with and without an environment.
  conn.execute("CREATE INDEX IF NOT EXISTS idx_invoices_listing ON invoices(generation_timestamp)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_environment_listing ON invoices(environment, "
      "generation_timestamp)");
  // The event log's pages, newest first.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_eventos_listing ON eventos(origin_device_id, "
      "generation_timestamp)");
  // Periods of issue dates: plain dates by range, every other value apart.
  conn.execute("CREATE INDEX IF NOT EXISTS idx_invoices_issue_date ON invoices(issue_date)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_issuer_issue_date ON invoices(issuer_nif, "
      "issue_date)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_unusual_issue_date ON invoices(issue_date) WHERE " +
      std::string(UNUSUAL_ISSUE_DATE));
  // The dashboard's sums over issue dates read every column from these, never the rows.
  replace_changed_index(conn, "idx_invoices_dashboard",
                        "CREATE INDEX IF NOT EXISTS idx_invoices_dashboard ON invoices(issue_date, "
                        "invoice_type, annulled, store_id, subtotal, total_vat, total_amount, "
                        "recipient_nif, recipient_name, aeat_status)");
  // Read by no query since the receivables are kept per due day.
  conn.execute("DROP INDEX IF EXISTS idx_invoices_receivables");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_spendings_issue_date ON spendings(issue_date, store_id, "
      "base)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_spendings_unusual_issue_date ON spendings(issue_date) "
      "WHERE " +
      std::string(UNUSUAL_ISSUE_DATE));
  // The rows the profit and loss reads apart from its kept figures.
  replace_changed_index(conn, "idx_invoices_irregular_issue_date",
                        "CREATE INDEX IF NOT EXISTS idx_invoices_irregular_issue_date ON "
                        "invoices(issue_date) WHERE NOT (" +
                            REGULAR_ISSUE_DAY + ")");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_spendings_irregular_issue_date ON spendings(issue_date) "
      "WHERE NOT (" +
      REGULAR_ISSUE_DATE + ")");
  // The own spendings of no issuer, which the ledger's status counts: few, whatever the books.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_spendings_unassigned ON spendings(issuer_nif) WHERE " +
      std::string(UNASSIGNED_SPENDINGS));
  // The cancellation records of an invoice, by its own key: an annulment's checks find them in
  // one step whatever the issuer holds.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_annulments ON invoices(issuer_nif, "
      "full_invoice_number, environment) WHERE invoice_type = 'ANUL'");
  // Own records still waiting for the AEAT (a missing status counts as waiting).
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_invoices_pending ON invoices(origin_device_id, "
      "COALESCE(aeat_status, 'pending'))");
}

// --- period figures ---

const PeriodFigures REPORTABLE_FIGURES = {.kind = "reportable",
                                          .rows = REPORTABLE_SQL,
                                          .sums = {"subtotal", "total_vat", "total_amount"},
                                          .periods = "YMQD",
                                          .amounts_in_cents = true};
const PeriodFigures SALES_FIGURES = {.kind = "sales",
                                     .rows = "invoice_type LIKE 'F%'",
                                     .sums = {"subtotal", "total_vat", "total_amount"},
                                     .periods = "YM",
                                     .amounts_in_cents = true};
namespace {

// The VAT of the F types less that of the rectificatives, their type read as the chains read it.
const std::string VAT_PAYABLE = "CASE WHEN invoice_type LIKE 'F%' THEN total_vat WHEN " +
                                std::string(rectification_chains::RECTIFICATIVE_SQL) +
                                " THEN -total_vat ELSE 0 END";
// Every row but a refused rectificative, annulled invoices among them.
const std::string VAT_ROWS = "NOT " + REFUSED_RECTIFICATIVE_SQL;

}  // namespace

const PeriodFigures VAT_FIGURES = {.kind = "vat",
                                   .rows = VAT_ROWS,
                                   .sums = {VAT_PAYABLE, "NULL", "NULL"},
                                   .periods = "Q",
                                   .amounts_in_cents = true};
const PeriodFigures SPENT_FIGURES = {.kind = "spent",
                                     .rows = "1",
                                     .sums = {"base", "NULL", "NULL"},
                                     .periods = "MD",
                                     .table = "spendings",
                                     .amounts_in_cents = true};

namespace {

// The withholding amount of a row's stored invoice as its data holds it: a number (true and
// false as 1 and 0), a text (which the figures cannot follow), NULL when absent, null, a map
// or a list, or when the data does not read as JSON.
const std::string IRPF_AMOUNT =
    "(CASE WHEN json_valid(invoice_data) AND json_type(invoice_data, '$.irpf_amount') NOT IN "
    "('array', 'object') THEN json_extract(invoice_data, '$.irpf_amount') END)";
// The invoices' columns the withholding figures read, with that amount as irpf_amount: each
// row's data is read once, however many of the figures' terms use the amount.
const std::string IRPF_TABLE =
    "(SELECT id, issue_date, store_id, invoice_type, annulled, aeat_status, " + IRPF_AMOUNT +
    " AS irpf_amount FROM invoices)";
// Reportable rows with an amount above zero (and below infinity, which no sum counts), or with
// one the figures leave to the rows.
const std::string IRPF_ROWS = std::string(REPORTABLE_SQL) +
                              " AND (typeof(irpf_amount) IN ('text', 'blob') OR (irpf_amount > 0 "
                              "AND irpf_amount < 9e999))";

}  // namespace

const PeriodFigures IRPF_FIGURES = {.kind = "irpf",
                                    .rows = IRPF_ROWS,
                                    .sums = {"irpf_amount", "NULL", "NULL"},
                                    .periods = "YM",
                                    .table = IRPF_TABLE,
                                    .amounts_in_cents = true};

namespace {

// A text issue date whose `day` (the date itself, or its first ten characters) is a calendar
// day: strftime reads its year and month from those characters. Without date(), which an index
// may not call on a row that could hold 'now'.
std::string calendar_day(std::string_view day) {
  return "typeof(issue_date) = 'text' AND " + std::string(day) +
         " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND substr(issue_date, 6, 2) "
         "BETWEEN '01' AND '12' AND substr(issue_date, 9, 2) BETWEEN '01' AND CASE WHEN "
         "substr(issue_date, 6, 2) IN ('04', '06', '09', '11') THEN '30' WHEN substr(issue_date, "
         "6, 2) != '02' THEN '31' WHEN substr(issue_date, 1, 4) % 4 != 0 OR (substr(issue_date, "
         "1, 4) % 100 = 0 AND substr(issue_date, 1, 4) % 400 != 0) THEN '28' ELSE '29' END";
}

// After the day, nothing, or a time of that day as the program writes it ('T' or a space,
// hours, minutes, seconds, a fraction of digits), with no zone that could move it to another
// day. A time so near midnight that rounding its fraction could carry it over is left out.
constexpr std::string_view TIME_OF_THE_DAY =
    "(length(issue_date) = 10 OR ((substr(issue_date, 11) GLOB "
    "'[T ][0-2][0-9]:[0-5][0-9]:[0-5][0-9]' OR (substr(issue_date, 11) GLOB "
    "'[T ][0-2][0-9]:[0-5][0-9]:[0-5][0-9].[0-9]*' AND substr(issue_date, 21) NOT GLOB "
    "'*[^0-9]*')) AND substr(issue_date, 12, 2) <= '23' AND substr(issue_date, 12, 12) NOT GLOB "
    "'23:59:59.999*'))";

}  // namespace

const std::string REGULAR_ISSUE_DATE = calendar_day("issue_date");
const std::string REGULAR_ISSUE_DAY =
    calendar_day("substr(issue_date, 1, 10)") + " AND " + std::string(TIME_OF_THE_DAY);

namespace {

// The whole cents of an amount where the reports' running sums of it, rounded to the cent at
// every step, are those cents added up: a number below ten million whose hundredfold lies on a
// cent (`each_rounded` false: the amount is added as it is) or away from a half cent (true: each
// amount is rounded to the cent before it is added). Any other value is the text 'odd', which the
// figures leave to the rows.
std::string cents_of(const std::string& value, bool each_rounded) {
  const std::string v = "(" + value + ")";
  const std::string hundred = "(" + v + " * 100.0)";
  const std::string off = "abs(" + hundred + " - round(" + hundred + "))";
  return "(CASE WHEN typeof(" + v + ") IN ('integer', 'real') AND abs(" + v + ") < 1e7 AND " +
         (each_rounded ? "abs(" + off + " - 0.5) > 1e-6" : off + " < 1e-6") + " THEN CAST(round(" +
         hundred + ") AS INTEGER) ELSE 'odd' END)";
}

// The data a row's invoice_data holds when it reads as JSON; NULL otherwise.
const std::string VALID_DATA = "CASE WHEN json_valid(invoice_data) THEN invoice_data END";

// A stored invoice's keys whose JSON type the profit and loss reads; it reads the values of
// the first PL_VALUED_KEYS of them too.
constexpr std::array<std::string_view, 7> PL_DATA_KEYS = {
    "subtotal",    "total_vat",        "total_recargo", "total_amount",
    "irpf_amount", "record_breakdown", "items"};
constexpr std::size_t PL_VALUED_KEYS = 5;

// The values of a stored invoice's data the profit and loss reads, each named, as SQL over
// `data` (the data, NULL where it does not read as JSON): whether the data is a map, the JSON
// type (pl_t_<key>) and the value (pl_v_<key>) of its keys, and whether a line is no map or has
// a figure that is neither absent, null nor a number small enough that its net and taxes stay
// in range (quantity up to 10^5, unit price up to 10^6, discount and rates up to 100).
std::vector<std::pair<std::string, std::string>> pl_data_terms(const std::string& data) {
  std::vector<std::pair<std::string, std::string>> terms = {
      {"pl_object", "COALESCE(json_type(" + data + ") = 'object', 0)"},
      {"pl_lines_odd",
       "EXISTS (SELECT 1 FROM json_each(" + data +
           ", '$.items') AS l LEFT JOIN json_each(CASE WHEN l.type = 'object' THEN l.value END) "
           "AS f WHERE l.type != 'object' OR (f.key IN ('quantity', 'unit_price', 'discount', "
           "'vat_rate', 'recargo_rate') AND NOT (f.type = 'null' OR (f.type IN ('integer', "
           "'real') AND abs(f.atom) <= CASE f.key WHEN 'quantity' THEN 1e5 WHEN 'unit_price' "
           "THEN 1e6 ELSE 100 END))))"}};
  for (std::size_t k = 0; k < PL_DATA_KEYS.size(); ++k) {
    const std::string key(PL_DATA_KEYS[k]);
    const std::string path = "'$." + key + "'";
    terms.emplace_back("pl_t_" + key, "json_type(" + data + ", " + path + ")");
    if (k < PL_VALUED_KEYS) {
      terms.emplace_back("pl_v_" + key, "json_extract(" + data + ", " + path + ")");
    }
  }
  return terms;
}

// What the profit and loss adds of a stored invoice, in cents, from the data's values that
// `term` names (pl_data_terms): whether its data is a map, its subtotal, VAT and surcharge
// (each rounded first) and its total (added as it is). An invoice whose report figures come
// from elsewhere than its stored amounts (a breakdown it carries, its lines), or that a report
// may leave out (an amount out of range, a line whose figures may be), has an odd subtotal.
template <typename Term>
std::string pl_income_values(Term&& term) {
  const auto number = [&](std::string_view key) {
    return term("pl_t_" + std::string(key)) + " IN ('integer', 'real')";
  };
  const auto value = [&](std::string_view key) { return term("pl_v_" + std::string(key)); };
  const std::string object = term("pl_object");
  const auto of_data = [&](const std::string& sql) {
    return "CASE WHEN " + object + " THEN " + sql + " END";
  };
  const std::string not_followed = "(" + term("pl_t_record_breakdown") + " = 'array' OR NOT " +
                                   number("subtotal") + " OR NOT " + number("total_vat") + " OR (" +
                                   number("irpf_amount") + " AND NOT abs(" + value("irpf_amount") +
                                   ") < 1e12) OR (" + term("pl_t_items") + " = 'array' AND " +
                                   term("pl_lines_odd") + "))";
  const std::string total_type = term("pl_t_total_amount");
  return object + " AS pl_object, " +
         of_data("CASE WHEN " + not_followed + " THEN 'odd' ELSE " +
                 cents_of(value("subtotal"), true) + " END") +
         " AS pl_base, " + of_data(cents_of(value("total_vat"), true)) + " AS pl_vat, " +
         of_data("CASE WHEN " + number("total_recargo") + " THEN " +
                 cents_of(value("total_recargo"), true) + " ELSE 0 END") +
         " AS pl_recargo, " +
         of_data("CASE WHEN " + number("total_amount") + " THEN " +
                 cents_of(value("total_amount"), false) + " WHEN " + total_type + " IS NULL OR " +
                 total_type + " IN ('null', 'false') OR " + value("total_amount") +
                 " IS '' THEN 0 ELSE 'odd' END") +
         " AS pl_total";
}

// Each term's SQL in place, for the rows of a period counted again.
std::string inline_term(const std::string& name) {
  for (const auto& [term, sql] : pl_data_terms(VALID_DATA)) {
    if (term == name) return "(" + sql + ")";
  }
  throw std::logic_error("no term " + name);
}

// Whether a row's issue date is a day the kept sums count, as the column pl_regular.
const std::string PL_REGULAR_INVOICE = "(" + REGULAR_ISSUE_DAY + ") AS pl_regular";
const std::string PL_REGULAR_SPENDING = "(" + REGULAR_ISSUE_DATE + ") AS pl_regular";

const std::string PL_INCOME_TABLE =
    "(SELECT id, issue_date, store_id, invoice_type, annulled, aeat_status, " + PL_REGULAR_INVOICE +
    ", " + pl_income_values(inline_term) + " FROM invoices)";

// The invoices of `row` (a FROM term: a trigger's one row, a fold's rows), each value computed
// once: its data read as JSON once, then the data's values, each in a subquery its LIMIT `limit`
// keeps whole.
std::string invoice_with_data(const std::string& row, std::string_view limit) {
  constexpr std::string_view COLUMNS =
      "id, issue_date, store_id, invoice_type, annulled, aeat_status, subtotal, total_vat, "
      "total_amount, pl_regular";
  std::string terms;
  for (const auto& [name, sql] : pl_data_terms("pl_data")) terms += ", " + sql + " AS " + name;
  return "(SELECT " + std::string(COLUMNS) + terms +
         " FROM (SELECT id, issue_date, store_id, invoice_type, annulled, aeat_status, subtotal, "
         "total_vat, total_amount, " +
         PL_REGULAR_INVOICE + ", " + VALID_DATA + " AS pl_data FROM " + row + " LIMIT " +
         std::string(limit) + ") LIMIT " + std::string(limit) + ")";
}

const std::string PL_INCOME_ROWS = std::string(REPORTABLE_SQL) + " AND pl_regular AND pl_object";

// A spending's tax breakdown when it reads as JSON; NULL otherwise, so that no JSON function
// fails on it whatever the terms before it.
const std::string VALID_BREAKDOWN = "CASE WHEN json_valid(tax_breakdown) THEN tax_breakdown END";
// A spending the reports may leave out, or whose record cannot be read: a withholding out of
// range, a deductible percent that is text, a breakdown row that is no map or whose amount is
// text, true, a list or a map.
const std::string SPENDING_NOT_FOLLOWED =
    "(typeof(irpf_amount) IN ('integer', 'real') AND NOT abs(irpf_amount) < 1e12) OR "
    "typeof(vat_deductible_pct) IN ('text', 'blob') OR (typeof(tax_breakdown) = 'text' AND "
    "json_type(" +
    VALID_BREAKDOWN + ") = 'array' AND EXISTS (SELECT 1 FROM json_each(" + VALID_BREAKDOWN +
    ") WHERE type != 'object' OR json_type(CASE WHEN type = 'object' THEN value "
    "END, '$.amount') IN ('text', 'true', 'array', 'object')))";
// A spending's amount in `column` at its deductible percent, as its record computes it.
std::string deductible_of(std::string_view column) {
  return "CAST(COALESCE(" + std::string(column) +
         ", 0) AS REAL) * CAST(COALESCE(vat_deductible_pct, 100) AS REAL) / 100.0";
}
// The spendings of `rows` (a FROM term) with the amounts the profit and loss adds, before they
// are taken to cents, and whether the reports may leave the row out.
std::string pl_spending_amounts(const std::string& rows) {
  return "SELECT id, issue_date, store_id, base, " + PL_REGULAR_SPENDING +
         ", COALESCE(base, 0.0) AS pl_a_base, COALESCE(vat_amount, 0.0) AS pl_a_vat, "
         "COALESCE(total, 0.0) AS pl_a_total, " +
         deductible_of("vat_amount") +
         " AS pl_a_deductible, COALESCE(self_assessed_vat, 0.0) AS pl_a_self_assessed, " +
         deductible_of("self_assessed_vat") + " AS pl_a_self_assessed_deductible, (" +
         SPENDING_NOT_FOLLOWED + ") AS pl_not_followed FROM " + rows;
}
// What the profit and loss adds of a spending, in cents, from pl_spending_amounts.
const std::string PL_SPENDING_VALUES =
    "pl_regular, CASE WHEN pl_not_followed THEN 'odd' ELSE " + cents_of("pl_a_base", false) +
    " END AS pl_base, " + cents_of("pl_a_vat", false) + " AS pl_vat, " +
    cents_of("pl_a_total", false) + " AS pl_total, " + cents_of("pl_a_deductible", true) +
    " AS pl_deductible, " + cents_of("pl_a_self_assessed", false) + " AS pl_self_assessed, " +
    cents_of("pl_a_self_assessed_deductible", true) + " AS pl_self_assessed_deductible";
const std::string PL_SPENDING_TABLE = "(SELECT id, issue_date, store_id, " + PL_SPENDING_VALUES +
                                      " FROM (" + pl_spending_amounts("spendings") + "))";

}  // namespace

const PeriodFigures PL_INCOME_FIGURES = {
    "pl_income", PL_INCOME_ROWS, {"pl_base", "pl_vat", "pl_recargo"}, "YM", PL_INCOME_TABLE};
const PeriodFigures PL_INCOME_TOTAL_FIGURES = {
    "pl_income_total", PL_INCOME_ROWS, {"pl_total", "NULL", "NULL"}, "YM", PL_INCOME_TABLE};
const PeriodFigures PL_SPENT_FIGURES = {
    "pl_spent", "pl_regular", {"pl_base", "pl_vat", "pl_total"}, "YM", PL_SPENDING_TABLE};
const PeriodFigures PL_DEDUCTIBLE_FIGURES = {
    "pl_deductible",
    "pl_regular",
    {"pl_deductible", "pl_self_assessed", "pl_self_assessed_deductible"},
    "YM",
    PL_SPENDING_TABLE};

namespace {

// The rows a trigger or a fold counts, with the values the figures compute of their own, each
// once: a SELECT over `row`, a FROM term of those rows, its subqueries kept whole by `limit`.
std::string invoice_source(const std::string& row, std::string_view limit) {
  return "SELECT id, issue_date, store_id, invoice_type, annulled, aeat_status, subtotal, "
         "total_vat, total_amount, pl_regular, CASE WHEN pl_t_irpf_amount NOT IN ('array', "
         "'object') THEN pl_v_irpf_amount END AS irpf_amount, " +
         pl_income_values([](const std::string& name) { return name; }) + " FROM " +
         invoice_with_data(row, limit);
}
std::string spending_source(const std::string& row, std::string_view limit) {
  return "SELECT id, issue_date, store_id, base, " + PL_SPENDING_VALUES + " FROM (" +
         pl_spending_amounts(row) + " LIMIT " + std::string(limit) + ")";
}
// The columns those sources read.
const std::vector<std::string_view> INVOICE_SOURCE_COLUMNS = {
    "id",          "issue_date", "store_id",  "invoice_type", "annulled",
    "aeat_status", "subtotal",   "total_vat", "total_amount", "invoice_data"};
const std::vector<std::string_view> SPENDING_SOURCE_COLUMNS = {
    "id",    "issue_date",        "store_id",    "base",         "vat_amount", "vat_deductible_pct",
    "total", "self_assessed_vat", "irpf_amount", "tax_breakdown"};

// The kinds kept over one table, and every column their conditions and sums read, the period's
// and store's among them.
struct FiguresOfTable {
  std::string_view table;
  std::vector<const PeriodFigures*> figures;
  std::vector<std::string_view> read;
  std::string_view triggers;  // the prefix of their triggers' names
  // The rows a trigger or a fold reads when not the table's own (invoice_source,
  // spending_source), each kept whole by the LIMIT given, and the columns it reads of them.
  std::string (*source)(const std::string& rows, std::string_view limit) = nullptr;
  std::vector<std::string_view> source_columns = {};
};

// Every kind kept over a table, and what a stored row is added to. Their sums are whole
// cents, which add and take away exactly in any order: a change moves its row out of its
// periods and into its new ones.
const FiguresOfTable INVOICE_KINDS = {"invoices",
                                      {&REPORTABLE_FIGURES, &SALES_FIGURES, &VAT_FIGURES,
                                       &IRPF_FIGURES, &PL_INCOME_FIGURES, &PL_INCOME_TOTAL_FIGURES},
                                      INVOICE_SOURCE_COLUMNS,
                                      "invoices",
                                      invoice_source,
                                      INVOICE_SOURCE_COLUMNS};
const FiguresOfTable SPENDING_KINDS = {"spendings",
                                       {&SPENT_FIGURES, &PL_SPENT_FIGURES, &PL_DEDUCTIBLE_FIGURES},
                                       SPENDING_SOURCE_COLUMNS,
                                       "spendings",
                                       spending_source,
                                       SPENDING_SOURCE_COLUMNS};

// The whole cents of an amount `v` (SQL) that the sums of amounts follow exactly: an integer
// within 32 bits, or a number below ten million whose hundredfold lies on a cent; NULL for any
// other value.
std::string amount_cents(const std::string& v) {
  const std::string hundred = "(" + v + " * 100.0)";
  return "(CASE WHEN typeof" + v + " = 'integer' AND " + v +
         " BETWEEN -2147483647 AND 2147483647 THEN " + v + " * 100 WHEN typeof" + v +
         " = 'real' AND abs" + v + " < 1e7 AND abs(" + hundred + " - round(" + hundred +
         ")) < 1e-6 THEN CAST(round(" + hundred + ") AS INTEGER) END)";
}

// The state of each value k of `figures` for one row: n = the value is not NULL, a = it is a
// REAL, and, for values summed as SQLite's SUM keeps them, r = the number as a double and i =
// the integer; for amounts kept in cents, r unused (0.0) and i = their whole cents. odd_values
// counts what that state cannot follow (text, blobs, integers that could overflow the integer
// sum; an amount without whole cents), for which the figures are read from the rows.
std::string row_state(const PeriodFigures& figures, const std::string& suffix = "") {
  std::string odd;
  std::string out;
  for (std::size_t k = 0; k < figures.sums.size(); ++k) {
    const std::string n = std::to_string(k + 1);
    if (figures.sums[k] == "NULL") {  // unused: its state is the constants a NULL gives
      out += ", 0 AS n" + n + suffix + ", 0 AS a" + n + suffix + ", 0.0 AS r" + n + suffix +
             ", 0 AS i" + n + suffix;
      continue;
    }
    const std::string v = "(" + std::string(figures.sums[k]) + ")";
    const std::string type = "typeof" + v;
    std::string r = "0.0";
    std::string i;
    odd += odd.empty() ? "(" : " + (";
    if (figures.amounts_in_cents) {
      const std::string cents = amount_cents(v);
      odd += v + " IS NOT NULL AND " + cents + " IS NULL)";
      i = "COALESCE(" + cents + ", 0)";
    } else {
      const std::string small = v + " BETWEEN -2147483647 AND 2147483647";
      odd += type + " IN ('text', 'blob') OR (" + type + " = 'integer' AND NOT " + small + "))";
      r = "(CASE WHEN " + type + " IN ('integer', 'real') THEN 0.0 + " + v + " ELSE 0.0 END)";
      i = "(CASE WHEN " + type + " = 'integer' AND " + small + " THEN " + v + " ELSE 0 END)";
    }
    out += ", (" + v + " IS NOT NULL) AS n" + n + suffix + ", (" + type + " = 'real') AS a" + n +
           suffix + ", " + r + " AS r" + n + suffix + ", " + i + " AS i" + n + suffix;
  }
  return "(" + (odd.empty() ? "0" : odd) + ") AS odd_values" + suffix + out;
}

constexpr std::string_view FIGURE_COLUMNS =
    "kind, store_key, year, period, row_count, odd_values, n1, a1, r1, i1, n2, a2, r2, i2, n3, "
    "a3, r3, i3";

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A period's name and its months as SQL on the issue date `date`.
struct PeriodOf {
  std::string year;
  std::string name;
  std::string first_month;
  std::string last_month;
  bool whole_year;
};

PeriodOf period_of(char period, const std::string& date) {
  const std::string year = "strftime('%Y', " + date + ")";
  const std::string month = "CAST(strftime('%m', " + date + ") AS INTEGER)";
  const std::string quarter = "((" + month + " + 2) / 3)";
  switch (period) {
    case 'Y':
      return {year, "'Y'", "1", "12", true};
    case 'M':
      return {year, "'M' || " + month, month, month, false};
    case 'D':
      return {year, "'D' || strftime('%m-%d', " + date + ")", month, month, false};
    default:
      return {year, "'Q' || " + quarter, "(3 * " + quarter + " - 2)", "(3 * " + quarter + ")",
              false};
  }
}

std::string first_day(const PeriodOf& p) {
  return p.year + " || printf('-%02d-01', " + p.first_month + ")";
}
std::string last_day(const PeriodOf& p) {
  return p.year + " || printf('-%02d-31', " + p.last_month + ")";
}

// Every period a row can fall in, one row each: the kind, its index in ALL_FIGURES (j), the
// period's letter (p) and whether it is the row's store's (per_store).
std::string all_periods(const FiguresOfTable& of) {
  std::string rows;
  for (std::size_t j = 0; j < of.figures.size(); ++j) {
    for (const char period : of.figures[j]->periods) {
      for (const char* per_store : {"0", "1"}) {
        rows += std::string(rows.empty() ? "" : ", ") + "(" + quoted(of.figures[j]->kind) + ", " +
                std::to_string(j) + ", '" + period + "', " + per_store + ")";
      }
    }
  }
  return "SELECT column1 AS kind, column2 AS j, column3 AS p, column4 AS per_store FROM (VALUES " +
         rows + ")";
}

// The same expression of each kind, for the kind of t.j.
template <typename Of>
std::string by_kind(const FiguresOfTable& kinds, Of&& of) {
  std::string out = "CASE t.j";
  for (std::size_t j = 0; j < kinds.figures.size(); ++j) {
    out += " WHEN " + std::to_string(j) + " THEN " + of(j);
  }
  return out + " END";
}

// How a trigger's statement changes the figures of one row's periods: a row stored is put in;
// a changed row is moved, taken out as OLD was and put in as NEW is; a row removed is taken
// out.
enum class RowChange { put_in, take_out };

// The values of the rows of `from` (a FROM term) that their periods' figures read, each
// computed once in a subquery its LIMIT `limit` keeps whole ("1" for a trigger's one row): the
// date's period names and bounds for each period letter, and for each kind whether the row counts
// and the state of its sums.
std::string row_values(const FiguresOfTable& of, const std::string& from, std::string_view limit,
                       bool out) {
  std::string row =
      "SELECT issue_date AS d, store_id AS s, " + period_of('Y', "issue_date").year + " AS y";
  for (const char period : std::string_view("YMQD")) {
    const PeriodOf p = period_of(period, "issue_date");
    const std::string letter(1, period);
    row += ", " + p.name + " AS name_" + letter + ", " + first_day(p) + " AS first_" + letter +
           ", " + last_day(p) + " AS last_" + letter;
  }
  for (std::size_t j = 0; j < of.figures.size(); ++j) {
    const std::string kind = "_" + std::to_string(j);
    row += ", (" + std::string(of.figures[j]->rows) + ") AS w" + kind + ", " +
           row_state(*of.figures[j], kind);
  }
  // A source of its own is read whole for its rows, its LIMIT keeping its values from being
  // copied into every term that uses them.
  const std::string source =
      of.source ? "(" + of.source(from, limit) + " LIMIT " + std::string(limit) + ")" : from;
  return row + ", " + std::string(UNUSUAL_ISSUE_DATE) + " AS unusual, " + (out ? "1" : "0") +
         " AS stale_if_new FROM " + source + " LIMIT " + std::string(limit);
}

constexpr std::array<std::string_view, 13> STATE_COLUMNS = {
    "odd_values", "n1", "a1", "r1", "i1", "n2", "a2", "r2", "i2", "n3", "a3", "r3", "i3"};

// How the rows a periods' statement reads stand: each row alone (a trigger's), or the rows of a
// fold grouped by what their periods read, each group with its rows' count and summed state
// (grouped_rows).
enum class RowsRead { each, grouped };

// The rows of `rows` (row_values) grouped by their store, year, period names, the periods their
// day lies in and whether each kind counts them: a group with its count and its rows' state
// summed, as every period it counts in would sum them.
std::string grouped_rows(const FiguresOfTable& of, const std::string& rows) {
  std::string select = "SELECT s, y";
  std::string keys = "s, y";
  for (const char period : std::string_view("YMQD")) {
    const std::string p(1, period);
    select +=
        ", name_" + p + ", (unusual OR d BETWEEN first_" + p + " AND last_" + p + ") AS in_" + p;
    keys += ", name_" + p + ", in_" + p;
  }
  for (std::size_t j = 0; j < of.figures.size(); ++j) {
    const std::string kind = "_" + std::to_string(j);
    select += ", w" + kind;
    keys += ", w" + kind;
    for (const std::string_view column : STATE_COLUMNS) {
      const std::string name = std::string(column) + kind;
      select += ", SUM(" + name + ") AS " + name;
    }
  }
  return select + ", COUNT(*) AS row_count, 0 AS stale_if_new FROM (" + rows + ") GROUP BY " + keys;
}

// Each period of the rows `row` (row_values, or grouped_rows when `read` is grouped) a row
// counts in, one row each with its key and the row's state for its kind (negated when taken
// `out`). Each period picks its own; the caller's subquery of it has a LIMIT too, so that each
// picked value is not copied into every use.
std::string periods_of_rows(const FiguresOfTable& of, const std::string& row, bool out,
                            RowsRead read = RowsRead::each) {
  const auto of_period = [](const std::string& column) {
    std::string out = "CASE t.p";
    for (const char period : std::string_view("YMQD")) {
      out += std::string(" WHEN '") + period + "' THEN r." + column + "_" + period;
    }
    return out + " END";
  };
  const auto of_kind = [&](const std::string& column) {
    return by_kind(of, [&](std::size_t j) { return "r." + column + "_" + std::to_string(j); });
  };
  const bool grouped = read == RowsRead::grouped;
  std::string periods =
      "SELECT t.kind, CASE WHEN t.per_store THEN r.s ELSE '' END AS store_key, r.y AS year, " +
      of_period("name") + " AS period, r.stale_if_new AS stale_if_new";
  if (grouped) periods += ", r.row_count AS row_count";
  for (const std::string_view column : STATE_COLUMNS) {
    const std::string value = of_kind(std::string(column));
    periods += ", " + (out ? "-(" + value + ")" : value) + " AS " + std::string(column);
  }
  const std::string in_period = grouped ? of_period("in")
                                        : "(r.unusual OR r.d BETWEEN " + of_period("first") +
                                              " AND " + of_period("last") + ")";
  return periods + " FROM (" + row + ") AS r, (" + all_periods(of) +
         ") AS t WHERE r.y IS NOT NULL AND " + of_kind("w") + " AND " + in_period +
         " AND (NOT t.per_store OR (typeof(r.s) = 'text' AND r.s != ''))";
}

// The end of an INSERT into invoice_period_figures whose rows add to a period already kept.
std::string added_to_kept_periods() {
  std::string sql =
      " ON CONFLICT (kind, store_key, year, period) DO UPDATE SET row_count = row_count + "
      "excluded.row_count, odd_values = odd_values + excluded.odd_values";
  for (const char* k : {"1", "2", "3"}) {
    for (const char* part : {"n", "a", "r", "i"}) {
      const std::string column = part + std::string(k);
      sql += ", " + column + " = " + column + " + excluded." + column;
    }
  }
  return sql;
}

// Whether the row `row` (NEW or OLD) of `of` is held for the fold of a FoldedWrites scope
// (FOLDED_SQL), whose rows are held for one fold before the commit: only the fold reads it until
// the commit, whatever writes it meanwhile.
std::string held_for_fold(const FiguresOfTable& of, const std::string& row) {
  return "EXISTS (SELECT 1 FROM period_figures_folds WHERE source_table = " + quoted(of.table) +
         " AND row_id = " + row + ".id)";
}

// Changes the periods of the row NEW (OLD when taken out) by its values. A period a row is taken
// out of that holds no figures is left stale, to be counted again. A row held for the fold is
// neither put in nor taken out, nor is one stored in a FoldedWrites scope put in.
std::string row_change_statement(const FiguresOfTable& of, RowChange change) {
  const bool out = change == RowChange::take_out;
  std::string one_row = std::string(of.table) + " WHERE id = NEW.id AND NOT (" +
                        std::string(FOLDED_SQL) + " OR " + held_for_fold(of, "NEW") + ")";
  if (out) {
    one_row.clear();
    for (const std::string_view column : of.source_columns) {
      one_row += (one_row.empty() ? "(SELECT OLD." : ", OLD.") + std::string(column) + " AS " +
                 std::string(column);
    }
    one_row += " WHERE NOT " + held_for_fold(of, "OLD") + ")";
  }
  std::string state;
  for (const std::string_view column : STATE_COLUMNS) state += ", " + std::string(column);
  return "INSERT INTO invoice_period_figures (" + std::string(FIGURE_COLUMNS) +
         ", stale) SELECT kind, store_key, year, period, " + (out ? "-1" : "1") + state +
         ", stale_if_new FROM (" + periods_of_rows(of, row_values(of, one_row, "1", out), out) +
         " LIMIT -1) WHERE 1" + added_to_kept_periods();
}

// Puts the rows of `of` held in period_figures_folds in their periods: the rows grouped first by
// what their periods read, then each period's groups in one sum; the sums are whole cents, which
// add in any order as the rows' own would.
std::string fold_statement(const FiguresOfTable& of) {
  const std::string rows = std::string(of.table) +
                           " WHERE id IN (SELECT row_id FROM period_figures_folds WHERE "
                           "source_table = " +
                           quoted(of.table) + ")";
  std::string sums;
  for (const std::string_view column : STATE_COLUMNS) {
    sums += ", SUM(" + std::string(column) + ")";
  }
  const std::string groups = grouped_rows(of, row_values(of, rows, "-1", false));
  return "INSERT INTO invoice_period_figures (" + std::string(FIGURE_COLUMNS) +
         ", stale) SELECT kind, store_key, year, period, SUM(row_count)" + sums + ", 0 FROM (" +
         periods_of_rows(of, groups + " LIMIT -1", false, RowsRead::grouped) +
         " LIMIT -1) WHERE 1 GROUP BY kind, store_key, year, period" + added_to_kept_periods();
}

// The statements that count again, from the rows, the figures of `figures` for the period
// `period` holding the day bound as ?1, of every store or (`per_store`) of the store bound as
// ?2; a period left without rows is removed.
std::array<std::string, 2> count_again_sql(const PeriodFigures& figures, char period,
                                           bool per_store) {
  const PeriodOf p = period_of(period, "?1");
  const std::string key = per_store ? "?2" : "''";
  const std::string where = "kind = " + quoted(figures.kind) + " AND store_key = " + key +
                            " AND year = " + p.year + " AND period = " + p.name;
  // A plain date reads as its own day or, past its month's last day, up to three days later.
  const bool day = period == 'D';
  std::string rows =
      storage_rows::issued_in_terms({.year = p.year,
                                     .first_day = day ? "date(?1, '-3 days')" : first_day(p),
                                     .last_day = day ? "date(?1)" : last_day(p),
                                     .first_month = p.whole_year ? "" : p.first_month,
                                     .last_month = p.whole_year ? "" : p.last_month,
                                     .issuer = "",
                                     .table = std::string(figures.table)});
  rows += " AND (" + std::string(figures.rows) + ")";
  if (day) rows += " AND date(issue_date) = date(?1)";
  if (per_store) rows += " AND store_id = ?2";
  std::string sql = "INSERT INTO invoice_period_figures (" + std::string(FIGURE_COLUMNS) +
                    ") SELECT " + quoted(figures.kind) + ", " + key + ", " + p.year + ", " +
                    p.name + ", COUNT(*), SUM(odd_values)";
  for (const char* k : {"1", "2", "3"}) {
    for (const char* part : {"n", "a", "r", "i"}) sql += ", SUM(" + std::string(part) + k + ")";
  }
  sql += " FROM (SELECT " + row_state(figures) + " FROM " + std::string(figures.table) + " WHERE " +
         rows + " ORDER BY id) HAVING COUNT(*) > 0";
  return {"DELETE FROM invoice_period_figures WHERE " + where, sql};
}

}  // namespace

std::string kept_sum_sql(const PeriodFigures& figures, int k, bool summed) {
  const std::string n = std::to_string(k);
  const auto of = [&](const std::string& column) {
    return summed ? "SUM(" + column + ")" : column;
  };
  const std::string count = summed ? "COALESCE(SUM(n" + n + "), 0)" : "n" + n;
  // Integer amounts have whole hundreds of cents.
  const std::string whole = of("i" + n) + (figures.amounts_in_cents ? " / 100" : "");
  const std::string real = figures.amounts_in_cents ? of("i" + n) + " / 100.0" : of("r" + n);
  return "CASE WHEN " + count + " = 0 THEN 0 WHEN " + of("a" + n) + " > 0 THEN " + real + " ELSE " +
         whole + " END";
}

void count_period_again(Connection& conn, const PeriodFigures& figures, char period,
                        const json& date, const std::string& store_id) {
  const bool per_store = !store_id.empty();
  // The period's figures are replaced whole or not at all.
  conn.execute("SAVEPOINT period_figures");
  try {
    for (const std::string& sql : count_again_sql(figures, period, per_store)) {
      if (per_store) {
        conn.execute(sql, {date, store_id});
      } else {
        conn.execute(sql, {date});
      }
    }
  } catch (...) {
    conn.execute("ROLLBACK TO period_figures");
    conn.execute("RELEASE period_figures");
    throw;
  }
  conn.execute("RELEASE period_figures");
}

void run_once_guarded(Connection& conn, std::string_view step, const std::string& sql) {
  const std::string name(step);
  if (conn.query_value("SELECT COUNT(*) FROM schema_steps WHERE name = ?", {name}) != 0) return;
  try {
    conn.execute(sql);
  } catch (const std::exception& error) {
    logger()->warn("schema step {} failed: {}", name, error.what());
    return;
  }
  conn.execute("INSERT INTO schema_steps (name) VALUES (?)", {name});
}

void replace_trigger(Connection& conn, const std::string& name, const std::string& rest) {
  const std::string trigger = "CREATE TRIGGER " + name + " " + rest;
  StartSchema* start = StartSchema::of(conn);
  const bool kept =
      start != nullptr
          ? start->trigger_sql(name) == trigger
          : conn.query_value("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                             {name}) == trigger;
  if (!kept) {
    conn.execute("DROP TRIGGER IF EXISTS " + name);
    conn.execute(trigger);
    if (start != nullptr) start->trigger_remade(name, trigger);
  }
}

namespace {

// Whether the column `column` of a trigger's row changed.
std::string column_changed(std::string_view column) {
  const std::string c(column);
  return "OLD." + c + " IS NOT NEW." + c;
}

}  // namespace

std::string figure_column_changed(std::string_view column) {
  if (column != "aeat_status") return column_changed(column);
  const auto refused = [](const std::string& row) {
    return "EXISTS (SELECT 1 FROM (SELECT " + row + ".invoice_type AS invoice_type, " + row +
           ".aeat_status AS aeat_status) WHERE " + REFUSED_RECTIFICATIVE_SQL + ")";
  };
  return refused("OLD") + " IS NOT " + refused("NEW");
}

namespace {

// Whether the SQL `text` names `word` (a column, a table) as a word of its own.
// SQLite reads names whatever their case.
bool names_word(const std::string& text, const std::string& word) {
  const auto part = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  const std::string in = utils::ascii_lower(text);
  const std::string sought = utils::ascii_lower(word);
  for (std::size_t at = in.find(sought); at != std::string::npos; at = in.find(sought, at + 1)) {
    const std::size_t end = at + sought.size();
    if ((at == 0 || !part(in[at - 1])) && (end == in.size() || !part(in[end]))) return true;
  }
  return false;
}

// The rows of `table` whose value of some unique key is that of the row being written (NEW), as
// a SELECT of their ids, where one id may come more than once (read only by EXISTS and IN: a
// UNION would sort the ids in a temporary table at every write): those a REPLACE conflict may
// delete. Each unique index's columns and expressions with their collations, and its condition;
// `columns` lists the columns they read.
struct SharedKeys {
  std::string rows;
  std::string columns;
};
SharedKeys rows_sharing_a_key(Connection& conn, const std::string& table) {
  SharedKeys shared{"SELECT id FROM " + table + " WHERE id = NEW.id", ""};
  std::set<std::string> columns = {"id"};
  for (const json& index : conn.execute("SELECT l.name, l.partial, m.sql FROM pragma_index_list(?) "
                                        "AS l LEFT JOIN sqlite_master AS m ON m.name = l.name "
                                        "WHERE l.\"unique\" = 1 ORDER BY l.name",
                                        {table})
                               .rows) {
    const utils::sqlite::Rows keyed = conn.execute(
        "SELECT name, coll FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno", {index[0]});
    // The index's text, for the expressions of its key and its condition (an index made by a
    // constraint has none, and keys on columns alone).
    const std::optional<IndexDefinition> definition =
        index[2].is_string() ? read_index_definition(index[2].get<std::string>()) : std::nullopt;
    const bool expressions = std::any_of(keyed.rows.begin(), keyed.rows.end(),
                                         [](const json& column) { return !column[0].is_string(); });
    if (expressions && (!definition || definition->terms.size() != keyed.rows.size())) {
      throw std::runtime_error("the unique index " + index[0].get<std::string>() + " of " + table +
                               " keys on an expression this program cannot read: remove that "
                               "index, or key it on columns, and start again");
    }
    // A partial index whose condition does not read leaves it out, which finds more rows. A
    // change of a column its condition names may bring a row into it.
    const std::string condition = index[1] == 1 && definition ? definition->condition : "";
    // The columns of the row written that its expressions and its condition read, under their
    // own names: an expression or the condition is read of the row written from them.
    std::string read_of_new;
    for (const std::string& term : definition ? definition->terms : std::vector<std::string>{}) {
      read_of_new += " " + term;
    }
    std::string new_row;
    for (const std::string& column : start_table_columns(conn, table)) {
      if (!names_word(condition, column) && !(expressions && names_word(read_of_new, column))) {
        continue;
      }
      const std::string name = utils::sqlite::quote_identifier(column);
      columns.insert(name);
      new_row += (new_row.empty() ? "" : ", ") + ("NEW." + name + " AS " + name);
    }
    const std::string of_new_row = new_row.empty() ? "" : " FROM (SELECT " + new_row + ")";
    std::string key;
    for (std::size_t i = 0; i < keyed.rows.size(); ++i) {
      const json& column = keyed.rows[i];
      const std::string collation =
          " COLLATE " + utils::sqlite::quote_identifier(column[1].get<std::string>());
      key += key.empty() ? "" : " AND ";
      if (column[0].is_string()) {
        const std::string name = utils::sqlite::quote_identifier(column[0].get<std::string>());
        key += name + " = NEW." + name + collation;
        columns.insert(name);
      } else {
        const std::string& term = definition->terms[i];
        key += "(" + term + ") = (SELECT " + term + of_new_row + ")" + collation;
      }
    }
    if (key.empty()) continue;
    // The row written meets a key of the index only when it lies in it too.
    std::string in_index;
    if (!condition.empty()) {
      in_index = " AND (" + condition + ")";
      if (!new_row.empty()) {
        in_index += " AND EXISTS (SELECT 1" + of_new_row + " WHERE " + condition + ")";
      }
    }
    shared.rows += " UNION ALL SELECT id FROM " + table + " WHERE " + key + in_index;
  }
  for (const std::string& column : columns) {
    shared.columns += (shared.columns.empty() ? "" : ", ") + column;
  }
  return shared;
}

// <table>_replaced_insert and _replaced_update: the statements `forget` gives for a SELECT of the
// ids of the other rows sharing a unique key with the row being written. Those ids are noted
// once in replaced_row_ids, which each statement reads, and forgotten at the trigger's end.
void forget_replaced_rows(Connection& conn, const std::string& table,
                          const std::function<std::string(const std::string& ids)>& forget) {
  const SharedKeys sharing = rows_sharing_a_key(conn, table);
  const std::string of_table = "source_table = " + quoted(std::string_view(table));
  // Nearly every write shares no key: its trigger looks once and does nothing more.
  const auto trigger = [&](const std::string& event, const std::string& ids) {
    return event + " ON " + table + " WHEN EXISTS (" + ids +
           ") BEGIN\nINSERT INTO replaced_row_ids (source_table, row_id) SELECT " +
           quoted(std::string_view(table)) + ", id FROM (" + ids +
           ") WHERE 1 ON CONFLICT DO NOTHING;\n" +
           forget("SELECT row_id FROM replaced_row_ids WHERE " + of_table) +
           "DELETE FROM replaced_row_ids WHERE " + of_table + ";\nEND";
  };
  replace_trigger(conn, table + "_replaced_insert",
                  trigger("BEFORE INSERT", "SELECT id FROM (" + sharing.rows + ")"));
  replace_trigger(conn, table + "_replaced_update",
                  trigger("BEFORE UPDATE OF " + sharing.columns,
                          "SELECT id FROM (" + sharing.rows + ") WHERE id != OLD.id"));
}

// The columns a change trigger fires on, and its condition that one of them changed.
struct ChangedColumns {
  std::string columns;
  std::string any_change;
};
// `changed` gives the condition of one column; the kept figures' is figure_column_changed.
template <class Columns>
ChangedColumns changed_columns(const Columns& read,
                               std::string (*changed)(std::string_view) = column_changed) {
  ChangedColumns out;
  for (const std::string_view column : read) {
    out.columns += (out.columns.empty() ? "" : ", ") + std::string(column);
    out.any_change += (out.any_change.empty() ? "" : " OR ") + changed(column);
  }
  return out;
}

// Marks stale, to be counted again when read, every period of the kinds of `of` that a row of
// the ids `ids` (a SELECT) is dated in, of every store and of its own.
std::string stale_periods_statement(const FiguresOfTable& of, const std::string& ids) {
  std::string name = "CASE t.p";
  for (const char period : std::string_view("YMQD")) {
    name += std::string(" WHEN '") + period + "' THEN " + period_of(period, "r.issue_date").name;
  }
  std::string unchanged;
  for (const char* k : {"1", "2", "3"}) {
    unchanged += std::string(", 0 AS n") + k + ", 0 AS a" + k + ", 0.0 AS r" + k + ", 0 AS i" + k;
  }
  const std::string year = period_of('Y', "r.issue_date").year;
  return "INSERT INTO invoice_period_figures (" + std::string(FIGURE_COLUMNS) +
         ", stale) SELECT t.kind, CASE WHEN t.per_store THEN r.store_id ELSE '' END, " + year +
         ", " + name + " END, 0, 0" + unchanged + ", 1 FROM (SELECT issue_date, store_id FROM " +
         std::string(of.table) + " WHERE id IN (" + ids + ")) AS r, (" + all_periods(of) +
         ") AS t WHERE " + year +
         " IS NOT NULL AND (NOT t.per_store OR (typeof(r.store_id) = 'text' AND r.store_id != "
         "'')) ON CONFLICT (kind, store_key, year, period) DO UPDATE SET stale = 1;\n";
}

// A row stored is put in its periods; a row removed is taken out of them, a row changed taken
// out as it was and put in as it is, so that a write moves only its own row's figures; a period
// left without rows is removed, as counting it again would. In a FoldedWrites scope a row stored
// or changed is held for the fold instead of put in, and a held row is not moved: the fold reads
// it as it is then. Each write's statements run in one trigger, in order, so that holding a row
// cannot change what another trigger of the same write reads. The triggers are kept small: a
// trigger is compiled into every statement that can fire it.
void create_move_triggers(Connection& conn, const FiguresOfTable& of) {
  const std::string table(of.table);
  const std::string prefix(of.triggers);
  std::string kinds;
  for (const PeriodFigures* figures : of.figures) {
    kinds += (kinds.empty() ? "" : ", ") + quoted(figures->kind);
  }
  const std::string put_in = row_change_statement(of, RowChange::put_in) + ";\n";
  const std::string take_out = row_change_statement(of, RowChange::take_out) + ";\n";
  const std::string emptied = "DELETE FROM invoice_period_figures WHERE kind IN (" + kinds +
                              ") AND store_key IN ('', OLD.store_id) AND year = strftime('%Y', "
                              "OLD.issue_date) AND row_count = 0 AND stale = 0;\n";
  // Held without a conflict: a statement's own conflict rule (OR ABORT, an upsert) would
  // override an OR IGNORE here.
  const std::string hold = "INSERT INTO period_figures_folds (source_table, row_id) SELECT " +
                           quoted(of.table) + ", NEW.id WHERE " + std::string(FOLDED_SQL) +
                           " AND NOT " + held_for_fold(of, "NEW") +
                           " AND sqlite_compileoption_used('QV_HELD');\n";
  replace_trigger(conn, prefix + "_figures_add",
                  "AFTER INSERT ON " + table + " BEGIN\n" + put_in + hold + "END");
  replace_trigger(conn, prefix + "_figures_delete",
                  "AFTER DELETE ON " + table + " BEGIN\n" + take_out + emptied + "END");
  const ChangedColumns changed = changed_columns(of.read, figure_column_changed);
  replace_trigger(conn, prefix + "_figures_update",
                  "AFTER UPDATE OF " + changed.columns + " ON " + table + " WHEN " +
                      changed.any_change + " BEGIN\n" + take_out + put_in + hold + emptied + "END");
}

// Counts every period of the table's rows of the kinds `periods` ('Y', 'M', 'Q', 'D') for the
// figures `kinds`, from a day of each.
void count_every_period(Connection& conn, std::string_view table,
                        const std::vector<const PeriodFigures*>& kinds, std::string_view periods) {
  for (const char period : periods) {
    const PeriodOf p = period_of(period, "issue_date");
    for (const json& group :
         conn.execute("SELECT MIN(issue_date), store_id FROM " + std::string(table) + " WHERE " +
                      p.year + " IS NOT NULL GROUP BY " + p.year + ", " + p.name + ", store_id")
             .rows) {
      for (const PeriodFigures* figures : kinds) {
        if (figures->periods.find(period) == std::string_view::npos) continue;
        count_period_again(conn, *figures, period, group[0], "");
        if (group[1].is_string() && !group[1].get<std::string>().empty()) {
          count_period_again(conn, *figures, period, group[0], group[1].get<std::string>());
        }
      }
    }
  }
}

}  // namespace

void init_period_figures(Connection& conn) {
  const bool counted = start_has_table(conn, "invoice_period_figures");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_period_figures (kind TEXT NOT NULL, store_key TEXT NOT "
      "NULL, year TEXT NOT NULL, period TEXT NOT NULL, stale INTEGER NOT NULL DEFAULT 0, "
      "row_count INTEGER NOT NULL, odd_values INTEGER NOT NULL, n1 INTEGER NOT NULL, a1 INTEGER "
      "NOT NULL, r1 REAL NOT NULL, i1 INTEGER NOT NULL, n2 INTEGER NOT NULL, a2 INTEGER NOT NULL, "
      "r2 REAL NOT NULL, i2 INTEGER NOT NULL, n3 INTEGER NOT NULL, a3 INTEGER NOT NULL, r3 REAL "
      "NOT NULL, i3 INTEGER NOT NULL, PRIMARY KEY (kind, store_key, year, period)) WITHOUT ROWID");
  // The rows a FoldedWrites scope stored, held until fold_period_figures puts them in.
  conn.execute(
      "CREATE TABLE IF NOT EXISTS period_figures_folds (source_table TEXT NOT NULL, row_id "
      "INTEGER NOT NULL, PRIMARY KEY (source_table, row_id)) WITHOUT ROWID");
  create_move_triggers(conn, INVOICE_KINDS);
  create_move_triggers(conn, SPENDING_KINDS);
  // The triggers of before every kind moved its rows: the withholding's and the profit and
  // loss's apart from the others; and those that held a folded writer's rows apart.
  for (const char* old :
       {"invoices_irpf_figures_add", "invoices_irpf_figures_update", "invoices_irpf_figures_delete",
        "invoices_figures_fold_add", "invoices_figures_fold_update", "spendings_figures_fold_add",
        "spendings_figures_fold_update", "invoices_data_figures_update",
        "invoices_data_figures_delete", "invoices_pl_figures_update", "invoices_pl_figures_delete",
        "spendings_pl_figures_update", "spendings_pl_figures_delete"}) {
    conn.execute("DROP TRIGGER IF EXISTS " + std::string(old));
  }
  // A database of before the figures, or of before the day figures, the spendings' figures or
  // the withholding figures.
  const std::vector<const PeriodFigures*> invoice_amounts = {&REPORTABLE_FIGURES, &SALES_FIGURES,
                                                             &VAT_FIGURES};
  if (!counted) count_every_period(conn, "invoices", invoice_amounts, "YMQ");
  count_once(conn, "invoice_day_figures", counted,
             [&] { count_every_period(conn, "invoices", invoice_amounts, "D"); });
  count_once(conn, "spending_period_figures", counted,
             [&] { count_every_period(conn, "spendings", {&SPENT_FIGURES}, "MD"); });
  count_once(conn, "irpf_period_figures", counted,
             [&] { count_every_period(conn, "invoices", {&IRPF_FIGURES}, "YM"); });
  // A database whose amounts were kept as floating sums in id order, which a row taken out
  // left to be counted again.
  count_once(conn, "period_amounts_in_cents", counted, [&] {
    if (!counted) return;
    conn.execute(
        "DELETE FROM invoice_period_figures WHERE kind IN ('reportable', 'sales', 'vat', "
        "'irpf', 'spent')");
    count_every_period(conn, "invoices", invoice_amounts, "YMQD");
    count_every_period(conn, "invoices", {&IRPF_FIGURES}, "YM");
    count_every_period(conn, "spendings", {&SPENT_FIGURES}, "MD");
  });
  count_once(conn, "profit_and_loss_figures", counted, [&] {
    count_every_period(conn, "invoices", {&PL_INCOME_FIGURES, &PL_INCOME_TOTAL_FIGURES}, "YM");
    count_every_period(conn, "spendings", {&PL_SPENT_FIGURES, &PL_DEDUCTIBLE_FIGURES}, "YM");
  });
  // Invoices dated with a time of the day were left out of the profit and loss figures before
  // they counted such dates.
  count_once(conn, "profit_and_loss_day_times", counted, [&] {
    count_every_period(conn, "invoices", {&PL_INCOME_FIGURES, &PL_INCOME_TOTAL_FIGURES}, "YM");
  });
}

namespace {

// Puts in their periods the rows a FoldedWrites scope held, each period's rows in one sum, as
// the triggers would have put them one by one, and forgets them; run before the commit.
void fold_period_figures(Connection& conn) {
  for (const FiguresOfTable* of : {&INVOICE_KINDS, &SPENDING_KINDS}) {
    conn.execute(fold_statement(*of));
  }
  conn.execute("DELETE FROM period_figures_folds");
}

[[maybe_unused]] const bool HELD_ROWS_FOLDED =
    (utils::sqlite::set_held_rows_folder(fold_period_figures), true);

}  // namespace

namespace {

// Triggers that list in `changes` (a table of invoice_id) the invoice of every invoice row
// inserted, removed or changed in `invoice_columns`, and of every payment of an invoice
// inserted, removed or moved; named <table>_<name>_add, _delete and _update. A listing, here and
// in every trigger of the store, does nothing on a row already listed through its own ON
// CONFLICT DO NOTHING: the conflict rule of the statement that fired the trigger (an upsert,
// an INSERT OR ROLLBACK) overrides an OR IGNORE.
void list_invoice_changes(Connection& conn, const std::string& changes, const std::string& name,
                          const std::string& invoice_columns) {
  auto list_changes = [&](const std::string& table, const std::string& columns,
                          const std::function<std::string(const std::string&)>& listed) {
    const std::string prefix = table + "_" + name;
    replace_trigger(conn, prefix + "_add",
                    "AFTER INSERT ON " + table + " BEGIN\n" + listed("NEW") + "END");
    replace_trigger(conn, prefix + "_delete",
                    "AFTER DELETE ON " + table + " BEGIN\n" + listed("OLD") + "END");
    replace_trigger(conn, prefix + "_update",
                    "AFTER UPDATE OF " + columns + " ON " + table + " BEGIN\n" + listed("OLD") +
                        listed("NEW") + "END");
  };
  list_changes("invoices", invoice_columns, [&](const std::string& row) {
    return "INSERT INTO " + changes + " (invoice_id) VALUES (" + row +
           ".id) ON CONFLICT DO NOTHING;\n";
  });
  list_changes("payments", "source_type, source_id, amount", [&](const std::string& row) {
    return "INSERT INTO " + changes + " (invoice_id) SELECT " + row + ".source_id WHERE " + row +
           ".source_type = 'invoice' ON CONFLICT DO NOTHING;\n";
  });
}

// A rectificative, or an invoice that rectificatives were issued for (SQL over invoices AS i):
// its balance is counted by the reader, over its whole chain.
constexpr std::string_view RECTIFIED_SQL =
    "(i.invoice_type LIKE 'R%' OR EXISTS (SELECT 1 FROM receivable_chains WHERE invoice_id = "
    "i.id))";

// The open balance of the invoice `id` (SQL over a trigger's row) as the dashboard's reader
// counts it, one row when the invoice is stored, reportable or in a chain of rectificatives (an
// annulled one too, which the reader counts), and `when` holds: its store, its due day, and its
// stored total less the sum of its payments in whole cents. `odd` tells a balance
// that SQL cannot give as the reader does: a total or payment that is text, a blob, off the cent
// or out of range (amount_cents), more payments or larger sums than the reader's double sum keeps
// on the cent, a due date whose first ten characters are no plain ISO date, or a chain of
// rectificatives (RECTIFIED_SQL). With it, what a payment taken off the balance alone keeps on
// it: the number of payments and the sum of their cents' absolute values. The sum of the payments
// comes first in the join, which SQLite runs as it reads rather than copying it into a temporary
// table, and before it tests the outer condition: the payments are sought by a null id when
// `when` fails, so a write that needs no count reads none of them.
std::string receivable_balance(const std::string& id, const std::string& when) {
  const std::string total = amount_cents("(i.total_amount)");
  const std::string paid = amount_cents("(amount)");
  const std::string due = "substr(i.due_date, 1, 10)";
  const std::string plain_due =
      "i.due_date IS NULL OR (typeof(i.due_date) = 'text' AND (i.due_date = '' OR (" + due +
      " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND " + due + " >= '0001' AND date(" +
      due + ", '+0 days') IS " + due + ")))";
  return "SELECT i.id AS invoice_id, CASE WHEN typeof(i.store_id) = 'text' THEN i.store_id ELSE "
         "'' END AS store_id, CASE WHEN typeof(i.due_date) = 'text' THEN " +
         due + " ELSE '' END AS due_key, COALESCE(" + total +
         ", 0) - p.cents AS cents, p.paid_count AS paid_count, p.paid_abs AS paid_abs, "
         "(i.total_amount IS NOT NULL AND " +
         total + " IS NULL) OR p.odd OR NOT (" + plain_due + ") OR " + std::string(RECTIFIED_SQL) +
         " AS odd FROM (SELECT COALESCE(SUM(c), 0) AS cents, COUNT(*) AS "
         "paid_count, "
         "CAST(TOTAL(abs(c)) AS INTEGER) AS paid_abs, COUNT(*) > 1000 OR "
         "TOTAL(abs(c)) > 1e12 OR TOTAL(amount IS NOT NULL AND c IS NULL) > 0 AS odd FROM (SELECT "
         "amount, " +
         paid + " AS c FROM payments WHERE source_type = 'invoice' AND source_id = (CASE WHEN " +
         when + " THEN " + id + " END))) AS p CROSS JOIN invoices AS i WHERE i.id = " + id +
         " AND (" + std::string(REPORTABLE_SQL) + " OR " + std::string(RECTIFIED_SQL) + ") AND (" +
         when + ")";
}

// The balance's row stored when it is open, or the invoice listed for the reader when it is
// odd, each read from `balance`.
std::string store_receivable(const std::string& balance) {
  return "INSERT INTO receivable_balances (invoice_id, store_id, due_key, cents, paid_count, "
         "paid_abs) SELECT invoice_id, store_id, due_key, cents, paid_count, paid_abs FROM (" +
         balance +
         ") WHERE NOT odd AND cents > 0;\nINSERT INTO receivable_changes (invoice_id) SELECT "
         "invoice_id FROM (" +
         balance + ") WHERE odd ON CONFLICT DO NOTHING;\n";
}

// The statements that count again the balance of the invoice `id` when `when` holds: its row
// removed, then stored again when open, or the invoice listed in receivable_changes for the
// reader when its balance is odd.
std::string count_receivable(const std::string& id, const std::string& when = "1") {
  const std::string balance = receivable_balance(id, when);
  return "DELETE FROM receivable_balances WHERE invoice_id = " + id + " AND (" + when + ");\n" +
         store_receivable(balance);
}

// The columns of a balance as receivable_balance gives them.
constexpr std::string_view BALANCE_COLUMNS =
    "invoice_id, store_id, due_key, cents, paid_count, paid_abs, odd";

// A payment stored: taken off its invoice's kept balance alone when that balance stays open,
// the payment is of whole cents and the payments stay within what the count keeps exact;
// otherwise the row is removed first and, the update then changing no row (as changes() tells
// within the trigger), the balance is counted again into receivable_recount, whose trigger
// stores or lists it as count_receivable does. The count lies behind that one-row update, which
// costs a lookup when it matches nothing: a skipped statement still costs its run, and an
// insert into the balances (a table with triggers) buffers its rows in a temporary table at
// every run.
std::string pay_receivable() {
  const std::string paid = amount_cents("(NEW.amount)");
  return "DELETE FROM receivable_balances WHERE invoice_id = NEW.source_id AND (" + paid +
         " IS NOT NULL AND cents - " + paid + " > 0 AND paid_count < 1000 AND paid_abs + abs" +
         paid + " <= 1e12) IS NOT 1;\nUPDATE receivable_balances SET cents = cents - " + paid +
         ", paid_count = paid_count + 1, paid_abs = paid_abs + abs" + paid +
         " WHERE invoice_id = NEW.source_id;\nUPDATE receivable_recount SET (" +
         std::string(BALANCE_COLUMNS) + ") = (SELECT " + std::string(BALANCE_COLUMNS) + " FROM (" +
         receivable_balance("NEW.source_id", "1") + ")) WHERE one = 1 AND changes() = 0;\n";
}

// The triggers that count again, on every write of an invoice or a payment, the balances it
// moves; they replace those of before that only listed the invoices.
void count_receivables_on_writes(Connection& conn) {
  replace_trigger(conn, "invoices_receivable_add",
                  "AFTER INSERT ON invoices BEGIN\n" + count_receivable("NEW.id") + "END");
  replace_trigger(conn, "invoices_receivable_delete",
                  "AFTER DELETE ON invoices BEGIN\nDELETE FROM receivable_balances WHERE "
                  "invoice_id = OLD.id;\nEND");
  const ChangedColumns balance = changed_columns(std::array<std::string_view, 6>{
      "id", "invoice_type", "annulled", "store_id", "total_amount", "due_date"});
  replace_trigger(conn, "invoices_receivable_update",
                  "AFTER UPDATE OF " + balance.columns + " ON invoices WHEN " + balance.any_change +
                      " BEGIN\nDELETE FROM receivable_balances WHERE invoice_id = OLD.id AND "
                      "OLD.id IS NOT NEW.id;\n" +
                      count_receivable("NEW.id") + "END");
  const std::string of_invoice = ".source_type = 'invoice'";
  replace_trigger(
      conn, "payments_receivable_add",
      "AFTER INSERT ON payments WHEN NEW" + of_invoice + " BEGIN\n" + pay_receivable() + "END");
  replace_trigger(conn, "payments_receivable_delete",
                  "AFTER DELETE ON payments WHEN OLD" + of_invoice + " BEGIN\n" +
                      count_receivable("OLD.source_id") + "END");
  // The invoice a payment leaves, unless it stays with it, and the one it is on.
  replace_trigger(
      conn, "payments_receivable_update",
      "AFTER UPDATE OF source_type, source_id, amount ON payments WHEN OLD.source_type IS NOT "
      "NEW.source_type OR OLD.source_id IS NOT NEW.source_id OR OLD.amount IS NOT NEW.amount "
      "BEGIN\n" +
          count_receivable("OLD.source_id", "OLD" + of_invoice +
                                                " AND (NEW.source_type IS NOT 'invoice' OR "
                                                "NEW.source_id IS NOT OLD.source_id)") +
          count_receivable("NEW.source_id", "NEW" + of_invoice) + "END");
  // A rectificative written, answered or annulled is left to the reader, which counts again the
  // invoice its chain starts from; one removed, or whose type changed (it may have left its
  // chain), every invoice with a chain.
  const std::string list_new =
      "INSERT INTO receivable_changes (invoice_id) VALUES (NEW.id) ON CONFLICT DO NOTHING;\n";
  replace_trigger(
      conn, "invoices_receivable_rectified_add",
      "AFTER INSERT ON invoices WHEN NEW.invoice_type LIKE 'R%' BEGIN\n" + list_new + "END");
  replace_trigger(
      conn, "invoices_receivable_rectified_update",
      "AFTER UPDATE OF invoice_type, annulled, aeat_status, total_amount, invoice_data "
      "ON invoices WHEN NEW.invoice_type LIKE 'R%' OR OLD.invoice_type LIKE 'R%' "
      "BEGIN\n" +
          list_new +
          "INSERT OR IGNORE INTO receivable_changes (invoice_id) SELECT invoice_id "
          "FROM receivable_chains WHERE OLD.invoice_type IS NOT NEW.invoice_type;\nEND");
  replace_trigger(conn, "invoices_receivable_rectified_delete",
                  "AFTER DELETE ON invoices WHEN OLD.invoice_type LIKE 'R%' BEGIN\nINSERT OR "
                  "IGNORE INTO receivable_changes (invoice_id) SELECT invoice_id FROM "
                  "receivable_chains;\nEND");
}

// The rectificatives that name the invoice `r` (NEW or OLD) by its issuer, environment and
// number key, listed for the reader, which counts again the invoice their chain starts from.
std::string list_rectificatives_naming(const std::string& r) {
  return "INSERT INTO receivable_changes (invoice_id) SELECT id FROM invoices WHERE issuer_nif = " +
         r + ".issuer_nif AND environment = " + r + ".environment AND corrects_key = " + r +
         ".number_key AND corrects_key != '' AND id IS NOT " + r + ".id ON CONFLICT DO NOTHING;\n";
}

// The triggers that follow the columns a chain of rectificatives is found by: an invoice stored
// that rectificatives already name, the number, issuer, environment, keys or id of any invoice
// changed, and an invoice removed that rectificatives name. Each lists for the reader the
// invoices whose chain it may change: those with a chain, the row itself when a rectificative,
// and the rectificatives naming it as it was and as it is.
void follow_chain_columns(Connection& conn) {
  replace_trigger(conn, "invoices_receivable_named_add",
                  "AFTER INSERT ON invoices BEGIN\n" + list_rectificatives_naming("NEW") + "END");
  const ChangedColumns chain = changed_columns(std::array<std::string_view, 6>{
      "id", "full_invoice_number", "issuer_nif", "environment", "number_key", "corrects_key"});
  replace_trigger(
      conn, "invoices_receivable_chain_update",
      "AFTER UPDATE OF " + chain.columns + " ON invoices WHEN " + chain.any_change +
          " BEGIN\nINSERT OR IGNORE INTO receivable_changes (invoice_id) SELECT invoice_id FROM "
          "receivable_chains;\nINSERT INTO receivable_changes (invoice_id) SELECT NEW.id WHERE "
          "NEW.invoice_type LIKE 'R%' ON CONFLICT DO NOTHING;\n" +
          list_rectificatives_naming("OLD") + list_rectificatives_naming("NEW") + "END");
  replace_trigger(conn, "invoices_receivable_named_delete",
                  "AFTER DELETE ON invoices BEGIN\nINSERT INTO receivable_changes (invoice_id) "
                  "SELECT invoice_id FROM receivable_chains WHERE invoice_id = OLD.id ON "
                  "CONFLICT DO NOTHING;\n" +
                      list_rectificatives_naming("OLD") + "END");
}

}  // namespace

void init_receivable_balances(Connection& conn) {
  const bool kept = start_has_table(conn, "receivable_balances");
  const bool chains_kept = start_has_table(conn, "receivable_chains");
  // Every invoice listed for the reader, which counts its balance at the first read.
  const auto list_every_invoice = [&] {
    conn.execute("INSERT OR IGNORE INTO receivable_changes (invoice_id) SELECT id FROM invoices");
  };
  conn.execute(
      "CREATE TABLE IF NOT EXISTS receivable_changes (invoice_id INTEGER NOT NULL PRIMARY KEY)");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS receivable_balances (invoice_id INTEGER NOT NULL PRIMARY KEY, "
      "store_id TEXT NOT NULL, due_key TEXT NOT NULL, cents INTEGER NOT NULL, paid_count "
      "INTEGER, paid_abs INTEGER)");
  // What a payment taken off a balance alone reads; a row the reader counted holds none, and
  // its next payment counts it again.
  add_columns(conn, std::array<ColumnAddition, 2>{{{"receivable_balances", "paid_count INTEGER"},
                                                   {"receivable_balances", "paid_abs INTEGER"}}});
  conn.execute(
      "CREATE TABLE IF NOT EXISTS receivable_days (store_key TEXT NOT NULL, due_key TEXT NOT "
      "NULL, cents INTEGER NOT NULL, invoice_count INTEGER NOT NULL, PRIMARY KEY (store_key, "
      "due_key)) WITHOUT ROWID");
  // The invoices whose chain holds rectificatives, as the reader last counted them.
  conn.execute(
      "CREATE TABLE IF NOT EXISTS receivable_chains (invoice_id INTEGER NOT NULL PRIMARY KEY)");
  // The balance a payment could not take off alone, counted again (none when the invoice has
  // none to count): its trigger stores or lists it, then empties the row, so that another
  // program's write of the row stores nothing stale. A row gone (another program's) counted
  // nothing meanwhile: every balance is counted again.
  const bool recount_kept = start_has_table(conn, "receivable_recount");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS receivable_recount (one INTEGER NOT NULL PRIMARY KEY CHECK (one "
      "= 1), invoice_id INTEGER, store_id TEXT, due_key TEXT, cents INTEGER, paid_count INTEGER, "
      "paid_abs INTEGER, odd INTEGER)");
  conn.execute("INSERT OR IGNORE INTO receivable_recount (one) VALUES (1)");
  if (recount_kept && conn.rowcount() > 0) {
    logger()->warn("The open balances' recount row was missing: every balance is counted again");
    conn.execute("DELETE FROM receivable_balances");
    conn.execute("DELETE FROM receivable_days");
    list_every_invoice();
  }
  replace_trigger(conn, "receivable_recount_count",
                  "AFTER UPDATE OF invoice_id ON receivable_recount WHEN NEW.invoice_id IS NOT "
                  "NULL BEGIN\n" +
                      store_receivable("SELECT NEW.invoice_id AS invoice_id, NEW.store_id AS "
                                       "store_id, NEW.due_key AS due_key, NEW.cents AS cents, "
                                       "NEW.paid_count AS paid_count, NEW.paid_abs AS paid_abs, "
                                       "NEW.odd AS odd") +
                      "UPDATE receivable_recount SET (" + std::string(BALANCE_COLUMNS) +
                      ") = (NULL, NULL, NULL, NULL, NULL, NULL, NULL);\nEND");
  count_receivables_on_writes(conn);
  follow_chain_columns(conn);
  // Each open balance counted in the figures of every store and of its own store.
  auto days = [](const char* row, const char* sign) {
    const std::string r(row);
    return "INSERT INTO receivable_days (store_key, due_key, cents, invoice_count) SELECT "
           "store_key, " +
           r + ".due_key, " + sign + r + ".cents, " + sign +
           "1 FROM (SELECT '' AS store_key UNION ALL SELECT " + r + ".store_id WHERE " + r +
           ".store_id != '') WHERE 1 ON CONFLICT (store_key, due_key) DO UPDATE SET cents = cents "
           "+ excluded.cents, invoice_count = invoice_count + excluded.invoice_count;\n";
  };
  replace_trigger(conn, "receivable_balances_add",
                  "AFTER INSERT ON receivable_balances BEGIN\n" + days("NEW", "") + "END");
  // A row stored over one of the same invoice (a REPLACE, whose own removal fires no trigger
  // unless recursive triggers are on) first takes that one out.
  replace_trigger(conn, "receivable_balances_replace",
                  "BEFORE INSERT ON receivable_balances BEGIN\nDELETE FROM receivable_balances "
                  "WHERE invoice_id = NEW.invoice_id;\nEND");
  const std::string emptied =
      "DELETE FROM receivable_days WHERE invoice_count = 0 AND due_key = OLD.due_key AND "
      "store_key IN ('', OLD.store_id);\n";
  replace_trigger(
      conn, "receivable_balances_delete",
      "AFTER DELETE ON receivable_balances BEGIN\n" + days("OLD", "-") + emptied + "END");
  // A balance changed on its own day and store moves its figures by the difference; one moved
  // elsewhere leaves its day and store for the other.
  const std::string updated =
      "AFTER UPDATE OF store_id, due_key, cents ON receivable_balances WHEN ";
  const std::string stays = "OLD.store_id IS NEW.store_id AND OLD.due_key IS NEW.due_key";
  // Each day's row by its whole key (a list of keys is sought through a temporary table).
  replace_trigger(conn, "receivable_balances_shift",
                  updated + stays +
                      " BEGIN\nUPDATE receivable_days SET cents = cents + (NEW.cents - OLD.cents) "
                      "WHERE store_key = '' AND due_key = NEW.due_key;\nUPDATE receivable_days SET "
                      "cents = cents + (NEW.cents - OLD.cents) WHERE store_key = NEW.store_id AND "
                      "due_key = NEW.due_key AND NEW.store_id != '';\nEND");
  replace_trigger(conn, "receivable_balances_move",
                  updated + "NOT (" + stays + ") BEGIN\n" + days("OLD", "-") + emptied +
                      days("NEW", "") + "END");
  // A store of before the balances, or one that lost them: every invoice is counted at the
  // first read.
  count_once(conn, "receivable_balances", kept, list_every_invoice);
  // A store of before the chains, or one that lost them: each rectificative is counted into its
  // invoice at the first read.
  count_once(conn, "receivable_chains", chains_kept, [&] {
    conn.execute(
        "INSERT OR IGNORE INTO receivable_changes (invoice_id) SELECT id FROM invoices WHERE "
        "invoice_type LIKE 'R%'");
  });
}

namespace {

// The invoice the rectificative `r` (NEW or OLD) names, by its issuer, environment and number
// key, listed for the open list's reader, which decides again the invoice its chain starts from.
std::string list_invoice_named_by(const std::string& r) {
  return "INSERT INTO open_invoice_changes (invoice_id) SELECT id FROM invoices WHERE "
         "issuer_nif = " +
         r + ".issuer_nif AND environment = " + r + ".environment AND number_key = " + r +
         ".corrects_key AND " + r + ".corrects_key != '' ON CONFLICT DO NOTHING;\n";
}

// What an invoice of the open list owes changes with the rectificatives standing in its chain:
// one removed, answered, annulled or rewritten lists the invoice it named and itself (the
// reader decides again the invoice its chain starts from now), and a change of the columns a
// chain is found by lists the row itself.
void follow_chains_in_open_list(Connection& conn) {
  const std::string list_row =
      "INSERT INTO open_invoice_changes (invoice_id) VALUES (NEW.id) ON CONFLICT DO NOTHING;\n";
  replace_trigger(conn, "invoices_open_list_named_delete",
                  "AFTER DELETE ON invoices BEGIN\n" + list_invoice_named_by("OLD") + "END");
  const ChangedColumns found_by = changed_columns(std::array<std::string_view, 5>{
      "full_invoice_number", "issuer_nif", "environment", "number_key", "corrects_key"});
  replace_trigger(conn, "invoices_open_list_chain_update",
                  "AFTER UPDATE OF " + found_by.columns + " ON invoices WHEN " +
                      found_by.any_change + " BEGIN\n" + list_row + list_invoice_named_by("OLD") +
                      "END");
  const ChangedColumns stands = changed_columns(std::array<std::string_view, 5>{
      "invoice_type", "annulled", "aeat_status", "total_amount", "invoice_data"});
  replace_trigger(conn, "invoices_open_list_rectified_update",
                  "AFTER UPDATE OF " + stands.columns +
                      " ON invoices WHEN (NEW.invoice_type LIKE 'R%' OR OLD.invoice_type LIKE "
                      "'R%') AND (" +
                      stands.any_change + ") BEGIN\n" + list_row + list_invoice_named_by("OLD") +
                      "END");
}

}  // namespace

void init_open_invoices(Connection& conn) {
  bool listed = start_has_table(conn, "open_invoice_order");
  if (listed) {
    const std::vector<std::string> columns = start_table_columns(conn, "open_invoice_order");
    // A list of before its lookup keys is made again, from every invoice.
    if (std::find(columns.begin(), columns.end(), "outstanding_cents") == columns.end()) {
      conn.execute("DROP TABLE open_invoice_order");
      conn.execute("DELETE FROM open_invoice_count");
      listed = false;
    }
  }
  conn.execute(
      "CREATE TABLE IF NOT EXISTS open_invoice_changes (invoice_id INTEGER NOT NULL PRIMARY KEY)");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS open_invoice_order (invoice_id INTEGER NOT NULL PRIMARY KEY, "
      "issue_date TEXT NOT NULL, issuer_nif TEXT NOT NULL, reference TEXT NOT NULL, "
      "number_compact TEXT NOT NULL, outstanding_cents INTEGER NOT NULL)");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_open_invoice_order ON open_invoice_order(issue_date, "
      "invoice_id)");
  for (const std::string_view key : {"reference", "number_compact"}) {
    const std::string column(key);
    conn.execute("CREATE INDEX IF NOT EXISTS idx_open_invoice_" + column +
                 " ON open_invoice_order(" + column + ")");
  }
  // The invoices of one issuer and cent in their order, read up to the first few.
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_open_invoice_owed ON open_invoice_order(issuer_nif, "
      "outstanding_cents, issue_date, invoice_id)");
  // The words of each open invoice's customer name that can single it out, with the invoice's
  // issuer, cent and place, so that those of one word, issuer and cent are read in their order.
  conn.execute(
      "CREATE TABLE IF NOT EXISTS open_invoice_tokens (token TEXT NOT NULL, issuer_nif TEXT NOT "
      "NULL, outstanding_cents INTEGER NOT NULL, issue_date TEXT NOT NULL, invoice_id INTEGER "
      "NOT NULL, PRIMARY KEY (token, issuer_nif, outstanding_cents, issue_date, invoice_id)) "
      "WITHOUT ROWID");
  conn.execute(
      "CREATE INDEX IF NOT EXISTS idx_open_invoice_tokens_invoice ON "
      "open_invoice_tokens(invoice_id)");
  // How many kept texts of each kind (reference, number, token) have each length in bytes, so
  // that a text is cut only into the lengths some key has.
  conn.execute(
      "CREATE TABLE IF NOT EXISTS open_invoice_key_lengths (kind TEXT NOT NULL, bytes INTEGER NOT "
      "NULL, keys INTEGER NOT NULL, PRIMARY KEY (kind, bytes)) WITHOUT ROWID");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS open_invoice_count (one INTEGER NOT NULL PRIMARY KEY CHECK (one "
      "= 1), invoices INTEGER NOT NULL)");
  conn.execute("INSERT OR IGNORE INTO open_invoice_count (one, invoices) VALUES (1, 0)");
  const auto counted = [](const std::string& kind, const std::string& text, const char* step) {
    return "INSERT INTO open_invoice_key_lengths (kind, bytes, keys) VALUES ('" + kind +
           "', length(CAST(" + text + " AS BLOB)), " + step +
           ") ON CONFLICT (kind, bytes) DO UPDATE SET keys = keys + excluded.keys;\n";
  };
  replace_trigger(conn, "open_invoice_order_add",
                  "AFTER INSERT ON open_invoice_order BEGIN\nUPDATE open_invoice_count SET "
                  "invoices = invoices + 1;\n" +
                      counted("reference", "NEW.reference", "1") +
                      counted("number", "NEW.number_compact", "1") + "END");
  replace_trigger(conn, "open_invoice_order_delete",
                  "AFTER DELETE ON open_invoice_order BEGIN\nUPDATE open_invoice_count SET "
                  "invoices = invoices - 1;\n" +
                      counted("reference", "OLD.reference", "-1") +
                      counted("number", "OLD.number_compact", "-1") +
                      "DELETE FROM open_invoice_tokens WHERE invoice_id = OLD.invoice_id;\nEND");
  replace_trigger(
      conn, "open_invoice_tokens_add",
      "AFTER INSERT ON open_invoice_tokens BEGIN\n" + counted("token", "NEW.token", "1") + "END");
  replace_trigger(
      conn, "open_invoice_tokens_delete",
      "AFTER DELETE ON open_invoice_tokens BEGIN\n" + counted("token", "OLD.token", "-1") + "END");
  // The stored record holds what makes an invoice owed (its type and issue date); the total
  // column is what it owes, and the kept keys hold its cents.
  list_invoice_changes(conn, "open_invoice_changes", "open_list",
                       "id, invoice_data, annulled, origin_device_id, total_amount");
  follow_chains_in_open_list(conn);
  // A store of before the list: every invoice is listed at the first read.
  if (!listed) {
    conn.execute("DELETE FROM open_invoice_tokens");
    conn.execute("DELETE FROM open_invoice_key_lengths");
    conn.execute("INSERT OR IGNORE INTO open_invoice_changes (invoice_id) SELECT id FROM invoices");
  }
  // A store of before a rectificative could be listed (one naming an invoice the store does not
  // hold owes its own total): each is decided again at the first read.
  count_once(conn, "open_list_rectificatives", true, [&] {
    conn.execute(
        "INSERT OR IGNORE INTO open_invoice_changes (invoice_id) SELECT id FROM invoices WHERE "
        "invoice_type LIKE 'R%'");
  });
}

namespace {

// The figures' row of the invoice `r` (NEW, OLD or an alias of the table) under the store key
// `key`, counted with `sign`.
std::string customer_row_values(const std::string& r, const std::string& key, const char* sign) {
  const std::string s(sign);
  return key + " AS store_key, strftime('%Y', " + r + ".issue_date) AS year, strftime('%m-%d', " +
         r + ".issue_date) AS day, IFNULL(COALESCE(NULLIF(TRIM(" + r +
         ".recipient_nif), ''), TRIM(" + r + ".recipient_name)), X'') AS who, IFNULL(" + r +
         ".recipient_name, X'') AS name, IFNULL(" + r + ".recipient_nif, X'') AS nif, " + s +
         "1 AS n, " + s + "(typeof(" + r + ".subtotal) IN ('text', 'blob') OR (typeof(" + r +
         ".subtotal) = 'integer' AND " + r +
         ".subtotal NOT BETWEEN -2147483647 AND 2147483647)) AS odd, " + s + "(CASE WHEN typeof(" +
         r + ".subtotal) IN ('integer', 'real') THEN 0.0 + " + r + ".subtotal ELSE 0.0 END) AS net";
}

constexpr std::string_view CUSTOMER_INSERT =
    "INSERT INTO invoice_customer_days (store_key, year, day, who, recipient_name, "
    "recipient_nif, row_count, odd_values, net) ";

// The invoice columns the figures read.
constexpr std::array<std::string_view, 8> CUSTOMER_COLUMN_LIST = {
    "issue_date",  "store_id", "invoice_type",  "annulled",
    "aeat_status", "subtotal", "recipient_nif", "recipient_name"};

// Counts from the rows, in id order, the figures whose store key, year and day `which` (a
// condition on them) selects.
std::string count_customers_sql(const std::string& which) {
  return std::string(CUSTOMER_INSERT) +
         "SELECT store_key, year, day, who, name, nif, COUNT(*), SUM(odd), SUM(net) FROM (SELECT " +
         customer_row_values("r", "CASE WHEN t.per_store THEN r.store_id ELSE '' END", "") +
         " FROM (SELECT " + changed_columns(CUSTOMER_COLUMN_LIST, figure_column_changed).columns +
         " FROM invoices ORDER BY id) AS r, (SELECT 0 AS per_store UNION ALL SELECT 1) AS t "
         "WHERE " +
         std::string(REPORTABLE_SQL) +
         " AND strftime('%Y', r.issue_date) IS NOT NULL AND (NOT t.per_store OR "
         "(typeof(r.store_id) = 'text' AND r.store_id != ''))) WHERE " +
         which + " GROUP BY store_key, year, day, who, name, nif";
}

// Lists the days of every store and of its own that the invoices of `ids` (a SELECT) are dated
// in, to be counted again when read.
std::string forget_customer_days(const std::string& ids) {
  return "INSERT INTO invoice_customer_stale_days (store_key, year, day) SELECT CASE "
         "WHEN t.per_store THEN r.store_id ELSE '' END, strftime('%Y', r.issue_date), "
         "strftime('%m-%d', r.issue_date) FROM (SELECT issue_date, store_id FROM invoices WHERE id "
         "IN (" +
         ids +
         ")) AS r, (SELECT 0 AS per_store UNION ALL SELECT 1) AS t WHERE strftime('%Y', "
         "r.issue_date) IS NOT NULL AND (NOT t.per_store OR (typeof(r.store_id) = 'text' AND "
         "r.store_id != '')) ON CONFLICT DO NOTHING;\n";
}

}  // namespace

void init_customer_figures(Connection& conn) {
  const bool kept = start_has_table(conn, "invoice_customer_days");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_customer_days (store_key TEXT NOT NULL, year TEXT NOT "
      "NULL, day TEXT NOT NULL, who NOT NULL, recipient_name NOT NULL, recipient_nif NOT NULL, "
      "row_count INTEGER NOT NULL, odd_values INTEGER NOT NULL, net REAL NOT NULL, PRIMARY KEY "
      "(store_key, year, day, who, recipient_name, recipient_nif)) WITHOUT ROWID");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_customer_stale_days (store_key TEXT NOT NULL, year "
      "TEXT NOT NULL, day TEXT NOT NULL, PRIMARY KEY (store_key, year, day)) WITHOUT ROWID");
  // The trigger's row `row` added with `sign` to the figures of every store and of its own. The
  // statements are kept small: a trigger is compiled into every statement that can fire it.
  auto add = [&](const std::string& row, const char* sign) {
    return std::string(CUSTOMER_INSERT) + "SELECT " + customer_row_values(row, "k", sign) +
           " FROM (SELECT '' AS k UNION ALL SELECT " + row + ".store_id WHERE typeof(" + row +
           ".store_id) = 'text' AND " + row +
           ".store_id != '') WHERE EXISTS (SELECT 1 FROM (SELECT " + row +
           ".invoice_type AS invoice_type, " + row + ".annulled AS annulled, " + row +
           ".aeat_status AS aeat_status) WHERE " + std::string(REPORTABLE_SQL) +
           ") AND strftime('%Y', " + row +
           ".issue_date) IS NOT NULL ON CONFLICT (store_key, year, day, who, recipient_name, "
           "recipient_nif) DO UPDATE SET row_count = row_count + excluded.row_count, odd_values "
           "= odd_values + excluded.odd_values, net = net + excluded.net;\n";
  };
  const std::string take_old =
      add("OLD", "-") +
      "DELETE FROM invoice_customer_days WHERE row_count = 0 AND store_key IN ('', "
      "OLD.store_id) AND year = strftime('%Y', OLD.issue_date) AND day = strftime('%m-%d', "
      "OLD.issue_date);\n";
  const ChangedColumns changed = changed_columns(CUSTOMER_COLUMN_LIST, figure_column_changed);
  replace_trigger(conn, "invoices_customer_add",
                  "AFTER INSERT ON invoices BEGIN\n" + add("NEW", "") + "END");
  replace_trigger(conn, "invoices_customer_delete",
                  "AFTER DELETE ON invoices BEGIN\n" + take_old + "END");
  replace_trigger(conn, "invoices_customer_update",
                  "AFTER UPDATE OF " + changed.columns + " ON invoices WHEN " + changed.any_change +
                      " BEGIN\n" + take_old + add("NEW", "") + "END");
  // A store of before the figures, or one that lost them, has its rows counted once.
  count_once(conn, "invoice_customer_days", kept, [&] {
    conn.execute("DELETE FROM invoice_customer_days");
    conn.execute("DELETE FROM invoice_customer_stale_days");
    conn.execute(count_customers_sql("1"));
  });
}

void count_stale_customer_days(Connection& conn, const std::string& store_key,
                               const std::string& year, const std::string& first_day,
                               const std::string& last_day) {
  const std::string stale =
      " FROM invoice_customer_stale_days WHERE store_key = ?1 AND year = ?2 AND day BETWEEN ?3 "
      "AND ?4";
  const utils::sqlite::Params span = {store_key, year, first_day, last_day};
  if (conn.query_value("SELECT EXISTS (SELECT 1" + stale + ")", span) == 0) return;
  // The days' figures are replaced whole or not at all.
  conn.execute("SAVEPOINT customer_days");
  try {
    const std::string days = "store_key = ?1 AND year = ?2 AND day IN (SELECT day" + stale + ")";
    conn.execute("DELETE FROM invoice_customer_days WHERE " + days, span);
    conn.execute(count_customers_sql(days), span);
    conn.execute("DELETE" + stale, span);
  } catch (...) {
    conn.execute("ROLLBACK TO customer_days");
    conn.execute("RELEASE customer_days");
    throw;
  }
  conn.execute("RELEASE customer_days");
}

namespace {

// Own rows of a series, of the row `row` (NEW, OLD or the table).
std::string own_series_row(const std::string& row) {
  return row + ".invoice_series IS NOT NULL AND " + row + ".invoice_series != '' AND " + row +
         ".origin_device_id = ''";
}

// What the pending counts read of the row `row` (NEW, OLD or the table): whether it waits,
// whether it holds a record, and the issuer its record names.
std::string waiting_row(const std::string& row) {
  return row + ".origin_device_id = '' AND " + row + ".aeat_status = 'pending'";
}
std::string with_record_of(const std::string& row) {
  return "(typeof(" + row + ".invoice_data) = 'text' AND " + row + ".invoice_data != '')";
}
std::string record_issuer_of(const std::string& row) {
  const std::string data =
      "CASE WHEN json_valid(" + row + ".invoice_data) THEN " + row + ".invoice_data END";
  return "CASE WHEN json_type(" + data + ", '$.issuer.nif') = 'text' THEN json_extract(" + data +
         ", '$.issuer.nif') ELSE '' END";
}

// Lists the series and the waiting counts that the invoices of `ids` (a SELECT) count in, to be
// counted again when read.
std::string forget_counts(const std::string& ids) {
  return "INSERT INTO invoice_series_stale (invoice_series) SELECT invoice_series FROM "
         "invoices WHERE id IN (" +
         ids + ") AND " + own_series_row("invoices") +
         " ON CONFLICT DO NOTHING;\nINSERT INTO invoice_pending_stale (issuer_nif, with_record) "
         "SELECT " +
         record_issuer_of("invoices") + ", " + with_record_of("invoices") +
         " FROM invoices WHERE id IN (" + ids + ") AND " + waiting_row("invoices") +
         " ON CONFLICT DO NOTHING;\n";
}

}  // namespace

void init_series_counts(Connection& conn) {
  const bool counted = start_has_table(conn, "invoice_series_counts");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_series_counts (invoice_series TEXT NOT NULL PRIMARY "
      "KEY, invoice_count INTEGER NOT NULL) WITHOUT ROWID");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_series_stale (invoice_series TEXT NOT NULL PRIMARY "
      "KEY) WITHOUT ROWID");
  const std::string add_new =
      "INSERT INTO invoice_series_counts (invoice_series, invoice_count) SELECT "
      "NEW.invoice_series, 1 WHERE " +
      own_series_row("NEW") +
      " ON CONFLICT (invoice_series) DO UPDATE SET invoice_count = invoice_count + 1;\n";
  const std::string take_old =
      "UPDATE invoice_series_counts SET invoice_count = invoice_count - 1 WHERE invoice_series = "
      "OLD.invoice_series AND " +
      own_series_row("OLD") + ";\n";
  replace_trigger(conn, "invoices_series_count_add",
                  "AFTER INSERT ON invoices BEGIN\n" + add_new + "END");
  replace_trigger(conn, "invoices_series_count_delete",
                  "AFTER DELETE ON invoices BEGIN\n" + take_old + "END");
  replace_trigger(conn, "invoices_series_count_update",
                  "AFTER UPDATE OF invoice_series, origin_device_id ON invoices WHEN "
                  "OLD.invoice_series IS NOT NEW.invoice_series OR OLD.origin_device_id IS NOT "
                  "NEW.origin_device_id BEGIN\n" +
                      take_old + add_new + "END");
  if (!counted) {
    conn.execute("DELETE FROM invoice_series_stale");
    conn.execute(
        "INSERT INTO invoice_series_counts (invoice_series, invoice_count) SELECT invoice_series, "
        "COUNT(*) FROM invoices WHERE " +
        own_series_row("invoices") + " GROUP BY invoice_series");
  }
}

void init_pending_counts(Connection& conn) {
  const bool counted = start_has_table(conn, "invoice_pending_counts");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_pending_counts (issuer_nif TEXT NOT NULL, with_record "
      "INTEGER NOT NULL, pending INTEGER NOT NULL, PRIMARY KEY (issuer_nif, with_record)) WITHOUT "
      "ROWID");
  conn.execute(
      "CREATE TABLE IF NOT EXISTS invoice_pending_stale (issuer_nif TEXT NOT NULL, with_record "
      "INTEGER NOT NULL, PRIMARY KEY (issuer_nif, with_record)) WITHOUT ROWID");
  const std::string add_new =
      "INSERT INTO invoice_pending_counts (issuer_nif, with_record, pending) SELECT " +
      record_issuer_of("NEW") + ", " + with_record_of("NEW") + ", 1 WHERE " + waiting_row("NEW") +
      " ON CONFLICT (issuer_nif, with_record) DO UPDATE SET pending = pending + 1;\n";
  const std::string take_old = "UPDATE invoice_pending_counts SET pending = pending - 1 WHERE " +
                               waiting_row("OLD") + " AND issuer_nif = " + record_issuer_of("OLD") +
                               " AND with_record = " + with_record_of("OLD") + ";\n";
  replace_trigger(conn, "invoices_pending_count_add",
                  "AFTER INSERT ON invoices BEGIN\n" + add_new + "END");
  replace_trigger(conn, "invoices_pending_count_delete",
                  "AFTER DELETE ON invoices BEGIN\n" + take_old + "END");
  replace_trigger(conn, "invoices_pending_count_update",
                  "AFTER UPDATE OF origin_device_id, aeat_status, invoice_data ON invoices WHEN "
                  "OLD.origin_device_id IS NOT NEW.origin_device_id OR OLD.aeat_status IS NOT "
                  "NEW.aeat_status OR OLD.invoice_data IS NOT NEW.invoice_data BEGIN\n" +
                      take_old + add_new + "END");
  if (!counted) {
    conn.execute("DELETE FROM invoice_pending_stale");
    conn.execute("INSERT INTO invoice_pending_counts (issuer_nif, with_record, pending) SELECT " +
                 record_issuer_of("invoices") + ", " + with_record_of("invoices") +
                 ", COUNT(*) FROM invoices WHERE " + waiting_row("invoices") + " GROUP BY 1, 2");
  }
}

void count_stale_counts(Connection& conn) {
  if (conn.query_value("SELECT EXISTS (SELECT 1 FROM invoice_series_stale) OR EXISTS (SELECT 1 "
                       "FROM invoice_pending_stale)") == 0) {
    return;
  }
  conn.execute("SAVEPOINT stale_counts");
  try {
    conn.execute(
        "INSERT INTO invoice_series_counts (invoice_series, invoice_count) SELECT "
        "s.invoice_series, "
        "(SELECT COUNT(*) FROM invoices WHERE invoice_series = s.invoice_series AND " +
        own_series_row("invoices") +
        ") FROM invoice_series_stale AS s WHERE 1 ON CONFLICT (invoice_series) DO UPDATE SET "
        "invoice_count = excluded.invoice_count");
    conn.execute("DELETE FROM invoice_series_stale");
    conn.execute(
        "INSERT INTO invoice_pending_counts (issuer_nif, with_record, pending) SELECT "
        "s.issuer_nif, s.with_record, (SELECT COUNT(*) FROM invoices WHERE " +
        waiting_row("invoices") + " AND " + record_issuer_of("invoices") + " = s.issuer_nif AND " +
        with_record_of("invoices") +
        " = s.with_record) FROM invoice_pending_stale AS s WHERE 1 ON CONFLICT (issuer_nif, "
        "with_record) DO UPDATE SET pending = excluded.pending");
    conn.execute("DELETE FROM invoice_pending_stale");
  } catch (...) {
    conn.execute("ROLLBACK TO stale_counts");
    conn.execute("RELEASE stale_counts");
    throw;
  }
  conn.execute("RELEASE stale_counts");
}

void init_replaced_rows(Connection& conn) {
  // The rows a write's trigger found it replaces, while that trigger runs.
  conn.execute(
      "CREATE TABLE IF NOT EXISTS replaced_row_ids (source_table TEXT NOT NULL, row_id INTEGER "
      "NOT NULL, PRIMARY KEY (source_table, row_id)) WITHOUT ROWID");
  // The invoices of the payments `ids` selects (found by their ids: the type's index would
  // read every payment of an invoice).
  const auto paid_invoices = [](const std::string& ids) {
    return "SELECT id FROM invoices WHERE id IN (SELECT source_id FROM payments WHERE id IN (" +
           ids + ") AND +source_type = 'invoice')";
  };
  // The invoices `invoices` selects, counted again by the readers of the open balances and of
  // the open list.
  const auto recount_balances = [](const std::string& invoices) {
    return "DELETE FROM receivable_balances WHERE invoice_id IN (" + invoices +
           ");\nINSERT INTO receivable_changes (invoice_id) SELECT * FROM (" + invoices +
           ") WHERE 1 ON CONFLICT DO NOTHING;\nINSERT INTO open_invoice_changes (invoice_id) "
           "SELECT "
           "* FROM (" +
           invoices + ") WHERE 1 ON CONFLICT DO NOTHING;\n";
  };
  forget_replaced_rows(conn, "invoices", [&](const std::string& ids) {
    return stale_periods_statement(INVOICE_KINDS, ids) + forget_customer_days(ids) +
           forget_counts(ids) + forget_quarter_report_rows(ids) + recount_balances(ids);
  });
  forget_replaced_rows(conn, "spendings", [&](const std::string& ids) {
    return stale_periods_statement(SPENDING_KINDS, ids);
  });
  forget_replaced_rows(conn, "payments", [&](const std::string& ids) {
    return recount_balances(paid_invoices(ids));
  });
  // The quarter figures' own of before this rule.
  for (const char* old : {"invoices_report_replaced_insert", "invoices_report_replaced_update"}) {
    conn.execute("DROP TRIGGER IF EXISTS " + std::string(old));
  }
}

namespace {

// The tables of the figures triggers keep. A store whose triggers or kept tables changed since
// this program last left them (another release put back its own) has them dropped and counted
// again from its rows, as a store of before them.
constexpr std::array<std::string_view, 22> KEPT_FIGURE_TABLES = {
    "invoice_period_figures", "period_figures_folds",
    "invoice_customer_days",  "invoice_customer_stale_days",
    "receivable_changes",     "receivable_balances",
    "receivable_days",        "receivable_chains",
    "receivable_recount",     "open_invoice_changes",
    "open_invoice_order",     "open_invoice_count",
    "invoice_series_counts",  "invoice_series_stale",
    "invoice_pending_counts", "invoice_pending_stale",
    "invoice_report_changes", "invoice_report_rates",
    "invoice_report_figures", "quarter_report_figures",
    "quarter_report_rates",   "quarter_report_clients"};

// The schema version of the kept figures: the fingerprint of every trigger, kept table and
// unique index as this program last left them; `taken_at` is the SQLite schema version the
// fingerprint was found to stand at, written with it ("<version> <fingerprint>"), so that a
// build that writes the fingerprint alone leaves it naming another.
const std::string_view CREATE_KEPT_FIGURES_SCHEMA =
    "CREATE TABLE IF NOT EXISTS kept_figures_schema (one INTEGER NOT NULL PRIMARY KEY CHECK (one "
    "= 1), fingerprint TEXT NOT NULL, taken_at TEXT)";
// The same table as a build of before `taken_at` made it.
const std::string_view ADD_KEPT_FIGURES_TAKEN_AT =
    "ALTER TABLE kept_figures_schema ADD COLUMN taken_at TEXT";

// Whether the SQL of a trigger names a kept figures' table.
bool names_kept_table(const json& sql) {
  const std::string text = sql.is_string() ? sql.get<std::string>() : "";
  return std::any_of(KEPT_FIGURE_TABLES.begin(), KEPT_FIGURE_TABLES.end(),
                     [&](std::string_view table) { return names_word(text, std::string(table)); });
}

// The names of the triggers that name a kept figures' table, whether or not that table is there.
std::vector<std::string> figure_triggers(Connection& conn) {
  std::vector<std::string> names;
  for (const json& trigger :
       conn.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'").rows) {
    if (names_kept_table(trigger[1])) names.push_back(trigger[0].get<std::string>());
  }
  return names;
}

// A view that stands after every figure trigger in the schema's own order. SQLite gives a schema
// entry made anew the place after every other one, and keeps their order through a VACUUM and a
// copy of the pages: a figure trigger found after it was dropped and made again since this
// program last left the store (by another program, from its stored text: the fingerprint and
// even the schema version, set back by hand, read as before), and rows may have been written
// while it was missing.
constexpr std::string_view KEPT_FIGURES_WITNESS = "kept_figures_witness";

// The rowid of the witness in the schema, none when it is not there.
std::optional<int64_t> witness_rowid(Connection& conn) {
  const json rowid =
      conn.query_value("SELECT rowid FROM sqlite_master WHERE type = 'view' AND name = ?",
                       {std::string(KEPT_FIGURES_WITNESS)});
  if (!rowid.is_number_integer()) return std::nullopt;
  return rowid.get<int64_t>();
}

// Whether a figure trigger stands after the witness, or the witness is gone.
bool figure_trigger_made_again(Connection& conn) {
  const std::optional<int64_t> witness = witness_rowid(conn);
  if (!witness) return true;
  for (const json& trigger :
       conn.execute("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND rowid > ?",
                    {*witness})
           .rows) {
    if (names_kept_table(trigger[0])) return true;
  }
  return false;
}

// Puts the witness after every figure trigger, where it is not.
void place_witness(Connection& conn) {
  if (!figure_trigger_made_again(conn)) return;
  conn.execute("DROP VIEW IF EXISTS " + std::string(KEPT_FIGURES_WITNESS));
  conn.execute("CREATE VIEW " + std::string(KEPT_FIGURES_WITNESS) +
               " AS SELECT 1 AS after_every_figure_trigger");
}

}  // namespace

std::span<const std::string_view> kept_figure_tables() { return KEPT_FIGURE_TABLES; }

namespace {

// The fingerprint of the store's triggers, kept tables and unique indexes as it holds them now:
// a unique index decides which rows a REPLACE removes, which the triggers follow.
std::string kept_figures_fingerprint(Connection& conn) {
  json tables = json::array();
  for (const std::string_view table : KEPT_FIGURE_TABLES) tables.push_back(table);
  std::string text;
  for (const json& row :
       conn.execute("SELECT type, name, sql FROM sqlite_master WHERE type = 'trigger' OR (type = "
                    "'table' AND name IN (SELECT value FROM json_each(?))) UNION ALL SELECT "
                    "'index', t.name || '.' || l.name, m.sql FROM sqlite_master AS t, "
                    "pragma_index_list(t.name) AS l LEFT JOIN sqlite_master AS m ON m.type = "
                    "'index' AND m.name = l.name WHERE t.type = 'table' AND l.\"unique\" = 1 "
                    "ORDER BY 1, 2",
                    {tables.dump()})
           .rows) {
    for (const json& value : row) {
      text += value.is_string() ? value.get<std::string>() : std::string();
      text += '\0';
    }
  }
  return utils::sha256_hex(text);
}

// SQLite's version of the schema, which every change of it moves: while it stands, so does the
// fingerprint.
json schema_version(Connection& conn) { return conn.query_value("PRAGMA schema_version"); }

std::string taken_at(const json& version, const std::string& fingerprint) {
  return version.dump() + " " + fingerprint;
}

// What a start found of the kept figures' schema, for it to record at its end.
struct KeptFiguresFound {
  // The recorded fingerprint the schema was found to hold, empty when not.
  std::string fingerprint;
  // The schema version it was found at, null when not.
  json version;
  // Whether the row names that version already.
  bool taken_there = false;
  // Whether the store holds kept figures, a version of them or their triggers: a release that
  // keeps the figures left it.
  bool held = false;
};

// Whether the kept figures are to be counted again: the store's triggers, kept tables or unique
// indexes are not those this program last left (or a store that holds kept figures never had
// their version recorded). Read before the start-up writes any trigger; says so. While the
// schema version stands where the recorded fingerprint was taken, the schema is the one it was
// taken of, and it is not taken again.
bool kept_figures_schema_changed(Connection& conn, KeptFiguresFound& found) {
  conn.execute(CREATE_KEPT_FIGURES_SCHEMA);
  // Without its fingerprint the row records nothing: the table is made again, empty, and the
  // figures counted again as those of a store whose version was never recorded.
  if (!start_holds_column(conn, "kept_figures_schema", "fingerprint")) {
    conn.execute("DROP TABLE kept_figures_schema");
    conn.execute(CREATE_KEPT_FIGURES_SCHEMA);
  }
  if (!start_holds_column(conn, "kept_figures_schema", "taken_at")) {
    conn.execute(ADD_KEPT_FIGURES_TAKEN_AT);
  }
  const utils::sqlite::Rows row =
      conn.execute("SELECT fingerprint, taken_at FROM kept_figures_schema");
  const json recorded = row.empty() ? json() : row.rows[0][0];
  // A store of before the kept figures holds none of them: no table, no trigger, no version.
  const bool held =
      recorded.is_string() || !figure_triggers(conn).empty() ||
      std::any_of(KEPT_FIGURE_TABLES.begin(), KEPT_FIGURE_TABLES.end(),
                  [&](std::string_view table) { return start_has_table(conn, table); });
  found.held = held;
  if (!held) return false;
  if (figure_trigger_made_again(conn)) {
    logger()->warn(
        "A kept figures' trigger was made again since this program last left the store (or the "
        "store is of a release before the check): the figures are counted again from the rows");
    return true;
  }
  if (recorded.is_string()) {
    const std::string& fingerprint = recorded.get_ref<const std::string&>();
    const json version = schema_version(conn);
    if (row.rows[0][1] == taken_at(version, fingerprint)) {
      found = {fingerprint, version, true, true};
      return false;
    }
    if (fingerprint == kept_figures_fingerprint(conn)) {
      found = {fingerprint, version, false, true};
      return false;
    }
  }
  logger()->warn(
      "The kept figures' triggers or tables are not those this release left ({}): the figures "
      "are counted again from the rows",
      recorded.is_string() ? "another release or program changed them" : "no version recorded");
  return true;
}

// Drops the kept figures and the triggers that write them, for their schemas to make them again
// and count them from the rows; the start-up's own writes before then fire none of them.
void drop_kept_figures(Connection& conn) {
  for (const std::string& trigger : figure_triggers(conn)) {
    conn.execute("DROP TRIGGER " + utils::sqlite::quote_identifier(trigger));
  }
  for (const std::string_view table : KEPT_FIGURE_TABLES) {
    conn.execute("DROP TABLE IF EXISTS " + std::string(table));
  }
}

// Records the store's fingerprint at its schema version; the one the start found stands while
// the schema version is where the start found it.
void record_kept_figures_schema(Connection& conn, const KeptFiguresFound& found) {
  const json version = schema_version(conn);
  const bool stands = version == found.version;
  if (stands && found.taken_there) return;
  const std::string fingerprint = stands ? found.fingerprint : kept_figures_fingerprint(conn);
  conn.execute(
      "INSERT INTO kept_figures_schema (one, fingerprint, taken_at) VALUES (1, ?, ?) ON CONFLICT "
      "(one) DO UPDATE SET fingerprint = excluded.fingerprint, taken_at = excluded.taken_at",
      {fingerprint, taken_at(version, fingerprint)});
}

}  // namespace

void carry_kept_figures_record(Connection& copy, const json& made_at) {
  if (!copy.has_table("kept_figures_schema")) return;
  const std::vector<std::string> columns = utils::sqlite::table_columns(copy, "kept_figures_schema");
  if (std::find(columns.begin(), columns.end(), "taken_at") == columns.end()) return;
  const json row = copy.query_one("SELECT fingerprint, taken_at FROM kept_figures_schema");
  if (!row.is_array() || !row[0].is_string()) return;
  const std::string fingerprint = row[0].get<std::string>();
  if (row[1] != taken_at(made_at, fingerprint)) return;
  copy.execute("UPDATE kept_figures_schema SET taken_at = ?",
               {taken_at(schema_version(copy), fingerprint)});
  copy.commit();
}

ForeignDatabase::ForeignDatabase(const std::string& path_)
    : std::runtime_error(path_ +
                         " is not this program's database (another program's SQLite file); it "
                         "was left as it was"),
      path(path_) {}

DatabaseOwner database_owner(Connection& conn) {
  const json id = conn.query_value("PRAGMA application_id");
  if (id == APPLICATION_ID) return DatabaseOwner::own;
  if (id != 0) return DatabaseOwner::foreign;
  if (conn.query_value("SELECT COUNT(*) FROM sqlite_master") == 0) return DatabaseOwner::empty;
  const std::vector<std::string> columns = utils::sqlite::table_columns(conn, "invoices");
  const auto has = [&columns](std::string_view name) {
    return std::find(columns.begin(), columns.end(), name) != columns.end();
  };
  return has("hash_value") && has("previous_hash") ? DatabaseOwner::own_unmarked
                                                   : DatabaseOwner::foreign;
}

namespace {

// The columns of the program's own schema, read once of a store made fresh in memory: its own
// tables and the agent audit log's, which the log makes in the store when it first writes.
const OwnColumns& own_columns() {
  static const OwnColumns columns = [] {
    Connection fresh = Connection::open(":memory:");
    init_database(fresh);
    init_agent_audit_schema(fresh);
    return read_own_columns(fresh);
  }();
  return columns;
}

}  // namespace

void init_database(Connection& conn) {
  // The upgrades of stored rows are no changes of this installation's to send.
  std::optional<utils::sqlite::UnqueuedWrites> unqueued(std::in_place, conn);
  // All of the schema work is one write transaction: another start waits for it and then finds
  // the schema whole; a start killed or failed half-way leaves the store as it found it.
  utils::sqlite::ExclusiveTransaction start(conn);
  utils::sqlite::in_scope(conn, [&unqueued](Connection& c) {
    // The start compares every trigger and column it keeps with what the store holds.
    StartSchema schema(c);
    c.execute("PRAGMA application_id = " + std::to_string(APPLICATION_ID));
    // A store this start does not make: another program may have dropped its columns.
    const bool made_before = start_has_table(c, "invoices");
    c.execute(CREATE_INVOICES);
    c.execute(CREATE_SCHEMA_STEPS);
    KeptFiguresFound found;
    if (kept_figures_schema_changed(c, found)) drop_kept_figures(c);
    // While the schema version stands where this program last left it, every column is there.
    const bool moved = made_before && !found.taken_there;
    // In a store a release that keeps the figures left, before any index or trigger of the start
    // names a column another program dropped; an older store's upgrades add their own first.
    if (moved && found.held) put_back_dropped_columns(c, own_columns());
    for (const ColumnAddition& addition : AEAT_COLUMNS) {
      run_operational_guarded(c, add_column_sql(addition));
    }
    add_columns(c, DOCUMENT_HASH_COLUMNS);
    c.execute("CREATE INDEX IF NOT EXISTS idx_hash_chain ON invoices(hash_value, previous_hash)");
    c.execute(
        "CREATE INDEX IF NOT EXISTS idx_invoice_number ON invoices(invoice_series, "
        "invoice_number)");
    c.execute("CREATE INDEX IF NOT EXISTS idx_issuer ON invoices(issuer_nif)");

    c.execute(CREATE_CUSTOMERS);
    c.execute("CREATE INDEX IF NOT EXISTS idx_customer_nif ON customers(nif)");
    c.execute(CREATE_CUSTOMER_CORRECTIONS);
    run_guarded(c,
                "ALTER TABLE customer_corrections ADD COLUMN corrected_on TEXT NOT NULL DEFAULT "
                "''");
    c.execute(
        "CREATE INDEX IF NOT EXISTS idx_customer_corrections_nif ON customer_corrections(nif)");
    c.execute(CREATE_ISSUERS);
    c.execute(CREATE_PRODUCTS);
    c.execute("CREATE INDEX IF NOT EXISTS idx_product_code ON products(code)");
    c.execute(CREATE_RECURRING_INVOICES);
    c.execute(CREATE_RECURRING_INVOICE_HISTORY);
    run_guarded(c, "ALTER TABLE recurring_invoices ADD COLUMN group_id TEXT");

    c.execute(CREATE_CONTRACTS);
    c.execute("CREATE INDEX IF NOT EXISTS idx_contract_status ON contracts(status)");
    c.execute(CREATE_BUDGETS);
    c.execute("CREATE INDEX IF NOT EXISTS idx_budget_status ON budgets(status)");
    c.execute(CREATE_SAVED_BANK_ACCOUNTS);
    c.execute(CREATE_APP_USERS);
    add_columns(c, BUDGET_COLUMNS);
    add_columns(c, CONTRACT_HASH_COLUMNS);
    migrate_budget_number_uniqueness(c);

    add_columns(c, PARTY_AND_MODE_COLUMNS);
    c.execute("CREATE INDEX IF NOT EXISTS idx_invoice_environment ON invoices(environment)");
    run_once_guarded(c, "local_rows_status",
                     "UPDATE invoices SET aeat_status = 'Local' WHERE environment = "
                     "'local_compliance' AND (aeat_status = 'pending' OR aeat_status IS NULL)");
    add_columns(c, ISSUER_COMMITMENT_COLUMNS);

    c.execute(CREATE_VERIFACTU_LIFECYCLE_LOG);
    c.execute(
        "CREATE INDEX IF NOT EXISTS idx_lifecycle_issuer ON verifactu_lifecycle_log(issuer_nif, "
        "timestamp)");
    c.execute(CREATE_EVENTOS);
    c.execute(
        "CREATE INDEX IF NOT EXISTS idx_eventos_issuer ON eventos(issuer_nif, "
        "generation_timestamp)");
    c.execute("CREATE INDEX IF NOT EXISTS idx_eventos_chain ON eventos(hash_value, previous_hash)");
    c.execute(CREATE_EVENTOS_RESUMEN);
    c.execute(
        "CREATE INDEX IF NOT EXISTS idx_eventos_resumen_issuer ON eventos_resumen(issuer_nif, "
        "kind)");
    c.execute(CREATE_INVOICE_SERIES_CATALOG);
    // The last number a series reached in invoices since archived: numbering goes on above it.
    run_guarded(c,
                "ALTER TABLE invoice_series_catalog ADD COLUMN number_floor INTEGER NOT NULL "
                "DEFAULT 0");
    c.execute(
        "CREATE INDEX IF NOT EXISTS idx_series_catalog_issuer ON invoice_series_catalog("
        "issuer_nif, series)");
    c.execute(CREATE_SPENDINGS);
    c.execute(
        "CREATE INDEX IF NOT EXISTS idx_spendings_supplier ON spendings(supplier_nif, "
        "issue_date)");
    c.execute(CREATE_RECURRING_SPENDINGS);
    c.execute(CREATE_PAYMENTS);
    // A document's payments are sought through idx_payments_reference, which begins with the
    // same columns: an index of those alone was one more page to write at every payment.
    c.execute("DROP INDEX IF EXISTS idx_payments_source");
    c.execute(CREATE_STOCK_MOVEMENTS);
    c.execute(
        "CREATE INDEX IF NOT EXISTS idx_stockmov_product ON stock_movements(product_code, "
        "created_at)");

    add_columns(c, PRODUCT_COLUMNS);
    add_columns(c, CUSTOMER_AND_PARTY_COLUMNS);
    try {
      c.execute("UPDATE customers SET nif = '~' || id WHERE nif = ''");
    } catch (const std::exception& error) {
      logger()->debug("blank customer key migration skipped: {}", error.what());
    }

    init_chain_order_schema(c);
    for (const SchemaHook& hook : feature_schemas()) hook.run(c);

    run_guarded(c, "ALTER TABLE spendings ADD COLUMN issuer_nif TEXT NOT NULL DEFAULT ''");
    for (const std::string_view definition : SPENDING_V6100_COLUMNS) {
      run_guarded(c, add_column_sql({"spendings", definition}));
    }
    c.execute("CREATE INDEX IF NOT EXISTS idx_spendings_number ON spendings(invoice_number)");
    // The duplicate check of every stored or imported spending.
    c.execute("CREATE INDEX IF NOT EXISTS idx_spendings_duplicate_key ON spendings(" +
              std::string(SPENDING_NUMBER_KEY) + ", " + std::string(SPENDING_NIF_KEY) + ")");

    for (const SchemaHook& hook : late_feature_schemas()) hook.run(c);

    hub_sync::init_hub_schema(c);
    // Its own scope: what a failure of it rolls back is its work alone.
    utils::sqlite::in_scope(c, hub_sync::migrate_local_number_uniqueness);
    // Releases before this one took an invoice's mark off when its annulment ended in the queue's
    // own "Error", which leaves the annulment standing: the mark follows it again.
    run_once_guarded(
        c, "standing_annulment_marks",
        "UPDATE invoices SET annulled = 1 WHERE annulled IS NOT 1 AND origin_device_id = '' AND "
        "invoice_type != 'ANUL' AND (issuer_nif, full_invoice_number, environment) IN (SELECT "
        "issuer_nif, full_invoice_number, environment FROM invoices WHERE invoice_type = 'ANUL' "
        "AND origin_device_id = '' AND (COALESCE(aeat_status, '') LIKE '%:3000' OR (1" +
            not_rejected_sql() + ")))");
    init_read_indexes(c);
    init_period_figures(c);
    init_receivable_balances(c);
    init_quarter_report_figures(c);
    init_open_invoices(c);
    init_customer_figures(c);
    init_series_counts(c);
    init_pending_counts(c);
    init_replaced_rows(c);
    c.execute("CREATE INDEX IF NOT EXISTS idx_budget_kind ON budgets(doc_kind, status)");

    init_record_amounts_schema(c);
    init_reference_keys_schema(c);
    // Chain verification reads every column it compares from this index, never the rows.
    replace_changed_index(c, "idx_invoices_chain_verify", CREATE_CHAIN_VERIFY_INDEX);
    if (moved) put_back_dropped_columns(c, own_columns());
    // Last: the triggers name every column of the replicated tables.
    init_sync_outbox_triggers(c);
    place_witness(c);
    record_kept_figures_schema(c, found);
    // What a kill left between a change of what bills a quote and its card money (a release of
    // before that wrote them apart), or another program's SQL, is put right before the store is
    // used; the rows it writes are this installation's, queued as any other.
    unqueued.reset();
    quote_card_money::place_every(c);
  });
  start.commit();
}

}  // namespace qv::services::storage_schema
