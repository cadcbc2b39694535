// The steps the sheet imports and exports share: the import loop (rows numbered from 2 under
// the header, each refused or failed row reported and skipped, a failure of the whole file
// reported last) and the CSV export.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/sheets/csv_service.h"
#include "utils/json_fwd.h"

namespace qv::services {

// Reads `path` (a workbook by its name, else CSV) with `headers` expected and hands each row
// that `check` accepts (its message is the refusal of another) to `take_row`, which answers a
// refusal or nothing once the row is saved (and counted); what it throws is that row's failure.
// `between` is asked before each row.
ImportResult import_sheet_rows(
    const std::string& path, const std::vector<std::string>& headers,
    RowCheck (*check)(const SheetRow&),
    const std::function<std::optional<std::string>(const SheetRow&)>& take_row,
    const utils::LoopStop& between);

// Writes the header and one line of `fields` per record that `read_records` answers (comma,
// CR LF, UTF-8 without byte-order mark): (true, "Exported <n> <noun>"), or (false, the text of
// the failure of the read or the write).
WriteResult export_sheet_csv(const std::string& path, const std::vector<std::string>& headers,
                             const std::function<json()>& read_records,
                             const std::function<std::vector<std::string>(const json&)>& fields,
                             const std::string& noun);

// The cell text of a stored value: "" for null, a stored text through the spreadsheet
// cell-safety rule.
std::string stored_text(const json& value);

}  // namespace qv::services
