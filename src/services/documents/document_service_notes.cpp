// Legal mentions, the signature line, the equivalence-surcharge rows and the references of
// rectified and replaced invoices.
#include <algorithm>
#include <array>

#include "config/doc_translations.h"
#include "config/placeholders.h"
#include "models/invoice.h"
#include "services/doc_locale/doc_locale.h"
#include "services/doc_locale/doc_locale_labels.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "utils/formatters.h"
#include "utils/html_escape.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

// One wording in the three languages this code prints. The fields are views, so they must point at
// text that outlives them; the tables below use string literals, which last for the whole run.
struct Triple {
  std::string_view es;
  std::string_view en;
  std::string_view ca;
};

// Pairs an operation type code, as stored on an invoice line, with its mention. operation_mentions
// searches the table by exact code, so a code that is absent from it simply prints nothing.
struct OperationMention {
  std::string_view code;
  Triple text;
};

// The Spanish VAT Act mention of each special operation type; "S1" and unknown codes have none.
constexpr std::array<OperationMention, 9> OPERATION_MENTIONS = {{
    {"S2",
     {"Inversión del sujeto pasivo (art. 84.Uno.2º LIVA)",
      "Reverse charge (art. 84.One.2 Spanish VAT Act)",
      "Inversió del subjecte passiu (art. 84.U.2n LIVA)"}},
    {"E1",
     {"Operación exenta (art. 20 LIVA)", "VAT-exempt supply (art. 20 Spanish VAT Act)",
      "Operació exempta (art. 20 LIVA)"}},
    {"E2",
     {"Exportación exenta (art. 21 LIVA)", "VAT-exempt export (art. 21 Spanish VAT Act)",
      "Exportació exempta (art. 21 LIVA)"}},
    {"E3",
     {"Operación exenta (art. 22 LIVA)", "VAT-exempt supply (art. 22 Spanish VAT Act)",
      "Operació exempta (art. 22 LIVA)"}},
    {"E4",
     {"Operación exenta (arts. 23 y 24 LIVA)",
      "VAT-exempt supply (arts. 23 and 24 Spanish VAT Act)",
      "Operació exempta (arts. 23 i 24 LIVA)"}},
    {"E5",
     {"Entrega intracomunitaria exenta (art. 25 LIVA)",
      "VAT-exempt intra-EU supply (art. 25 Spanish VAT Act)",
      "Lliurament intracomunitari exempt (art. 25 LIVA)"}},
    {"E6", {"Operación exenta de IVA", "VAT-exempt supply", "Operació exempta d'IVA"}},
    {"N1",
     {"Operación no sujeta a IVA (art. 7 LIVA)",
      "Supply not subject to VAT (art. 7 Spanish VAT Act)",
      "Operació no subjecta a IVA (art. 7 LIVA)"}},
    {"N2",
     {"Operación no sujeta a IVA por reglas de localización (arts. 68 a 70 LIVA)",
      "Supply not subject to Spanish VAT under the place-of-supply rules",
      "Operació no subjecta a IVA per regles de localització (arts. 68 a 70 LIVA)"}},
}};

// The {key} and {hash} markers must match the names that signature_note passes to
// fill_placeholders, and each translation needs both of them.
constexpr Triple SIGNATURE_NOTE = {"Registro firmado · Clave {key} · Huella {hash}",
                                   "Signed record · Key {key} · Hash {hash}",
                                   "Registre signat · Clau {key} · Empremta {hash}"};

constexpr Triple RECARGO_LABEL = {"Recargo de equivalencia", "Equivalence surcharge",
                                  "Recàrrec d'equivalència"};

// The trailing space matters: reference_line appends the first number straight after this text.
constexpr Triple REFERENCE_RECT = {"Rectifica a la factura ", "Corrects invoice ",
                                   "Rectifica la factura "};
constexpr Triple REFERENCE_F3 = {"Sustituye a las facturas simplificadas ",
                                 "Replaces simplified invoices ",
                                 "Substitueix les factures simplificades "};

// Hands the texts to doc_text in the order Spanish, English, Catalan. Triple's fields follow the
// same order, so a new table row must list its languages that way.
std::string chosen(std::string_view language, const Triple& text) {
  return config::doc_text(language, text.es, text.en, text.ca);
}

// The last `count` code points of UTF-8 text.
std::string last_chars(std::string_view text, std::size_t count) {
  // Walks back byte by byte and counts a character only on reaching its first byte, since UTF-8
  // continuation bytes have the form 10xxxxxx. For "añb" and a count of 2 it passes "b", the
  // second byte of "ñ" and then its first byte, and returns the three bytes of "ñb". A text
  // shorter than the count comes back whole.
  std::size_t start = text.size();
  while (count > 0 && start > 0) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) --count;
  }
  return std::string(text.substr(start));
}

// A hash longer than eight characters as its first four, "…" and its last four.
std::string short_hash(std::string hash) {
  // With eight characters or fewer the head and the tail would cover the whole hash, so it is
  // returned uncut. Nine characters are the first case to be shortened: "ABCDEFGHI" becomes
  // "ABCD…FGHI".
  if (utils::char_count(hash) <= 8) return hash;
  return utils::first_chars(hash, 4) + "\u2026" + last_chars(hash, 4);
}

// A missing field reaches this as null and gives an empty string, as does a number or any other
// type, so signature_note needs no type checks of its own on the fields.
std::string json_text(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

// The result is plain text, not HTML, so whoever prints it must escape it. It depends on the
// current document locale as well as on the language: outside the Spanish locale the whole choice
// is left to country_mentions.
std::vector<std::string> operation_mentions(const models::Invoice& invoice,
                                            std::string_view language) {
  if (!doc_locale::current().spanish()) return doc_locale::country_mentions(invoice, language);
  std::vector<std::string> mentions;
  for (const models::InvoiceItem& item : invoice.items) {
    // A line without a type counts as "S1", which has no table entry, so it adds no mention.
    const std::string_view code = item.operation_type.empty()
                                      ? std::string_view("S1")
                                      : std::string_view(item.operation_type);
    const auto entry = std::find_if(OPERATION_MENTIONS.begin(), OPERATION_MENTIONS.end(),
                                    [&](const OperationMention& m) { return m.code == code; });
    if (entry == OPERATION_MENTIONS.end()) continue;
    std::string text = chosen(language, entry->text);
    // Compares the finished texts, so three lines of type "E1" print one mention. The mentions
    // keep the order in which the lines first call for them.
    if (!text.empty() && std::find(mentions.begin(), mentions.end(), text) == mentions.end()) {
      mentions.push_back(std::move(text));
    }
  }
  return mentions;
}

std::string signature_note(const models::Invoice& invoice, std::string_view language) {
  const json& note = invoice.signature_note;
  // The fields are looked up only once the value is known to be an object; an invoice with any
  // other value here has no note.
  if (!note.is_object()) return "";
  const std::string key = json_text(note.value("key", json()));
  if (key.empty()) return "";
  // The key alone decides whether there is a note. The hash is put in capitals before it is cut,
  // so "0123456789abcdef" prints as "0123…CDEF".
  const std::string hash = short_hash(utils::upper(json_text(note.value("hash", json()))));
  return config::fill_placeholders(chosen(language, SIGNATURE_NOTE),
                                   {{"key", key}, {"hash", hash}});
}

// Groups by the surcharge rate itself, not by the VAT rate it goes with, using the shared
// sums_by_rate. Rows with no surcharge form a group of rate 0, which is dropped, so an invoice
// without surcharge gives an empty list.
std::vector<RecargoGroup> recargo_groups(const models::Invoice& invoice) {
  std::vector<RecargoGroup> groups;
  for (const document_layout::RateSum& sum : document_layout::sums_by_rate(
           invoice, &models::RateRow::surcharge_rate, &models::RateRow::surcharge)) {
    if (sum.rate != 0) groups.push_back({sum.rate, sum.base, sum.amount});
  }
  // Highest rate first: groups of 1.4 and 5.2 come out as 5.2, 1.4. sums_by_rate yields one entry
  // per rate, so there are no ties to settle.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const RecargoGroup& a, const RecargoGroup& b) { return a.rate > b.rate; });
  return groups;
}

// Turns each group into a caption with its rate and a formatted amount. The group's base is not
// printed here; callers that need it use recargo_groups.
std::vector<RecargoLine> recargo_lines(const models::Invoice& invoice, std::string_view language) {
  const std::string caption = chosen(language, RECARGO_LABEL);
  std::vector<RecargoLine> lines;
  for (const RecargoGroup& group : recargo_groups(invoice)) {
    lines.push_back({caption + " " + document_layout::general_number(group.rate) + "%",
                     doc_locale::money(group.cuota)});
  }
  return lines;
}

// Returns entries that are already HTML-escaped, so callers join them as they are; escaping again
// would show entities such as "&amp;" as text. Types starting with "R" refer to one original
// invoice, "F3" to its list of replaced invoices, and other types to none.
std::vector<std::string> reference_refs(const models::Invoice& invoice) {
  std::vector<models::InvoiceReference> pairs;
  if (invoice.invoice_type.starts_with("R")) {
    pairs.push_back({invoice.original_full_number(), invoice.original_invoice_date});
  } else if (invoice.invoice_type == "F3") {
    pairs = invoice.replaced_invoices;
  } else {
    return {};
  }
  std::vector<std::string> refs;
  for (const models::InvoiceReference& pair : pairs) {
    // A reference without a number is dropped even if it has a date, so a rectifying invoice whose
    // original is not filled in yields an empty list.
    if (pair.number.empty()) continue;
    const std::string date = document_layout::ref_date(pair.date);
    // The date goes in brackets after the number, and is left out when ref_date cannot read it.
    // Number and date are joined first and escaped together.
    refs.push_back(
        utils::html_escape(date.empty() ? pair.number : pair.number + " (" + date + ")"));
  }
  return refs;
}

std::string reference_line(const models::Invoice& invoice, std::string_view language) {
  const std::vector<std::string> refs = reference_refs(invoice);
  if (refs.empty()) return "";
  // The list is non-empty only for "F3" and the "R" types, so everything that is not "F3" here is
  // a rectification.
  std::string line = chosen(language, invoice.invoice_type == "F3" ? REFERENCE_F3 : REFERENCE_RECT);
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) line += ", ";
    line += refs[i];
  }
  return line;
}

namespace document_layout {

// The signature note comes after the legal mentions. Both arrive as plain text and are escaped one
// by one below, so that the <br/> between them stays markup.
std::string footer_notes_html(const models::Invoice& invoice, std::string_view language) {
  std::vector<std::string> notes = operation_mentions(invoice, language);
  std::string signature = signature_note(invoice, language);
  if (!signature.empty()) notes.push_back(std::move(signature));
  if (notes.empty()) return "";
  std::string block = "<div style=\"margin-top: 8px; font-size: 8pt; color: #444;\">";
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) block += "<br/>";
    block += utils::html_escape(notes[i]);
  }
  return block + "</div>";
}

std::string ref_date(std::string_view iso_date) {
  // A date with spaces around it is refused before parsing. Every failure returns an empty string,
  // which reference_refs takes as "print the number alone".
  if (iso_date.empty() || utils::strip(iso_date) != iso_date) return "";
  const std::optional<utils::DateTime> date = utils::parse_date(iso_date, "%Y-%m-%d");
  if (!date) return "";
  return doc_locale::fmt_date(*date);
}

}  // namespace document_layout
}  // namespace qv::services
