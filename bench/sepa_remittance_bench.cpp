// SEPA remittances at scale. build_remittance and generate_xml of 10,000 direct debits, and the
// file's validation against the pain.008 schema in process, beside bare libxml2 building and
// serialising the same tree; eligible_invoices over 100,000 invoices beside a bare SELECT of
// the same rows. Prints each figure and the ratios.
// Usage: bench_sepa_remittance_bench [schema] [base folder]
// (schema default: tests/reference/sepa/pain.008.001.02.xsd of the source tree it was built from)
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench_folder.h"
#include "bench_invoices.h"
#include "bench_timing.h"
#include "services/collections/collection_service.h"
#include "services/collections/payment_service.h"
#include "services/sepa/sepa_service.h"
#include "services/store/storage_service.h"
#include "support/source_paths.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using qv::json;
using qv::bench::best_of;

constexpr long DEBITS = 10000;
constexpr long INVOICES = 100000;
constexpr const char* ISSUER = "B12345678";
constexpr const char* CUSTOMER = "12345678Z";

// A bare time of zero prints a ratio of 0.00 instead of dividing by it.
void print_ratio(const char* label, double ours, double bare) {
  std::printf("%-34s %9.4f s, bare %9.4f s, ratio %6.2f\n", label, ours, bare,
              bare > 0 ? ours / bare : 0.0);
}

// Binary mode keeps the byte count exact. A file that cannot be opened gives an empty string, not
// an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A store of `rows` direct-debit invoices of one customer, its creditor setup and mandate.
struct Setup {
  // Members are destroyed from last to first, so the SEPA service goes before the collections and
  // the store it was given.
  std::shared_ptr<qv::services::StorageService> store;
  std::shared_ptr<qv::services::CollectionService> collections;
  std::unique_ptr<qv::services::SepaService> sepa;
};

// Deletes whatever the folder held, so it must be one that belongs to the benchmark. Creating
// "out" also creates the folder itself, where the database goes.
Setup make_setup(const fs::path& folder, long rows) {
  fs::remove_all(folder);
  fs::create_directories(folder / "out");
  Setup s;
  s.store = std::make_shared<qv::services::StorageService>((folder / "invoices.db").string());
  qv::bench::fill_invoices(
      *s.store,
      {.rows = rows, .issuer_nif = ISSUER, .customer_nif = CUSTOMER, .payment_type = "04"});
  auto payments = std::make_shared<qv::services::PaymentService>(s.store);
  s.collections = std::make_shared<qv::services::CollectionService>(s.store, payments);
  // The date is fixed at 2 March 2026, so the collection date of 3 March used in main is the next
  // day whenever this runs. The second function captures the folder by value because the service
  // outlives this call's argument.
  s.sepa = std::make_unique<qv::services::SepaService>(
      s.store, s.collections, [] { return std::chrono::year{2026} / 3 / 2; },
      [folder] { return folder / "out"; });
  s.sepa->save_creditor(ISSUER, "000", "ES9121000418450200051332", "", "Emisor SL");
  // The mandate names the same issuer and customer as the invoices written above, which ties the
  // two together.
  s.sepa->save_mandate({{"issuer_nif", ISSUER},
                        {"customer_nif", CUSTOMER},
                        {"debtor_name", "Cliente"},
                        {"iban", "DE89370400440532013000"},
                        {"signature_date", "2026-01-10"}});
  return s;
}

// A copy of `from` built node by node with libxml2's own tree calls.
xmlNodePtr copy_tree(xmlDocPtr doc, xmlNodePtr from) {
  // `from` must be an element, since only elements have the property list read below. The new node
  // belongs to no tree until the caller links it. It gets no namespace, as this copy is only
  // serialised, never validated.
  xmlNodePtr node = xmlNewDocNode(doc, nullptr, from->name, nullptr);
  for (xmlAttrPtr attr = from->properties; attr != nullptr; attr = attr->next) {
    // The content comes back as a new allocation and xmlNewProp makes its own copy, so the value
    // is freed on each pass.
    xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(attr));
    xmlNewProp(node, attr->name, value);
    xmlFree(value);
  }
  for (xmlNodePtr child = from->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      // Recursion goes as deep as the elements nest, not as wide as the number of debits.
      xmlAddChild(node, copy_tree(doc, child));
    } else if (child->type == XML_TEXT_NODE && !xmlIsBlankNode(child)) {
      // Blank text is dropped because the formatted dump adds its own indentation. The text is
      // passed raw and escaped when it is written out.
      xmlAddChild(node, xmlNewDocText(doc, child->content));
    }
  }
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  const std::string schema_path =
      argc > 1 ? argv[1] : qv::testing::source_dir() + "/tests/reference/sepa/pain.008.001.02.xsd";
  const qv::bench::BenchFolder run_folder("qv_sepa_bench", argc > 2 ? argv[2] : "");
  const fs::path& root = run_folder.path();
  ::setenv("QUORVANTA_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  // --- 10,000 debits: building, the file, its validation ---
  {
    // The braces release this store and its services before the second part creates its own.
    Setup s = make_setup(root / "debits", DEBITS);
    json ids = json::array();
    for (const json& row : s.sepa->eligible_invoices(ISSUER)) {
      if (row["eligible"].get<bool>()) ids.push_back(row["invoice_id"]);
    }
    // Shows how many invoices passed the filter, to be read against the 10,000 written.
    std::printf("eligible debits %zu\n", ids.size());
    int64_t remittance_id = 0;
    const double build_s = best_of(3, [&] {
      // Zero means nothing has been built yet. Later runs first drop the previous remittance, so
      // the same invoices can be collected again; that deletion falls inside the timed call.
      if (remittance_id != 0) s.sepa->delete_remittance(remittance_id);
      const json built = s.sepa->build_remittance(ISSUER, ids, "2026-03-03");
      if (!built["ok"].get<bool>()) {
        std::printf("build_remittance failed: %s\n", built.dump().c_str());
        // A return here would only leave the lambda, so the process is ended directly.
        std::exit(1);
      }
      remittance_id = built["remittance"]["id"].get<int64_t>();
    });
    // Kept outside the lambda so the file can be read back after the timing.
    std::string path;
    const double write_s = best_of(3, [&] {
      const json written = s.sepa->generate_xml(remittance_id);
      if (!written["ok"].get<bool>()) {
        std::printf("generate_xml failed: %s\n", written.dump().c_str());
        std::exit(1);
      }
      path = written["path"].get<std::string>();
    });
    const std::string xml = read_file(path);
    std::printf("file %zu bytes\n", xml.size());

    // Parsed once, outside the timing, and shared by the three validations. A missing parser
    // context and an unreadable schema both end in the null check below.
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewParserCtxt(schema_path.c_str());
    xmlSchemaPtr schema = parser ? xmlSchemaParse(parser) : nullptr;
    if (schema == nullptr) {
      std::printf("cannot read the schema %s\n", schema_path.c_str());
      return 1;
    }
    int invalid = 0;
    // Each run parses the XML from memory and then validates it, so the figure covers both.
    const double validate_s = best_of(3, [&] {
      xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "remesa.xml", nullptr,
                                    XML_PARSE_NONET);
      xmlSchemaValidCtxtPtr valid = xmlSchemaNewValidCtxt(schema);
      // Zero means valid; a positive code is a validation error and a negative one an internal
      // failure. The outcome is printed and does not change the exit status.
      invalid = xmlSchemaValidateDoc(valid, doc);
      xmlSchemaFreeValidCtxt(valid);
      xmlFreeDoc(doc);
    });
    std::printf("schema validation: %s\n", invalid == 0 ? "valid" : "INVALID");

    // The tree to copy is parsed before the clock starts, so the bare figure covers only building,
    // serialising and freeing.
    xmlDocPtr source = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "remesa.xml",
                                     nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    std::size_t bare_bytes = 0;
    const double bare_s = best_of(3, [&] {
      xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
      xmlDocSetRootElement(doc, copy_tree(doc, xmlDocGetRootElement(source)));
      xmlChar* out = nullptr;
      int size = 0;
      // The library allocates the output buffer, which has to be released with xmlFree.
      xmlDocDumpFormatMemoryEnc(doc, &out, &size, "UTF-8", 1);
      bare_bytes = static_cast<std::size_t>(size);
      xmlFree(out);
      xmlFreeDoc(doc);
    });
    xmlFreeDoc(source);
    xmlSchemaFree(schema);
    xmlSchemaFreeParserCtxt(parser);
    std::printf("bare tree %zu bytes\n", bare_bytes);
    // All three ratios divide by the same bare time, so they can be compared with one another.
    print_ratio("build_remittance (10,000)", build_s, bare_s);
    print_ratio("generate_xml (10,000)", write_s, bare_s);
    print_ratio("XSD validation in process", validate_s, bare_s);
  }

  // --- eligible_invoices over 100,000 invoices ---
  {
    Setup s = make_setup(root / "eligible", INVOICES);
    std::size_t listed = 0;
    const double eligible_s =
        best_of(3, [&] { listed = s.sepa->eligible_invoices(ISSUER).size(); });
    std::size_t bare_rows = 0;
    const double bare_s = best_of(3, [&] {
      // The connection is obtained inside the timed call, so its cost counts towards the bare
      // figure.
      qv::utils::sqlite::Connection conn = s.store->get_connection();
      // No filter is needed because the store was filled for a single issuer. All rows are held in
      // memory, invoice data included, before they are counted.
      bare_rows = conn.execute("SELECT id, invoice_data FROM invoices").rows.size();
    });
    std::printf("eligible rows %zu, bare rows %zu\n", listed, bare_rows);
    print_ratio("eligible_invoices (100,000)", eligible_s, bare_s);
  }
  return 0;
}
