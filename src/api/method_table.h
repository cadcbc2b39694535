// The bridge's registry of page-callable methods: one row per method with its name, the
// permission key that guards it (none for an open method) and its body. A call passes the guard
// first, then runs the body inside the catch-all that turns any failure into a bridge answer.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::api {

// The positional arguments of one call, as the page sent them.
class Args {
 public:
  explicit Args(const json& list);
  // Argument `index`, or `fallback` when it was not passed.
  const json& at(std::size_t index, const json& fallback) const;
  bool given(std::size_t index) const;

 private:
  const json& list_;
};

struct MethodSpec {
  std::string name;
  // The permission key that the session must hold; none for an unguarded method.
  std::optional<std::string> permission;
  // The `reason` that the catch-all puts between `ok` and `error`; none for no reason.
  std::optional<std::string> failure_reason;
};

class MethodTable {
 public:
  using Body = std::function<json(const Args& args)>;
  // Answers the refusal for a key, or null when the session may use it.
  using Guard = std::function<json(std::string_view permission)>;

  explicit MethodTable(Guard guard);

  // Throws std::logic_error for a name registered twice or one that begins with an underscore
  // (private to the program).
  void add(MethodSpec spec, Body body);

  // The answer of the named method: the guard's refusal, the body's answer, or the catch-all's
  // failure answer, logged as "<name> failed". An unknown name answers ok false with error.
  json call(const std::string& name, const json& args) const;

  bool contains(std::string_view name) const;
  // The key that guards `name`; none for an unguarded or unknown method.
  std::optional<std::string> permission_of(std::string_view name) const;

 private:
  struct Row {
    MethodSpec spec;
    Body body;
  };
  Guard guard_;
  std::map<std::string, Row, std::less<>> rows_;
};

}  // namespace qv::api
