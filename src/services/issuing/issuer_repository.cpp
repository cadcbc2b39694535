/*
 * Registers, edits and deletes issuers, and moves the active pointer and the manager flag between
 * them. Rows and the manager flag go through the storage service; the active pointer is one text
 * in the settings, so the two can disagree and lookups check for it. Adding and editing share one
 * path: the input is checked into IssuerFields and extras, turned into a save record, then written
 * by store_issuer. Checks come before the first write, so a rejected input changes nothing. The
 * manager and active steps follow the save because both refuse a key that has no row yet.
 */
#include "services/issuing/issuer_repository.h"

#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "config/tax_profiles.h"
#include "services/store/storage_service.h"
#include "utils/countries.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.issuer_repository"); }

const std::string ACTIVE(IssuerRepository::ACTIVE_KEY);

// The fields of an issuer row as add and update store them.
struct IssuerFields {
  std::string name;
  std::string address;
  std::string activity_type;
  double irpf_rate = 0.0;
  std::string clave_regimen;
};

// Anything but the exact text "professional" counts as "business", including a missing or null
// value and "Professional".
std::string activity_of(const json& data) {
  const json activity = data.value("activity_type", json());
  return activity == "professional" ? "professional" : "business";
}

// The withholding rate as given (a number, or text holding one), 0.0 when it is no number;
// only a professional activity keeps it.
double rate_of(const json& data, const std::string& activity) {
  // A business issuer gets 0.0 whatever was sent. With "professional", the text "15" and the
  // number 15 both give 15.0, while "abc", null or a boolean give 0.0.
  if (activity != "professional") return 0.0;
  const json rate = data.value("irpf_rate", json());
  if (rate.is_string()) return utils::parse_float(rate.get_ref<const std::string&>()).value_or(0.0);
  if (rate.is_number()) return utils::to_float(rate).value_or(0.0);
  return 0.0;
}

// Name and address (required, in that order), activity, rate and regime key of an input map.
std::optional<std::string> read_fields(const json& data, IssuerFields& fields) {
  // Returns the first error found, or nullopt when all is good; after an error the struct is only
  // partly filled and must not be stored.
  fields.name = issuer_field_text(data, "name");
  if (fields.name.empty()) return "Name is required";
  fields.address = issuer_field_text(data, "address");
  if (fields.address.empty()) return "Address is required";
  fields.activity_type = activity_of(data);
  // Needs the activity set on the line above, since that decides whether the rate is kept.
  fields.irpf_rate = rate_of(data, fields.activity_type);
  fields.clave_regimen = normalise_clave_regimen(data.value("default_clave_regimen", json()));
  return std::nullopt;
}

// Reads the optional texts itself, so a value of the wrong type throws here. Callers build the
// record as an argument to store_issuer, outside its try block, so that exception reaches their
// own caller instead of becoming an IssuerResult.
StorageService::IssuerSave issuer_save(const std::string& key, const IssuerFields& fields,
                                       const json& data, bool is_manager,
                                       const std::string& country) {
  StorageService::IssuerSave save;
  save.nif = key;
  save.name = fields.name;
  save.address = fields.address;
  save.email = issuer_field_text(data, "email");
  save.phone = issuer_field_text(data, "phone");
  save.postal_code = issuer_field_text(data, "postal_code");
  save.town = issuer_field_text(data, "town");
  save.province = issuer_field_text(data, "province");
  save.notes = issuer_field_text(data, "notes");
  save.activity_type = fields.activity_type;
  save.irpf_rate = fields.irpf_rate;
  save.default_clave_regimen = fields.clave_regimen;
  save.is_manager = is_manager;
  save.country_code = country;
  return save;
}

// Stores the row and the later fields that were given; the error's text when either fails.
std::optional<std::string> store_issuer(const StorageService& storage,
                                        const StorageService::IssuerSave& save, const json& extras,
                                        std::string_view failure) {
  try {
    // The row goes first because the extras are then set by its key.
    storage.save_issuer(save);
    const auto text = [&](const char* field) -> std::optional<std::string> {
      // A field that was not given is passed as nullopt, which keeps it distinct from one given as
      // empty text.
      if (!extras.contains(field)) return std::nullopt;
      return extras.at(field).get<std::string>();
    };
    // Three states: nullopt when not given, otherwise the true or false that was sent.
    std::optional<bool> registered;
    if (extras.contains("vat_registered")) registered = extras.at("vat_registered").get<bool>();
    storage.set_issuer_extras(save.nif, text("secondary_id"), text("currency"), registered);
    return std::nullopt;
  } catch (const std::exception& error) {
    logger()->error("{} {}: {}", failure, save.nif, error.what());
    return error.what();
  }
}

// A missing or non-text code is normalised as empty text, so both sides of the comparison in
// update have the same form.
std::string country_of(const json& issuer) {
  const json code = issuer.value("country_code", json());
  return utils::normalise_country(code.is_string() ? code.get<std::string>() : "");
}

}  // namespace

// Given services are shared with the caller; a null one is replaced, so the methods can use both
// pointers without checking them.
IssuerRepository::IssuerRepository(std::shared_ptr<StorageService> storage_service,
                                   std::shared_ptr<config::SecureConfig> secure_config)
    : storage_(storage_service ? std::move(storage_service) : std::make_shared<StorageService>()),
      config_(secure_config ? std::move(secure_config) : std::make_shared<config::SecureConfig>()) {
}

json IssuerRepository::list_issuers() const { return storage_->get_all_issuers(); }

json IssuerRepository::get(const std::string& key) const { return storage_->get_issuer(key); }

int64_t IssuerRepository::count_invoices(const std::string& key) const {
  return storage_->count_invoices_by_issuer(key);
}

IssuerResult IssuerRepository::add(const json& input) {
  // Input that is not an object is treated as an empty one, so it ends in an ordinary "required"
  // error.
  const json data = input.is_object() ? input : json::object();
  const std::string country = utils::normalise_country(issuer_field_text(data, "country_code"));
  const IssuerKey key = resolve_issuer_key(
      issuer_field_text(data, "nif"), issuer_field_text(data, "key"), country,
      [this](const std::string& candidate) { return !get(candidate).is_null(); });
  if (!key.error.empty()) return {false, key.error};
  const IssuerExtras extras = parse_issuer_extras(data, country);
  if (!extras.error.empty()) return {false, extras.error};
  IssuerFields fields;
  if (auto error = read_fields(data, fields)) return {false, *error};
  const bool wants_manager = utils::truthy(data.value("is_manager", json()));

  // Saved with the manager flag off; set_manager raises it below if it was asked for.
  if (auto error = store_issuer(*storage_, issuer_save(key.key, fields, data, false, country),
                                extras.fields, "Failed to save issuer")) {
    return {false, *error};
  }
  if (wants_manager) set_manager(key.key);
  if (get_active_nif().empty()) set_active(key.key);
  logger()->info("Issuer registered: {} ({})", key.key, fields.name);
  return {true, ""};
}

IssuerResult IssuerRepository::update(const std::string& key, const json& data) {
  const json stored = get(key);
  if (stored.is_null()) return {false, "Issuer not found"};
  // Overlays the sent fields on the stored row, so fields left out keep their values. A field sent
  // as null does replace the stored one: a null "town" becomes empty, and a null "name" ends in
  // "Name is required".
  json merged = stored;
  if (data.is_object()) {
    for (const auto& [field, value] : data.items()) {
      if (field != "nif") merged[field] = value;
    }
  }
  IssuerFields fields;
  if (auto error = read_fields(merged, fields)) return {false, *error};
  const std::string country = country_of(merged);
  // The key is checked again only when the country changes, because the same key must then satisfy
  // another country's rule. An edit of the notes alone skips this.
  if (country != country_of(stored) && !config::issuer_id_ok(key, country)) {
    return {false, "Invalid NIF checksum: " + key};
  }
  // Parsed from the sent data, not the merged map, so just the later fields in this edit are
  // written.
  const IssuerExtras extras = parse_issuer_extras(data, country);
  if (!extras.error.empty()) return {false, extras.error};
  const bool was_manager = utils::truthy(stored.value("is_manager", json()));
  const bool wants_manager = utils::truthy(merged.value("is_manager", json()));

  // Passes the stored flag, so sending "is_manager" as false leaves a manager in place.
  if (auto error = store_issuer(*storage_, issuer_save(key, fields, merged, was_manager, country),
                                extras.fields, "Failed to update issuer")) {
    return {false, *error};
  }
  if (wants_manager && !was_manager) set_manager(key);
  return {true, ""};
}

IssuerResult IssuerRepository::delete_(const std::string& key) {
  // Invoices are tested first, so an active issuer that also has invoices gets the invoices
  // message.
  if (count_invoices(key) > 0) return {false, "issuers_delete_has_invoices"};
  if (get_active_nif() == key) return {false, "issuers_delete_active_blocked"};
  if (!storage_->delete_issuer(key)) return {false, "Issuer not found"};
  logger()->info("Issuer deleted: {}", key);
  return {true, ""};
}

// Returns the stored text without looking up the issuer; a setting that is missing or not text
// gives empty.
std::string IssuerRepository::get_active_nif() const {
  const json active = config_->get(ACTIVE);
  return active.is_string() ? active.get<std::string>() : "";
}

json IssuerRepository::get_active() const {
  const std::string key = get_active_nif();
  return key.empty() ? json() : get(key);
}

bool IssuerRepository::set_active(const std::string& key) {
  if (get(key).is_null()) {
    logger()->warn("Refusing to set active: unknown NIF {}", key);
    return false;
  }
  const bool written = config_->set(ACTIVE, key);
  if (written) logger()->info("Active issuer set to: {}", key);
  return written;
}

bool IssuerRepository::set_manager(const std::string& key) {
  if (get(key).is_null()) {
    logger()->warn("Refusing to set manager: unknown NIF {}", key);
    return false;
  }
  const bool set = storage_->set_issuer_manager(key);
  if (set) logger()->info("Manager issuer set to: {}", key);
  return set;
}

json IssuerRepository::get_manager() const { return storage_->get_manager_issuer(); }

// Tries the present manager, then the certificate's issuer, then the active one, and stops at the
// first that works. An existing manager is never replaced.
std::optional<std::string> IssuerRepository::default_elect_manager_if_none(
    const std::optional<std::string>& certificate_nif) {
  const json manager = get_manager();
  if (!manager.is_null()) return manager.value("nif", "");
  // Keys are matched exactly, so the certificate's text is trimmed and put in upper case first: "
  // b12 " is looked up as "B12".
  const std::string certificate = utils::upper(utils::strip(certificate_nif.value_or("")));
  // The lookup before set_manager avoids its warning for a certificate that belongs to no
  // registered issuer. If setting the flag fails, the active issuer is tried next.
  if (!certificate.empty() && !get(certificate).is_null() && set_manager(certificate)) {
    return certificate;
  }
  const std::string active = get_active_nif();
  if (!active.empty() && !get(active).is_null() && set_manager(active)) return active;
  return std::nullopt;
}

IssuerRepository& get_issuer_repository() {
  static IssuerRepository repository;
  return repository;
}

}  // namespace qv::services
