/*
 * Words a document's ID lines, tax label and legal footer mentions for the country of the thread's
 * current locale. country_mentions turns each invoice line's operation code into a text through
 * mention_for, which looks in one table per kind of operation and falls back to a general text.
 * Both issuer_ids overloads end in ids_line, which takes its first label from issuer_id_label. The
 * locale comes from current(), not from the issuer passed in, so that issuer's scope has to be
 * open before the call.
 */
#include "services/doc_locale/doc_locale_labels.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "config/doc_translations.h"
#include "models/invoice.h"
#include "services/doc_locale/doc_locale.h"
#include "utils/party_keys.h"
#include "utils/unicode_text.h"

namespace qv::services::doc_locale {
namespace {

// A mention in Spanish, English and Catalan; doc_text gives the other languages.
struct Mention {
  std::string_view es;
  std::string_view en;
  std::string_view ca;
};

struct CountryMention {
  std::string_view country;
  Mention mention;
};

constexpr CountryMention REVERSE[] = {
    {"DE",
     {"Inversión del sujeto pasivo (§ 13b UStG)",
      "Reverse charge: the recipient owes the VAT (§ 13b UStG)",
      "Inversió del subjecte passiu (§ 13b UStG)"}},
    {"GB",
     {"Inversión del sujeto pasivo: el cliente declara el IVA a HMRC",
      "Reverse charge: customer to account for the VAT to HMRC",
      "Inversió del subjecte passiu: el client declara l'IVA a HMRC"}},
    {"US",
     {"Venta para reventa (certificado de exención archivado)",
      "Sale for resale (exemption certificate on file)",
      "Venda per a revenda (certificat d'exempció arxivat)"}},
};

// Also the second choice for "E2" and "E5" when the country has no export or intra-EU text.
constexpr CountryMention EXEMPT[] = {
    {"DE",
     {"Operación exenta (§ 4 UStG)", "VAT-exempt supply (§ 4 UStG)",
      "Operació exempta (§ 4 UStG)"}},
    {"GB", {"Operación exenta de IVA", "Exempt from VAT", "Operació exempta d'IVA"}},
    {"US",
     {"Exenta del impuesto sobre ventas", "Exempt from sales tax",
      "Exempta de l'impost sobre vendes"}},
};

// Without a US entry, "E2" for a US issuer prints the EXEMPT text, "Exempt from sales tax" in
// English.
constexpr CountryMention EXPORT[] = {
    {"DE",
     {"Exportación exenta (§ 4 Nr. 1a UStG)", "VAT-exempt export (§ 4 Nr. 1a UStG)",
      "Exportació exempta (§ 4 Nr. 1a UStG)"}},
    {"GB", {"Exportación a tipo cero", "Zero-rated export", "Exportació a tipus zero"}},
};

constexpr CountryMention INTRA_EU[] = {
    {"DE",
     {"Entrega intracomunitaria exenta (§ 4 Nr. 1b UStG)",
      "VAT-exempt intra-EU supply (§ 4 Nr. 1b UStG)",
      "Lliurament intracomunitari exempt (§ 4 Nr. 1b UStG)"}},
};

constexpr CountryMention NOT_SUBJECT[] = {
    {"DE",
     {"Operación no imponible en Alemania", "Supply not taxable in Germany",
      "Operació no imposable a Alemanya"}},
    {"GB",
     {"Fuera del ámbito del IVA británico", "Outside the scope of UK VAT",
      "Fora de l'àmbit de l'IVA britànic"}},
    {"US",
     {"No sujeta al impuesto sobre ventas", "Not subject to sales tax",
      "No subjecta a l'impost sobre vendes"}},
};

// Looked up without a general fallback: an unregistered issuer in a country not listed here gets
// no note.
constexpr CountryMention SMALL_BUSINESS[] = {
    {"DE",
     {"Conforme al § 19 UStG no se repercute el IVA.",
      "No VAT is charged under the small-business rule (§ 19 UStG).",
      "D'acord amb el § 19 UStG no es repercuteix l'IVA."}},
};

// The generic mentions of a country without texts of its own, by operation kind.
constexpr Mention GENERIC_REVERSE{"Inversión del sujeto pasivo", "Reverse charge",
                                  "Inversió del subjecte passiu"};
constexpr Mention GENERIC_EXEMPT{"Operación exenta de IVA", "VAT-exempt supply",
                                 "Operació exempta d'IVA"};
constexpr Mention GENERIC_NOT_SUBJECT{"Operación no sujeta a IVA", "Supply not subject to VAT",
                                      "Operació no subjecta a IVA"};

constexpr Mention DATE_OF_SUPPLY{"La fecha de la prestación coincide con la de la factura.",
                                 "The date of supply is the invoice date.",
                                 "La data de la prestació coincideix amb la de la factura."};

template <std::size_t N>
std::optional<Mention> of_country(const CountryMention (&table)[N], std::string_view country) {
  for (const CountryMention& entry : table) {
    if (entry.country == country) return entry.mention;
  }
  return std::nullopt;
}

// The mention of one line operation code (compared exactly) in one country, or none.
std::optional<Mention> mention_for(std::string_view code, std::string_view country) {
  const auto exempt = [&] { return of_country(EXEMPT, country).value_or(GENERIC_EXEMPT); };
  if (code == "S2") return of_country(REVERSE, country).value_or(GENERIC_REVERSE);
  // The exact codes "E2" and "E5" have to be tested before the "E" prefix below, which would
  // otherwise claim them.
  if (code == "E2") {
    if (auto found = of_country(EXPORT, country)) return found;
    return exempt();
  }
  if (code == "E5") {
    if (auto found = of_country(INTRA_EU, country)) return found;
    return exempt();
  }
  if (code.starts_with("E")) return exempt();
  if (code.starts_with("N")) return of_country(NOT_SUBJECT, country).value_or(GENERIC_NOT_SUBJECT);
  return std::nullopt;
}

std::string doc_text(std::string_view language, const Mention& mention) {
  return config::doc_text(language, mention.es, mention.en, mention.ca);
}

// A text member of an issuer map: missing, null or not text reads as empty.
std::string text_member(const json& issuer, const char* key) {
  if (!issuer.is_object()) return "";
  const auto it = issuer.find(key);
  // Unlike the reader of the same name in doc_locale.cpp, this one skips a value that is not text
  // and does not throw.
  return it != issuer.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string ids_line(const std::string& nif, const std::string& secondary_id,
                     std::string_view spanish_label) {
  const DocLocale locale = current();
  const std::string shown = shown_id(nif);
  // A Spanish line keeps its label even without a shown ID, and leaves secondary_id out.
  if (locale.spanish()) return std::string(spanish_label) + " " + shown;
  std::string line;
  if (!shown.empty()) line = issuer_id_label(nif) + ": " + shown;
  // Compares with the raw nif, not the shown one, and ignores case: on a German line, nif
  // "de123456789" with secondary "DE123456789" prints a single ID. When the first ID is hidden,
  // the second stands alone without the separator.
  if (!secondary_id.empty() && utils::upper(secondary_id) != utils::upper(nif)) {
    if (!line.empty()) line += " · ";
    line += (locale.country == "DE" ? "USt-IdNr.: " : "Company No.: ") + secondary_id;
  }
  return line;
}

}  // namespace

std::string shown_id(std::string_view value) { return utils::public_tax_id(value); }

std::string issuer_id_label(std::string_view nif) {
  const DocLocale locale = current();
  if (locale.spanish()) return "NIF";
  if (locale.country == "DE") {
    // Upper-casing first lets "de123456789" count as a VAT ID. An empty nif, the default argument,
    // gives "Steuernummer".
    return utils::upper(nif).starts_with("DE") ? "USt-IdNr." : "Steuernummer";
  }
  if (locale.country == "GB") return locale.vat_registered ? "VAT Reg. No." : "Company No.";
  if (locale.country == "US") return "EIN";
  return "VAT ID";
}

std::string recipient_id_label(std::string_view language) {
  // The issuer's country goes before the language: a Spanish issuer's English document still says
  // "NIF".
  if (current().spanish()) return "NIF";
  return config::doc_text(language, "NIF", "Tax ID", "NIF");
}

std::string tax_label(std::string_view language) {
  // The country picks the tax, the language only its wording.
  if (current().country == "US") {
    return config::doc_text(language, "Impuesto sobre ventas", "Sales tax", "Impost sobre vendes");
  }
  return config::doc_text(language, "IVA", "VAT", "IVA");
}

// For an unregistered German issuer with lines "S2", "E1" and "S2" the result has four entries:
// the § 13b text, the § 4 text, the § 19 note and the date-of-supply note.
std::vector<std::string> country_mentions(const models::Invoice& invoice,
                                          std::string_view language) {
  const DocLocale locale = current();
  std::vector<std::string> mentions;
  const auto add = [&](const std::optional<Mention>& mention) {
    if (!mention) return;
    std::string text = doc_text(language, *mention);
    // Compares the finished texts, not the codes: "E1" and "E3" lines of a British issuer both
    // give "Exempt from VAT" in English, printed once.
    if (text.empty() || std::find(mentions.begin(), mentions.end(), text) != mentions.end()) {
      return;
    }
    mentions.push_back(std::move(text));
  };
  for (const models::InvoiceItem& item : invoice.items) {
    // An empty code counts as "S1", for which mention_for has no text.
    add(mention_for(item.operation_type.empty() ? "S1" : item.operation_type, locale.country));
  }
  if (!locale.vat_registered) add(of_country(SMALL_BUSINESS, locale.country));
  if (locale.country == "DE") add(DATE_OF_SUPPLY);
  return mentions;
}

std::string issuer_ids(const models::Issuer& issuer, std::string_view spanish_label) {
  return ids_line(issuer.nif, issuer.secondary_id, spanish_label);
}

std::string issuer_ids(const json& issuer, std::string_view spanish_label) {
  // A value that is not an object yields two empty IDs: a lone label in the Spanish locale, empty
  // text in the others.
  return ids_line(text_member(issuer, "nif"), text_member(issuer, "secondary_id"), spanish_label);
}

std::string recipient_ids(std::string_view nif, std::string_view spanish_label,
                          std::string_view language) {
  const std::string shown = shown_id(nif);
  // This test has to come before the empty one, or a Spanish line without an ID would lose its
  // label.
  if (current().spanish()) return std::string(spanish_label) + " " + shown;
  if (shown.empty()) return "";
  return recipient_id_label(language) + ": " + shown;
}

}  // namespace qv::services::doc_locale
