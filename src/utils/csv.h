// CSV text for spreadsheet programs. Writing: a field is quoted only when it holds the
// delimiter, a double quote, CR or LF, with every inner double quote doubled.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::utils {

inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::string csv_field(std::string_view text, char delimiter);
// The same field appended to `out`.
void append_csv_field(std::string& out, std::string_view text, char delimiter);

// A text cell from data as a spreadsheet shows it without running it: a leading "'" when it
// begins with "=", "+", "-", "@", TAB or CR, which would make it a formula.
std::string spreadsheet_safe(std::string_view text);
// The safe form of the text appended to `out` as a field.
void append_safe_csv_field(std::string& out, std::string_view text, char delimiter);

// The fields joined by `delimiter`, followed by `line_end`.
std::string csv_line(const std::vector<std::string>& fields, char delimiter,
                     std::string_view line_end);

// Reading CSV text as a spreadsheet user writes it, record by record in bounded memory: the
// rules of the common dynamic-language reader (non-strict), its delimiter sniffing included,
// so a file reads the same here as in the tools users check it with.

struct CsvDialect {
  char delimiter = ',';
  char quote = '"';
  bool double_quote = true;         // "" inside a quoted field is one quote
  bool skip_initial_space = false;  // blanks after a delimiter are dropped
};

// The dialect found in `sample` (quoted-field evidence first, then the delimiter whose count is
// the same on most lines), the delimiter one of `delimiters`; none when no delimiter is found.
std::optional<CsvDialect> sniff_csv_dialect(std::string_view sample, std::string_view delimiters);

// A record that cannot be read (a field over the limit).
class CsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t CSV_FIELD_LIMIT = 131'072;  // characters

// Records from UTF-8 text. Line ends are CR LF, LF or CR; a line break inside a quoted field
// belongs to the field.
class CsvRecordReader {
 public:
  CsvRecordReader(std::istream& in, CsvDialect dialect, std::size_t field_limit = CSV_FIELD_LIMIT);

  // The next record's fields; an empty list for an empty line; none at the end of the text.
  // Throws CsvError for a field over the limit and std::runtime_error for bytes that are not
  // UTF-8.
  std::optional<std::vector<std::string>> next();

 private:
  enum class State {
    start_record,
    start_field,
    in_field,
    in_quoted_field,
    quote_in_quoted_field,
    eat_crnl
  };
  bool read_line(std::string& line);
  void add_char(char c);
  void save_field();
  void process(char c);
  void end_of_line();

  std::istream& in_;
  CsvDialect dialect_;
  std::size_t field_limit_;
  State state_ = State::start_record;
  std::string field_;
  std::size_t field_chars_ = 0;
  std::vector<std::string> fields_;
};

}  // namespace qv::utils
