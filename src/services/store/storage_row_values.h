// Readings shared by the store's row mappings and upserts: stored column values into record
// values, and optional entries of the mappings the operations are given.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json_fwd.h"
#include "utils/sqlite_db.h"

namespace qv::services::storage_rows {

// `value`, or `fallback` when it is NULL, empty text or another empty value (as `value or
// fallback` reads).
json or_fallback(const json& value, const json& fallback);

// `value`, or `fallback` only when it is NULL.
json null_or(const json& value, const json& fallback);

// A stored flag: true when not NULL and not zero.
bool flag(const json& value);

// A stored text, or the empty text for NULL (or a value of another type).
std::string text_or_empty(const json& value);

// The entry `key` of the mapping `data`, or `fallback` (null without one) when the key is
// missing; a null entry stays null.
json entry(const json& data, std::string_view key);
json entry(const json& data, std::string_view key, const json& fallback);

// The entry `key`, or `fallback` when the key is missing or its value is empty or null.
json entry_or(const json& data, std::string_view key, const json& fallback);

// The entry `key` that the mapping must hold; std::out_of_range naming the key otherwise.
const json& required_entry(const json& data, std::string_view key);

// What a path column keeps for `value`: a place of the data folder relative to it
// (config::to_stored), any other text as given; null and values of other types unchanged.
json stored_path(const json& value);

// The path columns `columns` of `row` (those it has, holding text) as today's paths
// (config::resolve_stored).
void resolve_paths(json& row, std::initializer_list<std::string_view> columns);

// The optional filters of a read: each condition joins `where` (" WHERE a = ? AND b = ?") with
// its value only when the value is not empty.
struct OptionalConditions {
  std::string where;
  utils::sqlite::Params params;
  void add(const std::string& value, std::string_view condition);
};

// "?, ?, ?": one placeholder per value, for an IN list.
std::string placeholders(size_t count);

// Every row through `map`, in order. A row whose mapping fails (an unreadable number or JSON
// text in it) is logged on the store's logger, naming `what` and the row's first column, and
// left out, so one damaged row cannot fail a whole list.
json map_rows_skipping_unreadable(const std::vector<json>& rows,
                                  const std::function<json(const json&)>& map,
                                  std::string_view what);

// `visit` on every row, in order; a row whose visit fails is logged and left out as
// map_rows_skipping_unreadable leaves it.
void visit_rows_skipping_unreadable(const std::vector<json>& rows,
                                    const std::function<void(const json&)>& visit,
                                    std::string_view what);

}  // namespace qv::services::storage_rows
