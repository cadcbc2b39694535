/*
 * Reads the tax agency's VeriFactu registrations into ParsedInvoice records, one for each
 * registration. The submission fixture goes through parse_document, plain, inside a SOAP envelope
 * and without namespaces, and must give the same invoices each time. Small records built by
 * record() go straight to verifactu::parse to pin the defaults and code mappings that the fixture
 * does not reach.
 */
#include "services/received/spending_import_verifactu.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "services/received/spending_import.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "support/source_paths.h"

namespace qv::services::spending_import {
namespace {

const std::string SUBMISSION = testing::read_file(
    qv::testing::source_dir() + "/tests/fixtures/received/verifactu_submission.xml");

// Invoices are compared through their dictionary form, in the order in which they were read.
json dicts(const std::vector<ParsedInvoice>& invoices) {
  json out = json::array();
  for (const auto& inv : invoices) out.push_back(inv.to_dict());
  return out;
}

// One record of the agency's form, with the details given.
std::string record(const std::string& inside) {
  // The record has no namespace, invoice type, recipient or totals, so a case sees the defaults
  // for whatever it does not add through inside.
  return "<RegistroAlta><IDFactura><IDEmisorFactura>ESB12345678</IDEmisorFactura>"
         "<NumSerieFactura>F-1</NumSerieFactura><FechaExpedicionFactura>15-03-2026"
         "</FechaExpedicionFactura></IDFactura><NombreRazonEmisor>Prov SL</NombreRazonEmisor>" +
         inside + "</RegistroAlta>";
}

TEST(VerifactuReader, SubmissionFileGivesOneInvoicePerRegistration) {
  ASSERT_EQ(testing::schema_errors(SUBMISSION, testing::reference_dir() + "/aeat/SuministroLR.xsd"),
            "");
  const std::vector<ParsedInvoice> invoices = parse_document(SUBMISSION);
  ASSERT_EQ(invoices.size(), 2u);
  const ParsedInvoice& first = invoices[0];
  EXPECT_EQ(first.format, "verifactu");
  EXPECT_EQ(first.number, "A-000001");
  EXPECT_EQ(first.issue_date, "2025-01-15");
  EXPECT_EQ(first.supplier.tax_id, "B76543210");
  EXPECT_EQ(first.buyer.tax_id, "A00000000");
  EXPECT_EQ(first.buyer.country, "ES");
  ASSERT_EQ(first.tax_breakdown.size(), 3u);
  EXPECT_EQ(first.tax_breakdown[1].scheme, "RE");
  EXPECT_EQ(first.tax_breakdown[1].base.to_string(), "100.00");
  EXPECT_EQ(first.tax_breakdown[1].rate->to_string(), "5.2");
  // The surcharge is a breakdown entry of its own and repeats the base of 100.00 that its VAT
  // entry has. The net total counts that base once; adding it again would give 250.00. The tax
  // total does include the surcharge's 5.20.
  EXPECT_EQ(first.net_total.to_string(), "150.00");
  EXPECT_EQ(first.tax_total.to_string(), "31.20");
  EXPECT_EQ(first.surcharge_total().to_string(), "5.20");
  EXPECT_TRUE(first.warnings.empty()) << first.to_dict()["warnings"].dump();

  const ParsedInvoice& corrective = invoices[1];
  EXPECT_EQ(corrective.doc_type, "corrective");
  EXPECT_EQ(corrective.corrected_number, "A-000001");
  EXPECT_EQ(corrective.tax_point_date, "2025-01-18");
  EXPECT_EQ(corrective.buyer.country, "FR");
  // A foreign identifier keeps its country prefix, unlike the Spanish ones.
  EXPECT_EQ(corrective.buyer.tax_id, "FR123456");
  ASSERT_EQ(corrective.tax_breakdown.size(), 2u);
  EXPECT_EQ(corrective.tax_breakdown[1].category, "E");
  EXPECT_EQ(corrective.tax_breakdown[1].exemption_reason, "E1");
  // An exempt entry has no rate at all, which is different from a rate of zero.
  EXPECT_FALSE(corrective.tax_breakdown[1].rate.has_value());
  EXPECT_EQ(corrective.grand_total.to_string(), "-71.00");
}

TEST(VerifactuReader, WrappersAndNamespacesReadAlike) {
  const json expected = dicts(parse_document(SUBMISSION));
  // Starting at the root element cuts off the XML declaration, which may not stand inside a SOAP
  // body.
  const std::string body = SUBMISSION.substr(SUBMISSION.find("<sum:RegFactuSistemaFacturacion"));
  const std::string soap =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soapenv:Header/><soapenv:Body>" +
      body + "</soapenv:Body></soapenv:Envelope>";
  // The inner replacement takes the prefixes sum and sum1 off opening and closing tags, keeping
  // the bracket and slash as $1. The outer one removes the declarations of those prefixes.
  const std::string unqualified =
      std::regex_replace(std::regex_replace(body, std::regex(R"((</?)sum1?:)"), "$1"),
                         std::regex(R"( xmlns:sum1?="[^"]*")"), "");
  for (const std::string& doc : {soap, unqualified}) {
    const json got = dicts(parse_document(doc));
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]);
  }
}

TEST(VerifactuReader, RecordEdges) {
  struct Case {
    std::string name;
    std::string inside;
    std::function<void(const ParsedInvoice&)> check;
  };
  const std::string detail =
      "<Desglose><DetalleDesglose><Impuesto>%I</Impuesto><CalificacionOperacion>%C"
      "</CalificacionOperacion><TipoImpositivo>21</TipoImpositivo>"
      "<BaseImponibleOimporteNoSujeto>100.00</BaseImponibleOimporteNoSujeto>"
      "<CuotaRepercutida>21.00</CuotaRepercutida></DetalleDesglose></Desglose>";
  const auto with = [&](const std::string& tax, const std::string& qualification) {
    return std::regex_replace(std::regex_replace(detail, std::regex("%I"), tax), std::regex("%C"),
                              qualification);
  };
  const std::vector<Case> cases = {
      {"bare record, no recipients, no totals", with("", ""),
       [](const ParsedInvoice& i) {
         EXPECT_EQ(i.supplier.tax_id, "B12345678");
         EXPECT_EQ(i.buyer.to_dict(), Party{}.to_dict());
         EXPECT_EQ(i.tax_breakdown.at(0).category, "S");
         EXPECT_EQ(i.tax_breakdown.at(0).scheme, "VAT");
         EXPECT_EQ(i.tax_total.to_string(), "21.00");
         // No total is stated, so the gross is built from the breakdown, 100.00 + 21.00, and the
         // payable amount follows it.
         EXPECT_EQ(i.grand_total.to_string(), "121.00");
         EXPECT_EQ(i.payable.to_string(), "121.00");
         EXPECT_EQ(i.doc_type, "invoice");
       }},
      {"Canary tax, reverse charge", with("03", "S2"),
       [](const ParsedInvoice& i) {
         EXPECT_EQ(i.tax_breakdown.at(0).scheme, "IGIC");
         EXPECT_EQ(i.tax_breakdown.at(0).category, "AE");
       }},
      {"unknown tax, not subject", with("05", "N2"),
       [](const ParsedInvoice& i) {
         // A tax code the reader does not know falls back to VAT, while N2 still gives category O.
         EXPECT_EQ(i.tax_breakdown.at(0).scheme, "VAT");
         EXPECT_EQ(i.tax_breakdown.at(0).category, "O");
       }},
      {"stated zero tax total",
       with("01", "S1") + "<CuotaTotal>0</CuotaTotal><ImporteTotal>0"
                          "</ImporteTotal><TipoFactura>F2</TipoFactura>",
       [](const ParsedInvoice& i) {
         EXPECT_TRUE(i.tax_total.is_zero());
         // The stated tax of 0 is kept although the detail says 21.00, hence the BR-CO-14 warning.
         // The stated gross of 0 is not kept: it is rebuilt as 100.00 + 0.
         EXPECT_EQ(i.grand_total.to_string(), "100.00");
         EXPECT_EQ(i.warnings.at(0).code, "BR-CO-14");
         EXPECT_EQ(i.corrected_number, "");
       }},
      {"IDOtro recipient",
       "<Destinatarios><IDDestinatario><NombreRazon>Client</NombreRazon>"
       "<IDOtro><CodigoPais>fr</CodigoPais><ID>FR 123-456</ID></IDOtro>"
       "</IDDestinatario></Destinatarios>",
       [](const ParsedInvoice& i) {
         EXPECT_EQ(i.buyer.country, "FR");
         // The space and hyphen are dropped from the identifier, and the country code is raised to
         // upper case.
         EXPECT_EQ(i.buyer.tax_id, "FR123456");
         EXPECT_EQ(i.buyer.name, "Client");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const utils::XmlDocument doc = load_xml(record(c.inside));
    const std::vector<ParsedInvoice> invoices = verifactu::parse(doc.root());
    ASSERT_EQ(invoices.size(), 1u);
    c.check(invoices[0]);
  }
  const utils::XmlDocument none = load_xml("<RegFactuSistemaFacturacion/>");
  try {
    verifactu::parse(none.root());
    FAIL();
  } catch (const ImportFailure& e) {
    // A recognised root without registrations is a failure with its own reason, not an empty list.
    EXPECT_EQ(e.reason(), "no_invoice_in_file");
  }
}

}  // namespace
}  // namespace qv::services::spending_import
