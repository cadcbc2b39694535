/*
 * Pins the wording a document prints for tax ids, the tax name and the legal mentions, by issuer
 * country and document language. Small builders make an issuer or an invoice with just the fields
 * under test, and tables pair them with the exact text expected. A case first opens a locale scope
 * with using_ and keeps it in a local variable, because the label functions read the country from
 * the scope in force. Calling them before the scope opens, or after it closes, would check Spanish
 * labels instead.
 */
#include "services/doc_locale/doc_locale_labels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "models/invoice.h"
#include "models/issuer.h"
#include "services/doc_locale/doc_locale.h"

namespace qv::services::doc_locale {
namespace {

using Strings = std::vector<std::string>;

// Registration defaults to true, so a case about an unregistered business has to pass false
// explicitly. The ids go in untouched, which lets a case feed in the "~" values that must not
// reach the page.
models::Issuer issuer_of(std::string country, std::string nif = "", std::string secondary = "",
                         bool registered = true) {
  models::Issuer issuer;
  issuer.country_code = std::move(country);
  issuer.nif = std::move(nif);
  issuer.secondary_id = std::move(secondary);
  issuer.vat_registered = registered;
  return issuer;
}

// Makes one item per code, in the given order and with repeats kept, so order and de-duplication
// in the result can be put down to country_mentions. Quantities and prices stay at their defaults
// because the mentions depend on the codes, not on amounts.
models::Invoice invoice_with_codes(const Strings& codes) {
  models::Invoice invoice;
  for (const std::string& code : codes) {
    models::InvoiceItem item;
    item.description = "line";
    item.operation_type = code;
    invoice.items.push_back(item);
  }
  return invoice;
}

// An id whose first non-blank character is "~" is a placeholder and is shown as nothing. Trimming
// serves that check alone: "  ~1A2B3C4D " is recognised despite its spaces, while "B12345678 "
// comes back with its trailing space.
TEST(DocLocaleLabels, ShownId) {
  EXPECT_EQ(shown_id(""), "");
  EXPECT_EQ(shown_id("  ~1A2B3C4D "), "");
  EXPECT_EQ(shown_id("~"), "");
  EXPECT_EQ(shown_id("B12345678 "), "B12345678 ");  // unchanged, space included
  EXPECT_EQ(shown_id("de123"), "de123");
}

TEST(DocLocaleLabels, IssuerIdLines) {
  // A German or British issuer can print two ids joined by " · ". For "DE123456789" with
  // "de123456789" the two match when case is ignored, so one is printed, in the spelling of the
  // nif. The label follows the shape of the id too: "12/345/67890" becomes a Steuernummer, but
  // "de123456789" in the same field becomes a USt-IdNr. A placeholder nif drops its whole part
  // outside Spain, whereas Spain keeps the bare label.
  const struct {
    models::Issuer issuer;
    const char* expected;
  } cases[] = {
      {issuer_of("ESP", "B12345678"), "NIF: B12345678"},
      {issuer_of("", "~1A2B3C4D"), "NIF: "},  // label and space stand alone
      {issuer_of("DEU", "12/345/67890", "DE123456789"),
       "Steuernummer: 12/345/67890 · USt-IdNr.: DE123456789"},
      {issuer_of("DEU", "DE123456789", "de123456789"), "USt-IdNr.: DE123456789"},
      {issuer_of("DEU", "de123456789"), "USt-IdNr.: de123456789"},
      {issuer_of("DEU", "", "DE123456789"), "USt-IdNr.: DE123456789"},
      {issuer_of("GBR", "GB123456789", "01234567"),
       "VAT Reg. No.: GB123456789 · Company No.: 01234567"},
      {issuer_of("GBR", "~1A2B3C4D", "01234567", false), "Company No.: 01234567"},
      {issuer_of("GBR", "01234567", "", false), "Company No.: 01234567"},
      {issuer_of("USA", "12-3456789"), "EIN: 12-3456789"},
      {issuer_of("USA", "12-3456789", "C-998"), "EIN: 12-3456789 · Company No.: C-998"},
      {issuer_of("USA", "~1A2B3C4D"), ""},
      {issuer_of("FRA", "FR12345678901"), "VAT ID: FR12345678901"},
      {issuer_of("ITA", "IT12345678901", "it12345678901"), "VAT ID: IT12345678901"},
  };
  for (const auto& c : cases) {
    // The scope has to be a named variable: an unnamed result would be destroyed at the end of the
    // statement, and the next line would run under the default locale.
    const auto scope = using_(c.issuer);
    EXPECT_EQ(issuer_ids(c.issuer), c.expected) << c.issuer.country_code << " " << c.issuer.nif;
  }
  {
    const auto scope = using_(issuer_of("ESP"));
    // The second argument replaces the Spanish label, colon included, and the function adds the
    // space after it. A null issuer on the next line still gives the label with nothing behind it.
    EXPECT_EQ(issuer_ids(issuer_of("ESP", "B12345678"), "CIF:"), "CIF: B12345678");
    EXPECT_EQ(issuer_ids(json(nullptr)), "NIF: ");
  }
  // JSON issuers take the same path as the model. A null secondary_id counts as absent, so no
  // separator or second label appears.
  const json german = json::parse(R"({"country_code": "DEU", "nif": "12/345/67890",
                                      "secondary_id": null})");
  const auto scope = using_(german);
  EXPECT_EQ(issuer_ids(german), "Steuernummer: 12/345/67890");
  // A nif that is a number instead of text is treated as no id, and the German scope then prints
  // an empty line rather than throwing.
  EXPECT_EQ(issuer_ids(json::parse(R"({"nif": 5})")), "");
  // The bare label carries no colon, unlike the label inside an id line. It takes no issuer and so
  // depends wholly on the open German scope.
  EXPECT_EQ(issuer_id_label(), "Steuernummer");
}

TEST(DocLocaleLabels, RecipientIdLines) {
  // The issuer's country decides whose rules apply, not the recipient's id: an Austrian-looking
  // "ATU12345678" is labelled by document language under a German issuer. A Spanish issuer keeps
  // "NIF:" even in English or German and prints it without an id. For other issuers a language
  // without its own text, such as "nl", falls back to the English "Tax ID".
  const struct {
    const char* country;
    const char* nif;
    const char* language;
    const char* expected;
  } cases[] = {
      {"ESP", "B12345678", "en", "NIF: B12345678"},
      {"ESP", "", "en", "NIF: "},
      {"ESP", "~7", "de", "NIF: "},
      {"DEU", "ATU12345678", "de", "Steuernummer: ATU12345678"},
      {"DEU", "ATU12345678", "en", "Tax ID: ATU12345678"},
      {"DEU", "ATU12345678", "es", "NIF: ATU12345678"},
      {"DEU", "ATU12345678", "ca", "NIF: ATU12345678"},
      {"DEU", "ATU12345678", "fr", "Identifiant fiscal: ATU12345678"},
      {"USA", "ATU12345678", "pt", "Identificador fiscal: ATU12345678"},
      {"GBR", "ATU12345678", "nl", "Tax ID: ATU12345678"},
      {"DEU", "~7", "de", ""},  // no dangling label
      {"DEU", "", "en", ""},
  };
  for (const auto& c : cases) {
    const auto scope = using_(issuer_of(c.country));
    EXPECT_EQ(recipient_ids(c.nif, "NIF:", c.language), c.expected)
        << c.country << " " << c.nif << " " << c.language;
  }
}

TEST(DocLocaleLabels, TaxLabelByCountryAndLanguage) {
  // The United States has its own set of sales-tax names; the other countries here share the VAT
  // names, chosen by language alone, so a British issuer writing Italian gets "IVA". An unknown
  // language falls back to English. Letter case is part of the expectation: "Sales tax" in
  // English, "Sales Tax" in German.
  const struct {
    const char* country;
    const char* language;
    const char* expected;
  } cases[] = {
      {"ESP", "es", "IVA"},
      {"ESP", "en", "VAT"},
      {"DEU", "de", "MwSt."},
      {"FRA", "fr", "TVA"},
      {"GBR", "it", "IVA"},
      {"GBR", "pt", "IVA"},
      {"GBR", "xx", "VAT"},
      {"USA", "es", "Impuesto sobre ventas"},
      {"USA", "en", "Sales tax"},
      {"USA", "ca", "Impost sobre vendes"},
      {"USA", "fr", "Taxe de vente"},
      {"USA", "de", "Sales Tax"},
      {"USA", "it", "Imposta sulle vendite"},
      {"USA", "pt", "Imposto sobre vendas"},
  };
  for (const auto& c : cases) {
    const auto scope = using_(issuer_of(c.country));
    EXPECT_EQ(tax_label(c.language), c.expected) << c.country << " " << c.language;
  }
}

TEST(DocLocaleLabels, MentionTableByCodeAndCountry) {
  // One line per case, English document; a German issuer's date-of-supply note follows.
  const struct {
    const char* code;
    const char* country;
    const char* expected;  // empty: no mention
  } cases[] = {
      {"S2", "DEU", "Reverse charge: the recipient owes the VAT (§ 13b UStG)"},
      {"S2", "GBR", "Reverse charge: customer to account for the VAT to HMRC"},
      {"S2", "USA", "Sale for resale (exemption certificate on file)"},
      {"S2", "FRA", "Reverse charge"},
      {"E2", "DEU", "VAT-exempt export (§ 4 Nr. 1a UStG)"},
      {"E2", "GBR", "Zero-rated export"},
      {"E2", "USA", "Exempt from sales tax"},
      {"E2", "ITA", "VAT-exempt supply"},
      {"E5", "DEU", "VAT-exempt intra-EU supply (§ 4 Nr. 1b UStG)"},
      {"E5", "GBR", "Exempt from VAT"},
      {"E5", "USA", "Exempt from sales tax"},
      {"E5", "FRA", "VAT-exempt supply"},
      {"E1", "DEU", "VAT-exempt supply (§ 4 UStG)"},
      {"E6", "GBR", "Exempt from VAT"},
      {"E3", "NLD", "VAT-exempt supply"},
      {"N1", "DEU", "Supply not taxable in Germany"},
      {"N2", "USA", "Not subject to sales tax"},
      {"N1", "FRA", "Supply not subject to VAT"},
      {"S1", "GBR", ""},
      {"s2", "GBR", ""},  // codes are compared exactly
      {"", "USA", ""},    // an empty code counts as S1
      {"X9", "USA", ""},
  };
  for (const auto& c : cases) {
    const auto scope = using_(issuer_of(c.country));
    const Strings mentions = country_mentions(invoice_with_codes({c.code}), "en");
    // No mention has to mean an empty list. Wrapping the empty text in a list would expect one
    // blank line and fail for codes such as S1.
    Strings expected = *c.expected ? Strings{c.expected} : Strings{};
    // The view makes this compare characters; comparing the two char pointers directly would
    // compare addresses. For N1 under DEU the expected list therefore has two entries, the mention
    // and then the date note.
    if (std::string_view(c.country) == "DEU") {
      expected.push_back("The date of supply is the invoice date.");
    }
    EXPECT_EQ(mentions, expected) << c.code << " " << c.country;
  }
}

TEST(DocLocaleLabels, CountryMentionsOrderNotesAndLanguages) {
  // Mentions follow the first appearance of their code and repeats collapse, so S1, S2, S2, E5
  // gives the S2 text, the E5 text and then the German date note. Collapsing works on the text,
  // not the code: E2 and E1 under FRA share one sentence and print it once. An unregistered German
  // issuer also gets the § 19 note before the date note, even with no items at all, while
  // unregistered British and French issuers get no extra note.
  const struct {
    models::Issuer issuer;
    Strings codes;
    const char* language;
    Strings expected;
  } cases[] = {
      {issuer_of("DEU"),
       {"S1", "S2", "S2", "E5"},
       "en",
       {"Reverse charge: the recipient owes the VAT (§ 13b UStG)",
        "VAT-exempt intra-EU supply (§ 4 Nr. 1b UStG)", "The date of supply is the invoice date."}},
      {issuer_of("DEU", "", "", false),
       {"S1"},
       "de",
       {"Gemäß § 19 UStG wird keine Umsatzsteuer berechnet.",
        "Das Leistungsdatum entspricht dem Rechnungsdatum."}},
      {issuer_of("DEU", "", "", false),
       {},
       "es",
       {"Conforme al § 19 UStG no se repercute el IVA.",
        "La fecha de la prestación coincide con la de la factura."}},
      {issuer_of("DEU"),
       {"N1"},
       "ca",
       {"Operació no imposable a Alemanya",
        "La data de la prestació coincideix amb la de la factura."}},
      {issuer_of("GBR", "", "", false), {"N1"}, "en", {"Outside the scope of UK VAT"}},
      {issuer_of("GBR"), {"S2"}, "pt", {"Autoliquidação: o cliente declara o IVA à HMRC"}},
      {issuer_of("USA"),
       {"S2", "E2"},
       "es",
       {"Venta para reventa (certificado de exención archivado)",
        "Exenta del impuesto sobre ventas"}},
      {issuer_of("USA"), {"E1"}, "xx", {"Exempt from sales tax"}},
      {issuer_of("FRA"), {"E2", "E1"}, "fr", {"Opération exonérée de TVA"}},
      {issuer_of("FRA", "", "", false), {"E1", "E1", "E1"}, "it", {"Operazione esente IVA"}},
      {issuer_of("ITA"), {"S1"}, "en", {}},
      // Outside Spain's own mentions, which the renderer prints: the generic texts.
      {issuer_of("ESP"), {"S2"}, "en", {"Reverse charge"}},
  };
  for (const auto& c : cases) {
    const auto scope = using_(c.issuer);
    // Comparing whole lists checks order and count as well as wording, so an extra or misplaced
    // note fails the case.
    EXPECT_EQ(country_mentions(invoice_with_codes(c.codes), c.language), c.expected)
        << c.issuer.country_code << " " << c.language;
  }
}

}  // namespace
}  // namespace qv::services::doc_locale
