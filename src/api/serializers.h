// The one coercion of bridge values to JSON: dates become ISO text, records their to_dict,
// containers new lists and maps, and any other value its text form.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "utils/datetime.h"
#include "utils/json_fwd.h"
#include "utils/json_text.h"

namespace qv::api {

namespace serializers_detail {

// Having a to_dict that can be called on a const value is all that makes a type a record.
template <class T>
concept Record = requires(const T& value) {
  {value.to_dict()};
};

template <class T>
concept KeyedRange = std::ranges::range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

// Ranges are left out because std::array also has a tuple_size; it is handled as a list instead.
template <class T>
concept TupleLike = requires {
  typename std::tuple_size<T>::type;
}
&&!std::ranges::range<T>;

// JSON object keys must be text, so the integer key 42 becomes "42". A bool is integral too: true
// becomes "1".
template <class T>
std::string key_text(const T& key) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(key));
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(key);
  } else {
    return fmt::format("{}", key);
  }
}

}  // namespace serializers_detail

// Declared ahead of the optional overload, whose call on an int or std::string would not find it
// otherwise: argument-dependent lookup does not search this namespace for such types.
template <class T>
json to_jsonable(const T& value);

template <class T>
json to_jsonable(const std::optional<T>& value) {
  return value ? to_jsonable(*value) : json(nullptr);
}

// The order of the branches matters. A json value and a std::string are ranges as well, and a map
// would be listed as pairs if the plain range branch came first. A map from 3 to the list 1, 2
// becomes {"3": [1, 2]}.
template <class T>
json to_jsonable(const T& value) {
  using namespace serializers_detail;
  if constexpr (std::is_same_v<T, json>) {
    // Copying a value recurses as deep as it nests.
    if (!utils::json_depth_within(value, utils::JSON_MAX_DEPTH)) {
      throw utils::JsonLimitError("value nests deeper than " +
                                  std::to_string(utils::JSON_MAX_DEPTH) + " levels");
    }
    return value;
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_arithmetic_v<T>) {
    return json(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return json(std::string(std::string_view(value)));
  } else if constexpr (std::is_same_v<T, utils::DateTime>) {
    return utils::isoformat(value);
  } else if constexpr (std::is_same_v<T, std::chrono::year_month_day>) {
    return utils::format_iso_date(value);
  } else if constexpr (KeyedRange<T>) {
    json out = json::object();
    // Items whose keys give the same text, as in a multimap, overwrite one another and the last
    // stays.
    for (const auto& [key, item] : value) out[key_text(key)] = to_jsonable(item);
    return out;
  } else if constexpr (TupleLike<T>) {
    json out = json::array();
    // The fold keeps element order: a pair of 1 and "a" becomes [1, "a"].
    std::apply([&out](const auto&... items) { (out.push_back(to_jsonable(items)), ...); }, value);
    return out;
  } else if constexpr (std::ranges::range<T>) {
    json out = json::array();
    for (const auto& item : value) out.push_back(to_jsonable(item));
    return out;
  } else if constexpr (Record<T>) {
    // The dictionary is converted in turn, so a json result also passes the depth test above.
    return to_jsonable(value.to_dict());
  } else {
    // A type that reaches this branch needs an fmt formatter, or the template does not compile.
    return fmt::format("{}", value);
  }
}

}  // namespace qv::api
