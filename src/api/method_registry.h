// The registry of the page-callable members: every row of the areas, joined in the class's
// order, with its parameters read into names, declared types and default constants. Built once
// and read without locks.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "api/method_rows.h"

#include "utils/json_fwd.h"

namespace qv::api {

struct Parameter {
  std::string name;
  // A declared-type word ("text", "int or null", "EventEmitter", ...).
  std::string type;
  // The default constant in its written JSON type (100 an integer, 0.0 a float); none when the
  // parameter must be given.
  std::optional<json> default_value;
};

struct RegisteredMethod {
  std::string_view name;
  std::vector<Parameter> parameters;
  std::string_view result;
  Guard guard;
};

// The rows of one area from `first` to `last`, both included.
struct Stretch {
  std::span<const MethodRow> rows;
  std::string_view first;
  std::string_view last;
};

class MethodRegistry {
 public:
  // Throws std::logic_error for a name given twice or beginning with an underscore, a row that
  // no stretch covers or two cover, a stretch whose ends are not in order, and parameters,
  // types or defaults that cannot be read.
  explicit MethodRegistry(std::span<const Stretch> order);

  std::span<const RegisteredMethod> methods() const { return methods_; }
  std::optional<std::size_t> index_of(std::string_view name) const;

 private:
  std::vector<RegisteredMethod> methods_;
  std::map<std::string_view, std::size_t, std::less<>> index_;
};

// The members of AppApi.
const MethodRegistry& app_api_registry();

// The parameters of a row's text (see MethodRow::parameters); throws std::logic_error.
std::vector<Parameter> parse_parameters(std::string_view text);

}  // namespace qv::api
