// The dashboard's totals and charts, and the AEAT queue panel: its snapshot, the issuers whose
// certificate blocks them, run now and the queue switch.
#include <map>
#include <nlohmann/json.hpp>

#include "api/app_api.h"
#include "config/secure_config.h"
#include "services/aeat/background_service.h"
#include "services/dashboard/dashboard_stats_service.h"
#include "services/store/storage_service.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"
#include "utils/unicode_text.h"

namespace qv::api {
namespace {

// Answers the dashboard page and the AEAT queue panel with JSON built from the store's figures and
// the background service's state. The figures methods read storage_service_ and take the time from
// local_clock_ when one is set; the queue methods go through background_service(), which may be
// null. In the queue status one map of pending counts feeds both the total and the blocked
// issuers. Failures are mostly logged and turned into an answer, but get_dashboard_stats lets a
// bad period or a failed main total reach its caller. register_dashboard_methods binds it all to
// the bridge.
std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("api.app_api"); }

// The given period figure, or `current` when it is none or 0.
int period_or(const json& given, int current) {
  // An empty value arises both from null and from something that is no whole number; only the
  // second throws below.
  std::optional<int64_t> value = given.is_null() ? std::nullopt : utils::to_int(given);
  if (!value) {
    if (!given.is_null()) throw std::invalid_argument("not a whole number: " + given.dump());
    return current;
  }
  return *value == 0 ? current : static_cast<int>(*value);
}

// Turns a missing service into an exception, so a caller's catch block builds the answer instead
// of a null pointer being followed.
services::BackgroundService& queue_of(services::BackgroundService* queue) {
  if (queue == nullptr) throw std::runtime_error("background_service is not available");
  return *queue;
}

// The records waiting for the AEAT, of every issuer.
int64_t waiting_records(const std::map<std::string, int64_t>& by_issuer) {
  int64_t count = 0;
  for (const auto& [nif, waiting] : by_issuer) count += waiting;
  return count;
}

}  // namespace

json AppApi::get_dashboard_stats(const json& year_arg, const json& month_arg,
                                 const json& quarter_arg, const json& store_arg) const {
  // One clock reading serves the default period and generated_at, so a call that crosses midnight
  // cannot mix two dates.
  const utils::DateTime now = local_clock_ ? local_clock_() : utils::now_local();
  const int year = period_or(year_arg, now.year);
  const int month = period_or(month_arg, now.month);
  // The default quarter follows the chosen month, not the clock: month 11 gives (11 - 1) / 3 + 1 =
  // 4, even when asked in May.
  const int quarter = period_or(quarter_arg, (month - 1) / 3 + 1);
  const std::string store_id =
      utils::truthy(store_arg) ? utils::upper(utils::strip(utils::to_str(store_arg))) : "";

  const services::StorageService& store = *storage_service_;
  // These two reads stand outside any try: without them there is no answer, while each later read
  // falls back to zeros.
  json month_stats = store.get_statistics(year, month, store_id);
  json year_stats = store.get_statistics(year, std::nullopt, store_id);

  // Zeros in the shape the page reads, kept when the IRPF read fails.
  json irpf_month = {{"irpf_total", 0.0}, {"irpf_invoice_count", 0}};
  json irpf_year = irpf_month;
  try {
    // The month is assigned first, so if the year's read throws, the month keeps its real figures
    // beside a zero year.
    irpf_month = store.get_irpf_statistics(year, month, store_id);
    irpf_year = store.get_irpf_statistics(year, std::nullopt, store_id);
  } catch (const std::exception& e) {
    logger()->error("get_irpf_statistics failed: {}", e.what());
  }
  json quarter_vat = 0.0;
  try {
    json figures = store.get_quarterly_statistics(year, quarter, store_id);
    if (figures.contains("vat")) quarter_vat = figures["vat"];
  } catch (const std::exception& e) {
    logger()->error("get_quarterly_statistics failed: {}", e.what());
  }
  int64_t pending_count = 0;
  try {
    // This count ignores the chosen period and store; it covers the whole queue.
    pending_count = waiting_records(store.get_pending_counts_by_issuer());
  } catch (const std::exception& e) {
    logger()->error("get_pending_counts_by_issuer failed: {}", e.what());
  }
  return {{"year", year},
          {"month", month},
          {"quarter", quarter},
          {"month_stats", month_stats},
          {"year_stats", year_stats},
          {"irpf_month", irpf_month},
          {"irpf_year", irpf_year},
          {"quarter_vat", quarter_vat},
          {"pending_count", pending_count},
          {"store_id", store_id},
          {"generated_at", utils::isoformat(now)}};
}

json AppApi::get_dashboard_charts(const json& period_arg, const json& store_arg) const {
  try {
    // A null answer means the permission is held. Lacking it does not refuse the call; the flag is
    // passed on to charts().
    const bool finance = permission_denied("finance_view").is_null();
    const std::string period = utils::truthy(period_arg) ? utils::to_str(period_arg) : "month";
    const std::string store_id =
        utils::truthy(store_arg) ? utils::upper(utils::strip(utils::to_str(store_arg))) : "";
    const utils::DateTime now = local_clock_ ? local_clock_() : utils::now_local();
    return services::DashboardStatsService(*storage_service_)
        .charts(period, store_id, finance, utils::date_of(now));
  } catch (const std::exception& e) {
    logger()->error("get_dashboard_charts failed: {}", e.what());
    return {{"ok", false}, {"reason", "error"}};
  }
}

// Merges the counts by normalised tax ID, looks up the issuers' names, then keeps those the queue
// gives a block reason for. A failure yields an empty list, so get_queue_status can still report
// the rest.
json AppApi::blocked_issuers(const std::map<std::string, int64_t>& pending) const {
  try {
    std::map<std::string, int64_t> counts;  // ascending tax ID
    for (const auto& [nif, count] : pending) {
      std::string key = config::SecureConfig::normalise_cert_nif(nif);
      // Spellings that normalise alike are added up: counts of 3 and 2 become one entry of 5. A
      // tax ID that normalises to nothing is left out here, though waiting_records still counts
      // it.
      if (!key.empty()) counts[key] += count;
    }
    json blocked = json::array();
    // With nothing pending, neither the issuers nor the service is needed, so a missing service
    // raises no error here.
    if (counts.empty()) return blocked;

    std::map<std::string, std::string> names;
    json issuers = storage_service_->get_all_issuers();
    for (const json& issuer : issuers.is_array() ? issuers : json::array()) {
      // The type checks keep a null or numeric field from throwing in get(), which would lose the
      // whole list. If two issuers share a normalised tax ID, the later name stays.
      const json nif = issuer.value("nif", json());
      const json name = issuer.value("name", json());
      names[config::SecureConfig::normalise_cert_nif(nif.is_string() ? nif.get<std::string>()
                                                                     : "")] =
          name.is_string() ? name.get<std::string>() : "";
    }
    const services::BackgroundService& queue = queue_of(background_service());
    for (const auto& [nif, count] : counts) {
      std::string reason = queue.certificate_block_reason(nif);
      if (reason.empty()) continue;
      // An issuer with pending records but no stored entry is still listed, with an empty name.
      auto name = names.find(nif);
      blocked.push_back({{"nif", nif},
                         {"name", name == names.end() ? "" : name->second},
                         {"pending", count},
                         {"reason", reason}});
    }
    return blocked;
  } catch (const std::exception& e) {
    logger()->error("_blocked_issuers failed: {}", e.what());
    return json::array();
  }
}

json AppApi::get_queue_status() const {
  try {
    const std::map<std::string, int64_t> pending = storage_service_->get_pending_counts_by_issuer();
    // With no service this throws, and the catch below answers with the exception's text in
    // last_error.
    json status = queue_of(background_service()).get_status();
    json last_error = status.value("last_error", json());
    json until_next = status.value("time_until_next", json());
    return {{"pending_count", waiting_records(pending)},
            {"service_running", utils::truthy(status.value("is_running", json()))},
            {"last_error", utils::truthy(last_error) ? last_error : json("")},
            {"time_until_next", utils::truthy(until_next) ? until_next : json(0)},
            {"blocked_issuers", blocked_issuers(pending)},
            {"chain_attention", status.value("chain_attention", json::array())}};
  } catch (const std::exception& e) {
    logger()->error("get_queue_status failed: {}", e.what());
    // The same keys as the normal answer, so the page needs no separate error path.
    return {{"pending_count", 0},
            {"service_running", false},
            {"last_error", e.what()},
            {"time_until_next", 0},
            {"blocked_issuers", json::array()},
            {"chain_attention", json::array()}};
  }
}

json AppApi::trigger_queue_now() {
  if (background_service() == nullptr) return {{"ok", false}, {"reason", "service_unavailable"}};
  try {
    services::BackgroundService& queue = queue_of(background_service());
    // The cause is looked for only after the trigger was declined: first a missing certificate,
    // then the service's last error.
    if (queue.trigger_now()) return {{"ok", true}};
    if (!queue.has_any_certificate()) return {{"ok", false}, {"reason", "no_certificate"}};
    return {{"ok", false},
            {"reason", "trigger_failed"},
            {"last_error", queue.last_error().value_or("")}};
  } catch (const std::exception& e) {
    logger()->error("trigger_queue_now failed: {}", e.what());
    return {{"ok", false}, {"error", e.what()}};
  }
}

json AppApi::toggle_background_service() {
  // Every answer of this method carries "running", so the page can set its switch from it even on
  // failure.
  if (background_service() == nullptr) {
    return {{"ok", false}, {"running", false}, {"reason", "service_unavailable"}};
  }
  try {
    services::BackgroundService& queue = queue_of(background_service());
    // The current state decides the direction. Stopping comes before the certificate check, so a
    // queue without any certificate can still be switched off.
    if (queue.is_running()) {
      queue.stop();
      return {{"ok", true}, {"running", false}};
    }
    if (!queue.has_any_certificate()) {
      return {{"ok", false}, {"running", false}, {"reason", "no_certificate"}};
    }
    if (queue.start()) return {{"ok", true}, {"running", true}};
    return {{"ok", false}, {"running", false}, {"reason", "start_failed"}};
  } catch (const std::exception& e) {
    logger()->error("toggle_background_service failed: {}", e.what());
    // The state is read again because the exception may have come from stop() or start(), so
    // neither outcome can be assumed.
    return {{"ok", false}, {"running", background_service()->is_running()}, {"error", e.what()}};
  }
}

void AppApi::register_dashboard_methods() {
  // The positions must follow the parameter order: year, month, quarter, store. The lambdas hold
  // `this`, so they are valid only while this object lives.
  methods_.add({.name = "get_dashboard_stats"}, [this](const Args& args) {
    return get_dashboard_stats(args[0], args[1], args[2], args[3]);
  });
  methods_.add({.name = "get_dashboard_charts"},
               [this](const Args& args) { return get_dashboard_charts(args[0], args[1]); });
  methods_.add({.name = "get_queue_status"}, [this](const Args&) { return get_queue_status(); });
  methods_.add({.name = "trigger_queue_now"}, [this](const Args&) { return trigger_queue_now(); });
  methods_.add({.name = "toggle_background_service"},
               [this](const Args&) { return toggle_background_service(); });
}

}  // namespace qv::api
