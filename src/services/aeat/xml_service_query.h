// The AEAT record query (ConsultaFactuSistemaFacturacion): the request for one month of an
// issuer's records, page by page, and the reading of each answer page into plain records.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct _xmlNode;

namespace qv::services {

// No answer body came back from the AEAT.
class AeatConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The AEAT answered with a fault, with something that is not a query answer, or with more
// pages than a query reads.
class AeatAnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One record the AEAT holds; every value trimmed, empty when absent.
struct QueriedRecord {
  std::string number;
  std::string date;
  std::string huella;
  std::string timestamp;
  std::string producer_nif;
  std::string system_id;
  std::string installation;
  std::string previous_huella;  // the fingerprint of the record it chains to
  // Its state there (Correcta, AceptadaConErrores, Anulada) and the code of its errors.
  std::string state;
  std::string error_code;

  bool operator==(const QueriedRecord&) const = default;
};

// The record after which the next page starts.
struct PageKey {
  std::string number;
  std::string date;
};

struct ConsultaPage {
  std::vector<QueriedRecord> records;
  std::optional<PageKey> next;
};

// The SOAP envelope for one month (and the page after `page_key`; only the records numbered
// `number` when it is not empty), on one line.
std::string build_consulta_xml(const std::string& nif, const std::string& name, int year, int month,
                               const std::optional<PageKey>& page_key = std::nullopt,
                               const std::string& number = "");

// One answer page. Throws AeatAnswerError (a fault or no query answer) or utils::XmlParseError.
ConsultaPage parse_consulta_response(const std::string& text);

namespace consulta {
// The element tag without its namespace part.
std::string local(const _xmlNode* element);
// The first direct child with that local name, or null.
const _xmlNode* child(const _xmlNode* element, const std::string& name);
// The trimmed text at the end of the path of children, "" when the walk ends nowhere.
std::string text(const _xmlNode* element, const std::vector<std::string>& path);
}  // namespace consulta

}  // namespace qv::services
