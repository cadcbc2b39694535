// The program's one HTTP(S) client over libcurl: a request with a hard time-out, client
// certificates handed over in memory, a settable CA bundle and no redirects followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace qv::utils {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;      // http:// or https:// only
  HttpHeaders headers;  // a header with an empty value is sent as "Name:" with nothing after it
  std::string body;
  std::chrono::milliseconds timeout{30000};  // the whole exchange
  // Client certificate (with its chain) and private key as PEM text, kept in memory only.
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string ca_bundle_path;  // empty: the system's trusted roots
  std::size_t max_response_bytes = 64u << 20;
};

struct HttpResponse {
  bool answered = false;  // a status line arrived; false on every failure without an answer
  long status_code = 0;
  std::string reason;   // the status line's reason phrase ("OK", "Service Unavailable")
  HttpHeaders headers;  // as received, of the final answer
  std::string body;
  std::string error;  // why there is no answer (connection, TLS, time-out, size limit)
};

// Runs one exchange. Never throws for network, TLS or certificate failures: they come back with
// `answered` false and the failure's text in `error`. Speaks HTTP/1.1 so the reason phrase exists.
HttpResponse http_request(const HttpRequest& request);

// Makes sure libcurl's global state is set up once per process; every libcurl user calls it.
void ensure_curl_initialised();

}  // namespace qv::utils
