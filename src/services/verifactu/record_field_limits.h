// The lengths the agency's schema gives the text fields of a record, checked where the record
// is built: whatever road an invoice takes, a field that would not fit is refused before it is
// chained.
#pragma once

#include "models/invoice.h"

namespace qv::services {

// Throws RecordRefused naming the invoice number (NumSerieFactura, 60 characters) when it is
// longer than the schema allows.
void check_record_number_length(const models::Invoice& invoice);

// Throws RecordRefused naming the first field a registration record would write longer than
// the schema allows: the issuer's name, the recipient's name and other identifier (when the
// record names its recipient), the third party's name (when it issued the invoice), the
// description and the numbers of the invoices it rectifies or replaces.
void check_record_texts(const models::Invoice& invoice);

}  // namespace qv::services
