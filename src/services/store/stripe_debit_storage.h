// SEPA direct debit through Stripe: the tables of signed mandates and of debit attempts, their
// status values, and the two stores over them. The invariants (one pending and one active
// mandate per issuer, customer and Stripe mode; one open debit per invoice; one debit per
// PaymentIntent and per uid) are the tables' unique indexes: a write they refuse is answered as
// a write that did not happen (no value, false). Every other database error reaches the caller
// after its transaction is rolled back, unlogged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;

inline constexpr std::string_view STRIPE_MANDATE_PENDING = "pending";
inline constexpr std::string_view STRIPE_MANDATE_ACTIVE = "active";
inline constexpr std::string_view STRIPE_MANDATE_CANCELLED = "cancelled";
inline constexpr std::string_view STRIPE_MANDATE_EXPIRED = "expired";

inline constexpr std::string_view DEBIT_PENDING = "pending";
inline constexpr std::string_view DEBIT_PROCESSING = "processing";
inline constexpr std::string_view DEBIT_SUCCEEDED = "succeeded";
inline constexpr std::string_view DEBIT_FAILED = "failed";
inline constexpr std::string_view DEBIT_DISPUTED = "disputed";
// A debit on its way.
inline constexpr std::array<std::string_view, 2> DEBIT_OPEN = {DEBIT_PENDING, DEBIT_PROCESSING};

// Creates stripe_mandates and stripe_debits with their indexes when missing, on the start-up's
// connection; each table's group is guarded on its own and logged when it fails. Does not
// commit.
void init_stripe_debit_schema(utils::sqlite::Connection& conn);

namespace stripe_storage {

// The local time now as "YYYY-MM-DD HH:MM:SS", the stamp of created_at and updated_at.
std::string now();
// A wall-clock time in that form, without its fraction.
std::string stamp(utils::DateTime local);

// A fetched row (values in the order of `columns`) as a record: NULL becomes "", livemode a
// boolean.
json row(const std::vector<std::string_view>& columns, const json& values);

}  // namespace stripe_storage

class StripeMandateStorage {
 public:
  explicit StripeMandateStorage(const StorageService& storage) : storage_(storage) {}

  // Inserts a pending mandate with its signing link; `data` names issuer_nif, customer_nif and
  // session_id (throws std::invalid_argument without them), and optionally debtor_name, email,
  // livemode, stripe_customer_id, session_url, session_expires_at. None when the pair already
  // has a pending mandate in that mode or the session is already stored.
  std::optional<int64_t> add_pending(const json& data) const;

  std::optional<json> get(int64_t mandate_id) const;
  std::optional<json> by_session(const std::string& session_id) const;
  // The newest row carrying that Stripe mandate.
  std::optional<json> by_stripe_mandate(const std::string& stripe_mandate_id) const;
  // Newest first; an empty argument does not filter.
  std::vector<json> list(const std::string& customer_nif = "",
                         const std::string& issuer_nif = "") const;
  // The newest row of the pair in that mode and status.
  std::optional<json> find(const std::string& issuer_nif, const std::string& customer_nif,
                           bool livemode, const std::string& status) const;
  // The Stripe Customer of the newest row of the pair and mode that carries one, whatever its
  // status; "" when none does.
  std::string customer_id(const std::string& issuer_nif, const std::string& customer_nif,
                          bool livemode) const;

  // Moves the row to `status` with `reason`, only from one of `only_from` when it is not empty.
  // False when no row changed; a move the unique indexes refuse throws.
  bool set_status(int64_t mandate_id, const std::string& status, const std::string& reason = "",
                  const std::vector<std::string>& only_from = {}) const;

  // Makes a pending or expired row active with what Stripe told about the signed mandate
  // (setup_intent_id, payment_method_id, stripe_mandate_id, mandate_ref, last4, country,
  // accepted_at), retiring the pair's active row of that mode as cancelled ("replaced") in the
  // same transaction. The status is read under the write lock, so a row cancelled meanwhile
  // stays cancelled. False, writing nothing, for a missing, cancelled or active row.
  bool activate(int64_t mandate_id, const json& fields) const;

 private:
  const StorageService& storage_;
};

class StripeDebitStorage {
 public:
  explicit StripeDebitStorage(const StorageService& storage) : storage_(storage) {}

  // Inserts a pending debit from debit_uid, invoice_id, issuer_nif, mandate_id, amount
  // (rounded to cents), livemode (default false) and origin (default "manual"); throws
  // std::invalid_argument when invoice_id, mandate_id or amount is not a number. None when the
  // table refuses the row (the uid is stored, the invoice has an open debit, a text is missing)
  // or the invoice sits in a SEPA remittance item not returned; the check and the insert share
  // one BEGIN IMMEDIATE transaction.
  std::optional<int64_t> add(const json& data) const;

  std::optional<json> get(int64_t debit_id) const;
  std::optional<json> by_uid(const std::string& debit_uid) const;
  std::optional<json> by_intent(const std::string& payment_intent) const;
  // The invoice's newest debit in any status, and in an open status.
  std::optional<json> latest_for_invoice(int64_t invoice_id) const;
  std::optional<json> open_for_invoice(int64_t invoice_id) const;
  // Every invoice with an open debit, over every issuer and both modes.
  std::set<int64_t> open_invoice_ids() const;
  // Newest first; an empty issuer or status list does not filter, a limit of 0 is none.
  std::vector<json> list(const std::string& issuer_nif = "",
                         const std::vector<std::string>& statuses = {}, int64_t limit = 0) const;

  // Writes the named columns among payment_intent, charge_id, status, failure_code,
  // failure_message, payment_id and dispute_id (others are ignored) and refreshes updated_at.
  // False when none is named, no row has the id, or the table refuses the change.
  bool update(int64_t debit_id, const json& fields) const;

 private:
  const StorageService& storage_;
};

}  // namespace qv::services
