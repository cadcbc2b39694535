// United Kingdom: VAT registration number or Companies House number; 20 %, 5 % and 0 % VAT.
#pragma once

#include "config/tax_profiles.h"
#include "utils/validators.h"

namespace qv::config::tax_profiles::gb {

// The profile's span points at this array, standard rate first; default_rate below repeats that
// first entry.
inline constexpr double RATES[] = {20.0, 5.0, 0.0};

// The tax name and its key stay at the defaults, which already read VAT. The simplified limit of
// 250 counts in pounds, because it is in units of `currency`.
inline constexpr TaxProfile PROFILE{
    .country = "GB",
    .primary_id = {.key = "tax_id_gb",
                   .label = "VAT Reg. No. / Company No.",
                   .check = utils::validate_gb_tax_id,
                   .placeholder = "GB123456789"},
    .secondary_id = IdSpec{.key = "tax_id_gb_company",
                           .label = "Company No.",
                           .check = utils::validate_gb_company_no,
                           .placeholder = "01234567"},
    .issuer_id_required = false,
    .vat_registration = true,
    .rates = RATES,
    .default_rate = 20.0,
    .simplified_limit = 250,
    .currency = "GBP",
};

}  // namespace qv::config::tax_profiles::gb
