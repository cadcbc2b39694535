/*
 * Turns typed calls into HTTP requests to Stripe and reads the JSON answers defensively. Methods
 * build form or query fields and hand them to `call`, which goes through `exchange`; there the
 * Bearer key, time-out and abort hook are applied, and an unanswered request or an error status
 * becomes an exception. Past that point a body is known to be a JSON object, though its members
 * may be missing or of another type, so readers check each one they use. `EventStream` sits on top
 * of `list_events`, pulling pages through a client pointer and buffering them so that events come
 * out oldest first.
 */
#include "services/stripe/stripe_service.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <span>

#include "utils/json_text.h"
#include "utils/money.h"
#include "utils/unicode_text.h"

namespace qv::services::stripe_service {
namespace {

constexpr std::string_view TEST_MARKER = "_test_";
// Picked by position: the first two entries of KEY_PREFIXES must stay the unrestricted secret
// keys. If a restricted prefix moved there, `check_permissions` would grant it everything without
// asking Stripe.
constexpr std::array<std::string_view, 2> SECRET_KEY_PREFIXES = {KEY_PREFIXES[0], KEY_PREFIXES[1]};
constexpr int FIRST_ERROR_STATUS = 400;
constexpr int FORBIDDEN = 403;
// Stripe's longest product name and PaymentIntent description that we send.
constexpr std::size_t DESCRIPTION_MAX = 250;
constexpr const char* SESSIONS_PAGE = "10";

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// The member as text when it is a non-empty string, else "".
std::string text_member(const json& object, const char* name) {
  // `find` on a JSON value that is not an object gives `end()`, so a null or a list also reads as
  // "" here instead of throwing.
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

constexpr std::size_t ID_MAX = 255;

// An id bound for a request path; anything else is refused before a request.
const std::string& path_id(const std::string& id) {
  if (!is_safe_id(id)) throw StripeError("invalid_id");
  return id;
}

std::string first_chars_of(const std::string& text) {
  return utils::first_chars(text, DESCRIPTION_MAX);
}

// Stripe does not copy the metadata of a link or session to the intent it creates, so a non-empty
// `copy_prefix` sends each entry twice. With the prefix "payment_intent_data", the entry a=7
// becomes metadata[a]=7 and payment_intent_data[metadata][a]=7.
void add_metadata(StripeClient::Fields& form, const StripeClient::Fields& metadata,
                  const std::string& copy_prefix = "") {
  for (const auto& [key, value] : metadata) {
    form.emplace_back("metadata[" + key + "]", value);
    if (!copy_prefix.empty()) form.emplace_back(copy_prefix + "[metadata][" + key + "]", value);
  }
}

// `name` must be given in lower case, since only the header's own name is lowered. The first
// header of that name decides, and its value must be exactly "true".
bool header_is_true(const utils::HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (utils::lower(key) == name) return value == "true";
  }
  return false;
}

// Builds the exception without throwing it. An error with a message and a type but no code carries
// the type as its code; a 502 whose body held no JSON object gives the message "HTTP 502" and an
// empty code.
StripeError refusal(long status, const json& body) {
  json error = json::object();
  if (const auto it = body.find("error"); it != body.end() && it->is_object()) error = *it;
  std::string message = text_member(error, "message");
  if (message.empty()) message = "HTTP " + std::to_string(status);
  std::string code = text_member(error, "code");
  if (code.empty()) code = text_member(error, "type");
  return StripeError(message, static_cast<int>(status), std::move(code));
}

}  // namespace

bool is_valid_key_format(std::string_view key) {
  if (key.empty()) return false;
  return starts_with_any(utils::strip(key), KEY_PREFIXES);
}

bool is_test_key(std::string_view key) { return key.find(TEST_MARKER) != std::string_view::npos; }

// The ranges are spelled out in ASCII so that the result does not depend on the locale. A slash,
// dot, question mark or percent sign would change which path is requested: "pl_1" passes, "pl_1/x"
// does not.
bool is_safe_id(std::string_view id) {
  if (id.empty() || id.size() > ID_MAX) return false;
  for (const char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

int64_t to_cents(double amount) { return utils::cents_half_up(amount); }

// The checks run in order, key format, base address, then time-out, so the first one to fail
// decides the exception. `api_key_` is filled only once all have passed.
StripeClient::StripeClient(std::string_view api_key, double timeout, StripeEndpoint endpoint)
    : timeout_(timeout), endpoint_(std::move(endpoint)) {
  if (!is_valid_key_format(api_key)) throw StripeError("invalid_key_format");
  const std::string& base = endpoint_.api_base;
  const bool local_http =
      base.starts_with("http://127.0.0.1:") || base.starts_with("http://127.0.0.1/");
  if (!base.starts_with("https://") && !local_http) throw StripeError("invalid_api_base");
  (void)utils::timeout_from_seconds(timeout_);
  api_key_ = utils::strip(api_key);
}

// Passing a null `replayed` means the replay header is not looked at; use `exchange` directly when
// the caller has to know.
json StripeClient::call(const std::string& method, std::string_view path, const Fields& data,
                        const Fields& params, const std::string& idempotency_key) const {
  return exchange(method, path, data, params, idempotency_key, nullptr);
}

// `params` go into the URL and `data` into the form body. With empty `data` neither a body nor a
// Content-Type is set, as when a session is expired.
json StripeClient::exchange(const std::string& method, std::string_view path, const Fields& data,
                            const Fields& params, const std::string& idempotency_key,
                            bool* replayed) const {
  utils::HttpRequest request;
  request.method = method;
  request.url = utils::url_with_query(endpoint_.api_base + std::string(path), params);
  request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  if (!idempotency_key.empty()) request.headers.emplace_back("Idempotency-Key", idempotency_key);
  if (!data.empty()) {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = utils::form_encode(data);
  }
  request.timeout = utils::timeout_from_seconds(timeout_);
  request.ca_bundle_path = endpoint_.ca_bundle_path;
  request.abort = abort_;

  const utils::HttpResponse response = utils::http_request(request);
  if (!response.answered) throw StripeOffline(response.error);
  // An answer that does not read as a JSON object carries nothing; its status still decides.
  json body = json::object();
  // A parse failure is swallowed on purpose: an HTML error page must still end as a `StripeError`
  // with its status. A list or a bare value is dropped as well, because callers use `value()` on
  // the result and that throws on anything but an object.
  try {
    json parsed = utils::parse_json(response.body);
    if (parsed.is_object()) body = std::move(parsed);
  } catch (const std::exception&) {
  }
  // Thrown before `replayed` is written, so after a refusal the caller's flag keeps the value it
  // had.
  if (response.status_code >= FIRST_ERROR_STATUS) throw refusal(response.status_code, body);
  if (replayed != nullptr) *replayed = header_is_true(response.headers, "idempotent-replayed");
  return body;
}

// Only 403 counts as a denial. The mandate probe asks for an id that is not expected to exist, so
// its usual good answer is a 404, which gives true here.
bool StripeClient::probe(std::string_view path, const Fields& params) const {
  try {
    call("GET", path, {}, params);
    return true;
  } catch (const StripeOffline&) {
    throw;
  } catch (const StripeError& e) {
    return e.status() != FORBIDDEN;
  }
}

bool StripeClient::is_secret_key() const { return starts_with_any(api_key_, SECRET_KEY_PREFIXES); }

// Never returns false: a key that Stripe does not accept leaves as an exception.
bool StripeClient::verify_key() const {
  call("GET", "/payment_links", {}, {{"limit", "1"}});
  return true;
}

// Stricter than `probe`: a 401 or a 500 is thrown on, whereas `probe` would answer true for it.
bool StripeClient::check_events_permission() const {
  try {
    call("GET", "/events", {}, {{"limit", "1"}});
    return true;
  } catch (const StripeOffline&) {
    throw;
  } catch (const StripeError& e) {
    if (e.status() == FORBIDDEN) return false;
    throw;
  }
}

// A restricted key costs seven requests, one after another: the six listed areas and the mandate.
// If one finds Stripe unreachable, the answers gathered so far are lost with the exception.
json StripeClient::check_permissions() const {
  json granted = json::object();
  if (is_secret_key()) {
    for (const PermissionProbe& area : PERMISSION_PROBES) granted[std::string(area.area)] = true;
    granted[std::string(MANDATES_AREA)] = true;
    return granted;
  }
  for (const PermissionProbe& area : PERMISSION_PROBES) {
    granted[std::string(area.area)] = probe(area.path, {{"limit", "1"}});
  }
  granted[std::string(MANDATES_AREA)] = probe(MANDATE_PROBE_PATH);
  return granted;
}

json StripeClient::create_payment_link(double amount, const std::string& description,
                                       const Fields& metadata, const std::string& idempotency_key,
                                       const std::string& product_fallback,
                                       const std::string& currency) const {
  const int64_t cents = to_cents(amount);
  // Compared after rounding to cents, so the limit is 50 cents: 0.495 rounds up to 50 and passes,
  // 0.494 becomes 49 and is refused.
  if (cents < to_cents(MIN_AMOUNT)) throw StripeError("amount_too_small");
  const std::string text = first_chars_of(description);
  const std::string currency_code = currency.empty() ? "eur" : utils::lower(currency);
  // The code is already in lower case, as the list is, so "JPY" matches "jpy". Without this check
  // 500 yen would be sent as a unit amount of 50000, which Stripe reads as 50000 yen.
  if (std::find(ZERO_DECIMAL_CURRENCIES.begin(), ZERO_DECIMAL_CURRENCIES.end(), currency_code) !=
      ZERO_DECIMAL_CURRENCIES.end()) {
    throw StripeError("currency_not_supported");
  }
  // Stripe ties an idempotency key to one request and its parameters, so the two requests need
  // different keys: "k7" gives "k7-price" here and "k7" for the link. On a repeat the price
  // request then answers the same price id, which keeps the link request identical as its key
  // demands.
  const json price = call("POST", "/prices",
                          {{"currency", currency_code},
                           {"unit_amount", std::to_string(cents)},
                           {"product_data[name]", text.empty() ? product_fallback : text}},
                          {}, idempotency_key.empty() ? "" : idempotency_key + "-price");

  Fields link = {{"line_items[0][price]", text_member(price, "id")},
                 {"line_items[0][quantity]", "1"},
                 {"restrictions[completed_sessions][limit]", "1"}};
  if (!text.empty()) link.emplace_back("payment_intent_data[description]", text);
  add_metadata(link, metadata, "payment_intent_data");
  bool replayed = false;
  const json created = exchange("POST", "/payment_links", link, {}, idempotency_key, &replayed);
  // The amount is rebuilt from the cents sent, not from the argument: 1.005 was sent as 101 and is
  // reported as 1.01.
  return {{"id", text_member(created, "id")},
          {"url", text_member(created, "url")},
          {"amount", static_cast<double>(cents) / 100.0},
          {"replayed", replayed}};
}

json StripeClient::get_payment_link(const std::string& link_id) const {
  return call("GET", "/payment_links/" + path_id(link_id));
}

void StripeClient::deactivate_payment_link(const std::string& link_id) const {
  call("POST", "/payment_links/" + path_id(link_id), {{"active", "false"}});
}

// The link id travels as a query field, not in the path, so it does not go through `path_id`.
// Stripe lists newest first, hence the first paid session found is the newest.
json StripeClient::get_payment(const std::string& link_id) const {
  const json page =
      call("GET", "/checkout/sessions", {},
           {{"payment_link", link_id}, {"status", "complete"}, {"limit", SESSIONS_PAGE}});
  const json sessions = page.value("data", json::array());
  if (!sessions.is_array()) return nullptr;
  for (const json& session : sessions) {
    // A complete session need not be paid yet: with delayed methods such as SEPA debit the money
    // is confirmed later.
    if (!session.is_object() || session.value("payment_status", json()) != "paid") continue;
    // Read with a null default and then tested, because `value()` with a typed default throws when
    // the member is present but null. A total of 1250 gives 12.5; a missing one gives 0.
    const json total = session.value("amount_total", json());
    const json created = session.value("created", json());
    json intent = session.value("payment_intent", json());
    // Stripe gives the intent as an id, or as a whole object when expanded; both are reduced to
    // the id.
    if (intent.is_object()) intent = intent.value("id", json());
    return {{"session_id", text_member(session, "id")},
            {"amount", total.is_number() ? total.get<double>() / 100.0 : 0.0},
            {"paid_at", created.is_number_integer() ? created.get<int64_t>() : 0},
            {"payment_intent", intent.is_string() ? intent.get<std::string>() : ""}};
  }
  return nullptr;
}

// The answer always holds a list under `data` and a boolean under `has_more`, whatever Stripe
// sent. `EventStream` relies on this and reads both without checks.
json StripeClient::list_events(const std::vector<std::string>& types,
                               const std::string& ending_before, const std::string& starting_after,
                               int64_t created_gte, int64_t limit) const {
  // A limit of 500 is sent as 100, and 0 or a negative one as 1.
  Fields query = {{"limit", std::to_string(std::clamp<int64_t>(limit, 1, EVENTS_PAGE_MAX))}};
  if (types.empty()) {
    for (std::size_t i = 0; i < EVENT_TYPES.size(); ++i) {
      query.emplace_back("types[" + std::to_string(i) + "]", std::string(EVENT_TYPES[i]));
    }
  } else {
    for (std::size_t i = 0; i < types.size(); ++i) {
      query.emplace_back("types[" + std::to_string(i) + "]", types[i]);
    }
  }
  if (!ending_before.empty()) query.emplace_back("ending_before", ending_before);
  if (!starting_after.empty()) query.emplace_back("starting_after", starting_after);
  if (created_gte != 0) query.emplace_back("created[gte]", std::to_string(created_gte));
  const json page = call("GET", "/events", {}, query);
  json data = page.value("data", json::array());
  if (!data.is_array()) data = json::array();
  const json more = page.value("has_more", json());
  return {{"data", std::move(data)}, {"has_more", more.is_boolean() && more.get<bool>()}};
}

EventStream StripeClient::iter_events_since(const std::string& cursor, int64_t created_gte,
                                            const std::vector<std::string>& types,
                                            int max_pages) const {
  // The default types are filled in once, so that all pages of a stream are asked for with the
  // same filter.
  std::vector<std::string> fixed = types;
  if (fixed.empty()) fixed.assign(EVENT_TYPES.begin(), EVENT_TYPES.end());
  return EventStream(*this, cursor, created_gte, std::move(fixed), max_pages);
}

// `forward_` is worked out from the member `cursor_`, since the parameter has been moved from by
// then. This needs `cursor_` declared before `forward_` in the class. In forward mode
// `created_gte_` is not used.
EventStream::EventStream(const StripeClient& client, std::string cursor, int64_t created_gte,
                         std::vector<std::string> types, int max_pages)
    : client_(&client),
      cursor_(std::move(cursor)),
      created_gte_(created_gte),
      types_(std::move(types)),
      pages_left_(max_pages),
      forward_(!cursor_.empty()) {}

// Fetches only when the buffer is empty, and at most once per call in forward mode. Once `done_`
// is set, what is left in the buffer is still handed out before the end is reported.
std::optional<json> EventStream::next() {
  if (pending_.empty() && !done_) {
    if (forward_) {
      fetch_forward();
    } else {
      fetch_backlog();
    }
  }
  if (pending_.empty()) return std::nullopt;
  json event = std::move(pending_.back());
  pending_.pop_back();
  return event;
}

// With the cursor at e1, a page [e3, e2] is handed out as e2, then e3, and the cursor moves to e3,
// the newest. If the request throws, the cursor stays put and a later `next()` asks for the same
// page again, but the attempt has used up one page of the budget.
void EventStream::fetch_forward() {
  if (pages_left_-- <= 0) {
    done_ = true;
    return;
  }
  const json page = client_->list_events(types_, cursor_);
  const json& data = page["data"];
  if (data.empty()) {
    done_ = true;
    return;
  }
  pending_.assign(data.begin(), data.end());
  cursor_ = data.front().is_object() ? text_member(data.front(), "id") : "";
  // An empty cursor has to end the stream: `list_events` would leave it out and fetch the newest
  // events instead of the following ones.
  if (!page["has_more"].get<bool>() || cursor_.empty()) done_ = true;
}

void EventStream::fetch_backlog() {
  // Every page comes before the first event; all of them are handed out, oldest first.
  done_ = true;
  std::string after;
  for (; pages_left_ > 0; --pages_left_) {
    const json page = client_->list_events(types_, "", after, created_gte_);
    const json& data = page["data"];
    if (data.empty()) break;
    // Pages arrive from newest to oldest, so appending keeps the whole buffer newest first. Pages
    // [e5, e4] and [e3, e2] give [e5, e4, e3, e2], and taking from the back starts with e2.
    pending_.insert(pending_.end(), data.begin(), data.end());
    if (!page["has_more"].get<bool>()) break;
    // The last event of the page is its oldest; passing it as `starting_after` asks for the events
    // older than it.
    after = data.back().is_object() ? text_member(data.back(), "id") : "";
  }
}

// Without an idempotency key, each call makes another customer, even for the same name and e-mail.
// The result is "" when Stripe's answer holds no id.
std::string StripeClient::create_customer(const std::string& name, const std::string& email,
                                          const Fields& metadata,
                                          const std::string& idempotency_key) const {
  Fields form = {{"name", first_chars_of(name)}};
  if (!email.empty()) form.emplace_back("email", email);
  add_metadata(form, metadata);
  return text_member(call("POST", "/customers", form, {}, idempotency_key), "id");
}

// No idempotency key is sent, so a repeated call opens a new session. The metadata is copied under
// "setup_intent_data" because the mandate is collected by the SetupIntent, which would otherwise
// carry none of it.
json StripeClient::create_setup_session(const std::string& customer_id,
                                        const std::string& success_url, const Fields& metadata,
                                        const std::string& locale) const {
  Fields form = {{"mode", "setup"},
                 {"customer", customer_id},
                 {"success_url", success_url},
                 {"payment_method_types[0]", "sepa_debit"}};
  if (!locale.empty()) form.emplace_back("locale", locale);
  add_metadata(form, metadata, "setup_intent_data");
  return call("POST", "/checkout/sessions", form);
}

json StripeClient::get_checkout_session(const std::string& session_id) const {
  return call("GET", "/checkout/sessions/" + path_id(session_id));
}

void StripeClient::expire_checkout_session(const std::string& session_id) const {
  call("POST", "/checkout/sessions/" + path_id(session_id) + "/expire");
}

// Without the expansion Stripe answers `mandate` and `payment_method` as bare ids, and a caller
// would need further requests for their details.
json StripeClient::get_setup_intent(const std::string& intent_id) const {
  return call("GET", "/setup_intents/" + path_id(intent_id), {},
              {{"expand[0]", "mandate"}, {"expand[1]", "payment_method"}});
}

// The minimum is tested on rounded cents, as for payment links. `confirm` makes creation and
// charge a single request, and `off_session` tells Stripe that the customer is not there to
// authenticate. Repeating the call without an idempotency key would therefore start a second
// debit.
json StripeClient::create_sepa_payment_intent(double amount, const std::string& customer_id,
                                              const std::string& payment_method_id,
                                              const std::string& mandate_id,
                                              const std::string& description,
                                              const Fields& metadata,
                                              const std::string& idempotency_key) const {
  const int64_t cents = to_cents(amount);
  if (cents < to_cents(MIN_AMOUNT)) throw StripeError("amount_too_small");
  Fields form = {{"amount", std::to_string(cents)},
                 {"currency", "eur"},
                 {"customer", customer_id},
                 {"payment_method", payment_method_id},
                 {"mandate", mandate_id},
                 {"payment_method_types[0]", "sepa_debit"},
                 {"confirm", "true"},
                 {"off_session", "true"}};
  if (!description.empty()) form.emplace_back("description", first_chars_of(description));
  add_metadata(form, metadata);
  return call("POST", "/payment_intents", form, {}, idempotency_key);
}

json StripeClient::get_payment_intent(const std::string& intent_id, bool with_latest_charge) const {
  Fields query;
  if (with_latest_charge) query.emplace_back("expand[0]", "latest_charge");
  return call("GET", "/payment_intents/" + path_id(intent_id), {}, query);
}

// Expands two levels in one request, the charge and its balance transaction. Null comes back while
// there is no charge or the charge has no balance transaction yet, so callers can ask again later.
json StripeClient::get_charge_fee(const std::string& intent_id) const {
  const json intent = call("GET", "/payment_intents/" + path_id(intent_id), {},
                           {{"expand[0]", "latest_charge.balance_transaction"}});
  const json charge = intent.value("latest_charge", json());
  if (!charge.is_object()) return nullptr;
  const json txn = charge.value("balance_transaction", json());
  if (!txn.is_object() || text_member(txn, "id").empty()) return nullptr;
  const json fee = txn.value("fee", json());
  const json created = txn.value("created", json());
  const std::string currency = text_member(txn, "currency");
  const json livemode = intent.value("livemode", json());
  // The fee and currency come from the balance transaction, whose currency is that of the Stripe
  // balance and may differ from the payment's. A fee of 35 gives 0.35, while `livemode` is read
  // from the intent.
  return {{"balance_txn", text_member(txn, "id")},
          {"fee", utils::round2(fee.is_number() ? fee.get<double>() / 100.0 : 0.0)},
          {"currency", currency.empty() ? "eur" : utils::lower(currency)},
          {"created", created.is_number_integer() ? created.get<int64_t>() : 0},
          {"livemode", livemode.is_boolean() && livemode.get<bool>()}};
}

}  // namespace qv::services::stripe_service
