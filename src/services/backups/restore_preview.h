// What a restore would change, read from the candidate database and the live one before either
// is touched: the holdings of each, the live records the candidate lacks, whether its chains are
// those of another installation; and the number floors that keep numbering past every number
// ever issued once a candidate replaces the live store.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// The condition that leaves out the chain anchors of a split or a seed import: counts and
// listings of invoices use it everywhere.
extern const std::string_view NOT_AN_ANCHOR;

// The last record of each own (issuer, environment) chain, in chain order: {issuer_nif,
// issuer_name, environment, full_invoice_number, issue_date, generation_timestamp,
// hash_value}; an anchor stands for the number and date of the record it continues. `schema`
// names the store among those the connection has open.
std::vector<json> own_chain_heads(utils::sqlite::Connection& conn,
                                  std::string_view schema = "main");

// [issuer_nif, invoice_series, highest number] of each own series numbered in digits, through
// the next-number index when the file has it (a covering scan, not a read of every row).
std::vector<json> own_series_maxima(utils::sqlite::Connection& conn);

// {invoice_count, last_invoice_date, chain_heads} of a store, anchors left out of the count and
// the date; chain_heads as own_chain_heads gives them.
// Zero, null and [] for a store without invoices or a file that does not exist, all null when
// it cannot be read.
json store_holdings(const std::filesystem::path& db);

// The tables that hold what the user owns, each with the kind a comparison names it by. The
// invoices are compared as records, by fingerprint.
struct OwnedTable {
  std::string_view table;
  std::string_view kind;
};
inline constexpr auto OWNED_TABLES = std::to_array<OwnedTable>({
    {"invoices", "invoices"},
    {"eventos", "records"},
    {"superseded_records", "records"},
    {"verifactu_lifecycle_log", "records"},
    {"agent_audit_log", "records"},
    {"payments", "payments"},
    {"bank_statements", "collections"},
    {"bank_movements", "collections"},
    {"payment_reminders", "collections"},
    {"customer_mandates", "collections"},
    {"sepa_remittances", "collections"},
    {"sepa_remittance_items", "collections"},
    {"stripe_mandates", "collections"},
    {"stripe_debits", "collections"},
    {"stripe_fees", "collections"},
    {"customers", "customers"},
    {"customer_corrections", "customers"},
    {"suppliers", "suppliers"},
    {"delivery_notes", "suppliers"},
    {"delivery_note_lines", "suppliers"},
    {"products", "products"},
    {"price_lists", "products"},
    {"price_list_items", "products"},
    {"stock_movements", "stock"},
    {"spendings", "spendings"},
    {"recurring_spendings", "spendings"},
    {"budgets", "budgets"},
    {"sales_notes", "notes"},
    {"sales_note_lines", "notes"},
    {"contracts", "contracts"},
    {"recurring_invoices", "recurring_invoices"},
    {"recurring_invoice_history", "recurring_invoices"},
    {"ledger_books", "ledger"},
    {"ledger_accounts", "ledger"},
    {"ledger_entries", "ledger"},
    {"ledger_lines", "ledger"},
    {"ledger_party_transfers", "ledger"},
    {"issuers", "settings"},
    {"invoice_series_catalog", "settings"},
    {"saved_bank_accounts", "settings"},
    {"sepa_creditors", "settings"},
    {"fx_manual_rates", "settings"},
    {"app_users", "settings"},
});
// The tables that only hold what the store derives or keeps for itself (figures, queues, the
// replication and schema bookkeeping, fetched rates, the uptime ticks): never compared. A table
// in neither list is compared under its own name.
inline constexpr auto DERIVED_TABLES = std::to_array<std::string_view>({
    "archived_records",
    "invoice_period_figures",
    "period_figures_folds",
    "replaced_row_ids",
    "invoice_customer_days",
    "invoice_customer_stale_days",
    "invoice_series_counts",
    "invoice_series_stale",
    "invoice_pending_counts",
    "invoice_pending_stale",
    "kept_figures_schema",
    "open_invoice_changes",
    "open_invoice_order",
    "open_invoice_count",
    "open_invoice_tokens",
    "open_invoice_key_lengths",
    "receivable_balances",
    "receivable_changes",
    "receivable_days",
    "receivable_chains",
    "receivable_recount",
    "invoice_report_changes",
    "invoice_report_figures",
    "invoice_report_rates",
    "quarter_report_figures",
    "quarter_report_rates",
    "quarter_report_clients",
    "schema_steps",
    "sync_outbox",
    "sync_state",
    "own_removals",
    "ledger_queue",
    "ledger_issues",
    "aeat_send_waits",
    "aeat_in_flight",
    "stripe_events_processed",
    "eventos_resumen",
    "fx_rates",
});

// {backup, live, missing_count, missing_records, differences, other_installation,
// files_aside_count, files_aside, files_missing_count, files_missing, needs_confirmation,
// confirmation}:
// `missing_records` (at most MAX_LISTED_MISSING, oldest first) are the live store's own records
// that `candidate` lacks, which a restore would drop; `other_installation` is true when a chain
// of both stores has a head that is no record of the other's (another installation's store).
// `differences` names, per kind, what the candidate lacks or holds with other content:
// [{kind, missing_count, changed_count, latest_date}] (the invoices' from missing_count, the
// other tables' rows matched by their replication id, else their primary key, and changed when
// any column both layouts have differs). `files_aside` (at most MAX_LISTED_MISSING of them) are
// the files of the live store's folder, by their path in it, that the restore would move aside
// for the candidate's own; each of them also needs a confirmation. `files_missing` (given whole,
// with their count in files_missing_count) are the files the candidate's store names that the
// restore would not have (a split's archive that neither the backup nor the data folder holds):
// they need a confirmation too, and their names go into it. After the archives' names come, as
// {file, kind, row}, the `documents_missing` that the candidate's rows keep and the restore would
// not have: they need a confirmation and enter it alike.
// `confirmation` is SHA-256 (hex) over the SHA-256 of source's bytes, the live store's state
// (the content of every other table compared, and of the invoices their count, highest id and
// each row the candidate lacks or holds otherwise, so that it changes with any write to a row
// the comparison reads) and, when there are files aside, their names and bytes: `source` is the
// file the candidate came from (itself, or the backup it was decrypted from). Throws on a file
// that cannot be read.
struct MissingDocument {
  std::string file;  // its path in the data folder
  std::string kind;  // what the row keeps there ("spending_original", "contract_pdf", ...)
  int64_t row = 0;   // the row's id
};
json compare_for_restore(const std::filesystem::path& candidate, const std::filesystem::path& live,
                         const std::filesystem::path& source,
                         const std::vector<std::string>& files_aside = {},
                         const std::vector<std::string>& files_missing = {},
                         const std::vector<MissingDocument>& documents_missing = {});
// Whether `confirmation`, as the caller sent it back, lets the comparison `preview` go ahead:
// any confirmation sent must be the preview's own; none at all only when the preview needs none.
bool restore_confirmed(const json& preview, std::string_view confirmation);
inline constexpr int64_t MAX_LISTED_MISSING = 200;

// (issuer, series, number) of a signed record file "Factura_<issuer>_<series>-<number>.xml"
// ("Factura_<series>-<number>.xml" without an issuer); none for another name.
struct RecordFileNumber {
  std::string issuer;
  std::string series;
  int64_t number = 0;
};
std::optional<RecordFileNumber> record_file_number(std::string_view name);

// Raises the number floor of (series, issuer) in the store's series catalogue to `floor`; a
// floor is never lowered.
void raise_number_floor(utils::sqlite::Connection& conn, const json& issuer_nif, const json& series,
                        const json& floor);

// Raises the floors of `candidate` to the highest number of each own series of the live store
// (its records and its floors) and of the signed record files in `record_folders`, so that no
// number is handed out twice once the candidate replaces the live store.
void carry_number_floors(const std::filesystem::path& candidate, const std::filesystem::path& live,
                         const std::vector<std::filesystem::path>& record_folders);

}  // namespace qv::services
