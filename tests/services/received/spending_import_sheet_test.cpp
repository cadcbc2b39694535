/*
 * Checks the spending sheet reader and its template writer through real files on disk. Most tests
 * hand CSV rows to the fixture's read_csv, which puts a header line above them, writes a numbered
 * file in a temporary directory and returns what parse_sheet makes of it. Workbooks come from
 * write_template or from small Python scripts run with openpyxl, so they hold cells as another
 * program stores them. Row numbers in expected errors count the header as row 1, so the first body
 * row is row 2. The expected strings fix exact decimals, including how many places are shown.
 */
#include "services/received/spending_import_sheet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>

#include "services/received/warning_texts.h"
#include "services/sheets/csv_service.h"
#include "support/test_env.h"
#include "utils/safe_paths.h"

namespace qv::services::spending_import::sheet {
namespace {

namespace fs = std::filesystem;

// Rows in the tests are positional against these 14 columns, so a full row has 13 commas. Moving
// or adding a column shifts the meaning of the bodies that rely on this default header, for
// example field 8 (Cuota IVA) and field 11 (Total).
const std::string HEADER =
    "NIF,Proveedor,Número,Fecha,Vencimiento,Base,Tipo IVA,Cuota IVA,IRPF,% IRPF,Total,Moneda,"
    "Categoría,Concepto\n";

// GoogleTest builds a new fixture object for each test, so the directory and the counter start
// afresh and files of one test are not seen by another.
class SheetReader : public ::testing::Test {
 protected:
  // The header must end in a newline, because it is joined to the body as it stands. A test with
  // columns of its own passes them as the second argument.
  SheetResult read_csv(const std::string& body, const std::string& header = HEADER) {
    const fs::path path = dir_.path() / ("s" + std::to_string(count_++) + ".csv");
    testing::write_file(path, header + body);
    return parse_sheet(path.string());
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  // Gives each read_csv call its own file name (s0.csv, s1.csv and so on), so a test that reads
  // several sheets does not overwrite an earlier one.
  int count_ = 0;
};

// Round trip: what write_template produces must be readable by parse_sheet without errors or
// warnings, for both file types and each of the eight header languages. Translating a template
// header without teaching the reader the new name breaks this.
TEST_F(SheetReader, TemplateReadsBackInEveryLanguage) {
  for (const char* lang : {"es", "en", "ca", "fr", "de", "it", "pt", "nl"}) {
    for (const char* suffix : {".csv", ".xlsx"}) {
      SCOPED_TRACE(std::string(lang) + suffix);
      const fs::path path = dir() / (std::string("template_") + lang + suffix);
      ASSERT_TRUE(write_template(path.string(), lang));
      const SheetResult result = parse_sheet(path.string());
      EXPECT_TRUE(result.errors.empty());
      // The template has three data rows but two invoices: the first invoice spans two rows with
      // different tax rates, hence its two breakdown entries. A failed ASSERT here also keeps the
      // indexing below within bounds.
      ASSERT_EQ(result.invoices.size(), 2u);
      const ParsedInvoice& a = result.invoices[0];
      EXPECT_EQ(a.number, "A-2026-118");
      EXPECT_EQ(a.supplier.tax_id, "B76543210");
      EXPECT_EQ(a.issue_date, "2026-03-15");
      EXPECT_EQ(a.due_date, "2026-04-15");
      ASSERT_EQ(a.tax_breakdown.size(), 2u);
      EXPECT_EQ(a.tax_breakdown[1].amount.to_string(), "5.00");
      // The first invoice adds up as 150.00 + 26.00 = 176.00, with nothing withheld.
      EXPECT_EQ(a.net_total.to_string(), "150.00");
      EXPECT_EQ(a.tax_total.to_string(), "26.00");
      EXPECT_EQ(a.payable.to_string(), "176.00");
      EXPECT_TRUE(a.warnings.empty());
      const ParsedInvoice& b = result.invoices[1];
      EXPECT_EQ(b.number, "2026/07");
      EXPECT_EQ(b.supplier.name, "Asesoría Ventisca");
      // Here the payable amount differs from the grand total: 605.00 less 75.00 withheld gives
      // 530.00.
      EXPECT_EQ(b.grand_total.to_string(), "605.00");
      EXPECT_EQ(b.withholding.to_string(), "75.00");
      EXPECT_EQ(b.payable.to_string(), "530.00");
      EXPECT_EQ(b.due_date, "");
      EXPECT_FALSE(b.withholding_rate);
      EXPECT_TRUE(b.warnings.empty());
      // The format stays "csv" for the .xlsx template too, as the loop runs these checks on both
      // suffixes.
      EXPECT_EQ(b.format, "csv");
      EXPECT_EQ(b.profile, "sheet");
    }
  }
}

// Reads the templates with Python's csv module and openpyxl instead of parse_sheet, so a mistake
// shared by the writer and the reader cannot hide.
TEST_F(SheetReader, TemplateFilesAsOutsideReadersSeeThem) {
  const fs::path csv = dir() / "t.csv";
  const fs::path xlsx = dir() / "t.xlsx";
  ASSERT_TRUE(write_template(csv.string(), "fr"));
  // "zz" is no known language. The workbook still gets written, with English column headers, as
  // "Supplier tax ID" in the expected output shows.
  ASSERT_TRUE(write_template(xlsx.string(), "zz"));
  // A directory that does not exist is reported by the return value, not by an exception.
  EXPECT_FALSE(write_template((dir() / "missing" / "t.csv").string(), "es"));
  const std::string script = dir() / "check.py";
  testing::write_file(
      script,
      "import csv, sys, openpyxl\n"
      "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='utf-8')))\n"
      "print(rows[0][0], rows[0][4], rows[3][5], len(rows))\n"
      "print(open(sys.argv[1], 'rb').read().count(b'\\r\\n'))\n"
      "ws = openpyxl.load_workbook(sys.argv[2]).active\n"
      "print(ws.title, ws['A1'].value, ws['J4'].value, ws.freeze_panes, ws.max_row)\n");
  const auto result =
      testing::run_command("/usr/bin/python3 " + script + " " + csv.string() + " " + xlsx.string());
  ASSERT_EQ(result.status, 0) << result.output;
  // The file is decoded as plain utf-8, so a byte order mark would show up in front of "Numéro
  // TVA". Four CRLF pairs for four rows mean that the last row is terminated too. "530,00" with a
  // comma shows that the workbook stores the amount as text, and A2 as the freeze position keeps
  // the header row in view.
  EXPECT_EQ(result.output, "Numéro TVA Échéance 500,00 4\n4\nGastos Supplier tax ID 530,00 A2 4\n");
}

// A bad row is reported by its number and a code while the other rows are still read. The blank
// row 9 gives neither an error nor an invoice, and row 10, with a dotted date, is the one that
// succeeds.
TEST_F(SheetReader, RowErrorsAndTheRowLimit) {
  const SheetResult result = read_csv(
      ",,F1,15/03/2026,,10,,,,,,,,\n"
      "B1,,,15/03/2026,,10,,,,,,,,\n"
      "B1,,F1,31/02/2026,,10,,,,,,,,\n"
      "B1,,F1,,,10,,,,,,,,\n"
      "B1,,F1,15/03/2026,someday,10,,,,,,,,\n"
      "B1,,F1,15/03/2026,,diez,,,,,,,,\n"
      "B1,,F1,15/03/2026,,10,,,,x%,,,,\n"
      ",,,,,,,,,,,,,\n"
      "B1,,F1,15.03.2026,,10,,,,,,,,\n");
  // An empty issue date (row 5) and an unreadable due date (row 6) share the code of an impossible
  // date (row 4). Row 8 fails on the withholding percentage "x%", so optional amounts are checked
  // as well.
  EXPECT_EQ(result.errors, (std::vector<RowError>{{2, "row_no_supplier"},
                                                  {3, "row_no_number"},
                                                  {4, "row_bad_date"},
                                                  {5, "row_bad_date"},
                                                  {6, "row_bad_date"},
                                                  {7, "row_bad_number"},
                                                  {8, "row_bad_number"}}));
  ASSERT_EQ(result.invoices.size(), 1u);
  EXPECT_EQ(result.invoices[0].lines.size(), 1u);

  // Amounts past what cents or the decimal reader hold lose only their own row, also when the
  // row belongs to an invoice another row has started.
  const std::vector<std::string> huge = {"1E+30", "1E+400", "1e-400", "1e999999999",
                                         std::string(10000, '9')};
  std::string body = "B1,,F1,15/03/2026,,100,21,,,,,,,\n";
  for (const std::string& base : huge) body += "B1,,F1,15/03/2026,," + base + ",21,,,,,,,\n";
  // These two become rows 8 and 9, with the oversized value in the tax amount and in the stated
  // total instead of the base. F2 has no other row, so it must not appear as an invoice at all.
  body += "B1,,F1,15/03/2026,,10,,1E+26,,,,,,\nB1,,F2,15/03/2026,,5,,,,,1E+29,,,\n";
  body += "B1,,F3,15/03/2026,,50,10,,,,,,,\n";
  const SheetResult mixed = read_csv(body);
  std::vector<RowError> expected;
  // Row 2 is good, rows 3 to 7 hold the five huge bases, rows 8 and 9 the other two fields, and
  // row 10 is good again.
  for (int row = 3; row <= 9; ++row) expected.push_back({row, "row_bad_number"});
  EXPECT_EQ(mixed.errors, expected);
  ASSERT_EQ(mixed.invoices.size(), 2u);
  EXPECT_EQ(mixed.invoices[0].number, "F1");
  EXPECT_EQ(mixed.invoices[0].lines.size(), 1u);
  // F1 keeps just its first row: 100 at 21 % is 121.00. F3 gives 50 at 10 %, 55.00.
  EXPECT_EQ(mixed.invoices[0].payable.to_string(), "121.00");
  EXPECT_EQ(mixed.invoices[1].payable.to_string(), "55.00");

  std::string rows;
  // The remainder by 7 spreads the 5000 rows over seven invoice numbers, so the limit is shown to
  // count rows and not invoices.
  for (int i = 0; i < 5000; ++i) rows += "B1,,F" + std::to_string(i % 7) + ",1/1/25,,1,,,,,,,,\n";
  EXPECT_TRUE(read_csv(rows).errors.empty());
  const SheetResult over = read_csv(rows + "B1,,F1,1/1/25,,1,,,,,,,,\nB1,,F1,1/1/25,,1,,,,,,,,\n");
  // With the header as row 1, row 5001 is the last one allowed. Two rows are added beyond it but
  // one error is reported, at the first of them, and the invoices read up to there are kept.
  EXPECT_EQ(over.errors, (std::vector<RowError>{{5002, "too_many_rows"}}));
  EXPECT_EQ(over.invoices.size(), 7u);
  EXPECT_TRUE(read_csv("").invoices.empty());
  // A header with no known column gives no row errors, even though the row below it has content.
  EXPECT_TRUE(read_csv("", "Other\nx\n").errors.empty());
}

// Rows join into one invoice when supplier and number agree, even with other rows between them:
// rows 2 and 4 here. The tax ID is compared without its ES prefix, while names are compared with
// regard to case, so "Ana" and "ana" stay apart.
TEST_F(SheetReader, GroupingAndAmounts) {
  const SheetResult result = read_csv(
      "ESB76543210,,F1,15/03/2026,,100,21,,,,,,,uno\n"
      ",Ana,F1,15/03/2026,,10,,,,,,usd,,\n"
      "B76543210,,F1,15/03/2026,,10,21,,,,,,,dos\n"
      ",ana,F1,15/03/2026,,\"1.234,56 €\",21%,0,,,,Euros,,\n"
      ",Bea,F2,15-03-26,,\"10,05\",10,,,,,,,\n"
      ",Bea,F3,15/03/2026,,500,21,,,15,,,,\n"
      ",Bea,F4,15/03/2026,,500,21,,\"70,00\",15,,,,\n"
      ",Neg,F5,15/03/2026,,-50,21,,,,,,,\n"
      ",Zero,F6,15/03/2026,,0,21,,,,,,,\n");
  EXPECT_TRUE(result.errors.empty());
  std::vector<std::string> keys;
  for (const auto& inv : result.invoices)
    keys.push_back(inv.supplier.tax_id + inv.supplier.name + "/" + inv.number);
  // Invoices come out in the order of their first rows. The indexes used below depend on this
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"B76543210/F1", "Ana/F1", "ana/F1", "Bea/F2", "Bea/F3",
                                            "Bea/F4", "Neg/F5", "Zero/F6"}));
  const auto& joined = result.invoices[0];
  ASSERT_EQ(joined.lines.size(), 2u);
  EXPECT_EQ(joined.lines[1].description, "dos");
  // The note comes from the first row's text, while each line keeps its own description.
  EXPECT_EQ(joined.note, "uno");
  EXPECT_EQ(result.invoices[1].currency, "USD");
  // An empty tax rate is read as rate 0 with category Z.
  EXPECT_EQ(result.invoices[1].tax_breakdown[0].category, "Z");
  EXPECT_EQ(result.invoices[1].tax_breakdown[0].rate->to_string(), "0");
  const auto& euro = result.invoices[2];
  EXPECT_EQ(euro.currency, "EUR");
  EXPECT_EQ(euro.tax_breakdown[0].base.to_string(), "1234.56");
  EXPECT_EQ(euro.tax_breakdown[0].rate->to_string(), "21");
  // The stated tax amount of 0 wins over the 21 % that would be calculated from the rate, and the
  // category remains S because the rate is not zero.
  EXPECT_EQ(euro.tax_breakdown[0].amount.to_string(), "0");
  EXPECT_EQ(euro.tax_breakdown[0].category, "S");
  // 10.05 at 10 % is 1.005, and this tie must come out as 1.00, not 1.01.
  EXPECT_EQ(result.invoices[3].tax_total.to_string(), "1.00");
  EXPECT_EQ(result.invoices[3].issue_date, "2026-03-15");
  // With just a percentage given, the amount is derived: 15 % of 500 is 75.00, and the rate is
  // kept.
  EXPECT_EQ(result.invoices[4].withholding.to_string(), "75.00");
  EXPECT_EQ(result.invoices[4].withholding_rate->to_string(), "15");
  // With both given, the stated amount of 70.00 wins over the derived 75.00. The rate is then left
  // empty, since 15 % would contradict the amount.
  EXPECT_EQ(result.invoices[5].withholding.to_string(), "70.00");
  EXPECT_FALSE(result.invoices[5].withholding_rate);
  // A negative total makes a credit note: -50 at 21 % is -60.50. A total of zero, as in the last
  // row, remains an invoice.
  EXPECT_EQ(result.invoices[6].doc_type, "credit_note");
  EXPECT_EQ(result.invoices[6].grand_total.to_string(), "-60.50");
  EXPECT_EQ(result.invoices[7].doc_type, "invoice");
}

// The Total column may hold the invoice's total repeated on each row or one total per row. 176,00
// twice matches 121.00 + 60.50 - 5.50 only as a repeated total, while 121,00 and 55,00 are added
// up to reach 176.00. Equal totals count as a repeated one, so 121,00 twice is compared with
// 242.00 and warned about. A difference of up to 0.02 passes.
TEST_F(SheetReader, StatedTotals) {
  const struct {
    const char* name;
    std::string rows;
    std::vector<std::string> warnings;
  } cases[] = {
      {"repeated invoice total",
       "B1,,F,1/1/25,,100,21,,,,\"176,00\",,,\nB1,,F,1/1/25,,50,10,,,,\"176,00\",,,\n",
       {}},
      {"per-row totals",
       "B1,,F,1/1/25,,100,21,,,,\"121,00\",,,\nB1,,F,1/1/25,,50,10,,,,\"55,00\",,,\n",
       {}},
      {"each row its own total",
       "B1,,F,1/1/25,,100,21,,,,\"121,00\",,,\nB1,,F,1/1/25,,100,21,,,,\"121,00\",,,\n",
       {"total_mismatch:121.00 != 242.00"}},
      {"0.02 apart", "B1,,F,1/1/25,,100,21,,,,\"121,02\",,,\n", {}},
      {"0.03 apart",
       "B1,,F,1/1/25,,100,21,,,,\"121,03\",,,\n",
       {"total_mismatch:121.03 != 121.00"}},
  };
  for (const auto& c : cases) {
    const SheetResult result = read_csv(c.rows);
    ASSERT_EQ(result.invoices.size(), 1u) << c.name;
    EXPECT_EQ(codes(result.invoices[0]), c.warnings) << c.name;
  }
}

// Header names are matched despite repeated spaces, as in "Base   Imponible", and unknown columns
// such as "Otra" are ignored.
TEST_F(SheetReader, HeadersAndNames) {
  const SheetResult result = read_csv("B1,C2,Ana,F1,1/1/25,7,x\n",
                                      "NIF,CIF,Proveedor,Nº factura,Fecha,Base   Imponible,Otra\n");
  ASSERT_EQ(result.invoices.size(), 1u);
  // NIF and CIF both name the tax ID, and the later column wins. The next read shows that this
  // holds even when the later cell is empty: B1 is then lost.
  EXPECT_EQ(result.invoices[0].supplier.tax_id, "C2");
  EXPECT_EQ(result.invoices[0].number, "F1");
  EXPECT_EQ(result.invoices[0].net_total.to_string(), "7");
  EXPECT_EQ(read_csv("B1,,Ana,F1,1/1/25,7\n", "NIF,CIF,Proveedor,Nº factura,Fecha,Base\n")
                .invoices.at(0)
                .supplier.tax_id,
            "");
  // Keys of the alias table are in normalised form: lower case, with "º" turned into a plain "o".
  EXPECT_EQ(header_aliases().at("no factura"), "number");
  EXPECT_TRUE(is_sheet("a.XLSX") && is_sheet("b.csv") && is_sheet("c.xlsm"));
  EXPECT_FALSE(is_sheet("a.xls") || is_sheet("a.ods"));
  EXPECT_THROW(parse_sheet((dir() / "none.csv").string()), SheetFileNotFound);
  // A link to a good sheet and a FIFO are refused at once, never read.
  const std::filesystem::path good = dir() / "good.csv";
  qv::testing::write_file(good, "NIF,CIF,Proveedor,Nº factura,Fecha,Base\nB1,,Ana,F1,1/1/25,7\n");
  // Shows that the target itself can be read, so the refusal of link.csv below is due to the link
  // and not to its contents.
  ASSERT_EQ(parse_sheet(good.string()).invoices.size(), 1u);
  std::filesystem::create_symlink(good, dir() / "link.csv");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened it
  // the ordinary way would hang here.
  ASSERT_EQ(::mkfifo((dir() / "pipe.csv").c_str(), 0600), 0);
  for (const char* name : {"link.csv", "pipe.csv"}) {
    EXPECT_THROW(parse_sheet((dir() / name).string()), utils::FileRefused) << name;
  }
}

TEST_F(SheetReader, AWorkbookNumberIsRefusedAsTheSameTextInACsv) {
  // A numeric cell of 1E-30000000 reads as the double 0; the decimal reader of the CSV refuses it.
  const std::vector<std::string> unreadable = {"1E-30000000", "1E+30000000", "1e-400"};
  std::string texts;
  // Builds the items of a Python list; the comma left after the last one is valid there.
  for (const std::string& text : unreadable) texts += "'" + text + "', ";
  const fs::path xlsx = dir() / "numbers.xlsx";
  const std::string script = dir() / "stated_numbers.py";
  // The workbook is written with placeholders, which its sheet then states as these texts.
  testing::write_file(
      script,
      "import sys, zipfile, openpyxl\n"
      "texts = [" +
          texts +
          "]\n"
          "wb = openpyxl.Workbook(); ws = wb.active\n"
          "ws.append(['NIF', 'Numero', 'Fecha', 'Base', 'Tipo IVA'])\n"
          "ws.append(['B1', 'F1', '15/03/2026', 100, 21])\n"
          "for n in range(len(texts)): ws.append(['B1', 'F%d' % (n + 2), '15/03/2026', 7001 + n, "
          "21])\n"
          "wb.save(sys.argv[1] + '.tmp')\n"
          "with zipfile.ZipFile(sys.argv[1] + '.tmp') as src, zipfile.ZipFile(sys.argv[1], 'w') as "
          "out:\n"
          "  for item in src.infolist():\n"
          "    data = src.read(item.filename)\n"
          "    for n, text in enumerate(texts):\n"
          "      data = data.replace(b'<v>%d</v>' % (7001 + n), b'<v>' + text.encode() + b'</v>')\n"
          "    out.writestr(item, data)\n");
  // The script saves a normal workbook and then copies its zip members, swapping the values 7001
  // to 7003 for the texts. Shared strings also appear as index numbers in such value elements, and
  // the placeholders lie far above any index this small sheet can reach.
  const auto made = testing::run_command("/usr/bin/python3 " + script + " " + xlsx.string());
  ASSERT_EQ(made.status, 0) << made.output;
  // The CSV repeats the workbook's rows in the same order, so one list of expected errors serves
  // both.
  std::string body = "B1,,F1,15/03/2026,,100,21,,,,,,,\n";
  for (std::size_t i = 0; i < unreadable.size(); ++i) {
    body += "B1,,F" + std::to_string(i + 2) + ",15/03/2026,," + unreadable[i] + ",21,,,,,,,\n";
  }
  const SheetResult from_csv = read_csv(body);
  const SheetResult from_xlsx = parse_sheet(xlsx.string());
  const std::vector<RowError> refused = {
      {3, "row_bad_number"}, {4, "row_bad_number"}, {5, "row_bad_number"}};
  EXPECT_EQ(from_csv.errors, refused);
  EXPECT_EQ(from_xlsx.errors, refused);
  ASSERT_EQ(from_xlsx.invoices.size(), 1u);
  EXPECT_EQ(from_xlsx.invoices[0].payable.to_string(), "121.00");
}

// Covers cell features that a CSV lacks. A cell counts as a percentage only if its number format
// has an active percent sign: 0.21 shown as "0%" means 21, while 0.5 behind a quoted sign stays
// 0.5.
TEST_F(SheetReader, WorkbookCellsAndOversizedFiles) {
  // Date and percentage cells as a spreadsheet program stores them, and formulas openpyxl writes
  // with no stored result.
  const fs::path xlsx = dir() / "cells.xlsx";
  const std::string script = dir() / "make.py";
  testing::write_file(
      script,
      "import datetime, sys, openpyxl\n"
      "wb = openpyxl.Workbook(); ws = wb.active\n"
      "ws.append(['NIF', 'Nº factura', 'Fecha', 'Base', 'Tipo IVA', '% IRPF', 'Total'])\n"
      "ws.append(['B1', 'F1', datetime.datetime(2026, 3, 15), 100, 0.21, 0.15])\n"
      "ws['E2'].number_format = '0%'\n"
      "ws['F2'].number_format = '0.00%;[Red]-0.00%'\n"
      "ws.append(['B1', 'F2', '15/03/2026', 10, 21, 0.07, '=D3*1.21'])\n"
      "ws['F3'].number_format = '0.0\\\\%'\n"  // an escaped sign is no percentage
      "ws.append(['B1', 'F3', '15/03/2026', '=SUM(D2:D3)', 0.105])\n"
      "ws['E4'].number_format = '0.0%'\n"
      "ws.append([])\n"
      "ws.append(['B1', 'F4', '15/03/2026', 1, 0.5])\n"
      "ws['E6'].number_format = '\"%\" 0.0'\n"  // a quoted sign neither
      "wb.save(sys.argv[1])\n");
  const auto made = testing::run_command("/usr/bin/python3 " + script + " " + xlsx.string());
  ASSERT_EQ(made.status, 0) << made.output;
  const SheetResult result = parse_sheet(xlsx.string());
  EXPECT_TRUE(result.errors.empty());
  // The script's empty row 5 is skipped but still counted, which is why F4 stands in row 6 and its
  // format is set on E6.
  ASSERT_EQ(result.invoices.size(), 4u);
  const ParsedInvoice& f1 = result.invoices[0];
  EXPECT_EQ(f1.issue_date, "2026-03-15");
  EXPECT_EQ(f1.tax_breakdown.at(0).rate->to_string(), "21");
  EXPECT_EQ(f1.tax_total.to_string(), "21.00");
  EXPECT_EQ(f1.withholding.to_string(), "15.00");
  EXPECT_TRUE(f1.warnings.empty());
  const ParsedInvoice& f2 = result.invoices[1];
  EXPECT_EQ(f2.tax_breakdown.at(0).amount.to_string(), "2.10");
  EXPECT_EQ(f2.withholding.to_string(), "0.01");  // 0.07 % of 10
  // A formula without a stored result is treated as an empty cell with a warning, not as a row
  // error. The warning names the row and the field.
  EXPECT_EQ(codes(f2), std::vector<std::string>{"formula_without_value:row 3: total"});
  const ParsedInvoice& f3 = result.invoices[2];
  EXPECT_EQ(f3.tax_breakdown.at(0).rate->to_string(), "10.5");
  // The base of F3 is a formula without a result, so the invoice is kept with nothing to pay.
  EXPECT_EQ(f3.payable.to_string(), "0.00");
  EXPECT_EQ(codes(f3), std::vector<std::string>{"formula_without_value:row 4: base"});
  EXPECT_EQ(result.invoices[3].tax_breakdown.at(0).rate->to_string(), "0.5");

  const fs::path big = dir() / "big.csv";
  // The header's size in bytes is subtracted, so the file is exactly one byte over the limit.
  testing::write_file(big, HEADER + std::string(MAX_SHEET_BYTES + 1 - HEADER.size(), '\n'));
  EXPECT_THROW(parse_sheet(big.string()), std::length_error);
}

}  // namespace
}  // namespace qv::services::spending_import::sheet
