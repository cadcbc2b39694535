/*
 * Runs the product import, export and templates against a real store from the shared fixture. The
 * import saves row by row: a refused row adds a message and the next one is read, while a failure
 * of the whole file ends the import and keeps what was saved before it. The export writes the same
 * columns the import reads, so a file sent out and read back has to leave the catalogue and its
 * stock movements as they were. The template rows go through the same import, so the examples
 * given to users must stay valid.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "services/sheets/sheet_store_fixture.h"

namespace qv::services {
namespace {

using qv::testing::read_file;
using qv::testing::run_command;

// The 13 columns in the order the export writes them. The line ending is left out, so each use
// adds its own.
constexpr const char* HEADER =
    "code,name,price,vat_rate,vat_included,stock_enabled,stock_quantity,low_stock_threshold,"
    "notes,cost_price,category,unit,active";

// Repeats whole strings, so a letter of two bytes such as ñ is never split.
std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

class CsvProducts : public testing::SheetStoreTest {
 protected:
  ImportResult import(const std::string& file) {
    return CSVService().import_products(file, store());
  }
  json product(const std::string& code) { return store().get_product(code); }
  // Reads the movements in the order they were written, with only the columns the checks compare;
  // ids stay out of the result.
  json movements() {
    utils::sqlite::Connection c = conn();
    json list = json::array();
    const auto rows =
        c.execute("SELECT product_code, quantity_change, reason FROM stock_movements ORDER BY id");
    for (std::size_t i = 0; i < rows.rows.size(); ++i) list.push_back(rows.object(i));
    return list;
  }
};

TEST_F(CsvProducts, ImportSavesNetPricesStockAndCatalogueFields) {
  // Prices marked as VAT-included are stored net: 60,50 at 21 % gives 60.5 / 1.21 = 50. "Sí",
  // "yes" and "si" count as yes. In the active column "x" gives 1, while "false" and "0" give 0.
  const std::string file =
      csv("p.csv",
          "code;name;price;vat_rate;vat_included;stock_enabled;stock_quantity;low_stock_threshold;"
          "notes;cost_price;category;unit;active\n"
          "P1;Widget;60,50;21;Sí;yes;10;2,5;Nota;30;Bebidas;kg;x\n"
          "P2;Tasa;100;21;yes;;;;;;" +
              repeated("ñ", 70) + ";" + repeated("é", 25) +
              ";false\n"
              "P3;Libre;60,50;0;si;no;1.23456;;;;;;0\n");
  const ImportResult result = import(file);
  EXPECT_EQ(result.count, 3);
  EXPECT_EQ(result.errors, std::vector<std::string>{});

  const json p1 = product("P1");
  EXPECT_EQ(p1["price"], 50.0);
  EXPECT_EQ(p1["vat_rate"], 21.0);
  EXPECT_EQ(p1["stock_enabled"], 1);
  EXPECT_EQ(p1["stock_quantity"], 10);
  EXPECT_EQ(p1["low_stock_threshold"], 2.5);
  EXPECT_EQ(p1["cost_price"], 30.0);
  EXPECT_EQ(p1["category"], "Bebidas");
  EXPECT_EQ(p1["unit"], "kg");
  EXPECT_EQ(p1["active"], 1);
  const json p2 = product("P2");
  // 100 / 1.21 is 82.6446280..., kept to six decimals.
  EXPECT_EQ(p2["price"], 82.644628);
  EXPECT_EQ(p2["category"], repeated("ñ", 60));  // cut by characters, not bytes
  EXPECT_EQ(p2["unit"], repeated("é", 20));
  EXPECT_EQ(p2["active"], 0);
  const json p3 = product("P3");
  EXPECT_EQ(p3["price"], 60.5);  // no VAT to take out
  EXPECT_EQ(p3["stock_enabled"], 0);
  // Quantities are kept to three decimals, so 1.23456 becomes 1.235. The figure is stored even
  // though P3 does not track stock.
  EXPECT_EQ(p3["stock_quantity"], 1.235);
  EXPECT_EQ(p3["active"], 0);
  // One movement, for the tracked product only.
  EXPECT_EQ(movements(), json::parse(R"([{"product_code":"P1","quantity_change":10,
                                          "reason":"manual:csv"}])"));

  // Blank cells: price 0, VAT 21, notes cleared; the stock and catalogue columns kept.
  const ImportResult again =
      import(csv("again.csv", "code,name,price,vat_rate,notes\nP1,Widget 2,,,\n"));
  EXPECT_EQ(again.count, 1);
  const json updated = product("P1");
  EXPECT_EQ(updated["name"], "Widget 2");
  EXPECT_EQ(updated["price"], 0);
  EXPECT_EQ(updated["vat_rate"], 21.0);
  EXPECT_EQ(updated["notes"], "");
  // The second file has none of these seven columns, so their old values stay. Notes is in its
  // header with a blank cell and was cleared.
  for (const char* kept : {"stock_enabled", "stock_quantity", "low_stock_threshold", "cost_price",
                           "category", "unit", "active"}) {
    EXPECT_EQ(updated[kept], p1[kept]) << kept;
  }
  // An update that leaves the stock alone adds no movement.
  EXPECT_EQ(movements().size(), 1u);
}

TEST_F(CsvProducts, RefusedRowsAreReportedAndNothingOfThemIsSaved) {
  // Lines stop at the last cell that matters and are padded below. The bounds are part of the
  // cases: a VAT rate of 100 and a price of 0 are saved, 100.5 and -1 are not. "nan" and "inf" are
  // refused in each number column where they appear.
  const struct {
    const char* line;
    const char* message;  // "" for a saved row
  } cases[] = {
      {",Nombre,1", "Code is required"},
      {"C1,,1", "Name is required"},
      {"C2,N,abc", "Invalid price format"},
      {"C3,N,-1", "Price cannot be negative"},
      {"C4,N,nan", "Invalid price format"},
      {"C5,N,inf", "Invalid price format"},
      {"C6,N,1,100", ""},
      {"C7,N,1,100.5", "VAT rate must be between 0 and 100"},
      {"C8,N,1,abc", "Invalid VAT rate format"},
      {"C9,N,1,-inf", "Invalid VAT rate format"},
      {"C10,N,1,21,,,,,,-2", "Cost price cannot be negative"},
      {"C11,N,1,21,,,,,,caro", "Invalid cost price format"},
      {"C12,N,1,21,,,,,,NaN", "Invalid cost price format"},
      {"C13,N,1,21,,yes,abc", "could not convert string to float: 'abc'"},
      {"C14,N,1,21,,yes,inf", "stock_quantity must be a finite number"},
      {"C15,N,1,21,,,,nan", "low_stock_threshold must be a finite number"},
      {"C16,N,0,0", ""},
  };
  std::string text = std::string(HEADER) + "\r\n";
  std::vector<std::string> expected;
  // The header is row 1, so the first case is reported as row 2.
  int row = 1;
  for (const auto& c : cases) {
    std::string line = c.line;
    while (std::count(line.begin(), line.end(), ',') < 12) line += ',';
    text += line + "\r\n";
    ++row;
    // Saved rows add no message but still count, which keeps the later row numbers right.
    if (*c.message != '\0') expected.push_back("Row " + std::to_string(row) + ": " + c.message);
  }
  const ImportResult result = import(csv("bad.csv", text));
  EXPECT_EQ(result.errors, expected);
  EXPECT_EQ(result.count, 2);
  // The inner query sorts first, so group_concat joins the codes in the order they were saved.
  EXPECT_EQ(value("SELECT group_concat(code) FROM (SELECT code FROM products ORDER BY id)"),
            "C6,C16");
  // C13 and C14 ask for stock tracking, yet a refused row leaves no movement behind either.
  EXPECT_EQ(movements(), json::array());
}

TEST_F(CsvProducts, HeadersMatchOnlyByTheirExactText) {
  // In a CSV file a capital letter, a leading blank or a Spanish name makes the code column
  // unknown, so its cell counts as missing. Invoice sheets are more lenient and match translated
  // headers.
  const struct {
    std::string file;
    ImportResult expected;
  } cases[] = {
      {csv("caps.csv", "Code,name\nP1,A\n"), {0, {"Row 2: Code is required"}}},
      {csv("blank.csv", " code,name\nP1,A\n"), {0, {"Row 2: Code is required"}}},
      {csv("es.csv", "Código,name\nP1,A\n"), {0, {"Row 2: Code is required"}}},
      // Workbook headers are trimmed.
      {xlsx("trim.xlsx", json::parse(R"([[" code ", "name"], ["P1", "A"]])")), {1, {}}},
  };
  for (const auto& c : cases) {
    const ImportResult result = import(c.file);
    EXPECT_EQ(result.count, c.expected.count) << c.file;
    EXPECT_EQ(result.errors, c.expected.errors) << c.file;
  }
}

TEST_F(CsvProducts, AWholeFileFailureEndsTheImportKeepingTheRowsBefore) {
  // Good rows to go before the bad byte, enough to show that products already saved stay saved.
  std::string many = "code,name\n";
  for (int i = 0; i < 1000; ++i) many += "P" + std::to_string(i) + ",N\n";
  const std::string workbook = xlsx("doctype.xlsx", json::parse(R"([["code","name"],["P1","A"]])"));
  // Puts a DOCTYPE into the sheet's XML, after the declaration if there is one, and packs the
  // workbook again. The entries are read into memory first, because opening the same path for
  // writing empties it.
  qv::testing::write_file(root() / "inject.py", R"(
import sys, zipfile
src = zipfile.ZipFile(sys.argv[1]).infolist()
data = {i.filename: zipfile.ZipFile(sys.argv[1]).read(i.filename) for i in src}
name = 'xl/worksheets/sheet1.xml'
doctype = b'<!DOCTYPE w [<!ENTITY a "b">]>'
head, sep, rest = data[name].partition(b'?>')
data[name] = head + sep + doctype + rest if sep else doctype + data[name]
with zipfile.ZipFile(sys.argv[1], 'w') as out:
    for i in src: out.writestr(i.filename, data[i.filename])
)");
  ASSERT_EQ(run_command("/usr/bin/python3 '" + path("inject.py") + "' '" + workbook + "'").status,
            0);
  // The long cell is one character over 131072 and has a prefix of its own, "CSV error: ". \xF1
  // before a plain "a" is not valid UTF-8. Its literal is split there, because the "a" would
  // otherwise be read as another hex digit. The damaged workbook has the signature of a zip file
  // and nothing usable after it.
  const struct {
    std::string file;
    int64_t count;
    std::string last_prefix;
  } cases[] = {
      {path("missing.csv"), 0, "File not found: " + path("missing.csv")},
      {csv("long.csv", "code,name\nP1,A\nP2," + std::string(131'073, 'x') + "\n"), 1,
       "CSV error: "},
      {csv("latin1.csv", many + "P9,Espa\xF1"
                                "a\n"),
       1000, "Error: "},
      {csv("damaged.xlsx", "PK\x03\x04 not a workbook"), 0, "Error: "},
      {workbook, 0, "Error: "},
  };
  for (const auto& c : cases) {
    const ImportResult result = import(c.file);
    EXPECT_EQ(result.count, c.count) << c.file;
    ASSERT_EQ(result.errors.size(), 1u) << c.file;
    EXPECT_EQ(result.errors.back().rfind(c.last_prefix, 0), 0u) << result.errors.back();
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM products"), 1000);  // P1 of long.csv among them
}

TEST_F(CsvProducts, ExportWritesTheCatalogueThatImportsBackUnchanged) {
  const std::string empty = path("empty.csv");
  // An empty catalogue is no failure: the file is written with the header alone.
  const WriteResult none = CSVService().export_products(empty, store());
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.message, "Exported 0 products");
  EXPECT_EQ(read_file(empty), std::string(HEADER) + "\r\n");

  // Name and notes hold a comma, quotes and a line break, so the row survives only if the CSV
  // quoting works both ways.
  store().save_product({.code = "B1",
                        .name = "Zeta, \"la\"",
                        .price = 82.644628,
                        .vat_rate = 21.0,
                        .notes = "uno\ndos",
                        .cost_price = 62.0,
                        .category = "Cat",
                        .unit = "kg",
                        .active = 0});
  store().save_product({.code = "A1",
                        .name = "Alfa",
                        .price = 10,
                        .vat_rate = 10,
                        .stock_enabled = 1,
                        .stock_quantity = 5});
  const std::string out = path("out.csv");
  const WriteResult written = CSVService().export_products(out, store());
  EXPECT_TRUE(written.ok);
  EXPECT_EQ(written.message, "Exported 2 products");
  // A1 was saved second but comes first, so the order is not that of saving. The stock cells go
  // out blank although A1 tracks 5 units, and a blank cell leaves the stored stock alone.
  // VAT-included is blank as well, so prices are read as net; otherwise 82.644628 would shrink to
  // about 68.30.
  EXPECT_EQ(read_file(out),
            std::string(HEADER) +
                "\r\n"
                "A1,Alfa,10,10,,,,,,,,,yes\r\n"
                "B1,\"Zeta, \"\"la\"\"\",82.644628,21,,,,,\"uno\ndos\",62.0,Cat,kg,no\r\n");

  // Taken after both products are saved, so any later difference comes from the import.
  const json before = store().get_all_products();
  const json moved = movements();
  const ImportResult back = import(out);
  EXPECT_EQ(back.count, 2);
  EXPECT_EQ(back.errors, std::vector<std::string>{});
  EXPECT_EQ(store().get_all_products(), before);
  EXPECT_EQ(movements(), moved);

  // A folder that does not exist gives a failed result with a message, not an exception.
  const WriteResult failed = CSVService().export_products(path("no/such/dir/x.csv"), store());
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(failed.message.empty());
}

TEST_F(CsvProducts, TheTemplatesCarryTheExampleRowsTheImportAccepts) {
  const std::string text_template = path("products.csv");
  ASSERT_TRUE(CSVService::create_products_template(text_template));
  const std::string text = read_file(text_template);
  EXPECT_EQ(text.substr(0, text.find("\r\n")), HEADER);
  EXPECT_NE(text.find(",\"Monthly service, price is VAT-included (net 50.00)\","),
            std::string::npos);

  const std::string workbook = path("products.xlsx");
  ASSERT_TRUE(CSVService::create_products_template(workbook));
  // Lists the types of the filled cells below the header, so one number or date among them would
  // show.
  qv::testing::write_file(root() / "read.py", R"(
import json, sys
import openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print(json.dumps({'title': ws.title, 'types': sorted({type(c.value).__name__ for r in ws.iter_rows(min_row=2) for c in r if c.value is not None}), 'rows': ws.max_row}))
)");
  const auto seen = run_command("/usr/bin/python3 '" + path("read.py") + "' '" + workbook + "'");
  ASSERT_EQ(seen.status, 0) << seen.output;
  // Three rows are the header and two examples, with their cells stored as text.
  EXPECT_EQ(json::parse(seen.output),
            json::parse(R"({"title":"Productos","types":["str"],"rows":3})"));

  // Both files go into the same store. The second finds the codes already there and still counts
  // 2, because updated products count like new ones.
  for (const std::string& file : {text_template, workbook}) {
    const ImportResult result = import(file);
    EXPECT_EQ(result.count, 2) << file;
    EXPECT_EQ(result.errors, std::vector<std::string>{}) << file;
    EXPECT_EQ(product("PROD002")["price"], 50.0) << file;
    EXPECT_EQ(product("PROD001")["cost_price"], 62.0) << file;
  }
}

TEST_F(CsvProducts, CreateTemplatesWritesBothCsvFilesOrNamesTheOneThatFailed) {
  // Neither folder exists yet. create_templates makes them both and returns the path as its
  // message.
  const std::filesystem::path folder = root() / "new" / "templates";
  const WriteResult made = CSVService::create_templates(folder.string());
  EXPECT_TRUE(made.ok);
  EXPECT_EQ(made.message, folder.string());
  EXPECT_EQ(read_file(folder / "customers_template.csv")
                .rfind("nif,name,address,email,phone,notes\r\n", 0),
            0u);
  EXPECT_EQ(read_file(folder / "products_template.csv").rfind(std::string(HEADER) + "\r\n", 0), 0u);

  const std::filesystem::path blocked = root() / "blocked";
  // A folder with the name of the customers file keeps that file from being written, and the
  // message has to say which path failed.
  std::filesystem::create_directories(blocked / "customers_template.csv");
  const WriteResult failed = CSVService::create_templates(blocked.string());
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.message.find((blocked / "customers_template.csv").string()), std::string::npos)
      << failed.message;

  // A plain file stands where the folder should be, so the folder cannot be made; this too is
  // returned as a failure.
  qv::testing::write_file(root() / "a_file", "x");
  EXPECT_FALSE(CSVService::create_templates((root() / "a_file").string()).ok);
}

}  // namespace
}  // namespace qv::services
