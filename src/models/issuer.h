// The two parties of a sales document: the issuer (seller) and the recipient (buyer), with
// their dictionary forms.
#pragma once

#include <optional>
#include <string>

#include "models/kept_values.h"
#include "utils/json_fwd.h"

namespace qv::models {

struct Issuer {
  std::string name;
  std::string address;
  // Stored exactly as given; for an issuer without a tax ID, its internal key.
  std::string nif;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> postal_code;
  std::optional<std::string> town;
  std::optional<std::string> province;
  // ISO 3166 alpha-3.
  std::string country_code = "ESP";
  // "F" natural person, "J" legal entity; none lets the Facturae writer derive it.
  std::optional<std::string> person_type;
  std::optional<std::string> first_surname;
  std::optional<std::string> second_surname;
  // The AEAT's two-digit ClaveRegimen used when an invoice names none.
  std::string default_clave_regimen = "01";
  bool is_manager = false;
  // A second tax identifier (German VAT number, British company number).
  std::string secondary_id;
  // ISO 4217; empty means the currency of the issuer's country.
  std::string currency;
  bool vat_registered = true;
  // The values from_dict read into text fields that were not text, for to_dict.
  KeptValues kept;

  json to_dict() const;
  // Tolerant of missing keys and loose values; fails on a non-object `data` and on a set
  // `currency` that is not text.
  static Issuer from_dict(const json& data);

  bool operator==(const Issuer&) const = default;
};

struct RecipientFields {
  std::string name;
  std::string address;
  // Never an internal party key once the record is built.
  std::string nif;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> postal_code;
  std::optional<std::string> town;
  std::optional<std::string> province;
  std::string country_code = "ESP";
  std::optional<std::string> person_type;
  std::optional<std::string> first_surname;
  std::optional<std::string> second_surname;
  // Empty for a Spanish tax ID; else the AEAT IDType ("02" to "07") of the IDOtro group.
  std::string id_type;
  // CodigoPais of the country that issued that identification.
  std::string id_country;
  // The customer is under the equivalence-surcharge regime.
  bool recargo_equivalencia = false;
  // The values from_dict read into text fields that were not text, for to_dict.
  KeptValues kept;

  bool operator==(const RecipientFields&) const = default;
};

struct Recipient : RecipientFields {
  // Blanks an internal party key given as `nif` (utils::public_tax_id).
  Recipient() : Recipient(RecipientFields{}) {}
  Recipient(RecipientFields fields);  // NOLINT

  json to_dict() const;
  // As Issuer::from_dict; a set `id_country` that is not text fails.
  static Recipient from_dict(const json& data);

  bool operator==(const Recipient&) const = default;
};

}  // namespace qv::models
