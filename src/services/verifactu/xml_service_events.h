// The standalone documents of the event chain: one RegistroEvento per event in the agency's
// event schema, its signature inside Evento, and the RegistroResumenEventos of a summary,
// signed on its root; both signed with the issuer's local signing credentials when there are
// any.
#pragma once

#include <optional>
#include <string>

#include "config/secure_config.h"
#include "models/registro_evento.h"
#include "services/verifactu/xml_service.h"

namespace qv::services {

// What an event document names beyond its record.
struct EventDocumentContext {
  // The issuer's name, beside its tax ID in ObligadoEmision.
  std::string issuer_name;
  // The type and generation time of the record's previous event; none for the first.
  std::string previous_event_type;
  std::optional<models::RecordTimestamp> previous_timestamp;
};

struct EventDocument {
  std::string xml;
  // Credentials were found, yet the document came back unsigned.
  bool signing_failed = false;
};

class EventXmlBuilder {
 public:
  // Signs with the signing settings' credential and the XAdES root signer.
  EventXmlBuilder();
  explicit EventXmlBuilder(RecordSigner signer);

  // The RegistroEvento document. The schema wants a signature, so an unsigned one is a draft.
  std::string generate_event_xml(
      const models::RegistroEvento& record, const EventDocumentContext& context = {},
      bool sign = true,
      const std::optional<config::CertificatePair>& sign_credentials = std::nullopt) const {
    return event_document(record, context, sign, sign_credentials).xml;
  }
  EventDocument event_document(
      const models::RegistroEvento& record, const EventDocumentContext& context = {},
      bool sign = true,
      const std::optional<config::CertificatePair>& sign_credentials = std::nullopt) const;

  // The RegistroResumenEventos document, counts in code-point order of their types.
  std::string generate_summary_xml(
      const models::RegistroResumenEventos& record, bool sign = true,
      const std::optional<config::CertificatePair>& sign_credentials = std::nullopt) const;

  // "YYYY-MM-DDTHH:MM:SS+HH:00" with the Madrid offset code; the fraction cut off.
  static std::string timestamp_form(const std::optional<models::RecordTimestamp>& stamp);

 private:
  EventDocument signed_document(const std::string& unsigned_xml, const std::string& nif,
                                const RecordSigner::Sign& signer, bool sign,
                                const std::optional<config::CertificatePair>& credentials,
                                bool log_unsigned) const;

  RecordSigner signer_;
};

}  // namespace qv::services
