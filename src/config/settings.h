// The interface string table in seven languages, assembled once from the base strings and the
// feature string packs, and the settings module's code tables.
#pragma once

#include <array>
#include <string_view>

#include "config/string_table.h"

namespace qv::config {

// The table's languages, in table order.
inline constexpr std::array<std::string_view, 7> TRANSLATION_LANGUAGES = {"es", "en", "ca", "fr",
                                                                          "de", "it", "pt"};

// TRANSLATIONS: language -> (key -> text), built on first use (thread-safe) and read-only after.
// Throws TranslationLoadError when a string file is missing or malformed; nothing partial is
// ever returned. The table resolves no fallback: each reader applies its own.
const Translations& get_translations();

// The row of a code table whose `code` equals `code`, or null.
template <typename Table>
constexpr const typename Table::value_type* find_code(const Table& table, std::string_view code) {
  for (const auto& row : table) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// IVA_RATES: the Spanish VAT rates by their text, as percentages.
struct IvaRate {
  std::string_view code;
  double rate;
};
inline constexpr std::array<IvaRate, 4> IVA_RATES = {{
    {"21", 21.0},
    {"10", 10.0},
    {"4", 4.0},
    {"0", 0.0},
}};

// A code with its names in Spanish, English and Catalan.
struct CodeName {
  std::string_view code;
  std::string_view es;
  std::string_view en;
  std::string_view ca;
};

// PAYMENT_TYPES: payment method code -> names.
inline constexpr std::array<CodeName, 5> PAYMENT_TYPES = {{
    {"01", "Transferencia Bancaria", "Bank Transfer", "Transferència Bancària"},
    {"02", "Efectivo", "Cash", "Efectiu"},
    {"03", "Tarjeta de Crédito", "Credit Card", "Targeta de Crèdit"},
    {"04", "Domiciliado", "Direct Debit", "Domiciliat"},
    {"05", "Plataforma Online", "Online Platform", "Plataforma Online"},
}};

// RECTIFICATION_REASONS: what a rectification concerns; 01 to 16 name a field of the invoice,
// 80 to 85 a recalculation of the tax.
inline constexpr std::array<CodeName, 22> RECTIFICATION_REASONS = {{
    {"01", "Número de la factura", "Invoice number", "Número de la factura"},
    {"02", "Serie de la factura", "Invoice series", "Sèrie de la factura"},
    {"03", "Fecha expedición", "Issue date", "Data d'expedició"},
    {"04", "Nombre y apellidos/Razón Social-Emisor", "Name/Business name-Issuer",
     "Nom i cognoms/Raó Social-Emissor"},
    {"05", "Nombre y apellidos/Razón Social-Receptor", "Name/Business name-Recipient",
     "Nom i cognoms/Raó Social-Destinatari"},
    {"06", "Identificación fiscal Emisor/obligado", "Tax ID Issuer",
     "Identificació fiscal Emissor/obligat"},
    {"07", "Identificación fiscal Receptor", "Tax ID Recipient",
     "Identificació fiscal Destinatari"},
    {"08", "Domicilio Emisor/Obligado", "Address Issuer", "Domicili Emissor/Obligat"},
    {"09", "Domicilio Receptor", "Address Recipient", "Domicili Destinatari"},
    {"10", "Detalle Operación", "Operation details", "Detall Operació"},
    {"11", "Porcentaje impositivo a aplicar", "Tax rate to apply",
     "Percentatge impositiu a aplicar"},
    {"12", "Cuota tributaria a aplicar", "Tax amount to apply", "Quota tributària a aplicar"},
    {"13", "Fecha/Periodo a aplicar", "Date/Period to apply", "Data/Període a aplicar"},
    {"14", "Clase de factura", "Invoice class", "Classe de factura"},
    {"15", "Literales legales", "Legal text", "Literals legals"},
    {"16", "Base imponible", "Tax base", "Base imposable"},
    {"80", "Cálculo de cuotas repercutidas", "Calculation of passed-on fees",
     "Càlcul de quotes repercutides"},
    {"81", "Cálculo de cuotas retenidas", "Calculation of withheld fees",
     "Càlcul de quotes retingudes"},
    {"82", "Base imponible modificada por devolución de envases/embalajes",
     "Tax base modified by container/packaging return",
     "Base imposable modificada per devolució d'envasos/embalatges"},
    {"83", "Base imponible modificada por descuentos y bonificaciones",
     "Tax base modified by discounts", "Base imposable modificada per descomptes i bonificacions"},
    {"84", "Base imponible modificada por resolución firme, judicial o administrativa",
     "Tax base modified by final resolution",
     "Base imposable modificada per resolució ferma, judicial o administrativa"},
    {"85",
     "Base imponible modificada cuotas repercutidas no satisfechas. Auto de declaración de "
     "concurso",
     "Tax base modified unsatisfied fees. Bankruptcy declaration",
     "Base imposable modificada quotes repercutides no satisfetes. Acte de declaració de "
     "concurs"},
}};

// An invoice type code with its label.
struct InvoiceTypeLabel {
  std::string_view code;
  std::string_view label;
};

// One language's labels of the eight invoice types F1, F2, F3, R1 to R5.
struct InvoiceTypeLabels {
  std::string_view code;  // the language
  std::array<InvoiceTypeLabel, 8> types;
};

// INVOICE_TYPES_GUI: the interface labels, in Spanish, English and Catalan.
inline constexpr std::array<InvoiceTypeLabels, 3> INVOICE_TYPES_GUI = {{
    {"es",
     {{{"F1", "F1 Ordinaria"},
       {"F2", "F2 Simplificada"},
       {"F3", "F3 Sustitutiva"},
       {"R1", "R1 Rectificativa por error"},
       {"R2", "R2 Concurso de Acreedores"},
       {"R3", "R3 Créditos Incobrables"},
       {"R4", "R4 Resto de causas"},
       {"R5", "R5 Rectificativa simplificada"}}}},
    {"en",
     {{{"F1", "F1 Standard"},
       {"F2", "F2 Simplified"},
       {"F3", "F3 Substitute"},
       {"R1", "R1 Rectification - Error"},
       {"R2", "R2 Creditors Bankruptcy"},
       {"R3", "R3 Bad Debts"},
       {"R4", "R4 Other Reasons"},
       {"R5", "R5 Simplified Rectification"}}}},
    {"ca",
     {{{"F1", "F1 Ordinària"},
       {"F2", "F2 Simplificada"},
       {"F3", "F3 Substitutiva"},
       {"R1", "R1 Rectificativa per error"},
       {"R2", "R2 Concurs de Creditors"},
       {"R3", "R3 Crèdits Incobrables"},
       {"R4", "R4 Resta de causes"},
       {"R5", "R5 Rectificativa simplificada"}}}},
}};

// INVOICE_TYPES_PDF: the title printed on a document, in all seven languages.
inline constexpr std::array<InvoiceTypeLabels, 7> INVOICE_TYPES_PDF = {{
    {"es",
     {{{"F1", "Factura Ordinaria"},
       {"F2", "Factura Simplificada"},
       {"F3", "Factura Sustitutiva"},
       {"R1", "Factura Rectificativa (R1)"},
       {"R2", "Factura Rectificativa Concurso de Acreedores (R2)"},
       {"R3", "Factura Rectificativa Créditos Incobrables (R3)"},
       {"R4", "Factura Rectificativa Resto de causas (R4)"},
       {"R5", "Factura Rectificativa de Factura simplificada (R5)"}}}},
    {"en",
     {{{"F1", "Standard Invoice"},
       {"F2", "Simplified Invoice"},
       {"F3", "Substitute Invoice"},
       {"R1", "Rectification Invoice (R1)"},
       {"R2", "Rectification Invoice - Creditors Bankruptcy (R2)"},
       {"R3", "Rectification Invoice - Bad Debts (R3)"},
       {"R4", "Rectification Invoice - Other Reasons (R4)"},
       {"R5", "Simplified Invoice Rectification (R5)"}}}},
    {"ca",
     {{{"F1", "Factura Ordinària"},
       {"F2", "Factura Simplificada"},
       {"F3", "Factura Substitutiva"},
       {"R1", "Factura Rectificativa (R1)"},
       {"R2", "Factura Rectificativa Concurs de Creditors (R2)"},
       {"R3", "Factura Rectificativa Crèdits Incobrables (R3)"},
       {"R4", "Factura Rectificativa Resta de causes (R4)"},
       {"R5", "Factura Rectificativa de Factura simplificada (R5)"}}}},
    {"fr",
     {{{"F1", "Facture ordinaire"},
       {"F2", "Facture simplifiée"},
       {"F3", "Facture de substitution"},
       {"R1", "Facture rectificative (R1)"},
       {"R2", "Facture rectificative - Procédure collective (R2)"},
       {"R3", "Facture rectificative - Créances irrécouvrables (R3)"},
       {"R4", "Facture rectificative - Autres motifs (R4)"},
       {"R5", "Facture rectificative de facture simplifiée (R5)"}}}},
    {"de",
     {{{"F1", "Rechnung"},
       {"F2", "Vereinfachte Rechnung"},
       {"F3", "Ersatzrechnung"},
       {"R1", "Korrekturrechnung (R1)"},
       {"R2", "Korrekturrechnung – Insolvenzverfahren (R2)"},
       {"R3", "Korrekturrechnung – Uneinbringliche Forderungen (R3)"},
       {"R4", "Korrekturrechnung – Sonstige Gründe (R4)"},
       {"R5", "Korrektur einer vereinfachten Rechnung (R5)"}}}},
    {"it",
     {{{"F1", "Fattura ordinaria"},
       {"F2", "Fattura semplificata"},
       {"F3", "Fattura sostitutiva"},
       {"R1", "Fattura rettificativa (R1)"},
       {"R2", "Fattura rettificativa - Procedura concorsuale (R2)"},
       {"R3", "Fattura rettificativa - Crediti inesigibili (R3)"},
       {"R4", "Fattura rettificativa - Altre cause (R4)"},
       {"R5", "Rettifica di fattura semplificata (R5)"}}}},
    {"pt",
     {{{"F1", "Fatura Ordinária"},
       {"F2", "Fatura Simplificada"},
       {"F3", "Fatura Substitutiva"},
       {"R1", "Fatura Retificativa (R1)"},
       {"R2", "Fatura Retificativa - Insolvência (R2)"},
       {"R3", "Fatura Retificativa - Créditos Incobráveis (R3)"},
       {"R4", "Fatura Retificativa - Outros Motivos (R4)"},
       {"R5", "Fatura Retificativa de Fatura Simplificada (R5)"}}}},
}};

// The data folder and the database file, relative to the application data folder. Nothing
// builds a path from them: the folders are resolved by the application data folder module.
inline constexpr std::string_view OUTPUT_DIR = "data";
inline constexpr std::string_view DATABASE_PATH = "data/invoices.db";

}  // namespace qv::config
