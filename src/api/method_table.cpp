#include "api/method_table.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "utils/logging.h"

namespace qv::api {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

json failure(const MethodSpec& spec, const std::string& error) {
  json answer = {{"ok", false}};
  if (spec.failure_reason) answer["reason"] = *spec.failure_reason;
  answer["error"] = error;
  return answer;
}

}  // namespace

Args::Args(const json& list) : list_(list) {}

bool Args::given(std::size_t index) const { return list_.is_array() && index < list_.size(); }

const json& Args::at(std::size_t index, const json& fallback) const {
  return given(index) ? list_[index] : fallback;
}

MethodTable::MethodTable(Guard guard) : guard_(std::move(guard)) {}

void MethodTable::add(MethodSpec spec, Body body) {
  if (spec.name.empty() || spec.name.front() == '_') {
    throw std::logic_error("not a page method name: " + spec.name);
  }
  std::string name = spec.name;
  if (!rows_.emplace(name, Row{std::move(spec), std::move(body)}).second) {
    throw std::logic_error("bridge method registered twice: " + name);
  }
}

json MethodTable::call(const std::string& name, const json& args) const {
  auto it = rows_.find(name);
  if (it == rows_.end()) return {{"ok", false}, {"error", "unknown method: " + name}};
  const Row& row = it->second;
  if (row.spec.permission) {
    json refusal = guard_(*row.spec.permission);
    if (!refusal.is_null()) return refusal;
  }
  try {
    return row.body(Args(args));
  } catch (const std::exception& e) {
    logger()->error("{} failed: {}", name, e.what());
    return failure(row.spec, e.what());
  } catch (...) {
    logger()->error("{} failed", name);
    return failure(row.spec, "unknown error");
  }
}

bool MethodTable::contains(std::string_view name) const { return rows_.find(name) != rows_.end(); }

std::optional<std::string> MethodTable::permission_of(std::string_view name) const {
  auto it = rows_.find(name);
  if (it == rows_.end()) return std::nullopt;
  return it->second.spec.permission;
}

}  // namespace qv::api
