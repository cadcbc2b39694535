// Texts printed on documents: captions in the document's language, looked up by their English
// text, and the data-protection footer of invoices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/string_table.h"

namespace qv::config {

struct DocTranslations {
  // LANG_COLUMNS: the languages of the caption table, "fr", "de", "it", "pt".
  std::vector<std::string> lang_columns;
  // DOC_STRINGS: column language -> (exact English text -> translation), rows in table order.
  Translations doc_strings;
  // GDPR_FULL: language -> the full data-protection notice with {name}, {nif} and {address}.
  StringTable gdpr_full;
};

// The tables, read on first use (thread-safe); TranslationLoadError when their file is missing
// or malformed.
const DocTranslations& get_doc_translations();

// The caption to print: `es` for "es", `ca` for "ca", the table's translation of `en` for a
// language of its columns, else `en` itself. Codes are compared exactly; no placeholder is filled.
std::string doc_text(std::string_view language, std::string_view es, std::string_view en,
                     std::string_view ca);

// The issuer as the data-protection footer names it.
struct GdprIssuer {
  std::string_view name;
  std::string_view nif;
  std::string_view address;
};

// The data-protection footer of an invoice: the short line of a simplified invoice (F2) in the
// language, else the full notice of the language (English for any other) with the issuer's name,
// printable tax ID (empty for an internal key) and address filled in one pass.
std::string gdpr_notice(std::string_view language, std::string_view invoice_type,
                        const GdprIssuer& issuer);

}  // namespace qv::config
