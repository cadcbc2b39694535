// Tax profiles: what one country's invoices need (tax IDs and their checks, rates, withholding,
// surcharge, simplified-invoice limit, currency, date format, paper), the registry that looks a
// profile up by country code, and the tax-ID rules built on the profiles.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::config {

// Validation of one tax ID as typed (any case, with or without separators).
using IdCheck = bool (*)(std::string_view value);

// One tax ID of a country.
struct IdSpec {
  std::string_view key;    // translation key of the label
  std::string_view label;  // fallback label
  IdCheck check = nullptr;
  std::string_view placeholder = "";

  // {key, label, placeholder}; the check is not part of it.
  json to_dict() const;
};

// One country's tax rules. Profiles are constants: build them with designated initialisers and
// share them by const reference.
struct TaxProfile {
  std::string_view country;  // alpha-2 code; empty for the generic profile
  IdSpec primary_id;
  std::optional<IdSpec> secondary_id = std::nullopt;
  bool customer_id_required = false;
  bool issuer_id_required = true;
  bool vat_registration = false;
  std::string_view tax_key = "tax_name_vat";
  std::string_view tax_name = "VAT";
  // Percentages offered for a line, the standard rate first; none where rates are typed freely.
  std::optional<std::span<const double>> rates = std::nullopt;
  double default_rate = 0.0;
  bool withholding = false;
  bool recargo = false;
  // Whole units of `currency`; none where the profile sets no limit.
  std::optional<int> simplified_limit = std::nullopt;
  std::string_view currency = "EUR";
  std::string_view date_format = "dd/mm/yyyy";
  std::string_view paper = "A4";

  // The bridge's view: fifteen members in declaration order, tax_name as {key, label}.
  json to_dict() const;
};

// The profile of an alpha-2 or alpha-3 country code; blank means Spain; a country without a
// profile of its own gets the generic one. Never fails.
const TaxProfile& get_profile(std::string_view country = "");

// The tax ID passes the check of its country's primary ID, or of its secondary ID when
// `secondary` is set; false when the country's profile has no such ID.
bool validate_tax_id(std::string_view value, std::string_view country_code = "ESP",
                     bool secondary = false);

// The country whose rules a customer's tax ID follows, as get_profile accepts it: "ESP" for
// every customer of a Spanish issuer (is_spanish_country), else the customer's country
// (trimmed) or the issuer's.
std::string customer_id_country(std::string_view issuer_country,
                                std::string_view customer_country = "");

// The issuer's tax ID is acceptable for its country; an internal party key only where the
// country lets an issuer work without a tax ID.
bool issuer_id_ok(std::string_view value, std::string_view country);

// The secondary ID is blank or acceptable: the profile's secondary check, or at most 30
// characters where the profile has no secondary ID.
bool secondary_id_ok(std::string_view value, std::string_view country);

}  // namespace qv::config
