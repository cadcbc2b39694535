// SEPA direct debits through Stripe: invoices of payment type "04" charged against the mandate
// the customer signed, planned at issuance (the PDF announces the debit) or charged from the
// detail; each debit row is written before Stripe is asked and its uid is the request's
// idempotency key, so a lost answer is asked again and never charges twice. PaymentIntent
// states bring each debit to its end and settle the invoice in the payment ledger.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/store/collections_storage.h"
#include "services/store/stripe_debit_storage.h"
#include "services/stripe/invoice_stripe_service.h"
#include "services/stripe/stripe_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

class CollectionService;
class StorageService;
class StripeMandateService;

inline constexpr std::string_view METHOD_STRIPE_SEPA = "stripe_sepa";
inline constexpr std::string_view DISPUTE_METHOD = "stripe_dispute";
inline constexpr std::string_view SETTING_AUTO_DEBIT = "stripe_auto_debit";
inline constexpr std::string_view DIRECT_DEBIT = "04";
inline constexpr std::string_view STRIPE_SYNC_CHANNEL = "stripe:sync";
inline constexpr std::string_view DEBIT_CURRENCY = "EUR";
inline constexpr int64_t DEBIT_LIST_LIMIT = 500;
// Past this age an unconfirmed debit's idempotency key no longer protects against a second
// charge: it is given up instead of sent again.
inline constexpr int64_t PENDING_RETRY_SECONDS = 86400;
inline constexpr int64_t DEBIT_SWEEP_LIMIT = 200;

// Whether a failed request may still have reached Stripe (no answer, 409, 429, 5xx): the debit
// then stays pending and is sent again under the same key.
bool is_ambiguous(const stripe_service::StripeError& error);

class StripeDebitService : public NewInvoiceDebits {
 public:
  using KeyProvider = std::function<std::string(const std::string& issuer_nif)>;
  using SettingsProvider = std::function<json()>;
  using EventSink = std::function<void(const std::string& channel, const json& payload)>;

  struct Options {
    SettingsProvider settings_provider;  // none: no preferences (no debits at issuance)
    StripeClientFactory client_factory;  // none: a StripeClient for `endpoint`
    std::shared_ptr<InvoiceStripeService> link_service;
    EventSink on_event;
    double issue_timeout = ISSUE_TIMEOUT;
    stripe_service::StripeEndpoint endpoint;
    std::function<double()> clock;  // Unix seconds; none: the system clock
  };

  StripeDebitService(std::shared_ptr<StorageService> storage,
                     std::shared_ptr<CollectionService> collection,
                     std::shared_ptr<StripeMandateService> mandates, KeyProvider key_provider,
                     Options options);

  void set_endpoint(stripe_service::StripeEndpoint endpoint) {
    options_.endpoint = std::move(endpoint);
  }
  const StripeDebitStorage& store() const { return store_; }

  // {reason, mandate, amount}: reason "" when the invoice about to be issued will be charged,
  // else "disabled", "type", "currency", "payment_type", "no_key", "amount" or "no_mandate".
  // Reads local data only.
  json plan_debit(const models::Invoice& invoice) const;
  // Sets invoice.pay_debit {mandate_id, last4, mandate_ref, amount} when planned and answers
  // it; null (pay_debit untouched) otherwise.
  json prepare_new_invoice(models::Invoice& invoice) override;
  // Charges a saved invoice that was planned, for at most the planned amount, within the issue
  // time-out; null when it was not planned or not saved.
  json charge_new_invoice(models::Invoice& invoice) override;
  // Checks the invoice, writes the pending debit and sends it: {ok: true, status, debit} once
  // Stripe was asked, {ok: false, reason} for a refusal (nothing written). Stripe's failures
  // raise after the row was settled: pending when the request may have arrived, failed
  // otherwise.
  json charge(int64_t invoice_id, const std::string& origin = "manual",
              std::optional<double> amount = std::nullopt,
              std::optional<double> timeout = std::nullopt);
  // Sends (again) one pending debit under its own key.
  json send(const json& debit, const json& row, const json& mandate, const std::string& api_key,
            std::optional<double> timeout = std::nullopt);

  // The local debit of a PaymentIntent: by its id, else by the uid in its metadata while that
  // debit has no PaymentIntent yet.
  std::optional<json> find_for_intent(const json& intent) const;
  // Brings the debit to the PaymentIntent's state, settling a succeeded one once in the
  // ledger; answers the state, "ignored" (not ours) or "error" (the ledger refused).
  std::string apply_intent(const json& intent, int64_t paid_at = 0);

  // A dispute opened or lost: the collection under its PaymentIntent reversed (":RET"), at
  // most the disputed amount; the debit and the invoice disputed. {outcome, invoice_id, amount}
  // with outcome "disputed", "duplicate", "foreign" or "rejected:<reason>". `at` dates the
  // reversal (Unix seconds; 0: the dispute's own time).
  json on_dispute(const json& dispute, int64_t at = 0);
  // A dispute won: what the dispute reversed collected again (":DSP-WON"), the debit succeeded
  // and the invoice paid. Outcomes "settled", "duplicate", "ignored", "foreign", "rejected:…".
  json on_dispute_won(const json& dispute, int64_t at = 0);

  // The user's check of an invoice's latest debit: its PaymentIntent read back, or a debit
  // Stripe never confirmed sent again under its key (given up as "not_sent", "no_mandate" or
  // "amount_changed" as the sweep would). {ok: false, reason} for "not_found", "mirrored",
  // "no_debit", "stripe_not_configured", "mode_mismatch"; Stripe's failures raise.
  json refresh(int64_t invoice_id);
  // The poller's housekeeping of one issuer: unconfirmed debits sent again or given up, and on
  // a full sweep every debit at the bank read back. Answers the changes {debit, before, after}.
  // StripeOffline and a 403 end the sweep.
  std::vector<json> sweep(const std::string& issuer_nif, bool full = false);

  // The treasury view: the debits (of one issuer, of one state), newest first, at most 500,
  // each with the invoice's number, its customer's name and whether it may be charged again.
  std::vector<json> list_debits(const std::string& issuer_nif = "",
                                const std::string& status = "") const;
  // {debit: the invoice's latest debit or null, mandate: {id, last4, mandate_ref, test_mode} of
  // the mandate a direct-debit invoice could be charged with, or null}. `row` is the stored
  // invoice when the caller has it.
  json debit_state(int64_t invoice_id, const json& row = nullptr) const;
  // {mandate_id, amount, last4, mandate_ref} of the debit on its way, or null.
  json pay_debit_for(int64_t invoice_id) const;

  // A rectificative cancelled the invoice: a debit Stripe never received is dropped; one at the
  // bank is reported to the page (true).
  bool on_rectified(int64_t invoice_id) override;

 private:
  stripe_service::StripeClient client(const std::string& api_key,
                                      std::optional<double> timeout) const;
  std::string key(const std::string& issuer_nif) const;
  void emit(const json& payload) const;
  json result(int64_t invoice_id, const std::string& status) const;
  struct DisputedInvoice {
    std::string intent;
    std::optional<json> debit;
    int64_t invoice_id = 0;
  };
  DisputedInvoice disputed_invoice(const json& dispute) const;
  struct Resend {
    json row;
    json mandate;
  };
  // The invoice and mandate to send an unconfirmed debit again with; none after failing it
  // ("not_sent" past PENDING_RETRY_SECONDS, "no_mandate", "amount_changed").
  std::optional<Resend> resendable(const json& debit) const;
  std::string retry_unsent(const json& debit, const std::string& api_key);
  std::string lookup(const json& debit, const std::string& api_key);
  void fail(const json& debit, const std::string& code, const std::string& message = "") const;

  std::shared_ptr<StorageService> storage_;
  std::shared_ptr<CollectionService> collection_;
  std::shared_ptr<StripeMandateService> mandates_;
  KeyProvider key_for_;
  Options options_;
  StripeDebitStorage store_;
  InvoiceStripeStorage links_;
};

}  // namespace qv::services
