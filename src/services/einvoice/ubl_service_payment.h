// The payment means of a UBL invoice, and the SEPA mandate of a direct debit planned at issue.
#pragma once

#include <string>

#include "services/einvoice/ubl_service_vocabulary.h"

namespace qv::models {
struct Invoice;
}  // namespace qv::models

namespace qv::services::ubl_service {

// The "mandate_ref" of the invoice's planned debit as text; empty when unknown.
std::string mandate(const models::Invoice& invoice);

// Appends the one PaymentMeans element of the document.
void payment_means(XmlElement& root, const models::Invoice& invoice);

}  // namespace qv::services::ubl_service
