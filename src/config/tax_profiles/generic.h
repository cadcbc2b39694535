// Every country without a profile of its own: a plain tax ID, required on full invoices; rates
// typed freely.
#pragma once

#include "config/tax_profiles.h"
#include "utils/validators.h"

namespace qv::config::tax_profiles::generic {

inline constexpr TaxProfile PROFILE{
    .country = "",
    .primary_id = {.key = "tax_id", .label = "Tax ID", .check = utils::validate_plain_tax_id},
    .customer_id_required = true,
};

}  // namespace qv::config::tax_profiles::generic
