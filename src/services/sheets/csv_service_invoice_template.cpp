// The batch-invoice template: the example rows, the CSV form and the workbook with its lists,
// checks and instructions.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "services/sheets/csv_service.h"
#include "services/sheets/template_style.h"
#include "utils/atomic_file.h"
#include "utils/csv.h"
#include "utils/formatters.h"
#include "utils/logging.h"
#include "utils/timezone.h"
#include "utils/xlsx_writer.h"

namespace qv::services {
namespace {

// Writes the sample sheet for batch invoices, as a workbook when is_xlsx accepts the path and as
// CSV otherwise. Both forms take their header row from the Spanish header list and their rows from
// invoice_template_example_rows, so they show the same invoices. The workbook code finds columns
// by internal key through column_of, while headers, guide texts and example values are matched by
// position. INVOICES_HEADERS, INVOICES_HEADERS_ES, GUIDE and the example rows must therefore keep
// one common order. Exceptions derived from std::exception end in create_invoices_template, as a
// log entry and a false result.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.csv_service"); }

// Put at the start of the CSV so that spreadsheet programs such as Excel read it as UTF-8 and show
// accented letters correctly.
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr double HEADER_ROW_HEIGHT = 30;
// The last sheet row (from 1) that the validations and the column formats cover.
constexpr uint32_t VALIDATION_ROWS = 1000;
constexpr std::string_view EXAMPLE_EMAIL = "facturas@example.com";

struct ColumnMeta {
  std::string_view key;
  double width;
  std::string_view num_format;  // "" for none
};

// The order here is free, since write_workbook looks up each column by key. "@" is the spreadsheet
// text format: a typed 07 keeps its zero and a typed date is not turned into a date number.
constexpr std::array<ColumnMeta, 18> COLUMN_META = {{
    {"invoice_ref", 16, "@"},
    {"recipient_nif", 15, "@"},
    {"recipient_name", 28, ""},
    {"recipient_address", 34, ""},
    {"issue_date", 14, "@"},
    {"due_date", 14, "@"},
    {"invoice_type", 22, "@"},
    {"payment_type", 24, "@"},
    {"item_description", 32, ""},
    {"quantity", 10, ""},
    {"unit_price", 14, "0.00"},
    {"vat_rate", 8, ""},
    {"shipping_channel", 24, "@"},
    {"recipient_type", 20, "@"},
    {"clave_regimen", 22, "@"},
    {"recipient_email", 28, "@"},
    {"discount", 12, ""},
    {"operation_type", 30, "@"},
}};

struct Dropdown {
  std::string_view key;
  std::vector<std::string> options;
};

// The code before each dash has to be one that validate_invoice_row accepts. The vat_rate options
// are bare numbers because that cell is read as a number without its label being stripped. An
// option must not contain a comma, which separates the entries of an inline list.
const std::vector<Dropdown>& dropdowns() {
  static const std::vector<Dropdown> lists = {
      {"invoice_type",
       {"F1 - Factura completa", "F2 - Factura simplificada", "F3 - Factura sustitutiva"}},
      {"payment_type",
       {"01 - Transferencia bancaria", "02 - Efectivo", "03 - Tarjeta de crédito",
        "04 - Domiciliado", "05 - Plataforma online"}},
      {"vat_rate", {"21", "10", "4", "0"}},
      {"shipping_channel", {"private - Cliente particular", "public - Administración pública"}},
      {"recipient_type", {"company - Empresa", "individual - Particular"}},
      {"operation_type",
       {"S1 - Sujeta con IVA", "S2 - Inversión del sujeto pasivo", "E1 - Exenta art. 20",
        "E2 - Exenta art. 21 (exportación)", "E3 - Exenta art. 22", "E4 - Exenta arts. 23 y 24",
        "E5 - Exenta art. 25 (entrega UE)", "E6 - Exenta (otros)", "N1 - No sujeta arts. 7 y 14",
        "N2 - No sujeta por localización"}},
  };
  return lists;
}

// Kept apart from dropdowns() because this list goes straight to the "Listas" sheet. Some texts
// contain commas, which an inline list would take as breaks between options. The code before the
// dash must be in CLAVE_REGIMEN_VALUES for the row check to accept it.
constexpr std::array<std::string_view, 12> CLAVE_REGIMEN_OPTIONS = {
    "01 - Régimen general",
    "02 - Exportación",
    "03 - Bienes usados, objetos de arte, antigüedades y de colección",
    "05 - Agencias de viajes",
    "07 - Criterio de caja",
    "09 - Agencias de viajes (mediación en nombre y por cuenta ajena)",
    "11 - Arrendamiento de local de negocio",
    "15 - IVA pendiente de devengo: operaciones de tracto sucesivo",
    "17 - Régimen OSS / IOSS",
    "18 - Recargo de equivalencia",
    "19 - Régimen especial de agricultura, ganadería y pesca (REAGYP)",
    "20 - Régimen simplificado"};

// Column A of "Instrucciones" is the Spanish header; column B says what goes in it.
constexpr std::array<std::string_view, 18> GUIDE = {
    "Clave de agrupación: las filas con la misma referencia forman UNA factura con varias "
    "líneas. Obligatorio.",
    "NIF / NIE / CIF español del destinatario (se valida el dígito de control). Obligatorio "
    "salvo en F2 (simplificada), que no identifica al destinatario: déjalo en blanco.",
    "Nombre o razón social del destinatario. Obligatorio salvo en F2 (simplificada): déjalo en "
    "blanco.",
    "Dirección postal del destinatario. Recomendado.",
    "Fecha de la factura — DD/MM/AAAA, DD-MM-AAAA o AAAA-MM-DD. Obligatorio. (Columna de texto "
    "para que Excel no la reformatee.)",
    "Fecha de vencimiento del pago, mismos formatos. Opcional.",
    "F1 completa · F2 simplificada · F3 sustitutiva. Por defecto F1.",
    "01 transferencia bancaria · 02 efectivo · 03 tarjeta de crédito · 04 domiciliado · 05 "
    "plataforma online. Por defecto 01.",
    "Texto de la línea de detalle — una fila por línea de la factura. Obligatorio.",
    "Número entero mayor que 0. Obligatorio.",
    "Precio por unidad, sin IVA. Decimal — se aceptan '.' y ','. Obligatorio.",
    "21, 10, 4 o 0 (porcentaje). Por defecto 21.",
    "private (cliente particular) o public (Administración pública). Por defecto private.",
    "company (empresa) o individual (particular). Por defecto company.",
    "ClaveRegimen VeriFactu 01..20 (p. ej. 07 = criterio de caja). En blanco → valor por "
    "defecto del emisor.",
    "Dirección a la que enviar el PDF. En blanco → se busca en la lista de Clientes por NIF.",
    "Descuento de la línea en porcentaje, entre 0 y 100 (p. ej. 10). Se aplica antes del IVA. "
    "En blanco → sin descuento.",
    "Calificación VERI*FACTU de la línea. S1 sujeta con IVA (por defecto), S2 inversión del "
    "sujeto pasivo, E1-E6 exenta, N1/N2 no sujeta. Todo lo que no es S1 va al 0 % de IVA; E2/E3 "
    "(exportación) piden la clave de régimen 02. En blanco → S1.",
};

constexpr std::array<std::string_view, 4> TIPS = {
    "Guarda el archivo como .xlsx — el importador también lee .csv, pero .xlsx evita problemas "
    "de separadores, codificación y fechas US/EU.",
    "No cambies, borres ni reordenes la fila de encabezados de la hoja 'Facturas'.",
    "Las celdas con flecha de lista desplegable tienen valores fijos: elige uno. Las columnas "
    "opcionales pueden ir en blanco.",
    "Factura con varias líneas: repite la referencia y las columnas del destinatario en cada "
    "fila; solo cambian las columnas de la línea.",
};

// A key that is not in INVOICES_HEADERS gives the index just past the last column and raises no
// error, so the keys used in this code must match that list exactly.
uint16_t column_of(std::string_view key) {
  const auto* at =
      std::find(CSVService::INVOICES_HEADERS.begin(), CSVService::INVOICES_HEADERS.end(), key);
  return static_cast<uint16_t>(at - CSVService::INVOICES_HEADERS.begin());
}

std::vector<std::string> spanish_headers() {
  return {CSVService::INVOICES_HEADERS_ES.begin(), CSVService::INVOICES_HEADERS_ES.end()};
}

void write_csv(const std::string& path) {
  std::string text(UTF8_BOM);
  text += utils::csv_line(spanish_headers(), ',', "\r\n");
  for (const std::vector<std::string>& row : CSVService::invoice_template_example_rows()) {
    text += utils::csv_line(row, ',', "\r\n");
  }
  // The text is complete before anything is written, so an error while building the rows leaves
  // the target path untouched. Mode 0644 gives the owner write access and everyone else read
  // access.
  utils::write_file_atomically(path, text, 0644);
}

// A list check on one column of the data rows.
utils::XlsxValidation list_check(std::string_view key, std::vector<std::string> options,
                                 std::string source_range = "") {
  // Callers fill either options, for an inline list, or source_range, for a list kept in cells,
  // and leave the other empty.
  return {.kind = utils::XlsxValidation::Kind::list,
          .options = std::move(options),
          .source_range = std::move(source_range),
          .error_title = "Valor no válido",
          .error_message =
              "Elige un valor de la lista (o déjalo en blanco para usar el valor por defecto).",
          .prompt_title = std::string(key),
          .prompt_message = "Elige un valor de la lista. En blanco = valor por defecto."};
}

// The whole inline list, quotes included, must stay within the format's 255 characters.
bool fits_inline(const std::vector<std::string>& options) {
  // Two quotes plus one comma between neighbours. For the four VAT rates that is 2 + 3 + 6 = 11.
  // Sizes are in UTF-8 bytes, so an accented letter counts as two and the result can exceed the
  // number of characters but not fall below it.
  std::size_t length = 2 + (options.empty() ? 0 : options.size() - 1);
  for (const std::string& option : options) length += option.size();
  return length <= 255;
}

void write_workbook(const std::string& path) {
  utils::XlsxWriter book(path);
  utils::XlsxWriter::Sheet data = book.add_sheet("Facturas");
  utils::XlsxWriter::Style header = book.add_style(template_header_style());
  const std::vector<std::string> headers = spanish_headers();
  for (std::size_t column = 0; column < headers.size(); ++column) {
    book.write_text(data, 0, static_cast<uint16_t>(column), headers[column], header);
  }
  book.set_row_height(data, 0, HEADER_ROW_HEIGHT);
  // Row 0 holds the headers, so one frozen row keeps them in view while the data scrolls.
  book.freeze_panes(data, 1, 0);
  const auto last_column = static_cast<uint16_t>(headers.size() - 1);
  book.set_autofilter(data, 0, 0, 0, last_column);

  const std::vector<std::vector<std::string>> examples =
      CSVService::invoice_template_example_rows();
  for (const ColumnMeta& meta : COLUMN_META) {
    const uint16_t column = column_of(meta.key);
    book.set_column_width(data, column, column, meta.width);
    // A null style stands for "no format" and is tested again in the row loop below.
    const utils::XlsxWriter::Style format =
        meta.num_format.empty() ? nullptr
                                : book.add_style({.num_format = std::string(meta.num_format)});
    // Rows count from 0 here, so 1 to 999 are sheet rows 2 to 1000, the same span that the
    // validations cover.
    for (uint32_t row = 1; row < VALIDATION_ROWS; ++row) {
      const bool example = row <= examples.size();
      // Below the examples a column without a format needs no cells and stops. A formatted column
      // goes on with empty cells down to the last row, so that the format is already there when
      // someone types into them.
      if (!example && format == nullptr) break;
      // Each example row needs a value for every column, blank ones included, because it is
      // indexed by the sheet column.
      book.write_text(data, row, column, example ? examples[row - 1][column] : "", format);
    }
  }

  // A hidden sheet for lists that are not kept inline. Row 0 is a heading and the options start in
  // row 1. The name "Listas" is repeated in the range texts below, so the two must change
  // together. Column A belongs to the regime codes, which is why the other lists start at column
  // 1.
  utils::XlsxWriter::Sheet lists = book.add_sheet("Listas");
  book.hide_sheet(lists);
  book.write_text(lists, 0, 0, "ClaveRegimen");
  for (std::size_t i = 0; i < CLAVE_REGIMEN_OPTIONS.size(); ++i) {
    book.write_text(lists, static_cast<uint32_t>(i + 1), 0, std::string(CLAVE_REGIMEN_OPTIONS[i]));
  }
  // A list too long to go inline goes to the next column of "Listas".
  uint16_t list_column = 1;
  auto add_list = [&](std::string_view key, const std::vector<std::string>& options) {
    if (fits_inline(options)) {
      book.add_validation(data, 1, VALIDATION_ROWS - 1, column_of(key), list_check(key, options));
      return;
    }
    // One letter covers columns A to Z, so list_column must stay below 26; 1 gives "B".
    const std::string letter(1, static_cast<char>('A' + list_column));
    book.write_text(lists, 0, list_column, std::string(key));
    for (std::size_t i = 0; i < options.size(); ++i) {
      book.write_text(lists, static_cast<uint32_t>(i + 1), list_column, options[i]);
    }
    // Sheet rows count from 1 and the first holds the heading, so n options fill rows 2 to n + 1.
    // operation_type exceeds the inline limit with its ten options and gets Listas!$B$2:$B$11.
    const std::string range =
        "Listas!$" + letter + "$2:$" + letter + "$" + std::to_string(options.size() + 1);
    book.add_validation(data, 1, VALIDATION_ROWS - 1, column_of(key), list_check(key, {}, range));
    // Moved on just when a column was used, so inline lists leave no gaps in "Listas".
    ++list_column;
  };
  for (const Dropdown& dropdown : dropdowns()) add_list(dropdown.key, dropdown.options);
  // The twelve options written above fill A2 to A13.
  book.add_validation(
      data, 1, VALIDATION_ROWS - 1, column_of("clave_regimen"),
      list_check("clave_regimen", {},
                 "Listas!$A$2:$A$" + std::to_string(CLAVE_REGIMEN_OPTIONS.size() + 1)));
  // Zero is refused for a quantity but allowed for a price below, the same bounds that
  // validate_invoice_row applies on import.
  book.add_validation(data, 1, VALIDATION_ROWS - 1, column_of("quantity"),
                      {.kind = utils::XlsxValidation::Kind::decimal_greater,
                       .bound = 0,
                       .error_title = "Cantidad no válida",
                       .error_message = "La cantidad debe ser un número mayor que 0."});
  book.add_validation(data, 1, VALIDATION_ROWS - 1, column_of("unit_price"),
                      {.kind = utils::XlsxValidation::Kind::decimal_at_least,
                       .bound = 0,
                       .error_title = "Precio no válido",
                       .error_message = "El precio unitario no puede ser negativo."});

  utils::XlsxWriter::Sheet guide = book.add_sheet("Instrucciones");
  utils::XlsxWriter::Style bold = book.add_style({.bold = true});
  book.set_column_width(guide, 0, 0, 24);
  book.set_column_width(guide, 1, 1, 95);
  book.write_text(guide, 0, 0, "Columna", bold);
  book.write_text(guide, 0, 1, "Qué poner / valores admitidos", bold);
  // GUIDE is paired with the headers by index: inserting a column without its text at the same
  // place would shift the explanations that follow.
  for (std::size_t i = 0; i < GUIDE.size(); ++i) {
    const auto row = static_cast<uint32_t>(i + 1);
    book.write_text(guide, row, 0, headers[i]);
    book.write_text(guide, row, 1, std::string(GUIDE[i]));
  }
  // The guide fills rows 1 to 18, row 19 stays blank, the heading lands in row 20 and the tips
  // start in row 21, counted from 0.
  const auto tips_row = static_cast<uint32_t>(GUIDE.size() + 2);
  book.write_text(guide, tips_row, 0, "Consejos", bold);
  for (std::size_t i = 0; i < TIPS.size(); ++i) {
    book.write_text(guide, tips_row + 1 + static_cast<uint32_t>(i), 1, std::string(TIPS[i]));
  }
  book.finish();
}

}  // namespace

std::vector<std::vector<std::string>> CSVService::invoice_template_example_rows() {
  using namespace std::chrono;
  const utils::DateTime now = utils::now_local();
  const year_month_day first{year{now.year}, month{static_cast<unsigned>(now.month)}, day{1}};
  // Adding 32 days to the first of a month lands in the next month whatever its length: 1 January
  // gives 2 February, and 1 December gives 2 January of the following year. Starting from today
  // could skip a month, as 31 January plus 32 days falls in March.
  const year_month_day next{sys_days{first} + days{32}};
  const year_month_day due_day{next.year(), next.month(), day{15}};
  const std::string today = utils::format_date(now);
  const std::string due = utils::format_date(due_day);
  const std::string email(EXAMPLE_EMAIL);
  // The two INV001 rows form one invoice, so their invoice-level columns must stay identical or
  // the build step rejects them. Its lines are 5 x 100.00 and 250.00 less 10 %, together 725.00
  // before VAT. INV003 shows an F2 ticket with no recipient. The issue date is today's, so an
  // import on the same day gives no message about a changed date.
  return {
      {"INV001", "12345678Z", "Example Company S.L.", "Calle Mayor 1, Madrid", today, due, "F1",
       "01", "Consulting services", "5", "100.00", "21", "private", "company", "07", email, "", ""},
      {"INV001", "12345678Z", "Example Company S.L.", "Calle Mayor 1, Madrid", today, due, "F1",
       "01", "Travel expenses", "1", "250.00", "21", "private", "company", "07", email, "10", ""},
      {"INV002", "B12345674", "Another Client S.L.", "Av. Principal 10, Barcelona", today, "", "F1",
       "01", "Software license", "1", "500.00", "21", "", "individual", "", "", "", ""},
      {"INV003", "", "", "", today, "", "F2", "02", "Venta en mostrador", "1", "45.00", "21",
       "private", "individual", "", "", "", ""},
  };
}

bool CSVService::create_invoices_template(const std::string& output_path) {
  try {
    if (is_xlsx(output_path)) {
      write_workbook(output_path);
    } else {
      write_csv(output_path);
    }
    return true;
  } catch (const std::exception& e) {
    // The caller learns just that the write failed; the reason is in the log.
    logger()->error("Invoice template {} could not be written: {}", output_path, e.what());
    return false;
  }
}

}  // namespace qv::services
