/*
 * Wraps PCRE2 in a class that compiles each pattern twice: as given for searching and replacing,
 * and tied to both ends for full_match. find_all steps through a text by calling search
 * repeatedly. The matching methods are const and allocate their match data per call, so they
 * change nothing in the Regex. Matches are views into the caller's text, which must outlive them,
 * while replace_all returns a string of its own.
 */
#include "utils/regex.h"

// Must come before the include: it makes the generic PCRE2 names stand for the 8-bit ones, such as
// the pcre2_real_code_8 that the header declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace qv::utils {
namespace {

pcre2_code* compile(std::string_view pattern, RegexOptions options) {
  uint32_t flags = 0;
  // Ill-formed bytes in a text would otherwise make a UTF match fail with an error.
  if (options.utf) flags |= PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.caseless) flags |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &error, &offset, nullptr);
  if (code == nullptr) throw std::logic_error("invalid pattern: " + std::string(pattern));
  return code;
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

// Sized from the pattern, so the offsets of all its groups fit.
MatchData match_data(const pcre2_code* code) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  return data;
}

}  // namespace

void Regex::CodeFree::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

// The group keeps alternatives together: "^a|b\z" would tie only one end of each. \z is used
// because "$" also matches before a final line feed. A separate pattern is needed since the first
// match may be shorter: "a|ab" finds "a" in "ab", yet matches it whole once anchored.
Regex::Regex(std::string_view pattern, RegexOptions options)
    : code_(compile(pattern, options)),
      anchored_(compile("^(?:" + std::string(pattern) + ")\\z", options)) {}
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t start) const {
  MatchData data = match_data(code_.get());
  const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             start, 0, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Other negative codes are real failures, such as a match limit being reached, and must not pass
  // for "no match".
  if (rc < 0) throw std::runtime_error("the pattern could not be matched");
  uint32_t group_count = 0;
  pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &group_count);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  RegexMatch match{.begin = ovector[0], .end = ovector[1]};
  for (uint32_t i = 0; i <= group_count; ++i) {
    // rc is one more than the highest group that took part. For "(a)|(b)" on "a" it is 2, so group
    // 2 lies beyond it; on "b" it is 3 and group 1 is unset. Both get an empty entry, which keeps
    // groups indexed by group number.
    if (i >= static_cast<uint32_t>(rc) || ovector[2 * i] == PCRE2_UNSET) {
      match.groups.emplace_back(std::nullopt);
    } else {
      match.groups.emplace_back(text.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]));
    }
  }
  return match;
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> matches;
  std::size_t start = 0;
  // The end itself is a valid start, where an empty match may still be found.
  while (start <= text.size()) {
    std::optional<RegexMatch> match = search(text, start);
    if (!match) break;
    // An empty match would be found again at the same place forever, so the next search starts one
    // byte on.
    start = match->end > match->begin ? match->end : match->end + 1;
    matches.push_back(std::move(*match));
  }
  return matches;
}

bool Regex::full_match(std::string_view text) const {
  MatchData data = match_data(anchored_.get());
  // Any negative code answers false, errors included, whereas search throws on them.
  return pcre2_match(anchored_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                     data.get(), nullptr) >= 0;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out(text.size() + text.size() / 8 + 64, '\0');
  // The first buffer is a guess. If it is too small, the overflow option makes PCRE2 report the
  // length needed, including the closing zero, and the second round uses that. On success length
  // leaves the zero out.
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc =
        pcre2_substitute(code_.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                         nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                         replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    out.assign(length, '\0');
  }
  throw std::runtime_error("the text could not be rewritten");
}

int Regex::group_number(const char* name) const {
  const int number =
      pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(name));
  // A name used by several groups is refused like an unknown one, as PCRE2 gives no single number
  // for it.
  if (number < 0) throw std::logic_error(std::string("no group named ") + name);
  return number;
}

}  // namespace qv::utils
