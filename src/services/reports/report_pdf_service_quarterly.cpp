// The quarterly report page: invoices, output VAT with the surcharge, self-assessed VAT with its
// form-303 boxes, withholding, customers and the year to date, A4 portrait.
#include <array>
#include <nlohmann/json.hpp>

#include "config/version.h"
#include "services/reports/report_pdf_service.h"
#include "services/reports/reports_service.h"
#include "utils/html_escape.h"
#include "utils/money.h"
#include "utils/party_keys.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services::report_pdf_service {
namespace {

using reports::format_es_currency;
using reports::format_es_number;
using reports::required;
using reports::required_number;
using reports::text_field;
using utils::html_escape;

// The class names here are shared with the HTML strings below: "num" right-aligns figures,
// "totals" marks the closing row, and "summary-label" has a fixed 260px width so the values beside
// the labels line up. Renaming a class means changing both the rule and the markup that uses it.
constexpr std::string_view STYLE_SHEET =
    "@page { size: A4 portrait; margin: 15mm 18mm 20mm 18mm; }\n"
    "body { font-family: Helvetica, Arial, sans-serif; font-size: 9pt; color: #1a1a1a; "
    "line-height: 1.4; }\n"
    "h1 { font-size: 16pt; color: #0078d4; margin: 0 0 4px 0; }\n"
    "h2 { font-size: 11pt; color: #0066b8; border-bottom: 1px solid #ddd; padding-bottom: 3px; "
    "margin: 16px 0 8px 0; }\n"
    ".header { margin-bottom: 16px; }\n"
    ".logo { margin-bottom: 8px; }\n"
    ".issuer-info { font-size: 9pt; color: #333; }\n"
    ".period-info { background: #f0f6ff; padding: 8px 12px; border-left: 3px solid #0078d4; "
    "margin: 10px 0; font-size: 10pt; }\n"
    ".meta-line { font-size: 8pt; color: #666; margin-top: 4px; }\n"
    "table { width: 100%; border-collapse: collapse; margin: 6px 0 12px 0; }\n"
    "th { background: #0078d4; color: white; padding: 5px 6px; text-align: left; font-size: 8pt; "
    "font-weight: bold; }\n"
    "th.num { text-align: right; }\n"
    "td { padding: 4px 6px; border-bottom: 1px solid #e0e0e0; font-size: 8pt; }\n"
    "td.num { text-align: right; }\n"
    "tr.totals td { font-weight: bold; border-top: 2px solid #0078d4; background: #f5f5f5; }\n"
    ".summary-box { background: #f8f9fa; border: 1px solid #dee2e6; padding: 10px 14px; "
    "margin: 8px 0 12px 0; }\n"
    ".summary-row { margin: 3px 0; }\n"
    ".summary-label { display: inline-block; width: 260px; font-weight: bold; color: #333; }\n"
    ".alert { background: #fff3cd; border: 1px solid #ffc107; padding: 8px 12px; margin: 8px 0; "
    "font-weight: bold; color: #856404; }\n"
    ".footer { margin-top: 20px; padding-top: 10px; border-top: 1px solid #ccc; font-size: 7pt; "
    "color: #888; }\n"
    ".disclaimer { font-style: italic; margin-bottom: 4px; }\n";

// The text goes in unescaped. The callers in this file pass fixed Spanish sentences, so text taken
// from the report data would need html_escape first.
std::string empty_note(std::string_view text) {
  return "<p style=\"color:#666;\">" + std::string(text) + "</p>";
}

// Nothing is escaped here. Formatted numbers can be passed straight in, while text from the data
// has to go through html_escape first, as the customer table does with its count.
std::string num_cell(const std::string& text) { return "<td class=\"num\">" + text + "</td>"; }

// The entry as printed, escaped: a name, a count, a tax ID.
std::string printed(const json& map, std::string_view key) {
  return html_escape(text_field(map, key));
}

// Returns a reference into `data`, not a copy, so `data` must outlive the result. An entry that is
// present but is not an array, null included, ends in std::invalid_argument naming the key, which
// lets the table builders loop over rows without checking the container again.
const json& list_of(const json& data, std::string_view key) {
  const json& list = required(data, key, "the quarterly report data");
  if (!list.is_array()) {
    throw std::invalid_argument("'" + std::string(key) + "' of the quarterly report is not a list");
  }
  return list;
}

// "Name (tax ID)", the tax ID blank for an internal key.
std::string party_cell(const json& party) {
  // The tax ID is filtered by public_tax_id before it is escaped, because the filter has to see
  // the raw key and not its HTML form. Both parts leave here escaped, so callers put the result
  // directly into a cell.
  return printed(party, "name") + " (" +
         html_escape(utils::public_tax_id(text_field(party, "nif"))) + ")";
}

// The quarter's invoices, each row adding up to its total: base + VAT + surcharge (a column
// shown when an invoice carries one) - withholding.
std::string invoices_table(const json& invoices) {
  if (invoices.empty()) return empty_note("No hay facturas en este periodo.");
  // Two passes are needed: the header and the column widths depend on whether an invoice has a
  // surcharge, which is known only after all of them have been read. The figures are kept from the
  // first pass, and figures[i] belongs to invoices[i], so neither list may be filtered or
  // reordered alone.
  std::vector<reports::InvoiceFigures> figures;
  figures.reserve(invoices.size());
  bool surcharge = false;
  for (const json& inv : invoices) {
    figures.push_back(reports::invoice_figures(inv));
    // The test is for non-zero and not for positive, so a negative surcharge also opens the
    // column, and so do two surcharges that cancel out in the sum.
    surcharge = surcharge || figures.back().recargo != 0;
  }
  // Gives an empty string, not an empty cell, when the surcharge column is hidden. The rows and
  // the totals row both go through it, which keeps their cell count equal to the header's: nine
  // with the column, eight without.
  const auto re_cell = [&](double amount) {
    return surcharge ? num_cell(format_es_number(amount)) : std::string();
  };
  // Column widths in percent, with and without the surcharge column.
  const std::array<int, 9> widths = surcharge
                                        ? std::array<int, 9>{13, 10, 22, 11, 9, 10, 8, 8, 9}
                                        : std::array<int, 9>{14, 10, 22, 12, 9, 12, 0, 10, 11};
  // Captions are inserted as HTML because some contain entities such as &ordm;. `column` indexes
  // `widths`, where slot 6 belongs to the surcharge and is 0 when that column is left out; both
  // sets of widths add up to 100.
  const auto head = [&](std::size_t column, std::string_view caption, bool number = true) {
    return "<th" + std::string(number ? " class=\"num\"" : "") +
           " style=\"width:" + std::to_string(widths[column]) + "%\">" + std::string(caption) +
           "</th>";
  };
  std::string html = "<table><thead><tr>" + head(0, "N&ordm; Factura", false) +
                     head(1, "Fecha", false) + head(2, "Cliente (NIF)", false) +
                     head(3, "Base Imp.") + head(4, "IVA") + head(5, "Cuota IVA") +
                     (surcharge ? head(6, "R.E.") : "") + head(7, "Ret. IRPF") + head(8, "Total") +
                     "</tr></thead><tbody>\n";
  // The sums stay unrounded while the loop runs and are rounded once when printed, which removes
  // binary residue such as 0.1 + 0.2 giving 0.30000000000000004.
  double bases = 0.0, vats = 0.0, surcharges = 0.0, irpfs = 0.0, totals = 0.0;
  for (std::size_t i = 0; i < invoices.size(); ++i) {
    const json& inv = invoices[i];
    const reports::InvoiceFigures& f = figures[i];
    // Withholding is the one figure subtracted. A base of 1000 with VAT 210, surcharge 52 and
    // withholding 150 gives 1112. The total is computed from the figures shown in the row, not
    // read from the invoice, and it is this rounded value that enters the grand total, so the last
    // column adds up.
    const double total = utils::round2(f.subtotal + f.vat + f.recargo - f.irpf);
    bases += f.subtotal;
    vats += f.vat;
    surcharges += f.recargo;
    irpfs += f.irpf;
    totals += total;
    // json::value throws on anything but an object, hence the check first. An invoice object with
    // no recipient gets an empty object, which leaves party_cell something to read.
    const json recipient = inv.is_object() ? inv.value("recipient", json::object()) : json();
    // The full number is preferred and the plain invoice number is its fallback. Text fields are
    // escaped at this point, whereas party_cell has already escaped its own parts and must not be
    // escaped twice.
    html += "<tr><td>" +
            html_escape(text_field(inv, "full_invoice_number", text_field(inv, "invoice_number"))) +
            "</td><td>" +
            html_escape(reports::format_es_date(json(text_field(inv, "issue_date")))) +
            "</td><td>" + party_cell(recipient) + "</td>" + num_cell(format_es_number(f.subtotal)) +
            num_cell(rates_text(inv)) + num_cell(format_es_number(f.vat)) + re_cell(f.recargo) +
            num_cell(format_es_number(f.irpf)) + num_cell(format_es_number(total)) + "</tr>\n";
  }
  // The caption spans number, date and customer. The blank cell stands under the VAT rate, which
  // cannot be summed, and keeps the later totals under their own columns.
  html += "<tr class=\"totals\"><td colspan=\"3\"><strong>TOTALES</strong></td>" +
          num_cell(format_es_number(utils::round2(bases))) + "<td>&nbsp;</td>" +
          num_cell(format_es_number(utils::round2(vats))) + re_cell(utils::round2(surcharges)) +
          num_cell(format_es_number(utils::round2(irpfs))) +
          num_cell(format_es_number(utils::round2(totals))) + "</tr></tbody></table>";
  return html;
}

// Prints one row per entry in the order given, then sums the rows itself instead of taking totals
// from the data. Rate, base and VAT are read as required numbers, while the surcharge counts as
// zero when absent, so rows without one can stand beside rows that have it.
std::string vat_table(const json& rows) {
  if (rows.empty()) return empty_note("Sin datos de IVA.");
  // Settled before the header is written, since header, rows and totals must agree on having three
  // or four columns.
  bool surcharge = false;
  for (const json& row : rows)
    surcharge = surcharge || reports::amount_or_zero(row, "recargo_amount") != 0;
  const auto re_cell = [&](double amount) {
    return surcharge ? num_cell(format_es_currency(amount)) : std::string();
  };
  std::string html =
      "<table><thead><tr><th style=\"width:30%\">Tipo IVA</th><th class=\"num\">Base "
      "Imponible</th><th class=\"num\">Cuota IVA</th>" +
      std::string(surcharge ? "<th class=\"num\">Cuota R.E.</th>" : "") + "</tr></thead><tbody>";
  double bases = 0.0, vats = 0.0, surcharges = 0.0;
  for (const json& row : rows) {
    const double rate = required_number(row, "vat_rate", "a VAT row");
    const double base = required_number(row, "tax_base", "a VAT row");
    const double vat = required_number(row, "vat_amount", "a VAT row");
    const double recargo = reports::amount_or_zero(row, "recargo_amount");
    bases += base;
    vats += vat;
    surcharges += recargo;
    // A label supplied with the row wins. Otherwise it is built from the rate: 0 becomes "Exento"
    // and 21 becomes "21%".
    std::string label = text_field(row, "label");
    if (label.empty()) label = rate == 0 ? "Exento" : format_es_number(rate, 0) + "%";
    html += "<tr><td>" + html_escape(label) + "</td>" + num_cell(format_es_currency(base)) +
            num_cell(format_es_currency(vat)) + re_cell(recargo) + "</tr>";
  }
  html += "<tr class=\"totals\"><td><strong>TOTAL</strong></td>" +
          num_cell(format_es_currency(utils::round2(bases))) +
          num_cell(format_es_currency(utils::round2(vats))) + re_cell(utils::round2(surcharges)) +
          "</tr></tbody></table>";
  return html;
}

// With no rows this returns an empty string and not a note, so the block disappears from the page
// together with its title. It has no numbered heading of its own because the caller places it
// inside section 2, under the VAT table.
std::string self_assessed_table(const json& rows) {
  if (rows.empty()) return "";
  // One row with a non-empty "boxes" object is enough to open the two form-303 columns for the
  // whole table. Null, missing or empty boxes do not count.
  bool boxes = false;
  for (const json& row : rows) {
    const json b = row.is_object() ? row.value("boxes", json()) : json();
    boxes = boxes || (b.is_object() && !b.empty());
  }
  std::string html =
      "<p><strong>IVA autorrepercutido (inversi&oacute;n del sujeto pasivo)</strong></p>"
      "<table><thead><tr><th style=\"width:30%\">Operaci&oacute;n</th>"
      "<th class=\"num\">Base Imponible</th><th class=\"num\">Cuota devengada</th>"
      "<th class=\"num\">Cuota deducible</th>" +
      std::string(boxes ? "<th>Casillas 303 devengado</th><th>Casillas 303 deducible</th>" : "") +
      "</tr></thead><tbody>";
  for (const json& row : rows) {
    const std::string label = text_field(row, "label");
    // The result is dropped on purpose: the call is there to insist that the key exists, while the
    // text itself comes from text_field above.
    required(row, "label", "a self-assessed row");
    html +=
        "<tr><td>" + html_escape(label) + "</td>" +
        num_cell(format_es_currency(required_number(row, "base", "a self-assessed row"))) +
        num_cell(format_es_currency(required_number(row, "vat_accrued", "a self-assessed row"))) +
        num_cell(format_es_currency(required_number(row, "vat_deductible", "a self-assessed row")));
    // Depends on the table-wide flag and not on this row, so a row without boxes still gets its
    // two cells and the columns stay aligned; "-" is the fallback for a box with no text.
    if (boxes) {
      const json box = row.value("boxes", json());
      html += "<td>" + html_escape(text_field(box, "accrued", "-")) + "</td><td>" +
              html_escape(text_field(box, "deductible", "-")) + "</td>";
    }
    html += "</tr>";
  }
  return html + "</tbody></table>";
}

// Label and value are both inserted as HTML. Labels carry entities, and callers escape
// data-derived values before passing them.
std::string summary_row(std::string_view label, const std::string& value) {
  return "<div class=\"summary-row\"><span class=\"summary-label\">" + std::string(label) +
         "</span> " + value + "</div>";
}

// Shows figures already computed in the data and derives none of them, the percentage included.
// All five entries are read before the markup is built, so an incomplete summary is noticed before
// any of the box is put together.
std::string irpf_section(const json& irpf) {
  constexpr std::string_view WHERE = "the withholding summary";
  const double base = required_number(irpf, "total_base", WHERE);
  const double withheld = required_number(irpf, "total_withheld", WHERE);
  // The two counts stay as json and are printed through to_str, so they appear as the data holds
  // them and not as formatted amounts.
  const json& count = required(irpf, "invoice_count", WHERE);
  const json& total = required(irpf, "total_invoices", WHERE);
  const double pct = required_number(irpf, "pct_with_irpf", WHERE);
  std::string html =
      "<div class=\"summary-box\">" +
      summary_row("Base sujeta a retenci&oacute;n:", format_es_currency(base)) +
      summary_row("Total retenciones IRPF:", format_es_currency(withheld)) +
      summary_row("Facturas con retenci&oacute;n:", html_escape(utils::to_str(count)) + " de " +
                                                        html_escape(utils::to_str(total)) + " (" +
                                                        format_es_number(pct, 1) + "%)") +
      "</div>";
  // The count must also convert to a number above zero; one that does not convert is taken as 0.
  // This keeps the notice out of a quarter with no invoices, whatever percentage the data states
  // for it.
  if (pct >= 70.0 && utils::to_float(total).value_or(0.0) > 0) {
    html +=
        "<div class=\"alert\">&#9888; M&aacute;s del 70% de sus facturas incluyen retenci&oacute;n "
        "IRPF. En este caso, la presentaci&oacute;n del Modelo 130 NO es obligatoria. Consulte con "
        "su asesor fiscal.</div>";
  }
  return html;
}

// Row order and totals come from the data as they are; nothing is sorted or summed here, and there
// is no totals row.
std::string clients_table(const json& clients) {
  if (clients.empty()) return empty_note("Sin datos de clientes.");
  constexpr std::string_view WHERE = "a customer row";
  std::string html =
      "<table><thead><tr><th>Cliente (NIF)</th><th class=\"num\">N&ordm; Fact.</th>"
      "<th class=\"num\">Base Imp.</th><th class=\"num\">Cuota IVA</th>"
      "<th class=\"num\">Ret. IRPF</th><th class=\"num\">Total</th></tr></thead><tbody>";
  for (const json& client : clients) {
    // party_cell reads name and tax ID through text_field, so these two calls are what insists on
    // both keys being there.
    required(client, "name", WHERE);
    required(client, "nif", WHERE);
    html += "<tr><td>" + party_cell(client) + "</td>" +
            num_cell(html_escape(utils::to_str(required(client, "count", WHERE)))) +
            num_cell(format_es_currency(required_number(client, "tax_base", WHERE))) +
            num_cell(format_es_currency(required_number(client, "vat_amount", WHERE))) +
            num_cell(format_es_currency(required_number(client, "irpf_amount", WHERE))) +
            num_cell(format_es_currency(required_number(client, "total", WHERE))) + "</tr>";
  }
  return html + "</tbody></table>";
}

std::string ytd_section(const json& ytd, const json& period) {
  const json& quarter = required(period, "quarter", "the period");
  const std::string year = html_escape(utils::to_str(required(period, "year", "the period")));
  // Quarter 1 is labelled "T1" and quarter 3 "T1..T3". A quarter that does not convert to a number
  // takes the second form with its own text, escaped because it goes into HTML.
  const std::optional<double> q = utils::to_float(quarter);
  const std::string label = q && *q <= 1 ? "T1" : "T1..T" + html_escape(utils::to_str(quarter));
  constexpr std::string_view WHERE = "the year-to-date figures";
  return "<div class=\"summary-box\">" +
         summary_row("Ingresos acumulados " + label + " (" + year + "):",
                     format_es_currency(required_number(ytd, "income", WHERE))) +
         summary_row("Retenciones acumuladas " + label + " (" + year + "):",
                     format_es_currency(required_number(ytd, "withholdings", WHERE))) +
         "<div class=\"summary-row\" style=\"color:#666; font-size:8pt; margin-top:6px;\"><em>"
         "Nota: Los gastos deducibles deben ser proporcionados por el aut&oacute;nomo\n"
         "o registrados en el m&oacute;dulo de gastos (si est&aacute; disponible).</em></div>"
         "</div>";
}

// The address, then "postal code town", then the province, those not empty, joined by ", ".
std::string address_line(const json& issuer) {
  // Returns plain text, which the caller escapes as a whole. An address "Calle Mayor 1", postal
  // code "28013", town "Madrid" and no province give "Calle Mayor 1, 28013 Madrid".
  std::vector<std::string> parts = {text_field(issuer, "address")};
  const std::string postal_code = text_field(issuer, "postal_code");
  const std::string town = text_field(issuer, "town");
  // With only one of the two present, the joining space would be left at an end, and strip removes
  // it. With neither, no part is added.
  if (!postal_code.empty() || !town.empty())
    parts.push_back(utils::strip(postal_code + " " + town));
  parts.push_back(text_field(issuer, "province"));
  std::string line;
  for (const std::string& part : parts) {
    // Empty parts are skipped before the separator is considered, so a missing address or province
    // leaves no stray comma.
    if (part.empty()) continue;
    if (!line.empty()) line += ", ";
    line += part;
  }
  return line;
}

}  // namespace

// Reads the top-level entries first, then renders the sections to strings, then joins them into
// one HTML document. The references taken here point into `data`, which has to stay unchanged
// until the function returns. Nothing is written to disk; the caller gets the HTML text.
std::string build_quarterly_html(const json& data, const std::optional<std::string>& logo_path) {
  constexpr std::string_view WHERE = "the quarterly report data";
  const json& period = required(data, "period", WHERE);
  const json& issuer = required(data, "issuer", WHERE);
  const json& invoices = list_of(data, "invoices");
  const json& vat_rows = list_of(data, "vat_breakdown");
  const json& irpf = required(data, "irpf_summary", WHERE);
  const json& clients = list_of(data, "client_breakdown");
  const json& ytd = required(data, "ytd_accumulated", WHERE);
  const json& totals = required(data, "totals", WHERE);
  // The one optional top-level entry. Absent, null or not a list, it simply yields no
  // self-assessed block, unlike the lists above, which throw.
  const json self_assessed = data.value("self_assessed", json());

  // A missing path and an empty one both mean no logo, so embed_logo is called only with a real
  // path. Its result goes into the header as HTML, unescaped.
  const std::string logo = logo_path && !logo_path->empty() ? embed_logo(logo_path) : "";
  // Quarter and year are required, while the two dates are read through text_field. The dashes are
  // entities, so each data value is escaped on its own and the finished text is not escaped again.
  const std::string period_text =
      "Trimestre " + html_escape(utils::to_str(required(period, "quarter", "the period"))) +
      " &mdash; " + html_escape(utils::to_str(required(period, "year", "the period"))) + " (" +
      html_escape(reports::format_es_date(json(text_field(period, "start_date")))) + " &ndash; " +
      html_escape(reports::format_es_date(json(text_field(period, "end_date")))) + ")";

  // The sections are independent of one another, and their place on the page is set by the
  // numbered headings further down, not by the order of these calls.
  const std::string invoices_html = invoices_table(invoices);
  const std::string vat_html = vat_table(vat_rows);
  const std::string irpf_html = irpf_section(irpf);
  const std::string self_assessed_html =
      self_assessed.is_array() ? self_assessed_table(self_assessed) : "";
  const std::string clients_html = clients_table(clients);
  const std::string ytd_html = ytd_section(ytd, period);

  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>\n";
  html += STYLE_SHEET;
  html += "</style></head><body>\n<div class=\"header\">" + logo +
          "<h1>Informe Trimestral de Facturaci&oacute;n</h1><div class=\"issuer-info\"><strong>" +
          printed(issuer, "name") +
          "</strong> &mdash; NIF: " + html_escape(utils::public_tax_id(text_field(issuer, "nif"))) +
          "<br>" + html_escape(address_line(issuer)) +
          "</div><div class=\"period-info\"><strong>Periodo:</strong> " + period_text +
          "<br><strong>Total facturas emitidas:</strong> " +
          html_escape(utils::to_str(required(totals, "count", "the totals"))) +
          "</div><div class=\"meta-line\">Fecha de generaci&oacute;n: " +
          html_escape(generation_date()) + "</div></div>\n";
  html += "<h2>1. Facturas Emitidas</h2>\n" + invoices_html + "\n";
  html += "<h2>2. Desglose de IVA Repercutido</h2>\n" + vat_html + "\n" + self_assessed_html + "\n";
  html += "<h2>3. Resumen de Retenciones IRPF</h2>\n" + irpf_html + "\n";
  html += "<h2>4. Desglose por Cliente</h2>\n" + clients_html + "\n";
  html += "<h2>5. Datos Acumulados del Ejercicio</h2>\n" + ytd_html + "\n";
  // Closes body and html, so it has to be the last piece appended.
  html +=
      "<div class=\"footer\"><div class=\"disclaimer\">Este informe es un resumen informativo "
      "generado por Quorvanta.\nNo constituye una declaraci&oacute;n fiscal ni sustituye el "
      "asesoramiento\nprofesional. Los datos de IVA soportado / gastos no est&aacute;n "
      "incluidos.</div>Generado por Quorvanta v" +
      std::string(config::APP_VERSION) + "</div>\n</body></html>";
  return html;
}

}  // namespace qv::services::report_pdf_service
