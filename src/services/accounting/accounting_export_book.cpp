// The AEAT book of issued invoices: its 36 columns, the workbook in the agency's layout, its CSV
// twin and the file name the agency's import expects.
#include <algorithm>
#include <filesystem>

#include "services/accounting/accounting_export_service.h"
#include "utils/atomic_file.h"
#include "utils/countries.h"
#include "utils/csv.h"
#include "utils/party_keys.h"
#include "utils/unicode_text.h"
#include "utils/xlsx_writer.h"

namespace qv::services::accounting {

using utils::Decimal;

namespace {

// The group labels are shared by AEAT_GROUPS, which heads the workbook, and AEAT_COLUMNS, which
// supplies the prefixes of the CSV headings.
constexpr std::string_view AUTO = "Autoliquidación";
constexpr std::string_view ACTIVITY = "Actividad";
constexpr std::string_view INVOICE_ID = "Identificación de la Factura";
constexpr std::string_view RECIPIENT = "Identificación Destinatario";
constexpr std::string_view COLLECTION = "Cobro (Operación Criterio de Caja de IVA y/o IRPF)";
constexpr std::string_view PROPERTY = "Inmueble";

// A heading over the columns `first` to `last`, both included and counted from 1; write_aeat_xlsx
// subtracts 1 for the sheet writer.
struct Group {
  int first;
  int last;
  std::string_view label;
};
// The spans must agree with the groups in AEAT_COLUMNS: {11, 13} covers Serie, Número and
// Número-Final. A column inserted in that table shifts every span after it.
constexpr std::array<Group, 6> AEAT_GROUPS = {{{1, 2, AUTO},
                                               {3, 5, ACTIVITY},
                                               {11, 13, INVOICE_ID},
                                               {14, 17, RECIPIENT},
                                               {27, 30, COLLECTION},
                                               {34, 35, PROPERTY}}};

const Decimal ZERO_CENTS = *Decimal::parse("0.00");

// Reads the month from positions 5 and 6 of a yyyy-mm-dd date: "2024-08-15" has month 8, and (8 -
// 1) / 3 + 1 gives "3T". A shorter text or a month outside 1 to 12 gives an empty period.
std::string quarter_of(std::string_view date) {
  if (date.size() < 7) return "";
  const int month = (date[5] - '0') * 10 + (date[6] - '0');
  if (month < 1 || month > 12) return "";
  return std::to_string((month - 1) / 3 + 1) + "T";
}

// A missing key and a null both count as empty; a value that is not text is taken in its JSON
// form, so the number 731 gives "731".
std::string cfg_text(const json& cfg, const char* key) {
  const auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Each run of characters other than ASCII letters and digits as one "_", none at either end.
std::string file_name_chars(std::string_view text) {
  std::string out;
  // Marks are removed first, so that "é" stays as "e" instead of becoming "_". "Café & Bar, S.L."
  // gives "Cafe_Bar_S_L": a "_" is added only after a kept character, and the last one is dropped
  // below.
  for (const char c : utils::decompose_without_marks(text)) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (keep) {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

std::string comma(std::string text) {
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

}  // namespace

// Position ties this table to the rest: aeat_rows fills its cells in this order, and both writers
// look up a cell's column by index. The last value marks the columns shown with two decimals,
// which include the three rates as well as the amounts.
const std::array<AeatColumn, 36> AEAT_COLUMNS = {{
    {"Ejercicio", AUTO, false},
    {"Periodo", AUTO, false},
    {"Código", ACTIVITY, false},
    {"Tipo", ACTIVITY, false},
    {"Epígrafe", ACTIVITY, false},
    {"Tipo de Factura", "", false},
    {"Concepto de Ingreso", "", false},
    {"Ingreso Computable", "", true},
    {"Fecha Expedición", "", false},
    {"Fecha Operación", "", false},
    {"Serie", INVOICE_ID, false},
    {"Número", INVOICE_ID, false},
    {"Número-Final", INVOICE_ID, false},
    {"Tipo", RECIPIENT, false},
    {"Código País", RECIPIENT, false},
    {"Identificación", RECIPIENT, false},
    {"Nombre", RECIPIENT, false},
    {"Clave de Operación", "", false},
    {"Calificación de la Operación", "", false},
    {"Operación Exenta", "", false},
    {"Total Factura", "", true},
    {"Base Imponible", "", true},
    {"Tipo de IVA", "", true},
    {"Cuota IVA Repercutida", "", true},
    {"Tipo de Recargo eq.", "", true},
    {"Cuota Recargo eq.", "", true},
    {"Fecha", COLLECTION, false},
    {"Importe", COLLECTION, true},
    {"Medio Utilizado", COLLECTION, false},
    {"Identificación Medio Utilizado", COLLECTION, false},
    {"Tipo Retención del IRPF", "", true},
    {"Importe Retenido del IRPF", "", true},
    {"Registro Acuerdo Facturación", "", false},
    {"Situación", PROPERTY, false},
    {"Referencia Catastral", PROPERTY, false},
    {"Referencia Externa", "", false},
}};

// Gives an identification type and country only for a recipient with a tax id and a country other
// than Spain. "02" marks a country found in the EU table and "06" any other one.
RecipientId recipient_id(const AccountingRecord& record) {
  const std::string& country = record.country;
  if (record.nif.empty() || country.empty() || country == "ES" || country == "ESP") return {};
  // A three-letter code is replaced by its VAT prefix, so "DEU" gives "DE"; the second loop keeps
  // a code that is already in the table's short form.
  for (const auto& [alpha3, prefix] : utils::EU_VAT_PREFIX) {
    if (country == alpha3) return {"02", std::string(prefix)};
  }
  for (const auto& entry : utils::EU_VAT_PREFIX) {
    if (country == entry.code) return {"02", country};
  }
  // Outside the EU table only a two-character code is passed on: "US" is kept, while "USA" leaves
  // the country blank.
  if (utils::char_count(country) == 2) return {"06", country};
  return {"06", ""};
}

// "2024-03-05" gives "05/03/2024", and whatever follows the tenth character is dropped. A shorter
// text, the empty one included, comes back unchanged.
std::string dmy(std::string_view iso_date) {
  if (iso_date.size() < 10) return std::string(iso_date);
  return std::string(iso_date.substr(8, 2)) + "/" + std::string(iso_date.substr(5, 2)) + "/" +
         std::string(iso_date.substr(0, 4));
}

std::vector<CellRow> aeat_rows(const std::vector<AccountingRecord>& records, const json& cfg) {
  const bool income = cfg_text(cfg, "book_type") == "U";
  const std::string code = cfg_text(cfg, "activity_code");
  const std::string activity = cfg_text(cfg, "activity_type");
  const std::string iae = cfg_text(cfg, "iae");
  std::vector<CellRow> out;
  // Stands in for the rates of a record that has none, so that the invoice still gets a row in the
  // book, with zero amounts.
  const std::vector<RateRow> zero_row = {
      RateRow{Decimal{0}, "", ZERO_CENTS, ZERO_CENTS, Decimal{0}, Decimal{0}, ZERO_CENTS}};
  for (const AccountingRecord& rec : records) {
    const RecipientId recipient = recipient_id(rec);
    const std::string year = utils::first_chars(rec.date, 4);
    const std::string period = rec.date.empty() ? "" : quarter_of(rec.date);
    const std::string num = rec.num.is_string() ? rec.num.get<std::string>() : rec.num.dump();
    // Each rate gives a row of its own that repeats the invoice's data. The total is that of the
    // row, not of the invoice: bases of 100 at 21% and 50 at 10% give rows with 121 and 55.
    for (const RateRow& row : rec.rates.empty() ? zero_row : rec.rates) {
      const std::string op = row.op.empty() ? "S1" : row.op;
      // The code fills just one of two neighbouring columns: "E1" goes under Operación Exenta and
      // leaves Calificación blank, while "S1" does the opposite.
      const bool exempt = op.starts_with("E");
      const bool surcharge = !row.re.is_zero();
      // The row's own withheld amount decides whether the two withholding cells are filled, but
      // the rate shown is the record's.
      const bool withheld = !row.irpf.is_zero();
      // The cells match AEAT_COLUMNS by position alone, so a change of order must be made in both
      // places. An empty text stands for a blank cell, which keeps "does not apply" apart from a
      // zero amount.
      out.push_back(CellRow{year,
                            period,
                            code,
                            activity,
                            iae,
                            rec.type,
                            income ? "I01" : "",
                            income ? CellValue(row.base) : CellValue(std::string()),
                            dmy(rec.date),
                            "",
                            rec.series,
                            num,
                            "",
                            recipient.type,
                            recipient.country,
                            rec.nif,
                            rec.name,
                            rec.clave.empty() ? "01" : rec.clave,
                            exempt ? "" : op,
                            exempt ? op : "",
                            row.base + row.vat + row.re,
                            row.base,
                            row.rate,
                            row.vat,
                            surcharge ? CellValue(row.re_rate) : CellValue(std::string()),
                            surcharge ? CellValue(row.re) : CellValue(std::string()),
                            "",
                            "",
                            "",
                            "",
                            withheld ? CellValue(rec.irpf_rate) : CellValue(std::string()),
                            withheld ? CellValue(row.irpf) : CellValue(std::string()),
                            "",
                            "",
                            "",
                            rec.number});
    }
  }
  return out;
}

std::string safe_filename(std::string_view text) {
  return utils::first_chars(file_name_chars(text), 40);
}

// The parts are joined without separators, so book type "U" and name "Cafe Bar" end the name in
// "UCafe_Bar" before the extension. The tax id and the name are reduced to ASCII letters, digits
// and "_"; the year, book type and extension go in as given.
std::string aeat_filename(std::string_view year, std::string_view tax_id, const json& cfg,
                          std::string_view name, std::string_view extension) {
  return std::string(year) + file_name_chars(utils::public_tax_id(tax_id)) +
         cfg_text(cfg, "book_type") + safe_filename(name) + "." + std::string(extension);
}

// Ties go to the even cent: 0.125 gives "0,12" and 0.135 gives "0,14".
std::string comma_amount(const Decimal& amount) {
  return comma(amount.quantize(-2, utils::Rounding::half_even).to_plain());
}

// `column` counts from 1, and a number outside the table makes at() throw when the value is a
// Decimal. A Decimal in a column not marked as money loses its trailing zeros, so 5.20 would give
// "5,2".
std::string money_text(const CellValue& value, int column) {
  if (const auto* text = std::get_if<std::string>(&value)) return utils::spreadsheet_safe(*text);
  const Decimal& amount = std::get<Decimal>(value);
  if (AEAT_COLUMNS.at(static_cast<size_t>(column - 1)).money) {
    return comma_amount(amount);
  }
  return comma(amount.normalize().to_plain());
}

std::vector<std::string> write_aeat_xlsx(const std::filesystem::path& path,
                                         const std::vector<AccountingRecord>& records,
                                         const json& cfg, std::string_view tax_id,
                                         std::string_view name, std::string_view year) {
  const bool income = cfg_text(cfg, "book_type") == "U";
  const std::vector<CellRow> rows = aeat_rows(records, cfg);
  utils::XlsxWriter book(path);
  const auto sheet = book.add_sheet(income ? "EXPEDIDAS_INGRESOS" : "EXPEDIDAS");
  const auto title = book.add_style({.bold = true, .font_size = 12.0});
  const auto bold = book.add_style({.bold = true});
  const auto heading = book.add_style({.bold = true, .vcenter = true, .wrap = true});
  const auto money = book.add_style({.num_format = "0.00"});
  // The writer's rows count from 0: the title is in sheet row 1, the identity in rows 3 to 5, the
  // group headings in row 7 and the column headings in row 8.
  book.write_text(
      sheet, 0, 0,
      std::string("LIBRO REGISTRO DE FACTURAS EXPEDIDAS") + (income ? " / INGRESOS" : ""), title);
  const std::array<std::pair<const char*, std::string>, 3> identity = {
      {{"NIF", utils::public_tax_id(tax_id)},
       {"Nombre", std::string(name)},
       {"Ejercicio", std::string(year)}}};
  for (uint32_t i = 0; i < identity.size(); ++i) {
    book.write_text(sheet, 2 + i, 0, identity[i].first);
    if (!identity[i].second.empty()) book.write_text(sheet, 2 + i, 1, identity[i].second);
  }
  for (const Group& group : AEAT_GROUPS) {
    const auto first = static_cast<uint16_t>(group.first - 1);
    const auto last = static_cast<uint16_t>(group.last - 1);
    // A merge needs at least two cells, so a group of a single column would be written as a plain
    // cell.
    if (last > first) {
      book.merge_range(sheet, 6, first, 6, last, std::string(group.label), bold);
    } else {
      book.write_text(sheet, 6, first, std::string(group.label), bold);
    }
  }
  for (uint16_t c = 0; c < AEAT_COLUMNS.size(); ++c) {
    book.write_text(sheet, 7, c, std::string(AEAT_COLUMNS[c].heading), heading);
  }
  uint32_t r = AEAT_FIRST_ROW - 1;
  for (const CellRow& row : rows) {
    for (uint16_t c = 0; c < row.size(); ++c) {
      // Decimals go in as numbers, so the sheet can calculate with them. The money style changes
      // only what is displayed and the cell keeps the unrounded amount, whereas the CSV rounds it
      // in comma_amount.
      if (const auto* amount = std::get_if<Decimal>(&row[c])) {
        book.write_number(sheet, r, c, amount->to_double(),
                          AEAT_COLUMNS[c].money ? money : nullptr);
      } else if (const std::string& text = std::get<std::string>(row[c]); !text.empty()) {
        book.write_text(sheet, r, c, text);
      }
    }
    ++r;
  }
  book.freeze_panes(sheet, AEAT_FIRST_ROW - 1, 0);
  book.finish();
  // The size is read after finish() has completed the file. Exceeding the limit gives a warning
  // for the caller and the workbook stays in place.
  if (std::filesystem::file_size(path) > AEAT_SIZE_WARNING) return {"aeat_file_over_4mb"};
  return {};
}

std::vector<std::string> write_aeat_csv(const std::filesystem::path& path,
                                        const std::vector<AccountingRecord>& records,
                                        const json& cfg) {
  std::vector<std::string> headings;
  for (const AeatColumn& column : AEAT_COLUMNS) {
    // The CSV has a single heading line, so the group goes in front of the heading. This tells the
    // two Tipo columns apart: "Actividad - Tipo" and "Identificación Destinatario - Tipo".
    headings.push_back(column.group.empty()
                           ? std::string(column.heading)
                           : std::string(column.group) + " - " + std::string(column.heading));
  }
  // The byte order mark lets spreadsheet programs recognise UTF-8. Cells are separated by
  // semicolons because the comma is the decimal sign in the amounts.
  std::string bytes(utils::UTF8_BOM);
  bytes += utils::csv_line(headings, ';', "\r\n");
  std::vector<std::string> cells;
  for (const CellRow& row : aeat_rows(records, cfg)) {
    cells.clear();
    for (size_t c = 0; c < row.size(); ++c) {
      // The index is raised by one because money_text counts columns from 1.
      cells.push_back(money_text(row[c], static_cast<int>(c + 1)));
    }
    bytes += utils::csv_line(cells, ';', "\r\n");
  }
  utils::write_file_atomically(path, bytes, 0644);
  return {};
}

}  // namespace qv::services::accounting
