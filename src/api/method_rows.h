// The rows of the bridge's method registry: one per page-callable member of AppApi, with its
// parameters as the member declares them, its result and its guard. Each area keeps its rows
// beside its bodies; method_registry joins them in the class's order.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

#include "services/users/user_service.h"

namespace qv::api {

// The permission key a row requires, or none. There is no default: every row says which. A key
// that the users service does not define fails to compile.
class Guard {
 public:
  consteval explicit Guard(std::string_view key) : key_(key) {
    if (std::find(services::PERMISSIONS.begin(), services::PERMISSIONS.end(), key) ==
        services::PERMISSIONS.end()) {
      throw "permission key not defined by the users service";
    }
  }
  static consteval Guard none() { return Guard(); }

  constexpr bool guarded() const { return !key_.empty(); }
  constexpr std::string_view key() const { return key_; }

 private:
  consteval Guard() = default;
  std::string_view key_;
};

struct MethodRow {
  std::string_view name;
  // "name: type = default, ..." in declaration order; empty for none. Defaults are JSON
  // constants; a type is one of the declared-type words (see method_registry).
  std::string_view parameters;
  // "object", "object of text", or "nothing".
  std::string_view result;
  Guard guard;
};

// The areas' rows, each in the class's order.
std::span<const MethodRow> shell_rows();
std::span<const MethodRow> issuing_rows();
std::span<const MethodRow> invoice_record_rows();
std::span<const MethodRow> master_data_rows();
std::span<const MethodRow> spending_rows();
std::span<const MethodRow> ledger_rows();
std::span<const MethodRow> collection_rows();
std::span<const MethodRow> sales_document_rows();
std::span<const MethodRow> hub_rows();

}  // namespace qv::api
