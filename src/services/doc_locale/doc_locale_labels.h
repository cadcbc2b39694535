// The printed identifiers, tax label and legal mentions of a document, in the current document
// locale (doc_locale::current): call them inside the `using_` scope of the document's issuer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::models {
struct Invoice;
struct Issuer;
}  // namespace qv::models

namespace qv::services::doc_locale {

// A tax ID as printed: empty for an internal party key, else the value unchanged.
std::string shown_id(std::string_view value);

// The label of the issuer's main tax ID ("NIF", "USt-IdNr.", "Steuernummer", "VAT Reg. No.",
// "Company No.", "EIN", "VAT ID"); the same in every language.
std::string issuer_id_label(std::string_view nif = "");

// The label of the customer's tax ID in the document language.
std::string recipient_id_label(std::string_view language);

// The name of the tax in the totals, in the document language ("IVA", "VAT", "MwSt.",
// "Sales tax", ...).
std::string tax_label(std::string_view language);

// The footer mentions of an invoice in the document language, without repeats, in order of
// first appearance: one per line operation code, then the small-business note of an issuer not
// registered for VAT, then the date-of-supply note of a German issuer.
std::vector<std::string> country_mentions(const models::Invoice& invoice,
                                          std::string_view language);

// The issuer's ID line: "NIF: B12345678" for a Spanish issuer, else up to two labelled IDs
// joined by " · " ("Steuernummer: 12/345/67890 · USt-IdNr.: DE123456789"), or empty text.
// A map is read by its keys "nif" and "secondary_id"; null reads as an issuer without IDs.
std::string issuer_ids(const models::Issuer& issuer, std::string_view spanish_label = "NIF:");
std::string issuer_ids(const json& issuer, std::string_view spanish_label = "NIF:");

// The customer's ID line: the Spanish label and the shown ID for a Spanish issuer (the label
// stands alone when there is no printable ID), else "<label>: <ID>" or empty text.
std::string recipient_ids(std::string_view nif, std::string_view spanish_label,
                          std::string_view language);

}  // namespace qv::services::doc_locale
