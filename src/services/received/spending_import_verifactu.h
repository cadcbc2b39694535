// The reader of VERI*FACTU registration files a supplier sends: a bare registration record, the
// submission message, or that message inside a SOAP envelope; one invoice per record, no lines.
#pragma once

#include <string_view>
#include <vector>

#include "services/received/spending_import_common.h"

namespace qv::services::spending_import::verifactu {

inline constexpr std::string_view RECORD = "RegistroAlta";

// The invoices of every registration record in document order, amounts and signs as stated;
// ImportFailure "no_invoice_in_file" when the tree holds no record.
std::vector<ParsedInvoice> parse(Element root);

}  // namespace qv::services::spending_import::verifactu
