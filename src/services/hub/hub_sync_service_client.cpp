// HubClient: one request per protocol operation, every answer turned into the decoded object,
// HubOffline or HubClientError.
#include <nlohmann/json.hpp>

#include <string>

#include "services/hub/hub_sync_service.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"

namespace qv::services {

namespace {

// For example 409, "device_taken" and "in use" give "409 device_taken: in use"; with no message
// the text ends after the reason. This is what what() returns.
std::string client_error_text(int status, const std::string& reason, const std::string& message) {
  std::string text = std::to_string(status) + " " + reason;
  if (!message.empty()) text += ": " + message;
  return text;
}

// A member of an answer as text; empty when missing, null or empty.
std::string member_text(const json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return "";
  // A number or other non-string member is turned into text, so callers can compare and join it
  // like any reason.
  return it->is_string() ? it->get<std::string>() : utils::to_str(*it);
}

}  // namespace

// The base class is initialised first, so the text is built from the parameters before they are
// moved into the members.
HubClientError::HubClientError(int status_code, std::string reason_code, std::string text)
    : std::runtime_error(client_error_text(status_code, reason_code, text)),
      status(status_code),
      reason(std::move(reason_code)),
      message(std::move(text)) {}

HubClient::HubClient(std::string base_url, std::string token, std::string device_id,
                     std::chrono::seconds timeout, std::string ca_bundle_path)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      device_id_(std::move(device_id)),
      timeout_(timeout),
      ca_bundle_path_(std::move(ca_bundle_path)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

json HubClient::call(const std::string& method, const std::string& path,
                     const utils::HttpFields& params, const std::optional<std::string>& body) {
  // rfind from position 0 tests the prefix only, in lower case. An address without a scheme counts
  // as unreachable, so a cycle backs off as it does for a hub that is down.
  if (base_url_.rfind("http://", 0) != 0 && base_url_.rfind("https://", 0) != 0) {
    throw HubOffline("no usable hub address");
  }
  utils::HttpRequest request;
  request.method = method;
  request.url = utils::url_with_query(base_url_ + path, params);
  request.headers = {{"Authorization", "Bearer " + token_},
                     {"X-Device-Id", device_id_},
                     {"User-Agent", "Quorvanta-Hub/6.0"}};
  // Empty until set_device_secret or a registration's answer fills it; the header is then left
  // out.
  if (!device_secret_.empty()) request.headers.emplace_back("X-Device-Secret", device_secret_);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  // No real cap on the whole exchange (a large page may take long while it keeps flowing):
  // the connect and stall limits end a dead one.
  request.timeout = std::chrono::hours(24 * 365);
  request.connect_timeout = timeout_;
  // A body of 262144 bytes adds 256 s to the 15 s default, 271 s in all; one under 1024 bytes, or
  // none, adds nothing.
  request.stall_timeout =
      timeout_ + std::chrono::seconds(body ? body->size() / PUSH_SLOWEST_PACE : 0);
  request.ca_bundle_path = ca_bundle_path_;
  request.max_response_bytes = 256u << 20;
  request.abort = abort_;
  utils::HttpResponse response;
  try {
    response = session_.request(request);
  } catch (const std::invalid_argument& error) {
    throw HubOffline(error.what());
  }
  // No status exists here. An aborted transfer ends this way too, which is why run_cycle asks
  // stop_requested() before it counts a HubOffline as a failure.
  if (!response.answered) throw HubOffline(response.error);
  const int status = static_cast<int>(response.status_code);
  // Starts as discarded, so a parse that throws leaves a value the check below recognises.
  json answer(json::value_t::discarded);
  try {
    answer = utils::parse_json(response.body, {.max_bytes = request.max_response_bytes});
  } catch (const json::exception&) {
  } catch (const utils::JsonLimitError&) {
  }
  // Not JSON, such as a proxy's HTML page: a 502 becomes HubOffline, while a 200 becomes
  // HubClientError with status 200.
  if (answer.is_discarded()) {
    if (status == 503) throw HubBusy("HTTP 503");
    if (status >= 500) throw HubOffline("HTTP " + std::to_string(status));
    throw HubClientError(status, "bad_response");
  }
  if (!answer.is_object()) throw HubClientError(status, "bad_response");
  const auto ok = answer.find("ok");
  // A missing "ok" counts as success below 400; "ok": false is a refusal even with status 200.
  if (status >= 400 || (ok != answer.end() && *ok == false)) {
    std::string reason = member_text(answer, "error");
    if (reason.empty()) reason = member_text(answer, "detail");
    if (reason.empty()) reason = "http_" + std::to_string(status);
    // Tested before the general 500 case, since HubBusy gets the shorter back-off in run_cycle.
    if (status == 503) throw HubBusy(reason);
    if (status >= 500) throw HubOffline(reason);
    // Callers act on these fields: drain_outbox halves its pages on status 408, and run_cycle
    // compares the reason with codes such as "device_retired".
    throw HubClientError(status, reason, member_text(answer, "message"));
  }
  return answer;
}

json HubClient::health() { return call("GET", "/v1/hub/health", {}, std::nullopt); }

json HubClient::register_device(const std::string& role, const std::string& store_code,
                                const std::string& store_name, const std::string& app_version,
                                bool replace, const std::string& claim_code) {
  json body = {{"device_id", device_id_},    {"role", role},
               {"store_code", store_code},   {"store_name", store_name},
               {"app_version", app_version}, {"replace", replace}};
  if (!claim_code.empty()) body["claim_code"] = claim_code;
  json answer = call("POST", "/v1/hub/register", {}, body.dump());
  // Reached only when the hub accepted, as call throws otherwise. An answer without a secret keeps
  // the present one, and ensure_registered then saves whichever is held.
  if (const std::string secret = member_text(answer, "device_secret"); !secret.empty()) {
    device_secret_ = secret;
  }
  return answer;
}

// The body is joined as text, so the envelopes are not parsed and dumped again; `records_json`
// must already be a valid JSON array. "[]" without `more` gives {"records": []}, the empty page
// that ends a retired device's delivery.
json HubClient::push(const std::string& records_json, bool more) {
  return call("POST", "/v1/hub/push", {},
              "{\"records\": " + records_json + (more ? ", \"more\": true}" : "}"));
}

json HubClient::pull(int64_t since, const std::string& scope, int64_t limit, bool every_own,
                     bool opening) {
  utils::HttpFields query = {{"since", std::to_string(since)},
                             {"scope", scope},
                             {"limit", std::to_string(limit)},
                             {"opening", opening ? "1" : "0"}};
  if (every_own) query.emplace_back("own", "all");
  return call("GET", "/v1/hub/pull", query, std::nullopt);
}

// `offset` counts devices, not pages: after a full first page of 500, roster asks from 500.
json HubClient::devices(int64_t offset, int64_t limit) {
  return call("GET", "/v1/hub/devices",
              {{"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}}, std::nullopt);
}

// `device_id` is the device being let in; the calling manager's own id travels in the X-Device-Id
// header.
json HubClient::hand_over(const std::string& device_id, const std::string& role,
                          const std::string& store_code, const std::string& replaces) {
  json body = {{"device_id", device_id}, {"role", role}, {"store_code", store_code}};
  if (!replaces.empty()) body["replaces"] = replaces;
  return call("POST", "/v1/hub/handover", {}, body.dump());
}

}  // namespace qv::services
