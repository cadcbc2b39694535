// Writing XLSX workbooks (libxlsxwriter): the workbook goes to a temporary file beside the
// destination and takes its name only once complete, so a failure never leaves a half-written
// workbook or destroys an older one. Numbers are written in the "C" locale whatever the
// program's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace qv::utils {

class XlsxWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct XlsxCellStyle {
  std::optional<uint32_t> fill_rgb;  // a solid fill, 0xRRGGBB
  std::optional<uint32_t> font_rgb;
  bool bold = false;
  bool center = false;   // horizontally
  bool vcenter = false;  // vertically
  bool wrap = false;
  std::optional<std::string> num_format;  // "@" for text, "0.00", ...
  bool italic = false;
  std::optional<double> font_size;            // points
  std::optional<int> rotation;                // degrees, -90 to 90
  bool right = false;                         // horizontally
  std::optional<uint32_t> bottom_border_rgb;  // a thin line under the cell
};

// A data validation of cells: blanks allowed, the error alert on, the input prompt off.
struct XlsxValidation {
  enum class Kind { list, decimal_greater, decimal_at_least };
  Kind kind = Kind::list;
  // A list: its options inline (at most 255 characters joined), or else a range such as
  // "Sheet!$A$2:$A$9".
  std::vector<std::string> options;
  std::string source_range;
  double bound = 0.0;  // a decimal: the number it must exceed or reach
  std::string error_title;
  std::string error_message;
  std::string prompt_title;
  std::string prompt_message;
};

class XlsxWriter {
 public:
  // A sheet of the workbook, from add_sheet; valid while the writer is.
  using Sheet = lxw_worksheet*;
  using Style = lxw_format*;

  // Throws XlsxWriteError when the temporary file cannot be made.
  explicit XlsxWriter(std::filesystem::path path);
  // An unfinished workbook leaves nothing behind.
  ~XlsxWriter();
  XlsxWriter(const XlsxWriter&) = delete;
  XlsxWriter& operator=(const XlsxWriter&) = delete;

  // Throws XlsxWriteError for a title the format refuses (too long, or holding []:*?/\).
  Sheet add_sheet(const std::string& title);
  Style add_style(const XlsxCellStyle& style);

  // Rows and columns count from 0; `style` may be null. Text is always a string cell, never a
  // formula, whatever it begins with ("=", "+", "-", "@"): the one policy of every workbook the
  // program writes for text from data.
  void write_text(Sheet sheet, uint32_t row, uint16_t column, const std::string& text,
                  Style style = nullptr);
  // A formula of our own making (never text from data), with the value it computes stored
  // beside it for readers that do not calculate.
  void write_formula(Sheet sheet, uint32_t row, uint16_t column, const std::string& formula,
                     double value, Style style = nullptr);
  void write_number(Sheet sheet, uint32_t row, uint16_t column, double number,
                    Style style = nullptr);
  // One merged cell over the range, holding `text` as a string cell at its first cell; `style`
  // on all of them.
  void merge_range(Sheet sheet, uint32_t first_row, uint16_t first_column, uint32_t last_row,
                   uint16_t last_column, const std::string& text, Style style = nullptr);
  void set_column_width(Sheet sheet, uint16_t first, uint16_t last, double width);
  void set_row_height(Sheet sheet, uint32_t row, double height);
  // Rows above `row` and columns left of `column` stay in view.
  void freeze_panes(Sheet sheet, uint32_t row, uint16_t column);
  void set_autofilter(Sheet sheet, uint32_t first_row, uint16_t first_column, uint32_t last_row,
                      uint16_t last_column);
  // Hidden the ordinary way, which the user can undo.
  void hide_sheet(Sheet sheet);
  // Throws XlsxWriteError when the format refuses it (an inline list too long, for one).
  void add_validation(Sheet sheet, uint32_t first_row, uint32_t last_row, uint16_t column,
                      const XlsxValidation& validation);

  // Writes the workbook and renames it to the destination. Throws XlsxWriteError, leaving what
  // stood at the destination.
  void finish();

 private:
  std::filesystem::path path_;
  std::filesystem::path temp_;
  lxw_workbook* workbook_ = nullptr;
};

}  // namespace qv::utils
