// The configured rules as they apply to the records: which SIF mode an issuer's records run
// under, whether a printed invoice carries the AEAT QR code, what the program has saved about an
// issuer (country, second identifier, currency, VAT registration) for invoices built from
// partial data, and an invoice's data-protection footer.
#pragma once

#include <string>
#include <string_view>

#include "config/verifactu_config.h"

namespace qv::models {

struct Invoice;
struct Issuer;

// An absent issuer counts as Spanish.
bool is_spanish_issuer(const Issuer* issuer);

// "local_compliance" for a foreign issuer or for any configured value other than exactly one
// of config::MODES; otherwise the configured mode.
std::string effective_mode(const Issuer* issuer, std::string_view configured);

// Whether the printed invoice carries the AEAT QR code: never for a foreign issuer, always for a
// record of a sending mode or a local record dated on or after config::SIF_MANDATORY_FROM, and
// before that date on a local record only when `hide_local_qr` is false.
bool show_qr(const Invoice& invoice, bool hide_local_qr = true);

// The AEAT captions go with the QR code.
bool show_aeat_captions(const Invoice& invoice, bool hide_local_qr = true);

// Fills an empty secondary_id and currency from the saved issuer (config::stored_issuer), and
// turns vat_registered off when the saved issuer says false; the caller's values win otherwise.
void apply_stored_extras(Issuer& issuer, config::IssuerDirectory* storage = nullptr);

// Gives a Spanish (or blank) issuer its saved foreign country; a foreign country is kept.
void apply_stored_country(Issuer* issuer, config::IssuerDirectory* storage = nullptr);

// config::gdpr_notice for the invoice's type and issuer.
std::string gdpr_notice(std::string_view language, const Invoice& invoice);

}  // namespace qv::models
