// One cash event of the payment ledger: a collection against an issued invoice or a payment
// against a spending.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::models {

// A budget's rows hold the card money paid on it that none of its invoices takes.
inline constexpr std::array<std::string_view, 3> SOURCE_TYPES = {"invoice", "spending", "budget"};
inline constexpr std::array<std::string_view, 2> DIRECTIONS = {"in", "out"};
// The document states PaymentService derives; never a field of a payment.
inline constexpr std::array<std::string_view, 4> PAYMENT_STATUS = {"pending", "partial", "paid",
                                                                   "overdue"};

struct PaymentFields {
  // One of SOURCE_TYPES.
  std::string source_type = "invoice";
  // Row id of the source document.
  int64_t source_id = 0;
  // "in" or "out"; derived from the source type when it is neither.
  std::string direction;
  // Held rounded to 2 decimals.
  double amount = 0.0;
  std::string payment_date;
  std::string method;
  std::string reference;
  std::string notes;
  std::optional<int64_t> id;
  // Set by the store.
  std::optional<std::string> created_at;

  bool operator==(const PaymentFields&) const = default;
};

struct Payment : PaymentFields {
  // A source type outside SOURCE_TYPES becomes "invoice"; a direction outside DIRECTIONS is
  // derived ("out" for a spending, else "in"); the amount is rounded to 2 decimals (a
  // non-finite amount gives 0.0).
  Payment() : Payment(PaymentFields{}) {}
  Payment(PaymentFields fields);  // NOLINT

  // id first, then the fields in order, created_at last.
  json to_dict() const;
  // Null or an empty object gives the default payment; fails (std::invalid_argument) only on
  // a non-empty `data` that is not an object.
  static Payment from_dict(const json& data);

  bool operator==(const Payment&) const = default;
};

}  // namespace qv::models
