#include <gtest/gtest.h>

#include <clocale>
#include <nlohmann/json.hpp>

#include "services/sheets/csv_service.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

using json = nlohmann::json;
using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

// The sheet, header look and cells of a workbook as the common Python library reads them.
constexpr const char* PYTHON_TEMPLATE_CHECK = R"(
import json, sys
import openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb.active
heads = [c for c in ws[1]]
print(json.dumps({
  'sheets': wb.sheetnames,
  'fills': sorted({c.fill.fgColor.rgb for c in heads}),
  'fonts': sorted({(c.font.b, c.font.color.rgb) for c in heads}),
  'align': sorted({(c.alignment.horizontal, c.alignment.vertical, c.alignment.wrap_text) for c in heads}),
  'widths': [ws.column_dimensions[c.column_letter].width for c in heads],
  'height': ws.row_dimensions[1].height,
  'freeze': ws.freeze_panes,
  'rows': [[c.value for c in row] for row in ws.iter_rows()],
}))
)";

class CsvTemplatesTest : public qv::testing::IsolatedTest {};

TEST_F(CsvTemplatesTest, CsvTemplateIsCommaSeparatedWithCrLf) {
  const std::string path = (root() / "t.csv").string();
  ASSERT_TRUE(CSVService::create_simple_template(
      path, "Productos", {"code", "name", "notes"},
      {{"P1", "Widget", "Monthly service, price is VAT-included (net 50.00)"},
       {"P2", nullptr, "say \"hi\""}}));
  EXPECT_EQ(read_file(path),
            "code,name,notes\r\n"
            "P1,Widget,\"Monthly service, price is VAT-included (net 50.00)\"\r\n"
            "P2,,\"say \"\"hi\"\"\"\r\n");
  const std::string bare = (root() / "bare.txt").string();
  ASSERT_TRUE(CSVService::create_simple_template(bare, "X", {"a", "b"}, {}));
  EXPECT_EQ(read_file(bare), "a,b\r\n");
}

TEST_F(CsvTemplatesTest, WorkbookTemplateHasTheStyledFrozenHeader) {
  // A locale with a decimal comma must not reach the numbers written.
  const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  const std::string path = (root() / "T.XLSX").string();
  const bool written =
      CSVService::create_simple_template(path, "Productos", {"code", "name", "price"},
                                         {{"P1", "Widget", "100.00"}, {"P2", "Año", 1.5}});
  if (previous != nullptr) std::setlocale(LC_NUMERIC, "C");
  ASSERT_TRUE(written);
  write_file(root() / "check.py", PYTHON_TEMPLATE_CHECK);
  const auto result =
      run_command("/usr/bin/python3 '" + (root() / "check.py").string() + "' '" + path + "'");
  ASSERT_EQ(result.status, 0) << result.output;
  const json seen = json::parse(result.output);
  EXPECT_EQ(seen["sheets"], json({"Productos"}));
  EXPECT_EQ(seen["fills"], json({"FF1F4E78"}));
  EXPECT_EQ(seen["fonts"], json::parse(R"([[true, "FFFFFFFF"]])"));
  EXPECT_EQ(seen["align"], json::parse(R"([["center", "center", true]])"));
  // 24 characters as the spreadsheet shows them; the file stores them with the cell padding.
  ASSERT_EQ(seen["widths"].size(), 3u);
  for (const json& width : seen["widths"]) EXPECT_NEAR(width.get<double>(), 24.0, 0.72);
  EXPECT_EQ(seen["height"], 24.0);
  EXPECT_EQ(seen["freeze"], "A2");
  EXPECT_EQ(seen["rows"],
            json::parse(R"([["code","name","price"],["P1","Widget","100.00"],["P2","Año",1.5]])"));

  auto rows = CSVService::iter_xlsx_rows(path, {"code", "price"});
  std::optional<SheetRow> first = rows->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get("price"), "100.00");
  EXPECT_EQ(rows->next()->get("price"), "1.5");
  EXPECT_FALSE(rows->next());
}

TEST_F(CsvTemplatesTest, FailuresAnswerFalse) {
  EXPECT_FALSE(
      CSVService::create_simple_template((root() / "no/such/t.csv").string(), "X", {"a"}, {}));
  EXPECT_FALSE(
      CSVService::create_simple_template((root() / "no/such/t.xlsx").string(), "X", {"a"}, {}));
  EXPECT_FALSE(
      CSVService::create_simple_template((root() / "bad.xlsx").string(), "a[b]", {"a"}, {}));
  EXPECT_FALSE(std::filesystem::exists(root() / "bad.xlsx"));
}

}  // namespace
}  // namespace qv::services
