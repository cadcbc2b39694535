/*
 * Checks the texts printed on documents in several languages and the data protection notice.
 * doc_text takes the Spanish, English and Catalan wordings from its caller and finds French,
 * German, Italian and Portuguese in doc_strings, whose key is the exact English text; without a
 * match the English is used. gdpr_notice picks a short line for simplified invoices and otherwise
 * fills a full notice from the issuer's fields. The tables are checked entry by entry, since a
 * misspelt key silently falls back to English.
 */
#include "config/doc_translations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/placeholders.h"
#include "models/invoice.h"
#include "models/record_rules.h"

namespace qv::config {
namespace {

TEST(DocText, LanguageRulesAndFallbacks) {
  struct Case {
    std::string_view language;
    std::string_view en;
    std::string_view expected;
  };
  const Case cases[] = {
      {"es", "INVOICE", "ES"},
      {"ca", "INVOICE", "CA"},
      {"en", "INVOICE", "INVOICE"},  // English even though the table has the row
      {"fr", "INVOICE", "FACTURE"},
      {"de", "INVOICE", "RECHNUNG"},
      {"pt", "Tax ID:", "NIF:"},
      {"fr", "Tax ID:", "NIF :"},
      {"it", "Thank you for your purchase!", "Grazie per il Suo acquisto!"},
      {"de", "Corrects invoice ", "Korrigiert die Rechnung "},
      {"de", "Corrects invoice", "Corrects invoice"},  // without the trailing space: no row
      {"fr", "Not a caption", "Not a caption"},
      {"FR", "INVOICE", "INVOICE"},  // compared exactly
      {" fr", "INVOICE", "INVOICE"},
      {"nl", "INVOICE", "INVOICE"},
      {"", "INVOICE", "INVOICE"},
      {"fr", "Signed record · Key {key} · Hash {hash}",
       "Enregistrement signé · Clé {key} · Empreinte {hash}"},  // no placeholder is filled
      {"de", "Subject to IRPF withholding of {rate}% per art. 101 Law 35/2006",
       "Unterliegt dem IRPF-Einbehalt von {rate}% gemäß Art. 101 Ley 35/2006"},
  };
  for (const Case& c : cases) {
    // Fixed markers stand for the Spanish and Catalan texts, so "ES" or "CA" in a result shows
    // that the caller's own argument came back.
    EXPECT_EQ(doc_text(c.language, "ES", c.en, "CA"), c.expected)
        << "'" << c.language << "' " << c.en;
  }
}

// The placeholders of a text, sorted.
std::vector<std::string> placeholders_of(std::string_view text) {
  std::vector<std::string> found;
  // Starting the next search one past the brace just found keeps the loop moving.
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    // An opening brace with no closing one after it ends the scan, as no later one can be closed
    // either.
    if (close == std::string_view::npos) break;
    // The + 1 takes in the closing brace: in "Key {key}" the braces are at 4 and 8, so 5
    // characters are copied, "{key}".
    found.emplace_back(text.substr(open, close - open + 1));
  }
  // Sorted because a translation may put its placeholders in another order; repeats are kept, so a
  // doubled placeholder still shows as a difference.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(DocStrings, FourColumnsOfCompleteRowsKeepingPlaceholdersAndTrailingSpaces) {
  const DocTranslations& docs = get_doc_translations();
  EXPECT_EQ(docs.lang_columns, (std::vector<std::string>{"fr", "de", "it", "pt"}));
  ASSERT_EQ(docs.doc_strings.languages().size(), 4u);
  // French serves as the reference: its keys are compared with the list below, and the other
  // columns with French.
  const StringTable& french = docs.doc_strings.at("fr");
  std::vector<std::string> keys;
  for (const auto& entry : french.entries()) keys.push_back(entry.key);
  // Callers pass these English texts exactly; a row spelt differently would print English.
  const std::vector<std::string> expected = {
      "Reverse charge (art. 84.One.2 Spanish VAT Act)",
      "VAT-exempt supply (art. 20 Spanish VAT Act)",
      "VAT-exempt export (art. 21 Spanish VAT Act)",
      "VAT-exempt supply (art. 22 Spanish VAT Act)",
      "VAT-exempt supply (arts. 23 and 24 Spanish VAT Act)",
      "VAT-exempt intra-EU supply (art. 25 Spanish VAT Act)",
      "VAT-exempt supply",
      "Supply not subject to VAT (art. 7 Spanish VAT Act)",
      "Supply not subject to Spanish VAT under the place-of-supply rules",
      "Signed record · Key {key} · Hash {hash}",
      "Equivalence surcharge",
      "Corrects invoice ",
      "Replaces simplified invoices ",
      "ISSUER",
      "Tax ID:",
      "Name:",
      "Address:",
      "Operation Date:",
      "Issue Date:",
      "RECIPIENT",
      "Description",
      "VAT",
      "Qty",
      "Unit Price",
      "Amount with discounts",
      "Disc.",
      "Net price",
      "Gross amount:",
      "Discounts:",
      "TAXES",
      "Taxable Base",
      "Tax Rate",
      "Tax Amount",
      "AMOUNTS",
      "Subtotal:",
      "VAT:",
      "IRPF Withholding:",
      "TOTAL:",
      "Subject to IRPF withholding of {rate}% per art. 101 Law 35/2006",
      "Payment method:",
      "Bank:",
      "SIMPLIFIED TICKET",
      "Date:",
      "No:",
      "Thank you for your purchase!",
      "INVOICE",
      "Your data will be treated confidentially and used only for the management of this invoice, "
      "in accordance with GDPR.",
      "CORRECTIVE INVOICE",
      "Bank",
      "Lines total",
      "INVOICE TOTAL",
      "Pay online",
      "Issue date",
      "Type",
      "DESCRIPTION",
      "QTY",
      "UNIT PRICE",
      "VAT %",
      "AMOUNT",
      "VAT RATE",
      "BASE",
      "Total VAT",
      "PAYMENT METHOD",
      "TYPE",
      "INVOICE No",
      "OPERATION DATE",
      "ISSUE DATE",
      "PRICE",
      "Gross amount",
      "Discounts",
      "Taxable base",
      "IRPF withholding",
      "Document",
      "Date",
      "Due date",
      "Customer tax ID",
      "Price",
      "Amount",
      "DUE",
      "Item",
      "Payment reference",
      "Amount due",
      "mandate",
      "The amount will be charged to your account",
      "DISC.",
      "NET",
      "Subject",
      "AEAT-verifiable system",
      "AEAT-verifiable",
      "Net unit",
      "IRPF Withholding",
      "Deposit received",
      "Eq. surcharge",
      "Tax ID",
      "Sales tax",
      "Reverse charge",
      "Reverse charge: the recipient owes the VAT (§ 13b UStG)",
      "Reverse charge: customer to account for the VAT to HMRC",
      "Sale for resale (exemption certificate on file)",
      "VAT-exempt supply (§ 4 UStG)",
      "VAT-exempt export (§ 4 Nr. 1a UStG)",
      "VAT-exempt intra-EU supply (§ 4 Nr. 1b UStG)",
      "Exempt from VAT",
      "Exempt from sales tax",
      "Zero-rated export",
      "Supply not subject to VAT",
      "Supply not taxable in Germany",
      "Outside the scope of UK VAT",
      "Not subject to sales tax",
      "No VAT is charged under the small-business rule (§ 19 UStG).",
      "The date of supply is the invoice date."};
  // Order counts as well as spelling, since the vectors are compared element by element.
  EXPECT_EQ(keys, expected);
  for (const auto& column : docs.doc_strings.languages()) {
    // Fatal, because the loop below reads French by the same index.
    ASSERT_EQ(column.strings.size(), 111u) << column.code;
    for (std::size_t i = 0; i < column.strings.size(); ++i) {
      const auto& entry = column.strings.entries()[i];
      EXPECT_EQ(entry.key, french.entries()[i].key);
      // A translation that drops or renames a placeholder would leave a value out of the printed
      // text or a brace unfilled.
      EXPECT_EQ(placeholders_of(entry.text), placeholders_of(entry.key))
          << column.code << " " << entry.key;
      // The trailing space belongs to the text: "Corrects invoice " must keep it in translation,
      // and a key without one must not gain it.
      EXPECT_EQ(entry.key.back() == ' ', entry.text.back() == ' ')
          << column.code << " '" << entry.key << "'";
    }
  }
}

TEST(GdprFull, SevenNoticesWithEachPlaceholderOnce) {
  // This table has the same type as the caption columns but is keyed by language code rather than
  // by English text.
  const StringTable& notices = get_doc_translations().gdpr_full;
  ASSERT_EQ(notices.size(), 7u);
  for (std::string_view language : {"es", "en", "ca", "fr", "de", "it", "pt"}) {
    const std::string& notice = notices.at(language);
    // Characters, not bytes.
    const auto characters = std::count_if(notice.begin(), notice.end(), [](char c) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the two bytes of ó, C3
      // B3, count once: C3 & C0 is C0, while B3 & C0 is 80.
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    // The range applies to the raw text, with its placeholders still in it, and catches a notice
    // that is cut short or doubled.
    EXPECT_GE(characters, 594) << language;
    EXPECT_LE(characters, 708) << language;
    // A placeholder that occurs twice would make the list longer than three, so equality means one
    // occurrence of each.
    EXPECT_EQ(placeholders_of(notice), (std::vector<std::string>{"{address}", "{name}", "{nif}"}))
        << language;
  }
  EXPECT_TRUE(notices.at("en").starts_with(
      "In accordance with Regulation (EU) 2016/679 (GDPR) and Organic Law 3/2018 (LOPDGDD), we "
      "inform you that the personal data included in this invoice will be processed by the data "
      "controller, {name}, with Tax ID {nif}, "));
  EXPECT_TRUE(notices.at("en").ends_with(
      "portability and objection by writing to {address} or the data protection officer "
      "contact."));
}

models::Invoice invoice_of(std::string type, std::string name, std::string nif,
                           std::string address) {
  // Fields other than the type and these three issuer values keep their defaults.
  models::InvoiceFields fields;
  fields.invoice_type = std::move(type);
  fields.issuer.name = std::move(name);
  fields.issuer.nif = std::move(nif);
  fields.issuer.address = std::move(address);
  return models::Invoice(std::move(fields));
}

TEST(GdprNotice, SimplifiedInvoicesGetTheShortLine) {
  // F2 selects the short line, which has no placeholders, so the issuer's data must not appear in
  // it.
  const models::Invoice simplified = invoice_of("F2", "Acme SL", "B12345678", "Calle Mayor 1");
  struct Case {
    std::string_view language;
    std::string_view line;
  };
  // The English line is also a key of doc_strings. Dutch has no wording of its own and gets the
  // English one.
  const Case cases[] = {
      {"es",
       "Sus datos serán tratados confidencialmente y utilizados únicamente para la gestión de esta "
       "factura, de conformidad con el RGPD."},
      {"en",
       "Your data will be treated confidentially and used only for the management of this "
       "invoice, in accordance with GDPR."},
      {"ca",
       "Les seves dades seran tractades confidencialment i utilitzades únicament per a la gestió "
       "d'aquesta factura, de conformitat amb el RGPD."},
      {"de",
       "Ihre Daten werden vertraulich behandelt und gemäß DSGVO ausschließlich für die Abwicklung "
       "dieser Rechnung verwendet."},
      {"fr",
       "Vos données seront traitées de manière confidentielle et utilisées uniquement pour la "
       "gestion de cette facture, conformément au RGPD."},
      {"it",
       "I Suoi dati saranno trattati in modo riservato e utilizzati esclusivamente per la gestione "
       "di questa fattura, in conformità al GDPR."},
      {"pt",
       "Os seus dados serão tratados de forma confidencial e utilizados apenas para a gestão desta "
       "fatura, em conformidade com o RGPD."},
      {"nl",
       "Your data will be treated confidentially and used only for the management of this "
       "invoice, in accordance with GDPR."},
  };
  for (const Case& c : cases) EXPECT_EQ(gdpr_notice(c.language, simplified), c.line) << c.language;
}

TEST(GdprNotice, OtherTypesGetTheFullNoticeFilledFromTheIssuer) {
  const StringTable& notices = get_doc_translations().gdpr_full;
  // An empty type gets the full notice too, so a missing type is not taken for a simplified
  // invoice.
  for (std::string_view type : {"F1", "F3", "R1", "R5", ""}) {
    const models::Invoice invoice =
        invoice_of(std::string(type), "Acme SL", "B12345678", "Calle Mayor 1, Madrid");
    for (std::string_view language : {"es", "en", "ca", "fr", "de", "it", "pt"}) {
      const std::string notice = gdpr_notice(language, invoice);
      // The expected text comes from the same table and the public fill function, so this checks
      // the choice of language and of issuer fields; the literal text further down checks the
      // wording.
      EXPECT_EQ(notice,
                fill_placeholders(notices.at(language), {{"name", "Acme SL"},
                                                         {"nif", "B12345678"},
                                                         {"address", "Calle Mayor 1, Madrid"}}))
          << type << " " << language;
      // A placeholder with an unknown name could stay on both sides of the comparison above and go
      // unnoticed there.
      EXPECT_EQ(notice.find('{'), std::string::npos);
    }
  }
  // A full literal, independent of fill_placeholders and the table, so that an error shared by
  // both sides above cannot hide.
  EXPECT_EQ(gdpr_notice("en", invoice_of("F1", "Acme SL", "B12345678", "Calle Mayor 1")),
            "In accordance with Regulation (EU) 2016/679 (GDPR) and Organic Law 3/2018 (LOPDGDD), "
            "we inform you that the personal data included in this invoice will be processed by "
            "the data controller, Acme SL, with Tax ID B12345678, for the purpose of managing the "
            "commercial relationship and derived tax obligations. Data will be retained for "
            "legally established periods and will not be shared with third parties except where "
            "legally required. You may exercise your rights of access, rectification, erasure, "
            "restriction, portability and objection by writing to Calle Mayor 1 or the data "
            "protection officer contact.");
}

TEST(GdprNotice, FallbacksAndOnePassFill) {
  const StringTable& notices = get_doc_translations().gdpr_full;
  // An internal key prints as an empty tax ID.
  EXPECT_NE(gdpr_notice("en", invoice_of("F1", "Ann", "~17", "Main St"))
                .find("the data controller, Ann, with Tax ID , for"),
            std::string::npos);
  // A language outside the seven, or a code in another case, gives the English notice.
  const models::Invoice invoice = invoice_of("F1", "Ann", "X1", "Main St");
  EXPECT_EQ(gdpr_notice("nl", invoice), gdpr_notice("en", invoice));
  EXPECT_EQ(gdpr_notice("ES", invoice), gdpr_notice("en", invoice));
  // Empty issuer fields still print, with the placeholders replaced by nothing.
  EXPECT_EQ(gdpr_notice("de", invoice_of("F1", "", "", "")),
            fill_placeholders(notices.at("de"), {{"name", ""}, {"nif", ""}, {"address", ""}}));
  // Issuer texts that hold placeholders are printed as they stand.
  const std::string notice =
      gdpr_notice("en", invoice_of("F1", "Evil {address} {nif}", "{name}", "{address}"));
  // The fill has to be a single pass over the template. With one replacement after another, the
  // {nif} that came in with the name could turn into the tax ID text, {name}, and the sentence
  // would change.
  EXPECT_NE(notice.find("the data controller, Evil {address} {nif}, with Tax ID {name}, for"),
            std::string::npos);
  // The address holds its own placeholder; a fill that repeated until none was left would never
  // end here.
  EXPECT_NE(notice.find("by writing to {address} or the data protection officer"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::config
