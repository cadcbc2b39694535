// The rule every issued invoice's references are held to, in the transaction that stores it:
// a reference names one invoice, so no two invoices of an issuer have numbers that read alike
// (reference_keys), and a chain bills one customer, so a rectificative is issued to the customer
// of the invoice it names, whichever of the two is stored first.
#pragma once

#include <cstdint>
#include <optional>

#include "services/store/billing_rule.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::reference_rule {

// Why the invoice stored as `invoice_id` breaks the rule: `reason` is number_taken (its number
// reads as another invoice's of the issuer, own or mirrored, in any environment; the message
// names that invoice), ambiguous_reference (a rectificative naming by the number alone, without
// its series, an invoice the store holds; the message names each invoice of that number),
// number_not_issued (a rectificative naming an invoice the store does not
// hold by a number of a series the store numbers that its counter has not reached, so that the
// counter would issue it later) or other_customer (it names, or is named by, a document of its
// chain issued to another customer; the message names both documents and both customers). None
// when it keeps it. An annulment's record is held to nothing: it carries the number of the invoice
// it annuls.
std::optional<billing_rule::Refusal> refusal(utils::sqlite::Connection& conn, int64_t invoice_id);

// refusal(), thrown as billing_rule::BillingRefused, so the transaction it runs in stores nothing.
void enforce(utils::sqlite::Connection& conn, int64_t invoice_id);

// For a refused record corrected and sent again: a corrected rectificative is refused
// other_customer when issued to another customer than the document it names, and a corrected
// invoice when issued to another customer than a rectificative standing below it (neither
// rejected nor annulled). A wrong tax ID on both is corrected on the rejected rectificative after
// its invoice.
void enforce_correction(utils::sqlite::Connection& conn, int64_t invoice_id);

}  // namespace qv::services::reference_rule
