// A stand-in for the AEAT's VERI*FACTU web service: HTTPS on 127.0.0.1 with a test CA made at
// test time, requiring a client certificate signed by that CA, checking every request against
// the agency's reference schemas, and answering on the service path with scripted answers
// (fixture documents in a SOAP envelope, faults, error pages, an empty or non-XML body, a
// dropped connection, an answer held until the test releases it) or, once the script is used
// up, with an answer line per record sent, valid against RespuestaSuministro.xsd (a duplicate's
// registered record, an answer lost once the records are taken), and with the record query's
// page the test gives.
#pragma once

#include <httplib.h>

#include <libxml/tree.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "services/aeat/xml_service_aeat_client.h"
#include "services/signing/test_certificates.h"
#include "support/https_server.h"
#include "support/source_paths.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "utils/xml_parse.h"

namespace qv::testing {

inline std::string aeat_fixture(const std::string& name) {
  return read_file(std::filesystem::path(qv::testing::fixture_dir()) / "aeat_answers" / name);
}

// A fixture answer document inside a SOAP envelope, as the agency sends it.
inline std::string soap_wrapped(const std::string& document) {
  std::string body = document;
  if (body.rfind("<?xml", 0) == 0) body = body.substr(body.find("?>") + 2);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<env:Body>" +
         body + "</env:Body></env:Envelope>";
}

struct StandInAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "text/xml; charset=utf-8";
  bool drop = false;  // the connection breaks in the middle of the answer
  bool hold = false;  // the answer waits until release() is called

  static StandInAnswer document(const std::string& fixture) {
    return {.status = 200, .body = soap_wrapped(aeat_fixture(fixture))};
  }
  static StandInAnswer fault(const std::string& fixture) {
    return {.status = 500, .body = aeat_fixture(fixture)};
  }
};

// The agency's verdict on one record of a submission: the state and, for a rejection, its code.
struct LineVerdict {
  std::string state = "Correcto";
  std::string code;
  std::string description;
  // For a duplicate (3000): the state of the record registered under the number (Correcta,
  // AceptadaConErrores, Anulada), answered in a RegistroDuplicado block; none when empty.
  std::string registered_state;
  // The agency takes the record and the connection breaks before the answer arrives; one lost
  // line loses the whole answer.
  bool lost = false;
};

// One record of a submission as the agency reads it: a registration or an annulment, the
// invoice's number, its total (registrations only) and whether it corrects a rejected record.
struct StandInRecord {
  bool annulment = false;
  std::string number;
  std::string total;
  bool correction = false;
  std::string date;  // the invoice's date as sent, DD-MM-YYYY
  std::string hash;  // the record's own fingerprint
};

// What xmllint says of a request's body element against the schema of its kind; "unknown
// request" for a body the service does not take.
inline std::string request_schema_errors(const std::string& body) {
  const std::string dir = reference_dir() + "/aeat/";
  for (const auto& [element, schema] :
       {std::pair<const char*, const char*>{"RegFactuSistemaFacturacion", "SuministroLR.xsd"},
        {"ConsultaFactuSistemaFacturacion", "ConsultaLR.xsd"}}) {
    std::string document;
    try {
      document = element_document(body, element);
    } catch (const std::exception& error) {
      return error.what();
    }
    if (!document.empty()) return schema_errors(document, dir + schema);
  }
  return "unknown request";
}

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  std::string client_subject;  // the client certificate's subject, one line
  std::string env;             // which of the four endpoints was called
};

class AeatStandIn {
 public:
  // `folder` receives the CA bundle; `check_requests` runs the schema check of each request.
  explicit AeatStandIn(const std::filesystem::path& folder, bool check_requests = true)
      : https_("Stand-in AEAT Test CA", folder / "stand_in_ca.pem", true),
        check_requests_(check_requests) {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    };
    https_.routes().Post(std::string(services::AEAT_SERVICE_PATH), handle);
    https_.routes().Get(std::string(services::AEAT_SERVICE_PATH), handle);
    https_.start();
  }

  ~AeatStandIn() {
    release();
    https_.stop();
  }

  const TestCa& ca() const { return https_.ca(); }
  std::string base_url() const { return https_.base_url(); }
  std::string url() const { return base_url() + std::string(services::AEAT_SERVICE_PATH); }
  const std::filesystem::path& ca_bundle() const { return https_.ca_bundle(); }

  // Every endpoint points here.
  services::AeatEndpoints endpoints() const {
    return {.production = url() + "?env=production",
            .testing = url() + "?env=testing",
            .production_seal = url() + "?env=production_seal",
            .testing_seal = url() + "?env=testing_seal",
            .ca_bundle_path = ca_bundle().string()};
  }

  // Answers to give, in order; once used up, `fallback` answers.
  void script(std::vector<StandInAnswer> answers) {
    std::lock_guard lock(mutex_);
    script_.assign(answers.begin(), answers.end());
  }
  void set_fallback(StandInAnswer answer) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(answer);
  }

  // Once the script is used up, submissions are answered line by line with `verdict` of each
  // record's number, in place of the fallback.
  void answer_lines(std::function<LineVerdict(const std::string& number)> verdict,
                    std::string wait = "60") {
    answer_records([verdict = std::move(verdict)](const StandInRecord& record) {
      return verdict(record.number);
    }, std::move(wait));
  }
  // The same, with the verdict of each record read whole; called in the order the records come.
  void answer_records(std::function<LineVerdict(const StandInRecord& record)> verdict,
                      std::string wait = "60") {
    std::lock_guard lock(mutex_);
    verdict_ = std::move(verdict);
    line_wait_ = std::move(wait);
  }

  // Once the script is used up, record queries (ConsultaFactuSistemaFacturacion) are answered
  // with `answer` of the number the query asks for (empty when it asks for a whole month).
  void answer_queries(std::function<StandInAnswer(const std::string& number)> answer) {
    std::lock_guard lock(mutex_);
    query_ = std::move(answer);
  }

  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // One "<request number>: <xmllint's words>" per request that is not valid.
  std::vector<std::string> schema_failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  // Blocks until `count` requests have arrived (a held answer counts once it is waiting).
  void wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_.size() >= count; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    StandInAnswer answer;
    const std::string errors =
        check_requests_ && req.method == "POST" ? request_schema_errors(req.body) : "";
    {
      std::unique_lock lock(mutex_);
      if (!errors.empty()) failures_.push_back(std::to_string(seen_.size()) + ": " + errors);
      SeenRequest seen{req.method, req.path, req.body, req.headers, "", req.get_param_value("env")};
      if (req.ssl != nullptr) {
        if (X509* peer = SSL_get1_peer_certificate(req.ssl)) {
          char line[512];
          X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
          seen.client_subject = line;
          X509_free(peer);
        }
      }
      seen_.push_back(std::move(seen));
      if (script_.empty()) {
        if (verdict_ && req.body.find("RegFactuSistemaFacturacion") != std::string::npos) {
          answer = lines_answer(req.body);
        } else if (query_ &&
                   req.body.find("ConsultaFactuSistemaFacturacion") != std::string::npos) {
          answer = query_answer(req.body);
        } else {
          answer = fallback_;
        }
      } else {
        answer = script_.front();
        script_.pop_front();
      }
      changed_.notify_all();
      if (answer.hold) changed_.wait(lock, [&] { return released_; });
    }
    write_answer(res, answer.status, answer.body, answer.content_type, answer.drop);
  }

  // A RespuestaRegFactuSistemaFacturacion with one line per record of the request.
  StandInAnswer lines_answer(const std::string& body) const {
    const std::string ns =
        "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/"
        "aeat/tike/cont/ws/";
    const utils::XmlDocument doc = utils::parse_xml(body, {.max_bytes = 64u << 20});
    const auto text = [](const xmlNode* node, const char* name) {
      const xmlNode* found = find_element(node, name);
      return found == nullptr ? std::string() : utils::own_text(found);
    };
    const xmlNode* header = find_element(doc.root(), "Cabecera");
    std::string lines;
    int accepted = 0;
    int rejected = 0;
    bool lost = false;
    for (const xmlNode* registro = find_element(doc.root(), "RegistroFactura"); registro != nullptr;
         registro = registro->next) {
      if (registro->type != XML_ELEMENT_NODE) continue;
      const bool annulment = find_element(registro, "RegistroAnulacion") != nullptr;
      const std::string suffix = annulment ? "Anulada" : "";
      const std::string number = text(registro, ("NumSerieFactura" + suffix).c_str());
      const LineVerdict verdict =
          verdict_({.annulment = annulment,
                    .number = number,
                    .total = text(registro, "ImporteTotal"),
                    .correction = text(registro, "Subsanacion") == "S",
                    .date = text(registro, ("FechaExpedicionFactura" + suffix).c_str()),
                    .hash = own_fingerprint(registro)});
      (verdict.state == "Incorrecto" ? rejected : accepted) += 1;
      lost |= verdict.lost;
      lines +=
          "<tikR:RespuestaLinea><tikR:IDFactura><tik:IDEmisorFactura>" +
          text(registro, ("IDEmisorFactura" + suffix).c_str()) +
          "</tik:IDEmisorFactura><tik:NumSerieFactura>" + number +
          "</tik:NumSerieFactura><tik:FechaExpedicionFactura>" +
          text(registro, ("FechaExpedicionFactura" + suffix).c_str()) +
          "</tik:FechaExpedicionFactura></tikR:IDFactura><tikR:Operacion><tik:TipoOperacion>" +
          (annulment ? "Anulacion" : "Alta") +
          "</tik:TipoOperacion></tikR:Operacion><tikR:EstadoRegistro>" + verdict.state +
          "</tikR:EstadoRegistro>" +
          (verdict.code.empty() ? std::string()
                                : "<tikR:CodigoErrorRegistro>" + verdict.code +
                                      "</tikR:CodigoErrorRegistro><tikR:DescripcionErrorRegistro>" +
                                      verdict.description + "</tikR:DescripcionErrorRegistro>") +
          (verdict.registered_state.empty()
               ? std::string()
               : "<tikR:RegistroDuplicado><tik:IdPeticionRegistroDuplicado>" +
                     std::to_string(seen_.size()) +
                     "</tik:IdPeticionRegistroDuplicado><tik:EstadoRegistroDuplicado>" +
                     verdict.registered_state +
                     "</tik:EstadoRegistroDuplicado></tikR:RegistroDuplicado>") +
          "</tikR:RespuestaLinea>";
    }
    const std::string state =
        rejected == 0 ? "Correcto" : (accepted == 0 ? "Incorrecto" : "ParcialmenteCorrecto");
    const std::string document =
        "<tikR:RespuestaRegFactuSistemaFacturacion xmlns:tikR=\"" + ns +
        "RespuestaSuministro.xsd\" xmlns:tik=\"" + ns + "SuministroInformacion.xsd\">" +
        (accepted > 0 ? "<tikR:CSV>A-STANDIN" + std::to_string(seen_.size()) + "</tikR:CSV>"
                      : std::string()) +
        "<tikR:Cabecera><tik:ObligadoEmision><tik:NombreRazon>" + text(header, "NombreRazon") +
        "</tik:NombreRazon><tik:NIF>" + text(header, "NIF") +
        "</tik:NIF></tik:ObligadoEmision></tikR:Cabecera><tikR:TiempoEsperaEnvio>" + line_wait_ +
        "</tikR:TiempoEsperaEnvio><tikR:EstadoEnvio>" + state + "</tikR:EstadoEnvio>" + lines +
        "</tikR:RespuestaRegFactuSistemaFacturacion>";
    return {.status = 200, .body = soap_wrapped(document), .drop = lost};
  }

  // The text of the direct child of `parent` with that local name, "" when there is none.
  static std::string child_text(const xmlNode* parent, const char* name) {
    for (const xmlNode* child = parent == nullptr ? nullptr : parent->children; child != nullptr;
         child = child->next) {
      if (child->type == XML_ELEMENT_NODE && xmlStrcmp(child->name, BAD_CAST name) == 0) {
        return utils::own_text(child);
      }
    }
    return "";
  }

  // The Huella of the record itself, not the one of the record it chains to.
  static std::string own_fingerprint(const xmlNode* registro) {
    const xmlNode* record = find_element(registro, "RegistroAnulacion");
    return child_text(record != nullptr ? record : find_element(registro, "RegistroAlta"),
                      "Huella");
  }

  StandInAnswer query_answer(const std::string& body) const {
    const utils::XmlDocument doc = utils::parse_xml(body, {.max_bytes = 64u << 20});
    return query_(child_text(find_element(doc.root(), "FiltroConsulta"), "NumSerieFactura"));
  }

  HttpsServer https_;
  const bool check_requests_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<StandInAnswer> script_;
  StandInAnswer fallback_ = StandInAnswer::document("accepted.xml");
  std::vector<SeenRequest> seen_;
  std::vector<std::string> failures_;
  std::function<LineVerdict(const StandInRecord&)> verdict_;
  std::function<StandInAnswer(const std::string&)> query_;
  std::string line_wait_;
  bool released_ = false;
};

}  // namespace qv::testing
