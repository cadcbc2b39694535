/*
 * Checks how Facturae XML turns into ParsedInvoice records, first on whole sample files and then
 * on small fragments built in place. Text goes through load_xml, the root goes to facturae::parse,
 * and one record comes back for each Invoice element. Fragments are wrapped in a minimal envelope,
 * so a test spells out just the elements it is about and everything else takes the reader's
 * defaults. Refusals arrive as ImportFailure and are compared as text. The tests share nothing but
 * the constant fixture path, so their order does not matter.
 */
#include "services/received/spending_import_facturae.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "services/received/warning_texts.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "support/source_paths.h"

namespace qv::services::spending_import {
namespace {

const std::string FIXTURE =
    qv::testing::source_dir() + "/tests/fixtures/received/facturae_batch.xml";

// The XmlDocument is destroyed on return, so whatever the tests look at afterwards has to be held
// by the records themselves and not by the XML tree.
std::vector<ParsedInvoice> read_all(const std::string& xml) {
  const utils::XmlDocument doc = load_xml(xml);
  return facturae::parse(doc.root());
}

// Wraps one invoice's inner XML, and optionally the inner XML of Parties, in a bare Facturae
// document. An empty invoice string still gives an Invoice element, which is how the defaults are
// tested.
ParsedInvoice read(const std::string& invoice, const std::string& parties = "") {
  std::vector<ParsedInvoice> records =
      read_all("<Facturae><Parties>" + parties + "</Parties><Invoices><Invoice>" + invoice +
               "</Invoice></Invoices></Facturae>");
  // EXPECT and not ASSERT, because gtest's ASSERT macros need a function returning void. With no
  // record at all, at(0) then throws and ends the test.
  EXPECT_EQ(records.size(), 1u);
  return std::move(records.at(0));
}

// Joins reason and detail with a colon, so a refusal without detail ends in ":" and an empty
// result means the file was accepted. Exceptions of other types pass through and fail the test.
std::string reason_of(const std::string& xml) {
  try {
    read_all(xml);
  } catch (const ImportFailure& e) {
    return e.reason() + ":" + e.detail();
  }
  return "";
}

// A null code or rate leaves its element out altogether, which is a different input from an empty
// element. The extra XML lands inside Tax, after the amounts, where the equivalence surcharge
// elements are placed.
std::string tax(const char* code, const char* rate, const char* base, const char* amount,
                const std::string& extra = "") {
  return std::string("<Tax>") +
         (code ? std::string("<TaxTypeCode>") + code + "</TaxTypeCode>" : "") +
         (rate ? std::string("<TaxRate>") + rate + "</TaxRate>" : "") +
         "<TaxableBase><TotalAmount>" + base +
         "</TotalAmount></TaxableBase><TaxAmount><TotalAmount>" + amount +
         "</TotalAmount></TaxAmount>" + extra + "</Tax>";
}

TEST(FacturaeReader, ReadsTheBatchFixture) {
  const std::string xml = testing::read_file(FIXTURE);
  // The fixture has to be valid against the schema before it is read, so that the expectations
  // below describe a document the format allows.
  ASSERT_EQ(testing::schema_errors(xml, testing::reference_dir() + "/facturae/Facturaev3_2_2.xsd"),
            "");
  const std::vector<ParsedInvoice> records = read_all(xml);
  ASSERT_EQ(records.size(), 2u);
  const ParsedInvoice& first = records[0];
  EXPECT_EQ(first.format, "facturae");
  EXPECT_EQ(first.number, "A-0042");
  EXPECT_EQ(first.doc_type, "invoice");
  EXPECT_EQ(first.issue_date, "2025-01-31");
  EXPECT_EQ(first.tax_point_date, "2025-01-30");
  // Comparing the dumped JSON pins all the fields of the party at once, the empty ones and their
  // order included.
  EXPECT_EQ(first.supplier.to_dict().dump(),
            R"({"name":"Asesoría Ventisca SL","tax_id":"B76543210","country":"ES",)"
            R"("address":"Calle Mayor 1","city":"Madrid","postal_code":"28001",)"
            R"("email":"facturas@ventisca.example"})");
  // AUT is Austria, not the first two letters of it.
  EXPECT_EQ(first.buyer.to_dict().dump(),
            R"({"name":"Anna Gruber","tax_id":"ATU12345678","country":"AT",)"
            R"("address":"Ringstraße 5","city":"1010 Wien","postal_code":"","email":""})");
  ASSERT_EQ(first.tax_breakdown.size(), 2u);
  // The surcharge stated inside a VAT row becomes a row of its own with scheme RE, right after
  // that row and on the same base: 5.20 on 100.00.
  EXPECT_EQ(first.tax_breakdown[1].scheme, "RE");
  EXPECT_EQ(first.tax_breakdown[1].rate->to_string(), "5.20");
  EXPECT_EQ(first.tax_breakdown[1].base.to_string(), "100.00");
  EXPECT_EQ(first.vat_total().to_string(), "21.00");
  EXPECT_EQ(first.surcharge_total().to_string(), "5.20");
  EXPECT_EQ(first.withholding.to_string(), "15.00");
  EXPECT_EQ(first.withholding_rate->to_string(), "15.00");
  // VAT and surcharge add up to the tax total, 21.00 + 5.20 = 26.20, and the grand total is 100.00
  // + 26.20 = 126.20. The withholding is left out of both and comes off the payable amount alone:
  // 126.20 - 15.00 = 111.20.
  EXPECT_EQ(first.tax_total.to_string(), "26.20");
  EXPECT_EQ(first.grand_total.to_string(), "126.20");
  EXPECT_EQ(first.payable.to_string(), "111.20");
  EXPECT_EQ(first.note, "Asesoría fiscal enero");
  EXPECT_EQ(first.due_date, "2025-03-02");
  EXPECT_EQ(first.payment_means, "04");
  EXPECT_EQ(first.iban, "ES9121000418450200051332");
  EXPECT_EQ(first.bic, "CAIXESBBXXX");
  ASSERT_EQ(first.attachments.size(), 1u);
  EXPECT_EQ(first.attachments[0].filename, "attachment.pdf");
  EXPECT_EQ(first.attachments[0].mime, "application/pdf");
  EXPECT_EQ(first.attachments[0].data, "%PDF-1");
  EXPECT_EQ(codes(first), std::vector<std::string>{"attachment_compressed:"});

  const ParsedInvoice& second = records[1];
  EXPECT_EQ(second.number, "A-0043");
  EXPECT_EQ(second.doc_type, "corrective");
  EXPECT_EQ(second.corrected_number, "A-0040");
  EXPECT_EQ(second.supplier.name, first.supplier.name);
  EXPECT_EQ(second.tax_breakdown.at(0).scheme, "IGIC");
  EXPECT_EQ(second.payable.to_string(), "122.20");
  // Decimals keep the digits as the document writes them, trailing zeros too, so the expected text
  // must match the scale as well as the value.
  EXPECT_EQ(second.lines.at(0).net.to_string(), "114.210000");
  EXPECT_EQ(second.lines.at(0).vat_rate->to_string(), "7.00");
  EXPECT_EQ(second.note, "Sustituye a la A-0040");
  EXPECT_EQ(codes(second), std::vector<std::string>{});
}

TEST(FacturaeReader, ReferenceSamples) {
  const ParsedInvoice gobl =
      read_all(testing::read_file(testing::reference_dir() +
                                  "/facturae/samples/gobl-invoice-vat-irpf.xml"))
          .at(0);
  // Its InvoiceTotal leaves the withholding in: the grand total adds it once more.
  EXPECT_EQ(gobl.grand_total.to_string(), "5681.22");
  // The numbers behind the two warnings: 5080.92 + 600.30 gives the grand total 5681.22, and
  // 5681.22 - 600.30 gives 5080.92 where the file asks for 4480.62. The sample is still read, and
  // its stated payable amount is kept.
  EXPECT_EQ(gobl.withholding.to_string(), "600.30");
  EXPECT_EQ(gobl.payable.to_string(), "4480.62");
  EXPECT_EQ(codes(gobl), (std::vector<std::string>{"BR-CO-15:5080.92 != 5681.22",
                                                   "BR-CO-16:5080.92 != 4480.62"}));

  const ParsedInvoice old =
      read_all(testing::read_file(testing::reference_dir() +
                                  "/facturae/samples/nfacturae-sample_32.xml"))
          .at(0);
  EXPECT_EQ(old.number, "18");
  EXPECT_EQ(old.buyer.name, "Juana Mauriño");
  EXPECT_EQ(old.buyer.country, "AR");
  // An overseas address has postcode and town in one text, and it stays whole in city instead of
  // being split by guesswork.
  EXPECT_EQ(old.buyer.city, "00000 Buenos Aires");
  ASSERT_EQ(old.tax_breakdown.size(), 3u);
  EXPECT_EQ(old.tax_breakdown[1].scheme, "RE");
  EXPECT_EQ(old.tax_breakdown[1].amount.to_string(), "0.26");
  EXPECT_EQ(old.tax_breakdown[2].category, "Z");
  EXPECT_EQ(old.withholding_rate->to_string(), "4.00");
  EXPECT_EQ(old.grand_total.to_string(), "64.17");
  EXPECT_EQ(codes(old), std::vector<std::string>{});
}

TEST(FacturaeReader, RefusedFiles) {
  // The detail names the root element that was found. A Facturae root without invoices gets a
  // different reason and no detail, and in the prefixed case the reader goes by the local name,
  // whatever the namespace.
  EXPECT_EQ(reason_of("<Invoice/>"), "unrecognised_format:Invoice");
  EXPECT_EQ(reason_of("<Facturae><Parties/></Facturae>"), "no_invoice_in_file:");
  EXPECT_EQ(reason_of("<f:Facturae xmlns:f='urn:any'><Invoices/></f:Facturae>"),
            "no_invoice_in_file:");
}

TEST(FacturaeReader, CurrenciesAndBatches) {
  // The currency of an invoice comes from its own issue data, then from the batch header, then
  // falls back to EUR. The result is in upper case: the first invoice takes "gbp" from the batch
  // as GBP, the second overrides it with USD.
  const std::vector<ParsedInvoice> records = read_all(
      "<Facturae><FileHeader><Batch><InvoiceCurrencyCode>gbp</InvoiceCurrencyCode></Batch></"
      "FileHeader>"
      "<Invoices><Invoice/><Invoice><InvoiceIssueData><InvoiceCurrencyCode>usd</"
      "InvoiceCurrencyCode>"
      "</InvoiceIssueData></Invoice><Invoice/></Invoices></Facturae>");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].currency, "GBP");
  EXPECT_EQ(records[1].currency, "USD");
  EXPECT_EQ(read("").currency, "EUR");
  EXPECT_EQ(read("").supplier.name, "");
}

TEST(FacturaeReader, PartiesNamesAndCountries) {
  const auto seller = [](const std::string& tax, const std::string& holder) {
    return "<SellerParty><TaxIdentification>" + tax + "</TaxIdentification>" + holder +
           "</SellerParty>";
  };
  // Name rows: an empty CorporateName gives way to TradeName, a legal entity wins over an
  // individual, and a missing first surname leaves no double space. Country rows: PRT becomes PT
  // where cutting to two letters would give PR, "and" is matched regardless of case, and the
  // unknown XYZ is cut to XY. Residence code R means ES when no address says otherwise, while E
  // leaves the country blank. ES12345678Z loses its prefix in both of those rows, but ESB1 without
  // a residence code stays whole.
  const struct {
    std::string party;
    const char* name;
    const char* country;
    const char* tax_id;
  } cases[] = {
      {seller("<TaxIdentificationNumber>ESB1</TaxIdentificationNumber>",
              "<LegalEntity><CorporateName/><TradeName>Trade</TradeName></LegalEntity>"),
       "Trade", "", "ESB1"},
      {seller("", "<Individual><Name>Ana</Name><SecondSurname>Ruiz</SecondSurname></Individual>"),
       "Ana Ruiz", "", ""},
      {seller("",
              "<LegalEntity><CorporateName>Corp</CorporateName></LegalEntity>"
              "<Individual><Name>Ana</Name></Individual>"),
       "Corp", "", ""},
      {seller("",
              "<LegalEntity><OverseasAddress><CountryCode>PRT</CountryCode></OverseasAddress></"
              "LegalEntity>"),
       "", "PT", ""},
      {seller("",
              "<LegalEntity><OverseasAddress><CountryCode>and</CountryCode></OverseasAddress></"
              "LegalEntity>"),
       "", "AD", ""},
      {seller("",
              "<LegalEntity><OverseasAddress><CountryCode>CHE</CountryCode></OverseasAddress></"
              "LegalEntity>"),
       "", "CH", ""},
      {seller("",
              "<LegalEntity><OverseasAddress><CountryCode>XYZ</CountryCode></OverseasAddress></"
              "LegalEntity>"),
       "", "XY", ""},
      {seller("",
              "<LegalEntity><AddressInSpain><CountryCode>ES</CountryCode></AddressInSpain></"
              "LegalEntity>"),
       "", "ES", ""},
      {seller("<ResidenceTypeCode>R</ResidenceTypeCode><TaxIdentificationNumber>ES12345678Z</"
              "TaxIdentificationNumber>",
              "<LegalEntity/>"),
       "", "ES", "12345678Z"},
      {seller("<ResidenceTypeCode>E</ResidenceTypeCode><TaxIdentificationNumber>ES12345678Z</"
              "TaxIdentificationNumber>",
              "<LegalEntity/>"),
       "", "", "12345678Z"},
  };
  for (const auto& c : cases) {
    // Puts the party XML into any failure message, since the rows have no names.
    SCOPED_TRACE(c.party);
    const ParsedInvoice inv = read("", c.party);
    EXPECT_EQ(inv.supplier.name, c.name);
    EXPECT_EQ(inv.supplier.country, c.country);
    EXPECT_EQ(inv.supplier.tax_id, c.tax_id);
  }
}

TEST(FacturaeReader, CorrectiveClasses) {
  // The class is trimmed but compared with its case, so " CR " counts as corrective and "or" does
  // not. A Corrective element is enough by itself, even under class OO.
  const std::pair<std::string, const char*> cases[] = {
      {"<InvoiceClass>OR</InvoiceClass>", "corrective"},
      {"<InvoiceClass> CR </InvoiceClass>", "corrective"},
      {"<InvoiceClass>OO</InvoiceClass><Corrective><InvoiceNumber>7</InvoiceNumber></Corrective>",
       "corrective"},
      {"<InvoiceClass>OO</InvoiceClass>", "invoice"},
      {"<InvoiceClass>or</InvoiceClass>", "invoice"},
      {"", "invoice"},
  };
  for (const auto& [header, type] : cases) {
    const ParsedInvoice inv = read("<InvoiceHeader>" + header + "</InvoiceHeader>");
    EXPECT_EQ(inv.doc_type, type) << header;
    // The search is case-sensitive and looks for the element name, so it picks out just the row
    // that states a corrected number.
    if (header.find("Corrective") != std::string::npos) {
      EXPECT_EQ(inv.corrected_number, "7");
    }
  }
}

TEST(FacturaeReader, TaxRowsWithholdingAndTotals) {
  const ParsedInvoice rows =
      read("<TaxesOutputs>" + tax("03", "7", "100", "7.00") + tax("05", "21", "10", "2.10") +
           tax(nullptr, "0", "5", "0") + tax("01", nullptr, "1", "0") +
           tax("01", "21", "100.00", "21.00",
               "<EquivalenceSurcharge>5.2</EquivalenceSurcharge><EquivalenceSurchargeAmount>"
               "<TotalAmount>5.20</TotalAmount></EquivalenceSurchargeAmount>") +
           tax("01", "10", "10", "1.00",
               "<EquivalenceSurchargeAmount><TotalAmount>0.00</TotalAmount>"
               "</EquivalenceSurchargeAmount>") +
           "</TaxesOutputs>");
  // Six Tax elements give seven rows. Code 03 is IGIC, while 05 and a missing code count as VAT; a
  // rate of 0 or none gives category Z. The 5.20 surcharge adds an RE row behind its VAT row, and
  // the surcharge of 0.00 adds none.
  std::vector<std::string> shape;
  for (const auto& r : rows.tax_breakdown) shape.push_back(r.scheme + "/" + r.category);
  EXPECT_EQ(shape, (std::vector<std::string>{"IGIC/S", "VAT/S", "VAT/Z", "VAT/Z", "VAT/S", "RE/S",
                                             "VAT/S"}));
  // Without TotalTaxOutputs the rows add up, surcharges included.
  EXPECT_EQ(rows.tax_total.to_string(), "36.30");

  const ParsedInvoice withheld =
      read("<TaxesWithheld>" + tax("04", "15", "100", "15.00") + tax("04", "7", "100", "7.00") +
           "</TaxesWithheld><InvoiceTotals><TotalGrossAmount>200</TotalGrossAmount>"
           "<TotalGeneralDiscounts>10</TotalGeneralDiscounts><TotalGeneralSurcharges>5</"
           "TotalGeneralSurcharges>"
           "<TotalTaxesWithheld>99</TotalTaxesWithheld><InvoiceTotal>105</InvoiceTotal>"
           "<TotalExecutableAmount>0.00</TotalExecutableAmount></InvoiceTotals>");
  // The withheld rows win over the stated total: 15.00 + 7.00 = 22.00, not 99. There is one rate
  // field for two rows, and it holds the 7 of the second.
  EXPECT_EQ(withheld.withholding.to_string(), "22.00");
  EXPECT_EQ(withheld.withholding_rate->to_string(), "7");
  // Net is gross less discounts plus surcharges, 200 - 10 + 5 = 195. InvoiceTotal already has the
  // withholding taken off, so it is added back: 105 + 22.00 = 127.00. An executable amount of 0.00
  // does not count as stated, and the payable amount falls back to InvoiceTotal.
  EXPECT_EQ(withheld.net_total.to_string(), "195");
  EXPECT_EQ(withheld.grand_total.to_string(), "127.00");
  EXPECT_EQ(withheld.payable.to_string(), "105");

  const ParsedInvoice stated = read(
      "<InvoiceTotals><TotalTaxesWithheld>15</TotalTaxesWithheld><InvoiceTotal>105</InvoiceTotal>"
      "<TotalOutstandingAmount>90</TotalOutstandingAmount></InvoiceTotals>");
  // Without withheld rows the stated total is used, 105 + 15 = 120, and the rate stays unset
  // because nothing states it. The outstanding amount serves as payable when there is no
  // executable one.
  EXPECT_EQ(stated.grand_total.to_string(), "120");
  EXPECT_EQ(stated.payable.to_string(), "90");
  EXPECT_FALSE(stated.withholding_rate);
  const ParsedInvoice none = read("<InvoiceTotals/>");
  EXPECT_TRUE(none.grand_total.is_zero() && none.payable.is_zero() && none.net_total.is_zero());
}

TEST(FacturaeReader, LinesNotesAndAttachments) {
  const ParsedInvoice inv =
      read("<Items><InvoiceLine><ItemDescription>Only 04</ItemDescription><TaxesOutputs>" +
           tax("04", "1", "1", "0") + "</TaxesOutputs></InvoiceLine><InvoiceLine><TaxesOutputs>" +
           tax("04", "1", "1", "0") + tax("01", "10", "1", "0.10") +
           "</TaxesOutputs></InvoiceLine></Items><AdditionalData><RelatedDocuments>"
           "<Attachment><AttachmentCompressionAlgorithm>none</AttachmentCompressionAlgorithm>"
           "<AttachmentData>aGk=</AttachmentData></Attachment>"
           "<Attachment><AttachmentFormat>xml</AttachmentFormat><AttachmentData>a "
           "G\nk=</AttachmentData></Attachment>"
           "<Attachment><AttachmentData>a!k=</AttachmentData></Attachment>"
           "<Attachment><AttachmentFormat>pdf</AttachmentFormat></Attachment>"
           "</RelatedDocuments></AdditionalData>");
  ASSERT_EQ(inv.lines.size(), 2u);
  // Code 04 is a withholding here and no VAT, so a line with nothing else gets neither category
  // nor rate. The second line skips its 04 row and takes 10 from the 01 row after it.
  EXPECT_EQ(inv.lines[0].vat_category, "");
  EXPECT_FALSE(inv.lines[0].vat_rate);
  EXPECT_EQ(inv.lines[1].vat_category, "S");
  // With no note in the additional data, the description of a line stands in for it.
  EXPECT_EQ(inv.note, "Only 04");
  // Four attachments go in and two come out: the one with "!" in its base64 is dropped with a
  // warning, and the one without data is left out. Blanks and line breaks inside base64 are
  // ignored. Without a format the name ends in .bin and the mime type is empty.
  ASSERT_EQ(inv.attachments.size(), 2u);
  EXPECT_EQ(inv.attachments[0].filename, "attachment.bin");
  EXPECT_EQ(inv.attachments[0].mime, "");
  EXPECT_EQ(inv.attachments[1].filename, "attachment.xml");
  EXPECT_EQ(inv.attachments[1].data, "hi");
  EXPECT_EQ(codes(inv).at(0), "attachment_unreadable:");
  EXPECT_EQ(read("").note, "");
}

TEST(FacturaeReader, Alpha2) {
  // Input is trimmed and put in upper case. Known three-letter codes are looked up, as AUT gives
  // AT and not AU; unknown ones are cut to two letters. Texts of other lengths, such as ES, ESPA
  // or the empty one, are not cut.
  const std::pair<const char*, const char*> cases[] = {
      {"ESP", "ES"}, {" deu ", "DE"}, {"AUT", "AT"}, {"GRC", "GR"},
      {"ZZZ", "ZZ"}, {"es", "ES"},    {"", ""},      {"ESPA", "ESPA"},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(facturae::alpha2(code), expected) << code;
}

}  // namespace
}  // namespace qv::services::spending_import
