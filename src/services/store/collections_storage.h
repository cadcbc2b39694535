// The local database shape of automatic collections in invoices.db: the bank statement and
// movement tables, the payment-link columns of invoices, the handled Stripe events, the
// payment-reminder log and the payments index of the duplicate-reference guard. None of the
// four tables is replicated; the outcome of a collection lands in payments, which is.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;

// bank_movements.status, in this order.
inline constexpr std::string_view MOV_UNMATCHED = "unmatched";
inline constexpr std::string_view MOV_MATCHED = "matched";
inline constexpr std::string_view MOV_IGNORED = "ignored";
inline constexpr std::string_view MOV_PAYOUT = "payout";
inline constexpr std::array<std::string_view, 4> MOVEMENT_STATUSES = {MOV_UNMATCHED, MOV_MATCHED,
                                                                      MOV_IGNORED, MOV_PAYOUT};

// invoices.stripe_status: the empty text (no link) first, then these.
inline constexpr std::string_view STRIPE_OPEN = "open";
inline constexpr std::string_view STRIPE_PROCESSING = "processing";
inline constexpr std::string_view STRIPE_PAID = "paid";
inline constexpr std::string_view STRIPE_FAILED = "failed";
inline constexpr std::string_view STRIPE_REFUNDED = "refunded";
inline constexpr std::string_view STRIPE_CLOSED = "closed";
inline constexpr std::string_view STRIPE_DISPUTED = "disputed";
inline constexpr std::array<std::string_view, 8> STRIPE_STATUSES = {"",
                                                                    STRIPE_OPEN,
                                                                    STRIPE_PROCESSING,
                                                                    STRIPE_PAID,
                                                                    STRIPE_FAILED,
                                                                    STRIPE_REFUNDED,
                                                                    STRIPE_CLOSED,
                                                                    STRIPE_DISPUTED};

// payment_reminders.kind: one automatic row per invoice and offset; one manual row per sending.
inline constexpr std::string_view REMINDER_AUTO = "auto";
inline constexpr std::string_view REMINDER_MANUAL = "manual";

struct InvoiceLinkColumn {
  std::string_view name;
  std::string_view declaration;
};

// The payment-link columns of invoices, in the order they are added.
inline constexpr std::array<InvoiceLinkColumn, 5> INVOICE_STRIPE_COLUMNS = {{
    {"stripe_link_id", "TEXT DEFAULT ''"},
    {"stripe_link_url", "TEXT DEFAULT ''"},
    {"stripe_link_amount", "REAL DEFAULT 0"},
    {"stripe_status", "TEXT DEFAULT ''"},
    {"stripe_updated_at", "TEXT DEFAULT ''"},
}};

// Every column of each table, in table order; select lists join them with ", ".
const std::vector<std::string>& statement_columns();
const std::vector<std::string>& movement_columns();
const std::vector<std::string>& reminder_columns();
// The names of INVOICE_STRIPE_COLUMNS.
const std::vector<std::string>& stripe_columns();

// The local wall-clock time as "YYYY-MM-DD HH:MM:SS": the stamp of every timestamp column of
// these tables, which sorts as text in time order.
std::string collections_now();

// A fetched row as an object keyed by `cols`, position by position (a surplus on either side
// dropped), with "is_credit" and "ok" turned into booleans (0 and NULL false).
json collections_row(const std::vector<std::string>& cols, const json& row);

// The imported bank statements and their movements, each movement stored once under its
// fingerprint. Every operation opens its own connection as one transaction and logs nothing: a
// database or conversion error reaches the caller with nothing stored (only a movement refused
// by a constraint answers none).
class BankStorage {
 public:
  explicit BankStorage(const StorageService& storage) : storage_(storage) {}

  // One statement row from a header map (missing texts empty, missing or false numbers 0);
  // answers its id. A non-numeric balance or count throws std::invalid_argument.
  int64_t add_statement(const json& header) const;
  // Newest import first (then the higher id).
  std::vector<json> list_statements(int64_t limit = 50) const;
  // The stored rows of the given fingerprints, keyed by fingerprint; empty entries are skipped
  // and no connection opens when none is left. Queried 500 at a time.
  std::map<std::string, json> known_fingerprints(
      const std::vector<std::string>& fingerprints) const;
  // Stores a parsed movement (with the account's `iban`); none when the fingerprint is stored
  // already (or another constraint refuses it), the stored row untouched.
  std::optional<int64_t> add_movement(int64_t statement_id, const json& mov,
                                      std::string_view status = MOV_UNMATCHED) const;
  // The movement row, or null.
  json get_movement(int64_t movement_id) const;
  // Newest value date first (then the higher id), optionally of one status and credits only.
  std::vector<json> list_movements(std::string_view status = "", bool credits_only = false,
                                   int64_t limit = 500) const;
  // Oldest value date first, no limit.
  std::vector<json> movements_for_invoice(int64_t invoice_id) const;
  // Records (or, with "unmatched" and empty values, clears) a match; `matched_at` is stamped
  // only for "matched". False when no movement has the id.
  bool set_match(int64_t movement_id, const json& invoice_id, const json& payment_id,
                 std::string_view match_kind, double matched_amount = 0,
                 std::string_view status = MOV_MATCHED) const;
  // False at once for a status outside MOVEMENT_STATUSES; the match columns stay.
  bool set_status(int64_t movement_id, std::string_view status) const;
  // Credits per status; statuses without credits are absent.
  std::map<std::string, int64_t> counts() const;

 private:
  const StorageService& storage_;
};

// Schema step of the collections feature, run inside the store's start-up on its connection:
// five groups (payments index, bank tables, invoice link columns, Stripe events, reminders),
// each created only when missing. Never throws and commits nothing: a failing group is logged
// and the next one runs; an existing table is never altered, only invoices gets columns.
void init_collections_schema(utils::sqlite::Connection& conn);

// The reminder log: one automatic row per invoice and offset (a retry updates it and counts the
// attempt), one row per manual reminder. Each operation opens its own connection and lets a
// database error through, its transaction rolled back.
class ReminderStorage {
 public:
  explicit ReminderStorage(const StorageService& storage) : storage_(storage) {}

  // Logs one attempt of an automatic reminder; answers the attempts so far (1 for the first).
  int64_t record_auto(int64_t invoice_id, int64_t offset_day, const std::string& to_email, bool ok,
                      const std::string& error = "") const;
  // Logs a reminder sent by hand; answers the new row's id.
  int64_t record_manual(int64_t invoice_id, int64_t offset_day, const std::string& to_email,
                        bool ok, const std::string& error = "") const;

  struct AutoState {
    int64_t sent = 0;                   // the highest offset delivered
    std::map<int64_t, int64_t> failed;  // undelivered offset -> attempts
  };
  // Per invoice with automatic rows; manual rows never count.
  std::map<int64_t, AutoState> auto_state() const;
  // Rows of both kinds, newest sent_at first (then id), of one invoice when given; a negative
  // limit reads all.
  json log(std::optional<int64_t> invoice_id = std::nullopt, int64_t limit = 200) const;

 private:
  const StorageService& storage_;
};

// What InvoiceStripeStorage::update writes: only the fields that are set, in this order; the
// store stamps stripe_updated_at itself.
struct StripeLinkUpdate {
  std::optional<std::string> link_id;
  std::optional<std::string> link_url;
  std::optional<double> link_amount;
  std::optional<std::string> status;
};

// The payment link of an invoice, kept in the link columns of its own row (outside the hashed
// record data) and replicated with it. Reads see every row; writes and lookups only local ones.
// Each operation opens its own connection as one transaction and lets a database error through,
// rolled back and unlogged.
class InvoiceStripeStorage {
 public:
  explicit InvoiceStripeStorage(const StorageService& storage) : storage_(storage) {}

  // {link_id, link_url, link_amount (rounded to cents), status, updated_at}; blank (amount 0)
  // when no row has the id.
  json get(int64_t invoice_id) const;
  // Invoice id -> link state, of every invoice with a status.
  std::map<int64_t, json> states() const;
  // Writes the set fields with the time now and queues the row for replication, in one
  // transaction. False, writing nothing, when no field is set or the row is missing or
  // mirrored.
  bool update(int64_t invoice_id, const StripeLinkUpdate& fields) const;
  // The newest local invoice carrying the link; none for an empty id.
  std::optional<int64_t> find_by_link(const std::string& link_id) const;
  // (id, link id) of the local invoices whose link may still be paid (open, processing,
  // failed), newest first, of one issuer when given.
  std::vector<std::pair<int64_t, std::string>> open_links(const std::string& issuer_nif = "") const;
  // The local invoice whose newest ledger row carries the reference; none for an empty one.
  std::optional<int64_t> find_by_payment_ref(const std::string& reference) const;
  // The newest local invoice with the full number (and issuer, when given).
  std::optional<int64_t> find_by_number(const std::string& full_number,
                                        const std::string& issuer_nif = "") const;

 private:
  const StorageService& storage_;
};

// The link state of one row of the five link columns, in INVOICE_STRIPE_COLUMNS order.
json stripe_state(const json& row);

// The Stripe events already handled (kept 40 days, past the 30 Stripe keeps them) and the
// budget lookups of the event poller. Same connection and error rules as above.
class StripeEventStorage {
 public:
  explicit StripeEventStorage(const StorageService& storage) : storage_(storage) {}

  bool seen(const std::string& event_id) const;
  // True when the row was written now; false, the first row untouched, for a known event.
  bool mark(const std::string& event_id, const std::string& issuer_nif,
            const std::string& event_type, const std::string& outcome) const;
  // Forgets the events handled more than `days` days ago; answers how many.
  int64_t prune(int64_t days = 40) const;
  int64_t count() const;

  // The newest local budget carrying the link / paid with the PaymentIntent / of the number
  // ("7" or "A-7"); none for empty input.
  std::optional<int64_t> find_budget_by_link(const std::string& link_id) const;
  std::optional<int64_t> find_budget_by_payment_ref(const std::string& reference) const;
  std::optional<int64_t> find_budget_by_number(const std::string& full_number) const;
  // (id, link id) of the local budgets with a link and no recorded link payment, newest first.
  std::vector<std::pair<int64_t, std::string>> unpaid_budget_links() const;

 private:
  enum class BudgetKey { link, payment_ref, number };
  std::optional<int64_t> budget_id(BudgetKey key, const std::string& value) const;

  const StorageService& storage_;
};

}  // namespace qv::services
