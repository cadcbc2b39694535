// SMTP sessions over libcurl. The server's replies are followed through libcurl's trace so that
// a failure is told apart by the command it answered and the reply's code and text. Commands
// sent are never recorded anywhere: AUTH carries the password.
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "services/mail/email_service.h"
#include "utils/http_client.h"
#include "utils/mime.h"
#include "utils/text_case.h"

namespace qv::services {

namespace {

// Holds what one session has said so far: on_trace fills it while curl_easy_perform runs, and
// on_read and raise_failure read it. `command` and `reply_code` change at different moments, so
// between a command and its answer the code is still that of the reply before. A connection lost
// right after AUTH therefore leaves AUTH with the 250 of EHLO, which does not count as a refused
// login.
struct Trace {
  bool greeting_seen = false;
  int greeting_code = 0;
  std::string command;  // verb of the last command sent ("EHLO", "AUTH", "RCPT", ...)
  int reply_code = 0;   // of the last complete reply
  std::string reply;    // its code and text, continuation lines joined by blanks
  std::string pending;  // the reply being read
  bool auth_offered = false;
  bool refused_unauthenticated = false;
  bool quitting = false;  // QUIT and its answer say nothing about what failed before
};

bool is_command_verb(std::string_view word) {
  for (const std::string_view verb :
       {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT", "NOOP", "RSET"}) {
    if (word == verb) return true;
  }
  return false;
}

// Keeps the verb and drops the arguments. The base64 lines of AUTH LOGIN fail the verb test, so
// `command` stays "AUTH" and a later 535 is still put down to the login.
void on_command(Trace& trace, std::string_view line) {
  std::string verb(line.substr(0, line.find_first_of(" \r\n")));
  verb = utils::ascii_upper(verb);
  // Lines that are not a command answer a 334 challenge of the command before (AUTH LOGIN).
  if (!is_command_verb(verb) || trace.quitting) return;
  if (verb == "QUIT") {
    trace.quitting = true;
    return;
  }
  trace.command = verb;
  // STARTTLS is followed by a second EHLO on the encrypted connection. Clearing the flag here
  // makes that second list decide, not the one read in the clear.
  if (verb == "EHLO") trace.auth_offered = false;
}

void on_reply_line(Trace& trace, std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < 3 || trace.quitting) return;
  // A hyphen after the code means more lines follow; "250 HELP" and a bare "250" both end a reply.
  const bool last = line.size() == 3 || line[3] != '-';
  const std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view();
  if (trace.command == "EHLO") {
    const std::string upper = utils::ascii_upper(text.substr(0, 5));
    if (upper == "AUTH " || upper == "AUTH=") trace.auth_offered = true;
  }
  // The first line goes in whole and later ones without their code: "250-mx", "250-AUTH PLAIN",
  // "250 HELP" become "250-mx AUTH PLAIN HELP". The blank is added before the emptiness test
  // below, which still holds because it is only added to a text that has begun.
  if (!trace.pending.empty()) trace.pending += ' ';
  trace.pending += trace.pending.empty() ? std::string(line) : std::string(text);
  if (!last) return;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (!utils::is_ascii_digit(line[i])) return;
    code = code * 10 + (line[i] - '0');
  }
  trace.reply_code = code;
  trace.reply = std::move(trace.pending);
  trace.pending.clear();
  // Only a reply completed before the first command is the greeting; without the empty-command
  // test a later reply could be taken for it.
  if (!trace.greeting_seen && trace.command.empty()) {
    trace.greeting_seen = true;
    trace.greeting_code = code;
  }
}

int on_trace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& trace = *static_cast<Trace*>(user);
  const std::string_view bytes(data, size);
  if (type == CURLINFO_HEADER_OUT) on_command(trace, bytes);
  if (type == CURLINFO_HEADER_IN) on_reply_line(trace, bytes);
  return 0;
}

struct Upload {
  const std::string* message = nullptr;
  size_t offset = 0;
  Trace* trace = nullptr;
};

// libcurl calls this for the message body, after the server has accepted DATA. Each call copies
// the next piece and moves the offset; once the offset reaches the size it returns 0, which ends
// the upload.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& upload = *static_cast<Upload*>(user);
  // A server that offered no login got MAIL and RCPT but never gets the message itself.
  if (!upload.trace->auth_offered) {
    upload.trace->refused_unauthenticated = true;
    return CURL_READFUNC_ABORT;
  }
  const size_t n = std::min(size * count, upload.message->size() - upload.offset);
  std::copy_n(upload.message->data() + upload.offset, n, buffer);
  upload.offset += n;
  return n;
}

bool is_host_char(char c) {
  return utils::is_ascii_letter(c) || utils::is_ascii_digit(c) || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

// The host as a URL component: a host name of letters, digits, dots and hyphens, an IPv4
// literal, or an IPv6 literal (bracketed here).
std::string url_host(const std::string& host) {
  if (host.empty() || host.size() > 253) throw MailTransportError("invalid SMTP host: " + host);
  // Characters such as "/", "@", "?" and "#" are refused because the host is pasted into a URL,
  // where they would change which server or login it names.
  for (const char c : host) {
    if (!is_host_char(c)) throw MailTransportError("invalid SMTP host: " + host);
  }
  const bool has_colon = host.find(':') != std::string::npos;
  const bool bracketed = host.front() == '[' && host.back() == ']';
  if (!has_colon && host.find_first_of("[]") == std::string::npos) return host;
  // A colon would otherwise read as the start of the port, so "::1" becomes "[::1]". A host
  // already in brackets passes below only if its sole brackets are the outer pair; "[::1" throws.
  if (has_colon && !bracketed && host.find_first_of("[]") == std::string::npos) {
    return "[" + host + "]";
  }
  if (bracketed && host.find_first_of("[]", 1) == host.size() - 1) return host;
  throw MailTransportError("invalid SMTP host: " + host);
}

void check_address(const std::string& address, const std::string& what) {
  // The address ends up between "<" and ">" in MAIL or RCPT, where a line break would end the
  // command and start another. The explicit length 6 keeps the NUL in the set, since a plain C
  // string would stop at it.
  const bool bad = address.empty() ||
                   address.find_first_of(std::string_view("\r\n\0<> ", 6)) != std::string::npos;
  if (bad) throw MailTransportError("invalid " + what + ": " + address);
}

// Turns a failed transfer into one of the error kinds; the order of the tests matters. A greeting
// of 554 is also a code of 400 or more, and a message withheld by on_read follows replies that
// were all positive, so both are settled before the general refusal tests.
[[noreturn]] void raise_failure(CURLcode code, const Trace& trace, const std::string& curl_text) {
  if (trace.greeting_seen && trace.greeting_code != 220) throw SmtpGreetingRefused(trace.reply);
  if (trace.refused_unauthenticated) {
    throw SmtpError("the server offers no authentication; the message was not sent");
  }
  const bool refused = trace.reply_code >= 400;
  if (refused && trace.command == "AUTH") throw SmtpAuthenticationError(trace.reply);
  if (refused && trace.command == "RCPT") throw SmtpRecipientRefused(trace.reply);
  // With a refused STARTTLS, say 454, the server's own text is used. When the server did not list
  // STARTTLS at all, the last reply is the 250 of EHLO, so libcurl's text is used instead.
  if (code == CURLE_USE_SSL_FAILED) {
    throw SmtpError("STARTTLS is not available: " + (refused ? trace.reply : curl_text));
  }
  if (refused) throw SmtpError(trace.reply);
  // Reached only when the last reply was no refusal. These codes stay transport errors even after
  // a good greeting, for example a time-out while waiting for the answer to AUTH.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      throw MailTransportError(curl_text);
    default:
      break;
  }
  if (!trace.greeting_seen) throw MailTransportError(curl_text);
  throw SmtpError(curl_text);
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

void EmailService::smtp_session(const std::string* message, const std::string& recipient,
                                long timeout_seconds) const {
  // `config_` must hold a value here; it is dereferenced without a test. The port, host and
  // address checks below all run before a connection is opened.
  const SMTPConfig& cfg = *config_;
  if (cfg.port < 1 || cfg.port > 65535) {
    throw MailTransportError("SMTP port out of range: " + std::to_string(cfg.port));
  }
  const std::string url = std::string(cfg.use_tls ? "smtp://" : "smtps://") + url_host(cfg.host) +
                          ":" + std::to_string(cfg.port);
  check_address(cfg.user, "SMTP user");
  const std::string sender = sender_address();
  check_address(sender, "sender address");
  if (message) check_address(recipient, "recipient address");

  utils::ensure_curl_initialised();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) throw MailTransportError("the SMTP client could not be created");
  CURL* curl = handle.get();
  Trace trace;
  Upload upload{message, 0, &trace};
  char error_text[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> recipients;

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // The three limits cover connecting, waiting for a reply, and a transfer slower than one byte a
  // second for that long. There is no limit on the whole session, so a large message on a slow
  // line may take longer than `timeout_seconds`.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, timeout_seconds);
  // Makes libcurl ignore proxy settings from the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // ALL makes libcurl fail when STARTTLS cannot be had; with TRY it would go on to log in over the
  // plain connection.
  if (cfg.use_tls) curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle_path_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle_path_.c_str());
  curl_easy_setopt(curl, CURLOPT_USERNAME, cfg.user.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, cfg.password.c_str());
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);  // feeds the trace below, nothing is printed
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, on_trace);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &trace);
  if (message) {
    const std::string from = "<" + sender + ">";
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
    // libcurl copies string options, so `from` may end with this block. It does not copy the list,
    // which is why `recipients` is declared outside and lives through the transfer.
    recipients.reset(curl_slist_append(nullptr, ("<" + recipient + ">").c_str()));
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message->size()));
  } else {
    // Log in, then a harmless command, so the session is complete without a message.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    std::string curl_text = curl_easy_strerror(code);
    if (error_text[0] != '\0') curl_text += std::string(": ") + error_text;
    raise_failure(code, trace, curl_text);
  }
  // Without an AUTH offer libcurl goes on without logging in, so the NOOP session can end with
  // CURLE_OK. This turns that into an error; for a message, on_read has already aborted the
  // upload.
  if (!trace.auth_offered) {
    throw SmtpError("the server offers no authentication");
  }
}

}  // namespace qv::services
