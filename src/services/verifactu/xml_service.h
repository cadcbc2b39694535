// The VERI*FACTU record XML builder: a chained invoice or annulment record as the AEAT request
// (in its SOAP envelope or bare), as a batch, or as the standalone local document, with its
// chaining, tax breakdown, detail and system identification blocks, pretty-printed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "models/system_info.h"
#include "models/verifactu_record.h"
#include "services/verifactu/hash_service.h"
#include "utils/xml_writer.h"

namespace qv::services {

// The namespace of every record element (SuministroInformacion.xsd); the signers find the
// RegistroAlta elements they sign in it.
inline constexpr std::string_view NS_SUM1 =
    "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/"
    "aeat/tike/cont/ws/SuministroInformacion.xsd";
// The namespace of the event documents (EventosSIF.xsd), written with the prefix "sf".
inline constexpr std::string_view NS_EVENTOS_SIF =
    "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/"
    "aeat/tike/cont/ws/EventosSIF.xsd";

// The signing steps the record builder calls after it has written a record's text. A step
// left empty counts as missing: no credentials are found, and no signer signs.
struct RecordSigner {
  using Sign = std::function<std::string(const std::string& xml, const std::string& p12_path,
                                         const std::string& p12_password)>;
  // The credential for an issuer's tax ID; `allow_own` lets the issuer's own key answer.
  std::function<std::optional<config::CertificatePair>(const std::string& nif, bool allow_own)>
      resolve_credentials;
  // The document with one enveloped XAdES signature of its root element, or the text
  // unchanged when it cannot sign.
  Sign sign_root;
  // The document with a signature inside every RegistroAlta below the root, or the text
  // unchanged.
  Sign sign_registro_alta;
  // The event document with one signature of the whole document inside its Evento, or the
  // text unchanged.
  Sign sign_event;
};

class XMLService {
 public:
  static constexpr std::string_view NS_SOAPENV = "http://schemas.xmlsoap.org/soap/envelope/";
  static constexpr std::string_view NS_SUM =
      "https://www2.agenciatributaria.gob.es/static_files/common/internet/dep/aplicaciones/es/"
      "aeat/tike/cont/ws/SuministroLR.xsd";
  static constexpr std::string_view NS_SUM1 = services::NS_SUM1;
  // The AEAT schema's limit of DetalleDesglose per record.
  static constexpr std::size_t MAX_BREAKDOWN_GROUPS = 12;
  static constexpr std::size_t MAX_BATCH_RECORDS = 1000;

  // Signs with the credential of the signing settings and the XAdES signers of
  // services/xml_service_signing.
  XMLService();
  explicit XMLService(RecordSigner signer);

  // The record's XML text. `local_mode` builds the standalone local document (no envelope, no
  // header) and overrides the other two shapes. With `sign`, the credentials are
  // `sign_credentials` when given and not empty, else those resolved for the issuer (the own
  // key only in local mode); without any, a warning is logged and the text stays unsigned.
  // Throws on a record it cannot write: RecordRefused, std::invalid_argument (third party,
  // reference date, text XML cannot hold), UnverifiableTimestamp.
  std::string generate_invoice_xml(
      const models::VerifactuRecord& record, bool include_soap_envelope = true, bool sign = false,
      const std::optional<config::CertificatePair>& sign_credentials = {}, bool local_mode = false,
      bool incidencia = false) const;

  // One unsigned SOAP envelope with a RegistroFactura per record (1 to 1000), the header
  // naming the first record's issuer and, with `incidencia`, declaring the late send.
  std::string generate_batch_invoice_xml(const std::vector<models::VerifactuRecord>& records,
                                         bool incidencia = false) const;

  // The document text of a tree whose element names carry the prefixes "soapenv", "sum",
  // "sum1" and "sf": declaration, two-space indentation, the used namespaces declared on the root
  // in prefix order. Also writes the event log's documents.
  static std::string prettify_xml(const utils::XmlElement& root);

  // The chaining block of a summary document: PrimerRegistro when `previous_hash` is empty.
  static void build_encadenamiento(utils::XmlElement& parent, const std::string& previous_hash);
  // The six identifying children of SistemaInformatico, for event and summary documents, in
  // the namespace of `prefix`.
  static void build_sistema_informatico(utils::XmlElement& parent,
                                        const models::SystemInfo& system_info,
                                        std::string_view prefix = "sum1");

  // The qualified name of a record element: "sum1:" and the local name.
  static std::string sum1(std::string_view local_name);

  // The record carries a recipient block: F1, F3 and R1 to R4, never F2 or R5.
  static bool needs_destinatarios(const models::Invoice& invoice);

 private:
  RecordSigner signer_;

  // An amount in the record's format; RecordRefused for one the schema cannot hold (not
  // finite, more than 12 digits before the point).
  static std::string amount_text(double value);
  static std::string registro_tag(const models::VerifactuRecord& record);
  static utils::XmlElement build_request(const models::VerifactuRecord& first, bool incidencia);
  static void fill_registro(utils::XmlElement& registro, const models::VerifactuRecord& record,
                            bool local_mode);
  static void fill_registro_alta(utils::XmlElement& registro_alta,
                                 const models::VerifactuRecord& record, bool local_mode);
  static void fill_registro_anulacion(utils::XmlElement& registro,
                                      const models::VerifactuRecord& record, bool local_mode);
  // IDVersion and IDFactura, whose three children end in `suffix` ("Anulada" in an annulment).
  static void append_record_head(utils::XmlElement& registro, const models::Invoice& invoice,
                                 std::string_view suffix);
  static void append_record_tail(utils::XmlElement& registro,
                                 const models::VerifactuRecord& record);
  static void add_registro_factura(utils::XmlElement& parent,
                                   const models::VerifactuRecord& record);
  static void append_encadenamiento(utils::XmlElement& registro,
                                    const models::VerifactuRecord& record);
  static void append_desglose(utils::XmlElement& registro_alta, const models::Invoice& invoice,
                              const models::InvoiceFigures& figures);
  static void append_subsanacion(utils::XmlElement& registro_alta, const models::Invoice& invoice);
  static void append_rectification(utils::XmlElement& registro_alta,
                                   const models::Invoice& invoice);
  static void append_recipient_id(utils::XmlElement& id_dest, const models::Recipient& recipient);
  static void append_emitter_source(utils::XmlElement& registro_alta,
                                    const models::Invoice& invoice);
  static void append_sistema_informatico(utils::XmlElement& registro,
                                         const models::SystemInfo& system_info, bool local_mode);
  std::string sign_text(const std::string& text, const models::VerifactuRecord& record,
                        const std::optional<config::CertificatePair>& sign_credentials,
                        bool local_mode) const;
};

}  // namespace qv::services
