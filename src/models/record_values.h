// The readings of dictionary values that the records' factories share.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::models {

// The value under `key`, or nullptr when the key is missing (or `data` is not an object).
const json* find_key(const json& data, std::string_view key);

// Throws std::invalid_argument naming `record` when `data` is not an object.
void require_object(const json& data, std::string_view record);

// Empty: null, false, zero, empty text, an empty list or object.
bool is_empty(const json& value);

// The text form of a value: text unchanged, numbers in their shortest form ("7.0", "1e-05"),
// other values as utils::to_str.
std::string text_form(const json& value);

// A value taken as it stands into a text field: null gives empty text, any other value its
// text form.
std::string text_value(const json& value);

// A value taken as it stands into a field of text or none: null gives none.
std::optional<std::string> optional_text_value(const json& value);

// A value taken as it stands into a field of an integer or none: an integer gives itself, any
// other value none.
std::optional<int64_t> optional_int_value(const json& value);

// The value under `key` taken as it stands into a text field (text_value), or `fallback` when
// the key is missing.
std::string text_at(const json& data, std::string_view key, std::string_view fallback);

// The value under `key` taken into a field of text or none; none when the key is missing.
std::optional<std::string> optional_text_at(const json& data, std::string_view key);

// The value under `key` as its text form, or `fallback` when the key is missing or the value
// is empty.
std::string nonempty_text_at(const json& data, std::string_view key, std::string_view fallback);

// The value under `key` as its text form when it is not empty; none when the key is missing or
// the value is empty (stored empty text becomes none).
std::optional<std::string> nonempty_text_or_none_at(const json& data, std::string_view key);

// The value under `key` taken into a field of an integer or none; none when the key is missing.
std::optional<int64_t> optional_int_at(const json& data, std::string_view key);

// A field of a value or none in a dictionary form: the value, or null. Date-times as ISO text
// (utils::isoformat).
json json_or_null(const std::optional<std::string>& value);
json json_or_null(const std::optional<int64_t>& value);
json json_or_null(const std::optional<double>& value);
json json_or_null(const std::optional<utils::DateTime>& value);

// A number from a value (utils::to_float: numbers, booleans and decimal text with a point);
// throws std::invalid_argument naming `key` when it does not read.
double required_number(const json& value, std::string_view key);

// Whether `value` is one of the codes of a table (exact comparison).
template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& codes, std::string_view value) {
  return std::find(codes.begin(), codes.end(), value) != codes.end();
}

// A floating-point number from a value: null gives `fallback`; otherwise its text form with
// every comma made a point, read as a number ("12,5" gives 12.5); `fallback` when that does
// not read (booleans, lists, "1.234,56", non-finite numbers).
double coerce_float(const json& value, double fallback = 0.0);

}  // namespace qv::models
