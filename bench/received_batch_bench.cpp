// A batch of received documents: preview_batch of 500 UBL invoices that each embed a 256 KiB PDF,
// picked as a folder and as one ZIP, beside a bare read of the files and libxml2 parse, bare
// libzip extraction and parse, and a bare parse of the same bytes in memory. Each figure comes from
// a child process of its own (its own peak memory).
#include <libxml/parser.h>
#include <stdlib.h>

#include <fmt/core.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include <spdlog/spdlog.h>
#include "bench_folder.h"
#include "bench_timing.h"
#include "services/received/spending_import_service.h"
#include "services/store/storage_service.h"
#include "utils/atomic_file.h"
#include "utils/base64.h"

#include "utils/logging.h"
#include "utils/zip_archive.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::ChildFigure;

constexpr int DOCUMENTS = 500;
// Size before encoding. In base64 the 262,144 bytes become 349,528 characters, which make up
// nearly all of each XML file.
constexpr std::size_t PDF_BYTES = 256 * 1024;

// Builds one UBL invoice around the encoded PDF. The number goes into the invoice id, the
// attachment id and the file name, so n = 7 yields B-0007 and B-0007.pdf. The amounts agree with
// each other: 100.00 plus 21 % tax of 21.00 is 121.00.
std::string invoice(int n, const std::string& pdf_base64) {
  const std::string number = fmt::format("B-{:04d}", n);
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2" xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2" xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
<cbc:CustomizationID>urn:cen.eu:en16931:2017</cbc:CustomizationID><cbc:ID>{0}</cbc:ID><cbc:IssueDate>2026-03-15</cbc:IssueDate>
<cbc:DocumentCurrencyCode>EUR</cbc:DocumentCurrencyCode>
<cac:AdditionalDocumentReference><cbc:ID>{0}.pdf</cbc:ID><cac:Attachment><cbc:EmbeddedDocumentBinaryObject mimeCode="application/pdf" filename="{0}.pdf">{1}</cbc:EmbeddedDocumentBinaryObject></cac:Attachment></cac:AdditionalDocumentReference>
<cac:AccountingSupplierParty><cac:Party><cac:PartyTaxScheme><cbc:CompanyID>ESB76543210</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme><cac:PartyLegalEntity><cbc:RegistrationName>Prov SL</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingSupplierParty>
<cac:AccountingCustomerParty><cac:Party><cac:PartyTaxScheme><cbc:CompanyID>ESB12345678</cbc:CompanyID><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:PartyTaxScheme></cac:Party></cac:AccountingCustomerParty>
<cac:TaxTotal><cbc:TaxAmount currencyID="EUR">21.00</cbc:TaxAmount><cac:TaxSubtotal><cbc:TaxableAmount currencyID="EUR">100.00</cbc:TaxableAmount><cbc:TaxAmount currencyID="EUR">21.00</cbc:TaxAmount><cac:TaxCategory><cbc:ID>S</cbc:ID><cbc:Percent>21</cbc:Percent><cac:TaxScheme><cbc:ID>VAT</cbc:ID></cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal></cac:TaxTotal>
<cac:LegalMonetaryTotal><cbc:LineExtensionAmount currencyID="EUR">100.00</cbc:LineExtensionAmount><cbc:TaxExclusiveAmount currencyID="EUR">100.00</cbc:TaxExclusiveAmount><cbc:TaxInclusiveAmount currencyID="EUR">121.00</cbc:TaxInclusiveAmount><cbc:PayableAmount currencyID="EUR">121.00</cbc:PayableAmount></cac:LegalMonetaryTotal>
<cac:InvoiceLine><cbc:ID>1</cbc:ID><cbc:InvoicedQuantity>1</cbc:InvoicedQuantity><cbc:LineExtensionAmount currencyID="EUR">100.00</cbc:LineExtensionAmount><cac:Item><cbc:Name>Servicio</cbc:Name></cac:Item><cac:Price><cbc:PriceAmount currencyID="EUR">100.00</cbc:PriceAmount></cac:Price></cac:InvoiceLine>
</Invoice>
)",
      number, pdf_base64);
}

// Builds the whole document tree and frees it, the least work any reader of the file does.
// XML_PARSE_HUGE lifts libxml2's built-in size limits and XML_PARSE_NONET forbids network access.
// A null document from a failed parse is accepted by xmlFreeDoc.
void parse_bare(const std::string& bytes) {
  xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_HUGE);
  xmlFreeDoc(doc);
}

// The rate always divides the full DOCUMENTS count by the time, so it says nothing for the idle
// process, which handles none.
void print(const char* label, const ChildFigure& f) {
  fmt::print("  {:34} {:8.2f} s  {:8.1f} documents/s  peak RSS {:7.1f} MiB\n", label, f.seconds,
             DOCUMENTS / f.seconds, f.peak_kib / 1024.0);
}

}  // namespace

int main() {
  // About 0.5 GB of files: the temporary folder (TMPDIR) may point at a memory file system.
  const qv::bench::BenchFolder run_folder("qv_received_batch");
  const fs::path& root = run_folder.path();
  // Both variables are set before any store is opened or child started, so the children inherit
  // them. Temporary files that follow TMPDIR then land beside the input, on the same file system.
  setenv("QUORVANTA_DATA_DIR", (root / "appdata").c_str(), 1);
  setenv("TMPDIR", root.c_str(), 1);
  // Only errors are logged from here on, so that writing lesser messages does not count in the
  // timings.
  for (const char* name : {"services.spending_import_service", "services.storage_service"}) {
    qv::utils::get_logger(name)->set_level(spdlog::level::err);
  }
  const fs::path folder = root / "picked";
  fs::create_directories(folder);

  // The fixed seed gives the same bytes on every run. The generator is not reset between
  // documents, so each PDF gets content of its own.
  std::mt19937 random(7);
  std::vector<qv::utils::ZipMember> members;
  std::vector<std::string> files;
  for (int n = 0; n < DOCUMENTS; ++n) {
    // The 9-byte header is followed by 262,135 random bytes. Random content leaves a compressor
    // little to gain beyond the slack of base64 itself.
    std::string pdf = "%PDF-1.4\n";
    while (pdf.size() < PDF_BYTES) pdf.push_back(static_cast<char>(random() & 0xff));
    const std::string xml = invoice(n, qv::utils::base64_encode(pdf));
    const std::string name = fmt::format("invoice_{:04d}.xml", n);
    // Each document is kept three ways: on disk for the folder runs, in files for the in-memory
    // parse, and in members for the archive.
    qv::utils::write_file_atomically(folder / name, xml);
    files.push_back(xml);
    members.push_back({name, xml});
  }
  // The archive lies beside the picked folder, not in it, so picking or listing the folder does
  // not come across it.
  const fs::path zip = root / "picked.zip";
  qv::utils::write_zip_atomically(zip, members);
  // Frees the archive's copy of the documents once it is written, before any child starts. files
  // has to stay, since the in-memory parse reads it.
  members.clear();
  {
    // The store is closed at the end of this block, before the first child starts. An open SQLite
    // connection must not be carried into a forked child, so each preview opens its own.
    auto store = std::make_shared<qv::services::StorageService>();
    // The NIF matches the customer in the generated invoices, where it appears with the country
    // prefix as ESB12345678.
    store->save_issuer({.nif = "B12345678", .name = "Comprador SL"});
  }
  // Returns the work for one child instead of doing it. The path is copied into the returned
  // function, which therefore does not depend on the caller's string.
  const auto preview = [&](const std::string& pick) {
    return [&, pick] {
      // Opening the store happens inside the child, so it is part of the measured time and memory.
      auto store = std::make_shared<qv::services::StorageService>();
      const qv::services::SpendingImportService service(store, [] { return std::string(); });
      const nlohmann::ordered_json result = service.preview_batch({pick});
      // A batch that is not entirely ready would give a figure for different work, so the child
      // ends with status 1. _exit leaves without running exit handlers that were set up in the
      // parent.
      if (result["rows"].size() != DOCUMENTS || result["summary"].value("ready", 0) != DOCUMENTS) {
        fmt::print(stderr, "unexpected rows: {}\n", result["summary"].dump());
        _exit(1);
      }
      // Cleans up what the preview staged, so that it does not pile up from one run to the next.
      // This is also inside the measured work.
      qv::services::SpendingImportService::discard_batch(result["staging"]);
    };
  };
  fmt::print("preview_batch of {} UBL invoices with a {} KiB PDF each ({:.1f} MiB of XML)\n",
             DOCUMENTS, PDF_BYTES / 1024, fs::file_size(zip) / 1048576.0);
  // Does nothing, so its peak is what a child holds merely by being started from this process, the
  // documents in files included. It is subtracted from the other peaks below.
  const ChildFigure idle = qv::bench::measure_in_child([] {});
  const ChildFigure from_folder = qv::bench::measure_in_child(preview(folder.string()));
  const ChildFigure from_zip = qv::bench::measure_in_child(preview(zip.string()));
  // Uses the strings already in memory, so neither disk nor archive access is in this figure.
  const ChildFigure bare_parse = qv::bench::measure_in_child([&] {
    for (const auto& xml : files) parse_bare(xml);
  });
  // The folder's floor: every file listed, read from disk and parsed.
  const ChildFigure bare_folder = qv::bench::measure_in_child([&] {
    for (const auto& entry : fs::directory_iterator(folder)) {
      std::ifstream in(entry.path(), std::ios::binary);
      parse_bare(std::string(std::istreambuf_iterator<char>(in), {}));
    }
  });
  // The archive is opened inside the child, and each member is extracted and parsed before the
  // next, so only one extracted document is held at a time. The bound of 1 << 25 is 33,554,432
  // bytes, far above the roughly 350 KB of a member.
  const ChildFigure bare_zip = qv::bench::measure_in_child([&] {
    const qv::utils::ZipReader reader(zip);
    for (const auto& entry : reader.entries()) {
      parse_bare(reader.read(entry.name, 1 << 25));
    }
  });
  print("idle process", idle);
  print("preview_batch, folder", from_folder);
  print("preview_batch, ZIP", from_zip);
  print("bare libxml2 parse (in memory)", bare_parse);
  print("bare file read + parse", bare_folder);
  print("bare libzip extract + parse", bare_zip);
  // Each preview is set against the floor for its own kind of input. The idle peak is taken off
  // all four memory figures, so they show what the work itself added.
  fmt::print(
      "  ratios: folder {:.2f}x the bare read + parse ({:.2f}x the in-memory parse), ZIP {:.2f}x "
      "the bare extraction + parse; peak RSS above idle {:.1f} / {:.1f} MiB against {:.1f} / "
      "{:.1f} MiB\n",
      from_folder.seconds / bare_folder.seconds, from_folder.seconds / bare_parse.seconds,
      from_zip.seconds / bare_zip.seconds, (from_folder.peak_kib - idle.peak_kib) / 1024.0,
      (from_zip.peak_kib - idle.peak_kib) / 1024.0, (bare_folder.peak_kib - idle.peak_kib) / 1024.0,
      (bare_zip.peak_kib - idle.peak_kib) / 1024.0);
  return 0;
}
