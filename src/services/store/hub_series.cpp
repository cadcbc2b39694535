/*
 * Stores which invoice series belong to other devices and refuses to issue in them.
 * keep_foreign_series turns a list of owners into a compact JSON array under one sync_state key,
 * with the holder's description already worded. foreign_series_refusal reads that array back and
 * returns a message for the first match, or nothing. Both reduce the series with
 * utils::reference_key, so the comparison does not depend on how it was typed beyond what that key
 * keeps.
 */
#include "services/store/hub_series.h"

#include <nlohmann/json.hpp>

#include "services/store/storage_service.h"
#include "utils/document_reference.h"
#include "utils/json_text.h"

namespace qv::services {

namespace {

std::string text_of(const json& object, const char* key) {
  // The object check comes first because value() throws on any other JSON type.
  const json value = object.is_object() ? object.value(key, json()) : json();
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

void keep_foreign_series(const StorageService& store, const json& owners,
                         const std::string& own_device) {
  // A value that is not an array leaves the stored list as it was, whereas an empty array replaces
  // it with an empty list.
  if (!owners.is_array()) return;
  json foreign = json::array();
  for (const json& owner : owners) {
    const std::string device = text_of(owner, "device_id");
    if (device.empty() || device == own_device) continue;
    const std::string code = text_of(owner, "store_code");
    // Device d1 reads "the head office (device d1)" as manager, "store S2 (device d1)" with store
    // code S2, and "store d1 (device d1)" without a code.
    const std::string holder =
        (text_of(owner, "role") == "manager" ? std::string("the head office")
                                             : "store " + (code.empty() ? device : code)) +
        " (device " + device + ")";
    foreign.push_back(json{{"issuer_nif", text_of(owner, "issuer_nif")},
                           {"series_key", utils::reference_key(text_of(owner, "series"))},
                           {"series", text_of(owner, "series")},
                           {"holder", holder}});
  }
  const std::string text = utils::dump_compact_json(foreign);
  const std::string key(HUB_FOREIGN_SERIES_KEY);
  // Writes only when the text differs, so receiving the same owners again causes no database
  // write.
  if (store.get_sync_state(key) != text) store.set_sync_state(key, text);
}

std::optional<std::string> foreign_series_refusal(const StorageService& store,
                                                  const std::string& issuer_nif,
                                                  const std::string& series) {
  const std::string kept = store.get_sync_state(std::string(HUB_FOREIGN_SERIES_KEY));
  // With no list stored, or one that does not parse to an array, no series is refused.
  if (kept.empty()) return std::nullopt;
  const json foreign = utils::parse_trusted_json_or_discarded(kept);
  if (!foreign.is_array()) return std::nullopt;
  const std::string key = utils::reference_key(series);
  for (const json& owned : foreign) {
    // The issuer must match exactly, while the series matches by its key; the same series under
    // another issuer is no conflict.
    if (text_of(owned, "issuer_nif") != issuer_nif || text_of(owned, "series_key") != key) {
      continue;
    }
    return "The series " + series + " of " + issuer_nif + " belongs to " +
           text_of(owned, "holder") + " at the hub (series " + text_of(owned, "series") +
           ", the first installation that issued in it), so its numbers would be issued twice: "
           "issue in a series of your own";
  }
  return std::nullopt;
}

}  // namespace qv::services
