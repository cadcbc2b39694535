// Reading received invoices: parse_document of a 19 MiB CII with 14 MiB of Base64 attached beside a
// bare libxml2 parse plus Base64 decode of the same bytes, and parse_sheet of 5,000 CSV rows
// beside a bare line read and field split of the file. Each measurement runs in a child process
// of its own, so its peak resident memory is its own; the ratios are ours over the bare ones.
#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/core.h>

#include "bench_csv_split.h"
#include "bench_folder.h"
#include "bench_timing.h"
#include "services/received/spending_import.h"
#include "services/received/spending_import_sheet.h"
#include "utils/base64.h"

namespace {

namespace fs = std::filesystem;
namespace si = qv::services::spending_import;

using Figure = qv::bench::ChildFigure;

// Builds the document in memory from fixed formulas, so two runs time the same bytes. The layers
// are the line items, one embedded attachment, then padding to the target size.
std::string big_cii() {
  // The payload is 11,010,048 bytes, a multiple of three, so its Base64 is exactly 14,680,064
  // characters with no padding signs.
  std::string payload(14 * 1024 * 1024 / 4 * 3, '\0');
  // 251 is prime, so the bytes run through 251 different values before repeating: 0, 138, 25 and
  // so on. The index is a size_t, which keeps the product from overflowing.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7919 % 251);
  const std::string encoded = qv::utils::base64_encode(payload);
  std::string lines;
  for (int i = 0; i < 4000; ++i) {
    lines += fmt::format(
        "<ram:IncludedSupplyChainTradeLineItem><ram:SpecifiedTradeProduct><ram:Name>Line {} "
        "with a description of some length for the reader</ram:Name></ram:SpecifiedTradeProduct>"
        "<ram:SpecifiedLineTradeSettlement><ram:SpecifiedTradeSettlementLineMonetarySummation>"
        "<ram:LineTotalAmount>1.00</ram:LineTotalAmount>"
        "</ram:SpecifiedTradeSettlementLineMonetarySummation></ram:SpecifiedLineTradeSettlement>"
        "</ram:IncludedSupplyChainTradeLineItem>\n",
        i);
  }
  std::string xml =
      "<rsm:CrossIndustryInvoice xmlns:rsm='urn:r' xmlns:ram='urn:a'><rsm:ExchangedDocument>"
      "<ram:ID>BIG-1</ram:ID></rsm:ExchangedDocument><rsm:SupplyChainTradeTransaction>" +
      lines +
      "<ram:ApplicableHeaderTradeAgreement><ram:AdditionalReferencedDocument>"
      "<ram:AttachmentBinaryObject mimeCode='application/pdf' filename='big.pdf'>";
  // Wraps the Base64 at 76 characters, giving 193,159 lines, the last one of 56. These newlines
  // become part of the element's text, which is why bare_xml strips them before decoding.
  for (std::size_t pos = 0; pos < encoded.size(); pos += 76) xml += encoded.substr(pos, 76) + "\n";
  xml +=
      "</ram:AttachmentBinaryObject></ram:AdditionalReferencedDocument>"
      "</ram:ApplicableHeaderTradeAgreement></rsm:SupplyChainTradeTransaction>"
      "</rsm:CrossIndustryInvoice>";
  // Pad with a comment up to 19 MiB.
  const std::size_t target = 19 * 1024 * 1024;
  // The 7 is the length of the comment's opening and closing marks, so a padded document ends at
  // exactly 19,922,944 bytes. The filler is spaces because a double hyphen may not appear inside
  // an XML comment.
  if (xml.size() + 7 < target) xml += "<!--" + std::string(target - xml.size() - 7, ' ') + "-->";
  return xml;
}

void bare_xml(const std::string& xml) {
  // XML_PARSE_HUGE is needed because the attachment is a single text node of over 14 million
  // characters, beyond libxml2's normal limit for one node. XML_PARSE_NONET keeps the parser off
  // the network.
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_HUGE);
  // A failed parse gives a null document, hence a null root: the loop is skipped and xmlFreeDoc
  // accepts the null.
  for (xmlNodePtr node = xmlDocGetRootElement(doc); node != nullptr;) {
    if (node->type == XML_ELEMENT_NODE &&
        xmlStrEqual(node->name, BAD_CAST "AttachmentBinaryObject")) {
      // The content comes back as a newly allocated copy that must be released with xmlFree. The
      // name compared above is the local one, without the ram prefix.
      xmlChar* content = xmlNodeGetContent(node);
      std::string text(reinterpret_cast<const char*>(content));
      xmlFree(content);
      std::erase(text, '\n');
      qv::utils::base64_decode(text);
      break;
    }
    // Depth first: children, then the next sibling up the tree.
    if (node->children != nullptr) {
      // A node without children climbs until an ancestor has a next sibling. Past the last node
      // the climb goes through the document node, whose parent is null, and that ends the walk.
      node = node->children;
      continue;
    }
    while (node != nullptr && node->next == nullptr) node = node->parent;
    if (node != nullptr) node = node->next;
  }
  xmlFreeDoc(doc);
}

std::string sheet_file(const fs::path& folder) {
  const fs::path path = folder / "spendings.csv";
  std::ofstream out(path);
  out << "NIF proveedor,Proveedor,Número,Fecha,Vencimiento,Base imponible,Tipo IVA,Cuota IVA,"
         "Retención IRPF,Total,Moneda,Categoría,Concepto\n";
  for (int i = 0; i < 5000; ++i) {
    // The amount is quoted because its decimal comma would otherwise split the field. Row 301
    // gives B00000001, F-150 and "101,00", with the VAT amount, withholding and total left empty.
    // Neighbouring rows share an invoice number but differ in supplier, so no supplier and number
    // pair repeats.
    out << fmt::format(
        "B{:08d},Proveedor {},F-{},15/03/2026,15/04/2026,\"{},00\",21,,,,EUR,"
        "Compras,Material {}\n",
        i % 300, i % 300, i / 2, 100 + i % 50, i);
  }
  // The stream is closed as the function returns, which flushes the last rows before the caller
  // reads the file.
  return path.string();
}

void print(const char* name, const Figure& ours, const Figure& bare) {
  fmt::print("{}: {:.3f} s, {} KiB peak; bare {:.3f} s, {} KiB; ratio time {:.2f}, memory {:.2f}\n",
             name, ours.seconds, ours.peak_kib, bare.seconds, bare.peak_kib,
             ours.seconds / bare.seconds, static_cast<double>(ours.peak_kib) / bare.peak_kib);
}

}  // namespace

int main() {
  // Built outside the measured lambdas, so generating the document does not count in either time.
  const std::string xml = big_cii();
  fmt::print("CII document: {} bytes\n", xml.size());
  const Figure parsed = qv::bench::measure_in_child([&] { si::parse_document(xml); });
  const Figure bare_parsed = qv::bench::measure_in_child([&] { bare_xml(xml); });
  print("parse_document", parsed, bare_parsed);

  // Has to outlive both CSV measurements, since folder is a reference into it and the sheet lies
  // inside.
  const qv::bench::BenchFolder run_folder("qv_received_import_bench");
  const fs::path& folder = run_folder.path();
  const std::string sheet = sheet_file(folder);
  const Figure read = qv::bench::measure_in_child([&] { si::sheet::parse_sheet(sheet); });
  const Figure scanned = qv::bench::measure_in_child([&] {
    if (qv::bench::split_csv_rows(sheet) <= 0) std::fprintf(stderr, "empty\n");
  });
  print("parse_sheet (5,000 rows)", read, scanned);
  return 0;
}
