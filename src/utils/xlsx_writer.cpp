/*
 * Builds a workbook through libxlsxwriter under a temporary name and moves it to its destination
 * as the last step. The constructor reserves the name and opens the workbook; sheets and styles
 * are then handed out as pointers the workbook owns, and the cell and layout calls pass them back
 * to the library. Library errors become exceptions through one helper. Closing the workbook frees
 * it, so sheets and styles must not be used after finish(), which is called once. The destructor
 * clears up according to which of the two members, workbook and temporary name, is still set.
 */
#include "utils/xlsx_writer.h"

#include <locale.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "utils/atomic_file.h"

namespace qv::utils {
namespace {

// The "C" locale for this thread while it lives: libxlsxwriter prints doubles with snprintf.
class ScopedCLocale {
 public:
  // Switches only the calling thread, so other threads keep their decimal separator; under a comma
  // locale 1.5 would print as "1,5", which is not a number in the sheet's XML. If newlocale fails,
  // the thread keeps the locale it had.
  ScopedCLocale()
      : c_(newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr))),
        previous_(c_ != static_cast<locale_t>(nullptr) ? uselocale(c_) : nullptr) {}
  ~ScopedCLocale() {
    if (c_ != static_cast<locale_t>(nullptr)) {
      // The thread must leave the locale before it is freed.
      uselocale(previous_);
      freelocale(c_);
    }
  }
  ScopedCLocale(const ScopedCLocale&) = delete;
  ScopedCLocale& operator=(const ScopedCLocale&) = delete;

 private:
  locale_t c_;
  locale_t previous_;
};

// Turns a library status into an exception that names the failed step first and the library's
// reason after it, for instance for a row beyond the sheet's last one.
void check(lxw_error error, const char* what) {
  if (error != LXW_NO_ERROR) {
    throw XlsxWriteError(std::string(what) + ": " + lxw_strerror(error));
  }
}

}  // namespace

XlsxWriter::XlsxWriter(std::filesystem::path path) : path_(std::move(path)) {
  // For "out/report.xlsx" this gives "out/.report.xlsx.XXXXXX", whose X's mkstemp replaces in
  // place. Staying in the destination's folder keeps the later rename within one file system.
  std::string pattern =
      (path_.parent_path() / ("." + path_.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw XlsxWriteError("the workbook cannot be written: " +
                         std::system_category().message(errno));
  }
  ::close(fd);
  temp_ = pattern;
  workbook_ = workbook_new(temp_.c_str());
  if (workbook_ == nullptr) {
    // A constructor that throws gets no destructor call, so the file mkstemp made is removed here.
    std::filesystem::remove(temp_);
    throw XlsxWriteError("the workbook cannot be written");
  }
}

XlsxWriter::~XlsxWriter() {
  if (workbook_ != nullptr) {
    // libxlsxwriter only frees a workbook by writing it: write it to the spare name, then drop.
    workbook_close(workbook_);
  }
  // Still set when finish() was not reached or failed; the error code overload keeps a failed
  // removal from throwing out of the destructor.
  if (!temp_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
  }
}

XlsxWriter::Sheet XlsxWriter::add_sheet(const std::string& title) {
  // Adding a sheet reports failure only as null, so the title is checked first to get a reason,
  // which also covers a title already in use.
  check(workbook_validate_sheet_name(workbook_, title.c_str()), "invalid sheet title");
  lxw_worksheet* sheet = workbook_add_worksheet(workbook_, title.c_str());
  if (sheet == nullptr) throw XlsxWriteError("the sheet cannot be added: " + title);
  return sheet;
}

XlsxWriter::Style XlsxWriter::add_style(const XlsxCellStyle& style) {
  lxw_format* format = workbook_add_format(workbook_);
  if (format == nullptr) throw XlsxWriteError("the cell style cannot be added");
  if (style.fill_rgb) {
    // A background colour shows only with a pattern, so the fill needs both calls.
    format_set_pattern(format, LXW_PATTERN_SOLID);
    format_set_bg_color(format, *style.fill_rgb);
  }
  if (style.font_rgb) format_set_font_color(format, *style.font_rgb);
  if (style.bold) format_set_bold(format);
  if (style.italic) format_set_italic(format);
  if (style.font_size) format_set_font_size(format, *style.font_size);
  if (style.center) format_set_align(format, LXW_ALIGN_CENTER);
  // Horizontal alignment is one setting: with both center and right set, this later call wins. The
  // vertical one below is separate.
  if (style.right) format_set_align(format, LXW_ALIGN_RIGHT);
  if (style.vcenter) format_set_align(format, LXW_ALIGN_VERTICAL_CENTER);
  if (style.wrap) format_set_text_wrap(format);
  if (style.rotation) format_set_rotation(format, static_cast<int16_t>(*style.rotation));
  if (style.num_format) format_set_num_format(format, style.num_format->c_str());
  if (style.bottom_border_rgb) {
    format_set_bottom(format, LXW_BORDER_THIN);
    format_set_bottom_color(format, *style.bottom_border_rgb);
  }
  return format;
}

void XlsxWriter::write_text(Sheet sheet, uint32_t row, uint16_t column, const std::string& text,
                            Style style) {
  // An empty text becomes a blank cell that still carries its style; with a null style the library
  // writes no cell.
  if (text.empty()) {
    check(worksheet_write_blank(sheet, row, column, style), "the cell cannot be written");
  } else {
    check(worksheet_write_string(sheet, row, column, text.c_str(), style),
          "the cell cannot be written");
  }
}

void XlsxWriter::merge_range(Sheet sheet, uint32_t first_row, uint16_t first_column,
                             uint32_t last_row, uint16_t last_column, const std::string& text,
                             Style style) {
  check(worksheet_merge_range(sheet, first_row, first_column, last_row, last_column, text.c_str(),
                              style),
        "the cells cannot be merged");
}

void XlsxWriter::write_number(Sheet sheet, uint32_t row, uint16_t column, double number,
                              Style style) {
  const ScopedCLocale c_locale;
  check(worksheet_write_number(sheet, row, column, number, style), "the cell cannot be written");
}

void XlsxWriter::write_formula(Sheet sheet, uint32_t row, uint16_t column,
                               const std::string& formula, double value, Style style) {
  const ScopedCLocale c_locale;
  check(worksheet_write_formula_num(sheet, row, column, formula.c_str(), style, value),
        "the cell cannot be written");
}

void XlsxWriter::set_column_width(Sheet sheet, uint16_t first, uint16_t last, double width) {
  // Both columns are included, so 0 and 0 size the first column alone. The null format sets no
  // default style for them.
  check(worksheet_set_column(sheet, first, last, width, nullptr), "the column cannot be sized");
}

void XlsxWriter::set_row_height(Sheet sheet, uint32_t row, double height) {
  check(worksheet_set_row(sheet, row, height, nullptr), "the row cannot be sized");
}

void XlsxWriter::freeze_panes(Sheet sheet, uint32_t row, uint16_t column) {
  worksheet_freeze_panes(sheet, row, column);
}

void XlsxWriter::set_autofilter(Sheet sheet, uint32_t first_row, uint16_t first_column,
                                uint32_t last_row, uint16_t last_column) {
  check(worksheet_autofilter(sheet, first_row, first_column, last_row, last_column),
        "the auto-filter cannot be set");
}

// The first sheet is the active one by default and Excel needs that one visible, so hide a later
// sheet.
void XlsxWriter::hide_sheet(Sheet sheet) { worksheet_hide(sheet); }

void XlsxWriter::add_validation(Sheet sheet, uint32_t first_row, uint32_t last_row, uint16_t column,
                                const XlsxValidation& validation) {
  // The library copies every text it is given, so these may end with this call.
  auto text = [](const std::string& value) { return const_cast<char*>(value.c_str()); };
  std::vector<char*> options;
  for (const std::string& option : validation.options) options.push_back(text(option));
  // The library finds the end of the list by this null: "yes" and "no" make three pointers.
  options.push_back(nullptr);
  lxw_data_validation rule{};
  rule.ignore_blank = LXW_VALIDATION_ON;
  rule.show_error = LXW_VALIDATION_ON;
  rule.show_input = LXW_VALIDATION_OFF;
  switch (validation.kind) {
    case XlsxValidation::Kind::list:
      // Inline options win: source_range is read only when there are none.
      if (validation.options.empty()) {
        rule.validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
        rule.value_formula = text(validation.source_range);
      } else {
        rule.validate = LXW_VALIDATION_TYPE_LIST;
        rule.value_list = options.data();
      }
      break;
    case XlsxValidation::Kind::decimal_greater:
    case XlsxValidation::Kind::decimal_at_least:
      rule.validate = LXW_VALIDATION_TYPE_DECIMAL;
      // With a bound of 0, decimal_greater refuses 0 and decimal_at_least accepts it.
      rule.criteria = validation.kind == XlsxValidation::Kind::decimal_greater
                          ? LXW_VALIDATION_CRITERIA_GREATER_THAN
                          : LXW_VALIDATION_CRITERIA_GREATER_THAN_OR_EQUAL_TO;
      rule.value_number = validation.bound;
      break;
  }
  // Empty texts stay null, which leaves the spreadsheet program's own alert wording.
  if (!validation.error_title.empty()) rule.error_title = text(validation.error_title);
  if (!validation.error_message.empty()) rule.error_message = text(validation.error_message);
  if (!validation.prompt_title.empty()) rule.input_title = text(validation.prompt_title);
  if (!validation.prompt_message.empty()) rule.input_message = text(validation.prompt_message);
  const ScopedCLocale c_locale;
  check(worksheet_data_validation_range(sheet, first_row, column, last_row, column, &rule),
        "the validation cannot be added");
}

void XlsxWriter::finish() {
  lxw_error error = LXW_NO_ERROR;
  {
    // Closing is when the library writes the sheets' XML, so the numbers stored earlier are
    // printed under this locale.
    const ScopedCLocale c_locale;
    // The library frees the workbook even when closing fails, so the member is cleared first and
    // the destructor cannot close it again.
    error = workbook_close(std::exchange(workbook_, nullptr));
  }
  check(error, "the workbook cannot be written");
  std::error_code failed;
  // Replaces an older workbook in one step. If this or the close fails, temp_ stays set and the
  // destructor removes the file.
  std::filesystem::rename(temp_, path_, failed);
  if (failed) throw XlsxWriteError("the workbook cannot be written: " + failed.message());
  temp_.clear();
  sync_folder(path_.parent_path());
}

}  // namespace qv::utils
