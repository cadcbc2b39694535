// The quarterly report workbook: "Facturas", the invoice list with its column sums, and
// "Resumen", the VAT, self-assessed VAT, customer, withholding and year-to-date blocks.
#include <iterator>
#include <nlohmann/json.hpp>

#include "services/reports/report_export_service.h"
#include "services/reports/reports_service.h"
#include "utils/money.h"
#include "utils/party_keys.h"
#include "utils/pyconv.h"
#include "utils/xlsx_writer.h"

namespace qv::services {
namespace {

using report_export_service::CSV_COLUMNS;
using reports::required;
using reports::required_number;
using reports::text_field;
using Sheet = utils::XlsxWriter::Sheet;
using Style = utils::XlsxWriter::Style;

constexpr uint32_t WHITE = 0xFFFFFF;
constexpr uint32_t BLUE = 0x0078D4;
constexpr uint32_t BORDER_GREY = 0xE0E0E0;
constexpr uint32_t TOTALS_GREY = 0xF5F5F5;
// Changes only the display: the cell keeps its plain number, so formulas can still work on it.
const std::string CURRENCY_FORMAT = "#,##0.00 \u20ac";
// A percentage, never summed and never shown as money.
const std::string RATE_FORMAT = "0.00";

// One width per entry of CSV_COLUMNS, in the same order; the assertion below stops the build when
// a column is added without its width.
constexpr double FACTURAS_WIDTHS[] = {16, 12, 14, 24, 30, 14, 10, 14, 12, 14, 14, 14, 14};
static_assert(std::size(FACTURAS_WIDTHS) == CSV_COLUMNS.size());
// The columns of rates, shown as plain numbers and never summed, and of amounts, which the
// totals row sums.
bool is_rate(uint16_t column) {
  // `column` indexes CSV_COLUMNS unchecked, so it must be below its size. Matching by key rather
  // than by position keeps this right when columns are appended.
  return CSV_COLUMNS[column].key == "_vat_rate" || CSV_COLUMNS[column].key == "irpf_rate";
}
bool is_amount(uint16_t column) {
  // A new money column must be added here, or it will be shown as money but get no sum.
  const std::string_view key = CSV_COLUMNS[column].key;
  return key == "_subtotal" || key == "_vat_amount" || key == "_irpf_amount" || key == "_total" ||
         key == "_recargo_amount";
}

std::string column_letter(uint16_t column) {
  // Holds for columns 0 to 25 only: 0 gives "A", 5 gives "F", and the thirteen columns in use end
  // at "M".
  return std::string(1, static_cast<char>('A' + column));
}

// The styles are registered once and shared by both sheets. They come from the book given to the
// constructor and are meant for that book alone.
struct Styles {
  Style header_centered;
  Style header;
  Style currency;
  Style border;
  Style border_currency;
  Style border_rate;
  Style totals_caption;
  Style totals_sum;
  Style section;
  Style bold;

  explicit Styles(utils::XlsxWriter& book)
      : header_centered(book.add_style(
            {.fill_rgb = BLUE, .font_rgb = WHITE, .bold = true, .center = true, .font_size = 10})),
        header(
            book.add_style({.fill_rgb = BLUE, .font_rgb = WHITE, .bold = true, .font_size = 10})),
        currency(book.add_style({.num_format = CURRENCY_FORMAT})),
        border(book.add_style({.bottom_border_rgb = BORDER_GREY})),
        border_currency(book.add_style(
            {.num_format = CURRENCY_FORMAT, .right = true, .bottom_border_rgb = BORDER_GREY})),
        border_rate(book.add_style(
            {.num_format = RATE_FORMAT, .right = true, .bottom_border_rgb = BORDER_GREY})),
        totals_caption(book.add_style({.bold = true, .font_size = 10})),
        totals_sum(book.add_style({.fill_rgb = TOTALS_GREY,
                                   .bold = true,
                                   .num_format = CURRENCY_FORMAT,
                                   .font_size = 10,
                                   .right = true})),
        section(book.add_style({.font_rgb = BLUE, .bold = true, .font_size = 12})),
        bold(book.add_style({.bold = true, .font_size = 10})) {}
};

// Writes headings, one row per invoice, then the sums. Rows and columns are counted from 0 in the
// calls to `book`, but from 1 in the formula text.
void invoices_sheet(utils::XlsxWriter& book, Sheet sheet, const Styles& styles,
                    const json& invoices) {
  for (uint16_t c = 0; c < CSV_COLUMNS.size(); ++c) {
    book.write_text(sheet, 0, c, std::string(CSV_COLUMNS[c].header), styles.header_centered);
  }
  // Running sums by column index, handed to the totals formulas as their values.
  double sums[CSV_COLUMNS.size()] = {};
  uint32_t row = 1;
  for (const json& inv : invoices) {
    const json prepared = report_export_service::prepare_row(inv);
    for (uint16_t c = 0; c < CSV_COLUMNS.size(); ++c) {
      // A key missing from the prepared row turns into a blank text cell.
      const json value = prepared.value(CSV_COLUMNS[c].key, json(""));
      // The value's type picks the cell type: a single VAT rate is a number, while "21,00 / 10,00"
      // is written as text.
      if (value.is_number()) {
        // Rates are added up too, but the totals row passes over those columns, so their sums are
        // not used.
        sums[c] += value.get<double>();
        book.write_number(sheet, row, c, value.get<double>(),
                          is_rate(c) ? styles.border_rate : styles.border_currency);
      } else {
        book.write_text(sheet, row, c, text_field(prepared, CSV_COLUMNS[c].key), styles.border);
      }
    }
    ++row;
  }
  // Without invoices there is no totals row and no filter, which avoids a backwards range such as
  // F2:F1.
  if (!invoices.empty()) {
    // After the loop `row` is the 0-based index of the next free row, which equals the 1-based
    // number of the last data row. With three invoices it is 4: the sums cover F2:F4 and the
    // totals land on sheet row 5.
    const std::string last = std::to_string(row);  // the 1-based number of the last data row
    book.write_text(sheet, row, 0, "TOTALES", styles.totals_caption);
    for (uint16_t c = 0; c < CSV_COLUMNS.size(); ++c) {
      if (!is_amount(c)) continue;
      const std::string letter = column_letter(c);
      book.write_formula(sheet, row, c, "=SUM(" + letter + "2:" + letter + last + ")", sums[c],
                         styles.totals_sum);
    }
    // Ends at `row - 1`, the last invoice, so that filtering or sorting leaves the totals row out.
    book.set_autofilter(sheet, 0, 0, row - 1, static_cast<uint16_t>(CSV_COLUMNS.size() - 1));
  }
  for (uint16_t c = 0; c < CSV_COLUMNS.size(); ++c) {
    book.set_column_width(sheet, c, c, FACTURAS_WIDTHS[c]);
  }
}

// More lenient than the CSV exports' list_in: a value of the wrong type counts as an empty list
// instead of throwing. The reference points into `data` or to the shared empty list, so `data`
// must outlive it.
const json& list_or_empty(const json& data, const char* key) {
  static const json none = json::array();
  const auto found = data.find(key);
  return found != data.end() && found->is_array() ? *found : none;
}

// Writes the blocks from top to bottom with one shared cursor, `row_`. Each block starts where the
// previous one left the cursor, so the order of calls is the layout, and an object serves for one
// build only.
class SummarySheet {
 public:
  SummarySheet(utils::XlsxWriter& book, Sheet sheet, const Styles& styles)
      : book_(book), sheet_(sheet), styles_(styles) {}

  void build(const json& data) {
    vat_block(list_or_empty(data, "vat_breakdown"));
    const json& self_assessed = list_or_empty(data, "self_assessed");
    // The block and its headings appear only when there are rows; the other blocks are always
    // written.
    if (!self_assessed.empty()) self_assessed_block(self_assessed);
    // The table blocks leave the cursor on the row after their last entry, so adding 2 gives two
    // blank rows. irpf_block stays on its last written row, so the same step after it gives one.
    row_ += 2;
    clients_block(list_or_empty(data, "client_breakdown"));
    row_ += 2;
    irpf_block(data.value("irpf_summary", json::object()));
    row_ += 2;
    ytd_block(data.value("ytd_accumulated", json::object()), data.value("period", json::object()));
    book_.set_column_width(sheet_, 0, 0, 30);
    book_.set_column_width(sheet_, 1, 1, 16);
    book_.set_column_width(sheet_, 2, 5, 14);
  }

 private:
  // The cell of column `c` (0 is A) on the current row.
  void text(uint16_t c, const std::string& value, Style style = nullptr) {
    // The writer counts rows from 0 and the cursor from 1, hence the subtraction here and in
    // money().
    book_.write_text(sheet_, row_ - 1, c, value, style);
  }
  void money(uint16_t c, double value) {
    book_.write_number(sheet_, row_ - 1, c, value, styles_.currency);
  }
  void title(const std::string& value) {
    text(0, value, styles_.section);
    ++row_;
  }
  // Fills the captions from column A to the right, then moves to the first data row.
  void headers(std::initializer_list<const char*> captions) {
    uint16_t c = 0;
    for (const char* caption : captions) text(c++, caption, styles_.header);
    ++row_;
  }

  void vat_block(const json& rows) {
    constexpr std::string_view WHERE = "a VAT row";
    title("Desglose de IVA Repercutido");
    headers({"Tipo IVA", "Base Imponible", "Cuota IVA", "Cuota R.E."});
    for (const json& entry : rows) {
      std::string label = text_field(entry, "label");
      // The rate is demanded only when the row has no label of its own to show.
      if (label.empty()) label = reports::vat_row_label(required_number(entry, "vat_rate", WHERE));
      text(0, label);
      money(1, required_number(entry, "tax_base", WHERE));
      money(2, required_number(entry, "vat_amount", WHERE));
      const double recargo = reports::amount_or_zero(entry, "recargo_amount");
      // A zero surcharge leaves column D blank instead of showing 0,00.
      if (recargo != 0) money(3, recargo);
      ++row_;
    }
  }

  void self_assessed_block(const json& rows) {
    constexpr std::string_view WHERE = "a self-assessed row";
    // Leaves one blank row after the VAT table; done here so that the gap disappears together with
    // the block.
    ++row_;
    title("IVA autorrepercutido (inversión del sujeto pasivo)");
    headers({"Operación", "Base Imponible", "Cuota devengada", "Cuota deducible",
             "Casillas 303 devengado", "Casillas 303 deducible"});
    for (const json& entry : rows) {
      // Called for its check alone: the result is dropped and the text is read on the next line.
      required(entry, "label", WHERE);
      text(0, text_field(entry, "label"));
      money(1, required_number(entry, "base", WHERE));
      money(2, required_number(entry, "vat_accrued", WHERE));
      money(3, required_number(entry, "vat_deductible", WHERE));
      // The boxes are optional: without them a null is passed on, and the row's amounts are
      // already written.
      const json boxes = entry.value("boxes", json());
      text(4, text_field(boxes, "accrued"));
      text(5, text_field(boxes, "deductible"));
      ++row_;
    }
  }

  void clients_block(const json& rows) {
    constexpr std::string_view WHERE = "a customer row";
    title("Desglose por Cliente");
    headers({"Cliente (NIF)", "Nº Facturas", "Base Imp.", "Cuota IVA", "Ret. IRPF", "Total"});
    for (const json& entry : rows) {
      required(entry, "name", WHERE);
      required(entry, "nif", WHERE);
      // The internal form of a tax ID must not reach the file, so it goes through public_tax_id,
      // as in the invoice list.
      text(0,
           text_field(entry, "name") + " (" + utils::public_tax_id(text_field(entry, "nif")) + ")");
      const json& count = required(entry, "count", WHERE);
      // Written directly instead of through money(), which would show a count of 3 as an amount in
      // euros. A count stored as text is kept as text.
      if (count.is_number()) {
        book_.write_number(sheet_, row_ - 1, 1, count.get<double>());
      } else {
        text(1, text_field(entry, "count"));
      }
      money(2, required_number(entry, "tax_base", WHERE));
      money(3, required_number(entry, "vat_amount", WHERE));
      money(4, required_number(entry, "irpf_amount", WHERE));
      money(5, required_number(entry, "total", WHERE));
      ++row_;
    }
  }

  void irpf_block(const json& irpf) {
    title("Resumen IRPF");
    text(0, "Base sujeta a retención:", styles_.bold);
    money(1, reports::amount_or_zero(irpf, "total_base"));
    ++row_;
    text(0, "Total retenciones IRPF:", styles_.bold);
    money(1, reports::amount_or_zero(irpf, "total_withheld"));
    ++row_;
    text(0, "Facturas con retención:", styles_.bold);
    // One text cell, for example "3 de 12 (25.0%)"; the percentage keeps a decimal point. Missing
    // values give "0 de 0 (0.0%)".
    text(1, text_field(irpf, "invoice_count", "0") + " de " +
                text_field(irpf, "total_invoices", "0") + " (" +
                utils::format_fixed(reports::amount_or_zero(irpf, "pct_with_irpf"), 1) + "%)");
  }

  void ytd_block(const json& ytd, const json& period) {
    // For quarter 2 of 2024 the title reads "Acumulado T1..T2 (2024)"; a missing quarter counts as
    // 1.
    title("Acumulado T1..T" + text_field(period, "quarter", "1") + " (" +
          text_field(period, "year") + ")");
    text(0, "Ingresos acumulados:", styles_.bold);
    money(1, reports::amount_or_zero(ytd, "income"));
    ++row_;
    text(0, "Retenciones acumuladas:", styles_.bold);
    money(1, reports::amount_or_zero(ytd, "withholdings"));
  }

  // The book and the styles are borrowed and must outlive this object.
  utils::XlsxWriter& book_;
  Sheet sheet_;
  const Styles& styles_;
  uint32_t row_ = 1;  // 1-based, as the sheet numbers its rows
};

}  // namespace

void SpreadsheetReportExportService::export_xlsx(const json& data,
                                                 const std::filesystem::path& output_path) const {
  // Checked before the book is created, so wrong data fails before the output path is used.
  if (!data.is_object()) throw std::invalid_argument("the quarterly report data is not a map");
  utils::XlsxWriter book(output_path);
  // The styles must exist before either sheet is filled, and the order of the add_sheet calls
  // below sets the order of the tabs.
  const Styles styles(book);
  invoices_sheet(book, book.add_sheet("Facturas"), styles, list_or_empty(data, "invoices"));
  SummarySheet(book, book.add_sheet("Resumen"), styles).build(data);
  // Has to come last, once both sheets are complete; an exception from either sheet skips it.
  book.finish();
}

}  // namespace qv::services
