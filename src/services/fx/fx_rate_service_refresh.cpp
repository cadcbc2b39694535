// Bringing ECB rates into the cache: the refresh after a publication and the fetch a lookup
// asks for, throttled per file kind.
#include <nlohmann/json.hpp>

#include <set>

#include "services/fx/fx_rate_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

namespace fx = fx_rate_service;

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("services.fx_rate_service"); }

// The weekday before `date`: Friday for a Saturday, a Sunday and a Monday.
std::chrono::sys_days weekday_before(std::chrono::sys_days date) {
  std::chrono::sys_days day = date - std::chrono::days(1);
  while (std::chrono::weekday(day) == std::chrono::Saturday ||
         std::chrono::weekday(day) == std::chrono::Sunday) {
    day -= std::chrono::days(1);
  }
  return day;
}

}  // namespace

std::vector<std::string> FxRateService::hist_currencies() const {
  try {
    const json settings = options_.settings_provider();
    if (!settings.is_object()) return {};
    const json enabled = settings.value("enabled", json());
    std::vector<std::string> codes;
    if (!enabled.is_array()) return codes;
    for (const json& code : enabled) codes.push_back(code.get<std::string>());
    return codes;
  } catch (const std::exception&) {
    return {};
  }
}

// The daily file holds one day only: it is enough while the cache misses no weekday, so a day
// missed (the program closed, the ECB later than the tick) is caught up from the 90-day file.
std::string FxRateService::daily_or_90d() const {
  const std::string newest = latest_date();
  const auto newest_day = utils::parse_iso_date(newest);
  if (!newest_day) return "90d";
  const std::chrono::sys_days today(options_.today());
  return std::chrono::sys_days(*newest_day) >= weekday_before(today) ? "daily" : "90d";
}

json FxRateService::refresh(const std::string& requested) {
  const std::string kind = requested.empty() ? daily_or_90d() : requested;
  int64_t stored = 0;
  try {
    std::lock_guard hold(lock_);
    const RateTable table = download(kind, hist_currencies());
    stored = store(table);
  } catch (const FxOffline& error) {
    logger()->info("ECB {} download failed: {}", kind, error.what());
    return {{"ok", false}, {"kind", kind}, {"error", "offline"}};
  } catch (const std::exception& error) {
    logger()->error("ECB {} refresh failed: {}", kind, error.what());
    return {{"ok", false}, {"kind", kind}, {"error", error.what()}};
  }
  utils::DateTime now = options_.now();
  now.microsecond = 0;
  now.utc_offset_seconds.reset();
  storage_.set_sync_state(std::string(fx::STATE_LAST_REFRESH), utils::isoformat(now));
  return {{"ok", true}, {"kind", kind}, {"stored", stored}, {"latest", latest_date()}};
}

bool FxRateService::ensure(const std::string& on_date, const std::vector<std::string>& currencies) {
  const std::string on = fx::iso(on_date);
  const std::string kind = fx::days_between(on, today_iso()) <= fx::RECENT_DAYS ? "90d" : "hist";
  const double now = options_.clock();
  {
    std::lock_guard guard(attempts_mutex_);
    const auto last = attempts_.find(kind);
    if (last != attempts_.end() && now - last->second < fx::RETRY_SECONDS) return false;
    // Stamped before the download: a failed attempt holds the next one back too.
    attempts_[kind] = now;
  }
  std::set<std::string> wanted;
  for (const std::string& code : hist_currencies()) wanted.insert(code);
  for (const std::string& code : currencies) {
    if (!code.empty()) wanted.insert(utils::upper(code));
  }
  wanted.erase("EUR");
  try {
    std::lock_guard hold(lock_);
    const RateTable table = download(kind, std::vector<std::string>(wanted.begin(), wanted.end()));
    return store(table) > 0;
  } catch (const FxOffline& error) {
    logger()->info("ECB {} download failed: {}", kind, error.what());
  } catch (const std::exception& error) {
    logger()->error("ECB {} download failed: {}", kind, error.what());
  }
  return false;
}

}  // namespace qv::services
