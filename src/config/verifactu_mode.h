// Which SIF mode an issuer's records run under, whether a printed invoice carries the AEAT QR
// code, and what the program has saved about an issuer (country, second identifier, currency,
// VAT registration) for invoices built from partial data.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "config/verifactu_config.h"
#include "utils/json_fwd.h"

namespace qv::models {
struct Invoice;
struct Issuer;
}  // namespace qv::models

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

// An absent issuer counts as Spanish.
bool is_spanish_issuer(const models::Issuer* issuer);

// "local_compliance" for a foreign issuer or for any configured value other than exactly one
// of MODES; otherwise the configured mode.
std::string effective_mode(const models::Issuer* issuer, std::string_view configured);

// Whether the printed invoice carries the AEAT QR code: never for a foreign issuer, always for a
// record of a sending mode or a local record dated on or after SIF_MANDATORY_FROM, and before
// that date on a local record only when `hide_local_qr` is false.
bool show_qr(const models::Invoice& invoice, bool hide_local_qr = true);

// The AEAT captions go with the QR code.
bool show_aeat_captions(const models::Invoice& invoice, bool hide_local_qr = true);

// The lookups below read the saved issuer profile (setting `issuer_profile`) from the settings
// store afresh at each call, then the issuers table of `storage` when given. They never throw: a
// failing step is logged and passed over.

// The saved country code in upper case, or "".
std::string stored_issuer_country(std::string_view nif, IssuerDirectory* storage = nullptr);

// A copy of the saved profile when its nif matches, else of the issuers row, else an empty
// object.
json stored_issuer(std::string_view nif, IssuerDirectory* storage = nullptr);

// Fills an empty secondary_id and currency from the saved issuer, and turns vat_registered off
// when the saved issuer says false; the caller's values win otherwise.
void apply_stored_extras(models::Issuer& issuer, IssuerDirectory* storage = nullptr);

// Gives a Spanish (or blank) issuer its saved foreign country; a foreign country is kept.
void apply_stored_country(models::Issuer* issuer, IssuerDirectory* storage = nullptr);

}  // namespace qv::config
