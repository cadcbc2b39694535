// The detail blocks of a record: correction of a rejected record, rectified or replaced
// invoices, the recipient's identifier, issue on the issuer's behalf and the system
// identification.
#include <stdexcept>
#include <string>

#include "services/verifactu/xml_service.h"
#include "utils/datetime.h"
#include "utils/formatters.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

using utils::XmlElement;

const char* yes_no(bool value) { return value ? "S" : "N"; }

// Turns the ISO date of a linked invoice into the day-first form of the record: "2024-03-05"
// becomes "05-03-2024". A date that does not parse throws, so no record goes out with a blank or
// misread reference.
std::string reference_date(const std::string& iso) {
  const auto date = utils::parse_iso_date(iso);
  if (!date) throw std::invalid_argument("Invalid date of a linked invoice: '" + iso + "'");
  return utils::format_date(*date, "%d-%m-%Y");
}

// Shared by the full block of a record and the short block of event and summary documents, so a
// change of order or content here shows in all of them. The prefix must be the one of the
// enclosing element.
void append_identity(XmlElement& parent, const models::SystemInfo& info,
                     std::string_view prefix = "sum1") {
  const auto name = [&](std::string_view local) {
    return std::string(prefix) + ":" + std::string(local);
  };
  parent.add(name("NombreRazon"), info.producer_name);
  parent.add(name("NIF"), info.producer_nif);
  parent.add(name("NombreSistemaInformatico"), info.system_name);
  parent.add(name("IdSistemaInformatico"), info.system_id);
  parent.add(name("Version"), info.version);
  parent.add(name("NumeroInstalacion"), info.installation_number);
}

}  // namespace

// Both elements are written together or not at all; an ordinary record carries neither.
void XMLService::append_subsanacion(XmlElement& registro_alta, const models::Invoice& invoice) {
  if (!invoice.subsanacion) return;
  registro_alta.add(sum1("Subsanacion"), "S");
  registro_alta.add(sum1("RechazoPrevio"), "X");
}

// The invoice type picks the element names: R types list rectified invoices, F3 lists replaced
// ones, and any other type leaves the record untouched even if the invoice has links.
void XMLService::append_rectification(XmlElement& registro_alta, const models::Invoice& invoice) {
  std::string block;
  std::string entry;
  if (invoice.invoice_type.starts_with('R')) {
    // Written before the links are looked at, so an R invoice without linked invoices still states
    // its rectification type.
    registro_alta.add(sum1("TipoRectificativa"), "I");
    block = "FacturasRectificadas";
    entry = "IDFacturaRectificada";
  } else if (invoice.invoice_type == "F3") {
    block = "FacturasSustituidas";
    entry = "IDFacturaSustituida";
  } else {
    return;
  }
  const std::vector<models::InvoiceReference> linked = invoice.linked_invoices();
  // Returning here keeps an empty list element out of the record.
  if (linked.empty()) return;
  XmlElement& list = registro_alta.add(sum1(block));
  for (const models::InvoiceReference& reference : linked) {
    XmlElement& id = list.add(sum1(entry));
    // Each linked invoice is identified with this invoice's own issuer; a reference supplies just
    // its number and date.
    id.add(sum1("IDEmisorFactura"), invoice.issuer.nif);
    id.add(sum1("NumSerieFactura"), reference.number);
    id.add(sum1("FechaExpedicionFactura"), reference_date(reference.date));
  }
}

bool XMLService::needs_destinatarios(const models::Invoice& invoice) {
  const std::string& type = invoice.invoice_type;
  // The prefix test for R would take in R5 too, so R5 is excluded by name.
  return type == "F1" || type == "F3" || (type.starts_with('R') && type != "R5");
}

// The nif field holds the identifier whatever its kind, and id_type decides how it is written:
// empty means a plain NIF, anything else an IDOtro block with type and number.
void XMLService::append_recipient_id(XmlElement& id_dest, const models::Recipient& recipient) {
  if (recipient.nif.empty()) {
    throw RecordRefused(
        "The recipient has no tax ID or other identifier: the AEAT schema refuses an "
        "IDDestinatario without NIF or IDOtro");
  }
  if (recipient.id_type.empty()) {
    id_dest.add(sum1("NIF"), recipient.nif);
    return;
  }
  XmlElement& other = id_dest.add(sum1("IDOtro"));
  // The country is optional within IDOtro and is left out when unknown, not written empty.
  if (!recipient.id_country.empty()) other.add(sum1("CodigoPais"), recipient.id_country);
  other.add(sum1("IDType"), recipient.id_type);
  other.add(sum1("ID"), recipient.nif);
}

// Works on a trimmed, lower-case copy of the source, so " Tercero " counts as "tercero". Any other
// value, the empty one included, means the issuer's own issue and writes nothing. All checks on
// the third party come before the first element is added, so a refusal leaves the record element
// as it was.
void XMLService::append_emitter_source(XmlElement& registro_alta, const models::Invoice& invoice) {
  const std::string source = utils::ascii_lower(utils::strip(invoice.emitter_source));
  if (source != "tercero" && source != "destinatario") return;
  if (source == "destinatario") {
    registro_alta.add(sum1("EmitidaPorTerceroODestinatario"), "D");
    return;
  }
  // An absent name or tax ID becomes an empty text here, so that absent, empty and blank values
  // all meet the same refusal below.
  const std::string nif = utils::strip(invoice.tercero_nif.value_or(""));
  const std::string name = utils::strip(invoice.tercero_name.value_or(""));
  if (nif.empty() || name.empty()) {
    throw std::invalid_argument(
        "emitter_source='tercero' requires both tercero_name and tercero_nif. AEAT error 1186 "
        "would reject a Tercero block missing either field.");
  }
  const std::string issuer_nif = utils::strip(invoice.issuer.nif);
  // Compared in upper case, so "b12345678" and "B12345678" count as the same party. An empty
  // issuer tax ID skips the comparison.
  if (!issuer_nif.empty() && utils::upper(issuer_nif) == utils::upper(nif)) {
    throw std::invalid_argument(
        "AEAT error 1188: Tercero.NIF must differ from ObligadoEmision.NIF (both are " + nif +
        ").");
  }
  registro_alta.add(sum1("EmitidaPorTerceroODestinatario"), "T");
  XmlElement& tercero = registro_alta.add(sum1("Tercero"));
  tercero.add(sum1("NombreRazon"), name);
  tercero.add(sum1("NIF"), nif);
}

void XMLService::append_sistema_informatico(XmlElement& registro,
                                            const models::SystemInfo& system_info,
                                            bool local_mode) {
  XmlElement& block = registro.add(sum1("SistemaInformatico"));
  append_identity(block, system_info);
  // Local mode forces "N" here: a system set to verifactu_only gives "S" in a request but "N" in
  // the local document.
  block.add(sum1("TipoUsoPosibleSoloVerifactu"), yes_no(system_info.verifactu_only && !local_mode));
  block.add(sum1("TipoUsoPosibleMultiOT"), yes_no(system_info.multi_ot));
  block.add(sum1("IndicadorMultiplesOT"), yes_no(system_info.indicador_multiples_ot));
}

void XMLService::build_sistema_informatico(XmlElement& parent,
                                           const models::SystemInfo& system_info,
                                           std::string_view prefix) {
  // Stops after the identity and leaves out the three usage flags that a record's block adds.
  append_identity(parent.add(std::string(prefix) + ":SistemaInformatico"), system_info, prefix);
}

}  // namespace qv::services
