/*
 * Supplies the texts printed on documents in the requested language, along with the privacy notice
 * of an invoice. The table is read from docs.json on first use, checked in full and then kept for
 * the life of the process. doc_text takes Spanish and Catalan from its caller and looks up other
 * languages by the English text, while gdpr_notice chooses between the short line and the full
 * notice.
 */
#include "config/doc_translations.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/placeholders.h"
#include "config/translation_files.h"
#include "utils/logging.h"
#include "utils/party_keys.h"

namespace qv::config {
namespace {

constexpr std::string_view DOCS_PATH = "config/translations/docs.json";

// The short line of simplified invoices; the English one is also a caption of the table.
constexpr std::string_view GDPR_SHORT_ES =
    "Sus datos serán tratados confidencialmente y utilizados únicamente para la gestión de esta "
    "factura, de conformidad con el RGPD.";
// Also serves as the lookup key in doc_text, so a change here must be matched in docs.json;
// otherwise the other languages fall back to this English line.
constexpr std::string_view GDPR_SHORT_EN =
    "Your data will be treated confidentially and used only for the management of this invoice, "
    "in accordance with GDPR.";
constexpr std::string_view GDPR_SHORT_CA =
    "Les seves dades seran tractades confidencialment i utilitzades únicament per a la gestió "
    "d'aquesta factura, de conformitat amb el RGPD.";

// The order matters: a language's position here is the position of its text in every doc_strings
// row. A repeated language would give two columns for one table, so it is refused.
std::vector<std::string> read_lang_columns(const json& columns) {
  if (!columns.is_array()) throw TranslationLoadError("docs.json: lang_columns is not a list");
  std::vector<std::string> languages;
  for (const json& column : columns) {
    if (!column.is_string()) throw TranslationLoadError("docs.json: a language is not text");
    const auto& language = column.get_ref<const std::string&>();
    if (std::find(languages.begin(), languages.end(), language) != languages.end()) {
      throw TranslationLoadError("docs.json: language " + language + " is given twice");
    }
    languages.push_back(language);
  }
  return languages;
}

// The rows {English: [text per column]} turned into one map per column language.
Translations read_doc_strings(const json& rows, const std::vector<std::string>& columns) {
  if (!rows.is_object()) throw TranslationLoadError("docs.json: doc_strings is not an object");
  std::vector<StringTable> tables(columns.size());
  for (const auto& [english, texts] : rows.items()) {
    // The exact count keeps texts and languages aligned: with three languages, a row of two texts
    // is refused, since a column would have no text.
    if (!texts.is_array() || texts.size() != columns.size()) {
      throw TranslationLoadError("docs.json: the row \"" + english + "\" needs " +
                                 std::to_string(columns.size()) + " texts");
    }
    for (std::size_t column = 0; column < columns.size(); ++column) {
      const json& text = texts[column];
      // Refusing empty texts means a caption found later can be printed without a further check.
      if (!text.is_string() || text.get_ref<const std::string&>().empty()) {
        throw TranslationLoadError("docs.json: the row \"" + english + "\" has an empty text");
      }
      tables[column].insert(english, text.get<std::string>());
    }
  }
  Translations strings;
  for (std::size_t column = 0; column < columns.size(); ++column) {
    strings.set_language(columns[column], std::move(tables[column]));
  }
  return strings;
}

DocTranslations read_doc_translations() {
  const json document = read_translation_json(DOCS_PATH);
  if (!document.is_object()) throw TranslationLoadError("docs.json is not an object");
  for (const char* member : {"lang_columns", "doc_strings", "gdpr_full"}) {
    if (!document.contains(member)) {
      throw TranslationLoadError(std::string("docs.json lacks ") + member);
    }
  }
  DocTranslations docs;
  // The languages must be read first, since their number sets the width each row is checked
  // against.
  docs.lang_columns = read_lang_columns(document.at("lang_columns"));
  docs.doc_strings = read_doc_strings(document.at("doc_strings"), docs.lang_columns);
  docs.gdpr_full = string_table_from_json(document.at("gdpr_full"), "docs.json/gdpr_full");
  // gdpr_notice falls back to this entry for a language without its own notice, so its presence is
  // settled at load time.
  if (!docs.gdpr_full.contains("en")) {
    throw TranslationLoadError("docs.json: gdpr_full has no English notice");
  }
  return docs;
}

}  // namespace

const DocTranslations& get_doc_translations() {
  // When loading throws, the static stays uninitialised, so each later call reads the file again
  // and logs the failure again. Rethrowing keeps callers from working with an empty table.
  static const DocTranslations docs = [] {
    try {
      return read_doc_translations();
    } catch (const TranslationLoadError& e) {
      utils::get_logger("config.doc_translations")
          ->error("Document texts failed to load: {}", e.what());
      throw;
    }
  }();
  return docs;
}

std::string doc_text(std::string_view language, std::string_view es, std::string_view en,
                     std::string_view ca) {
  // Spanish and Catalan return before the table is touched, so they work even if docs.json cannot
  // be loaded.
  if (language == "es") return std::string(es);
  if (language == "ca") return std::string(ca);
  if (const StringTable* column = get_doc_translations().doc_strings.find(language)) {
    // A missing language and a missing row both end in the English text, so an untranslated
    // caption still prints.
    if (const std::string* text = column->find(en)) return *text;
  }
  return std::string(en);
}

std::string gdpr_notice(std::string_view language, std::string_view invoice_type,
                        const GdprIssuer& issuer) {
  // Type "F2" gets the short line, which names no issuer; any other value, an empty one included,
  // gets the full notice with the issuer's details filled in.
  if (invoice_type == "F2") {
    return doc_text(language, GDPR_SHORT_ES, GDPR_SHORT_EN, GDPR_SHORT_CA);
  }
  const StringTable& notices = get_doc_translations().gdpr_full;
  // Here Spanish and Catalan come from the table too, unlike in doc_text. The pointer refers to
  // the static table, so it stays valid.
  const std::string* notice = notices.find(language);
  if (notice == nullptr) notice = &notices.at("en");
  const std::string nif = utils::public_tax_id(issuer.nif);
  return fill_placeholders(*notice,
                           {{"name", issuer.name}, {"nif", nif}, {"address", issuer.address}});
}

}  // namespace qv::config
