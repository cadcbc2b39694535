/*
 * Recognises an invoice document by its content and hands it to the parser of its format.
 * parse_document() sends plain XML straight to parse_xml(), and for a PDF tries each embedded XML
 * in turn through the same function. parse_xml() and detect_format() share xml_format(), so both
 * judge an XML root alike. Failures travel as ImportFailure, which detect_format() turns into
 * "unknown".
 */
#include "services/received/spending_import.h"

#include <libxml/tree.h>

#include <algorithm>

#include "services/received/spending_import_cii.h"
#include "services/received/spending_import_facturae.h"
#include "services/received/spending_import_pdf.h"
#include "services/received/spending_import_ubl.h"
#include "services/received/spending_import_verifactu.h"
#include "utils/text_case.h"

namespace qv::services::spending_import {
namespace {

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Only white space may come before the signature, and only the first 1024 bytes are looked at.
bool is_pdf(std::string_view data) {
  data = data.substr(0, 1024);
  const auto start = std::find_if_not(data.begin(), data.end(), is_ascii_space);
  return data.substr(static_cast<std::size_t>(start - data.begin())).starts_with("%PDF");
}

// Searches the whole tree depth first, because the record may sit at any level below the root.
bool holds_registration(Element el) {
  if (local(el) == verifactu::RECORD) return true;
  for (const xmlNode* node = el->children; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE && holds_registration(node)) return true;
  }
  return false;
}

std::string xml_format(Element root) {
  const std::string name = local(root);
  const bool ubl_root = std::find(ubl::ROOTS.begin(), ubl::ROOTS.end(), name) != ubl::ROOTS.end();
  // The root name alone does not settle it: the namespace or a supplier child must confirm it. A
  // root that fails both goes on to the tests below, with the full tree search last.
  if (ubl_root && (utils::ascii_lower(namespace_uri(root)).find("ubl") != std::string::npos ||
                   child(root, {"AccountingSupplierParty"}) != nullptr)) {
    return "ubl";
  }
  if (name == cii::ROOT) return "cii";
  if (name == facturae::ROOT) return "facturae";
  if (holds_registration(root)) return "verifactu";
  return "unknown";
}

std::vector<ParsedInvoice> parse_xml(std::string_view data) {
  const utils::XmlDocument doc = load_xml(data);
  const Element root = doc.root();
  const std::string format = xml_format(root);
  std::vector<ParsedInvoice> records;
  if (format == "ubl") {
    records = ubl::parse(root);
  } else if (format == "cii") {
    records = cii::parse(root);
  } else if (format == "facturae") {
    records = facturae::parse(root);
  } else if (format == "verifactu") {
    records = verifactu::parse(root);
  } else {
    throw ImportFailure("unrecognised_format", local(root));
  }
  // All records are checked before the raw text is attached; an exception for one of them gives up
  // the whole document.
  for (const auto& record : records) check_totals(record);
  const std::string raw = xml_text(data);
  for (auto& record : records) record.raw_xml = raw;
  return records;
}

}  // namespace

std::string detect_format(std::string_view data) {
  if (is_pdf(data)) return "pdf";
  try {
    const utils::XmlDocument doc = load_xml(data);
    return xml_format(doc.root());
  } catch (const ImportFailure&) {
    return "unknown";
  }
}

std::vector<ParsedInvoice> parse_document(std::string_view data) {
  // Also true for data of no bytes at all.
  if (std::all_of(data.begin(), data.end(), is_ascii_space)) throw ImportFailure("empty_file");
  if (!is_pdf(data)) return parse_xml(data);
  // The first candidate that parses wins. If none does, the last one's reason becomes the detail,
  // for example "unrecognised_format"; a PDF with no candidates keeps this starting value.
  std::string last = "pdf_without_einvoice";
  for (const auto& candidate : pdf::embedded_xml(data)) {
    try {
      std::vector<ParsedInvoice> records = parse_xml(candidate.data);
      for (auto& record : records) {
        // The same XML is thus "cii" when imported bare and "facturx" when taken from a PDF.
        if (record.format == "cii") record.format = "facturx";
      }
      return records;
    } catch (const ImportFailure& e) {
      last = e.reason();
    }
  }
  throw ImportFailure("pdf_without_einvoice", last);
}

}  // namespace qv::services::spending_import
