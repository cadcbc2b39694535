// The report CSV files read back by python3's csv (amounts by Decimal of the comma text) and the
// workbook by openpyxl; the file rules: a failed export keeps what stood at the path, leaves no
// temporary, and two exports to one path leave one whole file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "services/reports/report_export_service.h"
#include "support/python_script.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

namespace fs = std::filesystem;
namespace rx = report_export_service;
using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

// Builds one invoice item. The surcharge comes last and defaults to 0, so a call with three or
// four arguments gives a line that carries `recargo_rate` 0 instead of lacking the key.
json line(double quantity, double price, double vat, const std::string& description = "Servicio",
          double recargo = 0) {
  return {{"quantity", quantity},
          {"unit_price", price},
          {"vat_rate", vat},
          {"recargo_rate", recargo},
          {"description", description}};
}

// Three invoices: a plain one with the surcharge and the withholding, one of awkward texts, and
// a rectifying one without lines.
json quarter_invoices() {
  // The tests pick these by position, so their order matters. The second has only
  // `invoice_number`, which the export then prints as its number, and no `aeat_status`, which
  // prints as pending. The third has no `items` and a withholding rate that is text; the quarterly
  // list accepts both and prints zeros.
  return {
      {{"full_invoice_number", "A-1"},
       {"issue_date", "2025-04-10"},
       {"recipient", {{"name", "Ana; y Co"}, {"nif", "12345678Z"}}},
       {"irpf_rate", 15},
       {"aeat_status", "accepted"},
       {"items", {line(1, 1234.5, 21, "Obra \"grande\"", 5.2)}}},
      {{"invoice_number", "2"},
       {"issue_date", "10 de mayo"},
       {"recipient", {{"name", "=HYPERLINK(\"http://x\")"}, {"nif", "~1A2B3C4D"}}},
       {"irpf_rate", 0.125},
       {"items", {line(1, 10, 10, "+1 línea\r\ny otra"), line(1, 5, 21, "@resto")}}},
      {{"full_invoice_number", "-R1"},
       {"issue_date", "2025-06-30"},
       {"recipient", {{"name", "Cliente"}, {"nif", "B76543210"}}},
       {"irpf_rate", "letras"}},
  };
}

// Output files go under `root()` and are read back by Python rather than by the project's own
// code, so a test does not depend on the exporter agreeing with itself.
class ReportExportTest : public qv::testing::IsolatedTest {
 protected:
  // The script prints one JSON value on its standard output, and that value is what the test
  // compares. Arguments reach it from `sys.argv[1]` on.
  json python(const std::string& script, const std::vector<std::string>& args) {
    return qv::testing::run_python_script(root(), script, args);
  }

  // The records of a report CSV as python's csv reads them, after checking the byte-order mark
  // and that every record ends with CR LF.
  json csv_records(const fs::path& path) {
    // Decoding as `utf-8-sig` drops the byte-order mark, so the first heading cell compares clean.
    // `newline=''` stops Python from translating line ends; without it the CR LF inside a quoted
    // description would come back as a bare line feed and the cell comparison would fail.
    return python(R"(
import csv, io, json, sys
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'\xef\xbb\xbf'), 'bom'
text = raw.decode('utf-8-sig')
assert text.endswith('\r\n'), 'last record'
rows = list(csv.reader(io.StringIO(text, newline=''), delimiter=';'))
print(json.dumps(rows))
)",
                  {path.string()});
  }
  // Both threads of the two-exports test call this same object at once, so state added to the
  // exporter would be shared between them.
  SpreadsheetReportExportService exports;
};

// Covers the path from invoice to CSV cell: figures computed from the lines, figures taken as
// stored, text quoting, and defaults for absent or unreadable fields. Adding or moving a column
// means changing the heading, the expected rows and the `amounts` indexes in the script below.
TEST_F(ReportExportTest, TheQuarterlyListReadsBackCellByCell) {
  const fs::path path = root() / "q.csv";
  json invoices = quarter_invoices();
  // 7.5 x 653.91 at 10 % for a surcharge customer, 15 % withheld, by its stored figures.
  invoices.push_back({{"full_invoice_number", "TE-000454"},
                      {"issue_date", "2025-05-02"},
                      {"recipient", {{"name", "Tienda"}, {"nif", "B76543210"}}},
                      {"irpf_rate", 15},
                      {"items", {line(7.5, 653.91, 10, "Género", 1.4)}},
                      {"subtotal", 4904.33},
                      {"total_vat", 490.43},
                      {"total_recargo", 68.66},
                      {"irpf_amount", 735.65},
                      {"total_amount", 4727.77}});
  exports.export_csv({{"invoices", invoices}}, path);
  // The heading is compared on the raw bytes because `csv_records` strips the byte-order mark and
  // the quoting, so it could not show a change in either.
  const std::string raw = read_file(path);
  // The surcharge comes after every earlier column, so readers by position keep working.
  EXPECT_TRUE(raw.starts_with(
      "\xEF\xBB\xBFNumFactura;FechaEmision;NIFCliente;NombreCliente;Descripcion;BaseImponible;"
      "TipoIVA;CuotaIVA;TipoRetencion;Retencion;Total;EstadoVerifactu;CuotaRecargo\r\n"));
  const json rows = csv_records(path);
  // The heading, the three sample invoices and the one appended above.
  ASSERT_EQ(rows.size(), 5u);
  // 1234.5 at 21 % with a 5.2 % surcharge and 15 % withheld: total 1234.50 + 259.25 (the
  // product's binary value lies above the half) + 64.19 - 185.18.
  EXPECT_EQ(rows[1],
            (json{"A-1", "10/04/2025", "12345678Z", "Ana; y Co", "Obra \"grande\"", "1234,50",
                  "21,00", "259,25", "15,00", "185,18", "1372,76", "accepted", "64,19"}));
  // Texts a spreadsheet would run get a leading quote; an internal key is blank; a date that is
  // no ISO date stays; a rate of 0.125 rounds to even; an invoice of two rates lists both.
  EXPECT_EQ(rows[2],
            (json{"2", "10 de mayo", "", "'=HYPERLINK(\"http://x\")", "'+1 línea\r\ny otra",
                  "15,00", "10,00 / 21,00", "2,05", "0,12", "0,02", "17,03", "pending", "0,00"}));
  // Without lines each amount is zero, and the rate `letras` prints as 0,00 instead of failing the
  // export. The leading minus of `-R1` counts as a formula start, so the number gets the quote
  // too.
  EXPECT_EQ(rows[3], (json{"'-R1", "30/06/2025", "B76543210", "Cliente", "", "0,00", "0,00", "0,00",
                           "0,00", "0,00", "0,00", "pending", "0,00"}));
  // The stored figures come out unchanged, and they agree with each other: 4904.33 + 490.43 +
  // 68.66 - 735.65 = 4727.77.
  EXPECT_EQ(rows[4], (json{"TE-000454", "02/05/2025", "B76543210", "Tienda", "Género", "4904,33",
                           "10,00", "490,43", "15,00", "735,65", "4727,77", "pending", "68,66"}));

  // Amounts as Decimal of the comma text: every one has two places and each row adds up.
  const json check = python(R"(
import csv, io, json, sys
from decimal import Decimal
rows = list(csv.reader(io.StringIO(open(sys.argv[1], encoding='utf-8-sig', newline='').read()),
                       delimiter=';'))[1:]
amounts = (5, 7, 9, 10, 12)
ok = True
for r in rows:
    base, vat, irpf, total, surcharge = (Decimal(r[i].replace(',', '.')) for i in amounts)
    ok = ok and all(Decimal(r[i].replace(',', '.')).as_tuple().exponent == -2 for i in amounts)
    ok = ok and base + vat + surcharge - irpf == total
print(json.dumps({'ok': ok, 'bases': str(sum(Decimal(r[5].replace(',', '.')) for r in rows))}))
)",
                            {path.string()});
  // The bases are 1234.50 + 15.00 + 0.00 + 4904.33 = 6153.83. Decimal keeps the sum exact, so a
  // cent lost in one cell shows here.
  EXPECT_EQ(check, (json{{"ok", true}, {"bases", "6153.83"}}));

  // No invoices: the heading alone.
  exports.export_csv(json::object(), path);
  EXPECT_EQ(csv_records(path).size(), 1u);
}

// The customer's cells come from the recipient map where it stands: none or null leaves them
// blank, a recipient that is no map is refused.
TEST_F(ReportExportTest, TheCustomerCellsReadTheRecipientWhereItStands) {
  // Two units at 10 give the subtotal of 20 expected in each case, which shows that a blank
  // customer does not disturb the amounts.
  const json items = {line(2, 10, 21)};
  struct Case {
    json invoice;
    const char* nif;
    const char* name;
  };
  for (const Case& c : {
           Case{{{"items", items}}, "", ""},
           Case{{{"recipient", nullptr}, {"items", items}}, "", ""},
           Case{{{"recipient", json::object()}, {"items", items}}, "", ""},
           Case{{{"recipient", {{"name", "Ana"}, {"nif", nullptr}}}, {"items", items}}, "", "Ana"},
           Case{{{"recipient", {{"nif", "12345678Z"}}}, {"items", items}}, "12345678Z", ""},
       }) {
    // `prepare_row` returns the row with its derived values under keys that start with an
    // underscore. They are checked here before any CSV quoting or decimal comma is applied.
    const json row = rx::prepare_row(c.invoice);
    EXPECT_EQ(row["_recipient_nif"], c.nif) << c.invoice.dump();
    EXPECT_EQ(row["_recipient_name"], c.name) << c.invoice.dump();
    EXPECT_EQ(row["_subtotal"], 20.0) << c.invoice.dump();
  }
  // The refusal is checked at both levels: in `prepare_row` itself, and through `export_csv`,
  // which must let the exception out. An empty array is refused as well, although an empty map is
  // accepted.
  EXPECT_THROW(rx::prepare_row({{"recipient", "Ana"}, {"items", items}}), std::invalid_argument);
  EXPECT_THROW(
      exports.export_csv({{"invoices", {{{"recipient", json::array()}}}}}, root() / "x.csv"),
      std::invalid_argument);
}

TEST_F(ReportExportTest, TheDecimalCommaRoundsTheExactBinaryValue) {
  struct Case {
    double value;
    const char* text;
  };
  // 0.125 and 0.375 are exact in binary, so they are true ties and go to the even digit: 0,12 and
  // 0,38. 2.675 is stored slightly below the half and gives 2,67, where rounding its decimal text
  // half up would give 2,68. Ten million has no thousands separator.
  for (const Case& c :
       {Case{1234.5, "1234,50"}, Case{-12.5, "-12,50"}, Case{21, "21,00"}, Case{0.125, "0,12"},
        Case{0.375, "0,38"}, Case{2.675, "2,67"}, Case{1e7, "10000000,00"}}) {
    EXPECT_EQ(rx::format_decimal_es(c.value), c.text) << c.value;
  }
}

TEST_F(ReportExportTest, RegistersTagTheirQuartersAndEndWithTheAnnualTotals) {
  const fs::path issued = root() / "issued.csv";
  json invoices = quarter_invoices();
  invoices[2]["invoice_type"] = "R1";
  // A null quarter and an empty one add no rows and are no error. The annual totals are
  // deliberately unlike the rows: a count of 12 against two invoices, and a VAT given as text, so
  // the last record can only come from `annual_totals` and not from a sum.
  exports.export_register_csv(
      {{"quarters",
        {{"3", {{"invoices", {invoices[0], invoices[2]}}}}, {"1", nullptr}, {"2", json::object()}}},
       {"annual_totals", {{"count", 12}, {"subtotal", 1234.56}, {"total_vat", "259.26"}}}},
      issued);
  const json rows = csv_records(issued);
  // The heading, two invoices of quarter 3 and the totals record.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0],
            (json{"Trimestre", "NumFactura", "FechaEmision", "NIFCliente", "NombreCliente",
                  "BaseImponible", "TipoIVA", "CuotaIVA", "TipoFactura", "EstadoVerifactu"}));
  // The tag T3 comes from the key of the `quarters` map, not from the issue date, which lies in
  // April. An invoice without `invoice_type` is listed as F1.
  EXPECT_EQ(rows[1], (json{"T3", "A-1", "10/04/2025", "12345678Z", "Ana; y Co", "1234,50", "21,00",
                           "259,25", "F1", "accepted"}));
  EXPECT_EQ(rows[2][0], "T3");
  EXPECT_EQ(rows[2][8], "R1");
  EXPECT_TRUE(read_file(issued).ends_with("\r\nTOTAL ANUAL;12 facturas;;;;1234,56;;259,26;;\r\n"));

  const fs::path received = root() / "received.csv";
  // A received invoice is read leniently: the base `abc`, the null withholding and the absent
  // withholding rate all print as 0,00, and the spaces around 42.5 are ignored. The total is
  // printed as given, 1000,00, and not worked out from the other amounts.
  const json spending = {{"invoice_number", "P-1"},
                         {"issue_date", "2025-11-02"},
                         {"supplier_nif", "B76543210"},
                         {"supplier_name", "@Proveedor"},
                         {"base", "abc"},
                         {"vat_rate", 21},
                         {"vat_amount", " 42.5 "},
                         {"irpf_amount", nullptr},
                         {"total", 1000}};
  exports.export_received_register_csv({{"quarters", {{"4", {{"spendings", {spending}}}}}},
                                        {"annual_totals",
                                         {{"count", 5},
                                          {"subtotal", 1000.0},
                                          {"total_vat", 210.0},
                                          {"total_irpf", 150.0},
                                          {"total_amount", 1060.0}}}},
                                       received);
  EXPECT_EQ(csv_records(received)[1], (json{"T4", "P-1", "02/11/2025", "B76543210", "'@Proveedor",
                                            "0,00", "21,00", "42,50", "0,00", "0,00", "1000,00"}));
  EXPECT_TRUE(read_file(received).ends_with(
      "\r\nTOTAL ANUAL;5 facturas;;;;1000,00;;210,00;;150,00;1060,00\r\n"));

  // A register without rows: the heading and the totals record.
  exports.export_received_register_csv(json::object(), received);
  // Missing `quarters` and missing `annual_totals` are both accepted, and the totals record is
  // still written, with a count of 0 and zero amounts.
  EXPECT_EQ(read_file(received),
            "\xEF\xBB\xBFTrimestre;NumFactura;FechaEmision;NIFProveedor;NombreProveedor;"
            "BaseImponible;TipoIVA;CuotaIVA;TipoRetencion;Retencion;Total\r\n"
            "TOTAL ANUAL;0 facturas;;;;0,00;;0,00;;0,00;0,00\r\n");
}

// Each failing export aims at a file that already has content. The checks on content and folder
// come after all of them, so one failure that truncated its target or left something behind would
// be seen at the end.
TEST_F(ReportExportTest, BadDataFailsAndKeepsTheEarlierFile) {
  const fs::path folder = root() / "out";
  fs::create_directories(folder);
  const fs::path csv = folder / "r.csv";
  const fs::path xlsx = folder / "r.xlsx";
  write_file(csv, "earlier csv");
  write_file(xlsx, "earlier xlsx");

  // A line's VAT rate that is not a number is refused, unlike the invoice's withholding rate,
  // where text counts as zero. The same invoice must fail in the quarterly list and in the
  // register.
  json bad_rate = quarter_invoices();
  bad_rate[0]["items"][0]["vat_rate"] = "veintiuno";
  EXPECT_THROW(exports.export_csv({{"invoices", bad_rate}}, csv), std::invalid_argument);
  EXPECT_THROW(exports.export_register_csv({{"quarters", {{"1", {{"invoices", bad_rate}}}}}}, csv),
               std::invalid_argument);
  // An unreadable amount in the issued register's annual totals is an error, although the same
  // kind of text in a received invoice's base reads as zero.
  EXPECT_THROW(exports.export_register_csv(
                   {{"quarters", json::object()}, {"annual_totals", {{"subtotal", "mucho"}}}}, csv),
               std::invalid_argument);
  EXPECT_THROW(exports.export_register_csv({{"quarters", {{"2", "T2"}}}}, csv),
               std::invalid_argument);
  // Caught by hand because the message matters as well as the type: it has to name the missing
  // key. `ADD_FAILURE` covers the case where nothing is thrown.
  try {
    exports.export_xlsx({{"vat_breakdown", {{{"vat_rate", 21}, {"tax_base", 1.0}}}}}, xlsx);
    ADD_FAILURE() << "a VAT row without its VAT was written";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'vat_amount'"), std::string::npos) << e.what();
  }
  try {
    exports.export_xlsx({{"client_breakdown", {{{"name", "A"}, {"nif", "B"}, {"count", 1}}}}},
                        xlsx);
    ADD_FAILURE() << "a customer row without its figures was written";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'tax_base'"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(csv), "earlier csv");
  EXPECT_EQ(read_file(xlsx), "earlier xlsx");
  // Exactly the two files written at the start, so no temporary remains in the target's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), {}), 2);

  // A folder that is no folder.
  EXPECT_THROW(exports.export_csv(json::object(), csv / "x.csv"), std::system_error);
  // The CSV export promises `std::system_error` here; for the workbook the test accepts any
  // exception type.
  EXPECT_ANY_THROW(exports.export_xlsx(json::object(), csv / "x.xlsx"));
}

TEST_F(ReportExportTest, TwoExportsToOnePathLeaveOneWholeFile) {
  json invoices = json::array();
  // Alternates the first two sample invoices, so half of the rows carry a line break inside a
  // quoted cell. Records must therefore be counted by a CSV reader and not by line ends.
  for (int i = 0; i < 400; ++i) invoices.push_back(quarter_invoices()[i % 2]);
  const json data = {{"invoices", invoices}};
  for (const char* name : {"both.csv", "both.xlsx"}) {
    const fs::path path = root() / name;
    const bool csv = fs::path(name).extension() == ".csv";
    // Captures by reference, so `path`, `data` and `csv` must outlive both threads. The joins
    // below ensure that, and they also make sure that both exports have ended before the file is
    // read.
    auto run = [&] { csv ? exports.export_csv(data, path) : exports.export_xlsx(data, path); };
    std::thread first(run), second(run);
    first.join();
    second.join();
    if (csv) {
      EXPECT_EQ(csv_records(path).size(), 401u);
    } else {
      const json read = python(R"(
import json, sys, openpyxl
print(json.dumps(openpyxl.load_workbook(sys.argv[1])['Facturas'].max_row))
)",
                               {path.string()});
      // The heading, 400 invoices and the totals row, one more than the CSV, which has no totals.
      EXPECT_EQ(read, 402);
    }
  }
  // Looks for hidden names that begin with the target's name, in the folder where the targets
  // themselves were written.
  for (const auto& entry : fs::directory_iterator(root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".both")) << entry.path();
  }
}

// The workbook as openpyxl sees it, with the cached values of its formulas.
constexpr const char* XLSX_READ = R"(
import json, sys, openpyxl
path = sys.argv[1]
wb = openpyxl.load_workbook(path)
cached = openpyxl.load_workbook(path, data_only=True)
def rgb(color):
    return color.rgb if color is not None and isinstance(color.rgb, str) else None
def cell(ws, c):
    return {'v': c.value, 'fmt': c.number_format, 'bold': bool(c.font.b), 'size': c.font.sz,
            'color': rgb(c.font.color),
            'fill': rgb(c.fill.fgColor) if c.fill.fill_type == 'solid' else None,
            'align': c.alignment.horizontal,
            'border': c.border.bottom.style, 'border_color': rgb(c.border.bottom.color)}
out = {'sheets': wb.sheetnames, 'active': wb.active.title}
for ws in wb.worksheets:
    out[ws.title] = {
        'cells': {c.coordinate: cell(ws, c) for row in ws.iter_rows() for c in row
                  if c.value is not None or c.has_style},
        'cached': {c.coordinate: c.value for row in cached[ws.title].iter_rows() for c in row
                   if c.value is not None},
        'filter': ws.auto_filter.ref,
        'freeze': ws.freeze_panes,
        'widths': {k: v.width for k, v in ws.column_dimensions.items()},
        'max_row': ws.max_row}
print(json.dumps(out))
)";

// The breakdowns are given ready-made and the summary sheet prints them as they are. The second
// VAT row has no label and a zero surcharge, to reach the fallback text and the blank cell.
json summary_data(bool self_assessed) {
  json data = {
      {"invoices", quarter_invoices()},
      {"vat_breakdown",
       {{{"vat_rate", 21.0},
         {"label", "21% + R.E. 5.2%"},
         {"tax_base", 1239.5},
         {"vat_amount", 260.3},
         {"recargo_amount", 64.19}},
        {{"vat_rate", 10.5}, {"tax_base", 10.0}, {"vat_amount", 1.05}, {"recargo_amount", 0}}}},
      {"client_breakdown",
       {{{"name", "Ana; y Co"},
         {"nif", "12345678Z"},
         {"count", 1},
         {"tax_base", 1234.5},
         {"vat_amount", 259.25},
         {"irpf_amount", 185.18},
         {"total", 1372.76}}}},
      {"irpf_summary",
       {{"total_base", 1234.5},
        {"total_withheld", 185.18},
        {"invoice_count", 3},
        {"total_invoices", 10},
        {"pct_with_irpf", 30}}},
      {"ytd_accumulated", {{"income", 5000.0}, {"withholdings", 750.0}}},
      {"period", {{"year", 2025}, {"quarter", 3}}},
  };
  // The second entry has null `boxes`, so its two box cells must stay blank while its amounts are
  // still listed.
  if (self_assessed) {
    data["self_assessed"] = {{{"label", "Adquisiciones intracomunitarias de bienes"},
                              {"base", 100.0},
                              {"vat_accrued", 21.0},
                              {"vat_deductible", 21.0},
                              {"boxes", {{"accrued", "10/11"}, {"deductible", "36/37"}}}},
                             {{"label", "Importaciones con IVA diferido"},
                              {"base", 50.0},
                              {"vat_accrued", 10.5},
                              {"vat_deductible", 10.5},
                              {"boxes", nullptr}}};
  }
  return data;
}

TEST_F(ReportExportTest, TheWorkbookReadsBackWithItsStylesSumsAndSummary) {
  const fs::path path = root() / "q.xlsx";
  // Three invoices put the heading in row 1, the data in rows 2 to 4 and the totals in row 5; the
  // cell addresses below rest on that.
  exports.export_xlsx(summary_data(true), path);
  const json book = python(XLSX_READ, {path.string()});
  EXPECT_EQ(book["sheets"], (json{"Facturas", "Resumen"}));
  EXPECT_EQ(book["active"], "Facturas");

  const json& f = book["Facturas"];
  const json& cells = f["cells"];
  EXPECT_EQ(cells["A1"]["v"], "NumFactura");
  EXPECT_EQ(cells["L1"]["v"], "EstadoVerifactu");
  EXPECT_EQ(cells["M1"]["v"], "CuotaRecargo");
  EXPECT_EQ(cells["A1"]["bold"], true);
  EXPECT_EQ(cells["A1"]["size"], 10.0);
  EXPECT_EQ(cells["A1"]["color"], "FFFFFFFF");
  EXPECT_EQ(cells["A1"]["fill"], "FF0078D4");
  EXPECT_EQ(cells["A1"]["align"], "center");
  EXPECT_EQ(cells["A2"]["v"], "A-1");
  EXPECT_EQ(cells["B2"]["v"], "10/04/2025");                // a text, not a date cell
  EXPECT_EQ(cells["D3"]["v"], "=HYPERLINK(\"http://x\")");  // data as text, never a formula
  EXPECT_EQ(cells["A2"]["border"], "thin");
  EXPECT_EQ(cells["A2"]["border_color"], "FFE0E0E0");
  EXPECT_EQ(cells["F2"]["v"], 1234.5);
  EXPECT_EQ(cells["F2"]["fmt"], "#,##0.00 €");
  EXPECT_EQ(cells["F2"]["align"], "right");
  // The rate columns are no money: their own format, no sum.
  EXPECT_EQ(cells["G2"]["v"], 21.0);
  EXPECT_EQ(cells["G2"]["fmt"], "0.00");
  // The workbook keeps the full 0.125 and leaves rounding to the cell format, whereas the CSV
  // writes 0,12.
  EXPECT_EQ(cells["I3"]["v"], 0.125);
  EXPECT_EQ(cells["I3"]["fmt"], "0.00");
  EXPECT_EQ(cells["G3"]["v"], "10,00 / 21,00");  // every rate of the invoice
  EXPECT_EQ(cells["A5"]["v"], "TOTALES");
  EXPECT_EQ(cells["A5"]["bold"], true);
  for (const char* column : {"F", "H", "J", "K", "M"}) {
    const std::string at = std::string(column) + "5";
    EXPECT_EQ(cells[at]["v"], "=SUM(" + std::string(column) + "2:" + column + "4)") << at;
    EXPECT_EQ(cells[at]["fmt"], "#,##0.00 €") << at;
    EXPECT_EQ(cells[at]["fill"], "FFF5F5F5") << at;
  }
  // `contains` comes first because `[]` on a const json needs the key to exist. The reader script
  // also reports cells that have a style but no value, so a formatted blank passes too.
  EXPECT_FALSE(cells.contains("G5") && !cells["G5"]["v"].is_null());
  EXPECT_FALSE(cells.contains("I5") && !cells["I5"]["v"].is_null());
  // Readers without a calculation engine see the sums.
  EXPECT_DOUBLE_EQ(f["cached"]["F5"].get<double>(), 1249.5);
  // openpyxl calculates nothing, so these values must have been stored in the file beside the
  // formulas. For H that is 259.25 + 2.05 + 0 = 261.30.
  EXPECT_DOUBLE_EQ(f["cached"]["H5"].get<double>(), 259.25 + 2.05);
  EXPECT_DOUBLE_EQ(f["cached"]["K5"].get<double>(), 1372.76 + 17.03);
  EXPECT_DOUBLE_EQ(f["cached"]["M5"].get<double>(), 64.19);
  // The filter ends at the last invoice and leaves out totals row 5, which would otherwise be
  // sorted and hidden along with the data.
  EXPECT_EQ(f["filter"], "A1:M4");
  EXPECT_TRUE(f["freeze"].is_null());
  EXPECT_EQ(f["widths"]["A"], 16.0 + 0.7109375);
  EXPECT_EQ(f["widths"]["E"], 30.0 + 0.7109375);
  EXPECT_EQ(f["widths"]["G"], 10.0 + 0.7109375);

  // Resumen with n = 2 VAT rows, k = 2 self-assessed and m = 1 customer: blocks at rows 1, 6,
  // C = 12, W = 17 and W + 5 = 22.
  const json& r = book["Resumen"]["cells"];
  EXPECT_EQ(r["A1"]["v"], "Desglose de IVA Repercutido");
  EXPECT_EQ(r["A1"]["size"], 12.0);
  EXPECT_EQ(r["A1"]["color"], "FF0078D4");
  EXPECT_EQ(r["D2"]["v"], "Cuota R.E.");
  EXPECT_EQ(r["D2"]["fill"], "FF0078D4");
  EXPECT_EQ(r["D2"]["align"], nullptr);
  EXPECT_EQ(r["A3"]["v"], "21% + R.E. 5.2%");
  EXPECT_EQ(r["D3"]["v"], 64.19);
  EXPECT_EQ(r["D3"]["fmt"], "#,##0.00 €");
  EXPECT_EQ(r["A4"]["v"], "10%");  // no label: the rate, a tie to even
  // Stricter than the other blank checks: a zero surcharge leaves the cell without a value and
  // without a style.
  EXPECT_FALSE(r.contains("D4"));
  EXPECT_EQ(r["A6"]["v"], "IVA autorrepercutido (inversión del sujeto pasivo)");
  EXPECT_EQ(r["F7"]["v"], "Casillas 303 deducible");
  EXPECT_EQ(r["E8"]["v"], "10/11");
  EXPECT_EQ(r["F8"]["v"], "36/37");
  EXPECT_FALSE(r.contains("E9") && !r["E9"]["v"].is_null());
  // The title is in row 12, the headings in 13 and the one customer in 14. The next block starts
  // at 12 + 1 + 4 = 17, so each further customer pushes the blocks below down by one row.
  EXPECT_EQ(r["A12"]["v"], "Desglose por Cliente");
  EXPECT_EQ(r["B13"]["v"], "Nº Facturas");
  EXPECT_EQ(r["A14"]["v"], "Ana; y Co (12345678Z)");
  EXPECT_EQ(r["B14"]["v"], 1);
  EXPECT_EQ(r["F14"]["v"], 1372.76);
  EXPECT_EQ(r["A17"]["v"], "Resumen IRPF");
  EXPECT_EQ(r["A18"]["bold"], true);
  EXPECT_EQ(r["B18"]["v"], 1234.5);
  EXPECT_EQ(r["B20"]["v"], "3 de 10 (30.0%)");
  // The range ends at the quarter given in `period`, here 3.
  EXPECT_EQ(r["A22"]["v"], "Acumulado T1..T3 (2025)");
  EXPECT_EQ(r["B23"]["v"], 5000.0);
  EXPECT_EQ(r["A24"]["v"], "Retenciones acumuladas:");
  EXPECT_EQ(book["Resumen"]["max_row"], 24);
  EXPECT_EQ(book["Resumen"]["widths"]["A"], 30.0 + 0.7109375);
  EXPECT_EQ(book["Resumen"]["widths"]["B"], 16.0 + 0.7109375);
}

// With no VAT rows, no self-assessed entries and no customers, the blocks shrink to their titles
// and headings, so the later ones start at rows 5, 9 and 14.
TEST_F(ReportExportTest, AnEmptyQuarterHasNoTotalsNoFilterAndTheShortSummary) {
  const fs::path path = root() / "empty.xlsx";
  exports.export_xlsx({{"invoices", json::array()}}, path);
  const json book = python(XLSX_READ, {path.string()});
  EXPECT_EQ(book["Facturas"]["max_row"], 1);
  EXPECT_TRUE(book["Facturas"]["filter"].is_null());
  EXPECT_EQ(book["Facturas"]["widths"]["L"], 14.0 + 0.7109375);
  // Rows 1 and 2, 5 and 6, 9 to 12 and 14 to 16.
  const json& r = book["Resumen"]["cells"];
  EXPECT_EQ(r["A5"]["v"], "Desglose por Cliente");
  EXPECT_EQ(r["A9"]["v"], "Resumen IRPF");
  EXPECT_EQ(r["B10"]["v"], 0);
  EXPECT_EQ(r["B12"]["v"], "0 de 0 (0.0%)");
  // Without a `period` the quarter reads as 1 and the year is left blank between the brackets.
  EXPECT_EQ(r["A14"]["v"], "Acumulado T1..T1 ()");
  EXPECT_EQ(r["A16"]["v"], "Retenciones acumuladas:");
  EXPECT_EQ(book["Resumen"]["max_row"], 16);

  // One invoice: sums over row 2 alone and the filter to row 2.
  exports.export_xlsx({{"invoices", {quarter_invoices()[0]}}}, path);
  // Read again from the same path, which now holds the second export in place of the empty
  // workbook.
  const json one = python(XLSX_READ, {path.string()});
  EXPECT_EQ(one["Facturas"]["cells"]["F3"]["v"], "=SUM(F2:F2)");
  EXPECT_EQ(one["Facturas"]["cells"]["K3"]["v"], "=SUM(K2:K2)");
  EXPECT_EQ(one["Facturas"]["filter"], "A1:M2");
}

}  // namespace
}  // namespace qv::services
