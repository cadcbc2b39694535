// The bridge's chain seeds: the last record of another invoicing program stored as the head of
// the chain, and the repair that gives seeds without an issuer the active issuer's tax ID.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>

#include "api/app_api.h"
#include "api/bridge_values.h"
#include "config/secure_config.h"
#include "config/series_names.h"
#include "services/store/storage_service.h"
#include "utils/chain_lock.h"
#include "utils/regex.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

bool is_series(const std::string& series) {
  static const utils::Regex FORM("[A-Z]+[0-9]*-[0-9]{4}");
  return series.size() <= config::SERIES_NAME_LIMIT && FORM.full_match(series);
}

bool is_fingerprint(const std::string& hash) {
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// DD-MM-YYYY naming a day of the calendar.
bool is_date(const std::string& date) {
  static const utils::Regex FORM("([0-9]{2})-([0-9]{2})-([0-9]{4})");
  if (date.size() != 10 || !FORM.full_match(date)) return false;
  const std::chrono::year_month_day day{std::chrono::year(std::stoi(date.substr(6, 4))),
                                        std::chrono::month(std::stoul(date.substr(3, 2))),
                                        std::chrono::day(std::stoul(date.substr(0, 2)))};
  return day.ok();
}

// The previous number is written alone as the previous record's invoice number.
bool is_number(const std::string& number) {
  return !number.empty() && utils::char_count(number) <= config::RECORD_NUMBER_LIMIT &&
         !config::has_control_character(number);
}

}  // namespace

json AppApi::import_hash_seed(const json& series_arg, const json& hash_arg, const json& number_arg,
                              const json& date_arg) const {
  const std::string series = utils::strip(text_or_empty(series_arg));
  const std::string hash = utils::strip(text_or_empty(hash_arg));
  const std::string number = utils::strip(text_or_empty(number_arg));
  const std::string date = utils::strip(text_or_empty(date_arg));
  if (!is_series(series)) return {{"ok", false}, {"reason", "invalid_series"}};
  if (!is_fingerprint(hash)) return {{"ok", false}, {"reason", "invalid_hash"}};
  if (!is_date(date)) return {{"ok", false}, {"reason", "invalid_date"}};
  if (!is_number(number)) return {{"ok", false}, {"reason", "invalid_number"}};
  // The seed is appended to the chain like any record: under its lock, after the check.
  const utils::ChainLock chain(storage_service_->db_path());
  try {
    for (const json& entry : storage_service_->get_existing_series()) {
      if (entry.value("series", json()) == series) {
        return {{"ok", false}, {"reason", "series_already_seeded"}};
      }
    }
  } catch (const std::exception&) {
    // The store's own refusal of a stored fingerprint still applies.
  }
  try {
    storage_service_->import_hash_seed(series, hash, number, date);
  } catch (const std::invalid_argument& refused) {
    if (utils::ascii_lower(refused.what()).find("hash already exists") != std::string::npos) {
      return {{"ok", false}, {"reason", "series_already_seeded"}};
    }
    return {{"ok", false}, {"reason", "invalid_hash"}, {"error", refused.what()}};
  }
  return {{"ok", true}};
}

json AppApi::repair_seed() const {
  std::string nif = active_issuer_nif_or_none();
  if (nif.empty()) {
    try {
      const json profile = secure_config_->get("issuer_profile", json::object());
      if (profile.is_object()) nif = utils::strip(text_or_empty(profile.value("nif", json(""))));
    } catch (const std::exception&) {
      nif.clear();
    }
  }
  if (nif.empty()) return {{"ok", false}, {"reason", "no_active_nif"}};
  const int64_t repaired = storage_service_->repair_seed_nif(nif);
  return {{"ok", true}, {"repaired_count", repaired}, {"nif", nif}};
}

void AppApi::register_seed_methods() {
  methods_.add(
      {.name = "import_hash_seed", .failure_reason = "storage_error"},
      [this](const Args& args) { return import_hash_seed(args[0], args[1], args[2], args[3]); });
  methods_.add({.name = "repair_seed"}, [this](const Args&) { return repair_seed(); });
}

}  // namespace qv::api
