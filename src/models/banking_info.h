// Bank details printed on a document for payment by transfer, carried as stored; the IBAN of a
// document being made passes prepare_new_document_iban first.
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

// For bank details about to go on a new document (an invoice from the form or an agent, from a
// budget or a recurring template): puts the IBAN in the canonical form of the IBAN rule
// (utils::check_iban), null for one that counts as false or holds only blanks, which printed
// payment details show as no account. Answers why the IBAN fails the rule, leaving it unchanged,
// or "" when it passes. Stored documents keep their IBAN as it was saved.
std::string prepare_new_document_iban(BankingInfo& banking);

}  // namespace qv::models
