// The registry of the issuers the program invoices as: the list, the issuers past invoices name
// that are not registered, the checked save under a tax ID or an internal key, the delete, and
// the manager that issues on an issuer's behalf.
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "services/event_log/event_log_service.h"
#include "services/issuing/issuer_profile_service.h"
#include "services/store/storage_service.h"
#include "utils/countries.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// Both this file and the issuing one log under the same "api.app_api" name, so a message's own
// text is what tells the members apart.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// A refusal is an ordinary answer with ok false and a reason code. Bad input that has a code is
// reported this way, not by throwing.
json refusal(std::string_view reason) { return {{"ok", false}, {"reason", reason}}; }

// Trims before upper-casing, so " b12 " and "B12" give the same key. A value that is not text
// gives "", which the callers treat as no key at all.
std::string key_form(const json& nif) {
  return utils::upper(utils::strip(nif.is_string() ? nif.get<std::string>() : ""));
}

// An answer that is not an array becomes an empty list, so the loops over it simply run zero
// times.
json stored_issuers(const services::StorageService& store) {
  json rows = store.get_all_issuers();
  return rows.is_array() ? rows : json::array();
}

}  // namespace

// Logging is a side task here: without an event service nothing is recorded, and an exception is
// logged and swallowed. The change is already stored by then, so it must still be answered as a
// success.
void AppApi::record_config_change(const json& detail) {
  try {
    if (services::EventLogService* events = event_log_service()) {
      events->record_event("CAMBIO_CONFIG_OT", detail);
    }
  } catch (const std::exception& e) {
    logger()->error("CAMBIO_CONFIG_OT log failed: {}", e.what());
  }
}

// Works in two halves: every check that can refuse comes first, then the writes. Keep a new check
// above the first write, or a refused save would leave part of its data stored.
json AppApi::save_issuer(const json& given) {
  // Null counts as an empty object and goes on to the field checks, while a list, text or number
  // throws.
  const json payload = given.is_null() ? json::object() : given;
  if (!payload.is_object()) throw std::invalid_argument("the issuer must be an object");
  const std::string country =
      utils::normalise_country(services::issuer_field_text(payload, "country_code"));
  // The country is normalised first because the key is resolved against it. The callback lets the
  // resolver ask whether a candidate key is already taken in the store.
  const services::IssuerKey key = services::resolve_issuer_key(
      services::issuer_field_text(payload, "nif"), services::issuer_field_text(payload, "key"),
      country, [this](const std::string& candidate) {
        return !storage_service_->get_issuer(candidate).is_null();
      });
  if (!key.error.empty()) {
    // The reason code is chosen by the wording of the error: a text containing "required" gives
    // nif_required, any other gives invalid_nif. Rewording the resolver's messages can therefore
    // change what the caller receives.
    return refusal(key.error.find("required") != std::string::npos ? "nif_required"
                                                                   : "invalid_nif");
  }
  const services::IssuerExtras extras = services::parse_issuer_extras(payload, country);
  if (!extras.error.empty()) {
    // Read from the wording too: "currency" in the text selects invalid_currency, and every other
    // extras error is reported as invalid_secondary_id.
    return refusal(extras.error.find("currency") != std::string::npos ? "invalid_currency"
                                                                      : "invalid_secondary_id");
  }
  services::StorageService::IssuerSave save;
  save.name = services::issuer_field_text(payload, "name");
  if (save.name.empty()) return refusal("name_required");
  save.nif = key.key;
  // Each pair ties a payload field to the member it fills, so a further plain text field needs
  // only one more pair.
  for (auto [field, target] :
       {std::pair{"address", &save.address}, std::pair{"email", &save.email},
        std::pair{"phone", &save.phone}, std::pair{"postal_code", &save.postal_code},
        std::pair{"town", &save.town}, std::pair{"province", &save.province},
        std::pair{"notes", &save.notes}}) {
    *target = services::issuer_field_text(payload, field);
  }
  // Blanks only are kept as an empty activity; nothing at all is a business.
  const json activity = payload.value("activity_type", json());
  save.activity_type =
      utils::truthy(activity) ? services::issuer_field_text(payload, "activity_type") : "business";
  const json rate = payload.value("irpf_rate", json());
  // A missing, null or zero rate is stored as 0.0; any other value is passed on as it was sent,
  // with its JSON type.
  save.irpf_rate = utils::truthy(rate) ? rate : json(0.0);
  const json regime = payload.value("default_clave_regimen", json());
  save.default_clave_regimen = utils::truthy(regime) ? utils::to_str(regime) : "01";
  save.is_manager = utils::truthy(payload.value("is_manager", json()));
  save.country_code = country;

  // The row is written before the extras and the manager mark, since both of those calls find the
  // issuer by its key.
  const int64_t id = storage_service_->save_issuer(save);
  const json& fields = extras.fields;
  // Keeps a field that the extras do not hold (nullopt) apart from one that is there but empty, so
  // the store can tell the two cases apart.
  auto text_field = [&](const char* name) -> std::optional<std::string> {
    if (!fields.contains(name)) return std::nullopt;
    return fields[name].get<std::string>();
  };
  storage_service_->set_issuer_extras(
      key.key, text_field("secondary_id"), text_field("currency"),
      fields.contains("vat_registered") ? std::optional<bool>(fields["vat_registered"].get<bool>())
                                        : std::nullopt);
  if (save.is_manager) storage_service_->set_issuer_manager(key.key);
  // Recorded after the writes, so a refused save or one that throws leaves no event behind.
  record_config_change({{"path", "save_issuer"}, {"nif", key.key}, {"name", save.name}});
  return {{"ok", true}, {"id", id}, {"nif", key.key}};
}

void AppApi::register_issuer_methods() {
  methods_.add(
      {.name = "get_all_issuers", .failure_keys = keep_on_failure({{"rows", json::array()}})},
      [this](const Args&) { return rows_answer(storage_service_->get_all_issuers()); });
  methods_.add({.name = "get_issuers_from_invoices",
                .failure_keys = keep_on_failure({{"rows", json::array()}})},
               [this](const Args&) {
                 // Starts with the registered keys and then also collects the ones listed below,
                 // so one set filters out both registered issuers and repeats.
                 std::unordered_set<std::string> known;
                 for (const json& issuer : stored_issuers(*storage_service_)) {
                   known.insert(key_form(issuer.value("nif", json())));
                 }
                 json rows = json::array();
                 for (const auto& pair : storage_service_->get_issuers_with_invoices()) {
                   std::string nif = utils::upper(utils::strip(pair.nif));
                   // The insert reports false for a key already in the set. With B1 registered and
                   // invoices naming "b1", "C2" and " c2 ", only C2 is listed, under the name of
                   // its first pair.
                   if (nif.empty() || !known.insert(nif).second) continue;
                   rows.push_back({{"nif", nif}, {"name", utils::strip(pair.name)}});
                 }
                 return rows_answer(std::move(rows));
               });
  methods_.add({.name = "save_issuer"}, [this](const Args& args) { return save_issuer(args[0]); });
  methods_.add({.name = "delete_issuer"}, [this](const Args& args) -> json {
    // Uses the same key form as the listing, so a key typed in lower case or with blanks around it
    // still finds its issuer.
    const std::string key = key_form(args[0]);
    if (key.empty()) return refusal("nif_required");
    if (!storage_service_->delete_issuer(key)) return refusal("not_found");
    return {{"ok", true}};
  });
  methods_.add({.name = "get_manager_for_tercero"}, [this](const Args&) -> json {
    // The first issuer marked as manager, in the store's order, is the answer. An empty registry
    // and one without a manager both end in not_configured.
    for (const json& issuer : stored_issuers(*storage_service_)) {
      if (utils::truthy(issuer.value("is_manager", json()))) {
        return {{"ok", true},
                {"name", issuer.value("name", json())},
                {"nif", key_form(issuer.value("nif", json()))}};
      }
    }
    return refusal("not_configured");
  });
}

}  // namespace qv::api
