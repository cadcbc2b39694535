/*
 * Registers and edits the issuer of the invoices and keeps the fiscal settings, as two JSON
 * records in the settings store. Typed data passes through the free functions first, which trim
 * it, check it against the issuer's country and report a refusal as text, although a field of the
 * wrong type throws. save_profile then builds a whole new record, while update_editable_fields and
 * change_nif alter the stored one inside config_.update, where returning nullopt gives up the
 * write. Fiscal settings are laid over defaults at each read, so the rate getters and the saving
 * code start from a complete record.
 */
#include "services/issuing/issuer_profile_service.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/tax_profiles.h"
#include "models/issuer.h"
#include "services/store/storage_service.h"
#include "utils/countries.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.issuer_profile_service");
}

const std::string PROFILE(IssuerProfileService::PROFILE_KEY);
const std::string FISCAL(IssuerProfileService::FISCAL_KEY);

// Upper case without surrounding white space, hyphens or spaces: the stored form of a tax ID.
std::string normalise_nif(std::string_view nif) {
  // "b-1234 5678" becomes "B12345678", so the same tax ID typed in different ways gives one key.
  std::string text = utils::upper(utils::strip(nif));
  std::erase_if(text, [](char c) { return c == '-' || c == ' '; });
  return text;
}

// A stored text field read leniently: anything but text reads as empty.
std::string stored_text(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only ASCII capitals pass, so the caller has to convert to upper case first: "eur" would be
// refused. The shape is all that is tested, not whether such a currency exists.
bool is_currency_code(const std::string& code) {
  return code.size() == 3 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string now_iso() { return utils::isoformat(utils::now_local()); }

// The NIF and the country are left out on purpose of this list's use: the NIF changes through
// change_nif, and the country only after a check against the stored NIF.
constexpr const char* EDITABLE_TEXTS[] = {"name",        "address", "email",   "phone",
                                          "postal_code", "town",    "province"};

// Exact match against the table of known regimes; nullopt for an unknown name or a value that is
// not text, which save_fiscal_settings uses to detect a regime it must replace.
std::optional<double> regime_rate(const json& regime) {
  for (const auto& entry : IssuerProfileService::DEFAULT_REGIME_RATES) {
    if (regime.is_string() && regime.get_ref<const std::string&>() == entry.regime) {
      return entry.rate;
    }
  }
  return std::nullopt;
}

}  // namespace

// An absent key, null and other values that count as false give "", while a value such as 5 throws
// instead of being turned into text. Callers that must tell an absent field from an emptied one
// have to ask data.contains themselves.
std::string issuer_field_text(const json& data, std::string_view key) {
  if (!data.is_object()) return "";
  const auto it = data.find(key);
  if (it == data.end() || !utils::truthy(*it)) return "";
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be text");
  return utils::strip(it->get_ref<const std::string&>());
}

// Only the keys present in `data` appear in the result, so an update changes nothing that was not
// sent. On an error the fields parsed so far are dropped, and the caller gets the reason alone.
IssuerExtras parse_issuer_extras(const json& data, std::string_view country) {
  IssuerExtras result{json::object(), ""};
  if (!data.is_object()) return result;
  if (data.contains("secondary_id")) {
    std::string secondary = utils::upper(issuer_field_text(data, "secondary_id"));
    if (!config::secondary_id_ok(secondary, country))
      return {json::object(), "Invalid secondary ID"};
    result.fields["secondary_id"] = std::move(secondary);
  }
  if (data.contains("currency")) {
    std::string currency = utils::upper(issuer_field_text(data, "currency"));
    // An empty currency is accepted and stored as empty, which lets a user clear an earlier
    // choice.
    if (!currency.empty() && !is_currency_code(currency)) {
      return {json::object(), "Invalid currency"};
    }
    result.fields["currency"] = std::move(currency);
  }
  if (data.contains("vat_registered")) {
    result.fields["vat_registered"] = utils::truthy(data.at("vat_registered"));
  }
  return result;
}

// A typed tax ID wins; without one, a current key of the internal shape is kept, and failing that
// a new key is made. When no key_taken function is given, no candidate counts as already taken.
IssuerKey resolve_issuer_key(std::string_view nif, std::string_view current,
                             std::string_view country, const utils::IssuerKeyExists& key_taken) {
  const std::string typed = normalise_nif(nif);
  if (typed.empty()) {
    // A key of another shape would name settings entries and key files: a fresh one instead.
    const std::string candidate =
        utils::is_issuer_key(current)
            ? utils::strip(current)
            : utils::new_issuer_key(key_taken ? key_taken
                                              : [](const std::string&) { return false; });
    // The country decides whether an issuer may go without a tax ID: where its rules do not accept
    // an internal key, the missing NIF is reported instead.
    if (config::issuer_id_ok(candidate, country)) return {candidate, ""};
    return {"", "NIF is required"};
  }
  // A typed value that looks like an internal key but is not well formed is refused whatever the
  // country's rules say, since the key goes on to name settings and files.
  const bool malformed_key = utils::is_internal_key(typed) && !utils::is_issuer_key(typed);
  if (!malformed_key && config::issuer_id_ok(typed, country)) return {typed, ""};
  return {"", "Invalid NIF checksum: " + typed};
}

// Always answers a two-digit code from "01" to "20"; input that cannot be read as one falls back
// to "01" rather than failing.
std::string normalise_clave_regimen(const json& value) {
  if (value.is_null()) return "01";
  std::string text = utils::strip(utils::to_str(value));
  // A code followed by a description ("02 (exportación)"): its first word counts.
  const std::size_t digits =
      std::find_if(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; }) -
      text.begin();
  const std::string_view rest = std::string_view(text).substr(digits);
  // The digits must end the text or be followed by white space. In "02 (exportación)" the rest
  // starts with a space, so trimming shortens it and 02 counts; in "02x" trimming changes nothing
  // and the result is "01".
  if (digits == 0 || (!rest.empty() && utils::lstrip(rest).size() == rest.size())) return "01";
  const std::optional<int64_t> number = utils::parse_int(text.substr(0, digits));
  if (!number || *number < 1 || *number > 20) return "01";
  // Rebuilt from the number, so "7" gives "07" and "0002" gives "02".
  return (*number < 10 ? "0" : "") + std::to_string(*number);
}

IssuerProfileService::IssuerProfileService() = default;

// A record that is missing or is not an object reads as an empty one, so callers can look fields
// up without testing its type.
json IssuerProfileService::stored_profile() const {
  json profile = config_.get(PROFILE);
  return profile.is_object() ? profile : json::object();
}

bool IssuerProfileService::has_profile() const {
  const json profile = stored_profile();
  return utils::truthy(profile.value("nif", json()));
}

// Unlike stored_profile, this hands back what the store answers without checking that it is an
// object.
json IssuerProfileService::get_profile() const { return config_.get(PROFILE); }

// Nothing is stored until the checks have passed, and the first one to fail gives the message. The
// record is built from nothing, so traces of an earlier profile, such as previous_nif, do not
// survive a new registration.
IssuerResult IssuerProfileService::save_profile(const json& data) {
  // The country comes first because both the tax ID and the extras are judged by its rules.
  const std::string country = utils::normalise_country(issuer_field_text(data, "country_code"));
  const json previous = stored_profile();
  // The stored NIF is offered as the current key, so registering again with the NIF left blank
  // keeps an internal key instead of making a second one.
  const IssuerKey key =
      resolve_issuer_key(issuer_field_text(data, "nif"), stored_text(previous, "nif"), country);
  if (!key.error.empty()) return {false, key.error};
  IssuerExtras extras = parse_issuer_extras(data, country);
  if (!extras.error.empty()) return {false, extras.error};
  const std::string name = issuer_field_text(data, "name");
  if (name.empty()) return {false, "Name is required"};
  const std::string address = issuer_field_text(data, "address");
  if (address.empty()) return {false, "Address is required"};
  const json regime = data.is_object() ? data.value("default_clave_regimen", json()) : json();

  json record = json::object();
  record["name"] = name;
  record["nif"] = key.key;
  record["address"] = address;
  for (const char* field : {"email", "phone", "postal_code", "town", "province"}) {
    record[field] = issuer_field_text(data, field);
  }
  record["country_code"] = country;
  const std::string person_type = issuer_field_text(data, "person_type");
  // A person type that was typed wins; otherwise it follows from the first character of the key.
  record["person_type"] = person_type.empty() ? detect_person_type(key.key) : person_type;
  record["default_clave_regimen"] =
      normalise_clave_regimen(utils::truthy(regime) ? regime : json("01"));
  record["registered_at"] = now_iso();
  record["nif_locked"] = true;
  // The extras hold only what was sent, so the defaults are set here: no secondary ID, no
  // currency, and registered for VAT.
  record["secondary_id"] = extras.fields.value("secondary_id", "");
  record["currency"] = extras.fields.value("currency", "");
  record["vat_registered"] = extras.fields.value("vat_registered", true);
  if (!config_.set(PROFILE, record)) return {false, "Failed to save profile"};
  logger()->info("Issuer profile registered: {}", key.key);
  return {true, ""};
}

// Fields that were not sent keep their stored value, while one sent empty is cleared: {"email":
// ""} removes the e-mail. A refused country or extra gives up the whole update, so valid fields
// sent with it are not saved either.
bool IssuerProfileService::update_editable_fields(const json& data) {
  return config_.update(PROFILE, [&](const json& stored) -> std::optional<json> {
    if (!stored.is_object() || stored.empty()) return std::nullopt;
    json record = stored;
    for (const char* field : EDITABLE_TEXTS) {
      if (data.contains(field)) record[field] = issuer_field_text(data, field);
    }
    const std::string typed_country = issuer_field_text(data, "country_code");
    if (!typed_country.empty()) {
      const std::string country = utils::normalise_country(typed_country);
      // The stored NIF has to be valid in the new country, or the change is refused. Both sides
      // are normalised, so the same country written another way does not count as a change.
      if (country != utils::normalise_country(stored_text(record, "country_code")) &&
          !config::issuer_id_ok(stored_text(record, "nif"), country)) {
        return std::nullopt;
      }
      record["country_code"] = country;
    }
    // The country is read from the record after the step above, so a secondary ID sent together
    // with a new country is judged by the new rules.
    const IssuerExtras extras =
        parse_issuer_extras(data, utils::normalise_country(stored_text(record, "country_code")));
    if (!extras.error.empty()) return std::nullopt;
    for (const auto& [field, value] : extras.fields.items()) record[field] = value;
    if (data.contains("default_clave_regimen")) {
      record["default_clave_regimen"] = normalise_clave_regimen(data.at("default_clave_regimen"));
    }
    return record;
  });
}

IssuerResult IssuerProfileService::change_nif(std::string_view new_nif) {
  const std::string nif = normalise_nif(new_nif);
  if (nif.empty()) return {false, "NIF is required"};
  // Filled from inside the callback to tell the outcomes apart: a refusal sets the error text,
  // while a failed write leaves it empty and shows only in `written`.
  std::string error;
  std::string old_nif;
  const bool written = config_.update(PROFILE, [&](const json& stored) -> std::optional<json> {
    if (!stored.is_object() || stored.empty()) {
      error = "No profile exists";
      return std::nullopt;
    }
    const std::string country = stored_text(stored, "country_code");
    // A profile stored without a country is treated as Spanish.
    if (!config::issuer_id_ok(nif, country.empty() ? "ESP" : country)) {
      error = "Invalid NIF checksum: " + nif;
      return std::nullopt;
    }
    json record = stored;
    old_nif = stored_text(stored, "nif");
    // Only the last NIF is kept; a second change overwrites the first one's trace.
    record["previous_nif"] = old_nif;
    record["nif"] = nif;
    // Worked out again from the new NIF, which replaces a person type chosen by hand, because a
    // new first letter can turn an individual into an entity.
    record["person_type"] = detect_person_type(nif);
    record["nif_changed_at"] = now_iso();
    return record;
  });
  if (!error.empty()) return {false, error};
  if (!written) return {false, "Failed to save profile"};
  logger()->info("Issuer NIF changed: {} → {}", old_nif, nif);
  return {true, ""};
}

std::optional<models::Issuer> IssuerProfileService::get_profile_as_issuer() const {
  const json profile = stored_profile();
  if (profile.empty()) return std::nullopt;
  return models::Issuer::from_dict(profile);
}

// Having no invoices and being unable to read them both answer null, so the caller needs only one
// fallback.
json IssuerProfileService::get_last_invoice_issuer(const StorageService& store) const {
  try {
    const std::vector<json> newest = store.get_all_invoices(1);
    if (newest.empty()) return nullptr;
    return newest.front().value("issuer", json());
  } catch (const std::exception& error) {
    logger()->debug("Could not fetch last invoice issuer: {}", error.what());
    return nullptr;
  }
}

json IssuerProfileService::get_fiscal_settings() const {
  json settings = {{"activity_type", "business"},
                   {"irpf_rate", 0.0},
                   {"tax_regime", DEFAULT_REGIME_RATES[0].regime},
                   {"income_tax_rate", DEFAULT_REGIME_RATES[0].rate}};
  const json stored = config_.get(FISCAL);
  if (stored.is_object()) {
    // Stored values win over the defaults one key at a time, so a setting missing from an older
    // record still gets a value.
    for (const auto& [key, value] : stored.items()) settings[key] = value;
  }
  // Withholding applies to professionals only: a stored 15 reads as 0.0 under another activity,
  // though the stored record itself is not changed.
  if (settings["activity_type"] != "professional") settings["irpf_rate"] = 0.0;
  return settings;
}

bool IssuerProfileService::save_fiscal_settings(const json& data) {
  const json input = data.is_object() ? data : json::object();
  // One read-merge-write under the settings store's lock, so concurrent saves do not lose
  // each other's half.
  return config_.update(FISCAL, [&](const json&) -> std::optional<json> {
    // This reads the store again while config_.update is still running, so update has to allow a
    // read from within its callback.
    const json current = get_fiscal_settings();
    json regime = input.value("tax_regime", json());
    if (!utils::truthy(regime)) regime = current["tax_regime"];
    if (!utils::truthy(regime)) regime = DEFAULT_REGIME_RATES[0].regime;
    // An unknown regime is replaced by the first of the table, which guarantees that the lookup on
    // the next line finds a rate.
    if (!regime_rate(regime)) regime = DEFAULT_REGIME_RATES[0].regime;
    const double regime_default = *regime_rate(regime);

    const json given_rate = input.value("income_tax_rate", json());
    double rate;
    if (given_rate.is_null() || given_rate == "") {
      // A blank rate keeps the current one only while the regime stays the same; after a change of
      // regime the new regime's own rate applies. A typed 0 is not blank and is kept as 0.
      rate = regime == current["tax_regime"]
                 ? utils::to_float(current["income_tax_rate"]).value_or(regime_default)
                 : regime_default;
    } else {
      rate = utils::to_float(given_rate).value_or(regime_default);
    }
    // Out-of-range rates are pulled to the nearest limit without an error: 65 is saved as 50 and
    // -3 as 0.
    rate = std::clamp(rate, 0.0, 50.0);

    // For an activity other than professional this is already 0.0, whatever is stored, so a switch
    // to professional has to bring its irpf_rate along or 0.0 is saved.
    json irpf_rate = current["irpf_rate"];
    if (input.contains("irpf_rate")) {
      const std::optional<double> given = utils::to_float(input.at("irpf_rate"));
      // Unlike the income tax rate, which falls back to the regime's own, an unreadable
      // withholding rate throws before a record is returned, so it is not quietly replaced.
      if (!given) throw std::invalid_argument("irpf_rate is not a number");
      irpf_rate = *given;
    }
    return json{{"activity_type", input.contains("activity_type") ? input.at("activity_type")
                                                                  : current["activity_type"]},
                {"irpf_rate", irpf_rate},
                {"tax_regime", regime},
                {"income_tax_rate", rate}};
  });
}

// A stored rate that is not a number throws instead of reading as 0, since a silent 0 would leave
// the withholding off an invoice. get_income_tax_rate is lenient and falls back to 20.0.
double IssuerProfileService::get_irpf_rate() const {
  const json settings = get_fiscal_settings();
  if (settings["activity_type"] != "professional") return 0.0;
  const std::optional<double> rate = utils::to_float(settings["irpf_rate"]);
  if (!rate) throw std::invalid_argument("the stored irpf_rate is not a number");
  return *rate;
}

double IssuerProfileService::get_income_tax_rate() const {
  return utils::to_float(get_fiscal_settings()["income_tax_rate"]).value_or(20.0);
}

// Only the first character counts: "B12345678" gives "J", an entity, and "12345678Z" gives "F", an
// individual. An empty text and letters outside the list also give "F".
std::string IssuerProfileService::detect_person_type(std::string_view nif) {
  static constexpr std::string_view ENTITY_LETTERS = "ABCDEFGHJNPQRSUVW";
  const std::string text = utils::upper(utils::strip(nif));
  return !text.empty() && ENTITY_LETTERS.find(text.front()) != std::string_view::npos ? "J" : "F";
}

// Made at the first call and kept until the process ends; C++ guarantees a single construction
// even when several threads arrive at once.
IssuerProfileService& get_issuer_profile_service() {
  static IssuerProfileService service;
  return service;
}

}  // namespace qv::services
