// The invoice record an invoice form payload describes: a pure translation of its keys into the
// invoice, its parties, lines, bank details, Facturae routing and references. It allocates no
// number and applies no tax rule; the issuing service does that afterwards.
#pragma once

#include <optional>

#include "api/invoice_payload.h"
#include "models/invoice.h"
#include "utils/datetime.h"

namespace qv::api {

// The invoice, or none (logged) when a value cannot be converted: a line number or the
// withholding that is not a finite number, a value to trim that is not text, a part that is not
// an object, or totals that do not come out finite. `now` is the issue date of a payload whose
// invoice_date is empty or unreadable.
std::optional<models::Invoice> build_invoice_from_payload(const json& payload,
                                                          const IssuerCountryLookup& issuer_country,
                                                          const utils::DateTime& now);

}  // namespace qv::api
