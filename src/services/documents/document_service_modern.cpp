// The modern invoice template: party cards, a dark items header, the VAT breakdown beside the
// totals, and a payment box.
#include <algorithm>
#include <cmath>

#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "services/doc_locale/doc_locale.h"
#include "services/doc_locale/doc_locale_labels.h"
#include "services/documents/document_pages.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "utils/html_escape.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

using doc_locale::money;
using document_layout::general_number;
using utils::html_escape;

// The two outer cells of the lower table are styled by their own class: a descendant rule on
// the lower table would also reach the cells of the VAT and totals tables nested in them.
constexpr std::string_view STYLE = R"(
body { font-family: Helvetica, Arial, sans-serif; font-size: 9.5pt; color: #2c3340; margin: 0; padding: 0; }
table { width: 100%; border-collapse: collapse; }
.header-cell { vertical-align: top; padding: 0; }
.qr-cell { width: 150px; text-align: center; }
.date-cell { text-align: right; font-size: 9pt; }
.qr-label { font-size: 8pt; font-weight: bold; letter-spacing: 1px; color: #2f3b52; margin-top: 2px; }
.qr-caption { font-size: 6.5pt; color: #8a93a3; }
.muted { color: #8a93a3; }
.type-caption { margin-top: 5px; }
.title { font-size: 24pt; font-weight: bold; color: #2f3b52; margin-top: 14px; }
.number { font-size: 12pt; color: #5b6573; margin-top: 2px; }
.reference { font-size: 8.5pt; color: #c0392b; margin-top: 3px; }
.rule { border-top: 3px solid #2f3b52; margin-top: 10px; margin-bottom: 14px; }
.party-cell { width: 50%; vertical-align: top; padding: 0 6px; }
.card { background: #f5f6f8; border: 1px solid #e4e7ec; padding: 10px 12px; }
.tag { font-size: 7.5pt; letter-spacing: 1.5px; color: #8a93a3; margin-bottom: 4px; }
.party-name { font-size: 11pt; font-weight: bold; color: #2f3b52; margin-bottom: 3px; }
.party-line { font-size: 8.5pt; color: #5b6573; margin: 1px 0; }
.concept { font-size: 9pt; margin: 12px 2px 6px 2px; }
.items th { background: #2f3b52; color: #ffffff; font-size: 8pt; letter-spacing: 0.5px; padding: 7px 8px; text-align: left; }
.items td { padding: 7px 8px; border-bottom: 1px solid #e4e7ec; font-size: 9pt; }
.items .num { text-align: right; }
.desc { color: #2c3340; }
.lower { margin-top: 12px; }
.lower-cell { vertical-align: top; padding: 0 6px; }
.vat th { background: #eef0f3; color: #5b6573; font-size: 7.5pt; letter-spacing: 0.5px; padding: 4.5pt 6pt 1.5pt 6pt; text-align: left; border-bottom: 1px solid #e4e7ec; }
.vat td { padding: 3pt 6pt 1pt 6pt; font-size: 8.5pt; border-bottom: 1px solid #e4e7ec; }
.vat .num { text-align: right; }
.totals td { padding: 4px 2px; font-size: 9.5pt; }
.totals .t-label { color: #5b6573; }
.totals .t-val { text-align: right; font-weight: bold; }
.totals .negative { color: #c0392b; }
.spacer td { padding-top: 4px; font-size: 1pt; }
.totals .grand td { background: #2f3b52; color: #ffffff; font-size: 13pt; font-weight: bold; padding: 6pt 8pt 1pt 8pt; }
.totals .grand td.t-val { text-align: right; }
.payment { background: #f5f6f8; border: 1px solid #e4e7ec; padding: 9px 12px; margin-top: 14px; }
.box-tag { font-size: 7.5pt; letter-spacing: 1.5px; color: #8a93a3; margin-bottom: 3px; }
.method { font-size: 10pt; font-weight: bold; color: #2f3b52; }
.pay-line { font-size: 8.5pt; color: #5b6573; margin: 1px 0; }
.footer { margin-top: 14px; padding-top: 8px; border-top: 1px solid #e4e7ec; font-size: 6.8pt; color: #8a93a3; text-align: justify; }
)";

}  // namespace

// Prepares the parts that depend on loops or conditions first (item rows, VAT rows, withholding
// row, payment and issuer lines) and then appends the page from top to bottom. A part that does
// not apply stays an empty string, so the later concatenations need no further tests.
std::string DocumentService::render_modern_html(const models::Invoice& invoice,
                                                std::string_view language) const {
  // Every total and line net printed below comes from this single calculation; nothing is added up
  // again while the HTML is written.
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  // Gathers what the template needs beyond the invoice's own fields, such as the logo, the QR
  // image, the recipient and the ready-made discount and surcharge rows. The caption chooser and
  // the title below are references into it, so it has to outlive them.
  const RenderContext context = prepare_context(invoice, language);
  const CaptionChooser& t = context.t;
  const std::string& title = context.heading;
  const std::string reference = reference_line(invoice, language);

  std::string rows;
  // An index is used because each item is paired with figures.lines at the same position; the two
  // lists have to match in length and order.
  for (std::size_t line = 0; line < invoice.items.size(); ++line) {
    const models::InvoiceItem& item = invoice.items[line];
    // The description is free text and is escaped, while the numbers are formatted by helpers and
    // inserted directly. With zero minimum decimals, a quantity of 2 prints as 2 and 0.5 as 0.5.
    rows += "<tr><td class=\"desc\">" + html_escape(item.description) + "</td><td class=\"num\">" +
            document_layout::quantity_text(item.quantity, 0) + "</td><td class=\"num\">" +
            money_unit(item.unit_price) + "</td>";
    // These cells need a matching column in the head, which is context.dto_head, inserted there
    // between unit price and VAT rate.
    if (context.show_dto) rows += dto_cells(item);
    // The rate uses the short notation, so 21.0 prints as 21% and 5.5 as 5.5%. The amount is the
    // line's net, without VAT.
    rows += "<td class=\"num\">" + general_number(item.vat_rate) + "%</td><td class=\"num\">" +
            money(figures.lines[line].net.to_double()) + "</td></tr>";
  }

  // A copy is taken because context is const and its groups keep the order in which the rates
  // first appear on the lines.
  std::vector<document_layout::VatGroup> groups = context.vat_groups;
  // Ascending order makes the table independent of the line order: items at 21, 10 and 4 give rows
  // for 4, 10 and 21.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.rate < b.rate; });
  std::string vat_rows;
  // Each rate gets a row of its own, even when there is only one. A group with rate 21, base 200
  // and quota 42 fills the three cells with 21%, the formatted 200 and the formatted 42.
  for (const document_layout::VatGroup& group : groups) {
    vat_rows += "<tr><td>" + general_number(group.rate) + "%</td><td class=\"num\">" +
                money(group.base) + "</td><td class=\"num\">" + money(group.quota) + "</td></tr>";
  }

  // Stays empty when no withholding applies, so the totals table can include it unconditionally.
  std::string irpf_row;
  if (invoice.irpf_applies()) {
    // The percentage is rounded to a whole number for the label alone: 14.6 is shown as 15%, while
    // the amount is the one in the figures. The value carries two classes, "t-val" for alignment
    // and weight and "negative" for the red colour.
    irpf_row = "<tr><td class=\"t-label\">" +
               t("Retención IRPF", "IRPF Withholding", "Retenció IRPF") + " (" +
               general_number(std::nearbyint(invoice.irpf_rate)) +
               "%)</td><td class=\"t-val negative\">" +
               document_layout::taken_off(figures.irpf.to_double()) + "</td></tr>";
  }

  // The bank lines appear only if show_bank is set; the payment reference and link lines do not
  // depend on that flag. The elements use the class "pay-line", which this template's style block
  // has to define.
  const std::string payment_lines =
      document_layout::payment_lines_html(t, context.show_bank, context.bank, context.pay_info);
  const std::string issuer_lines = document_layout::issuer_lines_html(invoice.issuer);

  // STYLE is placed last so that its rules win over equally specific ones in the page rule and the
  // shared table rules. The title is escaped because it becomes part of the markup.
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>" +
                     html_escape(context.invoice_type_text) + "</title><style>" +
                     document_pages::page_rule(doc_locale::page_size(), "1.2cm",
                                               invoice.full_invoice_number(), language) +
                     std::string(document_pages::TABLE_RULES) + std::string(STYLE) +
                     "</style></head><body>";

  // The header is one row of three cells: logo, QR code, then date and type. The title is not
  // among them; it follows below the table at full width.
  html += "<table><tr><td class=\"header-cell\">";
  html += document_layout::logo_html(context.logo);
  html += "</td><td class=\"header-cell qr-cell\">";
  // The QR image, the label and the caption depend on there being a code. A set
  // show_verifactu_label prints nothing by itself, because its test is nested in this branch.
  if (!context.qr_base64.empty()) {
    html +=
        "<img src=\"data:image/png;base64," + context.qr_base64 + "\" width=\"96\" height=\"96\"/>";
    if (context.show_verifactu_label) html += "<div class=\"qr-label\">VERI*FACTU</div>";
    html += "<div class=\"qr-caption\">" +
            t("Sistema verificable AEAT", "AEAT-verifiable system", "Sistema verificable AEAT") +
            "</div>";
  } else {
    // Without a code the cell still gets a non-breaking space, so it is not empty and the date
    // keeps its place in the third column.
    html += "&nbsp;";
  }
  html += "</td><td class=\"header-cell date-cell\"><div class=\"muted\">" +
          t("Fecha de emisión", "Issue date", "Data d'emissió") + "</div><div><strong>" +
          doc_locale::fmt_date(invoice.issue_date) +
          "</strong></div><div class=\"muted type-caption\">" + t("Tipo", "Type", "Tipus") +
          "</div><div><strong>" + html_escape(context.invoice_type) +
          "</strong></div></td></tr></table>";

  // The number is escaped again here because each place that prints it starts from the raw value
  // of the invoice.
  html += "<div class=\"title\">" + title + "</div><div class=\"number\">" +
          html_escape(invoice.full_invoice_number()) + "</div>";
  // Only an invoice with a reference line gets this element; the rule that closes the title block
  // is printed either way.
  if (!reference.empty()) html += "<div class=\"reference\">" + reference + "</div>";
  html += "<div class=\"rule\"></div>";

  // Each party is a card inside its own half-width cell, so the card's border and background lie
  // within the cell's padding. The recipient comes from context, where an F2 has the final
  // consumer in place of a named customer. The address is passed unescaped because party_line_html
  // does the escaping.
  html += "<table><tr><td class=\"party-cell\"><div class=\"card\"><div class=\"tag\">" +
          t("EMISOR", "ISSUER", "EMISSOR") + "</div><div class=\"party-name\">" +
          html_escape(invoice.issuer.name) + "</div>" + issuer_lines +
          "</div></td><td class=\"party-cell\"><div class=\"card\"><div class=\"tag\">" +
          t("DESTINATARIO", "RECIPIENT", "DESTINATARI") + "</div><div class=\"party-name\">" +
          html_escape(context.recipient_name) + "</div>" +
          document_layout::party_line_html(
              doc_locale::recipient_ids(context.recipient_nif, "NIF:", language)) +
          document_layout::party_line_html(context.recipient_address) + "</div></td></tr></table>";

  // The test runs on the stripped text, so a description holding only blanks leaves no empty
  // subject line behind.
  const std::string concept_ = utils::strip(invoice.description);
  if (!concept_.empty()) {
    html += "<div class=\"concept\"><strong>" + t("Concepto", "Subject", "Concepte") +
            ":</strong> " + html_escape(concept_) + "</div>";
  }

  // The order of the head cells mirrors that of the item rows built above, and a column added to
  // one has to be added to the other. desc_width lands inside the opening th tag and so has to
  // bring its own leading space when it is not empty.
  html += "<table class=\"items\"><thead><tr><th" + context.desc_width + ">" +
          t("DESCRIPCIÓN", "DESCRIPTION", "DESCRIPCIÓ") + "</th><th class=\"num\">" +
          t("CANT.", "QTY", "QUANT.") + "</th><th class=\"num\">" +
          t("PRECIO UNIT.", "UNIT PRICE", "PREU UNIT.") + "</th>" + context.dto_head +
          "<th class=\"num\">" + t("IVA %", "VAT %", "IVA %") + "</th><th class=\"num\">" +
          t("IMPORTE", "AMOUNT", "IMPORT") + "</th></tr></thead><tbody>" + rows +
          "</tbody></table>";

  // An outer row holds two separate tables, the VAT breakdown on the left and the totals on the
  // right, so neither sets the other's column widths. The totals run from discounts over base,
  // VAT, surcharge and withholding to the grand total. Its colour rule, ".totals .grand td", is
  // more specific than ".totals .t-label", which keeps the label white on the dark row.
  html +=
      "<table class=\"lower\"><tr><td class=\"lower-cell\" style=\"width: 54%;\">"
      "<table class=\"vat\"><tr><th>" +
      t("TIPO IVA", "VAT RATE", "TIPUS IVA") + "</th><th class=\"num\">" +
      t("BASE", "BASE", "BASE") + "</th><th class=\"num\">" + t("CUOTA", "AMOUNT", "QUOTA") +
      "</th></tr>" + vat_rows +
      "</table></td><td class=\"lower-cell\" style=\"width: 46%;\"><table class=\"totals\">" +
      context.discount_rows + "<tr><td class=\"t-label\">" +
      t("Base Imponible", "Taxable Base", "Base Imposable") + "</td><td class=\"t-val\">" +
      money(figures.subtotal.to_double()) + "</td></tr><tr><td class=\"t-label\">" +
      t("Total IVA", "Total VAT", "Total IVA") + "</td><td class=\"t-val\">" +
      money(figures.total_vat.to_double()) + "</td></tr>" + context.recargo_rows + irpf_row +
      "<tr class=\"spacer\"><td colspan=\"2\">&nbsp;</td></tr>" +
      "<tr class=\"grand\"><td class=\"t-label\">TOTAL</td><td class=\"t-val\">" +
      money(figures.total.to_double()) + "</td></tr></table></td></tr></table>";

  // The payment box is a block of its own below both tables and takes the full page width. The
  // method name is escaped here, while payment_lines is already HTML and is appended as it is.
  html += "<div class=\"payment\"><div class=\"box-tag\">" +
          t("MÉTODO DE PAGO", "PAYMENT METHOD", "MÈTODE DE PAGAMENT") +
          "</div><div class=\"method\">" + html_escape(context.payment_label) + "</div>" +
          payment_lines + "</div>";
  // The notes are finished markup and must not be escaped, unlike the data protection text in the
  // footer, which is plain text.
  html += context.operation_notes;
  html += "<div class=\"footer\">" + html_escape(context.gdpr) + "</div></body></html>";
  return html;
}

}  // namespace qv::services
