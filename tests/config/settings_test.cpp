/*
 * Checks the merged interface texts and the tax, payment and invoice code tables against
 * expectations written out here. The interface tests read the shared object that
 * get_translations() returns and do not change it, so they can run in any order. placeholders_of
 * reduces a text to its sorted tokens so that translations can be compared with the English text,
 * and listed_keys reads the expected key order from a fixture file. The code table test goes
 * through find_code, which yields a pointer to an entry, or null for an unknown code.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/allergens.h"
#include "support/source_paths.h"

namespace qv::config {
namespace {

// Only ASCII letters, digits and underscore count. The bytes of an accented letter fall outside
// these ranges, so {año} is not taken as a placeholder: the name stops after the a, and no closing
// brace follows there.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The placeholders of a text, {name} and {{name}} told apart, sorted.
std::vector<std::string> placeholders_of(std::string_view text) {
  std::vector<std::string> found;
  std::size_t position = 0;
  while ((position = text.find('{', position)) != std::string_view::npos) {
    // One pass walks the opening braces, then the name, then the closing braces. The two brace
    // runs are not compared in length, and the token keeps its braces, which is what makes {n}
    // differ from {{n}}.
    std::size_t end = position;
    while (end < text.size() && text[end] == '{') ++end;
    const std::size_t name_start = end;
    while (end < text.size() && is_name_char(text[end])) ++end;
    const std::size_t name_end = end;
    while (end < text.size() && text[end] == '}') ++end;
    // Needs at least one name character and one closing brace. {} fails on the name; {x-y} fails
    // because the name stops at the hyphen, where no closing brace stands.
    if (name_end > name_start && end > name_end) {
      found.emplace_back(text.substr(position, end - position));
      position = end;
    } else {
      // Resumes just behind the opening braces, which is at least one character further on.
      // Staying at position would find the same brace again and loop forever.
      position = name_start;
    }
  }
  // A translation may put its placeholders in another order, so order is removed here. Repeats
  // stay, so a placeholder used twice in English must appear twice in the translation.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(InterfaceStrings, SevenLanguagesInTableOrderWithOneKeySet) {
  const Translations& translations = get_translations();
  // Stops the test on a wrong count, because the loop below reads languages() by index.
  ASSERT_EQ(translations.languages().size(), 7u);
  for (std::size_t i = 0; i < TRANSLATION_LANGUAGES.size(); ++i) {
    EXPECT_EQ(translations.languages()[i].code, TRANSLATION_LANGUAGES[i]);
  }
  // Spanish serves as the reference. A set ignores order and repeats, so this test compares only
  // which keys exist; their order is checked against the fixture in the next test.
  std::set<std::string> spanish;
  for (const auto& entry : translations.at("es").entries()) spanish.insert(entry.key);
  for (const auto& language : translations.languages()) {
    std::set<std::string> keys;
    for (const auto& entry : language.strings.entries()) {
      keys.insert(entry.key);
      EXPECT_FALSE(entry.text.empty()) << language.code << " " << entry.key;
    }
    EXPECT_EQ(keys, spanish) << language.code;
  }
  // Compares addresses, not contents: a second call must hand out the same object, and an equal
  // copy would fail.
  EXPECT_EQ(&get_translations(), &translations);  // built once
}

// The key list of the full table, in table order: "<source>\t<key>" per line.
std::vector<std::string> listed_keys() {
  // If the file does not open, the first getline fails and the result is empty, which the size
  // assertion in the calling test reports.
  std::ifstream in(qv::testing::fixture_dir() + "/translation_keys.txt");
  std::vector<std::string> keys;
  // For a line without a tab, find gives npos, and npos + 1 wraps to 0, so the whole line is taken
  // as the key.
  for (std::string line; std::getline(in, line);) keys.push_back(line.substr(line.find('\t') + 1));
  return keys;
}

TEST(InterfaceStrings, EveryLanguageHasExactlyTheListedKeysInTableOrder) {
  const std::vector<std::string> listed = listed_keys();
  // Pins the size of the fixture, so a missing or truncated list stops here instead of producing
  // one long mismatch per language. Adding or removing a key means changing the fixture and this
  // number together.
  ASSERT_EQ(listed.size(), 3062u);
  for (const auto& language : get_translations().languages()) {
    // A vector, unlike the sets above, so a swapped or repeated key fails too.
    std::vector<std::string> keys;
    for (const auto& entry : language.strings.entries()) keys.push_back(entry.key);
    EXPECT_EQ(keys, listed) << language.code;
  }
}

TEST(InterfaceStrings, EveryTextKeepsTheEnglishPlaceholders) {
  const Translations& translations = get_translations();
  const StringTable& english = translations.at("en");
  for (const auto& language : translations.languages()) {
    for (const auto& entry : language.strings.entries()) {
      const std::string* english_text = english.find(entry.key);
      // Must be an assertion that ends the test, since the pointer is dereferenced on the next
      // line.
      ASSERT_NE(english_text, nullptr) << entry.key;
      EXPECT_EQ(placeholders_of(entry.text), placeholders_of(*english_text))
          << language.code << " " << entry.key;
    }
  }
  // Tests the helper itself, so that a scanner that finds nothing cannot make the loop above pass.
  // {n} sorts before {{count}} because n comes before the brace character in ASCII.
  EXPECT_EQ(placeholders_of("{n} and {{count}} but not {} or {x-y}"),
            (std::vector<std::string>{"{n}", "{{count}}"}));
}

TEST(InterfaceStrings, WindowTitleIsTheSameEverywhere) {
  for (const auto& language : get_translations().languages()) {
    // The title is compared as a literal, version included, so a change of version has to be made
    // here as well.
    EXPECT_EQ(language.strings.at("window_title"), "Quorvanta Divuvaz v2.8") << language.code;
  }
}

TEST(InterfaceStrings, QuotedTextsAreExact) {
  // The views point at string literals, which live as long as the program, so the table needs no
  // copies.
  struct Case {
    std::string_view language;
    std::string_view key;
    std::string_view text;
  };
  const Case cases[] = {
      {"es", "already_running_title", "Quorvanta ya está abierto"},
      {"en", "already_running_body",
       "Quorvanta is already running. Use the open window: two copies at once could break the "
       "invoice chain."},
      {"es", "header_number", "Número:"},
      {"en", "html_optional_identification",
       "(Optional identification for simplified invoices < €400)"},
      {"es", "html_substitutes_invoice",
       "Esta factura sustituye a la factura simplificada nº {number} de fecha {date}"},
      {"en", "html_rectification_art_80_1",
       "Art. 80.1, 80.2, 80.6 LIVA - Legal error or circumstances of art. 80"},
      {"es", "html_rectification_other", "Art. 89 LIVA - Resto de causas"},
      {"es", "payment_card", "Tarjeta de Crédito"},
      {"en", "payment_direct_debit", "Direct Debit"},
      {"es", "clave_regimen_label", "ClaveRegimen:"},
      {"es", "clave_regimen_03", "Bienes usados, arte, antigüedades y colección"},
      {"en", "clave_regimen_15", "VAT accrual pending (successive supplies)"},
      {"en", "clave_regimen_17", "OSS / IOSS"},
      {"es", "invalid_recipient_nif",
       "El dígito de control del NIF del destinatario no es válido."},
      {"en", "build_failed", "Could not build invoice — check fields."},
      {"es", "issuers_delete_has_invoices",
       "No se puede eliminar: este emisor tiene {n} facturas registradas"},
      {"en", "stripe_not_configured",
       "No Stripe key for this issuer — add one in Settings → Payments."},
      // Pack texts.
      {"es", "ledger_lbl_journal", "Libro diario"},
      {"en", "ledger_err_previous_year_open", "Close year {year} first."},
      {"en", "tax_id_es", "NIF"},
      {"es", "invalid_currency", "La moneda debe ser un código ISO de 3 letras (EUR, GBP, USD)."},
      {"en", "spimp_err_too_many_files", "Too many files (500 at most)"},
      {"es", "cur_source_ecb", "BCE"},
      {"en", "price_list_name_too_long", "The name is too long (60 characters max)."},
      {"es", "mcp_status_port_in_use", "Detenido: el puerto {port} está ocupado"},
      {"en", "mcp_connect_pick",
       "Choose the assistant you use. Quorvanta must be open for the agent to reach it."},
      {"es", "never", "Nunca"},
      {"en", "never", "Never"},
      // The texts of the printed documents, quoted in every language.
      {"fr", "header_number", "Numéro :"},
      {"de", "payment_cash", "Bargeld"},
      {"de", "html_reference_block_title", "VERWEIS / ERSETZUNG"},
      {"de", "html_rectification_art_80_1",
       "Art. 80.1, 80.2, 80.6 LIVA - Rechtlich begründeter Fehler oder Umstände des Art. 80"},
      {"de", "already_running_body",
       "Quorvanta läuft bereits. Bitte das geöffnete Fenster verwenden: zwei gleichzeitige Kopien "
       "könnten die Rechnungsverkettung beschädigen."},
      {"ca", "already_running_title", "Quorvanta ja està obert"},
      {"pt", "already_running_title", "O Quorvanta já está aberto"},
  };
  const Translations& translations = get_translations();
  for (const Case& c : cases) {
    // Compares byte for byte, so accents, dashes and spacing count. A key that is missing makes
    // at() throw, which ends the test instead of moving on to the next case.
    EXPECT_EQ(translations.at(c.language).at(c.key), c.text) << c.language << " " << c.key;
  }
}

TEST(InterfaceStrings, PacksMergeWithTheirPrecedence) {
  const Translations& translations = get_translations();
  // The French module's own accounting text, not the ledger pack's English one.
  EXPECT_EQ(translations.at("fr").at("ledger_lbl_journal"), "Livre-journal");
  EXPECT_EQ(translations.at("ca").at("ledger_lbl_journal"), "Llibre diari");
  // Allergen keys come from the allergen table.
  EXPECT_EQ(translations.at("es").at("allergen_milk"), "Leche");
  EXPECT_EQ(translations.at("en").at("allergen_milk"), "Milk");
  EXPECT_EQ(translations.at("it").at("allergen_milk"), "Latte");
  // The labels of an allergen run parallel to ALLERGEN_LANGUAGES: labels[i] is the text for
  // language i. Reordering one without the other fails here.
  for (std::size_t i = 0; i < ALLERGEN_LANGUAGES.size(); ++i) {
    for (const Allergen& allergen : ALLERGENS) {
      EXPECT_EQ(translations.at(ALLERGEN_LANGUAGES[i]).at("allergen_" + std::string(allergen.code)),
                allergen.labels[i]);
    }
  }
  // The tool texts have texts of their own in every language.
  std::set<std::string> tool_texts;
  for (const auto& language : translations.languages()) {
    tool_texts.insert(language.strings.at("mcp_tool_issue_invoice"));
  }
  // Seven distinct texts for seven languages. If one language had fallen back to the English text,
  // the set would hold six.
  EXPECT_EQ(tool_texts.size(), 7u);
}

TEST(CodeTables, Samples) {
  // Guards the dereference on the next line. The later lookups dereference directly, so a code
  // removed from its table would crash the test rather than fail it cleanly.
  ASSERT_NE(find_code(IVA_RATES, "10"), nullptr);
  EXPECT_EQ(find_code(IVA_RATES, "10")->rate, 10.0);
  EXPECT_EQ(find_code(IVA_RATES, "0")->rate, 0.0);
  EXPECT_EQ(find_code(IVA_RATES, "5"), nullptr);
  // The position matters as well as the content: 21 has to stay the first entry.
  EXPECT_EQ(IVA_RATES.front().code, "21");

  EXPECT_EQ(find_code(PAYMENT_TYPES, "03")->ca, "Targeta de Crèdit");
  EXPECT_EQ(find_code(PAYMENT_TYPES, "05")->en, "Online Platform");
  EXPECT_EQ(find_code(PAYMENT_TYPES, "06"), nullptr);

  EXPECT_EQ(find_code(RECTIFICATION_REASONS, "03")->ca, "Data d'expedició");
  EXPECT_EQ(find_code(RECTIFICATION_REASONS, "85")->es,
            "Base imponible modificada cuotas repercutidas no satisfechas. Auto de declaración de "
            "concurso");
  // The codes are not a gapless run: 85 is present and last, yet 17 is unknown.
  EXPECT_EQ(find_code(RECTIFICATION_REASONS, "17"), nullptr);
  EXPECT_EQ(RECTIFICATION_REASONS.back().code, "85");

  // Two lookups in a row: the outer one picks the language, the inner one the invoice type within
  // that language's list.
  EXPECT_EQ(find_code(find_code(INVOICE_TYPES_GUI, "en")->types, "R1")->label,
            "R1 Rectification - Error");
  EXPECT_EQ(find_code(INVOICE_TYPES_GUI, "fr"), nullptr);
  EXPECT_EQ(find_code(find_code(INVOICE_TYPES_PDF, "de")->types, "R2")->label,
            "Korrekturrechnung – Insolvenzverfahren (R2)");
  EXPECT_EQ(find_code(find_code(INVOICE_TYPES_PDF, "pt")->types, "F1")->label, "Fatura Ordinária");
  for (const InvoiceTypeLabels& language : INVOICE_TYPES_PDF) {
    // Compares by position, so the order is fixed too: F1 has to be at index 0 and R1 at index 3
    // in each language's list.
    const std::string_view codes[] = {"F1", "F2", "F3", "R1", "R2", "R3", "R4", "R5"};
    for (std::size_t i = 0; i < language.types.size(); ++i) {
      EXPECT_EQ(language.types[i].code, codes[i]) << language.code;
    }
  }
}

}  // namespace
}  // namespace qv::config
