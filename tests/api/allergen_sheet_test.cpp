/*
 * Exports the allergen chart of the saved products to an Excel workbook and checks both the
 * bridge's answer and the cells of the file itself. Products and language are set through bridge
 * calls, then the workbook is read back by a small Python script using openpyxl. One test passes
 * the path as an argument, the other goes through the save dialog and covers the refusals. The two
 * ways follow different rules about which folders are accepted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/master_data_fixture.h"
#include "config/app_data.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

class AllergenSheet : public MasterData {
 protected:
  // The product rows of the chart as openpyxl reads them: code and the milk column.
  json chart_rows(const std::string& path) {
    // Reading starts at row 3 and takes columns 1 and 10, so a change in the chart's layout has to
    // be followed here. Empty cells arrive as null.
    qv::testing::write_file(root() / "rows.py", R"(
import json, sys
import openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
print(json.dumps([[ws.cell(r, 1).value, ws.cell(r, 10).value] for r in range(3, ws.max_row + 1)],
                 ensure_ascii=False))
)");
    const auto result = qv::testing::run_command(
        "/usr/bin/python3 '" + (root() / "rows.py").string() + "' '" + path + "'");
    // The status is checked before the output is parsed, so a failing script is reported with its
    // output even when the parse then throws.
    EXPECT_EQ(result.status, 0) << result.output;
    return json::parse(result.output);
  }
};

TEST_F(AllergenSheet, TheActiveProductsGoToTheChartInTheSessionLanguage) {
  // One product contains milk, one is inactive and one may have traces of it. The inactive one is
  // left out, hence the count of 2 below.
  for (const json& product : {json{{"code", "L1"}, {"name", "Leche"}, {"allergens", "milk"}},
                              json{{"code", "X1"}, {"name", "Viejo"}, {"active", false}},
                              json{{"code", "P1"}, {"name", "Pan"}, {"traces", "milk"}}}) {
    ASSERT_EQ(call("save_product", {product})["ok"], true);
  }
  ASSERT_EQ(call("set_language", {"en"})["ok"], true);
  const std::filesystem::path reports = config::get_data_subdir("reports");
  const std::string path = (reports / "chart.xlsx").string();
  EXPECT_EQ(call("export_allergen_sheet", {path}),
            (json{{"ok", true}, {"path", path}, {"count", 2}}));
  // C marks the allergen as contained and T as a trace. The row of nulls is the blank line between
  // the products and the legend.
  EXPECT_EQ(chart_rows(path), json::parse(R"([["Code", "Milk"], ["L1", "C"], ["P1", "T"],
    [null, null], ["C = contains · T = may contain (traces). Regulation (EU) 1169/2011, Annex II.",
    null]])"));
}

TEST_F(AllergenSheet, TheDialogNamesTheFileAndAFailedWriteSaysSo) {
  const std::filesystem::path reports = config::get_data_subdir("reports");
  EXPECT_EQ(call("export_allergen_sheet"), (json{{"ok", false}, {"cancelled", true}}));
  const std::string chosen = (root() / "picked.xlsx").string();
  // A file picked in the dialog may lie outside the reports folder, while a path in that same root
  // is refused below when it comes as an argument. Without products a chart is still written, with
  // count 0.
  window->dialog_answer = chosen;
  EXPECT_EQ(call("export_allergen_sheet"), (json{{"ok", true}, {"path", chosen}, {"count", 0}}));
  EXPECT_TRUE(window->dialog_name.starts_with("alergenos_")) << window->dialog_name;
  EXPECT_TRUE(window->dialog_name.ends_with(".xlsx")) << window->dialog_name;
  ASSERT_EQ(window->dialog_filters.size(), 1u);
  EXPECT_EQ(window->dialog_filters[0].label, "Excel (*.xlsx)");
  // The path is inside the reports folder, so it passes the folder check and fails only at the
  // write, because the folder named no does not exist.
  EXPECT_EQ(call("export_allergen_sheet", {(reports / "no" / "chart.xlsx").string()}),
            (json{{"ok", false}, {"reason", "write_failed"}}));
  EXPECT_EQ(reason(call("export_allergen_sheet", {(root() / "out.xlsx").string()})), "not_allowed");
}

}  // namespace
}  // namespace qv::api
