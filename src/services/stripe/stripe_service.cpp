#include "services/stripe/stripe_service.h"

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <span>

#include "utils/money.h"
#include "utils/unicode_text.h"

namespace qv::services::stripe_service {
namespace {

constexpr std::string_view TEST_MARKER = "_test_";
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
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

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

int64_t to_cents(double amount) { return utils::cents_half_up(amount); }

StripeClient::StripeClient(std::string_view api_key, double timeout, StripeEndpoint endpoint)
    : timeout_(timeout), endpoint_(std::move(endpoint)) {
  if (!is_valid_key_format(api_key)) throw StripeError("invalid_key_format");
  api_key_ = utils::strip(api_key);
}

json StripeClient::call(const std::string& method, std::string_view path, const Fields& data,
                        const Fields& params, const std::string& idempotency_key) const {
  utils::HttpRequest request;
  request.method = method;
  request.url = utils::url_with_query(endpoint_.api_base + std::string(path), params);
  request.headers.emplace_back("Authorization", "Bearer " + api_key_);
  if (!idempotency_key.empty()) request.headers.emplace_back("Idempotency-Key", idempotency_key);
  if (!data.empty()) {
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = utils::form_encode(data);
  }
  request.timeout = std::chrono::milliseconds(std::llround(timeout_ * 1000.0));
  request.ca_bundle_path = endpoint_.ca_bundle_path;

  const utils::HttpResponse response = utils::http_request(request);
  if (!response.answered) throw StripeOffline(response.error);
  json body = json::parse(response.body, nullptr, false);
  if (!body.is_object()) body = json::object();
  if (response.status_code >= FIRST_ERROR_STATUS) throw refusal(response.status_code, body);
  return body;
}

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

bool StripeClient::verify_key() const {
  call("GET", "/payment_links", {}, {{"limit", "1"}});
  return true;
}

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
  if (cents < to_cents(MIN_AMOUNT)) throw StripeError("amount_too_small");
  const std::string text = utils::first_chars(description, DESCRIPTION_MAX);
  const std::string currency_code = currency.empty() ? "eur" : utils::lower(currency);
  const json price = call("POST", "/prices",
                          {{"currency", currency_code},
                           {"unit_amount", std::to_string(cents)},
                           {"product_data[name]", text.empty() ? product_fallback : text}},
                          {}, idempotency_key.empty() ? "" : idempotency_key + "-price");

  Fields link = {{"line_items[0][price]", text_member(price, "id")},
                 {"line_items[0][quantity]", "1"},
                 {"restrictions[completed_sessions][limit]", "1"}};
  if (!text.empty()) link.emplace_back("payment_intent_data[description]", text);
  for (const auto& [key, value] : metadata) {
    link.emplace_back("metadata[" + key + "]", value);
    link.emplace_back("payment_intent_data[metadata][" + key + "]", value);
  }
  const json created = call("POST", "/payment_links", link, {}, idempotency_key);
  return {{"id", text_member(created, "id")},
          {"url", text_member(created, "url")},
          {"amount", static_cast<double>(cents) / 100.0}};
}

void StripeClient::deactivate_payment_link(const std::string& link_id) const {
  call("POST", "/payment_links/" + link_id, {{"active", "false"}});
}

json StripeClient::get_payment(const std::string& link_id) const {
  const json page =
      call("GET", "/checkout/sessions", {},
           {{"payment_link", link_id}, {"status", "complete"}, {"limit", SESSIONS_PAGE}});
  const json sessions = page.value("data", json::array());
  if (!sessions.is_array()) return nullptr;
  for (const json& session : sessions) {
    if (!session.is_object() || session.value("payment_status", json()) != "paid") continue;
    const json total = session.value("amount_total", json());
    const json created = session.value("created", json());
    json intent = session.value("payment_intent", json());
    if (intent.is_object()) intent = intent.value("id", json());
    return {{"session_id", text_member(session, "id")},
            {"amount", total.is_number() ? total.get<double>() / 100.0 : 0.0},
            {"paid_at", created.is_number_integer() ? created.get<int64_t>() : 0},
            {"payment_intent", intent.is_string() ? intent.get<std::string>() : ""}};
  }
  return nullptr;
}

}  // namespace qv::services::stripe_service
