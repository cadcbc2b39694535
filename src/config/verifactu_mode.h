// The SIF modes, the date from which every local record carries the AEAT QR code, and what the
// program has saved about an issuer (country, second identifier, currency, VAT registration);
// models/record_rules applies them to the records.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "config/verifactu_config.h"
#include "utils/json_fwd.h"

namespace qv::config {

// "local_compliance": chained and signed locally, never sent; "preproduction": sent to the
// AEAT's test service; "production": sent to its production service.
inline constexpr std::array<std::string_view, 3> MODES = {"local_compliance", "preproduction",
                                                          "production"};
inline constexpr std::string_view LOCAL = MODES[0];

// From this date on every local record of a Spanish issuer carries the AEAT QR code.
inline constexpr std::chrono::year_month_day SIF_MANDATORY_FROM{
    std::chrono::year{2028}, std::chrono::October, std::chrono::day{1}};

// The code without surrounding white space, in upper case, is "", "ES" or "ESP".
bool is_spanish_country(std::string_view code);

// The lookups below read the saved issuer profile (setting `issuer_profile`) from the settings
// store afresh at each call, then the issuers table of `storage` when given. They never throw: a
// failing step is logged and passed over.

// The saved country code in upper case, or "".
std::string stored_issuer_country(std::string_view nif, IssuerDirectory* storage = nullptr);

// A copy of the saved profile when its nif matches, else of the issuers row, else an empty
// object.
json stored_issuer(std::string_view nif, IssuerDirectory* storage = nullptr);

}  // namespace qv::config
