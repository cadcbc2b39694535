/*
 * Turns a method name and its JSON arguments into a bridge answer. The table holds one slot per
 * registry row at the same index, so a single name lookup finds the row's guard, its parameters
 * and its body. Both call forms go through dispatch, which checks the name, the guard, the
 * arguments and the presence of a body in that order and answers at the first that fails. The
 * bound values are pointers into the caller's arguments or the registry's defaults, so both must
 * stay alive and unchanged while the body runs.
 */
#include "api/method_table.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "utils/logging.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// No call can carry the event emitter; the shell hands it over in C++.
constexpr std::string_view NATIVE_ONLY_TYPE = "EventEmitter";

// The bound values, or the argument error that names the parameter.
struct Bound {
  // Each pointer leads into the call's arguments or to a default held by the registry row.
  std::vector<const json*> values;
  json error;  // null when bound
};

Bound argument_error(const std::string& error) {
  return {.values = {}, .error = {{"ok", false}, {"error", error}}};
}

// A text parameter takes any scalar (the members read a number as its text), never an object
// or a list, whose text form would be stored as if it had been typed.
bool wrong_for_text(const Parameter& parameter, const json& sent) {
  // Sent 12 or null, a text parameter passes and the body gets that value unconverted; sent {"a":
  // 1} or [1] it is refused. Other declared types are not compared with the value here.
  const bool text = parameter.type == "text" || parameter.type == "text or null";
  return text && (sent.is_object() || sent.is_array());
}

// The error is written last, so it wins over a kept key of the same name. With reason "x", keys
// {"rows": []} and error "boom" the answer holds ok false, reason "x", rows [] and error "boom".
json failure(const std::optional<std::string>& reason, const std::optional<std::string>& list,
             const json* keys, const std::string& error) {
  json answer = {{"ok", false}};
  if (reason) answer["reason"] = *reason;
  if (list) answer[*list] = json::array({error});
  if (keys != nullptr) answer.update(*keys);
  answer["error"] = error;
  return answer;
}

// Stops at the first problem, and an error result carries no values. On success there is exactly
// one value per parameter, which lets a body index its Args by declaration position.
Bound bind(const RegisteredMethod& method, const json& args, bool named) {
  const auto& parameters = method.parameters;
  if (named ? !args.is_object() : !args.is_array()) {
    return argument_error(std::string(method.name) + ": the arguments must be " +
                          (named ? "an object" : "a list"));
  }
  // The message gives the position of the first surplus argument: five sent for two parameters
  // reads "unexpected argument 3 of 5".
  if (!named && args.size() > parameters.size()) {
    return argument_error(std::string(method.name) + ": unexpected argument " +
                          std::to_string(parameters.size() + 1) + " of " +
                          std::to_string(args.size()));
  }
  // Without this test a misspelled optional name would go unnoticed and its default would be used
  // instead.
  if (named) {
    for (const auto& item : args.items()) {
      const std::string& key = item.key();
      bool known = std::any_of(parameters.begin(), parameters.end(),
                               [&](const Parameter& p) { return p.name == key; });
      if (!known) {
        return argument_error(std::string(method.name) + ": unexpected argument '" +
                              utils::quoted_prefix(key) + "'");
      }
    }
  }
  Bound bound;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& parameter = parameters[i];
    const json* sent = nullptr;
    if (named) {
      auto it = args.find(parameter.name);
      if (it != args.end()) sent = &*it;
    } else if (i < args.size()) {
      sent = &args[i];
    }
    // Tested before looking at whether a value was sent, so a row with such a parameter is refused
    // even when the argument is left out.
    if (parameter.type == NATIVE_ONLY_TYPE) {
      return argument_error(std::string(method.name) + ": argument '" + parameter.name +
                            "' cannot be passed in a call");
    }
    if (sent != nullptr && wrong_for_text(parameter, *sent)) {
      return argument_error(std::string(method.name) + ": argument '" + parameter.name +
                            "' must be text");
    }
    // A null that was sent counts as sent: it is bound as null and does not fall back to the
    // default.
    if (sent != nullptr) {
      bound.values.push_back(sent);
    } else if (parameter.default_value) {
      bound.values.push_back(&*parameter.default_value);
    } else {
      return argument_error(std::string(method.name) + ": missing argument '" + parameter.name +
                            "'");
    }
  }
  return bound;
}

}  // namespace

// The object test belongs here because failure() merges these keys with update(), which throws for
// anything but an object, and there it would throw from inside a catch handler.
std::shared_ptr<const json> keep_on_failure(const json& keys) {
  if (!keys.is_object()) throw std::invalid_argument("the kept failure keys must be an object");
  return std::make_shared<const json>(keys);
}

Args::Args(const json& list) {
  for (const json& value : list) values_.push_back(&value);
}

const json& Args::operator[](std::size_t index) const { return *values_.at(index); }

std::size_t Args::size() const { return values_.size(); }

// The slots are sized once from the registry, which is kept by reference and must outlive the
// table.
MethodTable::MethodTable(const MethodRegistry& registry, PermissionCheck check)
    : registry_(registry), check_(std::move(check)), slots_(registry.methods().size()) {}

void MethodTable::add(const MethodSpec& spec, Body body) {
  auto index = registry_.index_of(spec.name);
  if (!index) throw std::logic_error("no registry row for the body of " + spec.name);
  Slot& slot = slots_[*index];
  // A slot counts as taken once it holds a callable body, so a second add cannot silently replace
  // the first.
  if (slot.body) throw std::logic_error("bridge method given two bodies: " + spec.name);
  slot = {std::move(body), spec.failure_reason, spec.failure_keys, spec.failure_list};
}

// False both for an unknown name and for a row still without a body.
bool MethodTable::has_body(std::string_view name) const {
  auto index = registry_.index_of(name);
  return index && static_cast<bool>(slots_[*index].body);
}

json MethodTable::call(const std::string& name, const json& args) const {
  return dispatch(name, args, false);
}

json MethodTable::call_named(const std::string& name, const json& args) const {
  return dispatch(name, args, true);
}

json MethodTable::dispatch(const std::string& name, const json& args, bool named) const {
  auto index = registry_.index_of(name);
  if (!index) return {{"ok", false}, {"error", "unknown method: " + utils::quoted_prefix(name)}};
  const RegisteredMethod& method = registry_.methods()[*index];
  if (method.guard.guarded()) {
    // Null lets the call continue; any other value is returned to the caller unchanged as the
    // answer.
    json refusal = check_(method.guard.key());
    if (!refusal.is_null()) return refusal;
  }
  // Binding comes before the test for a body, so wrong arguments to a row without one get the
  // argument error, not service_unavailable.
  Bound bound = bind(method, args, named);
  if (!bound.error.is_null()) return bound.error;
  const Slot& slot = slots_[*index];
  if (!slot.body) return {{"ok", false}, {"reason", "service_unavailable"}};
  // Arguments may hold passwords: the log names the member only.
  try {
    return slot.body(Args(std::move(bound.values)));
  } catch (const std::exception& e) {
    logger()->error("{} failed", name);
    return failure(slot.failure_reason, slot.failure_list, slot.failure_keys.get(), e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no text to read, so a fixed one stands in
    // its place.
    logger()->error("{} failed", name);
    return failure(slot.failure_reason, slot.failure_list, slot.failure_keys.get(),
                   "unknown error");
  }
}

}  // namespace qv::api
