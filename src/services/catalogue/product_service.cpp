/*
 * Builds a one-sheet XLSX chart of allergens from product records. allergen_marks reduces a record
 * to one mark per entry of config::CODES, and write_allergen_sheet sorts the records and lays the
 * marks out beside code, name and category. A single index from config::label_column picks both
 * the texts in SHEET_LABELS and the allergen names, so the two tables must keep the same language
 * order. Styles are registered before the cells that use them and finish() comes last; an
 * exception on the way is logged and becomes false.
 */
#include "services/catalogue/product_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>
#include <tuple>

#include "config/allergens.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"
#include "utils/xlsx_writer.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.product_service"); }

struct SheetLabels {
  std::string_view title;
  std::string_view code_h;
  std::string_view name_h;
  std::string_view category_h;
  std::string_view legend;
};

// In config::ALLERGEN_LANGUAGES order, so config::label_column picks the texts too.
constexpr std::array<SheetLabels, 7> SHEET_LABELS = {{
    {"Ficha de alérgenos", "Código", "Producto", "Categoría",
     "C = contiene · T = puede contener (trazas). Reglamento (UE) 1169/2011, anexo II."},
    {"Allergen chart", "Code", "Product", "Category",
     "C = contains · T = may contain (traces). Regulation (EU) 1169/2011, Annex II."},
    {"Fitxa d'al·lèrgens", "Codi", "Producte", "Categoria",
     "C = conté · T = pot contenir (traces). Reglament (UE) 1169/2011, annex II."},
    {"Tableau des allergènes", "Code", "Produit", "Catégorie",
     "C = contient · T = peut contenir (traces). Règlement (UE) 1169/2011, annexe II."},
    {"Allergenübersicht", "Art.-Nr.", "Produkt", "Kategorie",
     "C = enthält · T = kann Spuren enthalten. Verordnung (EU) 1169/2011, Anhang II."},
    {"Tabella degli allergeni", "Codice", "Prodotto", "Categoria",
     "C = contiene · T = può contenere (tracce). Regolamento (UE) 1169/2011, allegato II."},
    {"Ficha de alergénios", "Código", "Produto", "Categoria",
     "C = contém · T = pode conter (vestígios). Regulamento (UE) 1169/2011, anexo II."},
}};

constexpr std::size_t SHEET_NAME_MAX = 31;
constexpr uint16_t FIRST_MARK_COLUMN = 3;
// Row 0 takes the title and the date and row 1 stays empty, so products start at row 3.
constexpr uint32_t HEADER_ROW = 2;

// A field of a record as text; missing, null and empty give "".
std::string field_text(const json& product, const char* key) {
  // value() throws on a record that is no object, so callers must check that first, as
  // write_allergen_sheet does in its row loop.
  const json value = product.value(key, json());
  return utils::truthy(value) ? utils::to_str(value) : "";
}

}  // namespace

std::vector<std::string> allergen_marks(const json& product) {
  const std::vector<std::string> contains = config::split_codes(product.value("allergens", json()));
  const std::vector<std::string> traces = config::split_codes(product.value("traces", json()));
  auto has = [](const std::vector<std::string>& codes, std::string_view code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  };
  std::vector<std::string> marks;
  // Walking config::CODES rather than the record's own codes fixes the length and order of the
  // result and leaves unknown codes out. A code listed in both fields gets "C", since `contains`
  // is asked first.
  for (std::string_view code : config::CODES) {
    marks.emplace_back(has(contains, code) ? "C" : has(traces, code) ? "T" : "");
  }
  return marks;
}

bool write_allergen_sheet(const std::filesystem::path& path, const json& products,
                          const std::string& language) {
  try {
    // Checked before the writer exists, so a payload that is no list fails without opening a
    // workbook.
    if (!products.is_array()) throw std::invalid_argument("the products must be a list");
    const std::size_t column = config::label_column(language);
    const SheetLabels& texts = SHEET_LABELS[column];
    utils::XlsxWriter book(path);
    const utils::XlsxWriter::Sheet sheet =
        book.add_sheet(utils::first_chars(texts.title, SHEET_NAME_MAX));
    const auto title = book.add_style({.bold = true, .font_size = 14});
    const auto header = book.add_style({.bold = true});
    const auto allergen_header = book.add_style({.bold = true, .center = true, .rotation = 90});
    const auto mark = book.add_style({.center = true, .vcenter = true});
    const auto contains =
        book.add_style({.fill_rgb = 0xFFC7CE, .bold = true, .center = true, .vcenter = true});
    const auto traces =
        book.add_style({.fill_rgb = 0xFFEB9C, .bold = true, .center = true, .vcenter = true});
    const auto legend = book.add_style({.italic = true});

    const utils::DateTime today = utils::now_local();
    book.write_text(sheet, 0, 0, std::string(texts.title), title);
    book.write_text(sheet, 0, 2,
                    fmt::format("{:02d}/{:02d}/{:04d}", today.day, today.month, today.year));

    const std::string headings[] = {std::string(texts.code_h), std::string(texts.name_h),
                                    std::string(texts.category_h)};
    for (uint16_t i = 0; i < 3; ++i) book.write_text(sheet, HEADER_ROW, i, headings[i], header);
    // Headings follow config::ALLERGENS while the marks below follow config::CODES, so both must
    // list the allergens in the same order or marks land under the wrong name.
    for (std::size_t i = 0; i < config::ALLERGENS.size(); ++i) {
      book.write_text(sheet, HEADER_ROW, static_cast<uint16_t>(FIRST_MARK_COLUMN + i),
                      std::string(config::ALLERGENS[i].labels[column]), allergen_header);
    }
    book.set_row_height(sheet, HEADER_ROW, 110);

    // The sort keys are computed once per product, and `product` points into `products`, which
    // must outlive the rows; nothing is copied from the record but its keys.
    struct Row {
      std::string category_key;
      std::string name_key;
      const json* product;
    };
    std::vector<Row> rows;
    for (const json& product : products) {
      // One entry that is no object fails the whole export; it is not skipped.
      if (!product.is_object()) throw std::invalid_argument("a product must be an object");
      rows.push_back({utils::lower(field_text(product, "category")),
                      utils::lower(field_text(product, "name")), &product});
    }
    // UTF-8 bytes compare in code-point order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      // Category decides first, name only within a category: bebidas/zumo comes before
      // postres/arroz. Equal pairs keep their input order, and a blank category sorts to the top.
      return std::tie(a.category_key, a.name_key) < std::tie(b.category_key, b.name_key);
    });
    uint32_t at = HEADER_ROW + 1;
    for (const Row& row : rows) {
      const json& product = *row.product;
      book.write_text(sheet, at, 0, field_text(product, "code"));
      book.write_text(sheet, at, 1, field_text(product, "name"));
      book.write_text(sheet, at, 2, field_text(product, "category"));
      const std::vector<std::string> marks = allergen_marks(product);
      for (std::size_t i = 0; i < marks.size(); ++i) {
        const auto style = marks[i] == "C" ? contains : marks[i] == "T" ? traces : mark;
        book.write_text(sheet, at, static_cast<uint16_t>(FIRST_MARK_COLUMN + i), marks[i], style);
      }
      ++at;
    }
    // `at` is already one past the last product, so + 1 leaves a blank row: two products fill rows
    // 3 and 4 and the legend goes to row 6.
    book.write_text(sheet, at + 1, 0, std::string(texts.legend), legend);

    book.set_column_width(sheet, 0, 0, 14);
    book.set_column_width(sheet, 1, 1, 36);
    book.set_column_width(sheet, 2, 2, 18);
    for (std::size_t i = 0; i < config::ALLERGENS.size(); ++i) {
      const auto mark_column = static_cast<uint16_t>(FIRST_MARK_COLUMN + i);
      book.set_column_width(sheet, mark_column, mark_column, 5);
    }
    // Keeps the rows down to the headings and the three product columns in view while scrolling.
    book.freeze_panes(sheet, HEADER_ROW + 1, FIRST_MARK_COLUMN);
    book.finish();
    return true;
  } catch (const std::exception& e) {
    logger()->error("allergen sheet export failed: {}", e.what());
    return false;
  }
}

}  // namespace qv::services
