/*
 * Matches text against a strptime-style pattern by backtracking. The pattern is split into tokens;
 * for each directive, candidates() lists the possible readings at a position in order of
 * preference, and match() tries them recursively, storing values in Fields as it goes.
 * read_date_pattern then demands that the match covers the whole text, settles the year and checks
 * the date. Both inputs are decoded to code points first, so positions and lengths count
 * characters, not bytes.
 */
#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "utils/datetime.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"
#include "utils/utf8.h"

namespace qv::utils {
namespace {

// For SPACE the value plays no part in matching.
struct Token {
  enum Kind { LITERAL, SPACE, DIRECTIVE } kind;
  char32_t value;  // the literal character or the directive letter
};

// The pattern as tokens; none when it has a directive the reader does not know.
std::optional<std::vector<Token>> tokenize(const std::u32string& format) {
  // A letter added here also needs a case in candidates(), or it never matches, and one in
  // assign(), or its value is lost.
  static constexpr std::u32string_view KNOWN = U"dmYyHMSfbB";
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char32_t c = format[i];
    // A run of white space becomes one token. Two tokens in a row would demand at least two blanks
    // in the text.
    if (is_space(c)) {
      while (i + 1 < format.size() && is_space(format[i + 1])) ++i;
      tokens.push_back({Token::SPACE, U' '});
    } else if (c != U'%') {
      tokens.push_back({Token::LITERAL, c});
    } else if (++i == format.size()) {
      // A lone "%" at the end of the pattern makes the whole pattern invalid.
      return std::nullopt;
    } else if (format[i] == U'%') {
      tokens.push_back({Token::LITERAL, U'%'});
    } else if (KNOWN.find(format[i]) != std::u32string_view::npos) {
      tokens.push_back({Token::DIRECTIVE, format[i]});
    } else {
      return std::nullopt;
    }
  }
  return tokens;
}

// One possible reading of a directive: how many characters it takes and the number it stands for.
struct Candidate {
  std::size_t length;
  int value;
};

// One alternative of a numeric directive: a first digit in [first_min, first_max] and, for a
// length of 2, a second digit in [last_min, last_max] ("3[01]" is {'3', '3', 2, '0', '1'}).
struct Alternative {
  char32_t first_min;
  char32_t first_max;
  std::size_t length;
  char32_t last_min = U'0';
  char32_t last_max = U'9';
};

// Appends every alternative that fits, in the order given. That order is the preference match()
// follows, so two-digit forms are listed before one-digit ones.
void numeric_candidates(const std::u32string& in, std::size_t pos,
                        std::initializer_list<Alternative> alternatives,
                        std::vector<Candidate>& out) {
  for (const Alternative& alt : alternatives) {
    if (pos + alt.length > in.size()) continue;
    char32_t first = in[pos];
    if (first < alt.first_min || first > alt.first_max) continue;
    int value = static_cast<int>(first - U'0');
    if (alt.length == 2) {
      char32_t second = in[pos + 1];
      if (second < alt.last_min || second > alt.last_max) continue;
      value = value * 10 + static_cast<int>(second - U'0');
    }
    out.push_back({alt.length, value});
  }
}

// Runs of min_count to max_count digits, longest first; a fraction is read as the digits after
// a decimal point, in millionths ("5" is 500000).
void digit_run_candidates(const std::u32string& in, std::size_t pos, std::size_t min_count,
                          std::size_t max_count, bool fraction, std::vector<Candidate>& out) {
  std::size_t run = 0;
  while (run < max_count && pos + run < in.size() && is_ascii_digit(in[pos + run])) ++run;
  // The `n > 0` test stops the unsigned counter from wrapping round if `min_count` were 0. A run
  // shorter than `min_count` yields no candidate.
  for (std::size_t n = run; n >= min_count && n > 0; --n) {
    int value = 0;
    for (std::size_t k = 0; k < n; ++k) value = value * 10 + static_cast<int>(in[pos + k] - U'0');
    if (fraction) {
      for (std::size_t k = n; k < 6; ++k) value *= 10;
    }
    out.push_back({n, value});
  }
}

// Folding by Unicode rules, not just ASCII, lets literals such as "É" and "é" match each other.
bool same_letter(char32_t a, char32_t b) {
  return u_foldCase(static_cast<UChar32>(a), U_FOLD_CASE_DEFAULT) ==
         u_foldCase(static_cast<UChar32>(b), U_FOLD_CASE_DEFAULT);
}

void month_name_candidates(const std::u32string& in, std::size_t pos, bool full,
                           std::vector<Candidate>& out) {
  // Longest names first, as an alternation of the names would try them.
  using Names = std::vector<std::pair<std::string_view, int>>;
  // Built once, on the first call: list 0 holds the three-letter forms, list 1 the full names. The
  // views point into string literals, so they stay valid.
  static const std::array<Names, 2> by_length = [] {
    std::array<Names, 2> lists;
    for (int m = 0; m < 12; ++m) {
      lists[0].emplace_back(ENGLISH_MONTH_NAMES[static_cast<std::size_t>(m)].substr(0, 3), m + 1);
      lists[1].emplace_back(ENGLISH_MONTH_NAMES[static_cast<std::size_t>(m)], m + 1);
    }
    for (Names& list : lists) {
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.first.size() > b.first.size();
      });
    }
    return lists;
  }();
  const Names& names = by_length[full ? 1 : 0];
  for (const auto& [name, month] : names) {
    if (pos + name.size() > in.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < name.size() && match; ++k) {
      match = same_letter(in[pos + k], static_cast<char32_t>(name[k]));
    }
    if (match) out.push_back({name.size(), month});
  }
}

std::vector<Candidate> candidates(char32_t directive, const std::u32string& in, std::size_t pos) {
  std::vector<Candidate> out;
  switch (directive) {
    case U'd':
      // "31" offers 31, then 3; "05" offers only 5, because a single 0 is no day. Offering the
      // shorter reading too is what lets match() give a digit back to the next directive.
      numeric_candidates(
          in, pos,
          {{U'3', U'3', 2, U'0', U'1'}, {U'1', U'2', 2}, {U'0', U'0', 2, U'1'}, {U'1', U'9', 1}},
          out);
      // The last alternative, a space and one digit (" 5").
      if (pos + 1 < in.size() && in[pos] == U' ' && in[pos + 1] >= U'1' && in[pos + 1] <= U'9') {
        out.push_back({2, static_cast<int>(in[pos + 1] - U'0')});
      }
      break;
    case U'm':
      numeric_candidates(
          in, pos, {{U'1', U'1', 2, U'0', U'2'}, {U'0', U'0', 2, U'1'}, {U'1', U'9', 1}}, out);
      break;
    case U'H':
      numeric_candidates(in, pos, {{U'2', U'2', 2, U'0', U'3'}, {U'0', U'1', 2}, {U'0', U'9', 1}},
                         out);
      break;
    case U'M':
      numeric_candidates(in, pos, {{U'0', U'5', 2}, {U'0', U'9', 1}}, out);
      break;
    case U'S':
      // 60 and 61 are matched here and refused later by read_date_pattern. "61" under %S therefore
      // gives no result, rather than being read as 6.
      numeric_candidates(in, pos, {{U'6', U'6', 2, U'0', U'1'}, {U'0', U'5', 2}, {U'0', U'9', 1}},
                         out);
      break;
    case U'Y':
      digit_run_candidates(in, pos, 4, 4, false, out);
      break;
    case U'y':
      digit_run_candidates(in, pos, 2, 2, false, out);
      break;
    case U'f':
      digit_run_candidates(in, pos, 1, 6, true, out);
      break;
    case U'b':
    case U'B':
      month_name_candidates(in, pos, directive == U'B', out);
      break;
  }
  return out;
}

// The two year forms are kept apart so that a four-digit year wins wherever it stands in the
// pattern.
struct Fields {
  std::optional<int> year4;
  std::optional<int> year2;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
};

void assign(Fields& fields, char32_t directive, int value) {
  switch (directive) {
    case U'd':
      fields.day = value;
      break;
    case U'm':
    case U'b':
    case U'B':
      fields.month = value;
      break;
    case U'Y':
      fields.year4 = value;
      break;
    case U'y':
      fields.year2 = value;
      break;
    case U'H':
      fields.hour = value;
      break;
    case U'M':
      fields.minute = value;
      break;
    case U'S':
      fields.second = value;
      break;
    case U'f':
      fields.microsecond = value;
      break;
  }
}

// Where the first match of tokens[t..] starting at `pos` ends, trying the alternatives of each
// token in order and backtracking as a regular expression would; it need not reach the end.
std::optional<std::size_t> match(const std::vector<Token>& tokens, std::size_t t,
                                 const std::u32string& in, std::size_t pos, Fields& fields) {
  if (t == tokens.size()) return pos;
  const Token& token = tokens[t];
  switch (token.kind) {
    case Token::LITERAL:
      if (pos < in.size() && (in[pos] == token.value || same_letter(in[pos], token.value))) {
        return match(tokens, t + 1, in, pos + 1, fields);
      }
      return std::nullopt;
    case Token::SPACE: {
      std::size_t run = 0;
      while (pos + run < in.size() && is_space(in[pos + run])) ++run;
      // At least one blank is required. The longest run is tried first, then shorter ones, in case
      // a later token needs a blank itself, as %d does for " 5".
      for (; run > 0; --run) {
        if (auto end = match(tokens, t + 1, in, pos + run, fields)) return end;
      }
      return std::nullopt;
    }
    case Token::DIRECTIVE:
      for (const Candidate& c : candidates(token.value, in, pos)) {
        // Values from a failed branch may linger, but a successful path assigns every directive
        // again in pattern order, so they are overwritten. With "%d%m" on "310", day 31 leaves
        // "0", which is no month; day 3 is tried next and month 10 fits. After a failure the
        // contents of `fields` mean nothing.
        assign(fields, token.value, c.value);
        if (auto end = match(tokens, t + 1, in, pos + c.length, fields)) return end;
      }
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DateTime> read_date_pattern(std::string_view text_utf8, std::string_view format) {
  const std::u32string text = decode_utf8(text_utf8);
  // Without this test an empty text under an empty pattern would match and give 1900-01-01.
  if (text.empty()) return std::nullopt;
  const std::optional<std::vector<Token>> tokens = tokenize(decode_utf8(format));
  if (!tokens) return std::nullopt;
  Fields fields;
  const std::optional<std::size_t> end = match(*tokens, 0, text, 0, fields);
  // Only the first match counts. "32" under "%d" matches just "3", ends at 1 instead of 2, and is
  // refused.
  if (!end || *end != text.size()) return std::nullopt;

  int year = 1900;
  if (fields.year4) {
    year = *fields.year4;
  } else if (fields.year2) {
    // 68 becomes 2068 and 69 becomes 1969.
    year = *fields.year2 + (*fields.year2 <= 68 ? 2000 : 1900);
  }
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(fields.month)},
                                        std::chrono::day{static_cast<unsigned>(fields.day)}};
  // Hour and minute need no test, as their candidates stay within range. "%Y" can read "0000",
  // hence the year test. A pattern without a year uses 1900, which is not a leap year, so 29
  // February is refused there.
  if (year < 1 || !ymd.ok() || fields.second > 59) return std::nullopt;

  DateTime result;
  result.year = year;
  result.month = fields.month;
  result.day = fields.day;
  result.hour = fields.hour;
  result.minute = fields.minute;
  result.second = fields.second;
  result.microsecond = fields.microsecond;
  return result;
}

}  // namespace qv::utils
