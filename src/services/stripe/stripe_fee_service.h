// The fees Stripe keeps out of its payouts: each charge collected through Stripe asked once for
// its fee (stored under the first month still open), and each finished month's live euro fees
// booked as one spending of the supplier Stripe, paid on the month's last day. Runs of one
// issuer take turns; a month's fees are claimed before its spending is made, so a run that
// was interrupted is completed by the next one and never doubled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/secure_config.h"
#include "services/store/stripe_fee_storage.h"
#include "services/stripe/invoice_stripe_service.h"
#include "services/stripe/stripe_event_poller_interfaces.h"
#include "services/stripe/stripe_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

class CollectionService;
class StorageService;

inline constexpr std::string_view SETTING_FEES = "stripe_fees_spending";
inline constexpr int64_t CAPTURE_LIMIT = 50;
inline constexpr int64_t IMPORT_LIMIT = 500;
inline constexpr std::string_view SUPPLIER_NAME = "Stripe Payments Europe, Limited";
inline constexpr std::string_view SUPPLIER_NIF = "IE3206488LH";
inline constexpr std::string_view SPENDING_CATEGORY = "Comisiones bancarias";
inline constexpr std::string_view SPENDING_SOURCE = "stripe";
// Its own name: another header of this namespace holds a PAYMENT_METHOD, and two inline
// variables of one name are one variable to the linker.
inline constexpr std::string_view FEE_PAYMENT_METHOD = "stripe";
// Stripe's fees on euro charges are euros, whatever currency the issuer keeps the books in.
inline constexpr std::string_view FEE_CURRENCY = "EUR";

// "YYYY-MM" of a Unix time in local time (0 for a time the clock cannot convert).
std::string fee_period(int64_t unix_seconds);
// The month after "YYYY-MM".
std::string next_period(const std::string& month);
// The ISO date of the month's last day.
std::string period_end(const std::string& month);
// "STRIPE-<nif>-<month>" and "STRIPE-FEES:<nif>:<month>".
std::string spending_number(const std::string& issuer_nif, const std::string& month);
std::string payment_reference(const std::string& issuer_nif, const std::string& month);

class StripeFeeService : public StripeEventFees {
 public:
  using KeysProvider = std::function<std::vector<config::IssuerStripeKey>()>;
  using SettingsProvider = std::function<json()>;
  // The spending service's create_spending: payload → {ok, id, spending} or {ok: false, reason}.
  using SpendingCreator = std::function<json(const json& payload)>;
  using Today = std::function<std::chrono::year_month_day()>;

  struct Options {
    KeysProvider keys_provider;          // none: no issuer has a key
    SettingsProvider settings_provider;  // none: the feature is off
    StripeClientFactory client_factory;  // none: a StripeClient for `endpoint`
    stripe_service::StripeEndpoint endpoint;
    Today clock;  // the local date; none: today
  };

  StripeFeeService(std::shared_ptr<StorageService> storage,
                   std::shared_ptr<CollectionService> collection_service,
                   SpendingCreator create_spending, Options options = {});

  const StripeFeeStorage& store() const { return store_; }
  // Whether the user opted in; false (logged) when the settings cannot be read.
  bool enabled() const override;
  stripe_service::StripeClient client(const std::string& api_key) const;

  // Asks Stripe for the fee of up to `limit` of the issuer's Stripe collections without one
  // and stores each under its open month; answers how many were stored. StripeOffline and a
  // 403 raise, keeping what was stored.
  int64_t capture_missing(const std::string& issuer_nif,
                          const stripe_service::StripeClient& stripe_client,
                          int64_t limit = CAPTURE_LIMIT);
  // Every charge that had no usable fee is asked again by the next capture.
  void forget_unresolved();

  // Books each month before `today`'s (the clock's date when none) with live euro fees as one
  // paid spending, completing first a month an interrupted run claimed; answers the booked
  // months {issuer_nif, period, spending_id, total, fees}.
  std::vector<json> close_periods(const std::string& issuer_nif,
                                  std::optional<std::chrono::year_month_day> today = std::nullopt);
  // Capture, then close: {captured, spendings}. Stripe's failures raise.
  json run(const std::string& issuer_nif, const stripe_service::StripeClient& stripe_client,
           std::optional<std::chrono::year_month_day> today, int64_t limit = CAPTURE_LIMIT);
  // run with the clock's date and CAPTURE_LIMIT.
  json run(const std::string& issuer_nif,
           const stripe_service::StripeClient& stripe_client) override;
  // run for one issuer (every issuer with a key when empty) with IMPORT_LIMIT, whatever the
  // setting says: {ok, captured, spendings} or {ok: false, reason: "stripe_not_configured"}.
  json import_now(const std::string& issuer_nif = "");

 private:
  std::chrono::year_month_day today() const;
  // Stores the fee under its open month; false when it was not stored.
  bool store_fee(const std::string& issuer_nif, const std::string& intent, const json& fee);
  std::string open_period(const std::string& issuer_nif, std::string month) const;
  std::vector<json> close_locked(const std::string& issuer_nif, std::chrono::year_month_day today);
  // The id of the month's paid spending (the one an interrupted run made, else a new one); 0
  // when the spending service refused it.
  int64_t book(const std::string& issuer_nif, const std::string& month, double total,
               int64_t count);
  bool is_unresolved(const std::string& intent) const;
  void mark_unresolved(const std::string& intent);
  // The mutex runs and closes of one issuer take turns on.
  std::mutex& issuer_lock(const std::string& issuer_nif);

  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<CollectionService> collections_;
  StripeFeeStorage store_;
  SpendingCreator create_spending_;
  Options options_;

  mutable std::mutex unresolved_mutex_;  // guards unresolved_
  std::set<std::string> unresolved_;     // PaymentIntents without a usable fee, this process
  std::mutex locks_mutex_;               // guards issuer_locks_
  std::map<std::string, std::unique_ptr<std::mutex>> issuer_locks_;
};

}  // namespace qv::services
