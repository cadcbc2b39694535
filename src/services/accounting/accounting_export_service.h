// The accounting export: its default settings, which book activation reads to tell an edited
// export account from an untouched one.
#pragma once

#include "utils/json_fwd.h"

namespace qv::services {

// digits, customers, sales, vat, irpf, cash, bank, sales_by_rate, vat_by_rate, a3_company,
// include_collections, book_type, activity_code, activity_type, iae.
const json& accounting_default_config();

}  // namespace qv::services
