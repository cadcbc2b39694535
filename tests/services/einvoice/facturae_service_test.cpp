/*
 * Builds small invoices as JSON, turns them into a models::Invoice and checks the XML text that
 * FacturaeXMLService writes from them. Each test changes a shared default through invoice(),
 * passes the result to generate() and looks for exact fragments; the documents with public
 * centres, surcharges and a foreign person are also validated against the schema. The refusal
 * tests go the other way and expect std::invalid_argument with the field's name in its message.
 * Fragments that include line breaks and indentation also pin the layout, so a change of nesting
 * depth fails them.
 */
#include "services/einvoice/facturae_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "support/test_env.h"
#include "support/xml_checks.h"

namespace qv::services {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string SCHEMA = qv::testing::reference_dir() + "/facturae/Facturaev3_2_2.xsd";

json party(const std::string& nif, const std::string& name) {
  return {{"nif", nif},
          {"name", name},
          {"address", "Calle Mayor 1"},
          {"postal_code", "28013"},
          {"town", "Madrid"},
          {"province", "Madrid"},
          {"country_code", "ESP"}};
}

json item(double quantity, double price, double vat, double discount = 0, double recargo = 0) {
  return {{"description", "Servicio"}, {"quantity", quantity}, {"unit_price", price},
          {"vat_rate", vat},           {"discount", discount}, {"recargo_rate", recargo}};
}

// The changes are applied as a JSON merge patch: objects merge key by key, null deletes a key, and
// an array replaces the old one whole. Passing "items" therefore drops the default line instead of
// adding to it.
models::Invoice invoice(json changes = json::object()) {
  json data = {{"invoice_number", "0007"},
               {"invoice_series", "A"},
               {"issue_date", "2026-03-01T10:30:00"},
               {"issuer", party("B12345678", "Empresa, S.L.")},
               {"recipient", party("P2807900B", "Ayuntamiento de Madrid")},
               {"items", json::array({item(2, 12.5, 21, 10)})}};
  data.merge_patch(changes);
  return models::Invoice::from_dict(data);
}

// What xmllint says of the document against the published schema: empty when valid.
std::string schema_errors(const std::string& xml) {
  return qv::testing::schema_errors(xml, SCHEMA);
}

std::string generate(const models::Invoice& inv) {
  return FacturaeXMLService().generate_facturae_xml(inv);
}

TEST(Facturae, PublicBuyerDocumentIsValidAndLaidOut) {
  const std::string xml = generate(invoice(
      {{"facturae_data",
        {{"shipping_channel", "public"},
         {"oficina_contable", "L01280796"},
         {"organo_gestor", "L01280796"},
         {"unidad_tramitadora", ""}}},
       {"items", json::array({item(2, 12.5, 21, 10), item(1, 10, 10), item(1, 0.5, 21)})}}));
  EXPECT_EQ(schema_errors(xml), "");
  // rfind from position 0 can only match at the start, so this is a starts-with check and 0 is the
  // one passing result.
  EXPECT_EQ(xml.rfind("<?xml version='1.0' encoding='utf-8'?>\n<fe:Facturae xmlns:fe=\"" +
                          std::string(FACTURAE_NS) + "\">\n  <FileHeader>\n",
                      0),
            0u);
  // The closing tag and the newline before it are 15 characters; nothing may follow them, not even
  // a final newline.
  EXPECT_EQ(xml.substr(xml.size() - 15), "\n</fe:Facturae>");
  // The first line gives most of the amounts: 2 x 12.50 = 25.00, less 10 % (2.50) is 22.50, and
  // its tax of 4.725 is written 4.72. The blank unidad_tramitadora still gets its centre, with an
  // empty CentreCode.
  for (const char* expected :
       {"<BatchIdentifier>B12345678A-0007</BatchIdentifier>", "<CentreCode>L01280796</CentreCode>",
        "<CentreCode/>", "<CentreDescription>Unidad Tramitadora</CentreDescription>",
        "<CorporateName>Empresa, S.L.</CorporateName>", "<Quantity>2.00</Quantity>",
        "<UnitPriceWithoutTax>12.500000</UnitPriceWithoutTax>", "<TotalCost>25.00</TotalCost>",
        "<DiscountRate>10.0000</DiscountRate>", "<DiscountAmount>2.50</DiscountAmount>",
        "<GrossAmount>22.50</GrossAmount>", "<TotalAmount>4.72</TotalAmount>",
        "<IssueDate>2026-03-01</IssueDate>", "<TotalTaxesWithheld>0.00</TotalTaxesWithheld>"}) {
    EXPECT_THAT(xml, HasSubstr(expected));
  }
  // Rates ascending, each with the unrounded sums of its own lines.
  const auto ten = xml.find("<TaxRate>10.00</TaxRate>");
  const auto twenty_one = xml.find("<TaxRate>21.00</TaxRate>");
  // The lines come in as 21, 10, 21, so output in input order would put 21 first and fail here.
  EXPECT_LT(ten, twenty_one);
  // Base of the 21 % group: 22.50 from the first line plus 0.50 from the third.
  EXPECT_THAT(xml, HasSubstr("<TaxableBase>\n            <TotalAmount>23.00</TotalAmount>"));
  size_t centres = 0;
  // Each search starts one character past the last hit, otherwise it would find the same element
  // for ever.
  for (size_t at = xml.find("<AdministrativeCentre>"); at != std::string::npos;
       at = xml.find("<AdministrativeCentre>", at + 1)) {
    ++centres;
  }
  EXPECT_EQ(centres, 3u);
}

TEST(Facturae, WithholdingAndSurchargeKeepTheTotalsAddingUp) {
  const std::string xml = generate(
      invoice({{"irpf_rate", 15},
               {"items", json::array({item(1, 100, 21, 0, 5.2), item(1, 50, 10, 0, 1.4)})}}));
  EXPECT_EQ(schema_errors(xml), "");
  // EquivalenceSurcharge holds the rate and not the amount: the second line shows 1.40 although
  // 1.4 % of 50 is 0.70. The amounts, 5.20 + 0.70, appear only inside the tax total of 31.90.
  for (const char* expected :
       {"<TaxTypeCode>04</TaxTypeCode>", "<EquivalenceSurcharge>5.20</EquivalenceSurcharge>",
        "<EquivalenceSurcharge>1.40</EquivalenceSurcharge>",
        "<TotalTaxOutputs>31.90</TotalTaxOutputs>",
        "<TotalTaxesWithheld>22.50</TotalTaxesWithheld>", "<InvoiceTotal>159.40</InvoiceTotal>"}) {
    EXPECT_THAT(xml, HasSubstr(expected));  // 150 + 26 VAT + 5.9 surcharge - 22.5
  }
  // Without irpf_rate the detail block is left out, while TotalTaxesWithheld is still written as
  // 0.00. The opening bracket in the pattern keeps it from matching that total.
  EXPECT_THAT(generate(invoice()), Not(HasSubstr("<TaxesWithheld>")));
}

TEST(Facturae, AmountsRoundFromTheExactBinaryValue) {
  struct Case {
    double price;
    std::string total;
  };
  // As a double 100.005 lies just below the half cent and goes down, 10.005 lies just above it and
  // goes up. 0.125 is exact, a true tie, and goes to the even digit: 0.12. With a VAT rate of 0
  // the total is the price alone.
  for (const Case& c : {Case{100.005, "100.00"}, Case{10.005, "10.01"}, Case{0.125, "0.12"}}) {
    const std::string xml = generate(invoice({{"items", json::array({item(1, c.price, 0)})}}));
    EXPECT_THAT(xml, HasSubstr("<TotalInvoicesAmount>\n        <TotalAmount>" + c.total))
        << c.price;
  }
}

TEST(Facturae, PartiesAndPersonTypes) {
  struct Case {
    std::string nif, stored, expected;
  };
  // The identifier is trimmed and upper-cased before its form is judged. A stored type wins over
  // the form, as the last case shows, and an empty identifier counts as a natural person.
  const Case cases[] = {{" b12345678 ", "", "J"},
                        {"12345678Z", "", "F"},
                        {"X1234567L", "", "F"},
                        {"", "", "F"},
                        {"B12345678", "F", "F"}};
  for (const Case& c : cases) {
    EXPECT_EQ(FacturaeXMLService::detect_person_type(c.nif, c.stored), c.expected) << c.nif;
  }
  // A one-word name fills both Name and FirstSurname. The address keeps the AddressInSpain element
  // even with country FRA, and an empty series also drops the dash from the batch identifier:
  // B12345678 + 0007 instead of B12345678A-0007.
  json person = party("12345678Z", "Ana");
  person["country_code"] = "FRA";
  const std::string xml = generate(invoice({{"recipient", person}, {"invoice_series", ""}}));
  EXPECT_EQ(schema_errors(xml), "");
  EXPECT_THAT(xml, HasSubstr("<Individual>\n        <Name>Ana</Name>\n        "
                             "<FirstSurname>Ana</FirstSurname>\n        <AddressInSpain>"));
  EXPECT_THAT(xml, HasSubstr("<CountryCode>FRA</CountryCode>"));
  EXPECT_THAT(xml, HasSubstr("<InvoiceSeriesCode/>"));
  EXPECT_THAT(xml, HasSubstr("<BatchIdentifier>B123456780007</BatchIdentifier>"));
  EXPECT_THAT(xml, Not(HasSubstr("AdministrativeCentres")));
}

TEST(Facturae, RefusalsNameTheField) {
  json no_province = party("B12345678", "E");
  no_province["province"] = nullptr;  // removed by the merge patch
  json no_town = party("P2807900B", "A");
  // The town is absent and the postal code empty: both count as missing, and the message lists the
  // gaps of both parties at once, issuer first.
  no_town["town"] = nullptr;
  no_town["postal_code"] = "";
  json short_code = party("P2807900B", "A");
  short_code["postal_code"] = "2801";
  json long_name = party("B12345678", std::string(81, 'x'));
  json gb = party("B12345678", "E");
  gb["country_code"] = "GBR";
  json bad_text = item(1, 1, 21);
  // The literal is split because a hex escape takes in every hex digit after it: written in one
  // piece, \x01b would be a single character.
  bad_text["description"] =
      "a\x01"
      "b";
  struct Case {
    json changes;
    std::string message;
  };
  const Case cases[] = {
      {{{"issuer", no_province}, {"recipient", no_town}},
       "Missing required FacturaE fields: issuer.province, recipient.postal_code, recipient.town"},
      {{{"recipient", short_code}}, "recipient.postal_code"},
      {{{"issuer", long_name}}, "issuer.name: longer than 80 characters"},
      {{{"issuer", gb}}, "issuer.currency"},
      {{{"items", json::array()}}, "items: the invoice has no lines"},
      {{{"items", json::array({bad_text})}}, "items[0].description"},
  };
  for (const Case& c : cases) {
    // Only std::invalid_argument is caught, so an exception of another type escapes and fails the
    // test as well.
    try {
      generate(invoice(c.changes));
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(Facturae, AmountsThatAreNotFiniteAreRefusedNamingTheField) {
  const struct {
    void (*spoil)(models::InvoiceItem& line);
    const char* field;
  } cases[] = {
      {[](models::InvoiceItem& line) {
         line.unit_price = std::numeric_limits<double>::quiet_NaN();
       },
       "items[1].unit_price: not a finite amount"},
      {[](models::InvoiceItem& line) {
         line.unit_price = -std::numeric_limits<double>::infinity();
       },
       "items[1].unit_price: not a finite amount"},
      {[](models::InvoiceItem& line) { line.vat_rate = std::numeric_limits<double>::infinity(); },
       "items[1].vat_rate: not a finite amount"},
      // Each factor is finite; their product is not.
      {[](models::InvoiceItem& line) {
         // 1e308 is close to the largest double, so the product overflows to infinity. The message
         // names the computed TotalCost, since neither input is wrong by itself.
         line.quantity = 1e308;
         line.unit_price = 1e308;
       },
       "items[1].TotalCost: not a finite amount"},
  };
  for (const auto& c : cases) {
    models::Invoice inv = invoice({{"items", json::array({item(1, 10, 21), item(2, 5, 10)})}});
    // The value is set on the finished model, so the check under test is the generator's and not
    // one in from_dict. Only the second line is spoiled, which makes the index in the message
    // meaningful.
    c.spoil(inv.items[1]);
    try {
      const std::string xml = generate(inv);
      ADD_FAILURE() << "written: " << xml.substr(0, 200);
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.field));
      EXPECT_THAT(e.what(), HasSubstr("Invalid FacturaE field"));
    }
  }
}

}  // namespace
}  // namespace qv::services
