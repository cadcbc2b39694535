// The reader of UN/CEFACT Cross Industry Invoices (the XML of Factur-X, ZUGFeRD and XRechnung).
#pragma once

#include <string_view>
#include <vector>

#include "services/received/spending_import_common.h"

namespace qv::services::spending_import::cii {

inline constexpr std::string_view ROOT = "CrossIndustryInvoice";

// The one invoice of the document, with its arithmetic warnings; ImportFailure
// "unrecognised_format" for another root.
std::vector<ParsedInvoice> parse(Element root);

}  // namespace qv::services::spending_import::cii
