// The AEAT book and the flat table: their rows, and the files read back by openpyxl and by
// python3's csv with amounts through Decimal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounting_test_support.h"
#include "services/accounting/accounting_export_service.h"
#include "support/test_env.h"

namespace qv::services::accounting {
namespace {

using testing::invoice_row;
using testing::line;
using testing::run_python;
using utils::Decimal;

// Turns a cell into one comparable string and keeps its type visible: a Decimal gets a leading
// "#", text comes back as it is. So "#0.00" means a numeric zero, "" an empty text cell, and a
// number written as text by mistake fails the comparison. A cell holding any other alternative
// makes std::get throw.
std::string cell_text(const CellValue& v) {
  if (const auto* d = std::get_if<Decimal>(&v)) return "#" + d->to_plain();
  return std::get<std::string>(v);
}

// Takes the row by value, so the shared base row stays unchanged from one table entry to the next.
// The recipient object is replaced whole and holds nothing but the country code afterwards.
AccountingRecord with_country(json row, const std::string& country, const std::string& nif) {
  row["data"]["recipient"] = {{"country_code", country}};
  row["recipient_nif"] = nif;
  return build_record(row);
}

class BookTest : public qv::testing::IsolatedTest {
 protected:
  // Two invoices, a refund, an F3 and one without lines; a semicolon and a formula in names.
  std::vector<AccountingRecord> sample() {
    // Invoice A-1 has one line per tax case. Its base is 100 + 50 + 20 = 170.00, VAT 21 + 5 + 0 =
    // 26.00, surcharge 1.4 % of 50 = 0.70 and withholding 15 % of 170 = 25.50. That makes a total
    // of 196.70 and 171.20 to collect, the figures the later tests expect.
    json a = invoice_row(
        1, "F1", "A", "1", "2025-11-05",
        json::array({line(1, 100, 21), line(1, 50, 10, "S1", 1.4), line(1, 20, 0, "E1")}),
        {{"irpf_rate", 15}});
    a["recipient_name"] = "Café; \"Ñandú\"";
    // The refund has a negative quantity and points at A-1 through number and series, which the
    // flat table joins into its "Rectifica" cell.
    json b = invoice_row(2, "R1", "R", "2", "2025-12-01", json::array({line(-1, 100, 21)}),
                         {{"original_invoice_number", "1"}, {"original_invoice_series", "A"}});
    b["recipient_name"] = "=HYPERLINK(\"x\")";
    // 5.5 % of 1234.5 is 67.8975, so this invoice checks the rounding to 67.90 as well as a rate
    // with a decimal.
    json c = invoice_row(3, "F3", "S", "3", "2025-12-02", json::array({line(1, 1234.5, 5.5)}));
    json d = invoice_row(4, "F2", "T", "4", "2025-12-03", json::array());
    d["recipient_name"] = "-1+2";
    return {build_record(a), build_record(b), build_record(c), build_record(d)};
  }
};

TEST_F(BookTest, BookRowsFollowTheColumns) {
  const json cfg = effective(json());
  // Six rows come from four invoices: three rates for the first, then one row for each of the
  // other three.
  const std::vector<CellRow> rows = aeat_rows(sample(), cfg);
  ASSERT_EQ(rows.size(), 6u);
  // Rows count from 0 but columns from 1, so col(0, 21) reads index 20 of the first row. The xlsx
  // and CSV tests below index the same columns from 0.
  const auto col = [&](size_t r, int c) { return cell_text(rows[r][static_cast<size_t>(c - 1)]); };
  // Rate rows in the record's order: 21, then the 10 with surcharge, then E1 at 0.
  EXPECT_EQ(col(0, 1), "2025");
  EXPECT_EQ(col(0, 2), "4T");
  EXPECT_EQ(col(0, 9), "05/11/2025");
  EXPECT_EQ(col(0, 19), "S1");
  // The row total covers its own rate: 100 + 21 here, and 50 + 5 + 0.70 = 55.70 for the row with
  // surcharge.
  EXPECT_EQ(col(0, 21), "#121.00");
  EXPECT_EQ(col(0, 23), "#21.0");  // the first line's form
  EXPECT_EQ(col(0, 25), "");
  EXPECT_EQ(col(0, 31), "#15");
  // Withholding is split over the book rows by base: 15 % of this row's 100 is 15.00, not the
  // invoice's whole 25.50.
  EXPECT_EQ(col(0, 32), "#15.00");
  EXPECT_EQ(col(1, 21), "#55.70");
  EXPECT_EQ(col(1, 25), "#1.4");
  EXPECT_EQ(col(1, 26), "#0.70");
  // An exempt line has its code in column 20 and leaves column 19 empty; the S1 rows put theirs in
  // column 19.
  EXPECT_EQ(col(2, 19), "");
  EXPECT_EQ(col(2, 20), "E1");
  EXPECT_EQ(col(2, 23), "#0");
  EXPECT_EQ(col(3, 6), "R1");
  EXPECT_EQ(col(3, 21), "#-121.00");
  EXPECT_EQ(col(3, 31), "");
  EXPECT_EQ(col(4, 6), "F3");
  // No lines: one zero row of operation S1.
  EXPECT_EQ(col(5, 19), "S1");
  EXPECT_EQ(col(5, 21), "#0.00");
  EXPECT_EQ(col(5, 36), "T-4");
  EXPECT_EQ(col(0, 7), "");
  EXPECT_EQ(col(0, 8), "");
  // With book type "U" the income concept and amount in columns 7 and 8 are filled; the default
  // configuration left both empty above. The indexes here count from 0.
  const std::vector<CellRow> income = aeat_rows(sample(), effective({{"book_type", "U"}}));
  EXPECT_EQ(cell_text(income[0][6]), "I01");
  EXPECT_EQ(cell_text(income[0][7]), "#100.00");

  // One case per rule: no country or Spain gives no type, an EU country gives 02 and the rest 06.
  // Three-letter codes are mapped to two letters, with Greece as EL, while USA gets type 06 and an
  // empty country. Without a tax ID both fields stay empty, even for DEU.
  struct Recipient {
    const char *country, *nif, *type, *code;
  };
  const json base = invoice_row(9, "F1", "A", "9", "2025-01-01", json::array());
  for (const Recipient& r : std::vector<Recipient>{{"", "X1", "", ""},
                                                   {"ES", "X1", "", ""},
                                                   {"ESP", "X1", "", ""},
                                                   {"DEU", "X1", "02", "DE"},
                                                   {"GRC", "X1", "02", "EL"},
                                                   {"FR", "X1", "02", "FR"},
                                                   {"USA", "X1", "06", ""},
                                                   {"US", "X1", "06", "US"},
                                                   {"DEU", "", "", ""}}) {
    const RecipientId id = recipient_id(with_country(base, r.country, r.nif));
    EXPECT_EQ(id.type, r.type) << r.country;
    EXPECT_EQ(id.country, r.code) << r.country;
  }
  // The second argument is the column number and it decides the form: columns 22 and 23 get two
  // places, while column 2 drops the trailing zero, so 5.50 becomes "5,5". Text passes through
  // unpadded.
  EXPECT_EQ(money_text(*Decimal::parse("1234.5"), 22), "1234,50");
  EXPECT_EQ(money_text(Decimal{21}, 23), "21,00");
  EXPECT_EQ(money_text(*Decimal::parse("5.50"), 2), "5,5");
  EXPECT_EQ(money_text(std::string(), 22), "");
}

TEST_F(BookTest, FileNamesHoldOnlySafeCharacters) {
  const json cfg = effective(json());
  // The name is year, tax ID, "E" and the cleaned company name. Accents are folded to plain
  // letters and a run such as ", " becomes one underscore, while the final dot leaves none.
  EXPECT_EQ(aeat_filename("2025", "B12345678", cfg, "Café Ñandú, S.L.", "xlsx"),
            "2025B12345678ECafe_Nandu_S_L.xlsx");
  EXPECT_EQ(aeat_filename("2025", "B1", cfg, "", "csv"), "2025B1E.csv");
  // An internal key starting with "~" is left out of the name altogether. In the next case the "~"
  // is not at the start, so that text is cleaned and kept, and the path separators and dots vanish
  // from it.
  EXPECT_EQ(aeat_filename("2025", "~0A1B2C3D", cfg, "X", "csv"), "2025EX.csv");
  EXPECT_EQ(aeat_filename("2025", "../B1/~x", cfg, "a/../b", "csv"), "2025B1_xEa_b.csv");
  EXPECT_EQ(safe_filename(std::string(50, 'a') + "!"), std::string(40, 'a'));
  // The cut to 40 characters comes after the trimming of the ends: 39 letters, "_" and "b" make
  // 41, and cutting the last one leaves an underscore at the end.
  EXPECT_EQ(safe_filename(std::string(39, 'a') + " b"), std::string(39, 'a') + "_");
  EXPECT_EQ(dmy("2026-09-30"), "30/09/2026");
  // Text that is not a full date comes back unchanged.
  EXPECT_EQ(dmy("2026"), "2026");
}

constexpr const char* READ_AEAT_XLSX = R"(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
out = {'title': ws.title, 'freeze': ws.freeze_panes,
       'a1': [ws['A1'].value, ws['A1'].font.b, ws['A1'].font.sz],
       'id': [[ws.cell(r, c).value for c in (1, 2)] for r in (3, 4, 5)],
       'merges': sorted(str(m) for m in ws.merged_cells.ranges),
       'groups': [[ws.cell(7, c).value, ws.cell(7, c).font.b] for c in (1, 3, 6, 11, 14, 27, 34)],
       'head': [ws.cell(8, c).value for c in range(1, 37)],
       'head_style': [ws['V8'].font.b, ws['V8'].alignment.wrap_text, ws['V8'].alignment.vertical],
       'rows': [[[c.value, c.number_format] for c in row]
                for row in ws.iter_rows(min_row=9, max_row=ws.max_row, max_col=36)]}
print(json.dumps(out))
)";

TEST_F(BookTest, AeatWorkbookInTheAgencysLayout) {
  const auto path = root() / "book.xlsx";
  EXPECT_TRUE(write_aeat_xlsx(path, sample(), effective({{"book_type", "U"}}), "~0A1B2C3D",
                              "Bar <Pepe>", "2025")
                  .empty());
  const json got = run_python(root(), READ_AEAT_XLSX, {path.string()});
  EXPECT_EQ(got["title"], "EXPEDIDAS_INGRESOS");
  EXPECT_EQ(got["freeze"], "A9");
  EXPECT_EQ(got["a1"], json({"LIBRO REGISTRO DE FACTURAS EXPEDIDAS / INGRESOS", true, 12}));
  // An internal key is no tax ID: the cell stays empty.
  EXPECT_EQ(got["id"],
            json::array({json::array({"NIF", nullptr}), json::array({"Nombre", "Bar <Pepe>"}),
                         json::array({"Ejercicio", "2025"})}));
  // The ranges are sorted as strings by the script, which is why the AA and AH merges stand before
  // C.
  EXPECT_EQ(got["merges"], json({"A7:B7", "AA7:AD7", "AH7:AI7", "C7:E7", "K7:M7", "N7:Q7"}));
  EXPECT_EQ(got["groups"][0], json({"Autoliquidación", true}));
  // Index 2 is column 6, which lies outside the merged groups, so its cell in row 7 is empty and
  // not bold.
  EXPECT_EQ(got["groups"][2], json({nullptr, false}));
  EXPECT_EQ(got["groups"][5], json({"Cobro (Operación Criterio de Caja de IVA y/o IRPF)", true}));
  EXPECT_EQ(got["head"][22], "Tipo de IVA");
  EXPECT_EQ(got["head"][35], "Referencia Externa");
  EXPECT_EQ(got["head_style"], json({true, true, "center"}));
  const json& rows = got["rows"];
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0][6], json({"I01", "General"}));
  // The cell must hold a real number with a format. json compares 100 and 100.0 as equal, so it
  // does not matter which of the two openpyxl returns.
  EXPECT_EQ(rows[0][7], json({100, "0.00"}));
  EXPECT_EQ(rows[0][16][0], "Café; \"Ñandú\"");
  EXPECT_EQ(rows[0][22], json({21, "0.00"}));
  // A rate row without surcharge leaves the cell empty instead of writing a zero.
  EXPECT_EQ(rows[0][24][0], nullptr);
  EXPECT_EQ(rows[3][20], json({-121, "0.00"}));
  // Text from data stays text in a workbook: never a formula.
  EXPECT_EQ(rows[3][16][0], "=HYPERLINK(\"x\")");
  EXPECT_EQ(rows[5][20], json({0, "0.00"}));
}

// The CSV read back: BOM, CR LF, ";", every amount through Decimal of the comma text.
constexpr const char* READ_CSV = R"(
import csv, io, json, sys
from decimal import Decimal
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'\xef\xbb\xbf'), 'bom'
body = raw.decode('utf-8-sig')
assert body.endswith('\r\n') and '\n' not in body.replace('\r\n', ''), 'crlf'
rows = list(csv.reader(io.StringIO(body, newline=''), delimiter=';'))
def amount(t):
    assert t.count(',') == 1 and len(t.split(',')[1]) == 2, t
    return str(Decimal(t.replace(',', '.')))
cols = [int(c) for c in sys.argv[2].split(',')] if len(sys.argv) > 2 and sys.argv[2] else []
print(json.dumps({'head': rows[0], 'rows': rows[1:],
                  'amounts': [[amount(r[c]) if r[c] else '' for c in cols] for r in rows[1:]]}))
)";

TEST_F(BookTest, AeatCsvHasGroupedHeadingsAndDecimalCommas) {
  const auto path = root() / "book.csv";
  EXPECT_TRUE(write_aeat_csv(path, sample(), effective(json())).empty());
  // The column list counts from 0: total, base, VAT rate, VAT amount and the amount withheld. The
  // script asserts one comma and two places in each nonempty cell, then keeps the trailing zeros
  // through Decimal.
  const json got = run_python(root(), READ_CSV, {path.string(), "20,21,22,23,31"});
  // A CSV has no merged cells, so the group heading is joined to the column's own with " - ". A
  // column outside a group, like index 5, keeps its plain heading.
  EXPECT_EQ(got["head"][0], "Autoliquidación - Ejercicio");
  EXPECT_EQ(got["head"][13], "Identificación Destinatario - Tipo");
  EXPECT_EQ(got["head"][5], "Tipo de Factura");
  EXPECT_EQ(got["rows"][0][16], "Café; \"Ñandú\"");
  // A name a spreadsheet would run goes through the cell-safety rule.
  EXPECT_EQ(got["rows"][3][16], "'=HYPERLINK(\"x\")");
  // The rate is padded to two places in the CSV, although the cell itself holds a plain 15.
  EXPECT_EQ(got["rows"][0][30], "15,00");
  EXPECT_EQ(got["rows"][0][24], "");
  EXPECT_EQ(got["amounts"][0], json({"121.00", "100.00", "21.00", "21.00", "15.00"}));
  // The F3 row adds up as 1234.50 + 67.90 = 1302.40; the withholding stays empty because the
  // invoice has none.
  EXPECT_EQ(got["amounts"][4], json({"1302.40", "1234.50", "5.50", "67.90", ""}));
}

TEST_F(BookTest, FlatTableHasOnePairPerRateOfTheExport) {
  std::vector<AccountingRecord> records = sample();
  // This record brings in the 4 % rate last and repeats 21 %. The headings must still run from the
  // highest rate to the lowest, with one pair for 21 %.
  records.push_back(build_record(invoice_row(5, "F1", "A", "5", "2025-12-04",
                                             json::array({line(1, 10, 4), line(1, 10, 21)}))));
  const FlatTable t = flat_table(records);
  EXPECT_EQ(
      t.headers,
      (std::vector<std::string>{
          "Fecha",          "Tipo",          "Número",         "NIF",       "Cliente",
          "Rectifica",      "Computa",       "Base 21%",       "IVA 21%",   "Base 10%",
          "IVA 10%",        "Base 5.5%",     "IVA 5.5%",       "Base 4%",   "IVA 4%",
          "Base 0%",        "IVA 0%",        "Base total",     "IVA total", "Recargo equivalencia",
          "Retención IRPF", "Total factura", "Total a cobrar", "Redondeo"}));
  // Rates the invoice does not use are empty text, not zero, while the totals at the end are
  // numbers even when they are 0.00.
  std::vector<std::string> f3;
  for (const CellValue& v : t.rows[2]) f3.push_back(cell_text(v));
  EXPECT_EQ(f3, (std::vector<std::string>{
                    "02/12/2025", "F3",    "S-3",   "B11111111", "Cliente",  "",
                    "No",         "",      "",      "",          "",         "#1234.50",
                    "#67.90",     "",      "",      "",          "",         "#1234.50",
                    "#67.90",     "#0.00", "#0.00", "#1302.40",  "#1302.40", "#0.00"}));
  EXPECT_EQ(cell_text(t.rows[1][5]), "A-1");
  EXPECT_EQ(cell_text(t.rows[1][6]), "Sí");
  // Without records there are no rate pairs, which leaves the seven columns before them and the
  // seven after.
  EXPECT_EQ(flat_table({}).headers.size(), 14u);
}

TEST_F(BookTest, FlatCsvQuotesFormulasAndFlatWorkbookKeepsNumbers) {
  const auto csv_path = root() / "flat.csv";
  EXPECT_TRUE(write_flat_csv(csv_path, sample()).empty());
  // The sample has four rates, so eight rate columns follow the first seven and the totals start
  // at index 15. Another rate in the sample would shift these indexes by two.
  const json got = run_python(root(), READ_CSV, {csv_path.string(), "15,16,17,18,19,20"});
  EXPECT_EQ(got["rows"][0][4], "Café; \"Ñandú\"");
  EXPECT_EQ(got["rows"][1][4], "'=HYPERLINK(\"x\")");
  EXPECT_EQ(got["rows"][3][4], "'-1+2");
  // A negative amount keeps its bare minus sign; the apostrophe is for text such as the "-1+2"
  // name above.
  EXPECT_EQ(got["rows"][1][7], "-100,00");
  EXPECT_EQ(got["rows"][1][19], "-121,00");
  EXPECT_EQ(got["amounts"][0], json({"170.00", "26.00", "0.70", "25.50", "196.70", "171.20"}));

  const auto xlsx_path = root() / "flat.xlsx";
  EXPECT_TRUE(write_flat_xlsx(xlsx_path, sample()).empty());
  const json book = run_python(root(), R"(
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print(json.dumps({'title': ws.title, 'freeze': ws.freeze_panes,
                  'head': [[c.value, c.font.b] for c in ws[1]][:2],
                  'row2': [[c.value, c.number_format] for c in ws[2]],
                  'name3': ws['E3'].value}))
)",
                               {xlsx_path.string()});
  EXPECT_EQ(book["title"], "Facturas");
  EXPECT_EQ(book["freeze"], "A2");
  // The inner json::array calls matter: a braced list of pairs that each start with a string would
  // become a JSON object and not match the list from python.
  EXPECT_EQ(book["head"], json::array({json::array({"Fecha", true}), json::array({"Tipo", true})}));
  EXPECT_EQ(book["row2"][0], json({"05/11/2025", "General"}));
  EXPECT_EQ(book["row2"][7], json({100, "#,##0.00"}));
  EXPECT_EQ(book["row2"].back(), json({0, "#,##0.00"}));
  // The last two columns are the amount to collect, 196.70 - 25.50 = 171.20, and the rounding,
  // which is 0 here.
  EXPECT_EQ(book["row2"][book["row2"].size() - 2], json({171.2, "#,##0.00"}));
  EXPECT_EQ(book["name3"], "=HYPERLINK(\"x\")");
}

}  // namespace
}  // namespace qv::services::accounting
