#include "config/doc_translations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
    EXPECT_EQ(doc_text(c.language, "ES", c.en, "CA"), c.expected)
        << "'" << c.language << "' " << c.en;
  }
}

// The placeholders of a text, sorted.
std::vector<std::string> placeholders_of(std::string_view text) {
  std::vector<std::string> found;
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    const std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    found.emplace_back(text.substr(open, close - open + 1));
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(DocStrings, FourColumnsOfCompleteRowsKeepingPlaceholdersAndTrailingSpaces) {
  const DocTranslations& docs = get_doc_translations();
  EXPECT_EQ(docs.lang_columns, (std::vector<std::string>{"fr", "de", "it", "pt"}));
  ASSERT_EQ(docs.doc_strings.languages().size(), 4u);
  const StringTable& french = docs.doc_strings.at("fr");
  EXPECT_EQ(french.size(), 111u);
  EXPECT_EQ(french.entries().front().key, "Reverse charge (art. 84.One.2 Spanish VAT Act)");
  EXPECT_EQ(french.entries().back().key, "The date of supply is the invoice date.");
  for (const auto& column : docs.doc_strings.languages()) {
    ASSERT_EQ(column.strings.size(), 111u) << column.code;
    for (std::size_t i = 0; i < column.strings.size(); ++i) {
      const auto& entry = column.strings.entries()[i];
      EXPECT_EQ(entry.key, french.entries()[i].key);
      EXPECT_EQ(placeholders_of(entry.text), placeholders_of(entry.key))
          << column.code << " " << entry.key;
      EXPECT_EQ(entry.key.back() == ' ', entry.text.back() == ' ')
          << column.code << " '" << entry.key << "'";
    }
  }
}

TEST(GdprFull, SevenNoticesWithEachPlaceholderOnce) {
  const StringTable& notices = get_doc_translations().gdpr_full;
  ASSERT_EQ(notices.size(), 7u);
  for (std::string_view language : {"es", "en", "ca", "fr", "de", "it", "pt"}) {
    const std::string& notice = notices.at(language);
    // Characters, not bytes.
    const auto characters = std::count_if(notice.begin(), notice.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    EXPECT_GE(characters, 594) << language;
    EXPECT_LE(characters, 708) << language;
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

}  // namespace
}  // namespace qv::config
