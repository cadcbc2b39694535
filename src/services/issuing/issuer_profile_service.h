// The stored issuer profile and the fiscal settings (two records of the settings store), and the
// issuer-field checks that decide an issuer's key and validate its later fields.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "utils/json_fwd.h"
#include "utils/party_keys.h"

namespace qv::models {
struct Issuer;
}  // namespace qv::models

namespace qv::services {

class StorageService;

// The later issuer fields that were present in the input, checked and normalised
// ("secondary_id", "currency", "vat_registered"); an empty map with the error otherwise.
struct IssuerExtras {
  json fields;
  std::string error;  // empty: the fields are good
};
// Errors: "Invalid secondary ID", "Invalid currency" (a non-empty currency that is not three
// letters). A present value that is neither none nor text fails (std::invalid_argument).
IssuerExtras parse_issuer_extras(const json& data, std::string_view country);

// The key an issuer is stored under.
struct IssuerKey {
  std::string key;
  std::string error;  // empty: the key is good
};
// `nif` is typed by the user (empty when none), `current` the issuer's present key, `country`
// alpha-3. A typed NIF is normalised (upper case, no hyphens or spaces) and must pass the
// country's check ("Invalid NIF checksum: <NIF>"); a blank one keeps an internal `current` key,
// or gets a new one, where the country lets an issuer work without a tax ID, else
// "NIF is required". A new key that `key_taken` reports as used is drawn again.
IssuerKey resolve_issuer_key(std::string_view nif, std::string_view current,
                             std::string_view country,
                             const utils::IssuerKeyExists& key_taken = nullptr);

// The two-digit default AEAT regime key of a value: a text's first word counts ("02
// (exportación)" gives "02"); 1 to 20 in two digits ("7" and 7 give "07"); anything else "01".
std::string normalise_clave_regimen(const json& value);

// The entry `key` of an input map as text, trimmed: missing, none and other empty values give
// empty text; another value that is not text fails (std::invalid_argument).
std::string issuer_field_text(const json& data, std::string_view key);

// (success, message) of the issuer operations; the message is empty on success.
struct IssuerResult {
  bool ok = false;
  std::string message;
};

class IssuerProfileService {
 public:
  static constexpr std::string_view PROFILE_KEY = "issuer_profile";
  static constexpr std::string_view FISCAL_KEY = "fiscal_settings";
  struct RegimeRate {
    std::string_view regime;
    double rate;
  };
  // Estimated income-tax percentage of each income-tax regime; the first is the default.
  static constexpr std::array<RegimeRate, 2> DEFAULT_REGIME_RATES{
      {{"autonomo", 20.0}, {"sl", 25.0}}};

  IssuerProfileService();

  // A stored profile with a non-empty "nif".
  bool has_profile() const;
  // The stored profile, or null.
  json get_profile() const;
  // Replaces the profile with a new record built from `data`; the key of an issuer without a
  // tax ID survives from the previous record.
  IssuerResult save_profile(const json& data);
  // Changes the editable fields of a stored profile (never its NIF); true when written.
  bool update_editable_fields(const json& data);
  // Replaces only the NIF (and the person type that follows from it).
  IssuerResult change_nif(std::string_view new_nif);
  std::optional<models::Issuer> get_profile_as_issuer() const;
  // The issuer map of the newest invoice in `store`, or null (also on any failure, logged at
  // debug level).
  json get_last_invoice_issuer(const StorageService& store) const;

  // The activity, withholding, regime and income-tax rate, stored values over the defaults; the
  // withholding shows 0.0 unless the activity is "professional".
  json get_fiscal_settings() const;
  // Merges `data` onto the current settings and writes the four keys; true when written. A
  // given `irpf_rate` that is no number fails (std::invalid_argument) and writes nothing.
  bool save_fiscal_settings(const json& data);
  double get_irpf_rate() const;
  // The stored income-tax rate; 20.0 when it cannot be read as a number.
  double get_income_tax_rate() const;

  // "J" for a tax ID beginning with a Spanish legal entity's letter, else "F".
  static std::string detect_person_type(std::string_view nif);

 private:
  // The stored profile as a map; empty when none is stored.
  json stored_profile() const;

  config::SecureConfig config_;
};

// The process's one service, created on the first call.
IssuerProfileService& get_issuer_profile_service();

}  // namespace qv::services
