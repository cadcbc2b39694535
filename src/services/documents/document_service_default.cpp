// The default invoice template: the boxed A4 (US letter) layout most invoices print in.
#include <algorithm>
#include <cmath>

#include "config/doc_translations.h"
#include "config/placeholders.h"
#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "models/record_rules.h"
#include "services/doc_locale/doc_locale.h"
#include "services/doc_locale/doc_locale_labels.h"
#include "services/documents/document_pages.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "utils/html_escape.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

using doc_locale::money;
using document_layout::general_number;
using utils::html_escape;

// Builds one complete HTML page for an invoice, with its styles inline and its QR code embedded as
// image data. render_default_html first works out the figures and turns items, taxes, amounts and
// payment into separate strings of markup, then joins them in the order they take on the page.
// special_block adds a box for substitute and rectificative invoices and gives an empty string for
// other types. Names, addresses and descriptions are escaped where they enter the markup, because
// the small joining helpers insert what they are given unchanged.
constexpr std::string_view STYLE = R"(
body { font-family: Helvetica, Arial, sans-serif; font-size: 10pt; line-height: 1.3; color: #000; margin: 0; }
table { width: 100%; border-collapse: collapse; }
.header-table { margin-bottom: 10px; }
.header-table td { vertical-align: top; padding: 0; }
.qr-cell { width: 120px; text-align: center; }
.qr-cell img { width: 100px; height: 100px; }
.qr-label { font-weight: bold; font-size: 10pt; margin-top: 3px; }
.logo-cell { text-align: right; vertical-align: top; }
.box { border: 1px solid #000; padding: 8px; margin-bottom: 8px; }
.concept { text-align: center; }
.box-title { font-weight: bold; font-size: 11pt; margin-bottom: 3px; }
.info-row { padding: 2px 0; }
.title-table { margin-bottom: 8px; }
.gray-row td { background: #d9d9d9; padding: 4px 8px; font-weight: bold; }
.items-table { margin: 8px 0; }
.items-table th, .items-table td { border: 1px solid #000; padding: 4px 6px; text-align: left; }
.items-table th { background: #f0f0f0; font-weight: bold; }
.items-table .num { text-align: right; }
.items-table .center { text-align: center; white-space: nowrap; }
.totals-table { margin-top: 8px; }
.tax-section, .amounts-section { width: 48%; vertical-align: top; padding: 0 5px; }
.tax-header, .amounts-header { background: #d9d9d9; padding: 4px 8px; font-weight: bold; text-align: center; border: 1px solid #000; }
.inner-table { width: 100%; }
.inner-table th, .inner-table td { border: 1px solid #000; padding: 4px 6px; text-align: left; }
.inner-table th { background: #f0f0f0; }
.inner-table .num { text-align: right; }
.total-row td { font-weight: bold; font-size: 11pt; }
.payment-box { border: 1px solid #000; padding: 8px; margin-top: 8px; }
.footer { text-align: center; font-size: 7pt; color: #555; margin-top: 15px; padding-top: 8px; border-top: 1px solid #ccc; }
)";

// Ties an invoice type to the key of its translated cause and to the Spanish wording handed to
// text_or as the fallback. The views own no text, so they must point at storage that outlives the
// table, as the string literals in CAUSES do.
struct RectificationCause {
  std::string_view type;
  std::string_view key;
  std::string_view fallback;
};

// The whole type is compared, so "R2" picks the second row. A type that begins with R but has no
// row here still gets its rectification box, with the cause left blank.
constexpr RectificationCause CAUSES[] = {
    {"R1", "html_rectification_art_80_1", "Art. 80.1, 80.2, 80.6 LIVA"},
    {"R2", "html_rectification_art_80_3", "Art. 80.3 LIVA - Concurso de acreedores"},
    {"R3", "html_rectification_art_80_4", "Art. 80.4 LIVA - Créditos incobrables"},
    {"R4", "html_rectification_other", "Art. 89 LIVA - Resto de causas"},
    {"R5", "html_rectification_simplified", "Rectificación de factura simplificada"},
};

// The separator goes before each part except the first: "A1" and "A2" with ", " give "A1, A2". A
// single part comes back as it is, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The content is inserted as markup, not escaped, so that callers can pass bold captions and line
// breaks. Text taken from the invoice must therefore be escaped before it gets here.
std::string info_row(std::string_view content) {
  return "<div class=\"info-row\">" + std::string(content) + "</div>";
}

// The reference box of a substitute invoice or the rectification box of a rectificative.
std::string special_block(const models::Invoice& invoice, const config::StringTable& texts) {
  using document_layout::text_or;
  if (invoice.invoice_type == "F3") {
    std::vector<std::string> sentences;
    const std::string sentence =
        text_or(texts, "html_substitutes_invoice",
                "Esta factura sustituye a la factura simplificada nº {number} de fecha {date}");
    // The same template is filled once for each replaced invoice, so two of them give two
    // sentences in one box, parted by a line break.
    for (const models::InvoiceReference& replaced : invoice.replaced_invoices) {
      // Escaping has to happen before the template is filled. Done on the joined sentences, it
      // would also turn the line-break tags into visible text.
      const std::string number = html_escape(replaced.number);
      const std::string date = document_layout::ref_date(replaced.date);
      sentences.push_back(
          config::fill_placeholders(sentence, {{"number", number}, {"date", date}}));
    }
    return "<div class=\"box\"><div class=\"box-title\">" +
           text_or(texts, "html_reference_block_title", "REFERENCIA / SUSTITUCIÓN") + "</div>" +
           info_row(join(sentences, "<br/>")) + "</div>";
  }
  // A type that is neither F3 nor starts with R, such as F1, ends here with an empty string, which
  // the caller can append without testing it.
  if (!invoice.invoice_type.starts_with("R")) return "";
  std::string cause;
  for (const RectificationCause& entry : CAUSES) {
    if (entry.type == invoice.invoice_type) cause = text_or(texts, entry.key, entry.fallback);
  }
  return "<div class=\"box\"><div class=\"box-title\">" +
         text_or(texts, "html_rectification_block_title", "INFORMACIÓN DE RECTIFICACIÓN") +
         "</div>" +
         info_row("<strong>" + text_or(texts, "html_rectified_invoice", "Factura Rectificada:") +
                  "</strong> " + join(reference_refs(invoice), ", ")) +
         info_row("<strong>" + text_or(texts, "html_rectification_cause", "Causa:") + "</strong> " +
                  cause) +
         "</div>";
}

}  // namespace

// Rows and amounts are collected in their own strings before the page is begun, so the order of
// the first half is free, while the order of the appends to html is the order on paper. The
// invoice is only read, and the result is returned as text, with no file written here.
std::string DocumentService::render_default_html(const models::Invoice& invoice,
                                                 std::string_view language) const {
  // Calculated once and used for the line amounts, subtotal, VAT, withholding and total, so these
  // printed numbers come from the same calculation.
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  const config::StringTable& texts = document_layout::interface_texts(language);
  // Takes the wordings in the order Spanish, English, Catalan. Every call below must keep that
  // order, since a swapped pair would still compile and print the wrong language.
  const CaptionChooser t{std::string(language)};
  const std::string qr = qr_base64(invoice);
  const document_layout::PreparedLogo logo =
      document_layout::prepare_logo(invoice.logo_path, document_layout::INVOICE_LOGO_BOX);
  const std::string title = document_layout::invoice_type_title(invoice.invoice_type, language);
  // Decides three things that must agree: two more cells in each item row, two more headings in
  // the items table, and the gross and discount rows among the amounts.
  const bool show_dto = invoice.has_discount();
  const std::string tax_name = doc_locale::tax_label(language);
  const std::string id_caption = t("NIF:", "Tax ID:", "NIF:");
  const std::string name_caption = t("Nombre y apellidos:", "Name:", "Nom i cognoms:");
  const std::string address_caption = t("Dirección:", "Address:", "Adreça:");

  std::string rows;
  // Counts by index because figures.lines runs parallel to invoice.items: the net of item 0 is
  // figures.lines[0]. The figures must come from this same invoice, with its items unchanged
  // since.
  for (std::size_t line = 0; line < invoice.items.size(); ++line) {
    const models::InvoiceItem& item = invoice.items[line];
    rows += "<tr><td>" + html_escape(item.description) + "</td><td class=\"center\">" +
            general_number(item.vat_rate) + " %</td><td class=\"num\">" +
            document_layout::quantity_text(item.quantity, 2) + "</td><td class=\"num\">" +
            money_unit(item.unit_price) + "</td>";
    // With discounts a row has seven cells, without them five. The heading row further down tests
    // the same flag, and changing one place alone would shift the amounts under the wrong
    // captions.
    if (show_dto) {
      rows += "<td class=\"num\">" + fmt_pct(item.discount) + "</td><td class=\"num\">" +
              money_unit(item.net_unit_price()) + "</td>";
    }
    rows += "<td class=\"num\">" + money(figures.lines[line].net.to_double()) + "</td></tr>";
  }

  std::vector<document_layout::VatGroup> groups = document_layout::vat_groups(invoice);
  // Rates print in ascending order whatever the order of the items, so groups at 21, 4 and 10 come
  // out as 4, 10, 21. The sort is stable, so groups with equal rates would keep their order.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.rate < b.rate; });
  std::string tax_rows;
  for (const document_layout::VatGroup& group : groups) {
    tax_rows += "<tr><td>" + money(group.base) + "</td><td>" + tax_name + " (" +
                general_number(group.rate) + " %)</td><td>" + money(group.quota) + "</td></tr>";
  }
  const std::string surcharge_caption = t("R. equivalencia", "Eq. surcharge", "R. equivalència");
  // Surcharge groups go into the same three columns as the VAT groups, after them, with a caption
  // of their own to tell the two apart. An invoice without such groups adds no rows.
  for (const RecargoGroup& group : recargo_groups(invoice)) {
    tax_rows += "<tr><td>" + money(group.base) + "</td><td>" + surcharge_caption + " (" +
                general_number(group.rate) + " %)</td><td>" + money(group.cuota) + "</td></tr>";
  }

  std::string amount_rows;
  // Gross amount and discounts lead down to the subtotal, so they come before it and are left out
  // when no discount applies.
  if (show_dto) {
    const DiscountSummary summary = discount_summary(invoice);
    amount_rows += "<tr><td>" + t("Importe bruto:", "Gross amount:", "Import brut:") +
                   "</td><td class=\"num\">" + money(summary.gross) + "</td></tr><tr><td>" +
                   t("Descuentos:", "Discounts:", "Descomptes:") +
                   "</td><td class=\"num\" style=\"color: #cc0000;\">" +
                   document_layout::taken_off(summary.discount) + "</td></tr>";
  }
  amount_rows += "<tr><td>" + t("Subtotal:", "Subtotal:", "Subtotal:") + "</td><td class=\"num\">" +
                 money(figures.subtotal.to_double()) + "</td></tr><tr><td>" +
                 t("IVA:", "VAT:", "IVA:") + "</td><td class=\"num\">" +
                 money(figures.total_vat.to_double()) + "</td></tr>";
  for (const RecargoLine& line : recargo_lines(invoice, language)) {
    amount_rows += "<tr><td>" + line.label + "</td><td class=\"num\">" + line.amount + "</td></tr>";
  }
  // The withholding row and the legal notice near the end of the page depend on the same test, so
  // that both appear or neither does.
  if (invoice.irpf_applies()) {
    amount_rows += "<tr><td>" + t("Retención IRPF:", "IRPF Withholding:", "Retenció IRPF:") + " (" +
                   general_number(std::nearbyint(invoice.irpf_rate)) +
                   "%)</td><td class=\"num\" style=\"color: #cc0000;\">" +
                   document_layout::taken_off(figures.irpf.to_double()) + "</td></tr>";
  }
  // This is the amount to pay, after the withholding: a base of 100 with 21 of VAT and 15 withheld
  // prints 106, not 121.
  amount_rows += "<tr class=\"total-row\"><td>" + t("TOTAL:", "TOTAL:", "TOTAL:") +
                 "</td><td class=\"num\">" + money(figures.total.to_double()) + "</td></tr>";

  const json pay_info = payment_info(invoice);
  std::string payment =
      "<strong>" + t("Método de pago:", "Payment method:", "Mètode de pagament:") + "</strong> " +
      html_escape(document_layout::payment_label(texts, invoice.payment_type));
  // A missing show_bank counts as false, so the bank lines are left out. Inside, a missing field
  // is read as a null value instead of raising an error, and its text passes through or_dash
  // before it is escaped.
  if (utils::truthy(pay_info.value("show_bank", json(false)))) {
    payment += "<div>" + t("Banco:", "Bank:", "Banc:") + " " +
               html_escape(document_layout::or_dash(
                   document_layout::field_text(pay_info.value("bank_name", json())))) +
               "</div><div>IBAN: " +
               html_escape(document_layout::or_dash(
                   document_layout::field_text(pay_info.value("iban_formatted", json())))) +
               "</div><div>SWIFT/BIC: " +
               html_escape(document_layout::or_dash(
                   document_layout::field_text(pay_info.value("swift", json())))) +
               "</div>";
  }
  payment += document_layout::pay_extra_html(pay_info, t);

  const document_layout::RecipientBlock recipient =
      document_layout::recipient_block(invoice, texts);
  // Trimmed first, so that a description made of spaces alone counts as empty and leaves no empty
  // box on the page.
  const std::string concept_ = utils::strip(invoice.description);

  // The page rule needs the invoice number and the language, so it is made here and not kept in
  // STYLE. STYLE comes last because, between CSS rules of equal weight, the later one wins.
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>" +
                     html_escape(title) + "</title><style>" +
                     document_pages::page_rule(doc_locale::page_size(), "1cm",
                                               invoice.full_invoice_number(), language) +
                     std::string(document_pages::TABLE_RULES) + std::string(STYLE) +
                     "</style></head><body>";
  html += "<table class=\"header-table\"><tr><td class=\"qr-cell\">";
  if (!qr.empty()) {
    // The picture travels inside the page as base64 data, so whatever displays or prints the HTML
    // needs no separate image file for it.
    html += "<img src=\"data:image/png;base64," + qr + "\" width=\"100\" height=\"100\"/>";
    if (document_layout::show_verifactu_label(invoice)) {
      html += "<div class=\"qr-label\">VERI*FACTU</div>";
    }
  } else {
    // Without a QR code the cell gets a non-breaking space and stays in the table, which leaves
    // the logo in the second column.
    html += "&nbsp;";
  }
  html += "</td><td class=\"logo-cell\">";
  html += document_layout::logo_html(logo);
  html += "</td></tr></table>";

  html += "<div class=\"box\"><div class=\"box-title\">" + t("EMISOR", "ISSUER", "EMISSOR") +
          "</div>" + info_row(html_escape(doc_locale::issuer_ids(invoice.issuer, id_caption))) +
          info_row(name_caption + " " + html_escape(invoice.issuer.name)) +
          info_row(address_caption + " " + html_escape(invoice.issuer.address)) + "</div>";

  // The issue date, formatted once, fills both the operation date and the date of issue.
  const std::string date = doc_locale::fmt_date(invoice.issue_date);
  html += "<table class=\"title-table\"><tr class=\"gray-row\"><td style=\"width: 50%;\">" +
          html_escape(title) + "</td><td style=\"width: 50%;\">" +
          t("Fecha de operación:", "Operation Date:", "Data d'operació:") + " " + date +
          "</td></tr><tr class=\"gray-row\"><td>" + texts.at("header_number") + " " +
          html_escape(invoice.full_invoice_number()) + "</td><td>" +
          t("Fecha de emisión:", "Issue Date:", "Data d'emissió:") + " " + date +
          "</td></tr></table>";

  if (!concept_.empty()) {
    html += "<div class=\"box concept\"><div class=\"box-title\">" + html_escape(concept_) +
            "</div></div>";
  }

  html += "<div class=\"box\"><div class=\"box-title\">" +
          t("DESTINATARIO", "RECIPIENT", "DESTINATARI") + "</div>" +
          info_row(html_escape(doc_locale::recipient_ids(recipient.nif, id_caption, language))) +
          info_row(name_caption + " " + html_escape(recipient.name)) +
          info_row(address_caption + " " + html_escape(recipient.address)) + "</div>";

  // Placed between the recipient and the items. For ordinary invoices this appends an empty string
  // and the layout closes up.
  html += special_block(invoice, texts);

  // The description column is held to 30% only when the discount columns are shown, leaving room
  // for the six columns beside it.
  html += "<table class=\"items-table\"><thead><tr><th" +
          std::string(show_dto ? " style=\"width: 30%;\"" : "") + ">" +
          t("Descripción", "Description", "Descripció") + "</th><th class=\"center\">" + tax_name +
          "</th><th class=\"num\">" + t("Uds.", "Qty", "Ut.") + "</th><th class=\"num\">" +
          t("Precio unitario", "Unit Price", "Preu unitari") + "</th>";
  if (show_dto) {
    html += "<th class=\"num\">" + t("Dto.", "Disc.", "Dte.") + "</th><th class=\"num\">" +
            t("Precio neto", "Net price", "Preu net") + "</th>";
  }
  html += "<th class=\"num\">" +
          t("Importe con descuentos", "Amount with discounts", "Import amb descomptes") +
          "</th></tr></thead><tbody>" + rows + "</tbody></table>";

  // An outer table with one row sets taxes and amounts side by side; each cell holds an inner
  // table filled with the rows prepared above.
  html += "<table class=\"totals-table\"><tr><td class=\"tax-section\"><div class=\"tax-header\">" +
          t("IMPUESTOS", "TAXES", "IMPOSTOS") + "</div><table class=\"inner-table\"><tr><th>" +
          t("Base Imponible", "Taxable Base", "Base Imposable") + "</th><th>" +
          t("Tipo Impositivo", "Tax Rate", "Tipus Impositiu") + "</th><th>" +
          t("Cuota Repercutida", "Tax Amount", "Quota Repercutida") + "</th></tr>" + tax_rows +
          "</table></td><td class=\"amounts-section\"><div class=\"amounts-header\">" +
          t("IMPORTES", "AMOUNTS", "IMPORTS") + "</div><table class=\"inner-table\">" +
          amount_rows + "</table></td></tr></table>";

  // Inserted as finished markup: the bank fields and the payment label were escaped while the
  // string was being built, and escaping it again would show the tags.
  html += "<div class=\"payment-box\">" + payment + "</div>";
  html += document_layout::footer_notes_html(invoice, language);
  if (invoice.irpf_applies()) {
    html += "<div style=\"margin-top: 10px; padding: 5px; font-size: 8pt; color: #666;\">" +
            config::fill_placeholders(
                t("Sujeto a retención del IRPF del {rate}% según art. 101 Ley 35/2006",
                  "Subject to IRPF withholding of {rate}% per art. 101 Law 35/2006",
                  "Subjecte a retenció de l'IRPF del {rate}% segons art. 101 Llei 35/2006"),
                {{"rate", utils::float_repr(invoice.irpf_rate)}}) +
            "</div>";
  }
  html += "<div class=\"footer\">" + html_escape(models::gdpr_notice(language, invoice)) +
          "</div></body></html>";
  return html;
}

}  // namespace qv::services
