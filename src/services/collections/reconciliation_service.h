// Bank reconciliation: a Norma 43 statement previewed against the invoices still owed, its
// credits proposed as payments of them by RF reference, number, amount and customer name.
// SEPA remittances and returns are not matched yet: no SEPA service is attached.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/store/collections_storage.h"

namespace qv::services {

class CollectionService;
class StorageService;

inline constexpr double RECONCILIATION_EPS = 0.005;
inline constexpr std::string_view KIND_REFERENCE = "reference";
inline constexpr std::string_view KIND_NUMBER = "number";
inline constexpr std::string_view KIND_AMOUNT_NAME = "amount_name";
inline constexpr std::string_view KIND_AMOUNT = "amount";
inline constexpr std::string_view KIND_MANUAL = "manual";
inline constexpr std::string_view KIND_REMITTANCE = "remittance";
inline constexpr std::string_view KIND_RETURN = "return";
inline constexpr std::array<std::string_view, 7> MATCH_KINDS = {
    KIND_REFERENCE, KIND_NUMBER,     KIND_AMOUNT_NAME, KIND_AMOUNT,
    KIND_MANUAL,    KIND_REMITTANCE, KIND_RETURN};
inline constexpr std::string_view METHOD_TRANSFER = "transfer";

// The ledger reference of a settled movement: "N43:" and the fingerprint's first 16 characters.
std::string payment_reference_for(std::string_view fingerprint);

// Upper case without accents or other marks, white space runs as one space; "" for a value
// that is not truthy, other scalars by their text.
std::string reconciliation_norm(const json& value);
// The normal form with everything but A-Z and 0-9 removed.
std::string reconciliation_compact(const json& value);
// The words of a customer name that can single it out: four characters or more, not a
// legal-form or transfer word; in order, repeats kept.
std::vector<std::string> name_tokens(const json& name);

class ReconciliationService {
 public:
  // Without a bank store, one over `storage` is made.
  ReconciliationService(const StorageService& storage, const CollectionService& collection,
                        std::shared_ptr<const BankStorage> bank = nullptr);

  // {ok, path, file_name, warnings, accounts, credits, returns, invoices, new_count,
  // known_count, auto_count}; a file that does not parse: {ok: false, reason: "parse_failed",
  // errors, warnings}; any later failure: {ok: false, reason: "preview_failed", errors: [its
  // message], warnings: []}. Writes nothing.
  json preview(const std::string& path) const;

  // Stores each account's statement and the movements not stored yet, then applies each
  // decision ({fingerprint, action: match|ignore|remittance|return, invoice_id, amount, kind,
  // remittance_id, item_id}) to its stored movement, once: {ok, statement_ids, new_movements,
  // matched, ignored, duplicates, remittances, returned, errors, warnings}, plus reason
  // "commit_failed" when something failed past the parse (what was written stays). A file
  // that does not parse: {ok: false, reason: "parse_failed", errors}, nothing stored.
  json commit(const std::string& path, const json& decisions = nullptr) const;

  // {ok, rows, invoices, counts}: stored credits of the status (every status when empty),
  // newest first, and the open invoices; {ok: false, rows: [], invoices: [], error} on failure.
  json pending(const std::string& status = std::string(MOV_UNMATCHED), int64_t limit = 500) const;
  // Settles a stored credit by hand (the whole credit when `amount` is null): the ledger's
  // answer plus movement_id, or {ok: false, reason: not_found | not_a_credit | already_matched
  // | invalid_amount}.
  json match(int64_t movement_id, int64_t invoice_id, const json& amount = nullptr) const;
  // Deletes the ledger row of an invoice match and reopens the movement: {ok, movement_id}, or
  // reason not_found | not_matched | not_undoable | storage_error (with error).
  json unmatch(int64_t movement_id) const;
  // Hides a credit from the pending list, or with `restore` brings it back:
  // {ok, movement_id, status}, or reason not_found | already_matched.
  json ignore(int64_t movement_id, bool restore = false) const;

  // Compacted IBAN of each saved bank account to its issuer's tax ID (the first issuer by tax
  // ID wins); what was read so far when the listing fails.
  std::map<std::string, std::string> iban_issuers() const;
  // Every open invoice as a matcher row, oldest first.
  std::vector<json> open_rows() const;
  // A matcher row without its matching fields (number_compact, name_tokens).
  static json public_row(const json& row);
  // A Stripe payout: the marker anywhere in the movement's normal text.
  static bool is_payout(const json& mov);
  // The row the movement text names by RF reference, else by a number of 8 or more compact
  // characters (the first row of each pass wins); {nullptr, ""} when none.
  static std::pair<const json*, std::string_view> text_hit(const json& mov,
                                                           const std::vector<json>& rows);
  // {proposal, kind, checked, warning, candidates} of one credit; a ticked proposal lowers the
  // invoice's entry of `working`.
  static json propose(const json& mov, const std::vector<json>& rows,
                      std::map<int64_t, double>& working);
  // One preview row per credit of the accounts, in value-date order.
  std::vector<json> preview_rows(const json& accounts,
                                 const std::map<std::string, std::string>& issuers,
                                 const std::vector<json>& rows,
                                 const std::map<std::string, json>& known) const;

 private:
  // One movement settled against one invoice through the ledger, the match recorded; the
  // ledger's answer, or already_matched when another invoice carries the movement's reference.
  json settle(const json& mov_row, int64_t invoice_id, double amount, std::string_view kind) const;

  const StorageService& storage_;
  const CollectionService& collection_;
  std::shared_ptr<const BankStorage> bank_;
  // Decisions run one at a time, so two of them never both pass a movement's status test.
  mutable std::mutex decisions_;
};

}  // namespace qv::services
