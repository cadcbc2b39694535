// The Stripe Payment Link of an issued invoice: made at issuance (the signed PDF prints it) or
// later from the detail, checked and recorded in the payment ledger under the PaymentIntent,
// a reported refund reversed, and an open link closed when money arrives another way; and the
// issue hook that plans a direct debit or makes the link around an invoice's issue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/issuing/invoice_service.h"
#include "services/store/collections_storage.h"
#include "services/stripe/stripe_service.h"
#include "utils/json_fwd.h"

namespace qv::models {
struct Invoice;
}

namespace qv::services {

class CollectionService;
class StorageService;

inline constexpr std::string_view METHOD_STRIPE = "stripe";
// Ledger methods of money collected through Stripe: link payments and Stripe SEPA debits.
inline constexpr std::array<std::string_view, 2> STRIPE_METHODS = {"stripe", "stripe_sepa"};
inline constexpr std::string_view REFUND_METHOD = "stripe_refund";
inline constexpr std::string_view SETTING_AUTO_LINK = "stripe_auto_link";
inline constexpr double OFFLINE_COOLDOWN = 60.0;
inline constexpr double ISSUE_TIMEOUT = 8.0;

// F2 tickets are paid at the till and rectificatives are not collected: neither gets a link.
// An empty type counts as F1.
bool is_linkable_type(std::string_view invoice_type);
// The metadata that traces a link (and its PaymentIntent) back to the invoice.
stripe_service::StripeClient::Fields link_metadata(const std::string& full_number,
                                                   const std::string& issuer_nif);
// The local date (YYYY-MM-DD) of a payment's paid_at; today without a usable one.
std::string paid_date(const json& payment);
// The issuer NIF of a stored invoice row: issuer.nif, else issuer_nif.
std::string row_issuer_nif(const json& row);
// What the invoice asks for: its total less the deposit already collected, to cents.
double amount_due(const models::Invoice& invoice);

// The Stripe client of one key: tests hand one that talks to a stand-in.
using StripeClientFactory = std::function<stripe_service::StripeClient(const std::string& api_key)>;

class InvoiceStripeService {
 public:
  using KeyProvider = std::function<std::string(const std::string& issuer_nif)>;
  using SettingsProvider = std::function<json()>;
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;

  struct Options {
    SettingsProvider settings_provider;  // none: links at issuance stay off
    StripeClientFactory client_factory;  // none: a StripeClient for `endpoint`
    double issue_timeout = ISSUE_TIMEOUT;
    stripe_service::StripeEndpoint endpoint;
    Clock monotonic;  // none: the steady clock
  };

  InvoiceStripeService(std::shared_ptr<StorageService> storage,
                       std::shared_ptr<CollectionService> collection, KeyProvider key_provider,
                       Options options);

  const InvoiceStripeStorage& links() const { return links_; }
  // Where the clients of this service send their requests; set before the first call.
  void set_endpoint(stripe_service::StripeEndpoint endpoint) {
    options_.endpoint = std::move(endpoint);
  }

  // The factory's client, or a StripeClient for the key with `timeout` (20 s when none).
  stripe_service::StripeClient client(const std::string& api_key,
                                      std::optional<double> timeout = std::nullopt) const;
  // The issuer's key without surrounding white space; "" when none or the lookup failed.
  std::string key(const std::string& issuer_nif) const;

  // The link state with configured, test_mode and refund_pending; the issuer is read from the
  // row when empty.
  json state(int64_t invoice_id, const std::string& issuer_nif = "") const;
  // Why no link is made at issuance ("disabled", "type", "no_key", "amount"); "" when one is.
  std::string auto_link_reason(const models::Invoice& invoice) const;

  // The issue path. link_new_invoice makes the link of an invoice about to be rendered and sets
  // pay_link (none while no link is due or within the offline pause); Stripe's failures raise.
  // A replayed answer naming a link that no longer takes payments is made again without a key.
  json link_new_invoice(models::Invoice& invoice);
  // Stores pay_link on the saved row as open; false without a link, a row id, or a writable row.
  bool persist_new_link(const models::Invoice& invoice) const;
  // Deactivates the link of an invoice that was not saved and clears pay_link.
  void discard_new_link(models::Invoice& invoice) const;

  // The user's actions: {ok: true, status, stripe[, duplicate]} or {ok: false, reason}.
  // Stripe's failures raise.
  json create_link(int64_t invoice_id) const;
  json check_payment(int64_t invoice_id) const;
  json cancel_link(int64_t invoice_id) const;
  // Reverses, per unreversed Stripe collection, what Stripe reports refunded on its
  // PaymentIntent (at most the row).
  json record_refund(int64_t invoice_id) const;

  // The ledger's answer for a paid Checkout Session ({session_id, amount, paid_at,
  // payment_intent}), recorded once under the PaymentIntent (else the session); the link is
  // then paid.
  json record_payment(int64_t invoice_id, const json& payment) const;
  // The invoice's Stripe collections that are not reversals and not reversed, oldest first.
  std::vector<json> unreversed_stripe_rows(int64_t invoice_id) const;

  // Deactivates an open link whose amount is no longer right; best effort, never raises.
  bool close_open_link(int64_t invoice_id);
  // The ledger's after-collection callback: money from outside Stripe closes the open link.
  void on_collection(const std::string& source_type, int64_t source_id, const std::string& method);

 private:
  void deactivate(const std::string& api_key, const std::string& link_id,
                  std::optional<double> timeout = std::nullopt) const;
  void clear(int64_t invoice_id) const;
  bool offline_now() const;
  void start_offline_pause();

  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<CollectionService> collection_;
  InvoiceStripeStorage links_;
  KeyProvider key_for_;
  Options options_;
  // Monotonic seconds before which the issue path leaves Stripe alone; any thread may write it.
  std::atomic<double> offline_until_{0.0};
};

// What the issue hook needs of the direct-debit service.
class NewInvoiceDebits {
 public:
  virtual ~NewInvoiceDebits() = default;
  // The plan (also set as invoice.pay_debit) when the invoice will be charged against a
  // mandate; null otherwise.
  virtual json prepare_new_invoice(models::Invoice& invoice) = 0;
  // Charges the saved, planned invoice; its answer, null when there was nothing to charge.
  virtual json charge_new_invoice(models::Invoice& invoice) = 0;
  // The invoice was cancelled by a rectificative; true when the user was warned of a debit.
  virtual bool on_rectified(int64_t invoice_id) = 0;
};

// Around each issue: a planned direct debit, else a payment link, so the PDF prints the right
// payment block; after the save the debit is sent or the link stored (or withdrawn). Never
// throws: every failure is logged and the issue goes on.
class StripeIssueHook : public CollectionHook {
 public:
  explicit StripeIssueHook(std::shared_ptr<InvoiceStripeService> service,
                           std::shared_ptr<NewInvoiceDebits> debits = nullptr)
      : service_(std::move(service)), debits_(std::move(debits)) {}

  void before_render(models::Invoice& invoice) override;
  void after_save(models::Invoice& invoice) override;
  void on_failed(models::Invoice& invoice) override;
  void on_rectified(int64_t invoice_id) override;

 private:
  bool plan_debit(models::Invoice& invoice);

  std::shared_ptr<InvoiceStripeService> service_;
  std::shared_ptr<NewInvoiceDebits> debits_;
};

}  // namespace qv::services
