// SEPA direct debits: the issuers' creditor setups, the customers' mandates and the settlement
// calendar of TARGET2 that collection dates follow.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/collections/reconciliation_service.h"
#include "services/store/sepa_storage.h"
#include "utils/json_fwd.h"

namespace qv::services {

class CollectionService;
class StorageService;

inline constexpr std::string_view DIRECT_DEBIT = "04";
inline constexpr std::string_view PAYMENT_METHOD = "sepa_dd";
inline constexpr std::string_view RETURN_METHOD = "sepa_return";
inline constexpr std::array<std::string_view, 6> RETURN_REASONS = {"AC04", "AM04", "MD01",
                                                                   "MD06", "MS02", "SL01"};
inline constexpr std::array<std::string_view, 2> MANDATE_ENDING_REASONS = {"MD01", "MS02"};

// Easter Sunday of the Gregorian calendar (anonymous algorithm).
std::chrono::year_month_day easter(std::chrono::year year);
// The six closing days of a year: 1 January, Good Friday, Easter Monday, 1 May, 25 and 26
// December; none is moved off a weekend.
std::set<std::chrono::sys_days> target2_holidays(std::chrono::year year);
// A weekday that is not a closing day.
bool is_business_day(std::chrono::sys_days day);
// The first business day strictly after `day`.
std::chrono::sys_days next_business_day(std::chrono::sys_days day);

// A date from the first ten characters of a value, year-month-day with hyphens; none for
// anything else or an impossible date.
std::optional<std::chrono::year_month_day> parse_sepa_day(const json& value);

// The one SEPA service: creditor setups, mandates and remittances from building to their return.
// Refusals are {ok: false, reason}; database errors reach the caller. Money moves only through
// the collection service. Bank reconciliation reaches it as its SepaRemittances.
class SepaService : public SepaRemittances {
 public:
  using Today = std::function<std::chrono::year_month_day()>;
  using OutputDir = std::function<std::filesystem::path()>;

  // `today` defaults to the local date, `output_dir` to data/remesas.
  SepaService(std::shared_ptr<const StorageService> storage,
              std::shared_ptr<const CollectionService> collections, Today today = {},
              OutputDir output_dir = {});

  // {issuer_nif, suffix, creditor_id, name, iban, bic, configured}; never refuses.
  json get_creditor(const std::string& issuer_nif) const;
  json save_creditor(const std::string& issuer_nif, const std::string& suffix = "000",
                     const std::string& iban = "", const std::string& bic = "",
                     const std::string& name = "") const;
  json save_mandate(const json& payload) const;
  std::vector<json> list_mandates(const std::string& customer_nif,
                                  const std::string& issuer_nif = "") const;
  json cancel_mandate(int64_t mandate_id) const;
  // Each customer's newest usable mandate with the issuer, keyed by its normalised key; a one-off
  // mandate already in a pending item is passed over.
  std::map<std::string, json> mandate_by_customer(const std::string& issuer_nif) const;
  // The first free "MND-<customer>-NNN" of the issuer.
  std::string default_mandate_ref(const std::string& issuer_nif,
                                  const std::string& customer_nif) const;

  static bool usable(const json& mandate);

  // --- remittances ---
  // The issuer's open direct-debit invoices, each eligible or with its reason (in_remittance,
  // stripe_debit, no_mandate); none for an issuer that does not invoice in euros.
  std::vector<json> eligible_invoices(const std::string& issuer_nif) const;
  std::string min_collection_date() const;
  // `invoice_ids`: integers or decimal integer text.
  json build_remittance(const std::string& issuer_nif, const json& invoice_ids,
                        const std::string& collection_date) const;
  json get_remittance(int64_t remittance_id) const;  // with its items; null when none
  std::vector<json> list_remittances(const std::string& issuer_nif = "") const;
  std::vector<json> generated_remittances() const override;
  std::vector<json> returnable_items() const override;
  json check_generate(int64_t remittance_id) const;
  // Null when nothing is objected to.
  json check_items(const std::vector<json>& items) const;
  // The file beside its destination, renamed over it; a link or other non-regular destination
  // is refused with write_failed.
  json generate_xml(int64_t remittance_id, const std::string& dest_path = "") const;
  json mark_charged(int64_t remittance_id, const std::string& value_date = "") const override;
  json mark_returned(int64_t item_id, const std::string& reason_code = "",
                     const std::string& value_date = "") const override;
  json delete_remittance(int64_t remittance_id) const;

 private:
  // check_generate of the remittance and its pending items as read.
  json check_read(const json& remittance, const std::vector<json>& pending) const;
  json with_usable(json mandate) const;
  std::chrono::sys_days min_day() const;

  std::shared_ptr<const StorageService> storage_;
  std::shared_ptr<const CollectionService> collections_;
  SepaStorage store_;
  Today today_;
  OutputDir output_dir_;
};

}  // namespace qv::services
