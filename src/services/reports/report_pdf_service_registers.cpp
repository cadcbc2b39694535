// The registers of issued and received invoices of a year, A4 landscape: one row per invoice,
// grouped by quarter with the quarter's subtotal, and the annual total.
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/version.h"
#include "services/reports/report_pdf_service.h"
#include "services/reports/reports_service.h"
#include "utils/html_escape.h"
#include "utils/party_keys.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services::report_pdf_service {
namespace {

using reports::amount_or_zero;
using reports::format_es_number;
using reports::required;
using reports::text_field;
using utils::html_escape;

// With table-layout fixed the columns keep the percentages given in the header cells whatever the
// rows contain, and overflow hidden clips what does not fit. A long unbroken value is therefore
// cut off instead of widening its column, which matters when a width or a font size is changed.
constexpr std::string_view STYLE_SHEET =
    "@page { size: A4 landscape; margin: 12mm 15mm 15mm 15mm; }\n"
    "body { font-family: Helvetica, Arial, sans-serif; font-size: 8pt; color: #1a1a1a; "
    "line-height: 1.3; }\n"
    "h1 { font-size: 14pt; color: #0078d4; margin: 0 0 4px 0; }\n"
    ".header { margin-bottom: 12px; }\n"
    ".issuer-info { font-size: 9pt; color: #333; }\n"
    ".meta-line { font-size: 7pt; color: #666; margin-top: 4px; }\n"
    "table { width: 100%; border-collapse: collapse; margin: 6px 0; table-layout: fixed; }\n"
    "th { background: #0078d4; color: white; padding: 4px 8px; text-align: left; font-size: 7.5pt; "
    "font-weight: bold; border-left: 1px solid #3399e0; border-right: 1px solid #3399e0; "
    "overflow: hidden; }\n"
    "th.num { text-align: right; }\n"
    "td { padding: 3px 8px; border-bottom: 1px solid #e0e0e0; border-left: 1px solid #f0f0f0; "
    "border-right: 1px solid #f0f0f0; font-size: 7.5pt; overflow: hidden; }\n"
    "td.num { text-align: right; }\n"
    "tr.quarter-header td { background: #e8f0fe; font-weight: bold; border-top: 2px solid "
    "#0078d4; padding: 5px 8px; font-size: 8pt; }\n"
    "tr.subtotals td { background: #f0f0f0; font-weight: bold; border-top: 1px solid #999; }\n"
    "tr.totals td { font-weight: bold; border-top: 2px solid #0078d4; background: #e0ecf8; "
    "font-size: 8.5pt; padding: 5px 8px; }\n"
    ".footer { margin-top: 12px; padding-top: 6px; border-top: 1px solid #ccc; font-size: 7pt; "
    "color: #888; }\n"
    ".legal-note { font-size: 7pt; color: #555; margin: 8px 0 0 0; font-style: italic; }\n";

// These two insert their text as it is, so data-derived text must be escaped by the caller.
// amount_cell below needs no escaping, since it prints a formatted number, with zero standing in
// for an absent amount.
std::string num_cell(const std::string& text) { return "<td class=\"num\">" + text + "</td>"; }
std::string cell(const std::string& text) { return "<td>" + text + "</td>"; }
std::string amount_cell(const json& map, const char* key) {
  return num_cell(format_es_number(amount_or_zero(map, key)));
}

// A name longer than `limit` characters cut to `limit` - 3 of them and "...".
std::string cut_name(const std::string& name, std::size_t limit) {
  // Counts characters and not bytes, so an accented letter is not split. With a limit of 30, a
  // name of 30 characters is left alone and one of 31 becomes 27 characters plus "...". The limit
  // must be at least 3, because the subtraction is unsigned; the callers use 30 and 28.
  if (utils::char_count(name) <= limit) return name;
  return utils::first_chars(name, limit - 3) + "...";
}

// The header is a view that owns nothing, here onto string literals, and it is inserted as HTML
// because some captions contain entities.
struct Column {
  std::string_view header;
  int width;  // percent of the table
  bool num;
};

// What sets the two registers apart.
struct RegisterLayout {
  // The string_view members refer to literals and must not be pointed at temporary strings.
  // `title` and `article` are printed unescaped, while `party_key` and `list_key` name entries of
  // the data.
  std::string_view title;
  std::string_view party_key;
  std::string_view article;
  std::string_view list_key;
  std::string_view empty_quarter;
  // The number of columns is also the span of the quarter heading. It must equal the cells
  // produced by `row`, and also four caption columns plus the cells produced by `total_cells`: 4 +
  // 5 = 9 in both registers.
  std::vector<Column> columns;
  std::function<std::string(const json&)> row;
  // The amount cells of a subtotal or total row, after its caption cell.
  std::function<std::string(const json&)> total_cells;
  // Owns its text, unlike the views above, because one of the registers builds its footer at run
  // time from the version.
  std::string footer;
};

// A missing count reads as "0", so a subtotal caption can still be printed. The result is not
// escaped; the caller does that.
std::string count_text(const json& totals) {
  return totals.is_object() && totals.contains("count") ? utils::to_str(totals["count"]) : "0";
}

// Shared by both registers: `layout` supplies the wording, the data keys and the row and total
// cells, and this function supplies the grouping. The table body is built first and put into the
// page afterwards. Subtotals and the annual total are printed from the data and never added up
// from the rows.
std::string register_html(const RegisterLayout& layout, const json& data,
                          const std::optional<std::string>& logo_path) {
  const std::string where = "the register data";
  // json::value throws on anything but an object, so that case is caught first. The party only
  // fills the heading, and a missing one falls back to an empty object.
  const json party = data.is_object() ? data.value(layout.party_key, json::object()) : json();
  const std::string year = html_escape(utils::to_str(required(data, "year", where)));
  const json& quarters = required(data, "quarters", where);
  const json& annual = required(data, "annual_totals", where);

  const std::string logo = logo_path && !logo_path->empty() ? embed_logo(logo_path) : "";
  const std::size_t span = layout.columns.size();
  std::string body = "<table><thead><tr>";
  for (const Column& column : layout.columns) {
    body += std::string("<th") + (column.num ? " class=\"num\"" : "") +
            " style=\"width:" + std::to_string(column.width) + "%\">" + std::string(column.header) +
            "</th>";
  }
  body += "</tr></thead><tbody>\n";
  // Quarters are looked up under the text keys "1" to "4" and always printed in that order,
  // whatever the data contains. A quarter that is absent or null is shown as empty, but one that
  // is present has to bring both its list and its totals, even when the list has no rows.
  for (int q = 1; q <= 4; ++q) {
    const std::string number = std::to_string(q);
    // Static, as is `none` below, so that the pointer and the references formed in this loop refer
    // to objects that stay alive. Both are constant and shared by all calls.
    static const json missing;
    const json* quarter = &missing;
    if (quarters.is_object()) {
      const auto found = quarters.find(number);
      if (found != quarters.end()) quarter = &*found;
    }
    static const json none = json::array();
    const json& rows =
        quarter->is_null() ? none : required(*quarter, layout.list_key, "quarter " + number);
    // For an absent quarter this is the empty array, which is never read as totals, because the
    // empty-rows branch below moves on first.
    const json& totals =
        quarter->is_null() ? none : required(*quarter, "totals", "quarter " + number);
    if (!rows.is_array()) {
      throw std::invalid_argument("the rows of quarter " + number + " are not a list");
    }
    // The cell and the row are left open here; the two branches below close them, one after adding
    // the empty-quarter note and the other directly.
    const std::string header = "<tr class=\"quarter-header\"><td colspan=\"" +
                               std::to_string(span) + "\"><strong>Trimestre " + number +
                               "</strong>";
    // An empty quarter takes a single line and skips the subtotal row.
    if (rows.empty()) {
      body += header + " &mdash; " + std::string(layout.empty_quarter) + "</td></tr>\n";
      continue;
    }
    body += header + "</td></tr>\n";
    for (const json& row : rows) body += layout.row(row) + "\n";
    // The caption spans the first four columns, the ones without amounts, so the total cells start
    // under the base in the fifth.
    body += "<tr class=\"subtotals\"><td colspan=\"4\"><strong>Subtotal T" + number +
            "</strong> (" + html_escape(count_text(totals)) + " facturas)</td>" +
            layout.total_cells(totals) + "</tr>\n";
  }
  // Printed even when all four quarters are empty, which is why the annual totals are required at
  // the top.
  body += "<tr class=\"totals\"><td colspan=\"4\"><strong>TOTAL ANUAL " + year + "</strong> (" +
          html_escape(count_text(annual)) + " facturas)</td>" + layout.total_cells(annual) +
          "</tr>\n</tbody></table>";

  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><style>\n";
  html += STYLE_SHEET;
  html += "</style></head><body>\n<div class=\"header\">" + logo + "<h1>" +
          std::string(layout.title) + " &mdash; " + year +
          "</h1><div class=\"issuer-info\"><strong>" + html_escape(text_field(party, "name")) +
          "</strong> &mdash; NIF: " + html_escape(utils::public_tax_id(text_field(party, "nif"))) +
          "</div><div class=\"meta-line\">Generado: " + html_escape(generation_date()) +
          " &middot;<br>Art. " + std::string(layout.article) +
          " del Reglamento del IVA (Real Decreto 1624/1992)</div></div>\n";
  html += body + "\n";
  html += "<div class=\"legal-note\"><p>" + std::string(layout.title) +
          " conforme al art&iacute;culo " + std::string(layout.article) +
          " del\nReglamento del Impuesto sobre el Valor A&ntilde;adido (RIVA).\nEste documento es "
          "un listado informativo generado por Quorvanta.</p></div>\n";
  html += "<div class=\"footer\">" + layout.footer + "</div>\n</body></html>";
  return html;
}

// The nine cells must follow the column order set in build_register_html. The name is cut before
// it is escaped; the other way round, an entity such as &amp; could be split and its extra
// characters would count towards the limit. A type or status that is not given falls back to "F1"
// or "pending".
std::string issued_row(const json& inv) {
  const json recipient = inv.is_object() ? inv.value("recipient", json::object()) : json();
  return "<tr>" +
         cell(html_escape(
             text_field(inv, "full_invoice_number", text_field(inv, "invoice_number")))) +
         cell(html_escape(reports::format_es_date(json(text_field(inv, "issue_date"))))) +
         cell(html_escape(utils::public_tax_id(text_field(recipient, "nif")))) +
         cell(html_escape(cut_name(text_field(recipient, "name"), 30))) +
         num_cell(format_es_number(reports::invoice_subtotal(inv))) + num_cell(rates_text(inv)) +
         num_cell(format_es_number(reports::invoice_vat(inv))) +
         cell(html_escape(text_field(inv, "invoice_type", "F1"))) +
         cell(html_escape(text_field(inv, "aeat_status", "pending"))) + "</tr>";
}

// The nine cells follow the columns of build_received_register_html. The rate is printed without
// decimals, so 21 appears as "21%", and amounts the spending lacks print as zero. Supplier data
// sits directly on the spending, not in a nested object as the recipient of an issued invoice
// does.
std::string received_row(const json& spending) {
  return "<tr>" + cell(html_escape(text_field(spending, "invoice_number"))) +
         cell(html_escape(reports::format_es_date(json(text_field(spending, "issue_date"))))) +
         cell(html_escape(text_field(spending, "supplier_nif"))) +
         cell(html_escape(cut_name(text_field(spending, "supplier_name"), 28))) +
         amount_cell(spending, "base") +
         num_cell(format_es_number(amount_or_zero(spending, "vat_rate"), 0) + "%") +
         amount_cell(spending, "vat_amount") + amount_cell(spending, "irpf_amount") +
         amount_cell(spending, "total") + "</tr>";
}

}  // namespace

std::string build_register_html(const json& data, const std::optional<std::string>& logo_path) {
  // Designated initialisers have to follow the declaration order of RegisterLayout, so a field
  // moved there must be moved here and in the other builder too.
  const RegisterLayout layout{
      .title = "Libro Registro de Facturas Emitidas",
      .party_key = "issuer",
      .article = "68",
      .list_key = "invoices",
      .empty_quarter = "Sin facturas",
      .columns = {{"N&ordm; Factura", 11, false},
                  {"Fecha", 10, false},
                  {"NIF Destin.", 12, false},
                  {"Nombre / Raz&oacute;n Social", 18, false},
                  {"Base Imp.", 13, true},
                  {"IVA", 7, true},
                  {"Cuota IVA", 12, true},
                  {"Tipo", 6, false},
                  {"Estado", 11, false}},
      .row = issued_row,
      .total_cells =
          [](const json& totals) {
            // Base, a blank under the rate, the VAT amount, and one blank across type and status:
            // five columns after the caption.
            return amount_cell(totals, "subtotal") + "<td>&nbsp;</td>" +
                   amount_cell(totals, "total_vat") + "<td colspan=\"2\">&nbsp;</td>";
          },
      .footer = "Generado por Quorvanta v" + std::string(config::APP_VERSION),
  };
  return register_html(layout, data, logo_path);
}

std::string build_received_register_html(const json& data,
                                         const std::optional<std::string>& logo_path) {
  const RegisterLayout layout{
      .title = "Libro Registro de Facturas Recibidas",
      .party_key = "recipient",
      .article = "64",
      .list_key = "spendings",
      .empty_quarter = "Sin facturas recibidas",
      .columns = {{"N&ordm; Factura", 11, false},
                  {"Fecha", 9, false},
                  {"NIF Prov.", 11, false},
                  {"Proveedor", 18, false},
                  {"Base Imp.", 11, true},
                  {"IVA", 6, true},
                  {"Cuota IVA", 11, true},
                  {"Retenci&oacute;n", 11, true},
                  {"Total", 11, true}},
      .row = received_row,
      .total_cells =
          [](const json& totals) {
            // Five single cells here, since withholding and total have sums of their own; only the
            // rate column stays blank.
            return amount_cell(totals, "subtotal") + "<td>&nbsp;</td>" +
                   amount_cell(totals, "total_vat") + amount_cell(totals, "total_irpf") +
                   amount_cell(totals, "total_amount");
          },
      .footer = "Generado por Quorvanta",
  };
  return register_html(layout, data, logo_path);
}

}  // namespace qv::services::report_pdf_service
