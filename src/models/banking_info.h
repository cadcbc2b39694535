// Bank details printed on a document for payment by transfer, carried unchecked.
#pragma once

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::models {

// Each field holds the value it was given (normally text; null when absent), neither validated
// nor converted: an IBAN stays as entered, a number read from a dictionary stays a number.
struct BankingInfo {
  json bank_name;
  json iban;
  json swift;

  // The three keys in field order, a value that counts as false written as "".
  json to_dict() const;
  // A missing key or a value that counts as false gives null; any other value is taken as it
  // stands. Fails only when `data` is not an object.
  static BankingInfo from_dict(const json& data);

  bool operator==(const BankingInfo&) const = default;
};

}  // namespace qv::models
