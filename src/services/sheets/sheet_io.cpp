// The steps the sheet imports and exports share.
#include "services/sheets/sheet_io.h"

#include <nlohmann/json.hpp>

#include "utils/atomic_file.h"
#include "utils/csv.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.csv_service"); }

std::string row_message(int64_t number, const std::string& reason) {
  return "Row " + std::to_string(number) + ": " + reason;
}

}  // namespace

// Two levels of handling: the inner try confines a failure to its row and the loop goes on, the
// outer one ends the import when the file itself cannot be read further. Rows already saved stay
// saved in both cases.
ImportResult import_sheet_rows(
    const std::string& path, const std::vector<std::string>& headers,
    RowCheck (*check)(const SheetRow&),
    const std::function<std::optional<std::string>(const SheetRow&)>& take_row,
    const utils::LoopStop& between) {
  ImportResult result;
  std::optional<std::string> file_failure;
  try {
    std::unique_ptr<SheetRows> rows = CSVService::is_xlsx(path)
                                          ? CSVService::iter_xlsx_rows(path, headers)
                                          : CSVService::iter_csv_rows(path, headers);
    int64_t number = 1;
    while (std::optional<SheetRow> row = rows->next()) {
      // number - 1 is the count of rows already handled, accepted or not, so it is 0 before the
      // first. The row just read is dropped when the import stops here.
      if (between.ends_after(number - 1)) {
        result.stopped = true;
        break;
      }
      ++number;
      try {
        // The check comes first and take_row sees only valid rows, so callbacks may rely on what
        // it verified. It sits inside the try, so an exception from the check also costs just this
        // row.
        const RowCheck checked = check(*row);
        if (!checked.valid) {
          result.errors.push_back(row_message(number, checked.message));
        } else if (std::optional<std::string> refusal = take_row(*row)) {
          result.errors.push_back(row_message(number, *refusal));
        } else {
          ++result.count;
        }
      } catch (const std::exception& e) {
        result.errors.push_back(row_message(number, e.what()));
      }
    }
  } catch (const SheetFileNotFound&) {
    // Kept aside so that the message can be logged with the row count and added after the row
    // errors.
    file_failure = "File not found: " + path;
  } catch (const utils::CsvError& e) {
    file_failure = std::string("CSV error: ") + e.what();
  } catch (const std::exception& e) {
    file_failure = std::string("Error: ") + e.what();
  }
  if (file_failure) {
    // The count is of rows taken, not rows read: with three rows saved and two refused the log
    // says 3.
    logger()->warn("Import of {} stopped after {} rows: {}", path, result.count, *file_failure);
    result.errors.push_back(std::move(*file_failure));
  }
  return result;
}

WriteResult export_sheet_csv(const std::string& path, const std::vector<std::string>& headers,
                             const std::function<json()>& read_records,
                             const std::function<std::vector<std::string>(const json&)>& fields,
                             const std::string& noun) {
  try {
    // Reading and formatting finish before the file is written, so a failure in either leaves an
    // existing export as it was. With no records the file holds just the header.
    const json records = read_records();
    std::string text = utils::csv_line(headers, ',', "\r\n");
    for (const json& record : records) text += utils::csv_line(fields(record), ',', "\r\n");
    utils::write_file_atomically(path, text, 0644);
    return {true, "Exported " + std::to_string(records.size()) + " " + noun};
  } catch (const std::exception& e) {
    logger()->error("Export to {} failed: {}", path, e.what());
    return {false, e.what()};
  }
}

std::string stored_text(const json& value) {
  // Only text can carry something a spreadsheet would run as a formula, so numbers and booleans
  // skip the rule.
  if (value.is_string()) return utils::spreadsheet_safe(value.get_ref<const std::string&>());
  return value.is_null() ? "" : utils::to_str(value);
}

}  // namespace qv::services
