// The builders of the tools' argument schemas, the shared fragments (paging, dates, document
// lines) and the row helpers with which tools filter, total and unpack bridge results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::mcp::tools {

json obj(const json& properties = nullptr, const std::vector<std::string>& required = {});
json string(std::string_view description, const std::vector<std::string>& enum_values = {});
json integer(std::string_view description, std::optional<int64_t> minimum = std::nullopt,
             std::optional<int64_t> maximum = std::nullopt);
json number(std::string_view description);
json boolean(std::string_view description);

inline constexpr std::string_view DATE = "Date as YYYY-MM-DD.";
// The limit and offset arguments a paging tool merges into its properties.
const json& page();
// One document line, and a list of at least one.
const json& line_item();
const json& items();

// The rows whose named fields contain the trimmed query, case-insensitively; all of them when
// the query is empty.
json text_filter(const json& rows, const json& query, const std::vector<std::string>& fields);
// The value's day (its first 10 characters) lies within the inclusive bounds.
bool in_range(const json& value, const json& date_from, const json& date_to);
// The sum of `key` over the rows that are not annulled, rounded to cents (ties to even).
// Throws std::invalid_argument for a counted text that is no number.
double amount_sum(const json& rows, const std::string& key = "total");
// A copy of the result's `key` list; empty when there is none.
json ok_rows(const json& result, const std::string& key = "rows");
// The value as int() reads it (a fraction cut toward zero, a text holding a whole number);
// throws std::invalid_argument naming `what` when it is missing, null, not whole or beyond 64
// bits.
int64_t whole_value(const json& value, const std::string& what);
// The argument `key` read by whole_value.
int64_t whole_arg(const json& args, const std::string& key);

}  // namespace qv::mcp::tools
