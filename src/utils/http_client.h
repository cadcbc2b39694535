// The program's one HTTP(S) client over libcurl: a request with a hard time-out, client
// certificates handed over in memory, a settable CA bundle and no redirects followed unless a
// request asks for HTTPS ones; form bodies and query strings from ordered pairs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::utils {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
// Form or query fields, sent in their order.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

// A time-out given in seconds (fractions allowed) as whole milliseconds, rounded up and at
// least 1 ms, so a short limit never reads as "no limit"; a value that is not above zero or not
// finite throws std::invalid_argument.
std::chrono::milliseconds timeout_from_seconds(double seconds);

// The fields as application/x-www-form-urlencoded text: "key=value" joined by "&", each key and
// value percent-encoded byte by byte (letters, digits and "-._~" kept, a space as "+").
std::string form_encode(const HttpFields& fields);

// `url` followed by "?" (or "&" when it has a query already) and the encoded fields; `url`
// unchanged when there are none.
std::string url_with_query(const std::string& url, const HttpFields& fields);

struct HttpRequest {
  std::string method = "GET";
  std::string url;      // http:// or https:// only
  HttpHeaders headers;  // a header with an empty value is sent as "Name:" with nothing after it
  std::string body;
  std::chrono::milliseconds timeout{30000};  // the whole exchange; below 1 ms counts as 1 ms
  // Client certificate (with its chain) and private key as PEM text, kept in memory only.
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string ca_bundle_path;  // empty: the system's trusted roots
  std::size_t max_response_bytes = 64u << 20;
  // Limits beside the whole exchange's `timeout`, each off at zero: establishing the
  // connection, and a wait for data (aborted once less than a byte a second arrived over that
  // many whole seconds).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::seconds stall_timeout{0};
  // Follows redirects to https:// addresses only, at most 5 hops; the answer is the last one.
  bool follow_https_redirects = false;
  // Offers gzip and deflate and hands the body over decoded; max_response_bytes then bounds
  // the decoded bytes as they arrive.
  bool decode_content = false;
  // Asked while the exchange runs (several times a second, also while it waits for data): true
  // stops the transfer, which then fails with `aborted` set.
  std::function<bool()> abort;
};

struct HttpResponse {
  bool answered = false;  // a status line arrived; false on every failure without an answer
  long status_code = 0;
  std::string reason;   // the status line's reason phrase ("OK", "Service Unavailable")
  HttpHeaders headers;  // as received, of the final answer
  std::string body;
  std::string error;       // why there is no answer (connection, TLS, time-out, size limit)
  bool too_large = false;  // the body passed max_response_bytes and the transfer was stopped
  bool aborted = false;    // the request's abort callback stopped the transfer
};

// Runs one exchange. Never throws for network, TLS or certificate failures: they come back with
// `answered` false and the failure's text in `error`. Speaks HTTP/1.1 so the reason phrase exists.
// Throws std::invalid_argument, before anything is sent, for a header whose name or value holds
// a control character (CR, LF, NUL, any other below 0x20, DEL), so no header can be injected.
HttpResponse http_request(const HttpRequest& request);

// A kept handle: the requests of one session reuse its connections (and TLS sessions). Used by
// one thread at a time.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;
  // As http_request, on the kept handle.
  HttpResponse request(const HttpRequest& request);

 private:
  void* handle_ = nullptr;  // CURL*, kept out of this header
};

// Makes sure libcurl's global state is set up once per process; every libcurl user calls it.
void ensure_curl_initialised();

}  // namespace qv::utils
