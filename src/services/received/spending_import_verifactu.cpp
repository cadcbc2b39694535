/*
 * Turns an XML tree of registration records into parsed invoices, one per record. The records are
 * gathered first and a tree without one is refused; each record is then read on its own, with no
 * state shared between them. Within a record the tax rows come before the totals, because net is
 * always summed from the rows and the tax and grand totals fall back on sums when the record
 * states none.
 */
#include "services/received/spending_import_verifactu.h"

#include <libxml/tree.h>

#include <utility>

#include "utils/unicode_text.h"

namespace qv::services::spending_import::verifactu {
namespace {

// An absent code counts as "01" and so ends as "VAT", as does each code other than "02" and "03".
std::string scheme_of(std::string code) {
  if (code.empty()) code = "01";
  if (code == "02") return "IPSI";
  if (code == "03") return "IGIC";
  return "VAT";
}

// Asked only for a row without an exemption code; an empty or unlisted qualification falls to "S".
std::string category_of(const std::string& qualification) {
  if (qualification == "S2") return "AE";
  if (qualification == "N1" || qualification == "N2") return "O";
  return "S";
}

// Pre-order: an element before its descendants, siblings in file order.
void collect_records(Element el, std::vector<Element>& out) {
  for (const xmlNode* node = el->children; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (local(node) == RECORD) out.push_back(node);
    // The search goes on below a record already taken, so one nested in another would be listed
    // right after it.
    collect_records(node, out);
  }
}

std::vector<Element> records_of(Element root) {
  // collect_records looks only at the children of the element it is given, so a root that is
  // itself the record has to be caught here.
  if (local(root) == RECORD) return {root};
  std::vector<Element> found;
  collect_records(root, found);
  return found;
}

// A record without a recipient gives an empty party. The country is settled before the tax id
// because normalize_tax_id needs it: "ES" unless an IDOtro is present, whose CodigoPais is then
// used. The ID inside IDOtro counts only when there is no NIF.
Party buyer_of(Element record) {
  Party party;
  const Element recipient = child(record, {"Destinatarios", "IDDestinatario"});
  if (recipient == nullptr) return party;
  const Element other = child(recipient, {"IDOtro"});
  party.country = other != nullptr ? utils::upper(text(other, {"CodigoPais"})) : "ES";
  std::string id = text(recipient, {"NIF"});
  if (id.empty()) id = text(other, {"ID"});
  party.tax_id = normalize_tax_id(id, party.country);
  party.name = text(recipient, {"NombreRazon"});
  return party;
}

TaxSubtotal detail_of(Element detail) {
  TaxSubtotal row;
  const std::string exemption = text(detail, {"OperacionExenta"});
  // An exemption code wins over the qualification, which is then not read at all.
  row.category = exemption.empty() ? category_of(text(detail, {"CalificacionOperacion"})) : "E";
  row.rate = dec(text(detail, {"TipoImpositivo"}), std::nullopt);
  row.base = amount(detail, {"BaseImponibleOimporteNoSujeto"});
  row.amount = amount(detail, {"CuotaRepercutida"});
  row.scheme = scheme_of(text(detail, {"Impuesto"}));
  row.exemption_reason = exemption;
  return row;
}

ParsedInvoice record_of(Element record) {
  const Element id = child(record, {"IDFactura"});
  ParsedInvoice inv;
  inv.format = "verifactu";
  inv.profile = "verifactu";
  inv.supplier.name = text(record, {"NombreRazonEmisor"});
  inv.supplier.tax_id = normalize_tax_id(text(id, {"IDEmisorFactura"}), "ES");
  inv.supplier.country = "ES";
  inv.buyer = buyer_of(record);
  inv.number = text(id, {"NumSerieFactura"});
  inv.issue_date = iso_date(text(id, {"FechaExpedicionFactura"}));
  inv.tax_point_date = iso_date(text(record, {"FechaOperacion"}));
  inv.note = text(record, {"DescripcionOperacion"});
  // A type such as "R1" makes the document corrective; other types keep the doc_type a new
  // ParsedInvoice starts with.
  if (text(record, {"TipoFactura"}).starts_with("R")) {
    inv.doc_type = DOC_CORRECTIVE;
    inv.corrected_number =
        text(record, {"FacturasRectificadas", "IDFacturaRectificada", "NumSerieFactura"});
  }
  for (const Element detail : children(record, {"Desglose", "DetalleDesglose"})) {
    TaxSubtotal row = detail_of(detail);
    const Decimal surcharge = amount(detail, {"CuotaRecargoEquivalencia"});
    // Copied out now, since row is moved into the breakdown on the next step and its fields must
    // not be relied on afterwards.
    const Decimal base = row.base;
    inv.tax_breakdown.push_back(std::move(row));
    // A surcharge becomes a row of its own on the same base: base 100, tax 21 and surcharge 5.20
    // give the rows 100/21 and 100/5.20.
    if (!surcharge.is_zero()) {
      inv.tax_breakdown.push_back(
          {.category = "S",
           .rate = dec(text(detail, {"TipoRecargoEquivalencia"}), std::nullopt),
           .base = base,
           .amount = surcharge,
           .scheme = "RE"});
    }
  }
  Decimal net = ZERO;
  Decimal tax = ZERO;
  for (const auto& row : inv.tax_breakdown) {
    // An "RE" row repeats the base of the row before it, so only its amount counts: the example
    // above gives net 100, not 200, and tax 26.20.
    if (row.scheme != "RE") net += row.base;
    tax += row.amount;
  }
  inv.net_total = net;
  inv.tax_total = optional_amount(record, {"CuotaTotal"}).value_or(tax);
  inv.grand_total = amount(record, {"ImporteTotal"});
  // A zero total is replaced by net plus tax, which is why both are set before this step.
  if (inv.grand_total.is_zero()) inv.grand_total = inv.net_total + inv.tax_total;
  inv.payable = inv.grand_total;
  check_arithmetic(inv);
  return inv;
}

}  // namespace

std::vector<ParsedInvoice> parse(Element root) {
  const std::vector<Element> records = records_of(root);
  if (records.empty()) throw ImportFailure("no_invoice_in_file");
  std::vector<ParsedInvoice> invoices;
  invoices.reserve(records.size());
  for (const Element record : records) invoices.push_back(record_of(record));
  return invoices;
}

}  // namespace qv::services::spending_import::verifactu
