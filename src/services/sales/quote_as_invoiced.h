// A quote as its invoices carry it: the figures a deposit and a final share, and the total every
// document derived from it is held to.
#pragma once

#include <string>

#include "models/invoice.h"
#include "utils/decimal.h"
#include "utils/json_fwd.h"

namespace qv::services {

class InvoiceService;
class StorageService;

// The invoice as the issue will carry it: the issuer completed, the country's tax rules and the
// customer's equivalence surcharge applied (the issue's own steps, which change nothing a second
// time).
models::Invoice as_issued(const InvoiceService* issuing, models::Invoice invoice);

// The stored budget `budget` as one invoice of `invoice_type` from `issuer`, as issued.
models::Invoice quote_as_invoiced(const InvoiceService* issuing, const json& budget,
                                  const models::Issuer& issuer, const std::string& invoice_type);

// What the stored budget `budget` totals as an F1 of the store's current issuer, as issued: the
// most the documents derived from it may bill.
utils::Decimal quote_total(const InvoiceService* issuing, const StorageService& storage,
                           const json& budget);

}  // namespace qv::services
