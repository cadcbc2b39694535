// The ledger's tables in invoices.db: books, chart of accounts, journal entries and lines, the
// posting queue and the posting issues, and the triggers that queue every write to a source
// document once a book exists.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

// The four book tables, without the queue and the issues.
inline constexpr std::array<std::string_view, 4> LEDGER_TABLES = {"ledger_books", "ledger_accounts",
                                                                  "ledger_entries", "ledger_lines"};

// The move of what a customer owes under a corrected tax ID to the customer record that
// corrects it: one source per book and former tax ID (ledger_party_transfers).
inline constexpr std::string_view SOURCE_PARTY_TRANSFER = "party_transfer";

inline constexpr std::string_view KIND_POST = "post";
inline constexpr std::string_view KIND_REVERSAL = "reversal";
inline constexpr std::string_view KIND_ADJUSTMENT = "adjustment";

struct QueuedSource {
  std::string_view table;
  std::string_view source_type;
};
// The source tables whose writes are queued, in trigger order.
inline constexpr std::array<QueuedSource, 4> QUEUED_SOURCES = {{{"invoices", "invoice"},
                                                                {"spendings", "spending"},
                                                                {"payments", "payment"},
                                                                {"bank_movements", "payout"}}};
inline constexpr std::array<std::string_view, 4> DOCUMENT_SOURCES = {
    QUEUED_SOURCES[0].source_type, QUEUED_SOURCES[1].source_type, QUEUED_SOURCES[2].source_type,
    QUEUED_SOURCES[3].source_type};

// Every column of each book table, in declaration order.
inline constexpr std::array<std::string_view, 8> BOOK_COLS = {
    "id",        "issuer_nif", "template",    "start_date",
    "lock_date", "currency",   "config_json", "created_at"};
inline constexpr std::array<std::string_view, 10> ACCOUNT_COLS = {
    "id",      "issuer_nif", "code",   "name",   "type",
    "section", "postable",   "system", "active", "created_at"};
inline constexpr std::array<std::string_view, 16> ENTRY_COLS = {
    "id",         "issuer_nif", "entry_date",        "description",     "source_type", "source_id",
    "source_ref", "kind",       "reverses_entry_id", "reversed",        "fingerprint", "entry_no",
    "warnings",   "created_at", "created_by",        "adjusts_entry_id"};
inline constexpr std::array<std::string_view, 9> LINE_COLS = {
    "id",           "entry_id",  "line_no",    "account_code", "debit_cents",
    "credit_cents", "party_nif", "party_name", "memo"};

// The four book tables with their indexes, those of an earlier release brought to this shape;
// no queue, no issues, no trigger. Errors reach the caller; nothing is committed.
void create_ledger_tables(utils::sqlite::Connection& conn);

// The schema step that records a source's live entries as looked at for the adjusting entries
// of an earlier release's postings (LedgerService::queue_adjustments).
std::string adjustments_step(std::string_view source_type);

// The book tables, the queue, the issues, the twelve queue triggers and the party transfers
// with the three triggers that queue them at every change of a customer correction; books
// created here have every source's adjustments step recorded, the live entries of
// rectificatives the agency refused are queued once, for the drain to take back, and the
// corrections recorded before the transfers existed are queued once. Never throws: the first failing
// statement ends the step, is logged as "ledger schema failed", and what ran before it stays on the
// caller's connection.
void init_ledger_schema(utils::sqlite::Connection& conn);

}  // namespace qv::services
