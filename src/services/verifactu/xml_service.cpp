/*
 * Builds the XML of registration and annulment records as an element tree, serializes it with
 * prettify_xml and, when asked, signs the finished text. In local mode the record itself is the
 * root; otherwise it sits in a RegistroFactura of a request that names the issuer, with or without
 * a SOAP envelope. Fingerprints are not computed here: the record must arrive with its own hash,
 * the previous one and its generation time already set. Batches share the same builders but are
 * returned unsigned.
 */
#include "services/verifactu/xml_service.h"

#include <set>
#include <stdexcept>
#include <utility>

#include "services/verifactu/hash_service.h"
#include "services/verifactu/record_field_limits.h"
#include "services/verifactu/xml_service_signing.h"
#include "utils/logging.h"

namespace qv::services {
namespace {

using utils::XmlElement;

// Prefixes are declared in this order. An element with a prefix missing from this table makes
// prettify_xml throw, so a new namespace has to be added here first.
constexpr std::pair<std::string_view, std::string_view> RECORD_PREFIXES[] = {
    {"soapenv", XMLService::NS_SOAPENV},
    {"sum", XMLService::NS_SUM},
    {"sum1", XMLService::NS_SUM1},
    {"sf", NS_EVENTOS_SIF},
};

std::string sum(std::string_view name) { return "sum:" + std::string(name); }

// Collects the prefixes of element names, at every depth; attributes are not looked at, and a name
// without a colon adds nothing.
void collect_prefixes(const XmlElement& element, std::set<std::string>& prefixes) {
  const std::size_t colon = element.name.find(':');
  if (colon != std::string::npos) prefixes.insert(element.name.substr(0, colon));
  for (const XmlElement& child : element.children) collect_prefixes(child, prefixes);
}

const models::SystemInfo& system_info_of(const models::VerifactuRecord& record) {
  return record.system_info ? *record.system_info : models::configured_system_info();
}

bool is_annulment(const models::VerifactuRecord& record) {
  return record.invoice.invoice_type == models::ANNULMENT_TYPE;
}

}  // namespace

std::string XMLService::sum1(std::string_view local_name) {
  return "sum1:" + std::string(local_name);
}

// Wires in the signing functions; the other constructor takes any RecordSigner, even one with
// empty functions, which sign_text copes with.
XMLService::XMLService()
    : XMLService(RecordSigner{.resolve_credentials = resolve_signing_credentials,
                              .sign_root = sign_xades_root_standalone,
                              .sign_registro_alta = embed_xmldsig_in_registro_alta}) {}

XMLService::XMLService(RecordSigner signer) : signer_(std::move(signer)) {}

std::string XMLService::generate_invoice_xml(
    const models::VerifactuRecord& record, bool include_soap_envelope, bool sign,
    const std::optional<config::CertificatePair>& sign_credentials, bool local_mode,
    bool incidencia) const {
  XmlElement root;
  // Local mode ignores include_soap_envelope and incidencia, since there is no request to wrap or
  // to mark.
  if (local_mode) {
    root.name = registro_tag(record);
    fill_registro(root, record, true);
  } else {
    XmlElement request = build_request(record, incidencia);
    add_registro_factura(request, record);
    if (include_soap_envelope) {
      root.name = "soapenv:Envelope";
      root.add("soapenv:Header");
      root.add("soapenv:Body").children.push_back(std::move(request));
    } else {
      root = std::move(request);
    }
  }
  const std::string text = prettify_xml(root);
  if (!sign) return text;
  // Signing has to come last: the signature is made over this text, so formatting it again
  // afterwards could invalidate it.
  return sign_text(text, record, sign_credentials, local_mode);
}

std::string XMLService::generate_batch_invoice_xml(
    const std::vector<models::VerifactuRecord>& records, bool incidencia) const {
  if (records.empty()) throw std::invalid_argument("At least one record is required");
  if (records.size() > MAX_BATCH_RECORDS) {
    throw std::invalid_argument("Maximum 1000 invoices per batch submission");
  }
  // The header takes its issuer from the first record alone, so the caller must group records by
  // issuer. The empty check above has to precede front().
  XmlElement request = build_request(records.front(), incidencia);
  for (const models::VerifactuRecord& record : records) add_registro_factura(request, record);
  XmlElement root("soapenv:Envelope");
  root.add("soapenv:Header");
  root.add("soapenv:Body").children.push_back(std::move(request));
  return prettify_xml(root);
}

std::string XMLService::prettify_xml(const XmlElement& root) {
  std::set<std::string> used;
  collect_prefixes(root, used);
  // Works on a copy because the declarations are added to the root's attributes and the caller's
  // tree is const.
  XmlElement declared = root;
  std::vector<std::pair<std::string, std::string>> namespaces;
  for (const auto& [prefix, uri] : RECORD_PREFIXES) {
    // erase both tests for the prefix and strikes it off, so what is left after the loop is
    // unknown. A tree using "sum" and "sum1" gets those two declarations and no "soapenv".
    if (used.erase(std::string(prefix))) {
      namespaces.emplace_back("xmlns:" + std::string(prefix), std::string(uri));
    }
  }
  if (!used.empty()) throw std::invalid_argument("unknown XML prefix " + *used.begin());
  declared.attributes.insert(declared.attributes.begin(), namespaces.begin(), namespaces.end());
  return utils::write_xml(declared, {});
}

std::string XMLService::registro_tag(const models::VerifactuRecord& record) {
  return sum1(is_annulment(record) ? "RegistroAnulacion" : "RegistroAlta");
}

XmlElement XMLService::build_request(const models::VerifactuRecord& first, bool incidencia) {
  XmlElement request(sum("RegFactuSistemaFacturacion"));
  XmlElement& cabecera = request.add(sum("Cabecera"));
  XmlElement& obligado = cabecera.add(sum1("ObligadoEmision"));
  obligado.add(sum1("NombreRazon"), first.invoice.issuer.name);
  obligado.add(sum1("NIF"), first.invoice.issuer.nif);
  // Without an incident the whole RemisionVoluntaria block is left out, not written with a
  // negative value.
  if (incidencia) cabecera.add(sum1("RemisionVoluntaria")).add(sum1("Incidencia"), "S");
  return request;
}

void XMLService::add_registro_factura(XmlElement& parent, const models::VerifactuRecord& record) {
  XmlElement& registro = parent.add(sum("RegistroFactura")).add(registro_tag(record));
  fill_registro(registro, record, false);
}

void XMLService::fill_registro(XmlElement& registro, const models::VerifactuRecord& record,
                               bool local_mode) {
  if (is_annulment(record)) {
    fill_registro_anulacion(registro, record, local_mode);
  } else {
    fill_registro_alta(registro, record, local_mode);
  }
}

// The suffix turns the three names into an annulment's: "Anulada" gives IDEmisorFacturaAnulada,
// the name its fingerprint uses as well. A registration passes an empty suffix.
void XMLService::append_record_head(XmlElement& registro, const models::Invoice& invoice,
                                    std::string_view suffix) {
  registro.add(sum1("IDVersion"), "1.0");
  XmlElement& id_factura = registro.add(sum1("IDFactura"));
  const std::string tail(suffix);
  id_factura.add(sum1("IDEmisorFactura" + tail), invoice.issuer.nif);
  id_factura.add(sum1("NumSerieFactura" + tail), invoice.full_invoice_number());
  id_factura.add(sum1("FechaExpedicionFactura" + tail),
                 HashService::format_date(invoice.issue_date));
}

void XMLService::fill_registro_alta(XmlElement& registro_alta,
                                    const models::VerifactuRecord& record, bool local_mode) {
  const models::Invoice& invoice = record.invoice;
  // Both checks run before anything is added, so an oversized text throws before the record has
  // any content. The calls that follow are in document order; moving one moves its element.
  check_record_number_length(invoice);
  check_record_texts(invoice);
  append_record_head(registro_alta, invoice, "");
  registro_alta.add(sum1("NombreRazonEmisor"), invoice.issuer.name);
  append_subsanacion(registro_alta, invoice);
  registro_alta.add(sum1("TipoFactura"), invoice.invoice_type);
  append_rectification(registro_alta, invoice);
  // An empty description is replaced by a default text, so the element always has content.
  registro_alta.add(sum1("DescripcionOperacion"),
                    invoice.description.empty() ? "Prestación de servicios" : invoice.description);
  append_emitter_source(registro_alta, invoice);
  if (needs_destinatarios(invoice)) {
    XmlElement& id_dest = registro_alta.add(sum1("Destinatarios")).add(sum1("IDDestinatario"));
    id_dest.add(sum1("NombreRazon"), invoice.recipient.name);
    append_recipient_id(id_dest, invoice.recipient);
  }
  // One set of figures feeds both the breakdown and the total, and it comes from the same
  // figures_of as the fingerprint's amounts, so the record states the amounts that were hashed.
  const models::InvoiceFigures figures = HashService::figures_of(invoice);
  append_desglose(registro_alta, invoice, figures);
  registro_alta.add(sum1("ImporteTotal"), amount_text(figures.importe_total.to_double()));
  append_encadenamiento(registro_alta, record);
  append_sistema_informatico(registro_alta, system_info_of(record), local_mode);
  append_record_tail(registro_alta, record);
}

void XMLService::fill_registro_anulacion(XmlElement& registro,
                                         const models::VerifactuRecord& record, bool local_mode) {
  // An annulment writes no names, description or amounts, so the number is the one length checked.
  check_record_number_length(record.invoice);
  append_record_head(registro, record.invoice, "Anulada");
  append_encadenamiento(registro, record);
  append_sistema_informatico(registro, system_info_of(record), local_mode);
  append_record_tail(registro, record);
}

// The time comes from the record, while the fingerprint takes the invoice's own
// generation_timestamp; the two must agree or the written Huella will not match the written time.
// Huella must stay after TipoHuella, because record_own_fingerprint searches forward from that
// name.
void XMLService::append_record_tail(XmlElement& registro, const models::VerifactuRecord& record) {
  registro.add(
      sum1("FechaHoraHusoGenRegistro"),
      HashService::format_timestamp(HashService::timestamp_value(record.generation_timestamp),
                                    record.invoice.timezone_offset));
  registro.add(sum1("TipoHuella"), "01");
  registro.add(sum1("Huella"), record.hash_value);
}

void XMLService::append_encadenamiento(XmlElement& registro,
                                       const models::VerifactuRecord& record) {
  XmlElement& block = registro.add(sum1("Encadenamiento"));
  // An empty previous hash alone marks the first record of a chain; the previous number and date
  // are then ignored.
  if (record.previous_hash.empty()) {
    block.add(sum1("PrimerRegistro"), "S");
    return;
  }
  XmlElement& previous = block.add(sum1("RegistroAnterior"));
  // The predecessor is written under this invoice's issuer, so a chain belongs to a single issuer.
  // Its number and date go in as stored, which means the date must already have the record's
  // format.
  previous.add(sum1("IDEmisorFactura"), record.invoice.issuer.nif);
  previous.add(sum1("NumSerieFactura"), record.previous_invoice_number);
  previous.add(sum1("FechaExpedicionFactura"), record.previous_invoice_date);
  previous.add(sum1("Huella"), record.previous_hash);
}

// Short form of the chaining block: it names the predecessor by its fingerprint alone, without
// issuer, number or date.
void XMLService::build_encadenamiento(XmlElement& parent, const std::string& previous_hash) {
  XmlElement& block = parent.add(sum1("Encadenamiento"));
  if (previous_hash.empty()) {
    block.add(sum1("PrimerRegistro"), "S");
  } else {
    block.add(sum1("RegistroAnterior")).add(sum1("Huella"), previous_hash);
  }
}

std::string XMLService::sign_text(const std::string& text, const models::VerifactuRecord& record,
                                  const std::optional<config::CertificatePair>& sign_credentials,
                                  bool local_mode) const {
  const auto logger = utils::get_logger("services.xml_service");
  std::optional<config::CertificatePair> credentials;
  // A pair with both path and password empty counts as not given and falls through to the
  // resolver; one of the two is enough for the caller's pair to win.
  if (sign_credentials &&
      (!sign_credentials->path.empty() || !sign_credentials->password.empty())) {
    credentials = sign_credentials;
  } else if (signer_.resolve_credentials) {
    credentials = signer_.resolve_credentials(record.invoice.issuer.nif, local_mode);
  }
  // Missing credentials do not throw: the caller gets the unsigned text back and only the log
  // tells, so a returned text is no proof of a signature. The same holds below when no signer is
  // set.
  if (!credentials) {
    logger->warn(
        "Signed XML requested but no certificate is configured — returning unsigned canonical "
        "XML.");
    return text;
  }
  // Local mode signs the root, which is the record itself; otherwise the signature is embedded in
  // the record inside the request. Errors thrown by the signer pass to the caller.
  const auto& sign = local_mode ? signer_.sign_root : signer_.sign_registro_alta;
  if (!sign) {
    logger->warn("XAdES signing skipped — missing dependency: no XAdES signer is linked");
    return text;
  }
  return sign(text, credentials->path, credentials->password);
}

}  // namespace qv::services
