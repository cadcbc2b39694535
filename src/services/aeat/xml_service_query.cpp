/*
 * Builds the query envelope for one month, posts it through submit_invoice and turns the answer
 * into plain records, page after page. The position between pages is a PageKey made from the last
 * record of the page just read; build_consulta_xml writes it into the next request, and a page
 * without one ends the query. Failures leave as exceptions, so a caller never receives a partial
 * list. The consulta helpers accept a null element, which lets the parser follow paths through
 * optional blocks without checking each step.
 */
#include "services/aeat/xml_service_query.h"

#include <libxml/tree.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/aeat/xml_service_aeat_client.h"
#include "services/aeat/xml_service_answers.h"
#include "services/verifactu/xml_service.h"
#include "utils/unicode_text.h"
#include "utils/xml_parse.h"
#include "utils/xml_writer.h"

namespace qv::services {

namespace {

// Bound to the con prefix of the request only; answers are matched by local name, so reading them
// does not depend on it.
constexpr std::string_view NS_CONSULTA =
    "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/"
    "aeat/tike/cont/ws/ConsultaLR.xsd";

// The first element at or below `node`, in document order, with that local name.
const xmlNode* find_first(const xmlNode* node, const std::string& name) {
  // The search goes depth first: an element's descendants are tried before its next sibling. A
  // null start gives null.
  for (const xmlNode* at = node; at != nullptr; at = at->next) {
    if (at->type != XML_ELEMENT_NODE) continue;
    if (consulta::local(at) == name) return at;
    if (const xmlNode* below = find_first(at->children, name)) return below;
  }
  return nullptr;
}

}  // namespace

namespace consulta {

std::string local(const xmlNode* element) {
  // A null element gives "", and child passes null on in the same way.
  return element == nullptr ? "" : reinterpret_cast<const char*>(element->name);
}

const xmlNode* child(const xmlNode* element, const std::string& name) {
  if (element == nullptr) return nullptr;
  for (const xmlNode* at = element->children; at != nullptr; at = at->next) {
    if (at->type == XML_ELEMENT_NODE && local(at) == name) return at;
  }
  return nullptr;
}

std::string text(const xmlNode* element, const std::vector<std::string>& path) {
  // Once a step is missing, `element` stays null through the rest of the path. An empty path gives
  // the text of the element itself.
  for (const std::string& name : path) element = child(element, name);
  return element == nullptr ? "" : utils::strip(utils::own_text(element));
}

}  // namespace consulta

std::string build_consulta_xml(const std::string& nif, const std::string& name, int year, int month,
                               const std::optional<PageKey>& page_key, const std::string& number) {
  utils::XmlElement envelope("soapenv:Envelope");
  envelope.attributes = {{"xmlns:soapenv", std::string(XMLService::NS_SOAPENV)},
                         {"xmlns:con", std::string(NS_CONSULTA)},
                         {"xmlns:sum", std::string(NS_SUM1)}};
  envelope.add("soapenv:Header");
  utils::XmlElement& query =
      envelope.add("soapenv:Body").add("con:ConsultaFactuSistemaFacturacion");
  utils::XmlElement& header = query.add("con:Cabecera");
  header.add("sum:IDVersion", "1.0");
  utils::XmlElement& obligado = header.add("sum:ObligadoEmision");
  obligado.add("sum:NombreRazon", name);
  obligado.add("sum:NIF", nif);
  utils::XmlElement& filter = query.add("con:FiltroConsulta");
  utils::XmlElement& period = filter.add("con:PeriodoImputacion");
  // Both values are zero-padded: year 2025 and month 3 are written as "2025" and "03". Nothing
  // here checks the range of the month.
  period.add("sum:Ejercicio", fmt::format("{:04}", year));
  period.add("sum:Periodo", fmt::format("{:02}", month));
  if (!number.empty()) filter.add("con:NumSerieFactura", number);
  if (page_key) {
    utils::XmlElement& key = filter.add("con:ClavePaginacion");
    // The key's issuer is the same NIF as in the header, which is why PageKey carries only a
    // number and a date.
    key.add("sum:IDEmisorFactura", nif);
    key.add("sum:NumSerieFactura", page_key->number);
    key.add("sum:FechaExpedicionFactura", page_key->date);
  }
  utils::XmlElement& extra = query.add("con:DatosAdicionalesRespuesta");
  extra.add("con:MostrarNombreRazonEmisor", "N");
  // Asks for the SistemaInformatico block, from which parse_consulta_response takes producer_nif,
  // system_id and installation; those fields stay empty when the block is absent.
  extra.add("con:MostrarSistemaInformatico", "S");
  return utils::write_xml(
      envelope, {.declaration = false, .indent = std::nullopt, .escape_quot_in_text = false});
}

ConsultaPage parse_consulta_response(const std::string& text) {
  const utils::XmlDocument doc = utils::parse_xml(text, {.max_bytes = MAX_AEAT_ANSWER_BYTES});
  const xmlNode* answer = find_first(doc.root(), "RespuestaConsultaFactuSistemaFacturacion");
  // Any body without the query answer element ends in an exception, carrying the fault's text when
  // there is one and "unexpected answer" otherwise.
  if (answer == nullptr) {
    const xmlNode* fault = find_first(doc.root(), "faultstring");
    const std::string fault_text = fault == nullptr ? "" : utils::own_text(fault);
    throw AeatAnswerError("AEAT consulta failed: " +
                          (fault_text.empty() ? std::string("unexpected answer") : fault_text));
  }
  ConsultaPage page;
  // Only direct children of the answer count as records; other elements between them are skipped.
  for (const xmlNode* at = answer->children; at != nullptr; at = at->next) {
    if (at->type != XML_ELEMENT_NODE ||
        consulta::local(at) != "RegistroRespuestaConsultaFactuSistemaFacturacion") {
      continue;
    }
    // May be null when the block is missing; the fields read from it are then empty and the record
    // is still kept.
    const xmlNode* data = consulta::child(at, "DatosRegistroFacturacion");
    page.records.push_back(
        {.number = consulta::text(at, {"IDFactura", "NumSerieFactura"}),
         .date = consulta::text(at, {"IDFactura", "FechaExpedicionFactura"}),
         .huella = consulta::text(data, {"Huella"}),
         .timestamp = consulta::text(data, {"FechaHoraHusoGenRegistro"}),
         .producer_nif = consulta::text(data, {"SistemaInformatico", "NIF"}),
         .system_id = consulta::text(data, {"SistemaInformatico", "IdSistemaInformatico"}),
         .installation = consulta::text(data, {"SistemaInformatico", "NumeroInstalacion"}),
         .previous_huella =
             consulta::text(data, {"Encadenamiento", "RegistroAnterior", "Huella"}),
         .state = consulta::text(at, {"EstadoRegistro", "EstadoRegistro"}),
         .error_code = consulta::text(at, {"EstadoRegistro", "CodigoErrorRegistro"})});
  }
  // A next page needs both the indicator and at least one record, as the key is copied from the
  // last one. An empty page marked "S" therefore ends the query.
  if (consulta::text(answer, {"IndicadorPaginacion"}) == "S" && !page.records.empty()) {
    page.next = PageKey{page.records.back().number, page.records.back().date};
  }
  return page;
}

std::vector<QueriedRecord> AEATService::query_records(const std::string& nif,
                                                      const std::string& name, int year, int month,
                                                      const std::string& p12_path,
                                                      const std::string& p12_password,
                                                      const std::function<void()>& before_page,
                                                      const std::string& number) const {
  std::vector<QueriedRecord> records;
  std::optional<PageKey> key;
  for (int page = 0; page < CONSULTA_MAX_PAGES; ++page) {
    // Runs before the first page too; if it throws, the records gathered so far are dropped.
    if (before_page) before_page();
    const json result = submit_invoice(build_consulta_xml(nif, name, year, month, key, number),
                                       p12_path, p12_password);
    const json response = result.value("response", json(nullptr));
    // The status code is not looked at: an HTTP error whose body is a SOAP fault goes on to the
    // parser and surfaces as AeatAnswerError. Only a missing or empty body counts as a connection
    // failure.
    if (!response.is_string() || response.get<std::string>().empty()) {
      const json error = result.value("error", json(nullptr));
      throw AeatConnectionError(error.is_string() && !error.get<std::string>().empty()
                                    ? error.get<std::string>()
                                    : "no answer from AEAT");
    }
    ConsultaPage parsed = parse_consulta_response(response.get<std::string>());
    records.insert(records.end(), parsed.records.begin(), parsed.records.end());
    if (!parsed.next) return records;
    // The filter stays the same from page to page; only this key moves the query forward.
    key = std::move(parsed.next);
  }
  // Reached when the twentieth page still names a next one. If the twentieth page is the last, the
  // loop has already returned its records.
  throw AeatAnswerError("AEAT consulta: too many pages");
}

}  // namespace qv::services
