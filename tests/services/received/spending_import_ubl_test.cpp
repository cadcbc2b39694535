/*
 * Turns UBL XML into ParsedInvoice records and checks them against published examples, one fixture
 * and small edits of that fixture. Records come from parse_document, and read_one takes the single
 * record it should give; one refusal check hands a root straight to ubl::parse. The fixture text
 * is constant, so each edit works on its own copy. Non-zero amounts are compared as text, which
 * pins the decimals as well as the value. Refusals are told apart by the reason in ImportFailure.
 */
#include "services/received/spending_import_ubl.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "services/received/spending_import.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "support/source_paths.h"

namespace qv::services::spending_import {
namespace {

const std::string FIXTURE =
    testing::read_file(qv::testing::source_dir() + "/tests/fixtures/received/ubl_invoice.xml");

std::string reference(const std::string& name) {
  return testing::read_file(testing::reference_dir() + "/" + name);
}

std::vector<std::string> codes(const ParsedInvoice& inv) {
  std::vector<std::string> out;
  for (const auto& w : inv.warnings) out.push_back(w.code);
  return out;
}

ParsedInvoice read_one(const std::string& xml) {
  const std::vector<ParsedInvoice> records = parse_document(xml);
  // EXPECT is used because ASSERT macros return without a value and do not compile in a function
  // that returns one.
  EXPECT_EQ(records.size(), 1u);
  return records.front();
}

// The fixture with one text replaced.
std::string edited(const std::string& from, const std::string& to) {
  std::string xml = FIXTURE;
  // Only the first occurrence is replaced, so the text must be specific enough to hit the intended
  // element. If the fixture does not hold it, the expectation names it and replace throws
  // std::out_of_range at npos, so no case can pass on an unedited document.
  const std::size_t at = xml.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return xml.replace(at, from.size(), to);
}

TEST(UblReader, PublishedExamplesReadAsTheirFiguresSay) {
  for (const char* name :
       {"peppol-bis3_base-example.xml", "peppol-bis3_Allowance-example.xml",
        "peppol-bis3_Vat-category-S.xml", "peppol-bis3_vat-category-E.xml",
        "peppol-bis3_vat-category-O.xml", "peppol-bis3_base-creditnote-correction.xml"}) {
    SCOPED_TRACE(name);
    const ParsedInvoice inv = read_one(reference(std::string("en16931/examples/") + name));
    EXPECT_EQ(inv.format, "ubl");
    EXPECT_EQ(inv.profile, "peppol");
    EXPECT_TRUE(inv.warnings.empty()) << inv.to_dict()["warnings"].dump();
    EXPECT_FALSE(inv.supplier.name.empty());
  }
  // The OASIS example states totals that do not add up.
  const ParsedInvoice oasis = read_one(reference("ubl-2.1/xml/UBL-Invoice-2.1-Example.xml"));
  EXPECT_EQ(oasis.profile, "ubl21");
  // Totals that disagree give warnings on a record that is still returned, not a refusal. The
  // comparison is exact, so an extra code or another order fails.
  EXPECT_EQ(codes(oasis), (std::vector<std::string>{"BR-CO-15", "BR-CO-16"}));

  const ParsedInvoice credit =
      read_one(reference("en16931/examples/peppol-bis3_base-creditnote-correction.xml"));
  EXPECT_EQ(credit.doc_type, "credit_note");
  EXPECT_EQ(credit.corrected_number, "Snippet1");
  ASSERT_EQ(credit.lines.size(), 2u);
  // A negative line stays negative in a credit note whose grand total is positive, so one sign is
  // not forced on every amount.
  EXPECT_EQ(credit.lines[1].net.to_string(), "-1500");
  EXPECT_EQ(credit.grand_total.to_string(), "1656.25");

  const ParsedInvoice allowance =
      read_one(reference("en16931/examples/peppol-bis3_Allowance-example.xml"));
  EXPECT_EQ(allowance.tax_currency, "SEK");
  EXPECT_EQ(allowance.tax_total.to_string(), "1225.00");
  // The tax is stated in the invoice currency and again in SEK. The second figure has an optional
  // field of its own, so 1225.00 and 9324.00 are not added together.
  EXPECT_EQ(allowance.tax_total_in_tax_currency->to_string(), "9324.00");
  EXPECT_EQ(allowance.tax_breakdown.size(), 2u);
}

TEST(UblReader, FixtureFieldsAndItsEmbeddedPdf) {
  ASSERT_EQ(testing::schema_errors(
                FIXTURE, testing::reference_dir() + "/ubl-2.1/xsd/maindoc/UBL-Invoice-2.1.xsd"),
            "");
  const ParsedInvoice inv = read_one(FIXTURE);
  EXPECT_EQ(inv.number, "F-2026-7");
  // The fixture writes this identifier as ESB76543210; the country prefix is taken off.
  EXPECT_EQ(inv.supplier.tax_id, "B76543210");
  EXPECT_EQ(inv.supplier.address, "Calle Mayor 1");
  EXPECT_EQ(inv.buyer.tax_id, "B12345678");
  EXPECT_EQ(inv.lines.at(0).quantity.to_string(), "4");
  EXPECT_EQ(inv.lines.at(0).vat_rate->to_string(), "21");
  ASSERT_EQ(inv.attachments.size(), 1u);
  EXPECT_EQ(inv.attachments[0].mime, "application/pdf");
  EXPECT_TRUE(inv.attachments[0].data.starts_with("%PDF-"));
  EXPECT_TRUE(inv.warnings.empty());
}

TEST(UblReader, EdgesOfTheDocument) {
  struct Case {
    std::string name;
    std::string from;
    std::string to;
    std::function<void(const ParsedInvoice&)> check;
  };
  // Each case changes one text and checks the fields that should move. In the billing reference
  // case the first reference holds only a date, so the number comes from the second, NC-9. In the
  // scheme case X1 belongs to TAX and is passed over for the VAT registration. Some searched texts
  // include line breaks and indentation, so reformatting the fixture can break them.
  const std::vector<Case> cases = {
      {"credit code on an invoice root", "<cbc:InvoiceTypeCode>380", "<cbc:InvoiceTypeCode>381",
       [](const ParsedInvoice& i) {
         EXPECT_EQ(i.doc_type, "credit_note");
         // The type code makes this a credit note, but the root is still Invoice and so are its
         // line elements; looking for credit note lines would find none.
         EXPECT_EQ(i.lines.size(), 1u);
       }},
      {"corrective", "<cbc:InvoiceTypeCode>380", "<cbc:InvoiceTypeCode>384",
       [](const ParsedInvoice& i) { EXPECT_EQ(i.doc_type, "corrective"); }},
      {"xrechnung", "urn:cen.eu:en16931:2017#compliant#urn:fdc:peppol.eu:2017:poacc:billing:3.0",
       "urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0",
       [](const ParsedInvoice& i) { EXPECT_EQ(i.profile, "xrechnung"); }},
      {"en16931 only", "#compliant#urn:fdc:peppol.eu:2017:poacc:billing:3.0", "",
       [](const ParsedInvoice& i) { EXPECT_EQ(i.profile, "en16931"); }},
      {"lower-case currency", "<cbc:DocumentCurrencyCode>EUR", "<cbc:DocumentCurrencyCode>usd",
       [](const ParsedInvoice& i) { EXPECT_EQ(i.currency, "USD"); }},
      {"second billing reference", "<cbc:DocumentCurrencyCode>",
       "<cac:BillingReference><cac:InvoiceDocumentReference><cbc:IssueDate>2026-01-01</"
       "cbc:IssueDate>"
       "</cac:InvoiceDocumentReference></cac:BillingReference><cac:BillingReference>"
       "<cac:CreditNoteDocumentReference><cbc:ID>NC-9</cbc:ID></cac:CreditNoteDocumentReference>"
       "</cac:BillingReference><cbc:DocumentCurrencyCode>",
       [](const ParsedInvoice& i) { EXPECT_EQ(i.corrected_number, "NC-9"); }},
      {"other scheme before VAT", "<cac:PartyTaxScheme>\n        <cbc:CompanyID>ESB76543210",
       "<cac:PartyTaxScheme><cbc:CompanyID>X1</cbc:CompanyID><cac:TaxScheme><cbc:ID>TAX</cbc:ID>"
       "</cac:TaxScheme></cac:PartyTaxScheme><cac:PartyTaxScheme>\n        "
       "<cbc:CompanyID>ESB76543210",
       [](const ParsedInvoice& i) { EXPECT_EQ(i.supplier.tax_id, "B76543210"); }},
      {"grouped lower-case account", "<cac:TaxTotal>",
       "<cac:PaymentMeans><cbc:PaymentMeansCode>58</"
       "cbc:PaymentMeansCode><cac:PayeeFinancialAccount>"
       "<cbc:ID>es91 2100 0418\n 4502 0005 1332</cbc:ID></cac:PayeeFinancialAccount>"
       "</cac:PaymentMeans><cac:AllowanceCharge><cbc:ChargeIndicator>true</cbc:ChargeIndicator>"
       "<cbc:Amount currencyID=\"EUR\">10</cbc:Amount></cac:AllowanceCharge><cac:AllowanceCharge>"
       "<cbc:ChargeIndicator>false</cbc:ChargeIndicator><cbc:Amount "
       "currencyID=\"EUR\">5</cbc:Amount>"
       "</cac:AllowanceCharge><cac:AllowanceCharge><cbc:ChargeIndicator>1</cbc:ChargeIndicator>"
       "<cbc:Amount currencyID=\"EUR\">3</cbc:Amount></cac:AllowanceCharge><cac:TaxTotal>",
       [](const ParsedInvoice& i) {
         // Spaces and the line break are removed and the letters raised to upper case.
         EXPECT_EQ(i.iban, "ES9121000418450200051332");
         EXPECT_EQ(i.charges.to_string(), "10");
         EXPECT_EQ(i.allowances.to_string(), "8");
       }},
      {"surcharge and withholding totals", "<cac:LegalMonetaryTotal>",
       "<cac:TaxTotal><cbc:TaxAmount currencyID=\"EUR\">5.20</cbc:TaxAmount><cac:TaxSubtotal>"
       "<cbc:TaxableAmount currencyID=\"EUR\">100.00</cbc:TaxableAmount><cbc:TaxAmount "
       "currencyID=\"EUR\">5.20</cbc:TaxAmount><cbc:Percent>5.2</cbc:Percent><cac:TaxCategory>"
       "<cbc:ID>S</cbc:ID><cac:TaxScheme><cbc:ID>re</cbc:ID></cac:TaxScheme></cac:TaxCategory>"
       "</cac:TaxSubtotal></cac:TaxTotal><cac:WithholdingTaxTotal><cbc:TaxAmount "
       "currencyID=\"EUR\">15.00</cbc:TaxAmount></cac:WithholdingTaxTotal><cac:LegalMonetaryTotal>",
       [](const ParsedInvoice& i) {
         // Both TaxTotal elements are in the invoice currency and add up: 21.00 + 5.20 = 26.20.
         // The withheld 15.00 has its own element and stays out of this sum.
         EXPECT_EQ(i.tax_total.to_string(), "26.20");
         ASSERT_EQ(i.tax_breakdown.size(), 2u);
         // The edit writes the scheme as re. surcharge_total and vat_total split the tax by
         // scheme, 5.20 against 21.00.
         EXPECT_EQ(i.tax_breakdown[1].scheme, "RE");
         EXPECT_EQ(i.tax_breakdown[1].rate->to_string(), "5.2");
         EXPECT_EQ(i.surcharge_total().to_string(), "5.20");
         EXPECT_EQ(i.vat_total().to_string(), "21.00");
         EXPECT_EQ(i.withholding.to_string(), "15.00");
         // Only an amount is stated, and no rate is worked out from it.
         EXPECT_FALSE(i.withholding_rate.has_value());
       }},
      {"tax currency total kept apart", "<cbc:DocumentCurrencyCode>EUR</cbc:DocumentCurrencyCode>",
       "<cbc:DocumentCurrencyCode>USD</cbc:DocumentCurrencyCode><cbc:TaxCurrencyCode>EUR"
       "</cbc:TaxCurrencyCode>",
       [](const ParsedInvoice& i) {
         // The document's one TaxTotal is stated in EUR, the tax currency.
         EXPECT_EQ(i.tax_total_in_tax_currency->to_string(), "21.00");
         // The invoice currency is now USD, so amounts in EUR must not fill its total or
         // breakdown; both stay empty instead of mixing currencies.
         EXPECT_TRUE(i.tax_total.is_zero());
         EXPECT_TRUE(i.tax_breakdown.empty());
       }},
      {"missing net and gross totals",
       "<cbc:TaxExclusiveAmount currencyID=\"EUR\">100.00</cbc:TaxExclusiveAmount>\n    "
       "<cbc:TaxInclusiveAmount currencyID=\"EUR\">121.00</cbc:TaxInclusiveAmount>",
       "",
       [](const ParsedInvoice& i) {
         // With both elements gone, the totals come from the figures that remain: 100.00 net and
         // 100.00 + 21.00 gross.
         EXPECT_EQ(i.net_total.to_string(), "100.00");
         EXPECT_EQ(i.grand_total.to_string(), "121.00");
       }},
      {"unreadable attachment", "filename=\"F-2026-7.pdf\">JVBER",
       "filename=\"F-2026-7.pdf\">*VBER",
       [](const ParsedInvoice& i) {
         // An asterisk is not a base64 character, so the file is dropped. The invoice is still
         // returned, with a warning whose detail names the file.
         EXPECT_TRUE(i.attachments.empty());
         EXPECT_EQ(codes(i), std::vector<std::string>{"attachment_unreadable"});
         EXPECT_EQ(i.warnings[0].detail, "F-2026-7.pdf");
       }},
      {"attachment named by its reference",
       "mimeCode=\"application/pdf\" filename=\"F-2026-7.pdf\"", "",
       [](const ParsedInvoice& i) {
         ASSERT_EQ(i.attachments.size(), 1u);
         EXPECT_EQ(i.attachments[0].filename, "F-2026-7.pdf");
         // The type is left empty, not guessed from the .pdf ending or the bytes.
         EXPECT_EQ(i.attachments[0].mime, "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(read_one(edited(c.from, c.to)));
  }
}

TEST(UblReader, NamespacedPrefixedAndUnqualifiedReadAlike) {
  std::string unqualified = FIXTURE;
  for (const std::string prefix : {"cac:", "cbc:"}) {
    for (std::size_t at; (at = unqualified.find(prefix)) != std::string::npos;) {
      unqualified.erase(at, prefix.size());
    }
  }
  // The trailing space picks the root and not an element whose name merely begins with Invoice.
  // Everything up to the closing bracket goes, namespace declarations included.
  const std::size_t open = unqualified.find("<Invoice ");
  unqualified.replace(open, unqualified.find('>', open) - open, "<Invoice");
  std::string prefixed = FIXTURE;
  // The counts 15 and 10 are the lengths of the two searched texts. The default namespace becomes
  // the prefix inv, so the root keeps its namespace under another spelling.
  prefixed.replace(prefixed.find("<Invoice xmlns="), 15, "<inv:Invoice xmlns:inv=");
  prefixed.replace(prefixed.rfind("</Invoice>"), 10, "</inv:Invoice>");
  const json expected = read_one(FIXTURE).to_dict();
  EXPECT_EQ(read_one(unqualified).to_dict(), expected);
  EXPECT_EQ(read_one(prefixed).to_dict(), expected);
}

TEST(UblReader, RefusesOtherRootsAndHostileDocuments) {
  // Well-formed XML with a foreign root goes directly to ubl::parse, so its own refusal is tested
  // and not the choice of reader in parse_document.
  const utils::XmlDocument order = load_xml("<Order><ID>1</ID></Order>");
  try {
    ubl::parse(order.root());
    FAIL();
  } catch (const ImportFailure& e) {
    EXPECT_EQ(e.reason(), "unrecognised_format");
    EXPECT_EQ(e.detail(), "Order");
  }
  // The entities would grow to only 8 x 10 = 80 letters, so size cannot cause the refusal; the
  // DOCTYPE alone must.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE Invoice [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;\">]><Invoice xmlns=\"urn:oasis:names:specification:ubl:schema:"
      "xsd:Invoice-2\"><ID>&b;</ID></Invoice>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE Invoice [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<Invoice><ID>&x;</ID><AccountingSupplierParty/></Invoice>";
  for (const std::string& hostile : {laughs, external}) {
    try {
      parse_document(hostile);
      FAIL();
    } catch (const ImportFailure& e) {
      EXPECT_EQ(e.reason(), "doctype_not_allowed");
    }
  }
  try {
    // The text is 11 bytes over the limit: one extra blank and the ten bytes of the element. The
    // reason must be the size, not the emptiness of the invoice.
    parse_document(std::string(MAX_XML_BYTES + 1, ' ') + "<Invoice/>");
    FAIL();
  } catch (const ImportFailure& e) {
    EXPECT_EQ(e.reason(), "too_large");
  }
}

}  // namespace
}  // namespace qv::services::spending_import
