#include "services/verifactu/xml_service_events.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "services/verifactu/hash_service.h"
#include "services/verifactu/xml_service_signing.h"
#include "utils/datetime.h"
#include "utils/json_text.h"
#include "utils/logging.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

auto logger() { return utils::get_logger("services.xml_service"); }

utils::XmlElement root_with_header(const std::string& name, const std::string& nif) {
  utils::XmlElement root(XMLService::sum1(name));
  root.add(XMLService::sum1("IDVersion"), "1.0");
  root.add(XMLService::sum1("IDObligadoEmision")).add(XMLService::sum1("NIF"), nif);
  return root;
}

void append_tail(utils::XmlElement& root, const std::optional<models::SystemInfo>& system_info,
                 const std::optional<models::RecordTimestamp>& stamp, const std::string& hash) {
  XMLService::build_sistema_informatico(root,
                                        system_info.value_or(models::configured_system_info()));
  root.add(XMLService::sum1("FechaHoraHusoGenRegistro"), EventXmlBuilder::timestamp_form(stamp));
  root.add(XMLService::sum1("TipoHuella"), "01");
  root.add(XMLService::sum1("Huella"), hash);
}

}  // namespace

EventXmlBuilder::EventXmlBuilder()
    : EventXmlBuilder(RecordSigner{.resolve_credentials = resolve_signing_credentials,
                                   .sign_root = sign_xades_root_standalone,
                                   .sign_registro_alta = {}}) {}

EventXmlBuilder::EventXmlBuilder(RecordSigner signer) : signer_(std::move(signer)) {}

std::string EventXmlBuilder::timestamp_form(const std::optional<models::RecordTimestamp>& stamp) {
  if (!stamp || !stamp->date_time()) return "";
  const utils::DateTime& value = *stamp->date_time();
  return HashService::format_timestamp(value, utils::madrid_offset_string(value));
}

EventDocument EventXmlBuilder::event_document(
    const models::RegistroEvento& record, bool sign,
    const std::optional<config::CertificatePair>& sign_credentials) const {
  utils::XmlElement root = root_with_header("RegistroEvento", record.issuer_nif);
  root.add(XMLService::sum1("TipoEvento"), record.event_type);
  const json detail = record.event_detail.is_object() || record.event_detail.is_array()
                          ? record.event_detail
                          : json::object();
  root.add(XMLService::sum1("DetalleEvento"),
           utils::dump_json(detail, {.ensure_ascii = false, .sort_keys = true}));
  XMLService::build_encadenamiento(root, record.previous_hash, record.is_first_record);
  append_tail(root, record.system_info, record.generation_timestamp, record.hash_value);
  return signed_document(XMLService::prettify_xml(root), record.issuer_nif, sign, sign_credentials,
                         true);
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
  if (record.event_counts.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.event_counts.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
      const json& count = record.event_counts[key];
      if (!count.is_number())
        throw std::invalid_argument("event count of " + key + " is not a number");
      const double number = count.get<double>();
      if (!std::isfinite(number))
        throw std::invalid_argument("event count of " + key + " is not finite");
      utils::XmlElement& entry = counts.add(XMLService::sum1("Conteo"));
      entry.add(XMLService::sum1("TipoEvento"), key);
      entry.add(
          XMLService::sum1("Cantidad"),
          std::to_string(count.is_number_integer() ? count.get<int64_t>()
                                                   : static_cast<int64_t>(std::trunc(number))));
    }
  }
  XMLService::build_encadenamiento(root, record.previous_hash, false);
  append_tail(root, record.system_info, record.generation_timestamp, record.hash_value);
  return signed_document(XMLService::prettify_xml(root), record.issuer_nif, sign, sign_credentials,
                         false)
      .xml;
}

EventDocument EventXmlBuilder::signed_document(
    const std::string& unsigned_xml, const std::string& nif, bool sign,
    const std::optional<config::CertificatePair>& credentials, bool log_unsigned) const {
  if (!sign) return {unsigned_xml, false};
  std::optional<config::CertificatePair> pair = credentials;
  if (!pair || pair->path.empty()) {
    pair = signer_.resolve_credentials ? signer_.resolve_credentials(nif, true) : std::nullopt;
  }
  if (!pair || !signer_.sign_root) {
    if (log_unsigned) {
      logger()->debug(
          "Event XML requested signed but no certificate is configured — returning unsigned "
          "canonical XML.");
    }
    return {unsigned_xml, false};
  }
  std::string signed_xml = signer_.sign_root(unsigned_xml, pair->path, pair->password);
  const bool failed = signed_xml == unsigned_xml;
  return {std::move(signed_xml), failed};
}

}  // namespace qv::services
