/*
 * Checks how dates, quantities and costs are read from sheet cells, and how purchase lines and
 * stock pass through real files on disk. The import tests write a CSV, or a workbook by way of a
 * Python script, hand its path to import_lines with the fixture's store and compare the JSON
 * answer. The export tests go the other way: the service writes the file and Python reads it back,
 * so another library judges the result. Products must be stored before an import, because lines
 * are matched against them.
 */
#include "services/catalogue/purchases_io_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/catalogue/purchases_test_support.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

// Day-first dates may mix separators, as in 31/12-2026, but inner spaces refuse them. A year below
// 100 gets 2000 added, so 99 gives 2099 and 0026 gives 2026, while a three-digit year is refused.
// A time after the date is dropped. An ISO week without a day means its Monday, which puts
// 2026-W01 in December 2025. A bare number is no date.
TEST(ParseDate, ReadsIsoAndDayFirstDatesAndNothingElse) {
  const struct {
    json value;
    std::optional<std::string> expected;
  } cases[] = {
      {"29/02/2024", "2024-02-29"},
      {"29/02/2025", std::nullopt},
      {"31 / 12 / 2026", std::nullopt},
      {"2026/12/31", std::nullopt},
      {"31/12/26", "2026-12-31"},
      {"31.12.2026", "2026-12-31"},
      {"31-12-2026", "2026-12-31"},
      {"31/12-2026", "2026-12-31"},
      {"5/6/0026", "2026-06-05"},
      {"1/1/99", "2099-01-01"},
      {"2026-12-31 00:00:00", "2026-12-31"},
      {"2026-12-31T10:30", "2026-12-31"},
      {" 20261231 ", "2026-12-31"},
      {"2026-W53-4", "2026-12-31"},
      {"2026-W01", "2025-12-29"},
      {"2040-02-29", "2040-02-29"},
      {"0000-01-01", std::nullopt},
      {"12/31/2026", std::nullopt},
      {"05/06/2026 10:00", "2026-06-05"},
      {"31/02/2026", std::nullopt},
      {"1/1/2026x", std::nullopt},
      {"1/1/202", std::nullopt},
      {46387, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {nullptr, std::nullopt},
      {"١/١/٢٠٢٦", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date(c.value), c.expected) << c.value.dump();
  }
}

}  // namespace
}  // namespace qv::services

namespace qv::services {
namespace {

namespace io = purchases_io_service;
using testing::PurchasesTest;

// Runs a script and returns what it printed. The quoted EOF keeps the shell from expanding
// anything inside the script, and the script must end in a newline or the closing EOF would not
// stand on its own line. A failing script is reported without stopping the test, so the caller
// still compares the output.
std::string python(const std::string& script) {
  const auto run = qv::testing::run_command("/usr/bin/python3 - <<'EOF'\n" + script + "EOF\n");
  EXPECT_EQ(run.status, 0) << script;
  return run.output;
}

class LineImportTest : public PurchasesTest {
 protected:
  // The base SetUp comes first, then the three products that the imports match by code, by barcode
  // or by name. Straße is there because its upper-case form, STRASSE, has different letters.
  void SetUp() override {
    PurchasesTest::SetUp();
    product("PROD001", "Tomate");
    product("8412345678905", "Leche");
    product("S1", "Straße");
  }
  std::string file(const std::string& name) const { return (root() / name).string(); }
};

// Where two columns mean the same field the later one wins, even when blank: PROD001 under Código
// is lost to the empty Referencia, so that row becomes an unmatched line without a description.
// EAN-13 is not a known column, or its blank cell would have displaced the barcode of the third
// row.
TEST_F(LineImportTest, RowsAreReadMatchedAndCountedByTheirFaults) {
  const std::string path = file("albaran.csv");
  // The file starts with a UTF-8 byte order mark, which must not stick to the first header. The
  // header also mixes case, accents and double spaces.
  qv::testing::write_file(
      path,
      "\xEF\xBB\xBF"
      "Código;Referencia;CODIGO DE  BARRAS;Nombre;Cantidad;Precio;Lote;Caducidad;EAN-13\n"
      "X;PROD001;;;2,5;3,40 €;L1;31/12/26;999\n"
      "PROD001;;;;1;;;;\n"
      ";;8412345678905;;6;1,15;;;\n"
      ";prod001;;TOMATE;1.000;-2;;;\n"
      ";;;STRASSE;1.000,5;abc;;2026-12-31 00:00:00;\n"
      ";;;Nuevo;1 234,5;0,1234567; L2 ;;\n"
      ";;;Sin cantidad;;;L9;;\n"
      ";;;x;12 uds;;;;\n"
      ";;;x;0,0004;;;;\n"
      ";;;x;-3;;;;\n"
      ";;;x;3;;;12/31/2026;\n"
      ";;;x;;;;31/02/2026;\n"
      ";;;;;;;;\n"
      ";;;x;3;;;46387;\n"
      ";PROD001;;STRASSE;1;;;;\n"
      ";;;y;2;inf;;;\n");
  // Builds an expected line. A missing lot or expiry is an empty string here, not null, and an
  // unusable cost such as abc, -2 or inf is 0.0 without dropping the line.
  auto line = [](std::string code, std::string description, json quantity, double cost,
                 std::string lot = "", std::string expiry = "") {
    return json{{"product_code", code}, {"description", description},
                {"quantity", quantity}, {"unit_cost", cost},
                {"lot", lot},           {"expiry", expiry}};
  };
  // Eight lines survive, five matched and three free. Quantity is checked before the date, so the
  // row with no quantity and 31/02/2026 counts only under dropped_no_qty, which makes five with
  // the blank, 12 uds, 0,0004 and -3. The row of empty cells is counted nowhere. In the row with
  // PROD001 and STRASSE the code decides, not the name.
  EXPECT_EQ(
      io::import_lines(path, store()),
      json({{"ok", true},
            {"lines", json::array({line("PROD001", "Tomate", 2.5, 3.4, "L1", "2026-12-31"),
                                   line("", "", 1, 0.0), line("8412345678905", "Leche", 6, 1.15),
                                   line("PROD001", "Tomate", 1, 0.0),
                                   line("S1", "Straße", 1000.5, 0.0, "", "2026-12-31"),
                                   line("", "Nuevo", 1234.5, 0.123457, "L2"),
                                   line("PROD001", "Tomate", 1, 0.0), line("", "y", 2, 0.0)})},
            {"matched", 5},
            {"unmatched", 3},
            {"dropped_no_qty", 5},
            {"dropped_bad_date", 2}}));
}

TEST_F(LineImportTest, AWorkbookWithDateCellsGivesTheLinesOfTheSameCsv) {
  const std::string book = file("albaran.xlsx");
  // Writes real date cells, one with a time part and one without, plus an empty row that the CSV
  // below lacks.
  python(
      "import openpyxl, datetime\n"
      "wb = openpyxl.Workbook(); ws = wb.active\n"
      "ws.append(['Código', 'Nombre', 'Cantidad', 'Coste unitario', 'Lote', 'Caducidad'])\n"
      "ws.append(['PROD001', None, 12, 3.4, 'L2609A', datetime.datetime(2026, 12, 31)])\n"
      "ws.append([None, 'tomate', 2.5, None, None, datetime.date(2027, 1, 5)])\n"
      "ws.append([None, None, None, None, None, None])\n"
      "ws.append([None, 'Sin fecha', 1, 10, None, None])\n"
      "wb.save('" +
      book + "')\n");
  const std::string csv = file("albaran.csv");
  qv::testing::write_file(csv,
                          "Código;Nombre;Cantidad;Coste unitario;Lote;Caducidad\r\n"
                          "PROD001;;12;3,4;L2609A;31/12/2026\r\n"
                          ";tomate;2,5;;;05/01/2027\r\n"
                          ";Sin fecha;1;10;;\r\n");
  const json from_book = io::import_lines(book, store());
  // Stops here on a refusal, because indexing a const json with a missing key is undefined and a
  // refused answer has no lines.
  ASSERT_EQ(from_book["ok"], true) << from_book;
  EXPECT_EQ(from_book["lines"].size(), 3u);
  EXPECT_EQ(from_book["lines"][1]["expiry"], "2027-01-05");
  // Equality covers the counters too, so the workbook's empty row must not count as dropped.
  EXPECT_EQ(from_book, io::import_lines(csv, store()));
}

TEST_F(LineImportTest, AFileThatCannotBeReadAnswersItsReasonAndNoLines) {
  const std::string empty = file("vacio.csv");
  qv::testing::write_file(empty, "");
  const std::string header = file("cabecera.csv");
  qv::testing::write_file(header, "Código,Cantidad\n");
  const std::string foreign = file("otro.csv");
  qv::testing::write_file(foreign, "EAN-13,Cost (€)\n1,2\n");
  // An empty file, a header without rows and a header without known columns are all valid imports
  // of nothing, not errors.
  const json nothing = {{"ok", true},     {"lines", json::array()}, {"matched", 0},
                        {"unmatched", 0}, {"dropped_no_qty", 0},    {"dropped_bad_date", 0}};
  for (const std::string& path : {empty, header, foreign})
    EXPECT_EQ(io::import_lines(path, store()), nothing) << path;

  EXPECT_EQ(io::import_lines("", store()), json({{"ok", false}, {"reason", "file_not_found"}}));
  EXPECT_EQ(io::import_lines(file("nada.xlsx"), store()),
            json({{"ok", false}, {"reason", "file_not_found"}}));
  // As a CSV this text would give an empty but valid import. The unreadable answer therefore shows
  // that the upper-case extension still selects the workbook reader.
  const std::string broken = file("roto.XLSM");
  qv::testing::write_file(broken, "not a zip");
  const json refused = io::import_lines(broken, store());
  EXPECT_EQ(refused["reason"], "unreadable");
  EXPECT_FALSE(refused["error"].get<std::string>().empty());
  const std::string latin1 = file("latin1.csv");
  // The byte E9 followed by a comma is not valid UTF-8, and the import is refused instead of
  // keeping a damaged name.
  qv::testing::write_file(latin1, "Nombre,Cantidad\nCaf\xE9,1\n");
  EXPECT_EQ(io::import_lines(latin1, store())["reason"], "unreadable");
}

TEST_F(LineImportTest, TheTemplateReadsBackAsCsvAndAsAWorkbook) {
  const std::string csv = file("plantilla.csv");
  ASSERT_TRUE(io::write_lines_template(csv));
  // Costs such as 3,40 contain the separator, so reading them back as one cell shows that the
  // writer quotes them.
  EXPECT_EQ(python("import csv\n"
                   "with open('" +
                   csv +
                   "', newline='', encoding='utf-8') as f:\n"
                   "  for row in csv.reader(f): print('|'.join(row))\n"),
            "Código|Código de barras|Nombre|Cantidad|Coste unitario|Lote|Caducidad\n"
            "PROD001|||12|3,40|L2609A|31/12/2026\n"
            "|8412345678905||6|1,15||\n"
            "||Artículo sin código|2|10||\n");
  // The workbook holds quantities and costs as text, hence the type s of D2. Its first two
  // examples name products added in SetUp(), one by code and one by barcode, so two of the three
  // match.
  const std::string book = file("plantilla.xlsx");
  ASSERT_TRUE(io::write_lines_template(book));
  EXPECT_EQ(python("import openpyxl\n"
                   "ws = openpyxl.load_workbook('" +
                   book +
                   "').active\n"
                   "print(ws.title, ws.freeze_panes, ws['A1'].fill.fgColor.rgb, ws['A1'].font.b)\n"
                   "print([c.value for c in ws[2]], ws['D2'].data_type)\n"),
            "Albarán A2 FF1F4E78 True\n"
            "['PROD001', None, None, '12', '3,40', 'L2609A', '31/12/2026'] s\n");
  // Its own lines import: the example by code matches, the others stay free text.
  EXPECT_EQ(io::import_lines(book, store())["matched"], 2);
}

// Text starting with an equals sign must be stored as a string cell, never as a formula. A zero
// minimum and a null cost become blank cells, low is shown as Bajo, and an unknown state is
// written as it came.
TEST_F(LineImportTest, TheStockSheetHoldsRowsTotalsAndFormatsAsStored) {
  const json rows = json::array({{{"code", "=1+1"},
                                  {"name", "=HYPERLINK(\"x\")"},
                                  {"stock_quantity", 5},
                                  {"low_stock_threshold", 0},
                                  {"state", "low"},
                                  {"cost_price", nullptr},
                                  {"value", 0.0}},
                                 {{"code", "B1"},
                                  {"name", "Bolsa"},
                                  {"stock_quantity", 2.5},
                                  {"low_stock_threshold", 3},
                                  {"state", "raro"},
                                  {"cost_price", 1234.5},
                                  {"value", 3086.25}}});
  const std::string path = file("stock.xlsx");
  // The totals are passed in by the caller. They land in row 5, after the header, two products and
  // a blank row.
  ASSERT_TRUE(io::write_stock_xlsx(path, rows, {{"units", 7.5}, {"value", 3086.25}}));
  // The number formats are gathered in a set, so a single entry in the output means all cost and
  // value cells share one format.
  const std::string read = python(
      "import openpyxl\n"
      "ws = openpyxl.load_workbook('" +
      path +
      "').active\n"
      "print(ws.title, ws.max_row, ws.freeze_panes, ws['A1'].font.b, ws['B5'].font.b)\n"
      "for row in ws.iter_rows(): print([(c.value, c.data_type) for c in row])\n"
      "print([ws.column_dimensions[c].width for c in 'ABCDEFG'])\n"
      "print({ws.cell(r, c).number_format for r in range(2, 6) for c in (6, 7)}, "
      "ws['C2'].number_format)\n");
  EXPECT_EQ(
      read,
      "Stock 5 A2 True True\n"
      "[('Código', 's'), ('Producto', 's'), ('Stock', 's'), ('Mínimo', 's'), ('Estado', 's'), "
      "('Último coste', 's'), ('Valor a coste', 's')]\n"
      "[('=1+1', 's'), ('=HYPERLINK(\"x\")', 's'), (5, 'n'), (None, 'n'), ('Bajo', 's'), (None, "
      "'n'), "
      "(0, 'n')]\n"
      "[('B1', 's'), ('Bolsa', 's'), (2.5, 'n'), (3, 'n'), ('raro', 's'), (1234.5, 'n'), "
      "(3086.25, 'n')]\n"
      "[(None, 'n'), (None, 'n'), (None, 'n'), (None, 'n'), (None, 'n'), (None, 'n'), (None, "
      "'n')]\n"
      "[(None, 'n'), ('Total', 's'), (7.5, 'n'), (None, 'n'), (None, 'n'), (None, 'n'), (3086.25, "
      "'n')]\n"
      "[16.7109375, 40.7109375, 10.7109375, 10.7109375, 12.7109375, 14.7109375, 14.7109375]\n"
      "{'#,##0.00'} General\n");

  // A row without its keys fails the write and leaves the earlier sheet whole.
  const std::string before = qv::testing::read_file(path);
  EXPECT_FALSE(io::write_stock_xlsx(path, json::array({{{"code", "X"}}}), json::object()));
  EXPECT_EQ(qv::testing::read_file(path), before);
  // With no products the sheet keeps its shape: header, blank row 2 and the total in row 3.
  const std::string empty = file("vacio.xlsx");
  ASSERT_TRUE(io::write_stock_xlsx(empty, json::array(), {{"units", 0}, {"value", 0.0}}));
  EXPECT_EQ(python("import openpyxl\nws = openpyxl.load_workbook('" + empty +
                   "').active\nprint(ws.max_row, ws['B3'].value, ws['A2'].value)\n"),
            "3 Total None\n");
}

// A lone dot is a decimal point, so 1.000 is 1, but with a comma after it the dot groups
// thousands. Quantities keep three decimals and costs six: 0,0004 is 0 as a quantity and 0.0004 as
// a cost. A quantity keeps its minus sign, while a negative cost becomes 0.
TEST(CellReaders, QuantitiesAndCostsOfSheetCells) {
  const struct {
    json cell;
    json quantity;
    double cost;
  } cases[] = {{"2,5", 2.5, 2.5},
               {"1.000", 1, 1.0},
               {"1.000,5", 1000.5, 1000.5},
               {"1 234,5", 1234.5, 1234.5},
               {"6", 6, 6.0},
               {"", 0, 0.0},
               {"abc", 0, 0.0},
               {"-3", -3, 0.0},
               {"3,40 €", 3.4, 3.4},
               {"0,0004", 0, 0.0004},
               {"inf", 0, 0.0},
               {"nan", 0, 0.0},
               {"0,1234567", 0.123, 0.123457}};
  for (const auto& c : cases) {
    EXPECT_EQ(io::parse_quantity(c.cell).to_json(), c.quantity) << c.cell;
    EXPECT_EQ(io::parse_cost(c.cell), c.cost) << c.cell;
  }
}

}  // namespace
}  // namespace qv::services
