// The SEPA mandates customers sign on Stripe's pages: the signing link of an issuer and a
// customer (a setup-mode Checkout Session), its e-mail, the signed mandate turned into a local
// active row, its upkeep (checks, withdrawals, expiry, cancelling) and the mandate to charge,
// always in the Stripe mode (live or test) of the key the row was made with.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/store/stripe_debit_storage.h"
#include "services/stripe/invoice_stripe_service.h"
#include "services/stripe/stripe_event_poller_interfaces.h"
#include "services/stripe/stripe_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

inline constexpr std::string_view SETTING_RETURN_URL = "stripe_mandate_return_url";

// A tax ID or customer key as the mandate tables store it: trimmed, upper case.
std::string mandate_nif(const json& value);
// The id of a Stripe field that holds an id or the expanded object; "" when none.
std::string stripe_object_id(const json& value);
// "YYYY-MM-DD HH:MM:SS" in local time of a Unix time (a number or a text of a whole number);
// the current local time for 0, none, anything else or a time the clock cannot convert.
std::string mandate_local_time(const json& stamp);
// The Checkout locale of an interface language ("es" for an empty or unlisted one).
std::string checkout_locale(const std::string& language);

class StripeMandateService : public StripeEventMandates {
 public:
  using KeyProvider = std::function<std::string(const std::string& issuer_nif)>;
  using SettingsProvider = std::function<json()>;
  using Sender = std::function<std::pair<bool, std::string>(
      const std::string& to, const std::string& subject, const std::string& body,
      const std::vector<std::string>& attachments)>;

  struct Options {
    SettingsProvider settings_provider;              // none: no preferences
    Sender sender;                                   // none: links cannot be mailed
    std::function<bool()> smtp_ready;                // none: ready
    std::function<std::string()> language_provider;  // none: "es"
    StripeClientFactory client_factory;              // none: a StripeClient for `endpoint`
    stripe_service::StripeEndpoint endpoint;
    std::function<double()> clock;  // Unix seconds; none: the system clock
  };

  StripeMandateService(std::shared_ptr<StorageService> storage, KeyProvider key_provider,
                       Options options = {});

  const StripeMandateStorage& store() const { return store_; }
  // The issuer's key, trimmed; "" when none or the lookup failed (logged).
  std::string key(const std::string& issuer_nif) const;
  stripe_service::StripeClient client(const std::string& api_key) const;
  // The configured return address of the signing page, else the built-in confirmation page.
  std::string return_url() const;
  // The row with test_mode and link_expired (a pending link whose expiry has come).
  json public_record(const json& row) const;

  // The customer's mandates, newest first, public; of the links nobody signed only the newest
  // row of its issuer and mode is kept.
  std::vector<json> list_for_customer(const std::string& customer_nif) const;
  // The stored row of the pair's active mandate in the mode (live or test) of the issuer's
  // current key; none without a key or such a mandate.
  std::optional<json> active_for(const std::string& issuer_nif,
                                 const std::string& customer_nif) const;

  // A new signing link for the pair: {ok, mandate}, {ok, already_signed, mandate} when the
  // waiting link was signed meanwhile, or {ok: false, reason}. Stripe's failures raise.
  json start(const std::string& issuer_nif, const std::string& customer_nif,
             const std::string& debtor_name = "", const std::string& email = "");
  // The public active mandate a completed setup session of this installation activated, else
  // none. Without a client one is built on the issuer's key; a key of the other mode than the
  // row's asks nothing and answers none. Stripe's failures raise.
  std::optional<json> complete_from_session(
      const json& session, const stripe_service::StripeClient* client = nullptr) override;

  // The user's check of one mandate at Stripe: {ok, mandate} or {ok: false, reason}
  // ("not_found", "stripe_not_configured", "mode_mismatch"). Stripe's failures raise.
  json refresh(const json& mandate_id);
  // An active mandate becomes cancelled with the reason; true when it did.
  bool revoke(const json& mandate_id, const std::string& reason);
  // The public record of the local active mandate an "inactive" Stripe mandate retired.
  std::optional<json> on_mandate_updated(const json& mandate) override;
  // The issuer's pending links of that mode looked up at Stripe, newest first; the public
  // records of those found signed and activated. Stripe's failures raise.
  std::vector<json> sweep(const std::string& issuer_nif, const stripe_service::StripeClient& client,
                          bool livemode) override;
  // The pending link of the session becomes expired; true when one did.
  bool expire(const std::string& session_id) override;
  // The user stops a mandate (a waiting link is closed at Stripe first): {ok, mandate} or
  // {ok: false, reason} ("not_found", "not_active"). StripeOffline raises.
  json cancel(const json& mandate_id);
  // Mails the signing link of a pending mandate in the interface language: {ok, to_email} or
  // {ok: false, reason[, error]}.
  json send_link(const json& mandate_id);

 private:
  // The waiting row after asking Stripe about its session; with `close` an open session is
  // closed and the row expired as "replaced". None when the row is gone.
  std::optional<json> resolve_pending(const stripe_service::StripeClient& client, const json& row,
                                      bool close);
  std::optional<json> row_of(const json& mandate_id) const;
  double now() const;

  std::shared_ptr<StorageService> storage_;
  StripeMandateStorage store_;
  KeyProvider key_for_;
  Options options_;
};

}  // namespace qv::services
