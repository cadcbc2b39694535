/*
 * Holds tool arguments to a small part of JSON Schema in two phases. The first walks a schema and
 * throws on a keyword, type name or keyword value it can't handle; the second walks schema and
 * value together and returns the first mismatch as text. The second reads keyword values without
 * testing their shape, so a schema has to pass the first before it is used. Both extend a path as
 * they descend, such as arguments.items[0].price, to tell the caller where the problem lies. No
 * state is kept between calls.
 */
#include "mcp_server/schema_check.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "utils/json_text.h"

namespace qv::mcp {
namespace {

constexpr std::array<std::string_view, 10> KEYWORDS = {
    "type",  "properties", "additionalProperties", "required", "enum", "minimum", "maximum",
    "items", "minItems",   "description"};
constexpr std::array<std::string_view, 6> TYPES = {"object", "string",  "integer",
                                                   "number", "boolean", "array"};

bool known(std::string_view word, auto& list) {
  for (std::string_view entry : list) {
    if (entry == word) return true;
  }
  return false;
}

// The root has depth 0 and each step into a property or into items adds one. This cap also bounds
// the recursion of violation, which goes down only where the schema has a subschema.
void check_within(const json& schema, const std::string& where, int depth) {
  if (depth > utils::JSON_MAX_DEPTH) throw std::invalid_argument(where + ": schema too deep");
  if (!schema.is_object()) throw std::invalid_argument(where + ": a schema must be an object");
  for (const auto& [key, value] : schema.items()) {
    if (!known(key, KEYWORDS)) throw std::invalid_argument(where + ": keyword " + key);
    // The type must be a single name: a list such as ["string", "null"] is refused, because
    // has_type compares against one string.
    if (key == "type" && !(value.is_string() && known(value.get<std::string>(), TYPES))) {
      throw std::invalid_argument(where + ": type " + value.dump());
    }
    if (key == "properties") {
      if (!value.is_object()) throw std::invalid_argument(where + ": properties");
      // Property names are free and not matched against KEYWORDS; just the schemas under them are
      // checked. A property may therefore be called "pattern" although no such keyword is known.
      for (const auto& [name, sub] : value.items())
        check_within(sub, where + "." + name, depth + 1);
    }
    // An array of schemas for items fails the is_object test of the nested call, so one schema
    // covers all the elements.
    if (key == "items") check_within(value, where + "[]", depth + 1);
    if (key == "additionalProperties" && !value.is_boolean()) {
      throw std::invalid_argument(where + ": additionalProperties must be true or false");
    }
    if (key == "required" && !value.is_array()) throw std::invalid_argument(where + ": required");
    if (key == "enum" && !value.is_array()) throw std::invalid_argument(where + ": enum");
    if ((key == "minimum" || key == "maximum") && !value.is_number()) {
      throw std::invalid_argument(where + ": " + key);
    }
    // violation reads this as std::size_t, where a negative number would turn into a huge one.
    if (key == "minItems" && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
      throw std::invalid_argument(where + ": minItems");
    }
  }
}

bool has_type(const json& value, const std::string& type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "number") return value.is_number();
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    if (!value.is_number_float()) return false;
    double number = value.get<double>();
    // 3.0 counts as an integer and 3.5 does not. Infinity equals its own floor, so isfinite has to
    // rule it out.
    return std::isfinite(number) && std::floor(number) == number;
  }
  return false;
}

// JSON Schema equality: numbers by value (1 equals 1.0), never a boolean equal to a number.
bool same(const json& a, const json& b) {
  // Comes before the type comparison because the library stores 1 and 1.0 under different types,
  // which would make them unequal below.
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.is_number() != b.is_number()) return false;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus finding each key of a in b prove that the key sets match, so b needs no
    // pass of its own.
    if (a.size() != b.size()) return false;
    for (const auto& [key, item] : a.items()) {
      if (!b.contains(key) || !same(item, b[key])) return false;
    }
    return true;
  }
  return a == b;
}

// Goes depth first and stops at the first failure, so the caller hears of one problem at a time. A
// keyword that doesn't fit the value's type is skipped: minimum says nothing about a string unless
// type refuses it first.
std::optional<std::string> violation(const json& schema, const json& value,
                                     const std::string& where) {
  auto fail = [&where](const std::string& why) { return where + ": " + why; };
  if (auto type = schema.find("type"); type != schema.end()) {
    if (!has_type(value, type->get<std::string>())) {
      return fail("expected " + type->get<std::string>());
    }
  }
  if (auto allowed = schema.find("enum"); allowed != schema.end()) {
    bool found = false;
    for (const json& option : *allowed) found = found || same(option, value);
    if (!found) return fail("not one of the allowed values " + allowed->dump());
  }
  if (value.is_number()) {
    double number = value.get<double>();
    // Both bounds are inclusive: with a minimum of 0, the value 0 passes and -0.01 fails.
    if (auto min = schema.find("minimum"); min != schema.end() && number < min->get<double>()) {
      return fail("less than the minimum " + min->dump());
    }
    if (auto max = schema.find("maximum"); max != schema.end() && number > max->get<double>()) {
      return fail("greater than the maximum " + max->dump());
    }
  }
  if (value.is_object()) {
    const json properties = schema.value("properties", json::object());
    if (auto required = schema.find("required"); required != schema.end()) {
      for (const json& name : *required) {
        if (name.is_string() && !value.contains(name.get<std::string>())) {
          return fail("missing required property '" + name.get<std::string>() + "'");
        }
      }
    }
    // Without the keyword an object is open, and properties the schema doesn't list pass
    // unchecked.
    bool closed = schema.value("additionalProperties", true) == false;
    for (const auto& [key, item] : value.items()) {
      auto sub = properties.find(key);
      if (sub == properties.end()) {
        if (closed) return fail("unexpected property '" + key + "'");
        continue;
      }
      // The nested message already carries the full path, so it is returned as it is instead of
      // going through fail again.
      if (auto why = violation(*sub, item, where + "." + key)) return why;
    }
  }
  if (value.is_array()) {
    auto min = schema.find("minItems");
    if (min != schema.end() && value.size() < min->get<std::size_t>()) {
      return fail("fewer than " + min->dump() + " items");
    }
    if (auto items = schema.find("items"); items != schema.end()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto why = violation(*items, value[i], where + "[" + std::to_string(i) + "]")) {
          return why;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void check_schema_keywords(const json& schema) { check_within(schema, "input_schema", 0); }

std::optional<std::string> schema_violation(const json& schema, const json& value) {
  return violation(schema, value, "arguments");
}

}  // namespace qv::mcp
