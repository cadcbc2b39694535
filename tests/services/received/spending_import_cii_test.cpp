/*
 * Feeds Cross Industry Invoice XML through the loader and cii::parse and compares the resulting
 * record with fixed values. The documents are sample files or small strings put together by cii
 * and summary, so a table row states only the fragment it is about. Amounts are compared as text,
 * which makes the number of decimals part of the expectation. A case that expects an exception or
 * exceeds the loader's size limit calls cii::parse itself instead of going through read.
 */
#include "services/received/spending_import_cii.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "services/received/warning_texts.h"
#include "support/test_env.h"
#include "support/xml_checks.h"
#include "support/source_paths.h"

namespace qv::services::spending_import {
namespace {

const std::string FIXTURE = qv::testing::source_dir() + "/tests/fixtures/received/cii_invoice.xml";

// The record is returned after doc has been destroyed, so a ParsedInvoice must own its text.
// ASSERT macros need a void function, hence the EXPECT; at(0) throws on an empty vector, which
// GoogleTest reports as a failure of the calling test.
ParsedInvoice read(const std::string& xml) {
  const utils::XmlDocument doc = load_xml(xml);
  std::vector<ParsedInvoice> records = cii::parse(doc.root());
  EXPECT_EQ(records.size(), 1u);
  return std::move(records.at(0));
}

// A document with the given blocks in its places; missing parts stay out.
std::string cii(const std::string& context, const std::string& document,
                const std::string& agreement, const std::string& settlement,
                const std::string& lines = "") {
  // The arguments are pasted in unescaped and must be well-formed themselves. The prefixes are
  // bound to 'urn:r', 'urn:a' and 'urn:u', so the tests built on this hold only while the reader
  // ignores the namespace URIs.
  return "<rsm:CrossIndustryInvoice xmlns:rsm='urn:r' xmlns:ram='urn:a' xmlns:udt='urn:u'>"
         "<rsm:ExchangedDocumentContext><ram:GuidelineSpecifiedDocumentContextParameter><ram:ID>" +
         context +
         "</ram:ID></ram:GuidelineSpecifiedDocumentContextParameter></rsm:ExchangedDocumentContext>"
         "<rsm:ExchangedDocument>" +
         document + "</rsm:ExchangedDocument><rsm:SupplyChainTradeTransaction>" + lines +
         "<ram:ApplicableHeaderTradeAgreement>" + agreement +
         "</ram:ApplicableHeaderTradeAgreement><ram:ApplicableHeaderTradeSettlement>" + settlement +
         "</ram:ApplicableHeaderTradeSettlement></rsm:SupplyChainTradeTransaction>"
         "</rsm:CrossIndustryInvoice>";
}

std::string summary(const std::string& inner) {
  return "<ram:SpecifiedTradeSettlementHeaderMonetarySummation>" + inner +
         "</ram:SpecifiedTradeSettlementHeaderMonetarySummation>";
}

TEST(CiiReader, ReadsTheWholeFixture) {
  // Checked first and with ASSERT: if the fixture itself breaks the schema, the test stops here
  // instead of reporting differences that would look like faults of the reader.
  ASSERT_EQ(testing::schema_errors(
                testing::read_file(FIXTURE),
                testing::reference_dir() +
                    "/cii-d16b/uncefact/data/standard/CrossIndustryInvoice_100pD16B.xsd"),
            "");
  const ParsedInvoice inv = read(testing::read_file(FIXTURE));
  EXPECT_EQ(inv.format, "cii");
  EXPECT_EQ(inv.profile, "factur-x:basic");
  EXPECT_EQ(inv.doc_type, "invoice");
  EXPECT_EQ(inv.number, "FA-2025-0042");
  EXPECT_EQ(inv.issue_date, "2025-01-31");
  EXPECT_EQ(inv.tax_point_date, "2025-01-30");
  EXPECT_EQ(inv.due_date, "2025-03-02");
  EXPECT_EQ(inv.note, "Servicios de enero");
  EXPECT_EQ(inv.corrected_number, "FA-2024-0999");
  // Comparing the dump fixes the keys, their order and the absence of others. The order is not
  // alphabetical, so to_dict needs an ordered JSON type; plain nlohmann::json would put address
  // first.
  EXPECT_EQ(inv.supplier.to_dict().dump(),
            R"({"name":"Asesoría Ventisca SL","tax_id":"B76543210","country":"ES",)"
            R"("address":"Calle Mayor 1 2º","city":"Madrid","postal_code":"28001",)"
            R"("email":"facturas@ventisca.example"})");
  EXPECT_EQ(inv.buyer.tax_id, "FR12345678901");
  EXPECT_EQ(inv.buyer.email, "compras@cliente.example");
  EXPECT_EQ(inv.buyer_reference, "DEP-7");
  EXPECT_EQ(inv.order_reference, "PO-99");
  EXPECT_EQ(inv.currency, "EUR");
  EXPECT_EQ(inv.tax_currency, "");
  EXPECT_EQ(inv.iban, "ES9121000418450200051332");
  EXPECT_EQ(inv.bic, "CAIXESBBXXX");
  EXPECT_EQ(inv.payment_means, "58");
  EXPECT_EQ(inv.payment_terms, "30 días");
  ASSERT_EQ(inv.tax_breakdown.size(), 2u);
  EXPECT_EQ(inv.tax_breakdown[0].rate->to_string(), "21.00");
  EXPECT_EQ(inv.tax_breakdown[1].category, "S");
  EXPECT_EQ(inv.tax_breakdown[1].exemption_reason, "Exenta art. 20");
  // The amounts form one chain: 110.00 - 10.00 + 5.00 = 105.00, 21.00 of tax gives 126.00, and
  // 26.00 prepaid leaves 100.00. Changing one of them in the fixture means changing those after
  // it.
  EXPECT_EQ(inv.allowances.to_string(), "10.00");
  EXPECT_EQ(inv.charges.to_string(), "5.00");
  EXPECT_EQ(inv.line_total->to_string(), "110.00");
  EXPECT_EQ(inv.net_total.to_string(), "105.00");
  EXPECT_EQ(inv.grand_total.to_string(), "126.00");
  EXPECT_EQ(inv.prepaid.to_string(), "26.00");
  EXPECT_EQ(inv.payable.to_string(), "100.00");
  ASSERT_EQ(inv.lines.size(), 2u);
  EXPECT_EQ(inv.lines[0].vat_category, "S");
  EXPECT_EQ(inv.lines[0].quantity.to_string(), "2");
  EXPECT_EQ(inv.lines[1].vat_category, "");
  EXPECT_FALSE(inv.lines[1].vat_rate);
  ASSERT_EQ(inv.attachments.size(), 1u);
  EXPECT_EQ(inv.attachments[0].filename, "invoice-copy");
  EXPECT_EQ(inv.attachments[0].mime, "application/pdf");
  EXPECT_EQ(inv.attachments[0].data, "%PDF-1");
  // The whole list is compared, so no other warning may appear. An attachment that cannot be read
  // is left out of the record and named here.
  EXPECT_EQ(codes(inv), std::vector<std::string>{"attachment_unreadable:broken.txt"});
}

TEST(CiiReader, ReferenceDocuments) {
  const ParsedInvoice credit = read(
      testing::read_file(testing::reference_dir() + "/facturx/FNFE_Avoir_FR_type381_BASIC.xml"));
  EXPECT_EQ(credit.doc_type, "credit_note");
  EXPECT_EQ(credit.profile, "factur-x:basic");
  EXPECT_EQ(credit.number, "AV-2017-0005");
  EXPECT_EQ(credit.grand_total.to_string(), "233.47");
  EXPECT_EQ(credit.corrected_number, "FA-2017-0010");
  EXPECT_EQ(codes(credit), std::vector<std::string>{});

  const ParsedInvoice dkk = read(
      testing::read_file(testing::reference_dir() + "/en16931/examples/en16931_CII_example5.xml"));
  EXPECT_EQ(dkk.profile, "factur-x:en16931");
  EXPECT_EQ(dkk.currency, "DKK");
  EXPECT_EQ(dkk.tax_currency, "EUR");
  // The tax is held twice, 675.00 in the invoice currency and 628.62 in the tax currency; the two
  // must stay apart, not add up to 1303.62.
  EXPECT_EQ(dkk.tax_total.to_string(), "675.00");
  EXPECT_EQ(dkk.tax_total_in_tax_currency->to_string(), "628.62");
  EXPECT_EQ(dkk.charges.to_string(), "150");
  EXPECT_EQ(dkk.payable.to_string(), "2337.5");
  EXPECT_EQ(dkk.lines.size(), 3u);
}

TEST(CiiReader, ProfilesAndDocumentTypes) {
  // Identifiers overlap, so the more specific name must win: the xrechnung and EXTENDED ones also
  // contain en16931:2017, and basicwl also contains basic. Case makes no difference, and an empty
  // identifier gives the plain 'cii'.
  const std::pair<const char*, const char*> profiles[] = {
      {"urn:cen.eu:en16931:2017#compliant#urn:xoev-de:kosit:standard:xrechnung_2.0", "xrechnung"},
      {"urn:factur-x.eu:1p0:minimum", "factur-x:minimum"},
      {"urn:factur-x.eu:1p0:basicwl", "factur-x:basic-wl"},
      {"urn:cen.eu:en16931:2017#conformant#urn:factur-x.eu:1p0:EXTENDED", "factur-x:extended"},
      {"urn:cen.eu:EN16931:2017", "factur-x:en16931"},
      {"", "cii"},
  };
  for (const auto& [id, profile] : profiles) {
    EXPECT_EQ(read(cii(id, "", "", "")).profile, profile) << id;
  }
  // Blanks around a code are dropped, as ' 532 ' shows, and an empty code counts as an ordinary
  // invoice.
  const std::pair<const char*, const char*> types[] = {
      {"381", "credit_note"}, {"396", "credit_note"}, {" 532 ", "credit_note"},
      {"384", "corrective"},  {"380", "invoice"},     {"", "invoice"},
  };
  for (const auto& [code, type] : types) {
    EXPECT_EQ(
        read(cii("", std::string("<ram:TypeCode>") + code + "</ram:TypeCode>", "", "")).doc_type,
        type)
        << code;
  }
}

TEST(CiiReader, DocumentWithOnlyItsRootAndForeignRoots) {
  const ParsedInvoice bare = read("<CrossIndustryInvoice/>");
  EXPECT_EQ(bare.profile, "cii");
  EXPECT_EQ(bare.currency, "EUR");
  EXPECT_FALSE(bare.line_total);
  EXPECT_TRUE(bare.lines.empty() && bare.tax_breakdown.empty() && bare.attachments.empty());
  EXPECT_EQ(codes(bare),
            (std::vector<std::string>{"no_number:", "no_issue_date:", "no_supplier:"}));
  // Loading succeeds for a foreign root; the refusal has to come from cii::parse, so only that
  // call is inside the try.
  const utils::XmlDocument doc = load_xml("<Invoice xmlns='urn:oasis:ubl'/>");
  try {
    cii::parse(doc.root());
    // Without this the test would pass if parse returned normally.
    ADD_FAILURE() << "accepted";
  } catch (const ImportFailure& e) {
    EXPECT_EQ(e.reason(), "unrecognised_format");
    EXPECT_EQ(e.detail(), "Invoice");
  }
}

TEST(CiiReader, TaxRegistrationsPickTheVatOne) {
  const auto reg = [](const char* scheme, const char* id) {
    return std::string("<ram:SpecifiedTaxRegistration><ram:ID") +
           (scheme ? std::string(" schemeID='") + scheme + "'" : "") + ">" + id +
           "</ram:ID></ram:SpecifiedTaxRegistration>";
  };
  // A VAT registration wins over another scheme in either order, and one without a scheme is still
  // taken. If VA holds no text, the legal organisation's ID is used. The last row shows that the
  // scheme ignores case and that the later of two VAT registrations wins: 'va' with DE2 replaces
  // 'VA' with DE1.
  const struct {
    std::string party;
    const char* tax_id;
  } cases[] = {
      {reg("FC", "111") + reg("VA", "DE222"), "DE222"},
      {reg("VA", "DE222") + reg("FC", "111"), "DE222"},
      {reg(nullptr, "333"), "333"},
      {reg("VA", "") + "<ram:SpecifiedLegalOrganization><ram:ID>LEGAL</ram:ID></"
                       "ram:SpecifiedLegalOrganization>",
       "LEGAL"},
      {"<ram:ID>OWN</ram:ID>", "OWN"},
      {reg("VA", "DE1") + reg("va", "DE2"), "DE2"},
  };
  for (const auto& c : cases) {
    const ParsedInvoice inv =
        read(cii("", "", "<ram:SellerTradeParty>" + c.party + "</ram:SellerTradeParty>", ""));
    EXPECT_EQ(inv.supplier.tax_id, c.tax_id) << c.party;
  }
}

TEST(CiiReader, AllowancesChargesAndTaxTotals) {
  const auto charge = [](const char* indicator, const char* value) {
    return std::string("<ram:SpecifiedTradeAllowanceCharge>") +
           (indicator ? std::string("<ram:ChargeIndicator><udt:Indicator>") + indicator +
                            "</udt:Indicator></ram:ChargeIndicator>"
                      : "") +
           "<ram:ActualAmount>" + value + "</ram:ActualAmount></ram:SpecifiedTradeAllowanceCharge>";
  };
  // Powers of two in the first row let each sum show which elements went into it: charges 3 = 1 +
  // 2, allowances 28 = 4 + 8 + 16. The summary is a fallback for a kind whose elements are missing
  // or sum to zero: 5 and -5.00 cancel out, so the stated 6 is used.
  const struct {
    const char* name;
    std::string settlement;
    const char* allowances;
    const char* charges;
  } cases[] = {
      {"indicators",
       charge("True", "1") + charge("TRUE", "2") + charge("false", "4") + charge("1", "8") +
           charge(nullptr, "16"),
       "28", "3"},
      {"summary without elements",
       summary("<ram:ChargeTotalAmount>7</ram:ChargeTotalAmount>"
               "<ram:AllowanceTotalAmount>6</ram:AllowanceTotalAmount>"),
       "6", "7"},
      {"elements win",
       charge("false", "5") + summary("<ram:AllowanceTotalAmount>6</ram:AllowanceTotalAmount>"),
       "5", "0"},
      {"elements summing to zero",
       charge("false", "5") + charge("false", "-5.00") +
           summary("<ram:AllowanceTotalAmount>6</ram:AllowanceTotalAmount>"),
       "6", "0"},
  };
  for (const auto& c : cases) {
    const ParsedInvoice inv = read(cii("", "", "", c.settlement));
    EXPECT_EQ(inv.allowances.to_string(), c.allowances) << c.name;
    EXPECT_EQ(inv.charges.to_string(), c.charges) << c.name;
  }

  const std::string eur = "<ram:TaxTotalAmount currencyID='EUR'>10.00</ram:TaxTotalAmount>";
  const std::string usd = "<ram:TaxTotalAmount currencyID='usd'>11.00</ram:TaxTotalAmount>";
  const std::string bare = "<ram:TaxTotalAmount>1.00</ram:TaxTotalAmount>";
  const std::string row =
      "<ram:ApplicableTradeTax><ram:CalculatedAmount>4.20</ram:CalculatedAmount></"
      "ram:ApplicableTradeTax>";
  // A total in the tax currency is set apart only when that currency differs from the invoice
  // currency, EUR by default here; its place in the summary does not matter. Otherwise the stated
  // totals add up, even 11.00 in usd and 1.00 without a currency. A total of zero gives way to the
  // sum of the tax rows, 4.20.
  const struct {
    const char* name;
    std::string settlement;
    const char* tax_total;
    std::optional<const char*> in_tax_currency;
  } totals[] = {
      {"tax currency second", "<ram:TaxCurrencyCode>USD</ram:TaxCurrencyCode>" + summary(eur + usd),
       "10.00", "11.00"},
      {"tax currency first", "<ram:TaxCurrencyCode>USD</ram:TaxCurrencyCode>" + summary(usd + eur),
       "10.00", "11.00"},
      {"same currency adds", "<ram:TaxCurrencyCode>EUR</ram:TaxCurrencyCode>" + summary(eur + eur),
       "20.00", std::nullopt},
      {"no tax currency adds", summary(usd + bare), "12.00", std::nullopt},
      {"zero total: the rows", row + summary("<ram:TaxTotalAmount>0.00</ram:TaxTotalAmount>"),
       "4.20", std::nullopt},
      {"minimum: the stated total", summary(eur), "10.00", std::nullopt},
  };
  for (const auto& c : totals) {
    SCOPED_TRACE(c.name);
    const ParsedInvoice inv = read(cii("", "", "", c.settlement));
    EXPECT_EQ(inv.tax_total.to_string(), c.tax_total);
    EXPECT_EQ(inv.tax_total_in_tax_currency.has_value(), c.in_tax_currency.has_value());
    if (c.in_tax_currency) {
      EXPECT_EQ(inv.tax_total_in_tax_currency->to_string(), *c.in_tax_currency);
    }
  }
}

TEST(CiiReader, AttachmentNamesAndLimits) {
  const auto reference = [](const std::string& inner, const std::string& id = "") {
    return "<ram:AdditionalReferencedDocument>" +
           (id.empty() ? "" : "<ram:IssuerAssignedID>" + id + "</ram:IssuerAssignedID>") + inner +
           "</ram:AdditionalReferencedDocument>";
  };
  // Only the first and third blocks become attachments. The first has neither file name nor ID and
  // is called 'attachment'; the third decodes although a space and a line break interrupt its
  // base64. The last lacks the padding and is refused, not repaired.
  const ParsedInvoice inv = read(cii(
      "", "",
      reference(
          "<ram:AttachmentBinaryObject mimeCode='text/plain'>aGk=</ram:AttachmentBinaryObject>") +
          reference("<ram:AttachmentBinaryObject>  \n </ram:AttachmentBinaryObject>", "blank") +
          reference(
              "<ram:AttachmentBinaryObject filename='a.txt'>aG k=\n</ram:AttachmentBinaryObject>") +
          reference("<ram:AttachmentBinaryObject>aGk</ram:AttachmentBinaryObject>"),
      ""));
  ASSERT_EQ(inv.attachments.size(), 2u);
  EXPECT_EQ(inv.attachments[0].filename, "attachment");
  EXPECT_EQ(inv.attachments[0].mime, "text/plain");
  EXPECT_EQ(inv.attachments[0].data, "hi");
  EXPECT_EQ(inv.attachments[1].filename, "a.txt");
  EXPECT_EQ(inv.attachments[1].mime, "");
  // Only the first entry is compared because this document also lacks number, date and supplier,
  // which add warnings of their own. The default name 'attachment' is not used as the detail.
  EXPECT_EQ(codes(inv)[0], "attachment_unreadable:");

  // One character over the limit is never decoded; the document itself is then over the XML
  // limit, so it is read past the loader.
  const std::string big =
      cii("", "",
          reference("<ram:AttachmentBinaryObject filename='big.pdf'>" +
                    std::string(MAX_ATTACHMENT_TEXT + 1, 'A') + "</ram:AttachmentBinaryObject>"),
          "");
  // The limit is the document's own size, so it just fits. The long run of 'A' is a single text
  // node, which libxml2 caps unless its huge option is on.
  const utils::XmlDocument doc = utils::parse_xml(big, {.max_bytes = big.size(), .huge = true});
  // Copied out of the temporary vector within the statement; a reference would dangle after it.
  const ParsedInvoice large = cii::parse(doc.root()).at(0);
  EXPECT_TRUE(large.attachments.empty());
  EXPECT_EQ(codes(large)[0], "attachment_too_large:big.pdf");
}

}  // namespace
}  // namespace qv::services::spending_import
