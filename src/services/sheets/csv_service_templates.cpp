// The simple templates: a header row and example rows, as CSV text or a styled workbook.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "services/sheets/csv_service.h"
#include "services/sheets/template_style.h"
#include "utils/atomic_file.h"
#include "utils/csv.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/xlsx_writer.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.csv_service"); }

constexpr double HEADER_COLUMN_WIDTH = 24;
constexpr double HEADER_ROW_HEIGHT = 24;

// Null becomes an empty field, which keeps the later columns of a CSV row in place.
std::string cell_text(const json& value) { return value.is_null() ? "" : utils::to_str(value); }

// Builds the whole text first and writes it in one step at the end, so an exception while a row is
// converted leaves the target path untouched.
void write_csv_template(const std::string& path, const std::vector<std::string>& headers,
                        const std::vector<std::vector<json>>& rows) {
  std::string text = utils::csv_line(headers, ',', "\r\n");
  for (const std::vector<json>& row : rows) {
    std::vector<std::string> fields;
    for (const json& value : row) fields.push_back(cell_text(value));
    text += utils::csv_line(fields, ',', "\r\n");
  }
  utils::write_file_atomically(path, text, 0644);
}

// Row and column indexes start at 0 here: the header takes row 0 and the examples begin at row 1.
void write_workbook_template(const std::string& path, const std::string& title,
                             const std::vector<std::string>& headers,
                             const std::vector<std::vector<json>>& rows) {
  utils::XlsxWriter workbook(path);
  utils::XlsxWriter::Sheet sheet = workbook.add_sheet(title);
  utils::XlsxWriter::Style header_style = workbook.add_style(template_header_style());
  for (std::size_t column = 0; column < headers.size(); ++column) {
    // A worksheet has at most 16384 columns, so a column index fits in 16 bits.
    const auto at = static_cast<uint16_t>(column);
    workbook.write_text(sheet, 0, at, headers[column], header_style);
    workbook.set_column_width(sheet, at, at, HEADER_COLUMN_WIDTH);
  }
  workbook.set_row_height(sheet, 0, HEADER_ROW_HEIGHT);
  // Splitting at row 1, column 0 keeps the header in view while scrolling and fixes no column.
  workbook.freeze_panes(sheet, 1, 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t column = 0; column < rows[r].size(); ++column) {
      const json& value = rows[r][column];
      const auto row = static_cast<uint32_t>(r + 1);
      const auto at = static_cast<uint16_t>(column);
      // A JSON number becomes a numeric cell that formulas can use, and a string stays text even
      // when it looks like a number. Null writes no cell at all.
      if (value.is_number()) {
        workbook.write_number(sheet, row, at, value.get<double>());
      } else if (!value.is_null()) {
        workbook.write_text(sheet, row, at, cell_text(value));
      }
    }
  }
  // Has to come after the last cell. An exception before it leaves the function and is handled by
  // create_simple_template.
  workbook.finish();
}

}  // namespace

// The file name alone decides between workbook and CSV, and sheet_title matters only for the
// workbook. Failures don't leave this method: the cause goes to the log and the caller gets false.
bool CSVService::create_simple_template(const std::string& output_path,
                                        const std::string& sheet_title,
                                        const std::vector<std::string>& headers,
                                        const std::vector<std::vector<json>>& example_rows) {
  try {
    if (is_xlsx(output_path)) {
      write_workbook_template(output_path, sheet_title, headers, example_rows);
    } else {
      write_csv_template(output_path, headers, example_rows);
    }
    return true;
  } catch (const std::exception& e) {
    logger()->error("Template {} could not be written: {}", output_path, e.what());
    return false;
  }
}

// Stops at the first template that fails; one written before it stays in the folder. An existing
// folder is no error for create_directories.
WriteResult CSVService::create_templates(const std::string& output_dir) {
  try {
    const std::filesystem::path folder(output_dir);
    std::filesystem::create_directories(folder);
    // Both writers need the same signature, since the list holds pairs of one type: a file name
    // and a function pointer.
    for (const auto& [name, write] :
         {std::pair{"products_template.csv", &create_products_template},
          std::pair{"customers_template.csv", &create_customers_template}}) {
      const std::string path = (folder / name).string();
      // The message names only the path; the cause was logged by create_simple_template.
      if (!write(path)) return {false, "Could not write the template " + path};
    }
    return {true, output_dir};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace qv::services
