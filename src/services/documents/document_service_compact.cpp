// The compact invoice template: a slim header with the recipient box, a one-line document
// strip, tight item rows and a bottom row pairing the payment box with a totals grid.
#include <algorithm>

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

// `.num` aligns cells to the right only within `.items` and in the header of `.grid`, so data
// cells of the grid need the class `right` that grid_row adds. The cells from dto_cells carry
// `num` and rely on the `.items` rule. The bottom row's widths of 45%, 3% and 52% fill the page
// together, so a change to one needs a change to another.
constexpr std::string_view STYLE = R"(
body { font-family: Helvetica, Arial, sans-serif; font-size: 8.5pt; color: #2b2f36; margin: 0; padding: 0; }
table { width: 100%; border-collapse: collapse; }
.head-cell { vertical-align: top; padding: 0; }
.issuer-name { font-size: 9.5pt; font-weight: bold; color: #2b2f36; }
.issuer-line { font-size: 7.5pt; color: #555b66; }
.qr-cell { text-align: center; }
.qr-caption { font-size: 6pt; color: #777d88; }
.qr-mark { font-size: 6pt; font-weight: bold; }
.heading { font-size: 16pt; font-weight: bold; letter-spacing: 2px; text-align: right; }
.reference { font-size: 7.5pt; color: #c0392b; text-align: right; }
.recipient { border: 1px solid #2b2f36; padding: 5px 7px; margin-top: 4px; }
.recipient-name { font-size: 9.5pt; font-weight: bold; }
.strip { margin-top: 8px; border: 1px solid #2b2f36; }
.strip th { font-size: 7pt; background: #e9ebef; padding: 3px 5px; text-align: left; font-weight: normal; }
.strip td { font-size: 8.5pt; font-weight: bold; padding: 3px 5px; }
.concept { margin-top: 6px; }
.items { margin-top: 6px; }
.items th { font-size: 7.5pt; color: #ffffff; background: #2b2f36; padding: 3px 5px; text-align: left; }
.items td { font-size: 8.5pt; padding: 2px 5px; border-bottom: 0.5px solid #d5d8de; }
.items .num { text-align: right; }
.bottom { margin-top: 10px; }
.pay-box { width: 45%; vertical-align: top; border: 1px solid #2b2f36; padding: 5px 7px; font-size: 8pt; }
.pay-tag { font-size: 7pt; font-weight: bold; color: #555b66; }
.pay-tag-spaced { margin-top: 4px; }
.gap { width: 3%; }
.totals-cell { width: 52%; vertical-align: top; padding: 0; }
.grid { border: 1px solid #2b2f36; }
.grid th { font-size: 7pt; background: #e9ebef; padding: 3px 5px; text-align: left; font-weight: normal; }
.grid th.num { text-align: right; }
.grid td.t { font-size: 8.5pt; padding: 2px 5px; }
.grid td.g { font-size: 10pt; font-weight: bold; color: #ffffff; background: #2b2f36; padding: 4px 5px 2px 5px; }
.grid td.right { text-align: right; }
.footer { margin-top: 10px; padding-top: 4px; border-top: 0.5px solid #d5d8de; font-size: 6pt; color: #8a909b; text-align: justify; }
)";

// One row of the totals grid; the percentage and amount cells are right-aligned.
std::string grid_row(std::string_view label, std::string_view pct, std::string_view amount,
                     std::string_view cls = "t") {
  // The three texts go in unescaped, because callers pass ready HTML such as the non-breaking
  // space; text from the invoice would have to be escaped first. `cls` has to be a class styled
  // under `.grid td`, which is "t" for a normal row or "g" for the grand total.
  const std::string c(cls);
  return "<tr><td class=\"" + c + "\">" + std::string(label) + "</td><td class=\"" + c +
         " right\">" + std::string(pct) + "</td><td class=\"" + c + " right\">" +
         std::string(amount) + "</td></tr>";
}

}  // namespace

// Builds the fragments first (issuer lines, item rows, totals grid, payment lines) and joins them
// in page order afterwards. The line amounts, the lines total, the withholding and the grand total
// all come from one invoice_figures result, so they are not worked out again here. It opens no
// locale scope itself, so the caller must already be inside the issuer's, or money and dates would
// print in another notation.
std::string DocumentService::render_compact_html(const models::Invoice& invoice,
                                                 std::string_view language) const {
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  const RenderContext context = prepare_context(invoice, language);
  const CaptionChooser& t = context.t;
  const std::string& heading = context.heading;
  const std::string reference = reference_line(invoice, language);
  // Stripping first makes a description of nothing but white space count as empty, so no bare
  // caption prints for it further down.
  const std::string concept_ = utils::strip(invoice.description);
  const std::string tax_name = doc_locale::tax_label(language);
  const std::string nbsp = "&nbsp;";

  std::string issuer_lines;
  // The array order is the printed order. A missing email or phone becomes empty text, and the
  // loop skips empty entries, so the header has no blank lines.
  const std::string candidates[] = {doc_locale::issuer_ids(invoice.issuer), invoice.issuer.address,
                                    invoice.issuer.email.value_or(""),
                                    invoice.issuer.phone.value_or("")};
  for (const std::string& line : candidates) {
    if (!line.empty()) issuer_lines += "<div class=\"issuer-line\">" + html_escape(line) + "</div>";
  }

  std::string rows;
  // The loop runs by index because `figures.lines` is read in parallel with `invoice.items`: entry
  // n of one must belong to entry n of the other. The amount printed is the net already worked out
  // there, not quantity times price computed afresh.
  for (std::size_t line = 0; line < invoice.items.size(); ++line) {
    const models::InvoiceItem& item = invoice.items[line];
    rows += "<tr><td>" + html_escape(item.description) + "</td><td class=\"num\">" +
            document_layout::quantity_text(item.quantity, 0) + "</td><td class=\"num\">" +
            fmt_unit(item.unit_price) + "</td>";
    // Adds two cells between the price and the tax rate, so a row has seven cells instead of five.
    // The table header below tests the same flag, and both must change together or the columns
    // shift. The currency is left out to match the bare unit price beside it.
    if (context.show_dto) rows += dto_cells(item, false);
    rows += "<td class=\"num\">" + general_number(item.vat_rate) + "%</td><td class=\"num\">" +
            document_layout::two_decimals(figures.lines[line].net.to_double()) + "</td></tr>";
  }

  std::string grid;
  // Gross amount and discounts lead to the lines total that follows: 100.00 less 10.00 gives
  // 90.00. Without discounts both rows are dropped and the grid starts at the lines total.
  if (context.show_dto) {
    const DiscountSummary summary = discount_summary(invoice);
    grid += grid_row(t("Importe bruto", "Gross amount", "Import brut"), nbsp, money(summary.gross));
    grid += grid_row(t("Descuentos", "Discounts", "Descomptes"), nbsp,
                     document_layout::taken_off(summary.discount));
  }
  grid += grid_row(t("Total líneas", "Lines total", "Total línies"), nbsp,
                   money(figures.subtotal.to_double()));
  // The context is const, so the groups are copied before sorting. They print from the lowest rate
  // up: 21, 4 and 10 come out as 4, 10, 21.
  std::vector<document_layout::VatGroup> groups = context.vat_groups;
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.rate < b.rate; });
  const std::string base_caption = t("Base imponible", "Taxable base", "Base imposable");
  // Each rate gets two rows with the same percentage: a base of 100 at 21% prints 100.00 for the
  // base and then 21.00 for the tax.
  for (const document_layout::VatGroup& group : groups) {
    const std::string rate = general_number(group.rate) + "%";
    grid += grid_row(base_caption, rate, money(group.base));
    grid += grid_row(tax_name, rate, money(group.quota));
  }
  const std::string surcharge_caption =
      t("Recargo equivalencia", "Equivalence surcharge", "Recàrrec equivalència");
  // These groups keep the order of recargo_groups, highest rate first, which is the reverse of the
  // VAT rows above. The surcharge arrives unrounded and is rounded only when it is printed.
  for (const RecargoGroup& group : recargo_groups(invoice)) {
    grid += grid_row(surcharge_caption, general_number(group.rate) + "%", money(group.cuota));
  }
  // taken_off turns the sign, so a withheld 15.00 is shown as a deduction while the rate beside it
  // stays positive.
  if (invoice.irpf_applies()) {
    grid += grid_row(t("Retención IRPF", "IRPF withholding", "Retenció IRPF"),
                     general_number(invoice.irpf_rate) + "%",
                     document_layout::taken_off(figures.irpf.to_double()));
  }
  grid += grid_row(t("TOTAL FACTURA", "INVOICE TOTAL", "TOTAL FACTURA"), nbsp,
                   money(figures.total.to_double()), "g");

  // An invoice without a due date is shown as due on its issue date. The document strip and the
  // payment box share this text, so they cannot disagree.
  const std::string due =
      doc_locale::fmt_date(invoice.due_date ? *invoice.due_date : invoice.issue_date);
  std::string payment_lines;
  // Only the bank lines depend on `show_bank`. The extra payment lines are requested for every
  // payment method, and their map is an empty object when no instructions could be had.
  if (context.show_bank) {
    payment_lines += document_layout::bank_lines_html(t, context.bank, context.pay_info, "");
  }
  payment_lines += document_layout::pay_extra_html(context.pay_info, t, "", 56);

  // The style sheet order matters: the template's own rules come last, so they win over the shared
  // table rules where both have the same specificity.
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>" +
                     html_escape(context.invoice_type_text) + "</title><style>" +
                     document_pages::page_rule(doc_locale::page_size(), "1cm 1.2cm",
                                               invoice.full_invoice_number(), language) +
                     std::string(document_pages::TABLE_RULES) + std::string(STYLE) +
                     "</style></head><body>";

  // The three header cells take 44%, 14% and 42% of the width. The middle one is written even
  // without a QR code, so the recipient box keeps its place.
  html += "<table><tr><td class=\"head-cell\" style=\"width: 44%;\">";
  if (!context.logo.data_uri.empty()) html += document_layout::logo_html(context.logo) + "<br/>";
  html += "<div class=\"issuer-name\">" + html_escape(invoice.issuer.name) + "</div>" +
          issuer_lines + "</td><td class=\"head-cell qr-cell\" style=\"width: 14%;\">";
  // The VERI*FACTU mark is nested in this branch, so it never appears without a QR code above it,
  // whatever `show_verifactu_label` says.
  if (!context.qr_base64.empty()) {
    html += "<img src=\"data:image/png;base64," + context.qr_base64 +
            "\" width=\"70\" height=\"70\"/><br/><span class=\"qr-caption\">" +
            t("Verificable AEAT", "AEAT-verifiable", "Verificable AEAT") + "</span>";
    if (context.show_verifactu_label) html += "<br/><span class=\"qr-mark\">VERI*FACTU</span>";
  } else {
    html += nbsp;
  }
  html += "</td><td class=\"head-cell\" style=\"width: 42%;\"><div class=\"heading\">" + heading +
          "</div>";
  // The reference is inserted as it stands because its invoice numbers are already escaped; a
  // second escape would show entities in the text.
  if (!reference.empty()) html += "<div class=\"reference\">" + reference + "</div>";
  html += "<div class=\"recipient\"><div class=\"recipient-name\">" +
          html_escape(context.recipient_name) + "</div><div>" +
          html_escape(doc_locale::recipient_ids(context.recipient_nif, "NIF:", language)) +
          "</div><div>" + html_escape(context.recipient_address) + "</div></div></td></tr></table>";

  // The strip never shows an internal party key in place of the customer's tax ID.
  html += "<table class=\"strip\"><tr><th style=\"width: 22%;\">" +
          t("Documento", "Document", "Document") + "</th><th style=\"width: 16%;\">" +
          t("Fecha", "Date", "Data") + "</th><th style=\"width: 16%;\">" +
          t("Vencimiento", "Due date", "Venciment") + "</th><th style=\"width: 20%;\">" +
          t("NIF cliente", "Customer tax ID", "NIF client") + "</th><th style=\"width: 26%;\">" +
          t("Tipo", "Type", "Tipus") + "</th></tr><tr><td>" +
          html_escape(invoice.full_invoice_number()) + "</td><td>" +
          doc_locale::fmt_date(invoice.issue_date) + "</td><td>" + due + "</td><td>" +
          html_escape(doc_locale::shown_id(context.recipient_nif)) + "</td><td>" +
          html_escape(context.invoice_type) + "</td></tr></table>";

  if (!concept_.empty()) {
    html += "<div class=\"concept\"><strong>" + t("Concepto", "Subject", "Concepte") +
            ":</strong> " + html_escape(concept_) + "</div>";
  }

  html += "<table class=\"items\"><thead><tr><th>" + t("Descripción", "Description", "Descripció") +
          "</th><th class=\"num\" style=\"width: 8%;\">" + t("Cant.", "Qty", "Quant.") +
          "</th><th class=\"num\" style=\"width: 11%;\">" + t("Precio", "Price", "Preu") + "</th>";
  // These two header cells pair with the two that dto_cells adds to each row.
  if (context.show_dto) {
    html += "<th class=\"num\" style=\"width: 8%;\">" + t("Dto.", "Disc.", "Dte.") +
            "</th><th class=\"num\" style=\"width: 12%;\">" + t("Neto ud.", "Net unit", "Net ut.") +
            "</th>";
  }
  html += "<th class=\"num\" style=\"width: 7%;\">" + tax_name +
          "</th><th class=\"num\" style=\"width: 12%;\">" + t("Importe", "Amount", "Import") +
          "</th></tr></thead><tbody>" + rows + "</tbody></table>";

  // The box repeats the grand total from the same figure as the last row of the grid.
  // `payment_lines` goes in as markup, while the payment label is plain text and is escaped here.
  html += "<table class=\"bottom\"><tr><td class=\"pay-box\"><div class=\"pay-tag\">" +
          t("VENCIMIENTO", "DUE", "VENCIMENT") + "</div><div><strong>" + due +
          "</strong> &#8212; <strong>" + money(figures.total.to_double()) +
          "</strong></div><div class=\"pay-tag pay-tag-spaced\">" +
          t("FORMA DE PAGO", "PAYMENT METHOD", "FORMA DE PAGAMENT") + "</div><div>" +
          html_escape(context.payment_label) + "</div>" + payment_lines +
          "</td><td class=\"gap\">&nbsp;</td><td class=\"totals-cell\"><table class=\"grid\">"
          "<tr><th>" +
          t("Concepto", "Item", "Concepte") +
          "</th><th class=\"num\" style=\"width: 18%;\">%</th>"
          "<th class=\"num\" style=\"width: 32%;\">" +
          t("Importe", "Amount", "Import") + "</th></tr>" + grid + "</table></td></tr></table>";
  // The operation notes are finished HTML and go in as they are; the privacy notice is plain text
  // and needs escaping.
  html += context.operation_notes;
  html += "<div class=\"footer\">" + html_escape(context.gdpr) + "</div></body></html>";
  return html;
}

}  // namespace qv::services
