// The elegant invoice template: one accent colour, a key-fact strip, hairline item rows and a
// band with the payment method beside the totals.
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

// The sum band's two cells carry their own class, so that their alignment and padding do not
// reach the cells of the totals table nested in the second one.
constexpr std::string_view STYLE = R"(
body { font-family: Helvetica, Arial, sans-serif; font-size: 9.5pt; color: #33373f; margin: 0; padding: 0; }
table { width: 100%; border-collapse: collapse; }
.band-cell { vertical-align: top; padding: 0; }
.heading { font-size: 22pt; font-weight: bold; letter-spacing: 4px; color: #3d4a6b; }
.sub-heading { font-size: 10pt; letter-spacing: 1px; color: #9aa0ad; margin-top: 3px; }
.rectification { font-size: 8.5pt; color: #c0392b; margin-top: 3px; }
.qr-cell { width: 124px; text-align: center; }
.qr-caption { font-size: 6.5pt; color: #9aa0ad; }
.mark { font-size: 6.5pt; font-weight: bold; letter-spacing: 0.5px; color: #3d4a6b; }
.logo-cell { text-align: right; }
.accent-rule { border-top: 2px solid #3d4a6b; margin: 12px 0; }
.facts { font-size: 8.5pt; background: #f4f5f7; }
.facts td { padding: 7px 10px; }
.fact-key { color: #9aa0ad; letter-spacing: 0.5px; }
.fact-value { font-weight: bold; color: #3d4a6b; }
.subject { font-size: 9.5pt; color: #3d4a6b; margin: 10px 0; }
.party-cell { width: 50%; vertical-align: top; padding: 14px 14px 14px 0; }
.party-tag { font-size: 7.5pt; letter-spacing: 2px; color: #3d4a6b; border-bottom: 1px solid #e2e4e9; padding-bottom: 3px; margin-bottom: 5px; }
.party-name { font-size: 10.5pt; font-weight: bold; margin-bottom: 2px; }
.party-line { font-size: 8.5pt; color: #5b616d; margin: 1px 0; }
.items th { font-size: 7.5pt; letter-spacing: 1px; color: #3d4a6b; padding: 6px 8px; border-bottom: 2px solid #3d4a6b; text-align: left; }
.items td { font-size: 9pt; padding: 7px 8px; border-bottom: 1px solid #ececf0; }
.items .num { text-align: right; }
.shaded td { background: #f7f8fa; }
.sum-band { margin-top: 16px; }
.payment-cell { width: 54%; padding: 0 16px 0 0; vertical-align: top; }
.totals-cell { width: 46%; padding: 0; vertical-align: top; }
.payment-tag { font-size: 7.5pt; letter-spacing: 2px; color: #3d4a6b; margin-bottom: 4px; }
.method { font-size: 9.5pt; font-weight: bold; margin-bottom: 3px; }
.pay-line { font-size: 8.5pt; color: #5b616d; margin: 1px 0; }
.totals td { font-size: 9.5pt; padding: 4px 2px; }
.totals .t-label { color: #5b616d; }
.totals .t-val { font-weight: bold; text-align: right; }
.totals .negative { color: #c0392b; }
.spacer td { font-size: 1pt; padding-top: 3px; }
.totals .total-band td { font-size: 12pt; color: #ffffff; background: #3d4a6b; padding: 5.5pt 8pt 1pt 8pt; }
.totals .total-band td.t-val { text-align: right; }
.footer { font-size: 6.8pt; color: #9aa0ad; text-align: justify; margin-top: 16px; padding-top: 8px; border-top: 1px solid #e2e4e9; }
)";

// Builds one cell of the key-fact strip, caption above value. Neither argument is escaped here, so
// a caller has to pass finished HTML: the invoice type and number go through html_escape first,
// while captions go in as they are.
std::string fact(std::string_view key, std::string_view value) {
  return "<td><div class=\"fact-key\">" + std::string(key) + "</div><div class=\"fact-value\">" +
         std::string(value) + "</div></td>";
}

// Builds one two-cell row of the totals table. Label and value are inserted as given, which lets
// the rate breakdown put an HTML entity in its label. A caller that replaces value_class has to
// name "t-val" again, as the withholding does with "t-val negative"; otherwise the amount loses
// its bold type and right alignment.
std::string total_row(std::string_view label, std::string_view value,
                      std::string_view value_class = "t-val") {
  return "<tr><td class=\"t-label\">" + std::string(label) + "</td><td class=\"" +
         std::string(value_class) + "\">" + std::string(value) + "</td></tr>";
}

}  // namespace

// Composes the whole document as one string. The item rows, totals rows, payment lines and issuer
// lines are built first, then the page is appended from top to bottom, so the order of the +=
// steps from the header table on is the printed order.
std::string DocumentService::render_elegant_html(const models::Invoice& invoice,
                                                 std::string_view language) const {
  // The figures are worked out once, and the line nets, subtotal, tax, withholding and total below
  // are all read from this one result.
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  const RenderContext context = prepare_context(invoice, language);
  // This and the heading are references into context, so context has to stay alive until the last
  // caption is chosen; as a local of this method it does.
  const CaptionChooser& t = context.t;
  const std::string& heading = context.heading;
  const std::string reference = reference_line(invoice, language);
  // Stripping comes before the emptiness test further down, so a description made only of blanks
  // prints no subject line.
  const std::string concept_ = utils::strip(invoice.description);
  const std::string tax_name = doc_locale::tax_label(language);

  std::string rows;
  // The index serves two purposes: it picks the shading and it finds the item's entry in
  // figures.lines, which has to hold one entry per item in the same order.
  for (std::size_t i = 0; i < invoice.items.size(); ++i) {
    const models::InvoiceItem& item = invoice.items[i];
    // Odd indexes are shaded, so with three items only the second, at index 1, gets the grey
    // background. The std::string around the choice is needed because two plain character pointers
    // cannot be joined with +. Zero minimum decimals make a quantity of 2 print as 2, while 0.125
    // keeps its three decimals.
    rows += std::string(i % 2 == 1 ? "<tr class=\"shaded\">" : "<tr>") + "<td>" +
            html_escape(item.description) + "</td><td class=\"num\">" +
            document_layout::quantity_text(item.quantity, 0) + "</td><td class=\"num\">" +
            money_unit(item.unit_price) + "</td>";
    // The discount cells sit between price and tax rate, the place where the table head inserts
    // context.dto_head. Moving one without the other would shift the columns.
    if (context.show_dto) rows += dto_cells(item);
    rows += "<td class=\"num\">" + general_number(item.vat_rate) + "%</td><td class=\"num\">" +
            money(figures.lines[i].net.to_double()) + "</td></tr>";
  }

  // The rows are collected in reading order: discounts, taxable base, the breakdown by rate, tax,
  // surcharge, withholding, total. The prepared fragments from context are joined in as finished
  // rows.
  std::string totals =
      context.discount_rows + total_row(t("Base Imponible", "Taxable Base", "Base Imposable"),
                                        money(figures.subtotal.to_double()));
  // A Spanish invoice with several VAT rates must show each rate's base and tax.
  std::vector<document_layout::VatGroup> groups = context.vat_groups;
  // With a single rate the breakdown is skipped, since the taxable base row and the tax row
  // already give its base and tax.
  if (groups.size() > 1) {
    // The groups arrive in the order in which their rates first appear on the lines, so rates of
    // 21, 4 and 10 are printed as 4, 10 and 21. The sort works on a copy because context is const.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const auto& a, const auto& b) { return a.rate < b.rate; });
    const std::string base_caption = t("Base imponible", "Taxable base", "Base imposable");
    for (const document_layout::VatGroup& group : groups) {
      // The base goes into the label cell and only the tax into the value cell. A group with rate
      // 21, base 100 and quota 21 has a label ending in the formatted 100 and a value of the
      // formatted 21.
      totals += total_row(tax_name + " " + general_number(group.rate) + "% &#183; " + base_caption +
                              " " + money(group.base),
                          money(group.quota));
    }
  }
  totals += total_row(tax_name, money(figures.total_vat.to_double())) + context.recargo_rows;
  // Only the printed percentage is rounded, so a rate of 14.6 shows as 15%; the amount beside it
  // comes from the figures and is not derived from that rounded number.
  if (invoice.irpf_applies()) {
    totals += total_row(t("Retención IRPF", "IRPF Withholding", "Retenció IRPF") + " (" +
                            general_number(std::nearbyint(invoice.irpf_rate)) + "%)",
                        document_layout::taken_off(figures.irpf.to_double()), "t-val negative");
  }
  // The non-breaking space keeps the spacer cell from being empty. In the style block, ".totals
  // .total-band td" is more specific than ".totals .t-label", which is why the word TOTAL is white
  // on the accent colour and not grey.
  totals +=
      "<tr class=\"spacer\"><td colspan=\"2\">&nbsp;</td></tr><tr class=\"total-band\">"
      "<td class=\"t-label\">TOTAL</td><td class=\"t-val\">" +
      money(figures.total.to_double()) + "</td></tr>";

  // This helper emits elements of the class "pay-line", so the style block above has to keep a
  // rule of that name.
  const std::string payment_lines =
      document_layout::payment_lines_html(t, context.show_bank, context.bank, context.pay_info);
  const std::string issuer_lines = document_layout::issuer_lines_html(invoice.issuer);

  // The template's own rules come after the page rule and the shared table rules, so where two
  // selectors are equally specific, the template's one wins.
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>" +
                     html_escape(context.invoice_type_text) + "</title><style>" +
                     document_pages::page_rule(doc_locale::page_size(), "1.4cm",
                                               invoice.full_invoice_number(), language) +
                     std::string(document_pages::TABLE_RULES) + std::string(STYLE) +
                     "</style></head><body>";

  html += "<table><tr><td class=\"band-cell\"><div class=\"heading\">" + heading +
          "</div><div class=\"sub-heading\">" + html_escape(invoice.full_invoice_number()) +
          "</div>";
  if (!reference.empty()) html += "<div class=\"rectification\">" + reference + "</div>";
  html += "</td><td class=\"band-cell qr-cell\">";
  // The image is embedded as a data URI, so the document needs no separate file for it. The
  // caption and the VERI*FACTU mark are both inside this branch: without a code neither is
  // printed, even if show_verifactu_label is set.
  if (!context.qr_base64.empty()) {
    html += "<img src=\"data:image/png;base64," + context.qr_base64 +
            "\" width=\"82\" height=\"82\"/><br/><span class=\"qr-caption\">" +
            t("Verificable AEAT", "AEAT-verifiable", "Verificable AEAT") + "</span>";
    if (context.show_verifactu_label) html += "<br/><span class=\"mark\">VERI*FACTU</span>";
  } else {
    // A placeholder keeps the middle cell in the row and not empty, so the logo stays in the third
    // column.
    html += "&nbsp;";
  }
  html += "</td><td class=\"band-cell logo-cell\">";
  html += document_layout::logo_html(context.logo);
  html += "</td></tr></table><div class=\"accent-rule\"></div>";

  const std::string date = doc_locale::fmt_date(invoice.issue_date);
  html += "<table class=\"facts\"><tr>" +
          fact(t("TIPO", "TYPE", "TIPUS"), html_escape(context.invoice_type)) +
          fact(t("Nº FACTURA", "INVOICE No", "Nº FACTURA"),
               html_escape(invoice.full_invoice_number())) +
          fact(t("FECHA OPERACIÓN", "OPERATION DATE", "DATA OPERACIÓ"), date) +
          fact(t("FECHA EMISIÓN", "ISSUE DATE", "DATA EMISSIÓ"), date) + "</tr></table>";

  if (!concept_.empty()) {
    html += "<div class=\"subject\"><strong>" + t("Concepto", "Subject", "Concepte") +
            "</strong>: " + html_escape(concept_) + "</div>";
  }

  // The recipient's values come from context and not from the invoice, because a simplified F2
  // names the final consumer instead. Names are escaped here, but party_line_html escapes its own
  // argument; escaping the address beforehand would print entities such as &amp;amp; as text.
  html += "<table><tr><td class=\"party-cell\"><div class=\"party-tag\">" +
          t("EMISOR", "ISSUER", "EMISSOR") + "</div><div class=\"party-name\">" +
          html_escape(invoice.issuer.name) + "</div>" + issuer_lines +
          "</td><td class=\"party-cell\"><div class=\"party-tag\">" +
          t("DESTINATARIO", "RECIPIENT", "DESTINATARI") + "</div><div class=\"party-name\">" +
          html_escape(context.recipient_name) + "</div>" +
          document_layout::party_line_html(
              doc_locale::recipient_ids(context.recipient_nif, "NIF:", language)) +
          document_layout::party_line_html(context.recipient_address) + "</td></tr></table>";

  // The head cells have to follow the order of the cells in rows: description, quantity, price,
  // optional discount, tax rate, amount. desc_width is placed directly after "<th", so it has to
  // be either empty or an attribute that starts with a space.
  html += "<table class=\"items\"><thead><tr><th" + context.desc_width + ">" +
          t("DESCRIPCIÓN", "DESCRIPTION", "DESCRIPCIÓ") + "</th><th class=\"num\">" +
          t("CANT.", "QTY", "QUANT.") + "</th><th class=\"num\">" + t("PRECIO", "PRICE", "PREU") +
          "</th>" + context.dto_head + "<th class=\"num\">" + tax_name + "</th><th class=\"num\">" +
          t("IMPORTE", "AMOUNT", "IMPORT") + "</th></tr></thead><tbody>" + rows +
          "</tbody></table>";

  // The outer row has two cells, and the second wraps the collected totals rows in their own
  // table, so those rows cannot affect the column widths of the band.
  html += "<table class=\"sum-band\"><tr><td class=\"payment-cell\"><div class=\"payment-tag\">" +
          t("MÉTODO DE PAGO", "PAYMENT METHOD", "MÈTODE DE PAGAMENT") +
          "</div><div class=\"method\">" + html_escape(context.payment_label) + "</div>" +
          payment_lines + "</td><td class=\"totals-cell\"><table class=\"totals\">" + totals +
          "</table></td></tr></table>";
  // The notes are appended as finished HTML and add nothing when empty, whereas the data
  // protection text below is plain text and is escaped.
  html += context.operation_notes;
  html += "<div class=\"footer\">" + html_escape(context.gdpr) + "</div></body></html>";
  return html;
}

}  // namespace qv::services
