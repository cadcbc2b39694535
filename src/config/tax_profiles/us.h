// United States: EIN; sales tax typed per line; Letter paper.
#pragma once

#include "config/tax_profiles.h"
#include "utils/validators.h"

namespace qv::config::tax_profiles::us {

inline constexpr TaxProfile PROFILE{
    .country = "US",
    .primary_id = {.key = "tax_id_us",
                   .label = "EIN",
                   .check = utils::validate_us_ein,
                   .placeholder = "12-3456789"},
    .issuer_id_required = false,
    .tax_key = "tax_name_us",
    .tax_name = "Sales tax",
    .currency = "USD",
    .date_format = "mm/dd/yyyy",
    .paper = "Letter",
};

}  // namespace qv::config::tax_profiles::us
