/*
 * Moves bank details between JSON and a struct of three raw values. A value that counts as false
 * is held as null after reading and written as "".
 */
#include "models/banking_info.h"

#include "models/record_values.h"
#include "utils/payment_references.h"

namespace qv::models {
namespace {

json text_or_empty(const json& value) { return is_empty(value) ? json("") : value; }

json value_or_null(const json& data, std::string_view key) {
  const json* value = find_key(data, key);
  return value && !is_empty(*value) ? *value : json(nullptr);
}

}  // namespace

json BankingInfo::to_dict() const {
  json out = json::object();
  out["bank_name"] = text_or_empty(bank_name);
  out["iban"] = text_or_empty(iban);
  out["swift"] = text_or_empty(swift);
  return out;
}

BankingInfo BankingInfo::from_dict(const json& data) {
  require_object(data, "BankingInfo");
  return BankingInfo{.bank_name = value_or_null(data, "bank_name"),
                     .iban = value_or_null(data, "iban"),
                     .swift = value_or_null(data, "swift")};
}

std::string prepare_new_document_iban(BankingInfo& banking) {
  const std::string text = is_empty(banking.iban) ? "" : text_form(banking.iban);
  // A blank account is a valid outcome, not an error: it becomes null and the answer is "".
  if (utils::iban_is_blank(text)) {
    banking.iban = nullptr;
    return "";
  }
  utils::IbanCheck account = utils::check_iban(text);
  // The IBAN is replaced only on success, and the error is a separate member, so it can still be
  // returned after the move.
  if (account.error.empty()) banking.iban = std::move(account.iban);
  return account.error;
}

}  // namespace qv::models
