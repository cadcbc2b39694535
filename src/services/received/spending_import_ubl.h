// The reader of received UBL 2.1 invoices and credit notes (Peppol BIS 3, XRechnung, other
// EN 16931 profiles and plain UBL), with the surcharge and withholding totals of our own export.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "services/received/spending_import_common.h"

namespace qv::services::spending_import::ubl {

inline constexpr std::array<std::string_view, 2> ROOTS = {"Invoice", "CreditNote"};

// The one invoice of the document, amounts as stated, with its attachment and arithmetic
// warnings; ImportFailure "unrecognised_format" for another root.
std::vector<ParsedInvoice> parse(Element root);

}  // namespace qv::services::spending_import::ubl
