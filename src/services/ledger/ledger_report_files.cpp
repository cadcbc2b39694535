/*
 * Turns a filled ReportTable into CSV text, workbook cells or HTML for the PDF renderer. The
 * writers walk each row by column index, so the table's columns decide how many cells a row gets
 * and whether a cell is treated as an amount or as text. CSV and PDF amounts pass through
 * money_text and follow the language, while the workbook keeps them as numbers under a number
 * format. Nothing is kept between calls.
 */
#include "services/ledger/ledger_report_files.h"

#include <algorithm>

#include "services/reports/report_pdf_service.h"
#include "utils/atomic_file.h"
#include "utils/csv.h"
#include "utils/html_escape.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"
#include "utils/xlsx_writer.h"

namespace qv::services::ledger_report_files {

namespace {

constexpr uint32_t HEADER_FILL = 0xE5E7EB;
constexpr std::string_view MONEY_FORMAT = "#,##0.00";

bool is_money(const ReportColumn& column) { return column.kind == "money"; }

// Null and empty text count as no value, but a zero does not, so an amount of 0 is still printed.
bool blank(const json& cell) {
  return cell.is_null() || (cell.is_string() && cell.get_ref<const std::string&>().empty());
}

// A text cell as text: whole numbers in decimal digits.
std::string cell_text(const json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "";
  return utils::to_str(cell);
}

// The class names are shared with pdf_html: num marks money cells and their headers, while section
// and total are ReportRow styles put on the table rows. A new row style needs a rule here to look
// different in the PDF.
constexpr std::string_view STYLE_SHEET =
    "@page { size: a4 landscape; margin: 1.2cm; }\n"
    "body { font-family: Helvetica; font-size: 8pt; color: #111827; }\n"
    "h1 { font-size: 14pt; margin: 0; }\n"
    "p.sub { color: #4b5563; margin: 2px 0 8px 0; }\n"
    "table { width: 100%; }\n"
    "th { background-color: #e5e7eb; text-align: left; padding: 3px; }\n"
    "td { padding: 2px 3px; border-bottom: 0.5px solid #e5e7eb; }\n"
    ".num { text-align: right; }\n"
    "tr.section td { font-weight: bold; }\n"
    "tr.total td { font-weight: bold; background-color: #f3f4f6; }\n";

}  // namespace

std::string money_text(const json& value, std::string_view lang, bool grouped) {
  if (blank(value)) return "";
  const std::optional<double> number = utils::to_float(value);
  // Blanks have already returned, so a value that gives no number stops the whole report instead
  // of printing as an empty amount.
  if (!number) throw std::invalid_argument("not an amount: " + utils::to_str(value));
  std::string text = utils::format_fixed(*number, 2);
  // The sign comes off before grouping so that it is not counted as a digit: "-123456" would
  // otherwise become "-,123,456".
  const bool negative = text.starts_with('-');
  if (negative) text.erase(0, 1);
  const size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  const std::string decimals = text.substr(point + 1);
  const char group = lang == "en" ? ',' : '.';
  const char decimal = lang == "en" ? '.' : ',';
  if (grouped) {
    // Works from the right so that earlier positions stay valid: "1234567" gets a mark at 4,
    // giving "1234,567", then at 1, giving "1,234,567". Three digits or fewer get none.
    for (size_t at = whole.size(); at > 3; at -= 3) whole.insert(at - 3, 1, group);
  }
  return (negative ? "-" : "") + whole + decimal + decimals;
}

void write_csv(const std::filesystem::path& path, const ReportTable& table, std::string_view lang) {
  // The whole text is built in memory first, so an amount that money_text refuses throws before
  // the path is touched.
  std::string out(utils::UTF8_BOM);
  std::vector<std::string> fields;
  for (const ReportColumn& column : table.columns) fields.push_back(column.name);
  out += utils::csv_line(fields, ';', "\r\n");
  for (const ReportRow& row : table.rows) {
    fields.clear();
    for (size_t i = 0; i < table.columns.size(); ++i) {
      // A row shorter than the column list is padded with empty text, and cells beyond the last
      // column are ignored.
      const json& cell = i < row.cells.size() ? row.cells[i] : json("");
      if (is_money(table.columns[i])) {
        // Amounts are left ungrouped, as in 1234,56, and the semicolon separator keeps a decimal
        // comma from splitting the field.
        fields.push_back(money_text(cell, lang, false));
      } else {
        fields.push_back(cell.is_string() ? utils::spreadsheet_safe(cell.get<std::string>())
                                          : cell_text(cell));
      }
    }
    out += utils::csv_line(fields, ';', "\r\n");
  }
  utils::write_file_atomically(path, out, 0644);
}

void write_xlsx(const std::filesystem::path& path, const ReportTable& table, std::string_view) {
  utils::XlsxWriter book(path);
  // Excel allows at most 31 characters in a sheet name; the full title still goes in the first
  // cell.
  const utils::XlsxWriter::Sheet sheet = book.add_sheet(utils::first_chars(table.title, 31));
  const auto title_style = book.add_style({.bold = true, .font_size = 13.0});
  const auto header_style = book.add_style({.fill_rgb = HEADER_FILL, .bold = true});
  const auto money_style = book.add_style({.num_format = std::string(MONEY_FORMAT)});
  const auto bold_money = book.add_style({.bold = true, .num_format = std::string(MONEY_FORMAT)});
  const auto bold = book.add_style({.bold = true});
  book.write_text(sheet, 0, 0, table.title, title_style);
  book.write_text(sheet, 1, 0, table.subtitle);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    book.write_text(sheet, 2, static_cast<uint16_t>(i), table.columns[i].name, header_style);
    // Width 6 gives 7.2 and is raised to 8, while width 28 gives 33.6.
    book.set_column_width(sheet, static_cast<uint16_t>(i), static_cast<uint16_t>(i),
                          std::max(8.0, table.columns[i].width * 1.2));
  }
  // Rows 0 to 2 hold the title, the subtitle and the column headers.
  uint32_t r = 3;
  for (const ReportRow& row : table.rows) {
    for (size_t i = 0; i < table.columns.size(); ++i) {
      const json& cell = i < row.cells.size() ? row.cells[i] : json("");
      const bool money = is_money(table.columns[i]);
      // Any non-empty row style prints bold here, so section and total rows look alike in the
      // workbook.
      const bool strong = !row.style.empty();
      const utils::XlsxWriter::Style style =
          money ? (strong ? bold_money : money_style) : (strong ? bold : nullptr);
      const auto column = static_cast<uint16_t>(i);
      // The cell's own type decides, not the column kind, so an entry number in a text column is
      // also stored as a number.
      if (cell.is_number()) {
        book.write_number(sheet, r, column, cell.get<double>(), style);
      } else if (!blank(cell)) {
        book.write_text(sheet, r, column, cell_text(cell), style);
      } else if (style != nullptr) {
        // An empty cell is written just to carry its style; a blank without one is skipped.
        book.write_text(sheet, r, column, "", style);
      }
    }
    ++r;
  }
  book.finish();
}

std::string pdf_html(const ReportTable& table, std::string_view lang) {
  std::string html = "<html><head><meta charset=\"utf-8\"><style>\n";
  html += STYLE_SHEET;
  // Titles, column names and text cells are escaped, since a "<" or "&" in a description would
  // otherwise be read as markup.
  html += "</style></head><body>\n<h1>" + utils::html_escape(table.title) + "</h1>\n";
  html += "<p class=\"sub\">" + utils::html_escape(table.subtitle) + "</p>\n";
  html += "<table repeat=\"1\"><thead><tr>";
  for (const ReportColumn& column : table.columns) {
    html += "<th width=\"" + std::to_string(column.width) + "%\" class=\"" +
            (is_money(column) ? "num" : "") + "\">" + utils::html_escape(column.name) + "</th>";
  }
  html += "</tr></thead><tbody>";
  for (const ReportRow& row : table.rows) {
    html += "<tr class=\"" + row.style + "\">";
    for (size_t i = 0; i < table.columns.size(); ++i) {
      const json& cell = i < row.cells.size() ? row.cells[i] : json("");
      if (is_money(table.columns[i])) {
        html += "<td class=\"num\">" + money_text(cell, lang) + "</td>";
      } else {
        html += "<td>" + utils::html_escape(cell_text(cell)) + "</td>";
      }
    }
    html += "</tr>";
  }
  html += "</tbody></table>\n</body></html>";
  return html;
}

void write_pdf(const std::filesystem::path& path, const ReportTable& table, std::string_view lang) {
  report_pdf_service::render_pdf(pdf_html(table, lang), path);
}

}  // namespace qv::services::ledger_report_files
