/*
 * Serves the fixed wording of quotes and proformas from compile-time tables in which a language is
 * a position. `column` turns a language code into that position and the public lookups index their
 * own table with it, so the order of LANGUAGES binds them all together. Page labels are built into
 * a fresh map, with the proforma texts laid over the budget ones, while the e-mail and payment
 * lookups hand out references into the tables. An unknown code is not an error: each lookup passes
 * `column` the position it wants instead.
 */
#include "services/sales/budget_service_texts.h"

#include <algorithm>
#include <array>

namespace qv::services {
namespace {

// Also the length of a `Row` and of the e-mail and payment tables. Raising it without adding texts
// still compiles, because array elements left out become empty views, so a new language has to be
// written into the tables by hand.
constexpr std::size_t LANGUAGE_COUNT = 7;
// Position carries the meaning: "ca" is third, so index 2 picks the third text of a table row.
// Inserting or reordering a code means moving the texts in step, and the two constants below with
// them.
constexpr std::array<std::string_view, LANGUAGE_COUNT> LANGUAGES = {"es", "en", "ca", "fr",
                                                                    "de", "it", "pt"};
// Must stay the index of "es" in LANGUAGES, as ENGLISH must stay that of "en"; nothing checks
// either at compile time.
constexpr std::size_t SPANISH = 0;
constexpr std::size_t ENGLISH = 1;

using Row = std::array<std::string_view, LANGUAGE_COUNT>;

// One label in its languages. The views point at string literals, so a row owns no memory and the
// tables can be constexpr.
struct LabelRow {
  std::string_view key;
  Row text;
};

// es, en, ca, fr, de, it, pt.
constexpr LabelRow LABELS[] = {
    {"title",
     {"PRESUPUESTO", "QUOTE", "PRESSUPOST", "DEVIS", "ANGEBOT", "PREVENTIVO", "ORÇAMENTO"}},
    {"number", {"Nº", "No", "Núm", "N°", "Nr.", "N.", "N.º"}},
    {"date", {"Fecha", "Date", "Data", "Date", "Datum", "Data", "Data"}},
    {"valid_until",
     {"Válido hasta", "Valid until", "Vàlid fins", "Valable jusqu'au", "Gültig bis",
      "Valido fino al", "Válido até"}},
    {"from", {"De", "From", "De", "De", "Von", "Emittente", "De"}},
    {"to", {"Para", "To", "Per a", "À", "An", "Destinatario", "Para"}},
    {"desc",
     {"Descripción", "Description", "Descripció", "Description", "Beschreibung", "Descrizione",
      "Descrição"}},
    {"qty", {"Cantidad", "Quantity", "Quantitat", "Quantité", "Menge", "Quantità", "Quantidade"}},
    {"unit_price",
     {"Precio unidad", "Unit price", "Preu unitat", "Prix unitaire", "Einzelpreis",
      "Prezzo unitario", "Preço unitário"}},
    {"vat", {"IVA", "VAT", "IVA", "TVA", "MwSt.", "IVA", "IVA"}},
    {"dto", {"Dto.", "Disc.", "Dte.", "Rem.", "Rabatt", "Sc.", "Desc."}},
    {"net",
     {"Precio neto", "Net price", "Preu net", "Prix net", "Nettopreis", "Prezzo netto",
      "Preço líquido"}},
    {"gross",
     {"Importe bruto", "Gross amount", "Import brut", "Montant brut", "Summe vor Rabatt",
      "Importo lordo", "Valor bruto"}},
    {"discounts",
     {"Descuentos", "Discounts", "Descomptes", "Remises", "Rabatte", "Sconti", "Descontos"}},
    {"subtotal",
     {"Base imponible", "Subtotal", "Base imposable", "Total HT", "Zwischensumme", "Imponibile",
      "Base tributável"}},
    {"iva_total",
     {"Total IVA", "VAT Total", "Total IVA", "Total TVA", "MwSt. gesamt", "Totale IVA",
      "Total IVA"}},
    {"irpf",
     {"IRPF", "Withholding", "IRPF", "Retenue IRPF", "IRPF-Einbehalt", "Ritenuta",
      "Retenção IRPF"}},
    {"total", {"TOTAL", "TOTAL", "TOTAL", "TOTAL", "GESAMT", "TOTALE", "TOTAL"}},
    {"payment_terms",
     {"Condiciones de pago", "Payment terms", "Condicions de pagament", "Conditions de paiement",
      "Zahlungsbedingungen", "Condizioni di pagamento", "Condições de pagamento"}},
    {"notes", {"Notas", "Notes", "Notes", "Notes", "Anmerkungen", "Note", "Observações"}},
    {"bank",
     {"Datos bancarios", "Bank details", "Dades bancàries", "Coordonnées bancaires",
      "Bankverbindung", "Coordinate bancarie", "Dados bancários"}},
    {"pay_online",
     {"Pago online", "Pay online", "Pagament en línia", "Payer en ligne", "Online bezahlen",
      "Pagamento online", "Pagamento online"}},
    {"deposit",
     {"Anticipo", "Deposit", "Bestreta", "Acompte", "Anzahlung", "Acconto", "Adiantamento"}},
    {"paid_online",
     {"Pagado online", "Paid online", "Pagat en línia", "Payé en ligne", "Online bezahlt",
      "Pagato online", "Pago online"}},
    {"pay_scan",
     {"Pague con tarjeta en el enlace o escaneando el código",
      "Pay by card at the link or by scanning the code",
      "Pagueu amb targeta a l’enllaç o escanejant el codi",
      "Payez par carte via le lien ou en scannant le code",
      "Bezahlen Sie per Karte über den Link oder durch Scannen des Codes",
      "Paghi con carta tramite il link o scansionando il codice",
      "Pague com cartão através da ligação ou digitalizando o código"}},
    {"not_invoice",
     {"NO ES FACTURA", "NOT AN INVOICE", "NO ÉS FACTURA", "NE VAUT PAS FACTURE", "KEINE RECHNUNG",
      "NON È UNA FATTURA", "NÃO É FATURA"}},
    {"proforma_note", {"", "", "", "", "", "", ""}},
};

// An empty text leaves the budget label in place.
constexpr LabelRow PROFORMA_LABELS[] = {
    {"title",
     {"FACTURA PROFORMA", "PROFORMA INVOICE", "FACTURA PROFORMA", "FACTURE PROFORMA",
      "PROFORMARECHNUNG", "FATTURA PROFORMA", "FATURA PRÓ-FORMA"}},
    {"valid_until",
     {"Válida hasta", "", "Vàlida fins", "Valable jusqu'au", "Gültig bis", "Valida fino al",
      "Válida até"}},
    {"not_invoice",
     {"SIN VALIDEZ FISCAL", "NO TAX VALIDITY", "SENSE VALIDESA FISCAL", "SANS VALEUR FISCALE",
      "OHNE STEUERLICHE GÜLTIGKEIT", "SENZA VALIDITÀ FISCALE", "SEM VALIDADE FISCAL"}},
    {"proforma_note",
     {"Documento sin validez fiscal ni contable. La factura definitiva se emitirá tras la "
      "aceptación o entrega.",
      "This document has no tax or accounting validity. The final invoice will be issued upon "
      "acceptance or delivery.",
      "Document sense validesa fiscal ni comptable. La factura definitiva s’emetrà després de "
      "l’acceptació o el lliurament.",
      "Ce document n'a aucune valeur fiscale ni comptable. La facture définitive sera émise "
      "après acceptation ou livraison.",
      "Dieses Dokument hat keine steuerliche oder buchhalterische Gültigkeit. Die endgültige "
      "Rechnung wird nach Annahme bzw. Lieferung ausgestellt.",
      "Documento privo di validità fiscale e contabile. La fattura definitiva sarà emessa "
      "all'accettazione o alla consegna.",
      "Documento sem validade fiscal nem contabilística. A fatura definitiva será emitida após "
      "a aceitação ou a entrega."}},
};

struct KindRow {
  std::string_view kind;
  Row word;
};
// The first row doubles as the fallback of kind_word for an unknown kind, so "budget" has to stay
// first.
constexpr KindRow KIND_WORDS[] = {
    {"budget",
     {"Presupuesto", "Quote", "Pressupost", "Devis", "Angebot", "Preventivo", "Orçamento"}},
    {"proforma",
     {"Proforma", "Proforma invoice", "Proforma", "Facture proforma", "Proformarechnung",
      "Fattura proforma", "Fatura pró-forma"}},
};

// One entry per language, in the order of LANGUAGES: the body, then the budget words, then the
// proforma words. The words are written for the middle of a sentence, hence lower case and,
// outside English, with their article: "Adjunto encontrará {doc} {number}." takes "el
// presupuesto". They are kept apart from KIND_WORDS, whose nouns are capitalised and stand alone.
constexpr std::array<BudgetEmailTexts, LANGUAGE_COUNT> EMAIL_TEXTS = {{
    {"Estimado/a {customer},\n\nAdjunto encontrará {doc} {number}.\n\nUn saludo.", "el presupuesto",
     "la factura proforma"},
    {"Dear {customer},\n\nPlease find attached {doc} {number}.\n\nBest regards.", "quote",
     "proforma invoice"},
    {"Benvolgut/da {customer},\n\nAdjunt trobareu {doc} {number}.\n\nSalutacions.", "el pressupost",
     "la factura proforma"},
    {"Bonjour {customer},\n\nVeuillez trouver ci-joint {doc} {number}.\n\nCordialement.",
     "le devis", "la facture proforma"},
    {"Guten Tag {customer},\n\nim Anhang erhalten Sie {doc} {number}.\n\nMit freundlichen Grüßen",
     "das Angebot", "die Proformarechnung"},
    {"Gentile {customer},\n\nIn allegato trova {doc} {number}.\n\nCordiali saluti.",
     "il preventivo", "la fattura proforma"},
    {"Caro(a) {customer},\n\nEm anexo, segue {doc} {number}.\n\nCom os melhores cumprimentos.",
     "o orçamento", "a fatura pró-forma"},
}};

// Same order of languages; the deposit words come before those for the whole quote. With "the
// deposit" for {what}, the English row reads "You can pay the deposit ({amount}) by card here:".
// The words carry their article because the sentence has none.
constexpr std::array<BudgetPayLine, LANGUAGE_COUNT> PAY_LINES = {{
    {"Puede pagar {what} ({amount}) con tarjeta aquí:", "el anticipo", "el presupuesto"},
    {"You can pay {what} ({amount}) by card here:", "the deposit", "the quote"},
    {"Podeu pagar {what} ({amount}) amb targeta aquí:", "la bestreta", "el pressupost"},
    {"Vous pouvez régler {what} ({amount}) par carte ici :", "l'acompte", "le devis"},
    {"Sie können {what} ({amount}) hier per Karte bezahlen:", "die Anzahlung", "das Angebot"},
    {"Può pagare {what} ({amount}) con carta qui:", "l'acconto", "il preventivo"},
    {"Pode pagar {what} ({amount}) com cartão aqui:", "o adiantamento", "o orçamento"},
}};

// The column of a language, or `fallback` for a code outside the seven.
std::size_t column(std::string_view language, std::size_t fallback) {
  // The whole code has to match, so "ES", "es-ES" and an empty string all end in the fallback.
  const auto* it = std::find(LANGUAGES.begin(), LANGUAGES.end(), language);
  // The distance from the start is the column: "fr" gives 3.
  return it == LANGUAGES.end() ? fallback : static_cast<std::size_t>(it - LANGUAGES.begin());
}

}  // namespace

// Fills the map from LABELS first, then overwrites single entries for a proforma. The column is
// worked out once, so both passes read the same language and an unknown code gets English in both.
BudgetLabels budget_labels(std::string_view language, bool proforma) {
  const std::size_t col = column(language, ENGLISH);
  BudgetLabels labels;
  // `emplace` keeps the first entry of a key, so a key repeated in LABELS would keep its earlier
  // text.
  for (const LabelRow& row : LABELS) labels.emplace(row.key, row.text[col]);
  if (proforma) {
    for (const LabelRow& row : PROFORMA_LABELS) {
      // An empty override is skipped: English has none for "valid_until", so "Valid until" stays
      // from the first pass. The assignment would add a key that LABELS lacks; the blank
      // "proforma_note" row there keeps the set of keys the same for budgets and proformas, with
      // an empty text for a budget.
      if (!row.text[col].empty()) labels[std::string(row.key)] = row.text[col];
    }
  }
  return labels;
}

std::string kind_word(std::string_view kind, std::string_view language) {
  // Kinds are compared exactly, so "Proforma" with a capital is not found.
  const auto* row = std::find_if(std::begin(KIND_WORDS), std::end(KIND_WORDS),
                                 [&](const KindRow& r) { return r.kind == kind; });
  // Past the end there is no row to read, so the pointer goes back to the first one before it is
  // used.
  if (row == std::end(KIND_WORDS)) row = std::begin(KIND_WORDS);
  // The two fallbacks are independent: "proforma" with an unknown language gives the Spanish
  // "Proforma", and an unknown kind with "de" gives "Angebot".
  return std::string(row->word[column(language, SPANISH)]);
}

// The reference points into a table with static lifetime, so a caller may keep it, and the views
// inside it, without copying.
const BudgetEmailTexts& budget_email_texts(std::string_view language) {
  return EMAIL_TEXTS[column(language, SPANISH)];
}

// As with the e-mail texts, the result refers to the static table and stays valid for the whole
// run. Choosing between the deposit words and the whole words is left to the caller.
const BudgetPayLine& budget_pay_line(std::string_view language) {
  return PAY_LINES[column(language, SPANISH)];
}

}  // namespace qv::services
