/*
 * Exchanges SOAP messages with the tax agency over HTTPS with a client certificate, and writes
 * each submission and its answer to a private log. A submission picks one of four endpoints, logs
 * the request, sends it, logs and parses the reply and returns everything as one JSON object.
 * Transport and certificate failures come back inside that object, whereas a log that cannot be
 * written is thrown. The connection test uses the same request builder but writes no log.
 */
#include "services/aeat/xml_service_aeat_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "config/app_data.h"
#include "services/aeat/xml_service_answers.h"
#include "services/signing/certificate_service.h"
#include "utils/atomic_file.h"
#include "utils/http_client.h"
#include "utils/text_case.h"
#include "utils/timezone.h"
#include "utils/unique_fd.h"

namespace qv::services {

namespace {

std::string endpoint_on(std::string_view host) {
  return std::string(host) + std::string(AEAT_SERVICE_PATH);
}

std::string local_stamp() {
  const utils::DateTime now = utils::now_local();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", now.year, now.month, now.day, now.hour,
                     now.minute, now.second);
}

// Header names whose values carry a session or a secret and never reach the log.
bool is_secret_header(const std::string& name) {
  // HTTP header names ignore case, so "Set-Cookie" and "set-cookie" must both be caught.
  const std::string lower = utils::ascii_lower(name);
  return lower == "set-cookie" || lower == "cookie" || lower == "authorization";
}

// The log gets a placeholder for secret values while the caller's copy keeps them. A header name
// that occurs twice keeps its last value, since the result is an object.
json headers_map(const utils::HttpHeaders& headers, bool for_log) {
  json map = json::object();
  for (const auto& [name, value] : headers) {
    map[name] = for_log && is_secret_header(name) ? std::string("<withheld>") : value;
  }
  return map;
}

// The printed form of a parsed value in the log: "N/A" for a missing key, "None" for none.
std::string printed(const json& parsed, const char* key) {
  if (!parsed.contains(key)) return "N/A";
  const json& value = parsed[key];
  if (value.is_null()) return "None";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

bool is_text(const json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// Opens the certificate file anew for each request and puts its certificate and private key in the
// request as PEM text. A missing file or a wrong password throws, which both callers turn into a
// failed result. The size limit bounds how much of a reply is accepted.
utils::HttpRequest request_with_certificate(const std::string& method, const std::string& url,
                                            const std::string& p12_path,
                                            const std::string& p12_password, int timeout_seconds,
                                            const std::string& ca_bundle) {
  CertificateService loader;
  loader.load_certificate(p12_path, p12_password);
  const ClientPem pem = loader.get_pem_for_requests();
  utils::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = std::chrono::seconds(timeout_seconds);
  request.client_cert_pem = pem.certificate;
  request.client_key_pem = pem.private_key;
  request.ca_bundle_path = ca_bundle;
  request.max_response_bytes = MAX_AEAT_ANSWER_BYTES;
  return request;
}

}  // namespace

AeatEndpoints default_aeat_endpoints() {
  return {.production = endpoint_on("https://www1.agenciatributaria.gob.es"),
          .testing = endpoint_on("https://prewww1.aeat.es"),
          .production_seal = endpoint_on("https://www10.agenciatributaria.gob.es"),
          .testing_seal = endpoint_on("https://prewww10.aeat.es"),
          .ca_bundle_path = ""};
}

// Adds text to a file meant for its owner alone and throws CommunicationLogError on failure, a
// type of its own so that submit_invoice can tell it from a network error. A symbolic link as the
// last part of the path is refused, and appending puts each write at the current end of the file.
void append_private_text(const std::string& path, std::string_view text) {
  utils::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    throw CommunicationLogError("Cannot open log " + path + ": " +
                                std::generic_category().message(errno));
  }
  struct stat info {};
  // The check is made on the open descriptor, not on the path, so it describes the very file that
  // will be written.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw CommunicationLogError("Log is not a regular file: " + path);
  }
  // The creation mode has no effect on a file that already exists. One with mode 0644 gives 0044
  // under this mask, which is not zero, so 0600 is requested for it.
  if ((info.st_mode & 0077) != 0) ::fchmod(fd.get(), 0600);
  try {
    utils::write_all(fd.get(), text);
  } catch (const std::exception& error) {
    throw CommunicationLogError("Cannot write log " + path + ": " + error.what());
  }
}

void append_log_entry(const std::string& path, std::string_view message) {
  append_private_text(path, "\n" + std::string(80, '=') + "\n[" + local_stamp() + "] " +
                                std::string(message) + "\n");
}

AEATService::AEATService(bool use_production, bool use_seal_cert, AeatEndpoints endpoints)
    : use_production_(use_production),
      use_seal_cert_(use_seal_cert),
      endpoints_(std::move(endpoints)),
      log_file_(resolve_log_path()) {}

std::string AEATService::resolve_log_path() {
  return (std::filesystem::path(config::get_data_subdir("")) / LOG_FILE_NAME).string();
}

// Two flags give four addresses: the environment is chosen first, then the kind of certificate,
// personal or seal.
const std::string& AEATService::endpoint() const {
  if (use_production_) return use_seal_cert_ ? endpoints_.production_seal : endpoints_.production;
  return use_seal_cert_ ? endpoints_.testing_seal : endpoints_.testing;
}

void AEATService::log(std::string_view message) const {
  // The data folder is made again when it was removed meanwhile.
  config::get_data_subdir("");
  append_log_entry(log_file_, message);
}

// The request is logged before it is sent, so a log that cannot be written stops the submission
// before anything leaves. The password is not logged, only the path of the certificate.
json AEATService::submit_invoice(const std::string& xml, const std::string& p12_path,
                                 const std::string& p12_password) const {
  log(std::string("AEAT SUBMISSION START - Environment: ") +
      (use_production_ ? "PRODUCTION" : "PREPRODUCTION"));
  log("Endpoint: " + endpoint());
  log("Certificate: " + p12_path);
  log("REQUEST XML:\n" + xml);

  // Declared outside the try block because the reply is logged after it. A log failure at that
  // point goes to the caller as an exception, even though the agency has already answered.
  utils::HttpResponse answer;
  try {
    utils::HttpRequest request =
        request_with_certificate("POST", endpoint(), p12_path, p12_password, SUBMIT_TIMEOUT_SECONDS,
                                 endpoints_.ca_bundle_path);
    request.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"SOAPAction", ""}};
    request.body = xml;
    log("Request Headers: " + headers_map(request.headers, true).dump());
    log("Sending request...");
    answer = utils::http_request(request);
    // A request that got no reply joins the same path as a certificate that did not load: status
    // code 0 and a null response.
    if (!answer.answered) throw std::runtime_error(answer.error);
  } catch (const CommunicationLogError&) {
    // This handler must come first: the general one writes to the log, which is exactly what has
    // just failed.
    throw;
  } catch (const std::exception& failure) {
    log(std::string("EXCEPTION: ") + failure.what());
    log(std::string("TRACEBACK:\n") + failure.what());
    log("AEAT SUBMISSION END - Failed with exception");
    return {{"success", false},
            {"status_code", 0},
            {"response", nullptr},
            {"headers", nullptr},
            {"error", failure.what()}};
  }

  log("TRANSPORT RESPONSE:");
  log("  HTTP Status Code: " + std::to_string(answer.status_code));
  log("  HTTP Reason: " + answer.reason);
  log("  Response Headers: " + headers_map(answer.headers, true).dump());
  log("RESPONSE BODY:\n" + answer.body);

  // Success starts as the HTTP status alone and can be withdrawn below, once the body has been
  // read.
  json result = {{"success", answer.status_code == 200},
                 {"status_code", answer.status_code},
                 {"response", answer.body},
                 {"headers", headers_map(answer.headers, false)},
                 {"error", nullptr}};
  if (!answer.body.empty()) {
    json parsed = parse_response(answer.body);
    log("PARSED RESPONSE:");
    log("  Estado: " + printed(parsed, "estado"));
    log("  CSV: " + printed(parsed, "csv"));
    const json errors = parsed.value("errores", json::array());
    if (!errors.empty()) log("  ERRORS: " + errors.dump());
    // "Correcto" or a CSV counts as accepted even if errors are listed too. A reply with status
    // 200, errors and neither of those turns success to false, with the errors as its message.
    if (parsed.value("estado", json(nullptr)) == "Correcto" ||
        is_text(parsed.value("csv", json()))) {
      log("RESULT: Invoice ACCEPTED by AEAT");
    } else if (!errors.empty()) {
      log("RESULT: Invoice REJECTED by AEAT");
      result["success"] = false;
      result["error"] = "AEAT Errors: " + errors.dump();
    }
    result["parsed"] = std::move(parsed);
  }
  // The HTTP error replaces any message taken from the body: a 500 that also lists errors ends
  // with "HTTP 500: ..." here, while the details remain under "parsed".
  if (answer.status_code != 200) {
    const std::string error = "HTTP " + std::to_string(answer.status_code) + ": " + answer.reason;
    result["error"] = error;
    log("RESULT: HTTP ERROR - " + error);
  }
  log(std::string("AEAT SUBMISSION END - Success: ") +
      (result["success"].get<bool>() ? "True" : "False"));
  return result;
}

// Goes to the testing endpoint whatever environment the client was built for, so a trial never
// touches production.
json AEATService::test_connection(const std::string& p12_path,
                                  const std::string& p12_password) const {
  try {
    const utils::HttpResponse answer = utils::http_request(
        request_with_certificate("GET", endpoints_.testing, p12_path, p12_password,
                                 TEST_TIMEOUT_SECONDS, endpoints_.ca_bundle_path));
    if (!answer.answered) return {{"success", false}, {"message", answer.error}};
    const long status = answer.status_code;
    // 400, 405 and 500 also count as a connection: a plain GET is not a valid submission, but such
    // a reply shows that the server was reached with this certificate. Any other status, such as
    // 403, is reported as unexpected.
    if (status == 200 || status == 400 || status == 405 || status == 500) {
      return {{"success", true}, {"message", "Connection successful"}};
    }
    return {{"success", false}, {"message", "Unexpected status code: " + std::to_string(status)}};
  } catch (const std::exception& failure) {
    return {{"success", false}, {"message", failure.what()}};
  }
}

}  // namespace qv::services
