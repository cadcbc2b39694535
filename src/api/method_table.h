// The dispatcher of one script interface over its registry. A call looks the name up, passes
// the row's guard before any argument is read, binds the arguments to the row's parameters and
// runs the body inside the one catch-all that turns any failure into a bridge answer. The
// page's handler, the agent tools, tests and bodies that call another member all come here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/method_registry.h"
#include "utils/json_fwd.h"

namespace qv::api {

// The arguments of one call, bound to the row's parameters: one value per parameter, in
// declaration order, the sent one or the default, each read where it is (none is copied; they
// must outlive the Args).
class Args {
 public:
  // The elements of the list.
  explicit Args(const json& list);
  explicit Args(std::vector<const json*> values) : values_(std::move(values)) {}
  // The value of parameter `index`; throws std::out_of_range past the row's parameters.
  const json& operator[](std::size_t index) const;
  std::size_t size() const;

 private:
  std::vector<const json*> values_;
};

struct MethodSpec {
  std::string name;
  // The `reason` that the catch-all puts between `ok` and `error`; none for no reason.
  std::optional<std::string> failure_reason;
  // The keys that the catch-all keeps after `reason`, an object made by keep_on_failure: a
  // list key as [] and fixed keys with their neutral values ({"rows": []}, {"profile": null}).
  std::shared_ptr<const json> failure_keys;
  // A key, after `reason`, whose list holds the failure's text as its one element ("errors").
  std::optional<std::string> failure_list;
};

// The failure_keys of a spec; throws std::invalid_argument unless `keys` is an object.
std::shared_ptr<const json> keep_on_failure(const json& keys);

class MethodTable {
 public:
  using Body = std::function<json(const Args& args)>;
  // Answers the refusal for a key, or null when the session may use it.
  using PermissionCheck = std::function<json(std::string_view permission)>;

  MethodTable(const MethodRegistry& registry, PermissionCheck check);

  // Gives the row `spec.name` its body. Throws std::logic_error for a name the registry does
  // not hold or one that has a body already. Bodies are given while the owner is built, before
  // any call.
  void add(const MethodSpec& spec, Body body);

  // A call with the arguments by position (a list). A row without a body answers
  // service_unavailable.
  json call(const std::string& name, const json& args) const;
  // A call with the arguments by name (an object), as the agent tools send them.
  json call_named(const std::string& name, const json& args) const;

  const MethodRegistry& registry() const { return registry_; }
  bool has_body(std::string_view name) const;

 private:
  struct Slot {
    Body body;
    std::optional<std::string> failure_reason;
    std::shared_ptr<const json> failure_keys;
    std::optional<std::string> failure_list;
  };

  json dispatch(const std::string& name, const json& args, bool named) const;

  const MethodRegistry& registry_;
  PermissionCheck check_;
  std::vector<Slot> slots_;  // by registry index
};

}  // namespace qv::api
