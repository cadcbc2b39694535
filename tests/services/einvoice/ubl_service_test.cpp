/*
 * Checks how an invoice becomes a UBL document, from single values up to the whole XML. The first
 * tests call the building blocks directly: number and date formats, lines with their tax groups,
 * and party identifiers. The large table then runs complete invoices through build_ubl, compares
 * chosen XPath values and the claimed profile, and hands the files to the schema and EN 16931
 * validators in one batch. The last tests cover refused invoices and the document locale, which
 * must be restored after a failure and kept apart between threads.
 */
#include "services/einvoice/ubl_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "services/doc_locale/doc_locale.h"
#include "services/einvoice/ubl_service_lines.h"
#include "services/einvoice/ubl_service_parties.h"
#include "services/einvoice/ubl_service_test_support.h"
#include "services/einvoice/ubl_service_vocabulary.h"
#include "support/test_env.h"

namespace qv::services::ubl_service {
namespace {

namespace fs = std::filesystem;
using namespace ubl_testing;

TEST(UblValueFormats, DecimalsDatesAndTextAsTheDocumentWritesThem) {
  // dec takes the decimal digits a person would read in the double, and money then rounds halves
  // away from zero: 2.675 gives 2.68 and -2.345 gives -2.35.
  EXPECT_EQ(money(dec(2.675)), "2.68");   // the double itself would round to 2.67
  EXPECT_EQ(money(dec(-0.004)), "0.00");  // never a negative zero
  EXPECT_EQ(money(dec(0.0)), "0.00");
  EXPECT_EQ(money(dec(1234567.891)), "1234567.89");
  EXPECT_EQ(money(dec(-2.345)), "-2.35");
  // A tie goes up here, to 0.13; rounding to the even digit would give 0.12.
  EXPECT_EQ(money(dec(0.125)), "0.13");
  EXPECT_EQ(dec(0.1).to_string(), "0.1");
  // to_string may use an exponent, so it does not suit the document. plain, below, writes every
  // digit out, drops trailing zeros and the sign of a zero.
  EXPECT_EQ(dec(1e-07).to_string(), "1E-7");
  EXPECT_EQ(dec(models::Number(2)).to_string(), "2");
  EXPECT_EQ(plain(Decimal::parse("1E+1").value()), "10");
  EXPECT_EQ(plain(Decimal::parse("0.000").value()), "0");
  EXPECT_EQ(plain(Decimal::parse("-0.0").value()), "0");
  EXPECT_EQ(plain(Decimal::parse("2.500").value()), "2.5");
  EXPECT_EQ(plain(Decimal::parse("1.5E-7").value()), "0.00000015");
  EXPECT_EQ(plain(Decimal::parse("-1.10").value()), "-1.1");
  // The time of day is cut off and not converted: 23:59 stays on the same date.
  EXPECT_EQ(iso(utils::DateTime{2025, 3, 1, 23, 59}), "2025-03-01");
  EXPECT_EQ(iso(utils::DateTime{2041, 12, 31}), "2041-12-31");
  EXPECT_EQ(iso(std::optional<utils::DateTime>()), "");
  // NaN and infinity have no decimal form, so they are stopped here, before an amount can be
  // written from them.
  EXPECT_THROW(dec(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
  EXPECT_THROW(dec(std::numeric_limits<double>::infinity()), std::invalid_argument);
  // Some payment types have no code of their own: the result is empty and the caller has to handle
  // that.
  EXPECT_FALSE(payment_means_code("01"));
  EXPECT_FALSE(payment_means_code("06"));
}

TEST(UblLines, AmountsCategoriesAndGroups) {
  struct Case {
    const char* name;
    models::InvoiceItem item;
    std::string quantity, price, gross, allowance, net, category;
    std::optional<std::string> percent;
  };
  // In the first case 3 x 0.335 = 1.005 gives a gross of 1.01, while the net comes from the
  // unrounded 0.9045 and is 0.90. The allowance is the difference, 0.11, and not 10 % of the
  // gross, which would be 0.10; that way gross less allowance always equals net. A negative price
  // hands its sign to the quantity, because EN 16931 does not allow a negative item price.
  const Case cases[] = {
      {"net from the unrounded product", line(3, 0.335, 21, "S1", 10), "3", "0.335", "1.01", "0.11",
       "0.90", "S", "21"},
      {"fractional quantity", line(2.5, 1.23, 21, "S1", 10), "2.5", "1.23", "3.08", "0.31", "2.77",
       "S", "21"},
      {"negative price moves the sign", line(1, -10, 21, "S1", 10), "-1", "10", "-10.00", "-1.00",
       "-9.00", "S", "21"},
      {"two negatives", line(-2, -5), "2", "5", "10.00", "0.00", "10.00", "S", "21"},
      {"full discount", line(1, 80, 21, "S1", 100), "1", "80", "80.00", "80.00", "0.00", "S", "21"},
      {"zero rate", line(1, 10, 0), "1", "10", "10.00", "0.00", "10.00", "Z", "0"},
      {"exempt ignores the rate", line(1, 10, 21, "E1"), "1", "10", "10.00", "0.00", "10.00", "E",
       "0"},
      {"not subject has no percent", line(1, 10, 21, "N1"), "1", "10", "10.00", "0.00", "10.00",
       "O", std::nullopt},
      {"lower-case code", line(1, 10, 21, "s2"), "1", "10", "10.00", "0.00", "10.00", "AE", "0"},
      {"a blank before the code", line(1, 10, 21, " S2"), "1", "10", "10.00", "0.00", "10.00", "S",
       "21"},
      {"export", line(1, 10, 0, "E2"), "1", "10", "10.00", "0.00", "10.00", "G", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Invoice invoice;
    invoice.items = {c.item};
    // The line is copied out of the temporary vector, and at(0) throws if no line was built.
    const Line l = build_lines(invoice, models::invoice_figures(invoice)).at(0);
    EXPECT_EQ(plain(l.quantity), c.quantity);
    EXPECT_EQ(plain(l.price), c.price);
    EXPECT_EQ(l.gross.to_plain(), c.gross);
    EXPECT_EQ(l.allowance.to_plain(), c.allowance);
    EXPECT_EQ(l.net.to_plain(), c.net);
    EXPECT_EQ(l.category, c.category);
    // Compared as optionals because a missing percent and a percent of 0 differ: category O must
    // have none, while E, G, AE and Z carry 0.
    EXPECT_EQ(l.percent ? std::optional(plain(*l.percent)) : std::nullopt, c.percent);
  }

  models::Invoice invoice;
  // Mixed so that grouping has something to decide: the 21 % lines are not adjacent, two different
  // exemption codes share category E, and one exempt line carries a surcharge rate.
  invoice.items = {line(1, 0.12),
                   line(1, 0.12, 21.0),
                   line(1, 5, 0, "E3"),
                   line(1, 7, 0, "E1"),
                   line(1, 600, 21, "S1", 0, 5.2),
                   line(1, 100, 10, "S1", 0, 1.4),
                   line(1, 405, 21, "S1", 0, 5.2),
                   line(1, 50, 0, "E1", 0, 5.2)};
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  const auto lines = build_lines(invoice, figures);
  const auto groups = breakdown(lines, figures);
  // Groups are formed by category and rate and stand in order of first appearance: S at 21, E,
  // then S at 10.
  ASSERT_EQ(groups.size(), 3u);
  // 0.12 + 0.12 + 600 + 405 = 1005.24. The tax is taken once on that sum: 211.1004, written
  // 211.10.
  EXPECT_EQ(groups[0].base.to_plain(), "1005.24");  // 21 and 21.0 are one group
  EXPECT_EQ(groups[0].tax.to_plain(), "211.10");
  EXPECT_EQ(groups[1].category, "E");
  // The group points at the invoice's own item, so the invoice must outlive the groups. The
  // address is compared to prove which of the exempt lines was kept, as E3 and E1 may need
  // different reasons.
  EXPECT_EQ(groups[1].item, &invoice.items[2]);  // the first of E3 and E1
  EXPECT_EQ(groups[1].tax.to_plain(), "0.00");
  const auto surcharges = recargo(lines, figures);  // the E1 line's 5.2 is ignored
  ASSERT_EQ(surcharges.size(), 2u);
  EXPECT_EQ(plain(surcharges[0].rate), "5.2");
  // 600 + 405. The two 0.12 lines have the same VAT rate but no surcharge, so this base is smaller
  // than that of the VAT group; with the exempt line's 50 it would be 1055.00.
  EXPECT_EQ(surcharges[0].base.to_plain(), "1005.00");
  EXPECT_EQ(surcharges[0].tax.to_plain(), "52.26");
  EXPECT_EQ(surcharges[1].base.to_plain(), "100.00");
  EXPECT_EQ(surcharges[1].tax.to_plain(), "1.40");
}

TEST(UblParties, IdentifiersByCountry) {
  struct Case {
    const char* name;
    std::string country, nif, secondary;
    bool vat_registered;
    std::string vat, legal;
  };
  // VAT identifiers are cleaned of blanks and punctuation and get their country prefix, once only.
  // The legal identifier depends on the country: a German Steuernummer keeps its slashes, and a
  // British issuer's nif is the VAT number when registered and the company number when not. A nif
  // that starts with ~ is an internal key and must never reach the document; in Germany
  // secondary_id then serves for both.
  const Case cases[] = {
      {"Spanish NIF cleaned", "ESP", "b-12.345 678", "", true, "ESB12345678", "B12345678"},
      {"Spanish NIF with prefix", "ESP", "ESB12345678", "", true, "ESB12345678", "ESB12345678"},
      {"German both", "DEU", "12/345/67890", "de 123 456 789", true, "DE123456789", "12/345/67890"},
      {"German USt-IdNr only", "DEU", "DE123456789", "", true, "DE123456789", "DE123456789"},
      {"German Steuernummer only", "DEU", "12/345/67890", "", true, "", "12/345/67890"},
      {"British registered", "GBR", "123 4567 89", "01234567", true, "GB123456789", "01234567"},
      {"British not registered", "GBR", "01234567", "", false, "", "01234567"},
      {"British without company number", "GBR", "123456789", "", true, "GB123456789", ""},
      {"American EIN", "USA", "  12-3456789 ", "", true, "", "12-3456789"},
      {"French", "FRA", "123 456 789 01", "", true, "FR12345678901", "12345678901"},
      {"Greek prefix EL", "GRC", "123 456 789", "", true, "EL123456789", "123456789"},
      {"internal key in Spain", "ESP", "~ABCD1234", "", true, "", ""},
      {"internal key in Germany", "DEU", "~ABCD1234", "DE123456789", true, "DE123456789",
       "DE123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Issuer issuer;
    issuer.country_code = c.country;
    issuer.nif = c.nif;
    issuer.secondary_id = c.secondary;
    issuer.vat_registered = c.vat_registered;
    const PartyRecord record = party_record(issuer);
    // The country is taken from the record first, because the prefix and the choice between nif
    // and secondary_id both depend on it.
    const SellerIds ids = seller_ids(record, party_country(record));
    EXPECT_EQ(ids.vat, c.vat);
    EXPECT_EQ(ids.legal, c.legal);
  }
  // Greece has country code GR but VAT prefix EL. A number that already has EL must be recognised
  // and not prefixed again.
  EXPECT_EQ(vat_id("EL123456789", "GR"), "EL123456789");
  models::RecipientFields portuguese;
  portuguese.id_country = "PRT";
  portuguese.nif = "123456789";
  // Only id_country names Portugal here, and the three-letter PRT has to come out as the
  // two-letter PT.
  EXPECT_EQ(party_country(party_record(models::Recipient(portuguese))), "PT");
  // A consumer with no country given is placed in Spain.
  EXPECT_EQ(party_country(consumer("")), "ES");
}

// One built invoice: what it must show, the level it claims.
struct DocumentCase {
  std::string name;
  // Applied to a fresh base_invoice(), so a case states only what makes it different.
  std::function<void(models::Invoice&)> change;
  // A view and not a copy: it needs text that outlives the table, as the PROFILE constants do.
  std::string_view profile;
  std::vector<std::pair<std::string, std::string>> expect;  // XPath -> string value
  // For a document held below EN 16931: the fatal rule it would break there.
  std::string broken_rule = "";
};

std::vector<DocumentCase> document_cases() {
  auto french_buyer = [](models::Invoice& inv, const std::string& id_type) {
    models::RecipientFields fields;
    fields.name = "Client Français SARL";
    fields.nif = "FR12345678901";
    // Decides how the same number is written: with 02 it becomes the buyer's VAT identifier, with
    // 04 a plain party identification.
    fields.id_type = id_type;
    fields.id_country = "FRA";
    fields.country_code = "FRA";
    fields.town = "Paris";
    fields.email = "achats@client.fr";
    inv.recipient = models::Recipient(fields);
  };
  auto german_issuer = [](models::Invoice& inv) {
    inv.issuer.name = "Muster GmbH";
    inv.issuer.nif = "12/345/67890";
    inv.issuer.secondary_id = "DE123456789";
    inv.issuer.country_code = "DEU";
    inv.issuer.town = "Berlin";
    inv.issuer.email = "rechnung@muster.de";
  };
  return {
      {"two 0.12 lines: tax on the rounded sum",
       [](models::Invoice& inv) {
         // 0.24 at 21 % is 0.0504, so 0.05. Rounding each line first (0.0252 to 0.03) would give
         // 0.06, which no longer agrees with the taxable amount shown.
         inv.items = {line(1, 0.12), line(1, 0.12)};
       },
       PROFILE_PEPPOL,
       {{"string(/inv:Invoice/cac:TaxTotal/cbc:TaxAmount)", "0.05"},
        {"string(//cac:TaxSubtotal/cbc:TaxableAmount)", "0.24"},
        {"string(/inv:Invoice/cbc:CustomizationID)",
         "urn:cen.eu:en16931:2017#compliant#urn:fdc:peppol.eu:2017:poacc:billing:3.0"},
        {"string(/inv:Invoice/cbc:ProfileID)", "urn:fdc:peppol.eu:2017:poacc:billing:01:1.0"},
        {"count(/inv:Invoice/cbc:UBLVersionID)", "0"},
        {"string(/inv:Invoice/cbc:BuyerReference)", "F2025-0001"},
        {"string(//cac:AccountingSupplierParty//cbc:EndpointID/@schemeID)", "9920"},
        {"string(//cac:AccountingCustomerParty//cbc:EndpointID)", "ESA87654321"},
        {"string(//cac:LegalMonetaryTotal/cbc:PayableAmount)", "0.29"},
        {"string(//cac:InvoiceLine[2]/cbc:ID)", "2"},
        {"string(//cac:PaymentMeans/cbc:PaymentMeansCode)", "1"},
        {"string(//cac:PaymentMeans/cbc:PaymentID)", "F2025-0001"}}},
      {"withholding 15 %",
       [](models::Invoice& inv) {
         // 1000 + 210 = 1210, less 15 % of 1000, leaves 1060 to pay. EN 16931 has no such
         // deduction, so the document claims plain UBL 2.1: it has a UBLVersionID and no
         // CustomizationID, the reverse of the Peppol case above.
         inv.items = {line(1, 1000)};
         inv.irpf_rate = 15;
       },
       PROFILE_UBL21,
       {{"string(/inv:Invoice/cbc:UBLVersionID)", "2.1"},
        {"count(/inv:Invoice/cbc:CustomizationID)", "0"},
        {"string(//cac:WithholdingTaxTotal/cbc:TaxAmount)", "150.00"},
        {"string(//cac:WithholdingTaxTotal//cbc:TaxableAmount)", "1000.00"},
        {"string(//cac:WithholdingTaxTotal//cbc:Percent)", "15"},
        {"string(//cac:WithholdingTaxTotal//cac:TaxScheme/cbc:ID)", "IRPF"},
        {"string(//cbc:TaxInclusiveAmount)", "1210.00"},
        {"string(//cbc:PayableAmount)", "1060.00"}}},
      {"withholding on a credit (below zero)",
       [](models::Invoice& inv) {
         // Everything turns negative: -1210 with tax, -150 withheld, -1060 to pay. BR-CO-16
         // expects the amount due to equal the total with tax less prepayments, here -1210, so it
         // fails for credits too.
         inv.items = {line(-1, 1000)};
         inv.irpf_rate = 15;
       },
       PROFILE_UBL21,
       {{"string(//cac:WithholdingTaxTotal/cbc:TaxAmount)", "-150.00"},
        {"string(//cbc:PayableAmount)", "-1060.00"}},
       "BR-CO-16"},
      {"surcharge 5.2 and 1.4",
       [](models::Invoice& inv) {
         // The surcharge has its own second TaxTotal: 52.26 on 1005 and 1.40 on 100, together
         // 53.66. The total is 1105.00 net + 221.05 VAT + 53.66 = 1379.71.
         inv.items = {line(1, 600, 21, "S1", 0, 5.2), line(1, 405, 21, "S1", 0, 5.2),
                      line(1, 100, 10, "S1", 0, 1.4)};
       },
       PROFILE_UBL21,
       {{"count(/inv:Invoice/cac:TaxTotal)", "2"},
        {"string(/inv:Invoice/cac:TaxTotal[2]/cbc:TaxAmount)", "53.66"},
        {"string(/inv:Invoice/cac:TaxTotal[2]/cac:TaxSubtotal[1]/cbc:TaxAmount)", "52.26"},
        {"string(/inv:Invoice/cac:TaxTotal[2]/cac:TaxSubtotal[1]/cbc:TaxableAmount)", "1005.00"},
        {"string(/inv:Invoice/cac:TaxTotal[2]/cac:TaxSubtotal[2]/cbc:TaxAmount)", "1.40"},
        {"string(/inv:Invoice/cac:TaxTotal[2]//cbc:Name)", "Recargo de equivalencia"},
        {"string(/inv:Invoice/cac:TaxTotal[2]//cac:TaxScheme/cbc:ID)", "RE"},
        {"string(//cbc:TaxInclusiveAmount)", "1379.71"}}},
      {"not subject alone",
       [](models::Invoice& inv) {
         // Both codes map to category O and share one subtotal, and the 21 on the first line is
         // ignored. EN 16931 forbids VAT identifiers on such an invoice, so PartyTaxScheme goes
         // for both parties while the electronic address stays.
         inv.items = {line(1, 100, 21, "N1"), line(1, 50, 0, "N2")};
       },
       PROFILE_PEPPOL,
       {{"count(//cac:PartyTaxScheme)", "0"},
        {"count(//cac:ClassifiedTaxCategory/cbc:Percent)", "0"},
        {"count(//cac:TaxSubtotal)", "1"},
        {"string(//cac:TaxSubtotal//cbc:TaxExemptionReasonCode)", "VATEX-EU-O"},
        {"count(//cac:AccountingCustomerParty//cac:PartyIdentification)", "0"},
        {"string(//cac:AccountingSupplierParty//cbc:EndpointID)", "ESB12345678"}}},
      {"not subject with standard",
       [](models::Invoice& inv) {
         // Category O wants no VAT identifier and category S requires the seller's, so no choice
         // satisfies both. The identifiers are kept and the level drops.
         inv.items = {line(1, 100, 21, "N1"), line(1, 100)};
       },
       PROFILE_UBL21,
       {{"count(//cac:PartyTaxScheme)", "2"}}},
      {"intra-community supply to a VAT-registered buyer",
       [&](models::Invoice& inv) {
         french_buyer(inv, "02");
         // E5 brings in a cac:Delivery block with a date and the buyer's country, which EN 16931
         // requires for intra-community supplies.
         inv.items = {line(1, 100, 0, "E5")};
       },
       PROFILE_EN16931,  // the buyer's address is an e-mail: not a Peppol scheme
       {{"string(//cac:Delivery/cbc:ActualDeliveryDate)", "2025-03-01"},
        {"string(//cac:Delivery//cbc:IdentificationCode)", "FR"},
        {"string(//cac:AccountingCustomerParty//cbc:CompanyID)", "FR12345678901"},
        {"string(//cac:AccountingCustomerParty//cbc:EndpointID/@schemeID)", "EM"},
        {"string(//cac:TaxSubtotal//cbc:TaxExemptionReasonCode)", "VATEX-EU-IC"}}},
      {"intra-community supply to a buyer without VAT identifier",
       [&](models::Invoice& inv) {
         // The number still looks like a French VAT identifier, but its type says otherwise, so it
         // goes under PartyIdentification. Without a buyer VAT identifier the supply cannot meet
         // the standard.
         french_buyer(inv, "04");
         inv.items = {line(1, 100, 0, "E5")};
       },
       PROFILE_UBL21,
       {{"count(//cac:Delivery)", "1"},
        {"string(//cac:AccountingCustomerParty//cac:PartyIdentification/cbc:ID)",
         "FR12345678901"}}},
      {"reverse charge to a VAT-registered buyer",
       [](models::Invoice& inv) { inv.items = {line(1, 100, 21, "S2")}; },
       PROFILE_PEPPOL,
       {{"string(//cac:TaxSubtotal//cbc:ID)", "AE"},
        {"string(//cac:TaxSubtotal//cbc:Percent)", "0"},
        {"string(//cac:TaxSubtotal//cbc:TaxExemptionReason)", "Inversión del sujeto pasivo"},
        {"count(//cac:Delivery)", "0"}}},
      {"reverse charge to a buyer with a passport",
       [](models::Invoice& inv) {
         // A passport number is neither a VAT nor a legal identifier, and reverse charge needs one
         // of them for the buyer, hence the lower level.
         inv.recipient.id_type = "03";
         inv.recipient.nif = "X1234567";
         inv.items = {line(1, 100, 21, "S2")};
       },
       PROFILE_UBL21,
       {{"string(//cac:AccountingCustomerParty//cac:PartyIdentification/cbc:ID)", "X1234567"},
        {"count(//cac:AccountingCustomerParty//cac:PartyTaxScheme)", "0"},
        {"count(//cac:Delivery)", "0"}}},
      {"rectificative with the rectified invoice's date",
       [](models::Invoice& inv) {
         inv.invoice_type = "R2";
         // Series and number are joined with a dash, as for the invoice's own ID: F2024-0099.
         inv.original_invoice_series = "F2024";
         inv.original_invoice_number = "0099";
         inv.original_invoice_date = "2024-12-30";
       },
       PROFILE_EN16931,  // 384 between Spanish parties is no Peppol type code
       {{"string(//cbc:InvoiceTypeCode)", "384"},
        {"string(//cac:BillingReference/cac:InvoiceDocumentReference/cbc:ID)", "F2024-0099"},
        {"string(//cac:BillingReference//cbc:IssueDate)", "2024-12-30"}}},
      {"rectificative without date",
       [](models::Invoice& inv) {
         inv.invoice_type = "R2";
         // With no date the whole reference is left out and not written half filled. The type code
         // stays 384, so the document is still marked as a correction.
         inv.original_invoice_number = "0099";
       },
       PROFILE_EN16931,
       {{"string(//cbc:InvoiceTypeCode)", "384"}, {"count(//cac:BillingReference)", "0"}}},
      {"replacement of two simplified invoices",
       [](models::Invoice& inv) {
         inv.invoice_type = "F3";
         // Each replaced invoice gets its own BillingReference in the given order. Unlike a
         // rectificative, the type code remains 380.
         inv.replaced_invoices = {{"T-1", "2025-02-01"}, {"T-2", "2025-02-02"}};
       },
       PROFILE_PEPPOL,
       {{"string(//cbc:InvoiceTypeCode)", "380"},
        {"count(//cac:BillingReference)", "2"},
        {"string(//cac:BillingReference[2]//cbc:ID)", "T-2"}}},
      {"consumer without customer data",
       [](models::Invoice& inv) {
         inv.invoice_type = "F2";
         inv.recipient = models::Recipient();
         // A name of blanks counts as no name, so the generic consumer name is used. The address
         // shrinks to the country alone, and with no buyer endpoint the document cannot be Peppol.
         inv.recipient.name = "   ";
       },
       PROFILE_EN16931,
       {{"string(//cac:AccountingCustomerParty//cac:PartyName/cbc:Name)", "Consumidor final"},
        {"string(//cac:AccountingCustomerParty//cac:PartyLegalEntity/cbc:RegistrationName)",
         "Consumidor final"},
        {"count(//cac:AccountingCustomerParty//cac:PostalAddress/*)", "1"},
        {"string(//cac:AccountingCustomerParty//cbc:IdentificationCode)", "ES"},
        {"count(//cac:AccountingCustomerParty//cbc:EndpointID)", "0"},
        {"count(//cac:AccountingCustomerParty//cac:PartyTaxScheme)", "0"}}},
      {"German parties",
       [&](models::Invoice& inv) {
         german_issuer(inv);
         inv.invoice_type = "R1";
         models::RecipientFields fields;
         fields.name = "Käufer AG";
         // Lower case and blanks are cleaned to DE987654321, and the e-mail address is trimmed
         // too. Code 384 would be allowed between German parties; it is the e-mail endpoint that
         // keeps this one below Peppol.
         fields.nif = "de 987 654 321";
         fields.id_type = "02";
         fields.country_code = "DEU";
         fields.email = " einkauf@kaeufer.de ";
         inv.recipient = models::Recipient(fields);
       },
       PROFILE_EN16931,
       {{"string(//cac:AccountingSupplierParty//cac:PartyTaxScheme/cbc:CompanyID)", "DE123456789"},
        {"string(//cac:AccountingSupplierParty//cac:PartyLegalEntity/cbc:CompanyID)",
         "12/345/67890"},
        {"string(//cac:AccountingCustomerParty//cac:PartyTaxScheme/cbc:CompanyID)", "DE987654321"},
        {"string(//cac:AccountingCustomerParty//cbc:EndpointID)", "einkauf@kaeufer.de"},
        {"string(//cbc:InvoiceTypeCode)", "384"}}},
      {"British issuer in pounds",
       [](models::Invoice& inv) {
         inv.issuer.name = "Example Ltd";
         inv.issuer.nif = "123 4567 89";
         inv.issuer.secondary_id = "01234567";
         inv.issuer.country_code = "GBR";
         inv.issuer.email = "accounts@example.co.uk";
         inv.recipient.country_code = "GBR";
         inv.recipient.id_type = "02";
         inv.recipient.nif = "GB987654321";
         // 2 x 50.5 = 101.00, and 20 % on top makes 121.20. The currency follows from the issuer's
         // country: the count of 9 amounts proves that the check for foreign currencies did not
         // pass on an empty set.
         inv.items = {line(2, 50.5, 20)};
       },
       PROFILE_EN16931,
       {{"string(//cbc:DocumentCurrencyCode)", "GBP"},
        {"count(//*[@currencyID and @currencyID != 'GBP'])", "0"},
        {"count(//*[@currencyID])", "9"},
        {"string(//cbc:PayableAmount)", "121.20"},
        {"string(//cac:AccountingSupplierParty//cac:PartyTaxScheme/cbc:CompanyID)",
         "GB123456789"}}},
      {"American issuer has no VAT identifier",
       [](models::Invoice& inv) {
         inv.issuer.name = "Example Inc";
         // The blanks around the number are trimmed but its hyphen stays; it is written as the
         // legal identifier only.
         inv.issuer.nif = "  12-3456789 ";
         inv.issuer.country_code = "USA";
       },
       PROFILE_UBL21,  // standard-rated lines need the seller's VAT identifier
       {{"count(//cac:AccountingSupplierParty//cac:PartyTaxScheme)", "0"},
        {"string(//cac:AccountingSupplierParty//cac:PartyLegalEntity/cbc:CompanyID)", "12-3456789"},
        {"string(//cac:AccountingSupplierParty//cbc:EndpointID/@schemeID)", "EM"}},
       "BR-S-02"},
      {"French issuer to a Greek buyer",
       [](models::Invoice& inv) {
         inv.issuer.nif = "123 456 789 01";
         inv.issuer.country_code = "FRA";
         models::RecipientFields fields;
         fields.name = "Πελάτης ΑΕ";
         fields.nif = "123 456 789";
         fields.id_type = "02";
         // The same country appears in two forms: EL before the VAT number, GR in the address. The
         // buyer has no e-mail and so no endpoint, which rules out Peppol.
         fields.id_country = "GRC";
         fields.country_code = "GRC";
         inv.recipient = models::Recipient(fields);
       },
       PROFILE_EN16931,
       {{"string(//cac:AccountingSupplierParty//cac:PartyTaxScheme/cbc:CompanyID)",
         "FR12345678901"},
        {"string(//cac:AccountingSupplierParty//cbc:EndpointID/@schemeID)", "EM"},
        {"string(//cac:AccountingCustomerParty//cac:PartyTaxScheme/cbc:CompanyID)", "EL123456789"},
        {"string(//cac:AccountingCustomerParty//cbc:IdentificationCode)", "GR"},
        {"count(//cac:AccountingCustomerParty//cbc:EndpointID)", "0"}}},
      {"direct debit without mandate",
       [](models::Invoice& inv) { inv.payment_type = "04"; },
       PROFILE_EN16931,
       {{"string(//cbc:PaymentMeansCode)", "59"}, {"count(//cac:PaymentMandate)", "0"}}},
      {"direct debit with mandate",
       [](models::Invoice& inv) {
         // The document carries mandate_ref, not the internal mandate_id. The IBAN is the seller's
         // and is left out, since a debit draws on the buyer's account. Without a mandate, in the
         // case above, the code is still 59 but the level falls to EN 16931.
         inv.payment_type = "04";
         inv.banking.iban = "ES91 2100 0418 4502 0005 1332";
         inv.pay_debit = {{"mandate_id", "mandate_1"},
                          {"last4", "1332"},
                          {"mandate_ref", "MANDATE-7"},
                          {"amount", 121.0}};
       },
       PROFILE_PEPPOL,
       {{"string(//cac:PaymentMandate/cbc:ID)", "MANDATE-7"},
        {"count(//cac:PayeeFinancialAccount)", "0"}}},
      {"transfer with IBAN and BIC",
       [](models::Invoice& inv) {
         // With no payment type, the presence of an IBAN decides for a transfer, code 58. The
         // blanks in the IBAN and after the BIC are removed.
         inv.payment_type = "";
         inv.banking.iban = "ES91 2100 0418 4502 0005 1332";
         inv.banking.swift = "CAIXESBBXXX ";
       },
       PROFILE_PEPPOL,
       {{"string(//cbc:PaymentMeansCode)", "58"},
        {"string(//cac:PayeeFinancialAccount/cbc:ID)", "ES9121000418450200051332"},
        {"string(//cac:FinancialInstitutionBranch/cbc:ID)", "CAIXESBBXXX"}}},
      {"cash with bank details",
       [](models::Invoice& inv) {
         // The payment type outranks the bank details: paid in cash, code 10, the IBAN is not
         // shown.
         inv.payment_type = "02";
         inv.banking.iban = "ES9121000418450200051332";
       },
       PROFILE_PEPPOL,
       {{"string(//cbc:PaymentMeansCode)", "10"}, {"count(//cac:PayeeFinancialAccount)", "0"}}},
      {"prepaid deposit, discount and a return line",
       [](models::Invoice& inv) {
         // Net amounts are 0.90 + 200.00 - 9.00 = 191.90; VAT of 40.299 rounds to 40.30, the total
         // is 232.20, and less the 100 deposit 132.20 is due. The return line keeps a positive
         // price, with quantity -1 and an allowance of -1.00.
         inv.items = {line(3, 0.335, 21, "S1", 10), line(1, 200), line(1, -10, 21, "S1", 10)};
         inv.prepaid_amount = 100;
         inv.description = "  Pedido 42\n";
       },
       PROFILE_PEPPOL,
       {{"string(//cbc:Note)", "Pedido 42"},
        {"string(//cac:InvoiceLine[1]/cac:AllowanceCharge/cbc:Amount)", "0.11"},
        {"string(//cac:InvoiceLine[1]/cac:AllowanceCharge/cbc:BaseAmount)", "1.01"},
        {"string(//cac:InvoiceLine[1]/cac:AllowanceCharge/cbc:MultiplierFactorNumeric)", "10"},
        {"string(//cac:InvoiceLine[1]/cac:Price/cbc:PriceAmount)", "0.335"},
        {"count(//cac:InvoiceLine[2]/cac:AllowanceCharge)", "0"},
        {"string(//cac:InvoiceLine[3]/cbc:InvoicedQuantity)", "-1"},
        {"string(//cac:InvoiceLine[3]/cac:AllowanceCharge/cbc:Amount)", "-1.00"},
        {"string(//cbc:LineExtensionAmount[parent::cac:LegalMonetaryTotal])", "191.90"},
        {"string(//cbc:PrepaidAmount)", "100.00"},
        {"string(//cbc:PayableAmount)", "132.20"}}},
      {"seller keyed without tax ID",
       [](models::Invoice& inv) { inv.issuer.nif = "~ABCD1234"; },
       PROFILE_UBL21,  // neither VAT nor legal identifier: BR-S-02, BR-CO-26
       {{"count(//cac:AccountingSupplierParty//cbc:CompanyID)", "0"},
        {"count(//cac:AccountingSupplierParty//cbc:EndpointID[@schemeID='9920'])", "0"}},
       "BR-CO-26"},
      {"no invoice number",
       [](models::Invoice& inv) {
         // The refusal rules do not cover a missing number: the document is still built, with an
         // empty ID, and only its level drops.
         inv.invoice_series = "";
         inv.invoice_number = "";
       },
       PROFILE_UBL21,  // BR-02
       {{"string(/inv:Invoice/cbc:ID)", ""}},
       "BR-02"},
      {"positive amount due without due date",
       [](models::Invoice& inv) { inv.due_date.reset(); },
       PROFILE_UBL21,  // BR-CO-25, a rule of the standard these artefacts leave to Peppol's
       {{"count(//cbc:DueDate)", "0"}}},
      {"credit without due date",
       [](models::Invoice& inv) {
         inv.due_date.reset();
         // -100 with 21 % VAT is -121.00. A due date is only required when the amount due is
         // positive, so this one keeps the Peppol level without it.
         inv.items = {line(-1, 100)};
       },
       PROFILE_PEPPOL,
       {{"string(//cbc:PayableAmount)", "-121.00"}}},
  };
}

class UblDocumentTest : public qv::testing::IsolatedTest {};

TEST_F(UblDocumentTest, InvoiceTableBySchemaRulesAndLevel) {
  const fs::path folder = root() / "documents";
  fs::create_directories(folder);
  std::vector<fs::path> files;
  // Both maps hold pointers into the cases vector, which therefore must not change while they are
  // in use.
  std::map<std::string, const DocumentCase*> claimed, held_below;  // by file name
  const std::vector<DocumentCase> cases = document_cases();
  int index = 0;
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    models::Invoice invoice = base_invoice();
    c.change(invoice);
    const UblDocument document = build_ubl(invoice);
    EXPECT_EQ(document.profile, c.profile);
    EXPECT_TRUE(document.xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    // Parsed once and queried for each expectation; a count or a string() comes back as text,
    // which is why the table compares strings.
    const UblXml xml(document.xml);
    for (const auto& [expression, value] : c.expect) {
      EXPECT_EQ(xml.eval(expression), value) << expression;
    }
    EXPECT_EQ(xml.eval("count(//cac:PaymentMeans)"), "1");
    // The payment refers to the invoice by its own number, even when that number is empty.
    EXPECT_EQ(xml.eval("string(//cac:PaymentMeans/cbc:PaymentID)"),
              xml.eval("string(/inv:Invoice/cbc:ID)"));
    // Peppol's own rules, which the EN 16931 artefacts do not hold.
    if (document.profile == PROFILE_PEPPOL) {
      // Each endpoint must use scheme 9920 and there must be exactly two, seller and buyer; the
      // first check alone would also pass with none.
      EXPECT_EQ(xml.eval("count(//cbc:EndpointID[@schemeID != '9920'])"), "0");
      EXPECT_EQ(xml.eval("count(//cbc:EndpointID)"), "2");
      if (xml.eval("string(//cbc:InvoiceTypeCode)") == "384") {
        // Code 384 is only acceptable here when every country in the document is DE, so the query
        // counts the others.
        EXPECT_EQ(xml.eval("count(//cac:Country/cbc:IdentificationCode[. != 'DE'])"), "0");
      }
    }
    const std::string name = "doc" + std::to_string(++index) + ".xml";
    qv::testing::write_file(folder / name, document.xml);
    files.push_back(folder / name);
    // Both levels above plain UBL include the EN 16931 rules, so either one puts the file among
    // those that must pass them.
    if (document.profile != PROFILE_UBL21) claimed[name] = &c;
    if (!c.broken_rule.empty()) held_below[name] = &c;
  }
  // Validated together after the loop, so the external tool starts once and not once per document.
  // Plain UBL documents must pass the schema as well.
  const auto schema = validate_schema(files);
  EXPECT_EQ(schema.status, 0) << schema.output;

  // A level is claimed only where its rules hold, and the mended cases show why they are not.
  const auto rules = en16931_fatal(folder, root() / "reports");
  // A file without a report would otherwise drop out of the loop below unnoticed.
  ASSERT_EQ(rules.size(), files.size());
  for (const auto& [name, fatal] : rules) {
    const std::string ids = nlohmann::json(std::vector(fatal.begin(), fatal.end())).dump();
    if (claimed.contains(name)) {
      EXPECT_TRUE(fatal.empty()) << claimed[name]->name << ": " << ids;
    }
    // The counter-check: the named rule must really fail, or the document was held at a lower
    // level without need. Cases with no broken_rule are checked only by schema and profile.
    if (held_below.contains(name)) {
      EXPECT_TRUE(fatal.contains(held_below[name]->broken_rule))
          << held_below[name]->name << ": " << ids;
    }
  }
}

TEST_F(UblDocumentTest, ItemNamesAndOptionalHeaderElements) {
  models::Invoice invoice = base_invoice();
  invoice.items = {line(1, 1), line(1, 1), line(1, 1)};
  // A blank description still needs a name in the document, so it becomes a dash.
  invoice.items[0].description = " \n \t ";
  // Only the first line of a description becomes the name, and the carriage return before the
  // break must go with it.
  invoice.items[1].description = "Primera línea\r\nsegunda";
  // Names are cut at 200 characters; these 250 show that it happens without an error.
  invoice.items[2].description = std::string(250, 'x');
  invoice.description = "   ";
  // The second argument replaces the buyer reference that otherwise falls back to the invoice
  // number, and it is trimmed. A blank invoice description produces no Note at all.
  const UblXml xml(build_ubl(invoice, "  04011000-12345-39 ").xml);
  EXPECT_EQ(xml.eval("string(//cac:InvoiceLine[1]//cbc:Name)"), "-");
  EXPECT_EQ(xml.eval("string(//cac:InvoiceLine[2]//cbc:Name)"), "Primera línea");
  EXPECT_EQ(xml.eval("string-length(//cac:InvoiceLine[3]//cbc:Name)"), "200");
  EXPECT_EQ(xml.eval("count(//cbc:Note)"), "0");
  EXPECT_EQ(xml.eval("string(//cbc:BuyerReference)"), "04011000-12345-39");
}

TEST_F(UblDocumentTest, RefusalsAndFaults) {
  struct Case {
    const char* name;
    std::function<void(models::Invoice&)> change;
    std::string message;  // empty: a fault, not UblError
  };
  const Case cases[] = {
      {"no lines and no issuer",
       [](models::Invoice& inv) {
         // Two faults at once fix the order of the checks: the missing lines are reported before
         // the missing issuer.
         inv.items.clear();
         inv.issuer = models::Issuer();
       },
       "The invoice has no lines"},
      {"issuer without tax ID", [](models::Invoice& inv) { inv.issuer.nif = ""; },
       "The invoice has no issuer"},
      {"issuer without name", [](models::Invoice& inv) { inv.issuer.name = ""; },
       "The invoice has no issuer"},
      {"price not a number", [](models::Invoice& inv) { inv.items[0].unit_price = std::nan(""); },
       ""},
      {"control character in a description",
       [](models::Invoice& inv) {
         // XML 1.0 cannot hold this control character, not even escaped, so the build has to fail.
         // It counts as a fault of the data and not as a UblError.
         inv.items[0].description =
             "a\x01"
             "b";
       },
       ""},
  };
  models::Issuer british;
  british.country_code = "GBR";
  // An outer British locale is active while invoices with a Spanish issuer are built. The returned
  // guard must stay in a variable, because the locale ends with it.
  auto outer = doc_locale::using_(british);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models::Invoice invoice = base_invoice();
    c.change(invoice);
    try {
      build_ubl(invoice);
      ADD_FAILURE() << "built";
    } catch (const UblError& error) {
      // Compared whole, so a fault case that throws UblError fails here against its empty message.
      EXPECT_EQ(error.what(), c.message);
    } catch (const std::exception& error) {
      // The reverse check: any other exception is accepted only when the case expects no message.
      EXPECT_EQ(c.message, "") << error.what();
    }
    // Runs after a throw, so it proves that the locale is restored while the stack unwinds and not
    // only on a normal return.
    EXPECT_EQ(doc_locale::current().currency, "GBP");  // the caller's locale is back
  }
}

TEST_F(UblDocumentTest, BuildsOnTwoThreadsKeepTheirOwnCurrency) {
  models::Invoice british = base_invoice();
  british.issuer.country_code = "GBR";
  models::Invoice spanish = base_invoice();
  models::Invoice american = base_invoice();
  american.issuer.country_code = "USA";
  // An explicit currency is trimmed and upper-cased before use.
  american.issuer.currency = " usd ";
  int wrong = 0;  // guarded by being written only by thread a, then read after the join
  int wrong_b = 0;
  std::string usd;
  {
    // Both threads are joined when the inner block closes, before the counters are read; without
    // that block the checks below would race with the threads. Repeating the build 50 times gives
    // the two a chance to overlap, so a locale shared between threads would show up as a wrong
    // currency.
    std::jthread a([&] {
      for (int i = 0; i < 50; ++i) {
        if (UblXml(build_ubl(british).xml).eval("string(//@currencyID)") != "GBP") ++wrong;
      }
    });
    std::jthread b([&] {
      for (int i = 0; i < 50; ++i) {
        // wrong_b belongs to this thread alone, so neither counter needs a lock.
        if (UblXml(build_ubl(spanish).xml).eval("string(//@currencyID)") != "EUR") ++wrong_b;
      }
    });
    // Built on the main thread while the other two are still likely to run, which adds a third
    // currency.
    usd = UblXml(build_ubl(american).xml).eval("string(//cbc:DocumentCurrencyCode)");
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(wrong_b, 0);
  EXPECT_EQ(usd, "USD");
  // After the American build the main thread is back on its default, so USD did not leak out of
  // the call.
  EXPECT_EQ(currency(), "EUR");
}

}  // namespace
}  // namespace qv::services::ubl_service
