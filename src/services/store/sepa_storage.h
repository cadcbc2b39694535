// The SEPA direct-debit tables of invoices.db (creditor setups, customer mandates, remittances
// and their items) and their store. None of them is replicated; a collection reaches the other
// installations through the payment ledger.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services {

class StorageService;

inline constexpr std::string_view MANDATE_ACTIVE = "active";
inline constexpr std::string_view MANDATE_CANCELLED = "cancelled";
inline constexpr std::string_view SEQ_RECURRENT = "RCUR";
inline constexpr std::string_view SEQ_ONE_OFF = "OOFF";
inline constexpr std::array<std::string_view, 2> MANDATE_SEQUENCES = {SEQ_RECURRENT, SEQ_ONE_OFF};
inline constexpr std::string_view REM_DRAFT = "draft";
inline constexpr std::string_view REM_GENERATED = "generated";
inline constexpr std::string_view REM_CHARGED = "charged";
inline constexpr std::string_view REM_RETURNED = "returned";
inline constexpr std::string_view ITEM_PENDING = "pending";
inline constexpr std::string_view ITEM_CHARGED = "charged";
inline constexpr std::string_view ITEM_RETURNED = "returned";

// Each table's columns in table order, and the keys an item record adds from its mandate (the
// mandate's status as "mandate_status") and its remittance.
const std::vector<std::string>& creditor_columns();
const std::vector<std::string>& mandate_columns();
const std::vector<std::string>& remittance_columns();
const std::vector<std::string>& item_columns();
const std::vector<std::string>& item_mandate_columns();
const std::vector<std::string>& item_remittance_columns();

// A fetched row keyed by `cols` (pairing stops at the shorter); null becomes "" except under
// "payment_id".
json sepa_row(const std::vector<std::string>& cols, const json& row);

// Schema step of the SEPA feature on the store's start-up connection: the creditor and mandate
// tables, then the remittance tables, each group created only when missing. Never throws and
// commits nothing: a failing group is logged and the next runs.
void init_sepa_schema(utils::sqlite::Connection& conn);

// What a new mandate holds; the store writes it as given (the service validates first).
struct MandateData {
  std::string issuer_nif;
  std::string customer_nif;
  std::string mandate_ref;
  std::string debtor_name;
  std::string iban;
  std::string bic;
  std::string signature_date;
  std::string sequence_type = std::string(SEQ_RECURRENT);
};

// One item of a new remittance.
struct RemittanceItemData {
  int64_t invoice_id = 0;
  std::string invoice_number;
  int64_t mandate_id = 0;
  std::string end_to_end_id;
  double amount = 0.0;
  std::string sequence_type;
};

// The store of the SEPA tables. Each operation opens its own connection as one transaction;
// only the refusals named below answer none or false, every other database error reaches the
// caller with the transaction rolled back.
class SepaStorage {
 public:
  explicit SepaStorage(const StorageService& storage) : storage_(storage) {}

  // --- creditors and mandates ---
  json get_creditor(const std::string& issuer_nif) const;  // null when none
  void save_creditor(const std::string& issuer_nif, const std::string& suffix,
                     const std::string& name, const std::string& iban,
                     const std::string& bic) const;
  // The new mandate's id, none when the issuer already has the reference.
  std::optional<int64_t> add_mandate(const MandateData& data) const;
  json get_mandate(int64_t mandate_id) const;  // null when none
  // Newest first; empty filters are not applied.
  std::vector<json> list_mandates(const std::string& customer_nif = "",
                                  const std::string& issuer_nif = "",
                                  bool active_only = false) const;
  bool mandate_ref_exists(const std::string& issuer_nif, const std::string& mandate_ref) const;
  // True when an active mandate was cancelled now; cancelling is final.
  bool cancel_mandate(int64_t mandate_id) const;
  void touch_mandate(int64_t mandate_id, const std::string& collection_date) const;
  // True while a pending item collects under the mandate.
  bool mandate_in_open_remittance(int64_t mandate_id) const;

  // --- remittances and items ---
  // A draft with one pending item per entry and its message identifier, all or nothing, under
  // BEGIN IMMEDIATE; none when an invoice already sits in an item not returned (of any
  // remittance, or twice in `items`), has a pending or processing Stripe debit, or the database
  // refuses a row.
  std::optional<int64_t> create_remittance(const std::string& issuer_nif,
                                           const std::string& collection_date,
                                           const std::vector<RemittanceItemData>& items) const;
  json get_remittance(int64_t remittance_id) const;  // null when none
  // Highest id first; every issuer for "", a negative limit reads all.
  std::vector<json> list_remittances(const std::string& issuer_nif = "", int64_t limit = 200) const;
  std::vector<json> items(int64_t remittance_id) const;
  json get_item(int64_t item_id) const;  // null when none
  // Charged items, and the pending items of generated remittances: what the bank can send back.
  std::vector<json> returnable_items() const;
  // The invoices of every item not returned.
  std::set<int64_t> open_invoice_ids() const;
  void set_generated(int64_t remittance_id, const std::string& file_path) const;
  void set_item_charged(int64_t item_id, std::optional<int64_t> payment_id) const;
  void set_charged(int64_t remittance_id) const;
  void set_item_returned(int64_t item_id, const std::string& reason,
                         const std::string& returned_at) const;
  void set_returned(int64_t remittance_id) const;
  bool delete_remittance(int64_t remittance_id) const;

 private:
  enum class ItemFilter { remittance, item, returnable };
  std::vector<json> select_items(ItemFilter filter, const std::vector<json>& params) const;

  const StorageService& storage_;
};

}  // namespace qv::services
