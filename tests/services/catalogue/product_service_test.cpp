/*
 * Checks how a product's allergens turn into marks and how the marks end up in an xlsx chart. The
 * marks are tested directly on product json. The charts are written to a temporary folder and read
 * back by a Python script with openpyxl, which reports texts, types and formatting as json for the
 * tests to compare. Failed writes are covered too: they must answer false and leave an earlier
 * chart as it was.
 */
#include "services/catalogue/product_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/test_env.h"
#include "utils/clock.h"

namespace qv::services {
namespace {

using qv::testing::read_file;
using qv::testing::run_command;
using qv::testing::write_file;

// The result has 14 positions in a fixed order, with gluten first, eggs third, milk seventh and
// molluscs last. Both fields may be comma-separated text or an array; an unknown name such as
// "kiwi" or a plain number adds no mark.
TEST(AllergenMarks, ContainsWinsOverTraces) {
  const struct {
    json product;
    std::string marks;  // one letter per allergen, "." for none
  } cases[] = {
      {{{"allergens", "milk"}, {"traces", "milk"}}, "......C......."},
      {{{"allergens", "gluten,molluscs"}, {"traces", json::array({"eggs", "Gluten"})}},
       "C.T..........C"},
      {{{"allergens", "kiwi"}, {"traces", 3}}, ".............."},
      {json::object(), ".............."},
  };
  for (const auto& c : cases) {
    std::string seen;
    for (const std::string& mark : allergen_marks(c.product)) seen += mark.empty() ? "." : mark;
    EXPECT_EQ(seen, c.marks) << c.product.dump();
  }
}

// What openpyxl reads of the chart: texts and their types, styles, sizes and panes.
constexpr const char* PYTHON_SHEET_CHECK = R"(
import json, sys
import openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).active
def style(c):
    return [c.font.b, c.font.i, c.font.sz, c.fill.fill_type, c.fill.fgColor.rgb if c.fill.fill_type else None,
            c.alignment.horizontal, c.alignment.vertical, c.alignment.text_rotation]
print(json.dumps({
  'title': ws.title,
  'rows': [[c.value for c in row] for row in ws.iter_rows(max_col=17)],
  'types': sorted({c.data_type for row in ws.iter_rows() for c in row if c.value is not None}),
  'max_row': ws.max_row,
  'styles': {c: style(ws[c]) for c in sys.argv[2].split(',')},
  'widths': [ws.column_dimensions[k].width for k in ('A', 'B', 'C', 'D', 'Q')],
  'height': ws.row_dimensions[3].height,
  'freeze': ws.freeze_panes,
}, ensure_ascii=False))
)";

// Reads charts back with openpyxl, a separate implementation, so an error in the written file
// isn't hidden by the code that wrote it. The machine needs /usr/bin/python3 with that module.
class AllergenSheetTest : public qv::testing::IsolatedTest {
 protected:
  // The cells are a comma-separated list whose styles are wanted; texts and sizes come back
  // whatever is asked. If the script fails, its output is shown by the status check and then fails
  // to parse as json.
  json read_back(const std::filesystem::path& path, const std::string& cells = "A1") {
    write_file(root() / "check.py", PYTHON_SHEET_CHECK);
    const auto result = run_command("/usr/bin/python3 '" + (root() / "check.py").string() + "' '" +
                                    path.string() + "' " + cells);
    EXPECT_EQ(result.status, 0) << result.output;
    return json::parse(result.output);
  }
  static std::vector<std::string> column(const json& seen, std::size_t index) {
    std::vector<std::string> values;
    for (const json& row : seen["rows"]) {
      // Reading as a string throws on a number, so this also requires codes to be stored as text.
      values.push_back(row[index].is_null() ? "" : row[index].get<std::string>());
    }
    return values;
  }
};

TEST_F(AllergenSheetTest, ProductsSortByCategoryAndNameWithTheirMarks) {
  // 2026-03-05 12:00 UTC is the same day in any local zone.
  utils::ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} +
                               std::chrono::hours(12));
  // Products without a category, missing or null, come first, here Sal and then Zumo by name;
  // Aceites and the two bakery products follow. The code 7 and the text "=1+1" are there to show
  // that neither becomes a number or a formula.
  const json products = json::array({
      {{"code", "B2"}, {"name", "pan blanco"}, {"category", "bakery"}, {"allergens", "gluten"}},
      {{"code", "=1+1"}, {"name", "=1+1"}, {"category", "Aceites"}, {"traces", "sesame"}},
      {{"code", "B1"},
       {"name", "Bollo"},
       {"category", "Bakery"},
       {"allergens", "milk,eggs"},
       {"traces", "milk,nuts"}},
      {{"code", "S1"}, {"name", "Sal"}},
      {{"code", 7}, {"name", "Zumo"}, {"category", nullptr}, {"allergens", "kiwi"}},
  });
  const auto path = root() / "alergenos.xlsx";
  ASSERT_TRUE(write_allergen_sheet(path, products));
  // Row 6 holds the sesame trace of =1+1, row 7 the product with milk in both fields.
  const json seen = read_back(path, "A1,C3,D3,Q3,D4,N6,I7,J7,K7,A10");
  // Indexes into "rows" start at 0 while cell names start at 1, so rows[6][9] is cell J7. Three
  // columns precede the allergens, which puts milk, the seventh, at index 3 + 6 = 9.
  EXPECT_EQ(seen["title"], "Ficha de alérgenos");
  EXPECT_EQ(seen["rows"][0][0], "Ficha de alérgenos");
  EXPECT_EQ(seen["rows"][0][2], "05/03/2026");
  EXPECT_EQ(seen["rows"][2][0], "Código");
  EXPECT_EQ(seen["rows"][2][3], "Gluten");
  EXPECT_EQ(seen["rows"][2][16], "Moluscos");
  EXPECT_EQ(column(seen, 0),
            (std::vector<std::string>{"Ficha de alérgenos", "", "Código", "S1", "7", "=1+1", "B1",
                                      "B2", "",
                                      "C = contiene · T = puede contener (trazas). Reglamento "
                                      "(UE) 1169/2011, anexo II."}));
  EXPECT_EQ(seen["rows"][5][1], "=1+1");
  EXPECT_EQ(seen["rows"][6][9], "C");   // milk
  EXPECT_EQ(seen["rows"][6][10], "T");  // nuts
  EXPECT_EQ(seen["rows"][6][5], "C");   // eggs
  // Three heading rows, five products, an empty row and the legend make 10.
  EXPECT_EQ(seen["max_row"], 10);
  // openpyxl reports "n" for a number and "f" for a formula, so a lone "s" means that every filled
  // cell is text.
  EXPECT_EQ(seen["types"], json({"s"}));  // no number, no formula

  const json& styles = seen["styles"];
  // The values are bold, italic, font size, fill type, fill colour, horizontal and vertical
  // alignment and text rotation, in the order the script's style function returns them.
  EXPECT_EQ(styles["A1"], json::parse(R"([true, false, 14, null, null, null, null, 0])"));
  EXPECT_EQ(styles["C3"], json::parse(R"([true, false, 11, null, null, null, null, 0])"));
  EXPECT_EQ(styles["D3"], json::parse(R"([true, false, 11, null, null, "center", null, 90])"));
  EXPECT_EQ(styles["Q3"], styles["D3"]);
  EXPECT_EQ(styles["D4"], json::parse(R"([false, false, 11, null, null, "center", "center", 0])"));
  // A trace has a yellow fill and a contained allergen a red one, both in bold. An unmarked cell
  // such as D4 is centred but has neither.
  EXPECT_EQ(styles["N6"],
            json::parse(R"([true, false, 11, "solid", "FFFFEB9C", "center", "center", 0])"));
  EXPECT_EQ(styles["J7"],
            json::parse(R"([true, false, 11, "solid", "FFFFC7CE", "center", "center", 0])"));
  EXPECT_EQ(styles["K7"], styles["N6"]);
  EXPECT_EQ(styles["I7"], styles["D4"]);
  EXPECT_EQ(styles["A10"], json::parse(R"([false, true, 11, null, null, null, null, 0])"));
  // Widths as the file stores them: 14, 36, 18 and 5 characters with the cell padding.
  EXPECT_EQ(seen["widths"], json::parse("[14.7109375, 36.7109375, 18.7109375, 5.7109375, "
                                        "5.7109375]"));
  EXPECT_EQ(seen["height"], 110);
  // Freezing at D4 keeps the three rows above it and the three columns to its left in view while
  // scrolling.
  EXPECT_EQ(seen["freeze"], "D4");
}

TEST_F(AllergenSheetTest, TheLanguagePicksTextsAndTheLegendFollowsTheProducts) {
  // There are no Dutch texts, so "nl" falls back to English.
  const struct {
    const char* language;
    const char* title;
    const char* code_heading;
    const char* milk;
  } cases[] = {
      {"de", "Allergenübersicht", "Art.-Nr.", "Milch"},
      {"nl", "Allergen chart", "Code", "Milk"},
      {"ca", "Fitxa d'al·lèrgens", "Codi", "Llet"},
  };
  for (const auto& c : cases) {
    const auto path = root() / (std::string(c.language) + ".xlsx");
    ASSERT_TRUE(write_allergen_sheet(path, json::array(), c.language)) << c.language;
    // The legend stands two rows below the last product or, without products, below the headings:
    // 3 + 2 = 5.
    const json seen = read_back(path, "A5");
    EXPECT_EQ(seen["title"], c.title);
    EXPECT_EQ(seen["rows"][2][0], c.code_heading);
    EXPECT_EQ(seen["rows"][2][9], c.milk);
    // No products: row 4 empty, the legend in row 5, in italic.
    EXPECT_EQ(seen["max_row"], 5) << c.language;
    EXPECT_TRUE(seen["rows"][3][0].is_null());
    EXPECT_EQ(seen["styles"]["A5"][1], true);
  }
}

TEST_F(AllergenSheetTest, AFailedWriteAnswersFalseAndKeepsTheEarlierFile) {
  const auto path = root() / "alergenos.xlsx";
  write_file(path, "earlier chart");
  // An array with an entry that isn't an object and a payload that isn't an array are both
  // answered with false, not with an exception.
  EXPECT_FALSE(write_allergen_sheet(path, json::array({"not a product"})));
  EXPECT_FALSE(write_allergen_sheet(path, json::object()));
  EXPECT_EQ(read_file(path), "earlier chart");
  // A missing folder makes the write fail; it isn't created.
  EXPECT_FALSE(write_allergen_sheet(root() / "missing" / "a.xlsx", json::array()));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root())) {
    left.push_back(entry.path().filename().string());
  }
  // The leading dot sets a hidden working file apart from alergenos.xlsx itself, which must stay.
  // None may remain after the failed writes.
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& name) { return name.starts_with(".alergenos"); }),
            0);
}

}  // namespace
}  // namespace qv::services
