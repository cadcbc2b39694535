#include "services/store/schema_text.h"

#include <cstddef>
#include <string_view>

#include "utils/text_case.h"

namespace qv::services::storage_schema {
namespace {

bool word_part(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool same_word(std::string_view text, std::string_view upper) {
  return utils::ascii_upper(text) == upper;
}

// The term without the ASC or DESC that ends it.
std::string without_order(const std::string& term) {
  std::size_t start = term.size();
  while (start > 0 && word_part(term[start - 1])) --start;
  const std::string_view last = std::string_view(term).substr(start);
  if (start > 0 && (same_word(last, "ASC") || same_word(last, "DESC"))) {
    return trimmed(std::string_view(term).substr(0, start));
  }
  return term;
}

// Where the quoted text, string or comment that starts at `at` ends (past it), or `at` when none
// starts there.
std::size_t past_quoted(const std::string& sql, std::size_t at) {
  const char c = sql[at];
  const auto past = [&](std::string_view end) {
    const std::size_t found = sql.find(end, at + 1);
    return found == std::string::npos ? sql.size() : found + end.size();
  };
  if (c == '\'' || c == '"' || c == '`') return past(std::string_view(&c, 1));
  if (c == '[') return past("]");
  if (c == '-' && at + 1 < sql.size() && sql[at + 1] == '-') return past("\n");
  if (c == '/' && at + 1 < sql.size() && sql[at + 1] == '*') return past("*/");
  return at;
}

// The text with each comment made one blank, as SQLite reads it: a term copied into another
// statement keeps no line comment that would swallow what follows it there.
std::string without_comments(const std::string& sql) {
  std::string out;
  for (std::size_t at = 0; at < sql.size();) {
    const std::size_t past = past_quoted(sql, at);
    if (past == at) {
      out += sql[at++];
      continue;
    }
    if (sql[at] == '-' || sql[at] == '/') {
      out += ' ';
    } else {
      out.append(sql, at, past - at);
    }
    at = past;
  }
  return out;
}

// The terms of the first list in parentheses, and the text after it; none when there is none.
struct Listed {
  std::vector<std::string> terms;
  std::string rest;
};
std::optional<Listed> first_list(const std::string& sql) {
  Listed listed;
  int depth = 0;
  std::size_t term_start = 0;
  for (std::size_t at = 0; at < sql.size();) {
    if (const std::size_t past = past_quoted(sql, at); past != at) {
      at = past;
      continue;
    }
    const char c = sql[at++];
    if (c == '(') {
      if (depth++ == 0) term_start = at;
    } else if (depth > 0 && (c == ')' || (c == ',' && depth == 1))) {
      if (c == ')' && --depth > 0) continue;
      listed.terms.push_back(
          trimmed(std::string_view(sql).substr(term_start, at - 1 - term_start)));
      term_start = at;
      if (c == ')') {
        listed.rest = trimmed(std::string_view(sql).substr(at));
        return listed;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<IndexDefinition> read_index_definition(const std::string& sql) {
  std::optional<Listed> listed = first_list(without_comments(sql));
  if (!listed) return std::nullopt;
  IndexDefinition definition;
  for (const std::string& term : listed->terms) definition.terms.push_back(without_order(term));
  const std::string& rest = listed->rest;
  if (rest.size() > 5 && same_word(std::string_view(rest).substr(0, 5), "WHERE") &&
      !word_part(rest[5])) {
    definition.condition = trimmed(std::string_view(rest).substr(5));
  }
  return definition;
}

std::vector<std::string> table_definitions(const std::string& sql) {
  std::optional<Listed> listed = first_list(without_comments(sql));
  return listed ? std::move(listed->terms) : std::vector<std::string>{};
}

std::string defined_name(const std::string& definition) {
  if (definition.empty()) return "";
  if (const std::size_t past = past_quoted(definition, 0); past >= 2) {
    return definition.substr(1, past - 2);
  }
  std::size_t end = 0;
  while (end < definition.size() && word_part(definition[end])) ++end;
  return definition.substr(0, end);
}

}  // namespace qv::services::storage_schema
