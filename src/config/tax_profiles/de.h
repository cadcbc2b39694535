// Germany: the issuer shows its Steuernummer or its USt-IdNr. (§14 UStG); 19 % and 7 % USt.
#pragma once

#include "config/tax_profiles.h"
#include "utils/validators.h"

namespace qv::config::tax_profiles::de {

// The standard rate comes first, and the closing 0.0 lets a line go untaxed. The profile holds
// only a span over this array, so the array needs static storage.
inline constexpr double RATES[] = {19.0, 7.0, 0.0};

// Members left out keep the defaults of TaxProfile: an issuer ID is required, a customer ID is
// not, and amounts are in EUR.
inline constexpr TaxProfile PROFILE{
    .country = "DE",
    .primary_id = {.key = "tax_id_de",
                   .label = "Steuernummer / USt-IdNr.",
                   .check = utils::validate_de_tax_id,
                   .placeholder = "12/345/67890"},
    .secondary_id = IdSpec{.key = "tax_id_de_vat",
                           .label = "USt-IdNr.",
                           .check = utils::validate_de_vat,
                           .placeholder = "DE123456789"},
    .vat_registration = true,
    .tax_key = "tax_name_de",
    .tax_name = "USt.",
    .rates = RATES,
    .default_rate = 19.0,
    .simplified_limit = 250,
    .date_format = "dd.mm.yyyy",
};

}  // namespace qv::config::tax_profiles::de
