/*
 * Writes CSV fields and lines, guesses the dialect of a sample, and reads records one by one. The
 * guess looks first at quoted fields and, when they show no delimiter, counts candidate characters
 * per line. The reader takes one physical line at a time, feeds it byte by byte to a state machine
 * and hands out the record once the machine is back at its start state. A quoted field can
 * therefore span lines, its state being kept in the members meanwhile.
 */
#include "utils/csv.h"

#include <algorithm>
#include <tuple>

#include "utils/regex.h"
#include "utils/utf8.h"

namespace qv::utils {

// A field with a delimiter, quote or line break is wrapped in quotes and its own quotes are
// doubled: a"b becomes "a""b".
void append_csv_field(std::string& out, std::string_view text, char delimiter) {
  // A plain loop: find_first_of searches the four characters once per byte of the text.
  const bool plain = std::none_of(text.begin(), text.end(), [delimiter](char c) {
    return c == delimiter || c == '"' || c == '\r' || c == '\n';
  });
  if (plain) {
    out.append(text);
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_field(std::string_view text, char delimiter) {
  std::string out;
  append_csv_field(out, text, delimiter);
  return out;
}

namespace {

// Only the first character counts, so "-5" matches too and the two functions below write it with
// an apostrophe in front.
bool runs_as_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

}  // namespace

std::string spreadsheet_safe(std::string_view text) {
  if (runs_as_formula(text)) return "'" + std::string(text);
  return std::string(text);
}

void append_safe_csv_field(std::string& out, std::string_view text, char delimiter) {
  // The apostrophe goes in before the quoting, so it ends up inside the quotes. The temporary
  // string lives until the call returns, which keeps the view of it valid.
  append_csv_field(out, runs_as_formula(text) ? spreadsheet_safe(text) : text, delimiter);
}

std::string csv_line(const std::vector<std::string>& fields, char delimiter,
                     std::string_view line_end) {
  std::string line;
  // An empty list gives just the line end.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += delimiter;
    append_csv_field(line, fields[i], delimiter);
  }
  line.append(line_end);
  return line;
}

namespace {

// One frequency table entry: how many lines hold the character `frequency` times.
struct FrequencyCount {
  int frequency;
  // In the modes of guess_delimiter this is a net score instead: the lines that agree less those
  // that do not.
  int lines;
};

// The pattern text of a literal character.
std::string literal(char c) {
  // A backslash makes punctuation literal, but before a letter or digit it could form a class or a
  // back-reference, so those stay bare.
  const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return plain ? std::string(1, c) : std::string{'\\', c};
}

// Counts occurrences that do not overlap. `piece` must not be empty, or the search would never
// move on.
std::size_t count_of(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

// Keys stay in the order they first appeared, which is what settles ties in most_frequent.
template <typename Key>
void tally(std::vector<std::pair<Key, int>>& counts, const Key& key) {
  for (auto& [existing, count] : counts) {
    if (existing == key) {
      ++count;
      return;
    }
  }
  counts.emplace_back(key, 1);
}

// The first key with the highest count.
template <typename Key>
const std::pair<Key, int>& most_frequent(const std::vector<std::pair<Key, int>>& counts) {
  // `counts` must not be empty.
  const auto* best = &counts.front();
  for (const auto& entry : counts) {
    if (entry.second > best->second) best = &entry;
  }
  return *best;
}

// A NUL quote or delimiter means that none was found.
struct QuoteEvidence {
  char quote = '\0';
  bool double_quote = false;
  char delimiter = '\0';
  bool skip_initial_space = false;
};

// Quoted fields flanked by delimiters (or line starts and ends) tell the quote and delimiter.
QuoteEvidence guess_quote_and_delimiter(std::string_view data, std::string_view delimiters) {
  // Compiled once, at the first call. The patterns look for a quoted field between two delimiters,
  // at a line start, at a line end, and alone on its line; the first one that matches anywhere
  // decides, and the last has no delimiter or space group.
  static const std::vector<Regex> patterns = [] {
    const RegexOptions options{.dotall = true, .multiline = true};
    std::vector<Regex> list;
    for (const char* pattern :
         {R"((?P<delim>[^\w\n"'])(?P<space> ?)(?P<quote>["']).*?(?P=quote)(?P=delim))",
          R"((?:^|\n)(?P<quote>["']).*?(?P=quote)(?P<delim>[^\w\n"'])(?P<space> ?))",
          R"((?P<delim>[^\w\n"'])(?P<space> ?)(?P<quote>["']).*?(?P=quote)(?:$|\n))",
          R"((?:^|\n)(?P<quote>["']).*?(?P=quote)(?:$|\n))"}) {
      list.emplace_back(pattern, options);
    }
    return list;
  }();
  QuoteEvidence evidence;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    const std::vector<RegexMatch> matches = patterns[p].find_all(data);
    if (matches.empty()) continue;
    const bool has_delimiter = p < 3;
    const int quote_group = patterns[p].group_number("quote");
    std::vector<std::pair<char, int>> quotes;
    std::vector<std::pair<char, int>> delims;
    int spaces = 0;
    for (const RegexMatch& match : matches) {
      const std::string_view quote = match.groups[quote_group].value_or("");
      if (!quote.empty()) tally(quotes, quote[0]);
      if (!has_delimiter) continue;
      const std::string_view delim = match.groups[patterns[p].group_number("delim")].value_or("");
      // The patterns take any punctuation as a delimiter, so characters the caller did not offer
      // are dropped here.
      if (delim.size() == 1 && delimiters.find(delim[0]) != std::string_view::npos) {
        tally(delims, delim[0]);
      }
      if (!match.groups[patterns[p].group_number("space")].value_or("").empty()) ++spaces;
    }
    // No pattern can match without its quote group, so at least one quote was tallied.
    evidence.quote = most_frequent(quotes).first;
    if (!delims.empty()) {
      const auto& [delim, count] = most_frequent(delims);
      evidence.delimiter = delim;
      // Spaces are skipped only when their number equals the winner's count: three semicolon
      // matches with three spaces say yes, with two spaces no.
      evidence.skip_initial_space = count == spaces;
    }
    const std::string delim = evidence.delimiter ? literal(evidence.delimiter) : "";
    const std::string quote(1, evidence.quote);
    // Looks for three quotes within one field, which a doubled quote produces: a,"b""c",d matches,
    // while a,"b",d has only two and does not.
    const Regex doubled("((" + delim + ")|^)\\W*" + quote + "[^" + delim + "\\n]*" + quote + "[^" +
                            delim + "\\n]*" + quote + "\\W*((" + delim + ")|$)",
                        {.multiline = true});
    evidence.double_quote = doubled.search(data).has_value();
    return evidence;
  }
  return evidence;
}

// The delimiter that occurs the same number of times on (nearly) every line.
std::pair<char, bool> guess_delimiter(std::string_view sample, std::string_view delimiters) {
  std::vector<std::string_view> data;
  // Splits at LF and leaves out empty lines, so "a\n\nb" gives two lines.
  for (std::size_t start = 0; start <= sample.size();) {
    const std::size_t end = std::min(sample.find('\n', start), sample.size());
    if (end > start) data.push_back(sample.substr(start, end - start));
    start = end + 1;
  }
  // Judged by the first line alone: "a, b, c" has two commas and two comma-space pairs, so spaces
  // are skipped; "a, b,c" has two and one, so they are not. It needs at least one line, which any
  // delimiter found below implies.
  auto skips_space = [&](char delim) {
    return count_of(data.front(), std::string(1, delim)) ==
           count_of(data.front(), std::string{delim, ' '});
  };
  // The sample is examined ten lines at a time with the counts carried on from chunk to chunk, so
  // a clear answer ends the work early.
  const std::size_t chunk = std::min<std::size_t>(10, data.size());
  std::vector<std::vector<FrequencyCount>> frequencies(delimiters.size());
  std::vector<std::pair<char, FrequencyCount>> delims;
  for (std::size_t start = 0, end = chunk, iteration = 1; start < data.size();
       start = end, end += chunk, ++iteration) {
    for (std::size_t line = start; line < std::min(end, data.size()); ++line) {
      for (std::size_t d = 0; d < delimiters.size(); ++d) {
        const int frequency = static_cast<int>(count_of(data[line], delimiters.substr(d, 1)));
        auto found =
            std::find_if(frequencies[d].begin(), frequencies[d].end(),
                         [&](const FrequencyCount& f) { return f.frequency == frequency; });
        if (found == frequencies[d].end()) {
          frequencies[d].push_back({frequency, 1});
        } else {
          ++found->lines;
        }
      }
    }
    std::vector<std::pair<char, FrequencyCount>> modes;
    for (std::size_t d = 0; d < delimiters.size(); ++d) {
      const std::vector<FrequencyCount>& items = frequencies[d];
      // This character has not occurred on any line so far.
      if (items.size() == 1 && items[0].frequency == 0) continue;
      const FrequencyCount* mode = &items.front();
      int all = 0;
      for (const FrequencyCount& item : items) {
        if (item.lines > mode->lines) mode = &item;
        all += item.lines;
      }
      // Lines that disagree count against the mode: with 8 of 10 lines agreeing the score is 8 - 2
      // = 6.
      modes.emplace_back(delimiters[d],
                         FrequencyCount{mode->frequency, mode->lines - (all - mode->lines)});
    }
    const double total = static_cast<double>(std::min(chunk * iteration, data.size()));
    // The demand loosens from 100% towards 90% and stops at the first level that some character
    // reaches. A score of 38 from 39 agreeing lines of 40 is 0.95 and passes; 6 of 10 does not.
    // Once several characters qualify together, later chunks leave the list alone and the
    // preference below decides.
    for (double consistency = 1.0; delims.empty() && consistency >= 0.9; consistency -= 0.01) {
      for (const auto& [c, mode] : modes) {
        if (mode.frequency > 0 && mode.lines > 0 && mode.lines / total >= consistency) {
          delims.emplace_back(c, mode);
        }
      }
    }
    if (delims.size() == 1) return {delims.front().first, skips_space(delims.front().first)};
  }
  if (delims.empty()) return {'\0', false};
  for (char preferred : {',', '\t', ';', ' ', ':'}) {
    for (const auto& entry : delims) {
      if (entry.first == preferred) return {preferred, skips_space(preferred)};
    }
  }
  // None of the preferred characters qualified: the highest count per line wins, then the better
  // score, then the greater character.
  const auto& best =
      *std::max_element(delims.begin(), delims.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.frequency, a.second.lines, a.first) <
               std::tie(b.second.frequency, b.second.lines, b.first);
      });
  return {best.first, skips_space(best.first)};
}

}  // namespace

std::optional<CsvDialect> sniff_csv_dialect(std::string_view sample, std::string_view delimiters) {
  QuoteEvidence evidence = guess_quote_and_delimiter(sample, delimiters);
  if (evidence.delimiter == '\0') {
    // Only the delimiter and the space rule are replaced; a quote found by the first guess is
    // kept.
    std::tie(evidence.delimiter, evidence.skip_initial_space) = guess_delimiter(sample, delimiters);
  }
  if (evidence.delimiter == '\0') return std::nullopt;
  return CsvDialect{.delimiter = evidence.delimiter,
                    .quote = evidence.quote ? evidence.quote : '"',
                    .double_quote = evidence.double_quote,
                    .skip_initial_space = evidence.skip_initial_space};
}

CsvRecordReader::CsvRecordReader(std::istream& in, CsvDialect dialect, std::size_t field_limit)
    : in_(in), dialect_(dialect), field_limit_(field_limit) {}

// The line keeps its CR, LF or CRLF, so a blank line is not empty and an empty result can only
// mean the end of the input.
bool CsvRecordReader::read_line(std::string& line) {
  line.clear();
  std::streambuf* buffer = in_.rdbuf();
  for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
    line += static_cast<char>(c);
    if (c == '\n') break;
    if (c == '\r') {
      // Looks ahead without consuming, so that CRLF ends one line and a lone CR ends one as well.
      if (buffer->sgetc() == '\n') line += static_cast<char>(buffer->sbumpc());
      break;
    }
  }
  // CR and LF bytes never occur inside a multi-byte UTF-8 sequence, so splitting there cuts no
  // character in two.
  if (!line.empty() && !is_valid_utf8(line)) {
    throw std::runtime_error("the file is not UTF-8 text");
  }
  return !line.empty();
}

void CsvRecordReader::add_char(char c) {
  // Counting characters: a UTF-8 continuation byte adds none.
  if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && field_chars_++ >= field_limit_) {
    throw CsvError("field larger than field limit (" + std::to_string(field_limit_) + ")");
  }
  field_ += c;
}

void CsvRecordReader::save_field() {
  fields_.push_back(std::move(field_));
  // A moved-from string has no specified content, so it is emptied explicitly before the next
  // field.
  field_.clear();
  field_chars_ = 0;
}

void CsvRecordReader::process(char c) {
  const bool line_end = c == '\n' || c == '\r';
  switch (state_) {
    case State::start_record:
      // A blank line saves no field, so it yields a record with no fields rather than one empty
      // field.
      if (line_end) {
        state_ = State::eat_crnl;
        return;
      }
      // The first character of a record is also the first of its field, hence the fall through.
      state_ = State::start_field;
      [[fallthrough]];
    case State::start_field:
      // A line end here follows a delimiter, so "a," gives "a" and an empty field. A skipped space
      // leaves the state unchanged, so a quote after it still opens a quoted field.
      if (line_end) {
        save_field();
        state_ = State::eat_crnl;
      } else if (c == dialect_.quote) {
        state_ = State::in_quoted_field;
      } else if (c == ' ' && dialect_.skip_initial_space) {
      } else if (c == dialect_.delimiter) {
        save_field();
      } else {
        add_char(c);
        state_ = State::in_field;
      }
      return;
    case State::in_field:
      if (line_end) {
        save_field();
        state_ = State::eat_crnl;
      } else if (c == dialect_.delimiter) {
        save_field();
        state_ = State::start_field;
      } else {
        // A quote that does not begin the field is ordinary text, as in ab"c.
        add_char(c);
      }
      return;
    case State::in_quoted_field:
      if (c == dialect_.quote) {
        // Without doubling, the quote closes the quoted part and whatever follows up to the
        // delimiter joins the field as plain text.
        state_ = dialect_.double_quote ? State::quote_in_quoted_field : State::in_field;
      } else {
        add_char(c);
      }
      return;
    // The next character tells what the last quote was: another quote makes it a literal one, so
    // "a""b" reads as a"b, while a delimiter or line end makes it the closing one.
    case State::quote_in_quoted_field:
      if (c == dialect_.quote) {
        add_char(c);
        state_ = State::in_quoted_field;
      } else if (c == dialect_.delimiter) {
        save_field();
        state_ = State::start_field;
      } else if (line_end) {
        save_field();
        state_ = State::eat_crnl;
      } else {
        // Text after a closing quote is accepted and joined on: "a"b reads as ab.
        add_char(c);
        state_ = State::in_field;
      }
      return;
    case State::eat_crnl:
      return;  // a line ends right after its CR or LF
  }
}

void CsvRecordReader::end_of_line() {
  switch (state_) {
    case State::start_record:
    // An open quoted field keeps its state, so next() reads another line into it; the line break
    // is already part of the field.
    case State::in_quoted_field:
      return;
    case State::start_field:
    case State::in_field:
    case State::quote_in_quoted_field:
      // Reached when the last line of the input has no line end, which would otherwise have saved
      // the field.
      save_field();
      [[fallthrough]];
    case State::eat_crnl:
      state_ = State::start_record;
      return;
  }
}

std::optional<std::vector<std::string>> CsvRecordReader::next() {
  // The previous call moved the record out of this member, so it is reset before use.
  fields_.clear();
  std::string line;
  do {
    if (!read_line(line)) {
      // The text ended inside a quoted field: what was read is the last record.
      if (!field_.empty() || state_ == State::in_quoted_field) {
        save_field();
        state_ = State::start_record;
        return std::move(fields_);
      }
      return std::nullopt;
    }
    for (char c : line) process(c);
    end_of_line();
  } while (state_ != State::start_record);
  // A blank line comes back as an empty vector, which callers can tell from the nullopt that marks
  // the end.
  return std::move(fields_);
}

}  // namespace qv::utils
