/*
 * Writes how the invoice is to be paid: the payment type and IBAN choose a means code, and that
 * code then decides whether the bank account or the direct-debit mandate follows.
 */
#include "services/einvoice/ubl_service_payment.h"

#include <nlohmann/json.hpp>

#include "models/invoice.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services::ubl_service {

namespace {

// The text of a value the records carry loosely (normally text); empty for null.
std::string loose_text(const json& value) {
  if (value.is_null()) return "";
  return utils::to_str(value);
}

}  // namespace

// Gives an empty string when pay_debit is no object, lacks the key or holds a falsy value.
std::string mandate(const models::Invoice& invoice) {
  const json& debit = invoice.pay_debit;
  if (!debit.is_object()) return "";
  auto entry = debit.find("mandate_ref");
  if (entry == debit.end() || !utils::truthy(*entry)) return "";
  return loose_text(*entry);
}

void payment_means(XmlElement& root, const models::Invoice& invoice) {
  const std::string type = invoice.payment_type.empty() ? "01" : invoice.payment_type;
  // An IBAN typed in groups is joined, and one of only white space counts as missing.
  const std::string iban = utils::remove_spaces(loose_text(invoice.banking.iban));
  std::string code;
  if (type == "01") {
    code = iban.empty() ? NOT_DEFINED : TRANSFER_WITH_IBAN;
  } else {
    // A type the table does not know falls back to NOT_DEFINED instead of failing.
    code = payment_means_code(type).value_or(NOT_DEFINED);
  }
  XmlElement& means = cac(root, "PaymentMeans");
  cbc(means, "PaymentMeansCode", code);
  cbc(means, "PaymentID", invoice.full_invoice_number());
  if (code == TRANSFER_WITH_IBAN) {
    XmlElement& account = cac(means, "PayeeFinancialAccount");
    cbc(account, "ID", iban);
    const std::string bic = utils::strip(loose_text(invoice.banking.swift));
    if (!bic.empty()) cbc(cac(account, "FinancialInstitutionBranch"), "ID", bic);
  }
  // The lookup is dereferenced unchecked, so the code table must keep its entry for "04".
  if (code == *payment_means_code("04")) {
    const std::string reference = mandate(invoice);
    if (!reference.empty()) cbc(cac(means, "PaymentMandate"), "ID", reference);
  }
}

}  // namespace qv::services::ubl_service
