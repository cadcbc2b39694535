// Regular expressions over UTF-8 text (PCRE2): compiled once, shared by every thread (the
// compiled code is read-only; each match gets its own match data).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace qv::utils {

struct RegexOptions {
  bool utf = true;         // code points, with Unicode classes (\w, \s, \W) and ill-formed
                           // bytes never matching
  bool dotall = false;     // "." matches a line feed
  bool multiline = false;  // "^" and "$" match at each line
  bool caseless = false;
};

// One match: the byte range of the whole match and of each group (none for a group that did
// not take part).
struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<std::optional<std::string_view>> groups;  // groups[0] is the whole match
};

class Regex {
 public:
  // Throws std::logic_error for a pattern that does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // The first match at or after byte `start`. A match points into `text`, so a text that dies
  // with the call is refused at compile time.
  std::optional<RegexMatch> search(std::string_view text, std::size_t start = 0) const;
  std::optional<RegexMatch> search(std::string&& text, std::size_t start = 0) const = delete;
  // The non-overlapping matches from left to right.
  std::vector<RegexMatch> find_all(std::string_view text) const;
  std::vector<RegexMatch> find_all(std::string&& text) const = delete;
  // Whether the whole text matches.
  bool full_match(std::string_view text) const;
  // Every match replaced by `replacement` ("$1" for a group).
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // The number of a named group.
  int group_number(const char* name) const;

 private:
  struct CodeFree {
    void operator()(pcre2_real_code_8* code) const;
  };
  std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
  std::unique_ptr<pcre2_real_code_8, CodeFree> anchored_;
};

}  // namespace qv::utils
