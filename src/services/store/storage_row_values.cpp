/*
 * Converts stored column values and optional JSON entries into the values the store works with.
 * Fallbacks follow one of two tests: null alone, or whatever utils::truthy takes as empty. Paths
 * go through stored_path on the way in and resolve_paths on the way out. The row visitors confine
 * a failure to the row that caused it.
 */
#include "services/store/storage_row_values.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/stored_paths.h"
#include "models/record_values.h"
#include "utils/logging.h"
#include "utils/pyconv.h"

namespace qv::services::storage_rows {

json stored_path(const json& value) {
  return value.is_string() ? json(config::to_stored(value.get_ref<const std::string&>())) : value;
}

void resolve_paths(json& row, std::initializer_list<std::string_view> columns) {
  if (!row.is_object()) return;
  for (std::string_view column : columns) {
    const auto it = row.find(std::string(column));
    if (it != row.end() && it->is_string()) *it = config::resolve_stored(it->get<std::string>());
  }
}

// Differs from null_or on a stored zero: with 0 and a fallback of 21 this gives 21, while null_or
// keeps the 0.
json or_fallback(const json& value, const json& fallback) {
  return utils::truthy(value) ? value : fallback;
}

json null_or(const json& value, const json& fallback) { return value.is_null() ? fallback : value; }

bool flag(const json& value) { return utils::truthy(value); }

std::string text_or_empty(const json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

json entry(const json& data, std::string_view key, const json& fallback) {
  const json* value = models::find_key(data, key);
  return value ? *value : fallback;
}

json entry(const json& data, std::string_view key) { return entry(data, key, nullptr); }

json entry_or(const json& data, std::string_view key, const json& fallback) {
  const json* value = models::find_key(data, key);
  return value && utils::truthy(*value) ? *value : fallback;
}

// Only a missing key throws; an entry holding null is returned. Use the reference only while
// `data` lives.
const json& required_entry(const json& data, std::string_view key) {
  const json* value = models::find_key(data, key);
  if (!value) throw std::out_of_range("missing key: " + std::string(key));
  return *value;
}

// Give each condition exactly one `?`, since one value is pushed per condition and they bind in
// call order. If the first filter is empty and the second is "b = ?", `where` becomes " WHERE b =
// ?".
void OptionalConditions::add(const std::string& value, std::string_view condition) {
  if (value.empty()) return;
  where += where.empty() ? " WHERE " : " AND ";
  where += condition;
  params.push_back(value);
}

std::string placeholders(size_t count) {
  std::string marks;
  for (size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ", ?";
  return marks;
}

void visit_rows_skipping_unreadable(const std::vector<json>& rows,
                                    const std::function<void(const json&)>& visit,
                                    std::string_view what) {
  for (const json& row : rows) {
    try {
      // Whatever `visit` did before throwing is not undone here.
      visit(row);
    } catch (const std::exception& error) {
      static const auto log = utils::get_logger("services.storage_service");
      log->warn("unreadable {} row {} skipped: {}", what,
                row.empty() ? json(nullptr).dump() : row[0].dump(), error.what());
    }
  }
}

json map_rows_skipping_unreadable(const std::vector<json>& rows,
                                  const std::function<json(const json&)>& map,
                                  std::string_view what) {
  json list = json::array();
  // The push happens only after `map` returns, so a failed row leaves no partial entry in the
  // list.
  visit_rows_skipping_unreadable(
      rows, [&](const json& row) { list.push_back(map(row)); }, what);
  return list;
}

}  // namespace qv::services::storage_rows
