// The tables of invoices.db: every table definition and column addition of the store, in one
// place, and the start-up sequence that creates or upgrades a database at every construction
// of a store.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::storage_schema {

// A column added to an existing table: ALTER TABLE table ADD COLUMN definition.
struct ColumnAddition {
  std::string_view table;
  std::string_view definition;
};

// --- invoice, event and series tables ---
extern const std::string_view CREATE_INVOICES;
extern const std::string_view CREATE_EVENTOS;
extern const std::string_view CREATE_EVENTOS_RESUMEN;
extern const std::string_view CREATE_INVOICE_SERIES_CATALOG;
extern const std::string_view CREATE_SUPERSEDED_RECORDS;
extern const std::string_view CREATE_CHAIN_SEQ_TRIGGER;
extern const std::string_view CREATE_SCHEMA_STEPS;
// The covering index of the chain walk (StorageService::for_each_chain_record); it needs the
// replication column origin_device_id, so it comes after the replication schema.
extern const std::string_view CREATE_CHAIN_VERIFY_INDEX;

// --- master data, documents, money and users ---
extern const std::string_view CREATE_CUSTOMERS;
extern const std::string_view CREATE_ISSUERS;
extern const std::string_view CREATE_PRODUCTS;
extern const std::string_view CREATE_RECURRING_INVOICES;
extern const std::string_view CREATE_RECURRING_INVOICE_HISTORY;
extern const std::string_view CREATE_CONTRACTS;
extern const std::string_view CREATE_BUDGETS;
extern const std::string_view CREATE_SAVED_BANK_ACCOUNTS;
extern const std::string_view CREATE_APP_USERS;
extern const std::string_view CREATE_VERIFACTU_LIFECYCLE_LOG;
extern const std::string_view CREATE_SPENDINGS;
extern const std::string_view CREATE_RECURRING_SPENDINGS;
extern const std::string_view CREATE_PAYMENTS;
extern const std::string_view CREATE_STOCK_MOVEMENTS;

// --- replication ---
extern const std::string_view CREATE_SYNC_OUTBOX;
extern const std::string_view CREATE_SYNC_STATE;
// The five replication columns, in their order: name and definition.
struct ReplicationColumn {
  std::string_view name;
  std::string_view definition;
};
extern const std::array<ReplicationColumn, 5> REPLICATION_COLUMNS;

// The fourteen later spending columns (doc_type .. fx_date), each a complete definition.
extern const std::array<std::string_view, 16> SPENDING_V6100_COLUMNS;

// --- indexes of the growing reads ---
// A query uses a partial index only when it states the index's condition word for word.
// Own rows whose number is digits only (idx_invoices_next_number).
extern const std::string_view OWN_DIGIT_NUMBER;
// Mirrored rows whose number is digits only (idx_invoices_next_mirrored_number).
extern const std::string_view MIRRORED_DIGIT_NUMBER;
// Rows whose issue date is not plain 'YYYY-MM-DD' text, NULL among them
// (idx_invoices_unusual_issue_date).
extern const std::string_view UNUSUAL_ISSUE_DATE;
// Own invoices other than the seed records, by issuer and stamp (idx_invoices_issuer_latest).
extern const std::string_view ISSUER_LATEST_ROWS;
// Own spendings of no issuer (idx_spendings_unassigned).
extern const std::string_view UNASSIGNED_SPENDINGS;
// The duplicate keys of a stored spending: its number without spaces and its supplier's tax ID
// without spaces and hyphens, both upper case (idx_spendings_duplicate_key). A query states
// them word for word to read the index.
extern const std::string_view SPENDING_NUMBER_KEY;
extern const std::string_view SPENDING_NIF_KEY;
// The figures of a kind of rows kept per year, month, quarter and day, for every store and for
// each store: the count of the rows and the sums of their values in whole cents, which add and
// take away exactly in any order. Triggers in the writing transaction put a stored row in its
// periods, take a removed one out and move a changed one out of its periods and into its new
// ones, so that no write leaves a period to be counted again. A period found stale (one a row
// was taken out of that held no figures) is counted again when it is read.
struct PeriodFigures {
  std::string_view kind;
  std::string_view rows;                 // which rows count: a condition on their columns
  std::array<std::string_view, 3> sums;  // the values summed; "NULL" where unused
  std::string_view periods;              // the periods kept: of 'Y', 'M', 'Q' and 'D' (days)
  std::string_view table = "invoices";   // the rows' table, with issue_date and store_id
  // Whether the values are amounts, kept as their whole cents and answered as amounts again (a
  // REAL where a REAL amount was summed); otherwise they are whole cents already.
  bool amounts_in_cents = false;
};
extern const PeriodFigures REPORTABLE_FIGURES;  // sales and rectifications the reports count
extern const PeriodFigures SALES_FIGURES;       // invoice types F*
extern const PeriodFigures VAT_FIGURES;    // the VAT of F* less that of the standing rectificatives
extern const PeriodFigures SPENT_FIGURES;  // the base of every spending, per month
extern const PeriodFigures IRPF_FIGURES;   // the withholding amount in a reportable invoice's data
// The profit and loss's sums in whole cents, of the rows whose issue date is a calendar day
// (REGULAR_ISSUE_DAY for invoices, REGULAR_ISSUE_DATE for spendings): the reportable invoices whose
// data is a map (the subtotal, VAT and surcharge of their data, each rounded to the cent, and their
// total as it is) and the spendings (base, VAT and total; the deductible VAT, the self-assessed VAT
// and its deductible part). A value whose running sum, rounded at each step, is not its cents added
// up, or a row the reports may leave out, is odd: the figures of its period then do not answer.
extern const PeriodFigures PL_INCOME_FIGURES;        // base, VAT, surcharge
extern const PeriodFigures PL_INCOME_TOTAL_FIGURES;  // total
extern const PeriodFigures PL_SPENT_FIGURES;         // base, VAT, total
extern const PeriodFigures PL_DEDUCTIBLE_FIGURES;  // deductible, self-assessed, its deductible part
// A text issue date that is a plain calendar day: strftime's period and its first ten
// characters agree on it. The spendings' kept sums count these.
extern const std::string REGULAR_ISSUE_DATE;
// The same day, or the same day followed by a time of it as the program writes an invoice's
// issue date ('2026-12-30T11:01:20.886796'): strftime's period is still that of its first ten
// characters. The invoices' kept sums count these.
extern const std::string REGULAR_ISSUE_DAY;
// Creates the figures table and its triggers, and counts every period of a database that had
// no figures (the spendings' once, by a schema step). The rows a FoldedWrites scope writes are
// held in period_figures_folds and put in their periods by one fold before its commit. Does not
// commit.
void init_period_figures(utils::sqlite::Connection& conn);
// The answer of value `k` (1 to 3) of a figures row as SQL over its columns, summed over the rows
// read when `summed`: 0 without values; a REAL amount, or an integer where only integers were
// summed.
std::string kept_sum_sql(const PeriodFigures& figures, int k, bool summed);
// Counts again, from the rows, the figures of `figures` for the period `period` ('Y', 'M', 'Q'
// or 'D') holding the day `date`, of every store or, when `store_id` is not empty, of that store.
// Does not commit.
void count_period_again(utils::sqlite::Connection& conn, const PeriodFigures& figures, char period,
                        const json& date, const std::string& store_id);

// What customers owe, kept per due day: receivable_days holds the open balances (integer
// cents) and their count per due day ('' for none) of every store ('') and of each store, summed
// by triggers from receivable_balances, one row per open invoice, which triggers on the invoices
// and payments count again for each invoice a write moves. An invoice whose values SQL cannot
// count as the reader does (a total or payment that is text, a blob or off the cent, a due date
// that is no plain ISO date), and every invoice of a store of before the balances, is listed in
// receivable_changes instead; the reader counts those again first. Does not commit.
void init_receivable_balances(utils::sqlite::Connection& conn);

// The quarter report's figures (storage_schema_quarter_report.cpp): invoice_report_figures and
// invoice_report_rates hold what the report computes of each invoice (whole cents) and the
// quarter it counts in, written by the report's reader for the invoices listed in
// invoice_report_changes (under the quarter their date names), which triggers list when an
// invoice is stored or what its figures are read from changes. Triggers keep their sums per
// issuer, store and quarter in quarter_report_figures, quarter_report_rates and
// quarter_report_clients: a write of an invoice moves only its own figures. Does not commit.
void init_quarter_report_figures(utils::sqlite::Connection& conn);
// Whether the writing connection is in a FoldedWrites scope (SQL; utils::sqlite::FoldedWrites).
inline constexpr std::string_view FOLDED_SQL = "sqlite_compileoption_used('QV_FOLDED')";
// The statements that put in their quarters' sums, one sum per quarter, the figures of the
// invoices whose ids the SQL `ids` selects, which a FoldedWrites scope kept without.
std::vector<std::string> fold_quarter_report_rows(const std::string& ids);
// The statements that forget the quarter figures of the invoices whose ids the SQL `ids`
// selects, and list them to be computed again when their quarter is read.
std::string forget_quarter_report_rows(const std::string& ids);
// The quarter (issuer_key, store_key, year, quarter) the invoice whose id is the SQL
// `invoice_id` counts in: one row or none.
std::string quarter_report_key_sql(const std::string& invoice_id);

// The invoices still owed as the collections list them, kept in their order: open_invoice_order
// holds each one's id and the issue date its stored record names as text with the keys a bank
// credit finds it by (issuer, RF reference, compact number, outstanding cents; the customer
// name's words in open_invoice_tokens; the byte lengths of those texts counted in
// open_invoice_key_lengths), open_invoice_count
// how many there are (kept by triggers on the order). Triggers list in open_invoice_changes the
// invoices whose state a change of the invoice or of its payments may have moved; the reader
// decides those again first. Does not commit.
void init_open_invoices(utils::sqlite::Connection& conn);

// The reportable invoices' subtotals kept per issue day (strftime's year and 'MM-DD') and
// customer, of every store ('') and of each store: invoice_customer_days holds, per who (the
// trimmed tax ID, else the trimmed name), recipient_name and recipient_nif as stored (X'' for
// none, as key columns cannot be NULL), the count of rows, the floating sum of the numeric
// subtotals and the count of those it cannot follow (text, blobs, large integers). Triggers add
// and take away each row in the writing transaction; a key left without rows is removed; a
// store of before these figures has them counted once by a schema step. Does not commit.
void init_customer_figures(utils::sqlite::Connection& conn);

// Counts again from the rows the figures of invoice_customer_days of the store key `store_key`
// and the year `year` on the days from `first_day` to `last_day` ('MM-DD') that a replaced row
// left listed in invoice_customer_stale_days (init_replaced_rows). Does not commit.
void count_stale_customer_days(utils::sqlite::Connection& conn, const std::string& store_key,
                               const std::string& year, const std::string& first_day,
                               const std::string& last_day);

// The count of own rows of each series, kept by triggers in the writing transaction (counts
// of rows are exact at every write). Does not commit.
void init_series_counts(utils::sqlite::Connection& conn);

// The own records waiting for the AEAT, counted per the issuer's tax ID their stored record
// names as text ('' for none) and whether they hold a stored record at all (the queue's
// worklist lists only those), kept by triggers in the writing transaction; a store of before
// these counts has them counted once. Does not commit.
void init_pending_counts(utils::sqlite::Connection& conn);

// One rule for a row that SQLite's REPLACE deletes without its delete trigger: before a row of
// the invoices, spendings or payments is stored or one of its unique keys changed, the other
// rows sharing one of the table's unique keys with it are forgotten in every kept figure and
// counted again when the figure is read (<table>_replaced_insert and _replaced_update); a
// write that keeps them has them counted again from what they still hold. Run after every kept
// figure's schema. Does not commit.
void init_replaced_rows(utils::sqlite::Connection& conn);

// Counts again from the rows the series counts and the waiting counts that a replaced row left
// listed in invoice_series_stale and invoice_pending_stale (init_replaced_rows); nothing when
// none is listed. Does not commit.
void count_stale_counts(utils::sqlite::Connection& conn);

// The indexes that keep the next number, the series list, the invoice list, the period figures
// and the yearly exports from reading the whole table; run at every start after the
// replication columns. Does not commit.
void init_read_indexes(utils::sqlite::Connection& conn);

// The columns record_cuota_total and record_importe_total of invoices and superseded_records
// where a table lacks them, the triggers that clear them when what they were read from
// changes, and the rows that lack them filled (storage_record_amounts.h). Does not commit.
void init_record_amounts_schema(utils::sqlite::Connection& conn);

// A repair of stored rows that one start does for good: runs `sql` (any error logged and
// ignored, and then tried again at the next start) unless schema_steps records `step` as done.
void run_once_guarded(utils::sqlite::Connection& conn, std::string_view step,
                      const std::string& sql);

// Creates the trigger `name` as `rest` (what follows its name) says, replacing one stored in
// another form: what a trigger does is read from its own text alone. Does not commit.
void replace_trigger(utils::sqlite::Connection& conn, const std::string& name,
                     const std::string& rest);

// Whether the invoice column `column` of a trigger's row changed (OLD against NEW) as the kept
// figures read it: the status only where it changes whether the row is a refused rectificative
// (REFUSED_RECTIFICATIVE_SQL), so that the agency's other answers move no figure.
std::string figure_column_changed(std::string_view column);

// Creates an index by `create` (CREATE INDEX IF NOT EXISTS), first dropping one of that name
// whose stored definition is another. Does not commit.
void replace_changed_index(utils::sqlite::Connection& conn, std::string_view name,
                           std::string_view create);

// A schema operation of a feature that keeps its tables in the same file; given the start-up's
// connection, inside its transaction.
struct SchemaHook {
  std::string_view name;
  std::function<void(utils::sqlite::Connection&)> run;
};

// The feature schemas of the start-up, in their order: those that run after the chain-order
// step (purchases, sales notes, price lists, collections, SEPA, Stripe debits, Stripe fees,
// the invoices' stock step) and those after the spending columns (ledger, exchange rates). Each
// feature adds its init_*_schema here.
const std::vector<SchemaHook>& feature_schemas();
const std::vector<SchemaHook>& late_feature_schemas();

// SQLite's application_id of this program's databases ("QVDV"), set by init_database.
inline constexpr int64_t APPLICATION_ID = 0x51564456;

enum class DatabaseOwner {
  empty,         // no schema and no mark: a new file
  own,           // marked with APPLICATION_ID
  own_unmarked,  // the invoices table of this program, no mark: a store of an earlier version
  foreign,       // another program's database
};
// Whose database the connection's file is; reads only.
DatabaseOwner database_owner(utils::sqlite::Connection& conn);

// The store found another program's database at `path` and wrote nothing to it.
class ForeignDatabase : public std::runtime_error {
 public:
  explicit ForeignDatabase(const std::string& path);
  const std::string path;
};

// The tables of the figures that triggers keep.
std::span<const std::string_view> kept_figure_tables();

// The whole start-up sequence in one write transaction (BEGIN IMMEDIATE) on a plain connection:
// marks the file with APPLICATION_ID, creates what is missing, adds missing columns, migrates old
// data, runs the feature schemas, counts again the kept figures it cannot trust, and commits.
// Another process's start waits for it and then finds the schema whole. The first unguarded step
// that fails rolls all of it back and throws: the store is left as it was found.
void init_database(utils::sqlite::Connection& conn);

// Of a copy that VACUUM made of a store whose schema version stood at `made_at` all the while:
// VACUUM moves the copy's version but not its schema, so a record of the kept figures' schema
// that the copy holds as taken at `made_at` is moved to the copy's own version, and the copy's
// first start trusts its schema as the store's next start would have, rather than reading every
// column and trigger again. Writes nothing otherwise; throws the database's error.
void carry_kept_figures_record(utils::sqlite::Connection& copy, const json& made_at);

// The chain-order step: the column chain_seq, its back-fill and trigger, and the archive of
// superseded records. Does not commit.
void init_chain_order_schema(utils::sqlite::Connection& conn);

// The stored CREATE statement of a table, or the empty text when there is no such table.
std::string stored_table_sql(utils::sqlite::Connection& conn, std::string_view table);

// Rebuilds `budgets` by copy and swap in one scope of the connection (in_scope): creates
// budgets_new from `rewrite` of the stored definition, copies every column (names read back from
// the table and checked) and row, drops budgets, renames budgets_new, re-creates
// idx_budget_status; a failure undoes all of it.
void rebuild_budgets(utils::sqlite::Connection& conn,
                     const std::function<std::string(const std::string&)>& rewrite);

// `sql` with a table constraint inserted on a line of its own before the last ')'.
std::string add_table_constraint(std::string sql, std::string_view constraint);

// Rebuilds `budgets` once so that the number is unique per series (UNIQUE (series,
// budget_number)) instead of on its own; nothing once that is done. Commits its rebuild; on a
// failure rolls back, logs and returns.
void migrate_budget_number_uniqueness(utils::sqlite::Connection& conn);

}  // namespace qv::services::storage_schema
