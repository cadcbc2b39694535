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

}  // namespace qv::services::stripe_service
