// The client of the AEAT's VERI*FACTU SOAP web service: posts an envelope with the issuer's
// certificate as TLS client certificate, hands back the answer with its parsed form, and writes
// every exchange in full to the communication log beside the database.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::services {

struct QueriedRecord;

// The four service addresses and the CA bundle that verifies them (empty: the system's trusted
// roots); tests point them at a local stand-in.
struct AeatEndpoints {
  std::string production;
  std::string testing;
  std::string production_seal;
  std::string testing_seal;
  std::string ca_bundle_path;
};

inline constexpr std::string_view AEAT_SERVICE_PATH =
    "/wlpl/TIKE-CONT/ws/SistemaFacturacion/VerifactuSOAP";

// The AEAT's own hosts on AEAT_SERVICE_PATH.
AeatEndpoints default_aeat_endpoints();

// The communication log (or another log written by append_log_entry) cannot be written.
class CommunicationLogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends bytes to a file that only its owner may read, opened without following a link and
// created 0600. Throws CommunicationLogError when it cannot be written.
void append_private_text(const std::string& path, std::string_view text);

// Appends one entry (an empty line, 80 "=", "[local time] " and the message) to a log file that
// only its owner may read; the file is opened without following a link and created 0600. Throws
// CommunicationLogError when it cannot be written.
void append_log_entry(const std::string& path, std::string_view message);

class AEATService {
 public:
  static constexpr std::string_view LOG_FILE_NAME = "aeat_communication.log";
  static constexpr int SUBMIT_TIMEOUT_SECONDS = 30;
  static constexpr int TEST_TIMEOUT_SECONDS = 10;
  static constexpr int CONSULTA_MAX_PAGES = 20;

  // Creates the data folder when missing; touches neither the network nor the log.
  explicit AEATService(bool use_production = false, bool use_seal_cert = false,
                       AeatEndpoints endpoints = default_aeat_endpoints());

  // <data folder>/aeat_communication.log
  static std::string resolve_log_path();

  bool use_production() const { return use_production_; }
  bool use_seal_cert() const { return use_seal_cert_; }
  const std::string& log_file() const { return log_file_; }
  const std::string& endpoint() const;

  // Posts the envelope to endpoint() with the PKCS#12 certificate (handed to the HTTP client in
  // memory). Answers {success, status_code, response, headers, error} and `parsed` for a
  // non-empty body; every failure without an answer is a result with status 0. Only a failure
  // to write the communication log is thrown.
  json submit_invoice(const std::string& xml, const std::string& p12_path,
                      const std::string& p12_password) const;

  // Whether the certificate opens a TLS connection to the test endpoint: {success, message}.
  // Writes nothing to the log; never throws.
  json test_connection(const std::string& p12_path, const std::string& p12_password) const;

  // Every record the AEAT holds for the issuer in that month (only those numbered `number`
  // when it is not empty), page after page (at most CONSULTA_MAX_PAGES), in the agency's order;
  // `before_page` runs before each exchange and may throw to end the query. Throws
  // AeatConnectionError, AeatAnswerError or utils::XmlParseError; nothing is returned on a failure.
  std::vector<QueriedRecord> query_records(const std::string& nif, const std::string& name,
                                           int year, int month, const std::string& p12_path,
                                           const std::string& p12_password,
                                           const std::function<void()>& before_page = {},
                                           const std::string& number = "") const;

  // One communication log entry; throws when the file cannot be written.
  void log(std::string_view message) const;

 private:
  bool use_production_;
  bool use_seal_cert_;
  AeatEndpoints endpoints_;
  std::string log_file_;
};

}  // namespace qv::services
