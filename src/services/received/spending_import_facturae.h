// The reader of Spanish Facturae files (3.2 to 3.2.2, signed or not): one record per invoice of
// the batch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/received/spending_import_common.h"

namespace qv::services::spending_import::facturae {

inline constexpr std::string_view ROOT = "Facturae";

// Every invoice of the file in document order, each with its arithmetic warnings; ImportFailure
// "unrecognised_format" for another root, "no_invoice_in_file" for a file without invoices.
std::vector<ParsedInvoice> parse(Element root);

// The alpha-2 form of a Facturae country code (alpha-3), through the program's country table;
// an unknown three-letter code cut to two letters, anything else upper-cased as it is.
std::string alpha2(std::string_view code);

}  // namespace qv::services::spending_import::facturae
