// The program's one door to Stripe's REST API: the key checks, the error types every Stripe
// caller handles, and StripeClient, built afresh from one issuer's key for each operation, with
// its single request primitive, the key check, the permission probes and the payment links.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/http_client.h"
#include "utils/json_fwd.h"

namespace qv::services::stripe_service {

inline constexpr std::string_view API_BASE = "https://api.stripe.com/v1";
// Live secret, test secret, live restricted, test restricted.
inline constexpr std::array<std::string_view, 4> KEY_PREFIXES = {"sk_live_", "sk_test_", "rk_live_",
                                                                 "rk_test_"};
// The smallest amount a payment link or a direct debit is made for; the largest one SEPA debit.
inline constexpr double MIN_AMOUNT = 0.5;
inline constexpr double SEPA_MAX_AMOUNT = 10000.0;
inline constexpr double DEFAULT_TIMEOUT = 20.0;

// Currencies Stripe counts in whole units: an amount in them is not a number of cents, so no
// link is made for them.
inline constexpr std::array<std::string_view, 16> ZERO_DECIMAL_CURRENCIES = {
    "bif", "clp", "djf", "gnf", "jpy", "kmf", "krw", "mga",
    "pyg", "rwf", "ugx", "vnd", "vuv", "xaf", "xof", "xpf"};

// The event types the program reads, in the order they are asked for.
inline constexpr std::array<std::string_view, 11> EVENT_TYPES = {
    "checkout.session.completed",
    "checkout.session.async_payment_succeeded",
    "checkout.session.async_payment_failed",
    "checkout.session.expired",
    "charge.refunded",
    "payment_intent.processing",
    "payment_intent.succeeded",
    "payment_intent.payment_failed",
    "charge.dispute.created",
    "charge.dispute.closed",
    "mandate.updated",
};
inline constexpr int64_t EVENTS_PAGE_MAX = 100;
inline constexpr int EVENTS_MAX_PAGES = 20;

// Metadata keys that trace a Stripe object back to the program's record.
inline constexpr std::string_view META_DOC_TYPE = "quorvanta_doc_type";
inline constexpr std::string_view META_DOC = "quorvanta_doc";
inline constexpr std::string_view META_ISSUER = "quorvanta_issuer";
inline constexpr std::string_view META_BUDGET = "quorvanta_budget";
inline constexpr std::string_view META_CUSTOMER = "quorvanta_customer";
inline constexpr std::string_view META_DEBIT = "quorvanta_debit";

// The areas a restricted key must be allowed to read for SEPA direct debit, with their lists.
struct PermissionProbe {
  std::string_view area;
  std::string_view path;
};
inline constexpr std::array<PermissionProbe, 6> PERMISSION_PROBES = {{
    {"customers", "/customers"},
    {"checkout_sessions", "/checkout/sessions"},
    {"payment_intents", "/payment_intents"},
    {"setup_intents", "/setup_intents"},
    {"charges", "/charges"},
    {"balance_transactions", "/balance_transactions"},
}};
// Mandates have no list to probe: reading a mandate that does not exist answers not found to a
// key that may read mandates, and 403 to one that may not.
inline constexpr std::string_view MANDATES_AREA = "mandates";
inline constexpr std::string_view MANDATE_PROBE_PATH = "/mandates/mandate_quorvanta_probe";

// Stripe refused a request. `status` is the HTTP status (0 without an answer); `code` Stripe's
// error code, else its error type, else empty.
class StripeError : public std::runtime_error {
 public:
  explicit StripeError(const std::string& message, int status = 0, std::string code = {})
      : std::runtime_error(message), status_(status), code_(std::move(code)) {}
  const char* message() const { return what(); }
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_;
};

// Stripe could not be reached (network, TLS, time-out, a broken answer): status 0, no code, the
// transport failure's text. Callers that tell it from a refusal catch it first.
class StripeOffline : public StripeError {
 public:
  explicit StripeOffline(const std::string& message) : StripeError(message) {}
};

// The trimmed key begins with one of KEY_PREFIXES (case-sensitive); nothing else is checked.
bool is_valid_key_format(std::string_view key);
// The key holds the test-mode marker "_test_" anywhere (white space is not removed first).
bool is_test_key(std::string_view key);
// Whether an id taken from an answer, an event or a row may enter a request path: 1 to 255
// letters, digits and underscores.
bool is_safe_id(std::string_view id);
// Integer cents of an amount in currency units, half-up from its shortest decimal text
// (1.005 gives 101). Throws std::invalid_argument for an amount that is not finite.
int64_t to_cents(double amount);

// Where a client sends its requests and which roots verify the server; tests point it at a
// stand-in. The base must be https://, or http:// on 127.0.0.1.
struct StripeEndpoint {
  std::string api_base = std::string(API_BASE);
  std::string ca_bundle_path;  // empty: the system's trusted roots
};

class StripeClient;

// The events after a cursor, or since a time, handed out oldest first and fetched as they are
// asked for (see StripeClient::iter_events_since). A failed page request raises out of next().
class EventStream {
 public:
  // The next event, or none at the end.
  std::optional<json> next();

 private:
  friend class StripeClient;
  EventStream(const StripeClient& client, std::string cursor, int64_t created_gte,
              std::vector<std::string> types, int max_pages);
  void fetch_forward();
  void fetch_backlog();

  const StripeClient* client_;
  std::string cursor_;
  int64_t created_gte_;
  std::vector<std::string> types_;
  int pages_left_;
  bool forward_;
  bool done_ = false;
  std::vector<json> pending_;  // newest first: handed out from the back
};

class StripeClient {
 public:
  // Flat form or query fields, sent as they are: nested parameters are bracketed keys
  // ("metadata[key]", "expand[0]"), integers in decimal, booleans "true" / "false".
  using Fields = utils::HttpFields;

  // Throws StripeError("invalid_key_format") for a key that fails is_valid_key_format; sends
  // nothing. The key is kept without its surrounding white space.
  // A base address that is neither https:// nor http:// on 127.0.0.1 throws
  // StripeError("invalid_api_base"); a time-out that is not above zero std::invalid_argument.
  explicit StripeClient(std::string_view api_key, double timeout = DEFAULT_TIMEOUT,
                        StripeEndpoint endpoint = {});

  const std::string& api_key() const { return api_key_; }
  double timeout() const { return timeout_; }
  // Asked while each request runs; true stops it, which then raises StripeOffline.
  void set_abort(std::function<bool()> abort) { abort_ = std::move(abort); }

  // One page of payment links: true when Stripe accepts the key; a refusal raises its
  // StripeError (a restricted key without read access to Payment Links included), an
  // unreachable Stripe StripeOffline.
  bool verify_key() const;
  // One event: true when readable, false when Stripe answers 403; any other failure raises.
  bool check_events_permission() const;
  // Each area of PERMISSION_PROBES, then "mandates", in that order, mapped to false only when
  // Stripe answered 403. A secret key is granted everything without a request. StripeOffline
  // on any probe ends the check.
  json check_permissions() const;

  // A price with an inline product, then a Payment Link that accepts one completed payment,
  // for `amount` in units of `currency` (lower-cased; empty is "eur"). Description and product
  // name are cut to 250 characters; each metadata entry goes on the link and on its
  // PaymentIntent. A non-empty idempotency key goes on the link request and, with
  // "-price" appended, on the price request. Answers {id, url, amount, replayed}, `replayed`
  // true when Stripe answered the link request with the first answer given to its key. Before
  // any request, an amount under MIN_AMOUNT raises StripeError("amount_too_small") and a
  // currency of ZERO_DECIMAL_CURRENCIES StripeError("currency_not_supported").
  json create_payment_link(double amount, const std::string& description,
                           const Fields& metadata = {}, const std::string& idempotency_key = "",
                           const std::string& product_fallback = "Presupuesto",
                           const std::string& currency = "eur") const;
  // The Payment Link as Stripe holds it (`active` tells whether it still takes payments).
  json get_payment_link(const std::string& link_id) const;
  // The link stops accepting payments (a link cannot be deleted); 404 for an unknown link.
  void deactivate_payment_link(const std::string& link_id) const;
  // The newest paid session among the link's last 10 completed ones, as {session_id, amount,
  // paid_at, payment_intent}; null while none is paid.
  json get_payment(const std::string& link_id) const;

  // --- events ---
  // One page {data, has_more} of GET /events, newest first: `limit` clamped to 1..100, the
  // given types (EVENT_TYPES when empty) as types[i], each cursor only when not empty,
  // created[gte] only when not zero.
  json list_events(const std::vector<std::string>& types = {},
                   const std::string& ending_before = "", const std::string& starting_after = "",
                   int64_t created_gte = 0, int64_t limit = EVENTS_PAGE_MAX) const;
  // With a cursor: the pages right after it, each handed out (oldest first) before the next is
  // asked for, until a page is empty or the last. Without: every page since `created_gte`
  // going back in time, then all of them oldest first. At most `max_pages` requests. The
  // stream keeps a pointer to this client, which must outlive it.
  EventStream iter_events_since(const std::string& cursor = "", int64_t created_gte = 0,
                                const std::vector<std::string>& types = {},
                                int max_pages = EVENTS_MAX_PAGES) const;

  // --- customers, mandate sessions, SEPA intents and fees ---
  // A customer (name cut to 250 characters, always sent; e-mail when given; metadata);
  // answers its id.
  std::string create_customer(const std::string& name, const std::string& email = "",
                              const Fields& metadata = {},
                              const std::string& idempotency_key = "") const;
  // A Checkout Session in setup mode where the customer signs a SEPA mandate; each metadata
  // entry also goes on its SetupIntent. Answers Stripe's session.
  json create_setup_session(const std::string& customer_id, const std::string& success_url,
                            const Fields& metadata = {}, const std::string& locale = "") const;
  json get_checkout_session(const std::string& session_id) const;
  void expire_checkout_session(const std::string& session_id) const;
  // The SetupIntent with its mandate and payment method expanded.
  json get_setup_intent(const std::string& intent_id) const;
  // Charges the signed mandate now, in euros, confirmed off session. An amount under
  // MIN_AMOUNT raises StripeError("amount_too_small") before any request; no upper bound here.
  json create_sepa_payment_intent(double amount, const std::string& customer_id,
                                  const std::string& payment_method_id,
                                  const std::string& mandate_id,
                                  const std::string& description = "", const Fields& metadata = {},
                                  const std::string& idempotency_key = "") const;
  // The PaymentIntent; with `with_latest_charge` its latest charge expanded into an object
  // (amount_refunded, disputes).
  json get_payment_intent(const std::string& intent_id, bool with_latest_charge = false) const;
  // {balance_txn, fee, currency, created, livemode} of the PaymentIntent's latest charge, or
  // null while Stripe has not booked it.
  json get_charge_fee(const std::string& intent_id) const;

 private:
  friend class EventStream;
  // call, telling through `replayed` whether Stripe answered Idempotent-Replayed: true.
  json exchange(const std::string& method, std::string_view path, const Fields& data,
                const Fields& params, const std::string& idempotency_key, bool* replayed) const;
  // The one request: the Bearer key, an Idempotency-Key when one is given, no other header of
  // its own. Answers the body read as JSON (a body that is not JSON counts as an empty
  // object); raises StripeOffline without an answer and StripeError for a status of 400 or
  // above. Neither retries nor logs.
  json call(const std::string& method, std::string_view path, const Fields& data = {},
            const Fields& params = {}, const std::string& idempotency_key = {}) const;
  // A GET that answers false when Stripe forbids it (403) and true for any other answer;
  // StripeOffline passes.
  bool probe(std::string_view path, const Fields& params = {}) const;
  bool is_secret_key() const;

  std::string api_key_;
  double timeout_;
  StripeEndpoint endpoint_;
  std::function<bool()> abort_;
};

}  // namespace qv::services::stripe_service
