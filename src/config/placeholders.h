// Filling the {name} placeholders of translated texts by literal replacement, never through a
// format string, so a brace in a value or a text can do no harm.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qv::config {

struct Placeholder {
  std::string_view name;  // without braces: "name" fills "{name}"
  std::string_view value;
};

// Replaces every occurrence of "{name}" for each name of `values` in `text`, in one pass from
// left to right: a value that itself holds a placeholder is copied as it stands, never filled
// again. Text matching no name, braces included, is kept.
std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> values);
// The same for placeholders gathered at run time.
std::string fill_placeholders(std::string_view text, std::span<const Placeholder> values);

}  // namespace qv::config
