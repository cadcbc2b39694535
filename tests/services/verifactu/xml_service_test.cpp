/*
 * Pins the XML built for invoice records, from single elements up to whole documents. Tests start
 * from one base invoice, change what matters, wrap it in a record that carries its fingerprint and
 * pass it to the builder. The result is then judged by the agency schemas through xmllint, by
 * stored files compared byte for byte, or by lists of child elements read back from the parsed
 * text. The last group replaces the signing functions with recorders, so the choice of signer and
 * credentials can be followed without any real key.
 */
#include "services/verifactu/xml_service.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "services/signing/test_certificates.h"
#include "services/verifactu/hash_service.h"
#include "support/source_paths.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "utils/logging.h"
#include "utils/xml_parse.h"

namespace qv::services {
namespace {

using models::Invoice;
using models::InvoiceItem;
using models::VerifactuRecord;
using testing::find_element;
using testing::reference_dir;
using utils::DateTime;

// Used as the fingerprint of a previous record. A non-empty value is what makes record_of build a
// chained record.
const std::string HASH_A = "D918A9D88826E5243DA520B5E5D5BD0E9F23FE5F25887669E231C38FE2FEBC7D";
const std::string HASH_B = "1E2A7FD55FA31B35ABB4FCCEC720FEF1CCB28F30F8FC9227AD0A4C8A55F8CFDC";

// The defaults make an ordinary taxed line: one unit at 21 percent VAT, type S1, no equivalence
// surcharge. A test passes just the values it is about.
InvoiceItem line(double unit_price, double vat_rate = 21.0, std::string operation_type = "S1",
                 double recargo_rate = 0.0, double quantity = 1) {
  return InvoiceItem({.description = "l",
                      .quantity = quantity,
                      .unit_price = unit_price,
                      .vat_rate = vat_rate,
                      .operation_type = std::move(operation_type),
                      .recargo_rate = recargo_rate});
}

// multi_ot is true while the other flags are false, so a builder that mixed up the three usage
// flags would show in the output.
models::SystemInfo system_info() {
  return models::SystemInfo{.producer_name = "Quorvanta Software S.L.",
                            .producer_nif = "B00000000",
                            .system_name = "Quorvanta Divuvaz",
                            .system_id = "QD",
                            .version = "7.2.0",
                            .installation_number = "0001",
                            .verifactu_only = false,
                            .other_use = false,
                            .multi_ot = true,
                            .indicador_multiples_ot = false};
}

// One line of 100.00 at 21 percent, giving 21.00 of VAT and a total of 121.00. The timestamp and
// offset are fixed, so the same invoice gives the same fingerprint and text on every run.
Invoice base_invoice() {
  return Invoice({.invoice_number = "000001",
                  .invoice_series = "A",
                  .issue_date = {2025, 1, 15},
                  .issuer = {.name = "Emisor Ejemplo S.L.", .nif = "B00000000"},
                  .recipient = models::RecipientFields{.name = "Cliente S.A.", .nif = "A00000000"},
                  .items = {line(100.0)},
                  .generation_timestamp = models::RecordTimestamp(DateTime{2025, 1, 15, 10, 30}),
                  .timezone_offset = "01"});
}

// Wraps an invoice in a record as issuing would. An empty previous hash makes a first record; any
// other value also fills in the previous number A-000000 and the date 14-01-2025.
VerifactuRecord record_of(Invoice invoice, std::string previous_hash = "") {
  const bool chained = !previous_hash.empty();
  // Copied before the invoice is moved into the record, since the moved-from object must not be
  // read for it afterwards.
  const std::optional<models::RecordTimestamp> stamp = invoice.generation_timestamp;
  VerifactuRecord record({.invoice = std::move(invoice),
                          .previous_hash = previous_hash,
                          .previous_invoice_number = chained ? "A-000000" : "",
                          .previous_invoice_date = chained ? "14-01-2025" : "",
                          .generation_timestamp = stamp,
                          .system_info = system_info()});
  // Uses the record's invoice, because the parameter has been moved away. The previous hash must
  // be the one stored in the record, or fingerprint and chaining block would disagree.
  record.hash_value = HashService().generate_invoice_hash(record.invoice, previous_hash);
  return record;
}

std::string name_of(const xmlNode* node) { return reinterpret_cast<const char*>(node->name); }

// libxml2 allocates the content, so it is copied into a string and then freed. A null result reads
// as empty text.
std::string text_of(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// Skips text nodes, because the indentation of the output appears between the elements as white
// space.
std::vector<const xmlNode*> elements(const xmlNode* parent) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* n = parent->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE) out.push_back(n);
  }
  return out;
}

// The child elements of the first element of that name, as "Name=text" (elements with
// children as their name alone); empty when there is none.
std::vector<std::string> children_of(const std::string& xml, std::string_view name) {
  // The parsed document stays alive to the end of the function, as the nodes visited below belong
  // to it. What is returned are copies.
  utils::XmlDocument doc = utils::parse_xml(xml);
  std::vector<std::string> out;
  const xmlNode* parent = find_element(doc.root(), name);
  if (!parent) return out;
  for (const xmlNode* child : elements(parent)) {
    // An element without child elements is written with its text, even when that text is empty: an
    // empty fingerprint reads "Huella=", which differs from the element being absent.
    out.push_back(elements(child).empty() ? name_of(child) + "=" + text_of(child) : name_of(child));
  }
  return out;
}

// Each DetalleDesglose as its children joined by "|".
std::vector<std::string> breakdown(const std::string& xml) {
  utils::XmlDocument doc = utils::parse_xml(xml);
  std::vector<std::string> out;
  // Requires a Desglose in the document, since elements() reads the parent it is given. Calls
  // therefore pass registrations and not annulments.
  for (const xmlNode* detail : elements(find_element(doc.root(), "Desglose"))) {
    std::string row;
    for (const xmlNode* field : elements(detail)) {
      row += (row.empty() ? "" : "|") + name_of(field) + "=" + text_of(field);
    }
    out.push_back(row);
  }
  return out;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// --- Schema validation -----------------------------------------------------------------------

// The RegFactuSistemaFacturacion element of an envelope as a document of its own.
std::string cut_out_request(const std::string& envelope) {
  // The schema is applied to the request itself, so the SOAP wrapper has to come off first.
  return testing::element_document(envelope, "RegFactuSistemaFacturacion");
}

struct SchemaCheck {
  std::string name;
  std::string xml;
};

// Validates every document against one schema with a single xmllint run; answers the names
// of those that do not validate, each with xmllint's messages.
std::vector<std::string> schema_failures(const std::vector<SchemaCheck>& documents,
                                         const std::string& schema) {
  testing::TempDir dir;
  // The nonet option keeps xmllint from fetching schemas over the network. File names are numbers
  // inside the temporary directory, so case names with spaces never reach the command line.
  std::string command =
      "xmllint --noout --nonet --schema '" + reference_dir() + "/aeat/" + schema + "'";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const auto path = dir.path() / (std::to_string(i) + ".xml");
    testing::write_file(path, documents[i].xml);
    command += " '" + path.string() + "'";
  }
  // xmllint writes its verdicts to the error stream, so that stream is merged into the captured
  // output.
  const testing::CommandResult result = testing::run_command(command + " 2>&1");
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const std::string path = (dir.path() / (std::to_string(i) + ".xml")).string();
    // Looks for the success line of this exact path. A failing file reports that it "fails to
    // validate", which does not contain the text searched for, and a file missing from the output
    // counts as a failure too.
    if (!contains(result.output, path + " validates")) {
      failures.push_back(documents[i].name);
    }
  }
  // The messages of the whole run follow the names as one last entry, so a single failing document
  // gives two entries and a full success gives none.
  if (!failures.empty()) failures.push_back(result.output);
  return failures;
}

// A named change to the base invoice. The previous hash is left empty for a first record and
// filled in for a chained one.
struct InvoiceCase {
  std::string name;
  std::function<void(Invoice&)> change;
  std::string previous_hash;
};

// Supplies 25 record forms that have to validate: 15 listed by hand, and R1 to R5 each with and
// without a rectified reference.
std::vector<InvoiceCase> valid_invoices() {
  const auto rectifying = [](std::string type, bool with_reference) {
    // Captures by value, because the function returned here is called long after the arguments of
    // the outer one are gone.
    return [type, with_reference](Invoice& i) {
      i.invoice_type = type;
      i.items = {line(-100.0)};
      if (with_reference) {
        i.original_invoice_series = "A";
        i.original_invoice_number = "000001";
        i.original_invoice_date = "2024-12-05";
      }
    };
  };
  std::vector<InvoiceCase> cases = {
      {"F1 first record", [](Invoice&) {}},
      {"F1 chained", [](Invoice&) {}, HASH_A},
      {"F2 without recipient",
       [](Invoice& i) {
         i.invoice_type = "F2";
         i.recipient = models::Recipient();
       }},
      {"F3 replacing two",
       [](Invoice& i) {
         i.invoice_type = "F3";
         i.replaced_invoices = {{"T-1", "2025-01-10"}, {"T-2", "2025-01-11"}};
       }},
      {"F3 without references", [](Invoice& i) { i.invoice_type = "F3"; }},
      {"correction of a rejected record", [](Invoice& i) { i.subsanacion = true; }},
      {"recipient with IDOtro",
       [](Invoice& i) {
         i.recipient = models::RecipientFields{
             .name = "Client SARL", .nif = "FR12345678901", .id_type = "02", .id_country = "FR"};
       }},
      {"IDOtro without country",
       [](Invoice& i) {
         i.recipient =
             models::RecipientFields{.name = "Cliente", .nif = "X1234567", .id_type = "06"};
       }},
      {"surcharge line", [](Invoice& i) { i.items = {line(100.0, 21.0, "S1", 5.2)}; }},
      {"mixed rates and operation types",
       [](Invoice& i) {
         // The first and last lines share type and rate, so their bases of 100.00 and 99.99 merge
         // into 199.99. The seven lines therefore give six breakdown groups.
         i.items = {line(100.0, 21.0),
                    line(50.0, 10.0),
                    line(20.0, 4.0),
                    line(30.0, 21.0, "S2"),
                    line(40.0, 0.0, "E1"),
                    line(10.0, 0.0, "N1"),
                    line(33.33, 21.0, "S1", 0.0, 3)};
       }},
      {"third party",
       [](Invoice& i) {
         // The third party's tax ID has to differ from the issuer's B00000000, since the builder
         // refuses a third party identical to the issuer.
         i.emitter_source = "tercero";
         i.tercero_name = "Gestoría Tercera S.L.";
         i.tercero_nif = "B11111111";
       }},
      {"issued by the recipient", [](Invoice& i) { i.emitter_source = "destinatario"; }},
      {"non-ASCII and escaped text",
       [](Invoice& i) {
         // Characters that need escaping next to accented letters, so the files handed to xmllint
         // test both the markup and the encoding.
         i.issuer.name = "Pérez & \"Hijos\" <S.L.>";
         i.description = "Reparación de año 'ñ'";
       }},
      {"annulment", [](Invoice& i) { i.invoice_type = "ANUL"; }, HASH_B},
      {"first-record annulment", [](Invoice& i) { i.invoice_type = "ANUL"; }},
  };
  for (const char* type : {"R1", "R2", "R3", "R4", "R5"}) {
    cases.push_back({std::string(type) + " with rectified reference", rectifying(type, true)});
    cases.push_back({std::string(type) + " without reference", rectifying(type, false)});
  }
  return cases;
}

// Builds every form in four shapes. The envelope's request, the bare request and the late one go
// to SuministroLR.xsd, the local document to SuministroInformacion.xsd. The texts are collected
// first, so xmllint starts once for each schema.
TEST(XMLServiceSchema, EveryRecordFormValidatesAgainstTheAgencySchemas) {
  XMLService builder;
  std::vector<SchemaCheck> requests;
  std::vector<SchemaCheck> local_documents;
  std::vector<VerifactuRecord> batch;
  for (const InvoiceCase& c : valid_invoices()) {
    Invoice invoice = base_invoice();
    // The change comes before record_of, so the fingerprint covers the altered invoice.
    c.change(invoice);
    const VerifactuRecord record = record_of(invoice, c.previous_hash);
    const std::string envelope = builder.generate_invoice_xml(record);
    requests.push_back({c.name + " (envelope)", cut_out_request(envelope)});
    requests.push_back({c.name + " (bare)", builder.generate_invoice_xml(record, false)});
    requests.push_back({c.name + " (late)", cut_out_request(builder.generate_invoice_xml(
                                                record, true, false, {}, false, true))});
    local_documents.push_back(
        {c.name + " (local)", builder.generate_invoice_xml(record, false, false, {}, true)});
    // All the forms, chained or not, also go into one batch, which has to validate as a single
    // request.
    batch.push_back(record);
  }
  requests.push_back({"batch", cut_out_request(builder.generate_batch_invoice_xml(batch))});
  EXPECT_EQ(schema_failures(requests, "SuministroLR.xsd"), std::vector<std::string>{});
  EXPECT_EQ(schema_failures(local_documents, "SuministroInformacion.xsd"),
            std::vector<std::string>{});
}

class XMLServiceSignedSchema : public testing::IsolatedTest {};

TEST_F(XMLServiceSignedSchema, SignedDocumentsValidateAndVerify) {
  const std::string p12 = (root() / "signer.p12").string();
  // Writes the container and the matching PEM together. The first is used for signing, the second
  // for checking the result.
  testing::write_test_signer(p12, root() / "signer.pem", "clave");
  const config::CertificatePair credentials{p12, "clave"};
  XMLService builder;
  Invoice invoice = base_invoice();
  const VerifactuRecord alta = record_of(invoice, HASH_A);
  // record_of took its own copy of the invoice, so changing the type here leaves the registration
  // built above as it was.
  invoice.invoice_type = "ANUL";
  const VerifactuRecord annulment = record_of(invoice, HASH_B);

  std::vector<SchemaCheck> local;
  for (const VerifactuRecord* record : {&alta, &annulment}) {
    // Given credentials spare the lookup. In local mode the root gets signed, which is why the
    // annulment carries a signature here as well.
    const std::string xml = builder.generate_invoice_xml(*record, false, true, credentials, true);
    ASSERT_TRUE(contains(xml, "<ds:Signature")) << record->invoice.invoice_type;
    local.push_back({record->invoice.invoice_type, xml});
    EXPECT_EQ(testing::signature_errors(xml, (root() / "signer.pem").string()), "");
  }
  EXPECT_EQ(schema_failures(local, "SuministroInformacion.xsd"), std::vector<std::string>{});

  const std::string request = builder.generate_invoice_xml(alta, true, true, credentials);
  ASSERT_TRUE(contains(request, "<ds:Signature"));
  // Checks that the signature stands where the request schema allows it. Verification is not
  // repeated on the cut-out text.
  EXPECT_EQ(schema_failures({{"signed request", cut_out_request(request)}}, "SuministroLR.xsd"),
            std::vector<std::string>{});
}

// Records that would break the schema must be stopped by the builder with RecordRefused, and the
// message has to point to the rule or the element concerned.
TEST(XMLServiceSchema, RecordsTheSchemaWouldRefuseAreNotBuilt) {
  XMLService builder;
  const struct {
    const char* name;
    std::function<void(Invoice&)> change;
    const char* message_part;
  } cases[] = {
      {"no lines", [](Invoice& i) { i.items.clear(); }, "empty Desglose"},
      {"thirteen breakdown groups",
       [](Invoice& i) {
         i.items.clear();
         // Thirteen different rates cannot merge, so they form thirteen groups, one more than a
         // record may hold.
         for (int rate = 1; rate <= 13; ++rate) i.items.push_back(line(10.0, rate));
       },
       "at most 12"},
      {"amount that is not a number",
       [](Invoice& i) { i.items = {line(std::numeric_limits<double>::quiet_NaN())}; },
       "not a finite number"},
      {"amount of 13 digits", [](Invoice& i) { i.items = {line(1e12, 0.0)}; }, "does not fit"},
      {"F1 recipient without identifier", [](Invoice& i) { i.recipient.nif = ""; },
       "NIF or IDOtro"},
      {"R4 recipient without identifier",
       [](Invoice& i) {
         // R4 is a type that writes recipients, so the missing identifier matters there just as it
         // does for F1.
         i.invoice_type = "R4";
         i.recipient.nif = "";
       },
       "NIF or IDOtro"},
      // Built below the issuing service, whatever road it took.
      {"issuer name of 10,000 characters",
       [](Invoice& i) { i.issuer.name = std::string(10000, 'x'); }, "(NombreRazonEmisor)"},
      {"recipient name of 10,000 characters",
       [](Invoice& i) { i.recipient.name = std::string(10000, 'x'); }, "(NombreRazon)"},
      {"description of 10,000 characters",
       [](Invoice& i) { i.description = std::string(10000, 'x'); }, "(DescripcionOperacion)"},
      {"series of 10,000 characters",
       [](Invoice& i) { i.invoice_series = std::string(10000, 'x'); }, "(NumSerieFactura)"},
      {"third party's name of 121 characters",
       [](Invoice& i) {
         // The source and a tax ID are set as well, so the name's length is what remains to be
         // refused. Without the ID the builder would complain about a missing field instead.
         i.emitter_source = "tercero";
         i.tercero_nif = "A58818501";
         i.tercero_name = std::string(121, 'x');
       },
       "(Tercero/NombreRazon)"},
      {"rectified number of 61 characters",
       [](Invoice& i) {
         i.invoice_type = "R1";
         i.original_invoice_number = std::string(61, 'x');
         // The reference is written when number and date are both present. Without the date the
         // long number would not appear in the XML and nothing would be refused.
         i.original_invoice_date = "2025-03-01";
       },
       "(NumSerieFactura)"},
      {"recipient's other identifier of 21 characters",
       [](Invoice& i) {
         // An identifier type moves the number from NIF into the IDOtro block, which is why the
         // expected message names IDOtro/ID.
         i.recipient.id_type = "04";
         i.recipient.id_country = "FR";
         i.recipient.nif = std::string(21, '7');
       },
       "(IDOtro/ID)"},
      {"annulment of a number of 61 characters",
       [](Invoice& i) {
         i.invoice_type = "ANUL";
         i.invoice_number = std::string(61, '1');
       },
       "(NumSerieFactura)"},
  };
  for (const auto& c : cases) {
    // Changed after its fingerprint, which itself refuses an amount that is not finite.
    VerifactuRecord record = record_of(base_invoice());
    c.change(record.invoice);
    try {
      builder.generate_invoice_xml(record);
      // Reached when the build went through. Exceptions of another type are not caught here and
      // fail the test as well.
      ADD_FAILURE() << c.name << " was built";
    } catch (const RecordRefused& e) {
      EXPECT_TRUE(contains(e.what(), c.message_part)) << c.name << ": " << e.what();
    }
  }
  // The refusals are the schema's: the same record with an empty Desglose does not validate.
  const std::string valid = builder.generate_invoice_xml(record_of(base_invoice()), false);
  // Replaces everything from the opening tag to the end of the closing tag with an empty element.
  // The rest of the document is known to be good, so the schema can object to nothing else.
  const std::size_t open = valid.find("<sum1:Desglose>");
  const std::string close = "</sum1:Desglose>";
  const std::size_t end = valid.find(close) + close.size();
  const std::string emptied = valid.substr(0, open) + "<sum1:Desglose/>" + valid.substr(end);
  // The first entry is the name of the failing document; xmllint's messages come after it.
  EXPECT_EQ(schema_failures({{"empty Desglose", emptied}}, "SuministroLR.xsd").front(),
            "empty Desglose");
  // Twelve groups are the most a record holds.
  Invoice twelve = base_invoice();
  twelve.items.clear();
  // The boundary from below: rates 1 to 12 make twelve groups, and all of them have to be written.
  for (int rate = 1; rate <= 12; ++rate) twelve.items.push_back(line(10.0, rate));
  EXPECT_EQ(breakdown(builder.generate_invoice_xml(record_of(twelve))).size(), 12u);
}

// --- Layout ----------------------------------------------------------------------------------

TEST(XMLServiceLayout, RequestAndLocalDocumentAreByteExact) {
  XMLService builder;
  Invoice invoice = base_invoice();
  invoice.items = {line(100.0), line(50.0, 10.0)};
  const VerifactuRecord chained = record_of(invoice, HASH_A);
  EXPECT_EQ(builder.generate_invoice_xml(chained),
            testing::read_file(std::filesystem::path(qv::testing::fixture_dir()) /
                               "recordxml/registro_alta_request.xml"));

  Invoice annulled = base_invoice();
  annulled.invoice_type = "ANUL";
  annulled.timezone_offset = "02";
  // The envelope argument is true, but local mode takes precedence and gives the bare record. The
  // last argument asks for the late form.
  EXPECT_EQ(builder.generate_invoice_xml(record_of(annulled, HASH_B), true, false, {}, true, true),
            testing::read_file(std::filesystem::path(qv::testing::fixture_dir()) /
                               "recordxml/registro_anulacion_local.xml"));
}

TEST(XMLServiceLayout, RootsAndNamespaceDeclarationsPerShape) {
  XMLService builder;
  const VerifactuRecord record = record_of(base_invoice());
  // Takes the second line of the text. The first is the XML declaration, and the root's opening
  // tag with its namespaces fills the next one.
  const auto root_line = [](const std::string& xml) {
    const std::size_t start = xml.find('\n') + 1;
    return xml.substr(start, xml.find('\n', start) - start);
  };
  const std::string sum1 = std::string(XMLService::NS_SUM1);
  const std::string sum = std::string(XMLService::NS_SUM);
  EXPECT_EQ(root_line(builder.generate_invoice_xml(record)),
            "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:sum=\"" +
                sum + "\" xmlns:sum1=\"" + sum1 + "\">");
  EXPECT_EQ(
      root_line(builder.generate_invoice_xml(record, false)),
      "<sum:RegFactuSistemaFacturacion xmlns:sum=\"" + sum + "\" xmlns:sum1=\"" + sum1 + "\">");
  // Local mode leaves out both the envelope and the request wrapper, so a single namespace remains
  // to be declared.
  EXPECT_EQ(root_line(builder.generate_invoice_xml(record, true, false, {}, true)),
            "<sum1:RegistroAlta xmlns:sum1=\"" + sum1 + "\">");
  // Only the root declares namespaces; the header of a request is an empty element.
  const std::string envelope = builder.generate_invoice_xml(record);
  // The search starts at the line break after the envelope's opening tag. Finding nothing from
  // there on proves that no inner element declares a prefix again.
  EXPECT_EQ(envelope.find("xmlns:", envelope.find('\n', envelope.find("<soapenv:Envelope"))),
            std::string::npos);
  EXPECT_TRUE(contains(envelope, "\n  <soapenv:Header/>\n"));
}

// Double quotes become entities while the apostrophe stays as it is. A carriage return with line
// feed and a lone carriage return both become one line feed, and the tab is kept.
TEST(XMLServiceLayout, TextEscapingAndRefusedCharacters) {
  Invoice invoice = base_invoice();
  invoice.issuer.name = "Pérez & \"Hijos\" <S.L.> l'Hospitalet";
  invoice.description = "a\r\nb\rc\td";
  const std::string xml = XMLService().generate_invoice_xml(record_of(invoice));
  EXPECT_TRUE(contains(xml,
                       "<sum1:NombreRazonEmisor>Pérez &amp; &quot;Hijos&quot; &lt;S.L.&gt; "
                       "l'Hospitalet</sum1:NombreRazonEmisor>"));
  EXPECT_TRUE(contains(xml, "<sum1:DescripcionOperacion>a\nb\nc\td</sum1:DescripcionOperacion>"));

  // The bell character cannot appear in XML 1.0, not even escaped, so the build has to fail
  // instead of dropping it.
  invoice.description = "bell\x07";
  EXPECT_THROW(XMLService().generate_invoice_xml(record_of(invoice)), std::invalid_argument);
}

// --- Record content --------------------------------------------------------------------------

TEST(XMLServiceRecord, RegistrationAndAnnulmentChildren) {
  XMLService builder;
  Invoice invoice = base_invoice();
  // Without a series the number stands alone, with no separator, and the spaces around the 7 have
  // to survive into the XML.
  invoice.invoice_series = "";
  invoice.invoice_number = " 7 ";
  invoice.timezone_offset = "02";
  VerifactuRecord record = record_of(invoice);
  // Cleared after record_of has filled it in, to show that an empty fingerprint still gives an
  // element.
  record.hash_value = "";
  const std::string xml = builder.generate_invoice_xml(record, true, false, {}, true);
  EXPECT_EQ(children_of(xml, "IDFactura"),
            (std::vector<std::string>{"IDEmisorFactura=B00000000", "NumSerieFactura= 7 ",
                                      "FechaExpedicionFactura=15-01-2025"}));
  // Pins the order as well as the content, because the schema prescribes a sequence. The offset
  // "02" shows up at the end of the generation time.
  EXPECT_EQ(
      children_of(xml, "RegistroAlta"),
      (std::vector<std::string>{
          "IDVersion=1.0", "IDFactura", "NombreRazonEmisor=Emisor Ejemplo S.L.", "TipoFactura=F1",
          "DescripcionOperacion=Prestación de servicios", "Destinatarios", "Desglose",
          "CuotaTotal=21.00", "ImporteTotal=121.00", "Encadenamiento", "SistemaInformatico",
          "FechaHoraHusoGenRegistro=2025-01-15T10:30:00+02:00", "TipoHuella=01", "Huella="}));
  EXPECT_EQ(children_of(xml, "Encadenamiento"), std::vector<std::string>{"PrimerRegistro=S"});

  invoice.invoice_type = "ANUL";
  // The same invoice as an annulment: another root, the element names ending in Anulada, and just
  // seven children.
  const std::string annulment = builder.generate_invoice_xml(record_of(invoice, HASH_B));
  EXPECT_EQ(children_of(annulment, "RegistroAnulacion").size(), 7u);
  EXPECT_EQ(
      children_of(annulment, "IDFactura"),
      (std::vector<std::string>{"IDEmisorFacturaAnulada=B00000000", "NumSerieFacturaAnulada= 7 ",
                                "FechaExpedicionFacturaAnulada=15-01-2025"}));
  // Only the exact type annuls.
  invoice.invoice_type = "anul";
  // With the type in lower case the record is built as a registration, so the comparison is
  // case-sensitive.
  EXPECT_FALSE(
      children_of(builder.generate_invoice_xml(record_of(invoice)), "RegistroAlta").empty());
}

TEST(XMLServiceRecord, ChainingBlock) {
  XMLService builder;
  VerifactuRecord record = record_of(base_invoice(), HASH_A);
  // The previous record has no issuer of its own in the data, so its block repeats the tax ID of
  // the current invoice.
  EXPECT_EQ(children_of(builder.generate_invoice_xml(record), "RegistroAnterior"),
            (std::vector<std::string>{"IDEmisorFactura=B00000000", "NumSerieFactura=A-000000",
                                      "FechaExpedicionFactura=14-01-2025", "Huella=" + HASH_A}));
  // Number and date are cleared while the hash stays. The hash alone decides that the record is
  // chained, and the missing values are written as empty elements.
  record.previous_invoice_number.clear();
  record.previous_invoice_date.clear();
  EXPECT_EQ(children_of(builder.generate_invoice_xml(record), "RegistroAnterior"),
            (std::vector<std::string>{"IDEmisorFactura=B00000000", "NumSerieFactura=",
                                      "FechaExpedicionFactura=", "Huella=" + HASH_A}));

  // Summary form: only the Huella.
  const auto summary_block = [](const std::string& previous) {
    utils::XmlElement root(XMLService::sum1("RegistroResumenEventos"));
    XMLService::build_encadenamiento(root, previous);
    return children_of(XMLService::prettify_xml(root), "Encadenamiento");
  };
  EXPECT_EQ(summary_block(""), std::vector<std::string>{"PrimerRegistro=S"});
  EXPECT_EQ(summary_block(HASH_A), std::vector<std::string>{"RegistroAnterior"});
  // Built once more to look inside RegistroAnterior, as the helper above lists just the level over
  // it.
  utils::XmlElement root(XMLService::sum1("RegistroResumenEventos"));
  XMLService::build_encadenamiento(root, HASH_A);
  EXPECT_EQ(children_of(XMLService::prettify_xml(root), "RegistroAnterior"),
            std::vector<std::string>{"Huella=" + HASH_A});
}

// Lines merge when type, rate and surcharge agree, and groups keep the order of their first line.
// Lines of 100.00 and 10.00 at 21 percent give a base of 110.00 and 23.10 of VAT. Rounding comes
// before adding: three lines of 0.125 count as 0.13 each and give 0.39, where rounding the sum of
// 0.375 would give 0.38.
TEST(XMLServiceRecord, TaxBreakdownGroups) {
  const struct {
    const char* name;
    std::vector<InvoiceItem> items;
    std::vector<std::string> expected;
  } cases[] = {
      {"same rate merges, first occurrence first",
       {line(100.0, 21.0), line(50.0, 10.0), line(10.0, 21.0)},
       {"Impuesto=01|ClaveRegimen=01|CalificacionOperacion=S1|TipoImpositivo=21.00|"
        "BaseImponibleOimporteNoSujeto=110.00|CuotaRepercutida=23.10",
        "Impuesto=01|ClaveRegimen=01|CalificacionOperacion=S1|TipoImpositivo=10.00|"
        "BaseImponibleOimporteNoSujeto=50.00|CuotaRepercutida=5.00"}},
      {"surcharge rate splits a rate",
       {line(100.0, 21.0, "S1", 5.2), line(100.0, 21.0)},
       {"Impuesto=01|ClaveRegimen=01|CalificacionOperacion=S1|TipoImpositivo=21.00|"
        "BaseImponibleOimporteNoSujeto=100.00|CuotaRepercutida=21.00|"
        "TipoRecargoEquivalencia=5.20|CuotaRecargoEquivalencia=5.20",
        "Impuesto=01|ClaveRegimen=01|CalificacionOperacion=S1|TipoImpositivo=21.00|"
        "BaseImponibleOimporteNoSujeto=100.00|CuotaRepercutida=21.00"}},
      {"reverse charge and exempt lines ignore their rates",
       {line(10.0, 21.0, "S2"), line(20.0, 10.0, "S2"), line(5.0, 21.0, "E1", 5.2),
        line(6.0, 10.0, "E1")},
       {"Impuesto=01|ClaveRegimen=01|CalificacionOperacion=S2|TipoImpositivo=0.00|"
        "BaseImponibleOimporteNoSujeto=30.00|CuotaRepercutida=0.00",
        "Impuesto=01|ClaveRegimen=01|OperacionExenta=E1|BaseImponibleOimporteNoSujeto=11.00"}},
      {"not subject, empty and lower-case types",
       {line(7.0, 21.0, "N1"), line(1.0, 21.0, ""), line(2.0, 21.0, "s1")},
       {"Impuesto=01|ClaveRegimen=01|CalificacionOperacion=N1|BaseImponibleOimporteNoSujeto=7.00",
        "Impuesto=01|ClaveRegimen=01|CalificacionOperacion=S1|TipoImpositivo=21.00|"
        "BaseImponibleOimporteNoSujeto=1.00|CuotaRepercutida=0.21",
        "Impuesto=01|ClaveRegimen=01|CalificacionOperacion=s1|BaseImponibleOimporteNoSujeto=2.00"}},
      {"sums of rounded lines: three lines of 0.125",
       {line(0.125, 0.0), line(0.125, 0.0), line(0.125, 0.0)},
       {"Impuesto=01|ClaveRegimen=01|CalificacionOperacion=S1|TipoImpositivo=0.00|"
        "BaseImponibleOimporteNoSujeto=0.39|CuotaRepercutida=0.00"}},
      {"tiny negative base: a zero without a sign",
       {line(1.0, 0.0), line(-1.001, 0.0)},
       {"Impuesto=01|ClaveRegimen=01|CalificacionOperacion=S1|TipoImpositivo=0.00|"
        "BaseImponibleOimporteNoSujeto=0.00|CuotaRepercutida=0.00"}},
  };
  for (const auto& c : cases) {
    // A fresh invoice for each case, so no lines carry over from the one before.
    Invoice invoice = base_invoice();
    invoice.items = c.items;
    EXPECT_EQ(breakdown(XMLService().generate_invoice_xml(record_of(invoice))), c.expected)
        << c.name;
  }
  // CuotaTotal comes from the invoice totals, VAT and surcharge of every line; the total
  // 126.325 lies just above the half in binary (Python: '%.2f' % 126.325 gives 126.33).
  Invoice invoice = base_invoice();
  // VAT of 21.00 plus a surcharge of 5.20 gives the 26.20. Adding the lines' 100.125 makes
  // 126.325, which has to round up to 126.33.
  invoice.items = {line(100.0, 21.0, "S1", 5.2), line(0.125, 0.0)};
  const std::string xml = XMLService().generate_invoice_xml(record_of(invoice));
  EXPECT_TRUE(contains(xml, "<sum1:CuotaTotal>26.20</sum1:CuotaTotal>"));
  EXPECT_TRUE(contains(xml, "<sum1:ImporteTotal>126.33</sum1:ImporteTotal>"));
}

// The invoice's key wins over the issuer's, the issuer's over the line's, and "01" is the last
// resort. Blank keys, spaces and tabs included, are passed over. A single digit is padded, so "3"
// becomes "03", while "123" stays as it is.
TEST(XMLServiceRecord, RegimeKeyResolution) {
  const struct {
    const char* invoice_key;
    const char* issuer_key;
    const char* line_key;
    bool with_line;
    const char* expected;
  } cases[] = {
      {"3", "01", "11", true, "03"}, {" 7 ", "", "", true, "07"},    {"", "01", "11", true, "01"},
      {"", "  ", "11", true, "11"},  {"", "", "", true, "01"},       {"", "", "4", true, "04"},
      {"", "", "", false, "01"},     {"", "123", "11", true, "123"}, {"\t", "", "20", true, "20"},
  };
  for (const auto& c : cases) {
    Invoice invoice = base_invoice();
    invoice.clave_regimen = c.invoice_key;
    invoice.issuer.default_clave_regimen = c.issuer_key;
    InvoiceItem item = line(1.0);
    item.regime_code = c.line_key;
    // A null line is allowed and removes the third source, which is how the case without a line
    // reaches "01".
    EXPECT_EQ(models::regime_key_of(invoice, c.with_line ? &item : nullptr), c.expected)
        << c.invoice_key << "/" << c.issuer_key << "/" << c.line_key;
  }
}

TEST(XMLServiceRecord, CorrectionsAndReferences) {
  XMLService builder;
  const auto children = [&](const std::function<void(Invoice&)>& change) {
    Invoice invoice = base_invoice();
    change(invoice);
    return children_of(builder.generate_invoice_xml(record_of(invoice)), "RegistroAlta");
  };
  // Answers the entries strictly between two elements. They are matched by prefix, because a leaf
  // appears as "TipoFactura=F1" and not as its bare name.
  const auto between = [](const std::vector<std::string>& all, const std::string& from,
                          const std::string& to) {
    std::vector<std::string> out;
    bool inside = false;
    for (const std::string& name : all) {
      // Tested first, so the end marker itself is left out and an empty result means the two
      // elements are neighbours.
      if (name.starts_with(to)) break;
      if (inside) out.push_back(name);
      if (name.starts_with(from)) inside = true;
    }
    return out;
  };
  // A correction adds two elements between the issuer's name and the invoice type. The check after
  // it shows that an ordinary record has nothing there.
  EXPECT_EQ(between(children([](Invoice& i) { i.subsanacion = true; }), "NombreRazonEmisor",
                    "TipoFactura"),
            (std::vector<std::string>{"Subsanacion=S", "RechazoPrevio=X"}));
  EXPECT_EQ(between(children([](Invoice&) {}), "NombreRazonEmisor", "TipoFactura"),
            std::vector<std::string>{});

  // Series "A" and number "7" are joined as "A-7", and the ISO date 2024-03-05 is turned into
  // 05-03-2024.
  Invoice r1 = base_invoice();
  r1.invoice_type = "R1";
  r1.original_invoice_series = "A";
  r1.original_invoice_number = "7";
  r1.original_invoice_date = "2024-03-05";
  const std::string r1_xml = builder.generate_invoice_xml(record_of(r1));
  EXPECT_EQ(between(children_of(r1_xml, "RegistroAlta"), "TipoFactura", "DescripcionOperacion"),
            (std::vector<std::string>{"TipoRectificativa=I", "FacturasRectificadas"}));
  EXPECT_EQ(children_of(r1_xml, "IDFacturaRectificada"),
            (std::vector<std::string>{"IDEmisorFactura=B00000000", "NumSerieFactura=A-7",
                                      "FechaExpedicionFactura=05-03-2024"}));

  // A number without a date is not enough for a reference, so the block is left out and the
  // rectification type remains.
  EXPECT_EQ(between(children([](Invoice& i) {
                      i.invoice_type = "R2";
                      i.original_invoice_number = "7";
                    }),
                    "TipoFactura", "DescripcionOperacion"),
            std::vector<std::string>{"TipoRectificativa=I"});

  Invoice f3 = base_invoice();
  f3.invoice_type = "F3";
  // Listed with T-2 before T-1 on purpose: the output must keep this order and not sort by number
  // or date.
  f3.replaced_invoices = {{"T-2", "2025-01-11"}, {"T-1", "2025-01-10"}};
  const std::string f3_xml = builder.generate_invoice_xml(record_of(f3));
  EXPECT_EQ(children_of(f3_xml, "FacturasSustituidas"),
            (std::vector<std::string>{"IDFacturaSustituida", "IDFacturaSustituida"}));
  EXPECT_LT(f3_xml.find(">T-2<"), f3_xml.find(">T-1<"));
  EXPECT_TRUE(contains(f3_xml, ">11-01-2025<"));
  EXPECT_FALSE(contains(f3_xml, "TipoRectificativa"));

  // References of an F1 are never written; an impossible reference date fails the build.
  EXPECT_EQ(between(children([](Invoice& i) {
                      i.replaced_invoices = {{"T-1", "2025-01-10"}};
                      i.original_invoice_number = "7";
                      i.original_invoice_date = "2024-03-05";
                    }),
                    "TipoFactura", "DescripcionOperacion"),
            std::vector<std::string>{});
  // A copy of the valid rectification with 30 February as its date, so the date is the one thing
  // that can make the build fail.
  Invoice bad_date = r1;
  bad_date.original_invoice_date = "2024-02-30";
  EXPECT_THROW(builder.generate_invoice_xml(record_of(bad_date)), std::invalid_argument);
}

TEST(XMLServiceRecord, RecipientsByInvoiceType) {
  XMLService builder;
  for (const char* type : {"F1", "F2", "F3", "R1", "R2", "R3", "R4", "R5"}) {
    Invoice invoice = base_invoice();
    invoice.invoice_type = type;
    // F2 and R5 leave the recipient out even though the base invoice has one. The other six types
    // write it.
    const bool expected = std::string(type) != "F2" && std::string(type) != "R5";
    EXPECT_EQ(contains(builder.generate_invoice_xml(record_of(invoice)), "<sum1:Destinatarios>"),
              expected)
        << type;
  }
  const struct {
    models::RecipientFields recipient;
    std::vector<std::string> expected;
  } ids[] = {
      {{.name = "C", .nif = "A00000000"}, {"NombreRazon=C", "NIF=A00000000"}},
      {{.name = "C", .nif = "FR12345678901", .id_type = "02", .id_country = "FR"},
       {"NombreRazon=C", "IDOtro"}},
  };
  for (const auto& c : ids) {
    Invoice invoice = base_invoice();
    invoice.recipient = c.recipient;
    EXPECT_EQ(children_of(builder.generate_invoice_xml(record_of(invoice)), "IDDestinatario"),
              c.expected);
  }
  // No country is given, so CodigoPais must be missing and not empty. Once a country is set it
  // comes first, ahead of the identifier type.
  Invoice other = base_invoice();
  other.recipient = models::RecipientFields{.name = "C", .nif = "FR1", .id_type = "02"};
  EXPECT_EQ(children_of(builder.generate_invoice_xml(record_of(other)), "IDOtro"),
            (std::vector<std::string>{"IDType=02", "ID=FR1"}));
  other.recipient.id_country = "FR";
  EXPECT_EQ(children_of(builder.generate_invoice_xml(record_of(other)), "IDOtro"),
            (std::vector<std::string>{"CodigoPais=FR", "IDType=02", "ID=FR1"}));
}

TEST(XMLServiceRecord, IssueOnTheIssuersBehalf) {
  XMLService builder;
  // Builds a request from the fields that decide who issued the invoice. The issuer's tax ID is a
  // parameter because the third party's is compared with it.
  const auto build = [&](std::string source, std::optional<std::string> name,
                         std::optional<std::string> nif, std::string issuer_nif = "B00000000") {
    Invoice invoice = base_invoice();
    invoice.emitter_source = std::move(source);
    invoice.tercero_name = std::move(name);
    invoice.tercero_nif = std::move(nif);
    invoice.issuer.nif = std::move(issuer_nif);
    return builder.generate_invoice_xml(record_of(invoice));
  };
  // Index 5 is the place right after DescripcionOperacion. The source is recognised despite the
  // spaces and the capital letter.
  EXPECT_EQ(children_of(build(" Destinatario ", "T", "B11111111"), "RegistroAlta")[5],
            "EmitidaPorTerceroODestinatario=D");
  // The bracket in the searched text matters: it matches a tag that ends in Tercero, but not
  // EmitidaPorTerceroODestinatario.
  EXPECT_FALSE(contains(build(" Destinatario ", "T", "B11111111"), "Tercero>"));
  // Near misses such as "terceros" count as ordinary issue. They are ignored without an error,
  // along with the third party's name and ID.
  for (const char* ignored : {"normal", "", "otro", "terceros"}) {
    EXPECT_FALSE(contains(build(ignored, "T", "B11111111"), "EmitidaPorTercero")) << ignored;
  }
  // Name and tax ID lose their outer spaces, but the ID keeps its lower-case letter.
  const std::string third = build("TERCERO", " Gestoría ", " b11111111 ");
  EXPECT_EQ(children_of(third, "Tercero"),
            (std::vector<std::string>{"NombreRazon=Gestoría", "NIF=b11111111"}));
  // The block stands after DescripcionOperacion and before Destinatarios.
  const std::vector<std::string> order = children_of(third, "RegistroAlta");
  EXPECT_EQ(
      std::vector<std::string>(order.begin() + 4, order.begin() + 8),
      (std::vector<std::string>{"DescripcionOperacion=Prestación de servicios",
                                "EmitidaPorTerceroODestinatario=T", "Tercero", "Destinatarios"}));
  // An empty issuer ID has nothing to clash with, so the third party may carry the number that
  // would otherwise be refused.
  EXPECT_TRUE(contains(build("tercero", "G", "B00000000", ""), "<sum1:Tercero>"));

  const struct {
    std::optional<std::string> name, nif;
    std::string message;
  } failures[] = {
      {"Gestoría", std::nullopt,
       "emitter_source='tercero' requires both tercero_name and tercero_nif. AEAT error 1186 "
       "would reject a Tercero block missing either field."},
      {"  ", "B11111111",
       "emitter_source='tercero' requires both tercero_name and tercero_nif. AEAT error 1186 "
       "would reject a Tercero block missing either field."},
      {"Gestoría", "b00000000",
       "AEAT error 1188: Tercero.NIF must differ from ObligadoEmision.NIF (both are "
       "b00000000)."},
  };
  // A name made of spaces counts as missing. The tax IDs are compared without regard to case, so
  // b00000000 clashes with B00000000, yet the message quotes it as it was given.
  for (const auto& f : failures) {
    try {
      build("tercero", f.name, f.nif);
      ADD_FAILURE() << f.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), f.message);
    }
  }
}

TEST(XMLServiceRecord, SystemIdentification) {
  XMLService builder;
  VerifactuRecord record = record_of(base_invoice());
  // Set to true so the two modes differ: the local document must still write N for exclusive use,
  // while the request reports the stored S.
  record.system_info->verifactu_only = true;
  record.system_info->indicador_multiples_ot = false;
  // The usage flags are the last three children, so the list is read from its end and needs at
  // least three entries.
  const auto flags = [](const std::string& xml) {
    const std::vector<std::string> all = children_of(xml, "SistemaInformatico");
    return std::vector<std::string>(all.end() - 3, all.end());
  };
  EXPECT_EQ(flags(builder.generate_invoice_xml(record, false, false, {}, true)),
            (std::vector<std::string>{"TipoUsoPosibleSoloVerifactu=N", "TipoUsoPosibleMultiOT=S",
                                      "IndicadorMultiplesOT=N"}));
  EXPECT_EQ(flags(builder.generate_invoice_xml(record)),
            (std::vector<std::string>{"TipoUsoPosibleSoloVerifactu=S", "TipoUsoPosibleMultiOT=S",
                                      "IndicadorMultiplesOT=N"}));

  utils::XmlElement event(XMLService::sum1("RegistroResumenEventos"));
  // Called without a mode, the block stops after the installation number: six elements, with no
  // usage flags.
  XMLService::build_sistema_informatico(event, system_info());
  EXPECT_EQ(children_of(XMLService::prettify_xml(event), "SistemaInformatico"),
            (std::vector<std::string>{"NombreRazon=Quorvanta Software S.L.", "NIF=B00000000",
                                      "NombreSistemaInformatico=Quorvanta Divuvaz",
                                      "IdSistemaInformatico=QD", "Version=7.2.0",
                                      "NumeroInstalacion=0001"}));
}

TEST(XMLServiceRecord, UnreadableStoredTimestampFailsTheBuild) {
  VerifactuRecord record = record_of(base_invoice());
  // Stored after the fingerprint was computed, so the failure comes from building the XML. The
  // text is kept as written and cannot be read as a time.
  record.generation_timestamp = models::RecordTimestamp::kept_text("15/01/2025 10h30");
  EXPECT_THROW(XMLService().generate_invoice_xml(record), UnverifiableTimestamp);
}

// --- Batch -----------------------------------------------------------------------------------

TEST(XMLServiceBatch, OneToAThousandRecords) {
  XMLService builder;
  const VerifactuRecord record = record_of(base_invoice());
  const auto message = [&](std::size_t count) {
    try {
      // Fills the batch with copies of one record, which works because the builder does not refuse
      // duplicates.
      builder.generate_batch_invoice_xml(std::vector<VerifactuRecord>(count, record));
      return std::string("built");
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(message(0), "At least one record is required");
  EXPECT_EQ(message(1001), "Maximum 1000 invoices per batch submission");
  EXPECT_EQ(message(1000), "built");

  // The second record has another issuer. The header names the first record's issuer alone, and
  // both records still follow in one request.
  Invoice other = base_invoice();
  other.issuer = {.name = "Otro", .nif = "B22222222"};
  const std::string two = builder.generate_batch_invoice_xml({record, record_of(other, HASH_A)});
  EXPECT_EQ(children_of(two, "ObligadoEmision"),
            (std::vector<std::string>{"NombreRazon=Emisor Ejemplo S.L.", "NIF=B00000000"}));
  EXPECT_EQ(children_of(two, "RegFactuSistemaFacturacion"),
            (std::vector<std::string>{"Cabecera", "RegistroFactura", "RegistroFactura"}));
}

// --- Signing choice --------------------------------------------------------------------------

class XMLServiceSigning : public ::testing::Test {
 protected:
  // One entry for each call of a signing function. The kind tells whether the root signer or the
  // request signer was chosen.
  struct Call {
    std::string kind, path, password;
  };
  std::vector<Call> calls;
  // The tax ID and the own-key permission of each credential lookup, in order. An unchanged size
  // proves that no lookup took place.
  std::vector<std::pair<std::string, bool>> lookups;
  std::optional<config::CertificatePair> configured;

  // The functions hold a pointer to the fixture, so a builder made with them must not outlive the
  // test.
  RecordSigner signer() {
    return {
        .resolve_credentials =
            [this](const std::string& nif, bool allow_own) {
              lookups.emplace_back(nif, allow_own);
              // Behaves like an issuer who has just an own key: the configured pair is answered
              // when own keys are allowed, and nothing otherwise.
              return allow_own ? configured : std::optional<config::CertificatePair>{};
            },
        .sign_root =
            [this](const std::string& xml, const std::string& path, const std::string& password) {
              calls.push_back({"root", path, password});
              // Appends a marker instead of signing. The test can then tell signed text from
              // unsigned and see that the builder passes the signer's answer on unchanged.
              return xml + "<ds:Signature/>";
            },
        .sign_registro_alta =
            [this](const std::string& xml, const std::string& path, const std::string& password) {
              calls.push_back({"alta", path, password});
              return xml + "<ds:Signature/>";
            }};
  }
};

TEST_F(XMLServiceSigning, SignerAndCredentialsChosenByMode) {
  XMLService builder(signer());
  const VerifactuRecord record = record_of(base_invoice());
  // Signing is off, so neither a lookup nor a signing call may happen. The text serves as the
  // baseline for the signed one.
  const std::string unsigned_local = builder.generate_invoice_xml(record, false, false, {}, true);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(lookups.empty());

  configured = config::CertificatePair{"/keys/own_B00000000.p12", "pw"};
  // Local mode goes to the root signer, with the credentials found by a lookup that allows the own
  // key.
  EXPECT_EQ(builder.generate_invoice_xml(record, false, true, {}, true),
            unsigned_local + "<ds:Signature/>");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "root");
  EXPECT_EQ(calls[0].path, "/keys/own_B00000000.p12");
  EXPECT_EQ(lookups.back(), (std::pair<std::string, bool>{"B00000000", true}));

  // Outside the local mode the own key is never a candidate.
  EXPECT_EQ(builder.generate_invoice_xml(record, true, true), builder.generate_invoice_xml(record));
  EXPECT_EQ(lookups.back(), (std::pair<std::string, bool>{"B00000000", false}));
  // Still the single call from the local build: the lookup found nothing for the request, so the
  // signer was not reached.
  EXPECT_EQ(calls.size(), 1u);

  // Given credentials go to the request signer without a lookup; empty ones are not "given".
  const std::size_t before = lookups.size();
  builder.generate_invoice_xml(record, true, true, config::CertificatePair{"/c.p12", "x"});
  EXPECT_EQ(calls.back().kind, "alta");
  EXPECT_EQ(calls.back().password, "x");
  EXPECT_EQ(lookups.size(), before);
  // An empty pair is treated as absent and starts a lookup, instead of being handed to the signer
  // with no path.
  builder.generate_invoice_xml(record, true, true, config::CertificatePair{});
  EXPECT_EQ(lookups.size(), before + 1);
}

TEST_F(XMLServiceSigning, NoCredentialsOrNoSignerLeavesTheTextUnsignedWithAWarning) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  sink->set_pattern("%l - %v");
  utils::get_logger("services.xml_service")->sinks().push_back(sink);
  const VerifactuRecord record = record_of(base_invoice());

  // No pair is configured, so the lookup comes back empty and the unsigned text is returned with
  // the first warning.
  XMLService unconfigured(signer());
  EXPECT_EQ(unconfigured.generate_invoice_xml(record, false, true, {}, true),
            unconfigured.generate_invoice_xml(record, false, false, {}, true));
  // All three functions are empty here. The builder has to notice this before calling one, even
  // though credentials are given.
  XMLService without_signer{RecordSigner{}};
  EXPECT_EQ(
      without_signer.generate_invoice_xml(record, true, true, config::CertificatePair{"/c", "p"}),
      without_signer.generate_invoice_xml(record));
  const std::vector<std::string> lines = sink->last_formatted();
  // Takes off the sink added above, which is still the last one. It comes before the assertion,
  // since a failure there leaves the test at once and the sink would stay on the logger.
  utils::get_logger("services.xml_service")->sinks().pop_back();
  // Four builds but two lines: the ones that do not ask for a signature must log nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(contains(lines[0],
                       "warning - Signed XML requested but no certificate is configured — "
                       "returning unsigned canonical XML."))
      << lines[0];
  EXPECT_TRUE(contains(lines[1], "warning - XAdES signing skipped — missing dependency"))
      << lines[1];
}

}  // namespace
}  // namespace qv::services
