// The printed texts of a delivery note in the seven document languages.
#include <array>
#include <map>
#include <string>
#include <string_view>

#include "services/sales/sales_note_service.h"

namespace qv::services::sales_note_service {
namespace {

using Labels = std::map<std::string, std::string, std::less<>>;

// The position in this list stands for the language in Row::texts and in the built tables as well.
// A new language goes at the same place in each row, and the size 7 has to grow wherever it is
// written.
constexpr std::array<std::string_view, 7> LANGUAGES = {"es", "en", "ca", "fr", "de", "it", "pt"};

// One printed text with its translations. The key is what render_html passes to label, so renaming
// or removing one here must be matched there. A row with fewer than seven texts still compiles and
// leaves the last ones empty, and so does a ROWS size larger than its list, which adds rows with
// an empty key.
struct Row {
  std::string_view key;
  std::array<std::string_view, 7> texts;  // in the order of LANGUAGES
};

// clang-format off
constexpr std::array<Row, 24> ROWS = {{
    {"title", {"ALBARÁN", "DELIVERY NOTE", "ALBARÀ", "BON DE LIVRAISON", "LIEFERSCHEIN", "DOCUMENTO DI TRASPORTO", "GUIA DE REMESSA"}},
    {"number", {"Nº", "No", "Núm", "N°", "Nr.", "N.", "N.º"}},
    {"date", {"Fecha", "Date", "Data", "Date", "Datum", "Data", "Data"}},
    {"from", {"De", "From", "De", "De", "Von", "Mittente", "De"}},
    {"to", {"Cliente", "Customer", "Client", "Client", "Kunde", "Cliente", "Cliente"}},
    {"delivery", {"Dirección de entrega", "Delivery address", "Adreça de lliurament", "Adresse de livraison", "Lieferadresse", "Indirizzo di consegna", "Morada de entrega"}},
    {"code", {"Código", "Code", "Codi", "Code", "Art.-Nr.", "Codice", "Código"}},
    {"desc", {"Descripción", "Description", "Descripció", "Description", "Beschreibung", "Descrizione", "Descrição"}},
    {"qty", {"Cantidad", "Quantity", "Quantitat", "Quantité", "Menge", "Quantità", "Quantidade"}},
    {"unit_price", {"Precio unidad", "Unit price", "Preu unitat", "Prix unitaire", "Einzelpreis", "Prezzo unitario", "Preço unitário"}},
    {"vat", {"IVA", "VAT", "IVA", "TVA", "MwSt.", "IVA", "IVA"}},
    {"subtotal", {"Base imponible", "Subtotal", "Base imposable", "Total HT", "Zwischensumme", "Imponibile", "Base tributável"}},
    {"iva_total", {"Total IVA", "VAT Total", "Total IVA", "Total TVA", "MwSt. gesamt", "Totale IVA", "Total IVA"}},
    {"total", {"TOTAL", "TOTAL", "TOTAL", "TOTAL", "GESAMT", "TOTALE", "TOTAL"}},
    {"notes", {"Observaciones", "Remarks", "Observacions", "Observations", "Bemerkungen", "Annotazioni", "Observações"}},
    {"received", {"Recibí conforme", "Received in good order", "Rebut conforme", "Reçu en bon état", "Ware ordnungsgemäß erhalten", "Per ricevuta conforme", "Recebido em conformidade"}},
    {"sign", {"Firma, nombre y DNI", "Signature, name and ID", "Signatura, nom i DNI", "Signature, nom et pièce d'identité", "Unterschrift, Name und Ausweisnummer", "Firma, nome e documento d'identità", "Assinatura, nome e n.º de identificação"}},
    {"origin", {"Referencia", "Reference", "Referència", "Référence", "Referenz", "Riferimento", "Referência"}},
    {"not_invoice", {"NO ES FACTURA", "NOT AN INVOICE", "NO ÉS FACTURA", "NE VAUT PAS FACTURE", "KEINE RECHNUNG", "NON È UNA FATTURA", "NÃO É FATURA"}},
    {"lot", {"Lote", "Lot", "Lot", "Lot", "Charge", "Lotto", "Lote"}},
    {"best_before", {"Cons. pref.", "Best before", "Cons. pref.", "À consommer de préf. avant", "Mindestens haltbar bis", "Da cons. pref. entro", "Consumir de pref. antes de"}},
    {"contains", {"Contiene", "Contains", "Conté", "Contient", "Enthält", "Contiene", "Contém"}},
    {"may_contain", {"Puede contener", "May contain", "Pot contenir", "Peut contenir", "Kann enthalten", "Può contenere", "Pode conter"}},
    {"allergen_note", {"Alérgenos según el Reglamento (UE) 1169/2011.", "Allergens as per Regulation (EU) 1169/2011.", "Al·lèrgens segons el Reglament (UE) 1169/2011.", "Allergènes selon le règlement (UE) 1169/2011.", "Allergene gemäß Verordnung (EU) 1169/2011.", "Allergeni secondo il Regolamento (UE) 1169/2011.", "Alergénios segundo o Regulamento (UE) 1169/2011."}},
}};
// clang-format on

std::array<Labels, 7> build_tables() {
  // Turns the rows, which are grouped by text, into one map per language. For the key "title",
  // position 2 puts "ALBARÀ" into the third table, the Catalan one. If a key were listed twice,
  // emplace would keep the first.
  std::array<Labels, 7> tables;
  for (const Row& row : ROWS) {
    for (size_t i = 0; i < LANGUAGES.size(); ++i) {
      tables[i].emplace(std::string(row.key), std::string(row.texts[i]));
    }
  }
  return tables;
}

}  // namespace

// Gives the label table of a language by its exact code, so "ES" or "es-ES" does not match "es"
// and gets the fallback.
const Labels& pdf_labels(std::string_view language) {
  // Built on the first call and kept until the program ends, so callers may hold the returned
  // reference, as render_html does. The language makes a local static start once even when several
  // threads call at the same time.
  static const std::array<Labels, 7> tables = build_tables();
  for (size_t i = 0; i < LANGUAGES.size(); ++i) {
    if (LANGUAGES[i] == language) return tables[i];
  }
  // Position 1 is English, the fallback for a code that is not in the list. It depends on the
  // order of LANGUAGES and must move with it.
  return tables[1];
}

}  // namespace qv::services::sales_note_service
