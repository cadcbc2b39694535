// Spain: NIF, IVA with IRPF withholding and the equivalence surcharge.
#pragma once

#include "config/tax_profiles.h"
#include "utils/validators.h"

namespace qv::config::tax_profiles::es {

// The first entry is also default_rate below, so change both together. The 0.0 entry has no
// counterpart in RECARGO_RATES.
inline constexpr double RATES[] = {21.0, 10.0, 4.0, 0.0};

// With no secondary_id set, validate_tax_id refuses any secondary ID, while secondary_id_ok only
// limits its length.
inline constexpr TaxProfile PROFILE{
    .country = "ES",
    .primary_id = {.key = "tax_id_es",
                   .label = "NIF",
                   .check = utils::validate_nif,
                   .placeholder = "12345678Z"},
    .customer_id_required = true,
    .tax_key = "tax_name_es",
    .tax_name = "IVA",
    .rates = RATES,
    .default_rate = 21.0,
    .withholding = true,
    .recargo = true,
    .simplified_limit = 400,
};

}  // namespace qv::config::tax_profiles::es
