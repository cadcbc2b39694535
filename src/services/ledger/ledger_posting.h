// The posting rules: for every issued invoice, spending, payment, Stripe payout and a book's
// opening balances, the entry the document should have now (poster), the documents a new book
// backfills (lister), the payments to re-check when a document's entry changes (dependents)
// and the differences an invoice's entry settles by an adjusting entry (adjuster); their
// registration with the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/ledger/ledger_service.h"

namespace qv::services {

inline constexpr std::string_view SOURCE_INVOICE = "invoice";
inline constexpr std::string_view SOURCE_SPENDING = "spending";
// A payment held by a quote that none of its invoices takes: the customer's advance.
inline constexpr std::string_view SOURCE_BUDGET = "budget";
inline constexpr std::string_view SOURCE_PAYMENT = "payment";
inline constexpr std::string_view SOURCE_PAYOUT = "payout";
inline constexpr std::string_view PAYOUT_STATUS = "payout";
inline constexpr std::string_view CASH_PAYMENT_TYPE = "02";
inline constexpr std::array<std::string_view, 4> SELF_ASSESSED_REGIMES = {
    "intra_eu_goods", "intra_eu_services", "reverse_charge", "import"};

namespace ledger_posting {

using Connection = utils::sqlite::Connection;

// The first row of the query as a record keyed by its column names, or null.
json one(Connection& conn, std::string_view sql, const utils::sqlite::Params& params = {});
// The issuer of the only book; "" with none or several.
std::string sole_book(Connection& conn);
// The issuer's book with its configuration, or null; a blank issuer gives null unasked.
json book(LedgerService& service, Connection& conn, const std::string& issuer_nif);
// The code of a posting role; LedgerError-free: a role missing from the map throws
// std::out_of_range (the engine records it as internal_error).
std::string role(const json& book, std::string_view name);

// The account a customer or supplier posts to: the control account unless the book keeps
// party subaccounts; then the party's own account, or control + key (none without a key),
// filled to the book's digits, created on `conn` when missing.
std::string party_account(LedgerService& service, Connection& conn, const json& book,
                          const std::string& control, const std::string& own = "",
                          const json& key = nullptr, const std::string& name = "");
// The account of the first line of the source's live entry that begins with `control`, or "".
std::string posted_party_account(LedgerService& service, Connection& conn,
                                 std::string_view source_type, int64_t source_id,
                                 const std::string& control);

// --- invoices ---
std::optional<Posting> post_invoice(LedgerService& service, Connection& conn, int64_t invoice_id);
// The adjusting entry's description when an invoice's entry differs from its posting now by at
// most twice the largest rounding difference, on its customer's, VAT, surcharge and rounding
// accounts only: an entry posted before the customer was charged the billed total.
std::optional<std::string> adjust_invoice(LedgerService& service, Connection& conn,
                                          const Posting& wanted,
                                          const LedgerService::Difference& difference);
std::vector<int64_t> list_invoices(Connection& conn, const json& book);
std::vector<int64_t> invoice_payments(Connection& conn, int64_t invoice_id);

// --- spendings ---
json spending(Connection& conn, int64_t spending_id);
std::string spending_issuer(Connection& conn, const json& row);
// The lowest supplier id with that tax ID, or null; a missing suppliers table gives null, any
// other database error goes on.
json supplier_id(Connection& conn, const json& nif);
std::optional<Posting> post_spending(LedgerService& service, Connection& conn, int64_t spending_id);
std::vector<int64_t> list_spendings(Connection& conn, const json& book);
std::vector<int64_t> spending_payments(Connection& conn, int64_t spending_id);
void assign_unassigned_spendings(Connection& conn, const std::string& issuer_nif, bool claim);
int64_t count_unassigned_spendings(Connection& conn);

// --- payments ---
std::string treasury_role(const json& cfg, const std::string& method,
                          const std::string& payment_type);
// The document a payment settles: issuer, number, payment type and its party (name, nif, id and
// own account, which decide the party's subaccount); null for one this book does not keep.
json payment_document(Connection& conn, std::string_view source_type, int64_t source_id);
std::optional<Posting> post_payment(LedgerService& service, Connection& conn, int64_t payment_id);
std::vector<int64_t> list_payments(Connection& conn, const json& book);

// --- payouts ---
std::string compact_iban(const json& iban);
// The one issuer that claims the account in saved_bank_accounts or sepa_creditors, else "". A
// missing table is skipped; any other database error goes on.
std::string iban_issuer(Connection& conn, const json& iban);
std::optional<Posting> post_payout(LedgerService& service, Connection& conn, int64_t movement_id);
std::vector<int64_t> list_payouts(Connection& conn, const json& book);

}  // namespace ledger_posting

// The opening entry of book `book_id` from its stored opening lines, dated the book's start;
// none when the book is missing or has no opening lines. Writes nothing.
std::optional<Posting> post_opening(LedgerService& service, utils::sqlite::Connection& conn,
                                    int64_t book_id);

// Registers every rule (invoice, spending, payment, payout, opening, party transfer: the
// backfill order), the spendings' activation hook and the party transfers as the followers of
// their former tax IDs' lines; returns the same engine.
LedgerService& register_all(LedgerService& service);
// A new engine on the store with every rule registered.
std::unique_ptr<LedgerService> create_ledger_service(StorageService& storage);

}  // namespace qv::services
