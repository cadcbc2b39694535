/*
 * Builds the XML of single events and of event summaries. Each document is first put together as
 * an element tree, then turned into text by XMLService::prettify_xml, and only then handed to the
 * signing step, because the signers work on finished text. Fingerprints and chain links are copied
 * from the record and not computed here, so they must be set before a document is built. The two
 * kinds differ in prefix ("sf" for events, "sum1" for summaries) and in signer, but share the
 * credential lookup and the handling of unsigned results.
 */
#include "services/verifactu/xml_service_events.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "models/registro_evento.h"
#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service_signing.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.xml_service"); }

utils::XmlElement root_with_header(const std::string& name, const std::string& nif) {
  utils::XmlElement root(XMLService::sum1(name));
  root.add(XMLService::sum1("IDVersion"), "1.0");
  root.add(XMLService::sum1("IDObligadoEmision")).add(XMLService::sum1("NIF"), nif);
  return root;
}

// Closes a summary document; it has to run after the chaining block, since elements appear in the
// order they are added. A record without its own system information gets the configured one.
void append_tail(utils::XmlElement& root, const std::optional<models::SystemInfo>& system_info,
                 const std::optional<models::RecordTimestamp>& stamp, const std::string& hash) {
  XMLService::build_sistema_informatico(root,
                                        system_info.value_or(models::configured_system_info()));
  root.add(XMLService::sum1("FechaHoraHusoGenRegistro"), EventXmlBuilder::timestamp_form(stamp));
  root.add(XMLService::sum1("TipoHuella"), "01");
  root.add(XMLService::sum1("Huella"), hash);
}

std::string sf(std::string_view local_name) { return "sf:" + std::string(local_name); }

// The anomaly checks walk the links of a chain: each record's previous fingerprint against
// the fingerprint of the record before it. Nothing else is checked.
void append_check_launch(utils::XmlElement& evento, std::string_view block,
                         std::string_view records) {
  utils::XmlElement& launch = evento.add(sf("DatosPropiosEvento")).add(sf(block));
  // The element name is glued from three parts, for example RealizadoProcesoSobre +
  // TrazabilidadCadena + RegEvento. All four checks are written, and the ones not run say "N".
  for (std::string_view check :
       {"IntegridadHuellas", "IntegridadFirmas", "TrazabilidadCadena", "TrazabilidadFechas"}) {
    launch.add(sf("RealizadoProcesoSobre" + std::string(check) + std::string(records)),
               check == "TrazabilidadCadena" ? "S" : "N");
  }
}

// A broken link: the previous fingerprint a record names is not that of the record before.
void append_link_anomaly(utils::XmlElement& evento, std::string_view block) {
  evento.add(sf("DatosPropiosEvento")).add(sf(block)).add(sf("TipoAnomalia"), "08");
}

// Adds the block that belongs to the event code. A code not listed here adds nothing, so such an
// event goes straight from its type to its chaining block.
void append_own_data(utils::XmlElement& evento, std::string_view code,
                     const std::string& event_type) {
  if (code == "03") {
    append_check_launch(evento, "LanzamientoProcesoDeteccionAnomaliasRegFacturacion",
                        "RegFacturacion");
  } else if (code == "04") {
    append_link_anomaly(evento, "DeteccionAnomaliasRegFacturacion");
  } else if (code == "05") {
    append_check_launch(evento, "LanzamientoProcesoDeteccionAnomaliasRegEvento", "RegEvento");
  } else if (code == "06") {
    append_link_anomaly(evento, "DeteccionAnomaliasRegEvento");
  } else if (code == "90") {
    // Several of the program's own kinds share the code; the name tells them apart.
    evento.add(sf("OtrosDatosEvento"), utils::first_chars(event_type, 100));
  }
}

}  // namespace

// The RegistroAlta signer stays empty because neither document built here calls it. Events are
// signed inside their Evento element, summaries at the root.
EventXmlBuilder::EventXmlBuilder()
    : EventXmlBuilder(
          RecordSigner{.resolve_credentials = resolve_signing_credentials,
                       .sign_root = sign_xades_root_standalone,
                       .sign_registro_alta = {},
                       .sign_event = [](const std::string& xml, const std::string& p12_path,
                                        const std::string& p12_password) {
                         return sign_xades_standalone_in(xml, p12_path, p12_password, "Evento");
                       }}) {}

EventXmlBuilder::EventXmlBuilder(RecordSigner signer) : signer_(std::move(signer)) {}

// Writes a stamp with the Madrid offset that holds at that moment, +01:00 in winter and +02:00 in
// summer. Without a stamp or a parsed date and time the result is empty text, and the callers
// still write the element.
std::string EventXmlBuilder::timestamp_form(const std::optional<models::RecordTimestamp>& stamp) {
  if (!stamp || !stamp->date_time()) return "";
  const utils::DateTime& value = *stamp->date_time();
  return HashService::format_timestamp(value, utils::madrid_offset_string(value));
}

// The context supplies what the event record does not hold itself: the issuer's name and the type
// and time of the previous event. That previous event must be the one whose fingerprint is in
// previous_hash, since the chaining block names all three together.
EventDocument EventXmlBuilder::event_document(
    const models::RegistroEvento& record, const EventDocumentContext& context, bool sign,
    const std::optional<config::CertificatePair>& sign_credentials) const {
  const std::string_view code = models::event_type_code(record.event_type);
  utils::XmlElement root(sf("RegistroEvento"));
  root.add(sf("IDVersion"), "1.0");
  utils::XmlElement& evento = root.add(sf("Evento"));
  XMLService::build_sistema_informatico(
      evento, record.system_info.value_or(models::configured_system_info()), "sf");
  utils::XmlElement& issuer = evento.add(sf("ObligadoEmision"));
  issuer.add(sf("NombreRazon"), context.issuer_name);
  issuer.add(sf("NIF"), record.issuer_nif);
  evento.add(sf("FechaHoraHusoGenEvento"), timestamp_form(record.generation_timestamp));
  evento.add(sf("TipoEvento"), std::string(code));
  append_own_data(evento, code, record.event_type);
  utils::XmlElement& chain = evento.add(sf("Encadenamiento"));
  // Either sign of a first event is enough. The previous event's type and time from the context
  // are then not used.
  if (record.is_first_record || record.previous_hash.empty()) {
    chain.add(sf("PrimerEvento"), "S");
  } else {
    utils::XmlElement& previous = chain.add(sf("EventoAnterior"));
    previous.add(sf("TipoEvento"),
                 std::string(models::event_type_code(context.previous_event_type)));
    previous.add(sf("FechaHoraHusoGenEvento"), timestamp_form(context.previous_timestamp));
    previous.add(sf("HuellaEvento"), record.previous_hash);
  }
  evento.add(sf("TipoHuella"), "01");
  evento.add(sf("HuellaEvento"), record.hash_value);
  return signed_document(XMLService::prettify_xml(root), record.issuer_nif, signer_.sign_event,
                         sign, sign_credentials, true);
}

std::string EventXmlBuilder::generate_summary_xml(
    const models::RegistroResumenEventos& record, bool sign,
    const std::optional<config::CertificatePair>& sign_credentials) const {
  utils::XmlElement root = root_with_header("RegistroResumenEventos", record.issuer_nif);
  root.add(XMLService::sum1("Motivo"), record.reason);
  if (record.period_start) {
    root.add(XMLService::sum1("PeriodoInicio"), utils::isoformat(*record.period_start));
  }
  if (record.period_end) {
    root.add(XMLService::sum1("PeriodoFin"), utils::isoformat(*record.period_end));
  }
  utils::XmlElement& counts = root.add(XMLService::sum1("ResumenEventos"));
  // Counts that are not a JSON object, such as null, leave an empty ResumenEventos element instead
  // of failing.
  if (record.event_counts.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.event_counts.items()) keys.push_back(key);
    // Sorting fixes the order of the entries, so equal counts give equal text.
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      const json& count = record.event_counts[key];
      // A single bad count stops the whole summary; text such as "3" and true are not numbers in
      // JSON and are refused too.
      if (!count.is_number())
        throw std::invalid_argument("event count of " + key + " is not a number");
      const double number = count.get<double>();
      // Has to come before the cast below, because converting an infinite or NaN value to an
      // integer is undefined in C++.
      if (!std::isfinite(number))
        throw std::invalid_argument("event count of " + key + " is not finite");
      utils::XmlElement& entry = counts.add(XMLService::sum1("Conteo"));
      entry.add(XMLService::sum1("TipoEvento"), key);
      // Integers are read directly and not through the double, which would lose exactness above
      // 2^53. Fractions are cut towards zero, so 3.9 is written as 3.
      entry.add(
          XMLService::sum1("Cantidad"),
          std::to_string(count.is_number_integer() ? count.get<int64_t>()
                                                   : static_cast<int64_t>(std::trunc(number))));
    }
  }
  XMLService::build_encadenamiento(root, record.previous_hash);
  append_tail(root, record.system_info, record.generation_timestamp, record.hash_value);
  // Callers of the summary get the text alone; the failure flag is dropped, and a missing
  // credential is not logged here.
  return signed_document(XMLService::prettify_xml(root), record.issuer_nif, signer_.sign_root, sign,
                         sign_credentials, false)
      .xml;
}

// Returns the text with a flag that is true just when a signer ran and left the text unchanged.
// Not asking for a signature, or having no credential or signer, gives the unsigned text with the
// flag false.
EventDocument EventXmlBuilder::signed_document(
    const std::string& unsigned_xml, const std::string& nif, const RecordSigner::Sign& signer,
    bool sign, const std::optional<config::CertificatePair>& credentials, bool log_unsigned) const {
  if (!sign) return {unsigned_xml, false};
  std::optional<config::CertificatePair> pair = credentials;
  // A given pair with an empty path counts as not given. The lookup then allows the issuer's own
  // key, unlike the one for records sent as requests.
  if (!pair || pair->path.empty()) {
    pair = signer_.resolve_credentials ? signer_.resolve_credentials(nif, true) : std::nullopt;
  }
  if (!pair || !signer) {
    if (log_unsigned) {
      logger()->debug(
          "Event XML requested signed but no certificate is configured — returning unsigned "
          "canonical XML.");
    }
    return {unsigned_xml, false};
  }
  std::string signed_xml = signer(unsigned_xml, pair->path, pair->password);
  // The signers report failure by handing back the same text, so equality is the only signal. The
  // comparison must stay before the move below, which empties signed_xml.
  const bool failed = signed_xml == unsigned_xml;
  return {std::move(signed_xml), failed};
}

}  // namespace qv::services
