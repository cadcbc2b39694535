// The 80 mm till ticket of a simplified invoice.
#include <algorithm>
#include <cmath>

#include "models/invoice.h"
#include "models/invoice_figures.h"
#include "services/doc_locale/doc_locale.h"
#include "services/doc_locale/doc_locale_labels.h"
#include "services/documents/document_service.h"
#include "services/documents/document_service_layout.h"
#include "utils/html_escape.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

using doc_locale::money;
using document_layout::general_number;
using utils::html_escape;

// The tax agency's electronic office, named under the verification QR code.
constexpr std::string_view AEAT_OFFICE_HOST = "sede.agenciatributaria.gob.es";
// Longer descriptions are cut to this many characters and "...".
constexpr std::size_t DESCRIPTION_CHARS = 30;

// The class names here are the ones written in generate_thermal_html, so a change on one side
// needs the same change on the other. The 72 mm body fits in the 74 mm that the two 3 mm margins
// leave of the 80 mm roll.
constexpr std::string_view STYLE = R"(
@page { size: 80mm 297mm; margin: 3mm; }
body { width: 72mm; margin: 0; padding: 0; font-family: "Courier New", Courier, monospace; font-size: 9pt; line-height: 1.2; color: #000; }
table { width: 100%; border-collapse: collapse; }
.heading { text-align: center; margin-bottom: 8px; }
.heading .title { font-weight: bold; font-size: 12pt; }
.issuer { text-align: center; font-size: 8pt; margin-bottom: 8px; }
.issuer .name { font-weight: bold; }
.dashed { border-top: 1px dashed #000; margin: 4px 0; }
.solid { border-top: 2px solid #000; margin: 6px 0; }
.meta { margin-bottom: 8px; }
.meta td { padding: 1px 0; }
.lines { margin: 8px 0; }
.lines th, .lines td { padding: 2px 0; vertical-align: top; }
.desc { width: 60%; text-align: left; }
.qty { width: 15%; text-align: center; }
.amount { width: 25%; text-align: right; }
.totals { margin: 8px 0; }
.totals td { padding: 2px 0; text-align: left; }
.totals td.value { text-align: right; }
.total-row td { font-size: 14pt; font-weight: bold; }
.qr { text-align: center; margin: 10px 0; }
.qr img { width: 80px; height: 80px; }
.qr-label { font-size: 7pt; font-weight: bold; }
.small { font-size: 7pt; }
.footer { text-align: center; font-size: 7pt; margin-top: 10px; }
)";

// Neither argument is escaped, so both must already be fit for HTML. The "value" class is what
// aligns the amount to the right.
std::string totals_row(std::string_view caption, std::string_view value) {
  return "<tr><td>" + std::string(caption) + "</td><td class=\"value\">" + std::string(value) +
         "</td></tr>";
}

}  // namespace

// Collects the texts and amounts first, builds the item rows and the totals as separate strings,
// and then joins the page from top to bottom. The amounts come from invoice_figures and its
// per-rate sums; nothing is recalculated from prices here.
std::string DocumentService::generate_thermal_html(const models::Invoice& invoice,
                                                   std::string_view language) const {
  const models::InvoiceFigures figures = models::invoice_figures(invoice);
  // Must stay ahead of the calls below and alive until the end: operation_mentions and the
  // formatting helpers work by the current locale, which this sets from the issuer.
  const auto scope = doc_locale::using_(invoice.issuer);
  const CaptionChooser t{std::string(language)};
  const std::string qr = qr_base64(invoice);
  // Same content and order as footer_notes_html, but kept as a list because the ticket prints each
  // note in its own block.
  std::vector<std::string> notes = operation_mentions(invoice, language);
  std::string signature = signature_note(invoice, language);
  if (!signature.empty()) notes.push_back(std::move(signature));
  const std::string title = t("TICKET SIMPLIFICADO", "SIMPLIFIED TICKET", "TIQUET SIMPLIFICAT");

  std::string rows;
  for (std::size_t line = 0; line < invoice.items.size(); ++line) {
    const models::InvoiceItem& item = invoice.items[line];
    std::string description = item.description;
    // Cut by characters and not bytes, so an accented letter is not split, and cut before
    // escaping, so an entity is not split either. A description of 31 characters prints as 30 plus
    // the dots, which makes 33.
    if (utils::char_count(description) > DESCRIPTION_CHARS) {
      description = utils::first_chars(description, DESCRIPTION_CHARS) + "...";
    }
    rows += "<tr><td class=\"desc\">" + html_escape(description);
    // The discount is shown for information under the description; the amount in the last column
    // is the line's net figure.
    if (item.discount != 0) {
      rows += "<br/>" + t("Dto.", "Disc.", "Dte.") + " " + general_number(item.discount) + "%";
    }
    // figures.lines is read with the index of invoice.items, so both must have the same length and
    // order.
    rows += "</td><td class=\"qty\">" + document_layout::quantity_text(item.quantity, 0) +
            "</td><td class=\"amount\">" +
            document_layout::two_decimals(figures.lines[line].net.to_double()) + "</td></tr>";
  }

  // One rate prints beside the VAT total; several print each with its own base and VAT.
  std::vector<document_layout::VatGroup> groups = document_layout::vat_groups(invoice);
  // Lowest rate first, the reverse of the surcharge rows that recargo_lines supplies further down.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.rate < b.rate; });
  const std::string vat_caption = t("IVA:", "VAT:", "IVA:");
  std::string totals =
      totals_row(t("Subtotal:", "Subtotal:", "Subtotal:"), money(figures.subtotal.to_double()));
  // With rates of 10 and 21 this prints base and tax for 10, base and tax for 21, and then the VAT
  // total, five rows in all.
  if (groups.size() > 1) {
    const std::string base_caption = t("Base imponible", "Taxable base", "Base imposable");
    const std::string tax_name = doc_locale::tax_label(language);
    for (const document_layout::VatGroup& group : groups) {
      const std::string rate = general_number(group.rate) + "%:";
      totals += totals_row(base_caption + " " + rate, money(group.base));
      totals += totals_row(tax_name + " " + rate, money(group.quota));
    }
    totals += totals_row(vat_caption, money(figures.total_vat.to_double()));
  } else {
    // An invoice without rows has no group to read a rate from, so the caption uses 21.
    const std::string rate = groups.empty() ? "21" : general_number(groups.front().rate);
    totals += totals_row(vat_caption + " (" + rate + "%)", money(figures.total_vat.to_double()));
  }
  // Surcharge rows stand apart from the VAT total, one for each rate. An invoice without surcharge
  // adds none.
  for (const RecargoLine& line : recargo_lines(invoice, language)) {
    totals += totals_row(line.label, line.amount);
  }
  // The withholding, so that the rows add up to the total.
  if (invoice.irpf_applies()) {
    // Only the rate in the caption is rounded to a whole number; the amount is taken from the
    // figures as it is. With the default rounding mode a half goes to the even number, so 7.5
    // prints as 8 and 2.5 as 2.
    totals += totals_row(t("Retención IRPF:", "IRPF Withholding:", "Retenció IRPF:") + " (" +
                             general_number(std::nearbyint(invoice.irpf_rate)) + "%)",
                         document_layout::taken_off(figures.irpf.to_double()));
  }

  std::string html = "<!DOCTYPE html><html><head><meta charset=\"UTF-8\"><title>" + title +
                     "</title><style>" + std::string(STYLE) + "</style></head><body>";
  html += "<div class=\"heading\"><span class=\"title\">" + title + "</span></div>";
  // The issuer's data is free text and is escaped field by field, while the captions from t are
  // inserted as they are.
  html += "<div class=\"issuer\"><div class=\"name\">" + html_escape(invoice.issuer.name) +
          "</div><div>" + html_escape(doc_locale::issuer_ids(invoice.issuer)) + "</div><div>" +
          html_escape(invoice.issuer.address) + "</div></div>";
  html += "<div class=\"dashed\"></div>";
  html += "<table class=\"meta\"><tr><td>" + t("Nº:", "No:", "Núm.:") + " " +
          html_escape(invoice.full_invoice_number()) + "</td></tr><tr><td>" +
          t("Fecha:", "Date:", "Data:") + " " + doc_locale::fmt_date(invoice.issue_date, true) +
          "</td></tr></table>";
  html += "<div class=\"dashed\"></div>";
  // rows was escaped while it was being built and goes in unchanged.
  html += "<table class=\"lines\"><tr><th class=\"desc\">Concepto</th><th class=\"qty\">" +
          t("Ud", "Qty", "Ut") + "</th><th class=\"amount\">Importe</th></tr>" + rows + "</table>";
  html += "<div class=\"dashed\"></div>";
  html += "<table class=\"totals\">" + totals + "</table>";
  html += "<div class=\"solid\"></div>";
  // The total has a table of its own so that it can stand between the two solid lines in the
  // larger type of "total-row".
  html += "<table class=\"totals\"><tr class=\"total-row\"><td>" + t("TOTAL:", "TOTAL:", "TOTAL:") +
          "</td><td class=\"value\">" + money(figures.total.to_double()) + "</td></tr></table>";
  html += "<div class=\"solid\"></div>";
  // An empty qr leaves out the whole block, including the label and the sentence about
  // verification, which would mean nothing without a code to scan.
  if (!qr.empty()) {
    html += "<div class=\"qr\"><img src=\"data:image/png;base64," + qr +
            "\" width=\"80\" height=\"80\"/>";
    if (document_layout::show_verifactu_label(invoice)) {
      html += "<div class=\"qr-label\">VERI*FACTU</div>";
    }
    html += "<div class=\"small\">Factura verificable en " + std::string(AEAT_OFFICE_HOST) +
            "</div></div>";
  }
  // The notes are still plain text at this point, so this is where they are escaped.
  for (const std::string& note : notes) {
    html += "<div class=\"small\">" + html_escape(note) + "</div>";
  }
  html +=
      "<div class=\"footer\"><strong>" +
      t("¡Gracias por su compra!", "Thank you for your purchase!", "Gràcies per la seva compra!") +
      "</strong></div></body></html>";
  return html;
}

}  // namespace qv::services
