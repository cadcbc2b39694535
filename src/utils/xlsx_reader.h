// Reading the active sheet of an XLSX workbook row by row in bounded memory, each cell as the
// text a spreadsheet user sees checked by the common read-only, values-only reader: formulas
// by their stored results, numbers in their shortest form, dates as "YYYY-MM-DD HH:MM:SS",
// truth values as "True" / "False". Every part of the workbook is read from the archive within
// a bound and refused when it declares a DOCTYPE or an ENTITY; nothing is fetched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::utils {

// A workbook that cannot be read: not an XLSX archive, a part missing, damaged or refused.
class XlsxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a cell's text alone does not tell.
enum class XlsxCellNote {
  none,
  percent,                // a number shown as a percentage: 0.21 shows as 21 %
  formula_without_value,  // a formula the file stores no result for: its text is ""
};

class XlsxRowReader {
 public:
  // The largest part (workbook, styles, shared strings, sheet) read.
  static constexpr uint64_t MAX_PART_BYTES = 256ull * 1024 * 1024;
  // A workbook whose archive lists more entries is refused unread.
  static constexpr uint64_t MAX_ENTRIES = 10'000;

  // Opens the workbook and reads its workbook, styles and shared-string parts; throws
  // XlsxError.
  explicit XlsxRowReader(const std::filesystem::path& path);
  ~XlsxRowReader();
  XlsxRowReader(const XlsxRowReader&) = delete;
  XlsxRowReader& operator=(const XlsxRowReader&) = delete;

  // The next row of the sheet from row 1 on, one text per column ("" for an empty cell), rows
  // missing from the file as empty rows; none after the last. Throws XlsxError.
  std::optional<std::vector<std::string>> next();
  // The notes of the cells of the row next() answered last, by column; the list ends at its
  // last noted cell.
  const std::vector<XlsxCellNote>& notes() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::utils
