// A stored invoice as the payload of the new-invoice form ("clone"): the same parties, lines,
// payment terms and texts, without its number, fingerprint, AEAT state or references.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::services::invoice_clone {

inline constexpr std::array<std::string_view, 8> PARTY_KEYS = {
    "name", "nif", "address", "email", "phone", "postal_code", "town", "province"};
inline constexpr std::array<std::string_view, 7> ITEM_KEYS = {
    "description", "quantity",       "unit_price",  "vat_rate",
    "discount",    "operation_type", "product_code"};
inline constexpr std::array<std::string_view, 2> CLONABLE_TYPES = {"F1", "F2"};

// The refusal of a clone; `reason` ("not_found" or "not_clonable") is also its message.
class CloneError : public std::invalid_argument {
 public:
  explicit CloneError(const std::string& reason) : std::invalid_argument(reason), reason(reason) {}
  const std::string reason;
};

// The form payload of a stored invoice map (or null); throws CloneError.
json invoice_form(const json& invoice);

// The eight PARTY_KEYS of a stored party as texts; "" for what is missing or counts as false.
json party(const json& raw);

// The first ten characters of the value's text read as an ISO date, as dd/mm/yyyy; "" otherwise.
std::string day(const json& value);

}  // namespace qv::services::invoice_clone
