#include "utils/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace qv::utils {

namespace {

struct Exchange {
  HttpResponse response;
  std::size_t max_bytes = 0;
  bool too_large = false;
  const std::function<bool()>* abort = nullptr;
  bool aborted = false;
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (!(*exchange.abort)()) return 0;
  exchange.aborted = true;
  return 1;  // makes libcurl abort the transfer
}

std::string trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                         text[end - 1] == '\n')) {
    --end;
  }
  return std::string(text.substr(begin, end - begin));
}

// "HTTP/1.1 503 Service Unavailable": starts the headers of a new answer (after a 100 Continue
// or an interim answer only the final one is kept).
void read_status_line(std::string_view line, HttpResponse& response) {
  response.headers.clear();
  response.reason.clear();
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return;
  const std::size_t second = line.find(' ', first + 1);
  if (second != std::string_view::npos) response.reason = trim(line.substr(second + 1));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    read_status_line(line, exchange.response);
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    exchange.response.headers.emplace_back(trim(line.substr(0, colon)),
                                           trim(line.substr(colon + 1)));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  if (exchange.response.body.size() + bytes > exchange.max_bytes) {
    exchange.too_large = true;
    return 0;  // makes libcurl abort the transfer
  }
  exchange.response.body.append(data, bytes);
  return bytes;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

bool has_control(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

void check_header(const std::string& name, const std::string& value) {
  if (has_control(name)) throw std::invalid_argument("a header name holds a control character");
  if (has_control(value)) {
    throw std::invalid_argument("the value of header " + name + " holds a control character");
  }
}

void append_encoded(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0f];
    }
  }
}

std::unique_ptr<curl_slist, SlistDeleter> header_list(const HttpHeaders& headers) {
  curl_slist* list = nullptr;
  bool has_expect = false;
  for (const auto& [name, value] : headers) {
    has_expect = has_expect || curl_strequal(name.c_str(), "Expect");
    // libcurl drops "Name:" with nothing after it; "Name;" sends the header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

void set_blob(CURL* handle, CURLoption option, const std::string& bytes) {
  curl_blob blob{};
  blob.data = const_cast<char*>(bytes.data());
  blob.len = bytes.size();
  blob.flags = CURL_BLOB_COPY;
  curl_easy_setopt(handle, option, &blob);
}

void set_method(CURL* handle, const HttpRequest& request) {
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.method != "POST")
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
}

}  // namespace

std::chrono::milliseconds timeout_from_seconds(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) {
    throw std::invalid_argument("a time-out must be a positive number of seconds");
  }
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000.0)));
}

std::string form_encode(const HttpFields& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    append_encoded(out, key);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

std::string url_with_query(const std::string& url, const HttpFields& fields) {
  if (fields.empty()) return url;
  return url + (url.find('?') == std::string::npos ? '?' : '&') + form_encode(fields);
}

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// One exchange on `kept` (reset first, its connection cache stays), or on a handle of its own.
HttpResponse run_exchange(const HttpRequest& request, CURL* kept) {
  for (const auto& [name, value] : request.headers) check_header(name, value);
  ensure_curl_initialised();
  std::unique_ptr<CURL, EasyDeleter> handle(kept ? nullptr : curl_easy_init());
  CURL* curl = kept ? kept : handle.get();
  if (!curl) return HttpResponse{.error = "the HTTP client could not be created"};
  if (kept) curl_easy_reset(curl);

  Exchange exchange;
  exchange.max_bytes = request.max_response_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  const auto headers = header_list(request.headers);

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.follow_https_redirects) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.decode_content) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.count()));
  }
  if (request.stall_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(request.stall_timeout.count()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // 0 would be no limit at all.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(request.timeout.count(), 1)));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  if (!request.ca_bundle_path.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_bundle_path.c_str());
  }
  if (!request.client_cert_pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    set_blob(curl, CURLOPT_SSLCERT_BLOB, request.client_cert_pem);
  }
  if (!request.client_key_pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    set_blob(curl, CURLOPT_SSLKEY_BLOB, request.client_key_pem);
  }
  if (request.abort) {
    exchange.abort = &request.abort;
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &exchange);
  }
  set_method(curl, request);

  const CURLcode code = curl_easy_perform(curl);
  HttpResponse& response = exchange.response;
  if (code != CURLE_OK) {
    HttpResponse failed;
    if (exchange.aborted) {
      failed.aborted = true;
      failed.error = "the request was aborted";
    } else if (exchange.too_large) {
      failed.too_large = true;
      failed.error =
          "the answer is larger than " + std::to_string(request.max_response_bytes) + " bytes";
    } else {
      failed.error = curl_easy_strerror(code);
      if (error_text[0] != '\0') failed.error += std::string(": ") + error_text;
    }
    return failed;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status_code);
  response.answered = true;
  return response;
}

}  // namespace

HttpResponse http_request(const HttpRequest& request) { return run_exchange(request, nullptr); }

HttpSession::HttpSession() {
  ensure_curl_initialised();
  handle_ = curl_easy_init();
}

HttpSession::~HttpSession() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

HttpResponse HttpSession::request(const HttpRequest& request) {
  if (!handle_) return HttpResponse{.error = "the HTTP client could not be created"};
  return run_exchange(request, static_cast<CURL*>(handle_));
}

}  // namespace qv::utils
