/*
 * Picks the fiscal alerts due on one day and remembers which of them were dismissed. check_alerts
 * runs the check of a kind only when its switch is on, then drops an alert whose dismissal id is
 * stored. That id links the parts: to_dict hands it out, mark_dismissed stores it in the settings
 * and is_dismissed looks it up under the same prefix. A calendar id holds the deadline, so the
 * next quarter's alert shows again, while a data alert keeps one id and stays hidden once
 * dismissed.
 */
#include "services/dashboard/quarterly_alert_service.h"

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/logging.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services::quarterly_alert_service {

std::string alert_setting_key(std::string_view kind) {
  return std::string(SECURE_ENABLE_PREFIX) + std::string(kind);
}

bool alert_enabled(const config::SecureConfig& settings, std::string_view kind) {
  try {
    return utils::truthy(settings.get(alert_setting_key(kind), true));
  } catch (const std::exception& e) {
    utils::get_logger("services.quarterly_alert_service")
        ->debug("alert switch {} unreadable: {}", kind, e.what());
    return true;
  }
}

}  // namespace qv::services::quarterly_alert_service

namespace qv::services::quarterly_alert_service {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

std::shared_ptr<spdlog::logger> logger() {
  return utils::get_logger("services.quarterly_alert_service");
}

// Rearranges the ISO text by position: 2024-04-20 becomes 20/04/2024.
std::string dmy(Date date) {
  const std::string iso = utils::format_iso_date(date);
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4);
}

// Negative when `to` lies before `from`, 0 on the same day; the calendar checks rely on the sign.
int64_t days_between(Date from, Date to) {
  return (std::chrono::sys_days(to) - std::chrono::sys_days(from)).count();
}

json calendar_params(int64_t days, int quarter, int the_year, Date date) {
  return {{"days", days}, {"quarter", quarter}, {"year", the_year}, {"date", dmy(date)}};
}

}  // namespace

// Gives for example quarter_end_2024-06-30 or missing_gaps_once. mark_dismissed accepts just these
// shapes, so the two must change together.
std::string Alert::dismissal_id() const {
  return kind + "_" + (deadline ? utils::format_iso_date(*deadline) : std::string("once"));
}

json Alert::to_dict() const {
  return {{"kind", kind},
          {"severity", severity},
          {"params", params},
          {"deadline", deadline ? json(utils::format_iso_date(*deadline)) : json()},
          {"dismissal_id", dismissal_id()}};
}

int quarter_of(unsigned m) { return static_cast<int>((m - 1) / 3 + 1); }

// The quarter's last month is 3 * quarter, so quarter 2 gives 30 June; day 1 is only a valid start
// for month_end.
Date quarter_end_date(int the_year, int quarter) {
  return utils::month_end(Date{year{the_year}, month{static_cast<unsigned>(3 * quarter)}, day{1}});
}

// `quarter` must be 1 to 4, as it indexes the table unchecked. Quarter 4 of 2024 gives 30 January
// 2025.
Date filing_deadline(int the_year, int quarter) {
  const auto [m, d] = FILING_DEADLINES_MD[static_cast<size_t>(quarter - 1)];
  return Date{year{quarter == 4 ? the_year + 1 : the_year}, month{m}, day{d}};
}

QuarterlyAlertService::QuarterlyAlertService(std::shared_ptr<StorageService> storage_service,
                                             std::shared_ptr<config::SecureConfig> secure_config,
                                             std::function<Date()> now_provider)
    : storage_(std::move(storage_service)),
      secure_(std::move(secure_config)),
      now_(now_provider ? std::move(now_provider) : local_today) {}

Date QuarterlyAlertService::local_today() { return utils::date_of(utils::now_local()); }

Date QuarterlyAlertService::today() const { return now_(); }

// call_once lets concurrent callers of the const methods share one settings object. Should
// building it throw, the flag stays unset and the next call tries again.
config::SecureConfig& QuarterlyAlertService::secure() const {
  std::call_once(secure_once_, [this] {
    if (!secure_) secure_ = std::make_shared<config::SecureConfig>();
  });
  return *secure_;
}

bool QuarterlyAlertService::is_enabled(std::string_view kind) const {
  return alert_enabled(secure(), kind);
}

bool QuarterlyAlertService::is_dismissed(const std::string& alert_id) const {
  try {
    return utils::truthy(secure().get(std::string(SECURE_DISMISS_PREFIX) + alert_id, false));
  } catch (const std::exception&) {
    // Unreadable settings leave the alert visible rather than hide it.
    return false;
  }
}

bool QuarterlyAlertService::mark_dismissed(const std::string& alert_id) const {
  // Only the ids the four kinds give: a dated calendar alert or a data alert's "once".
  bool known = alert_id == std::string(ALERT_MISSING_GAPS) + "_once" ||
               alert_id == std::string(ALERT_PENDING_VERIFACTU) + "_once";
  // The rest after the prefix must read as a date: quarter_end_2024-06-30 passes, quarter_end_once
  // does not.
  for (const std::string_view kind : {ALERT_QUARTER_END, ALERT_FILING_DEADLINE}) {
    const std::string prefix = std::string(kind) + "_";
    if (alert_id.starts_with(prefix) &&
        utils::parse_iso_date(std::string_view(alert_id).substr(prefix.size()))) {
      known = true;
    }
  }
  if (!known) return false;
  try {
    if (secure().set(std::string(SECURE_DISMISS_PREFIX) + alert_id, true)) return true;
    logger()->debug("Could not persist alert dismissal: the settings file was not written");
  } catch (const std::exception& e) {
    logger()->debug("Could not persist alert dismissal: {}", e.what());
  }
  return false;
}

std::vector<Alert> QuarterlyAlertService::check_alerts(const std::string& issuer_nif) const {
  const Date day_of_run = today();
  // The order here is the order of the answer. The lambdas hold references to the day and the
  // issuer, so they must not outlive this call.
  const std::array<std::pair<std::string_view, std::function<std::optional<Alert>()>>, 4> checks = {
      {{ALERT_QUARTER_END, [&] { return check_quarter_end(day_of_run); }},
       {ALERT_FILING_DEADLINE, [&] { return check_filing_deadline(day_of_run); }},
       {ALERT_MISSING_GAPS, [&] { return check_missing_gaps(day_of_run, issuer_nif); }},
       {ALERT_PENDING_VERIFACTU, [&] { return check_pending_verifactu(); }}}};
  std::vector<Alert> alerts;
  for (const auto& [kind, check] : checks) {
    // Tested before the check runs, so a kind switched off costs no store query.
    if (!is_enabled(kind)) continue;
    // One try per check: a store failure drops that alert and leaves the calendar ones.
    try {
      std::optional<Alert> alert = check();
      if (alert && !is_dismissed(alert->dismissal_id())) alerts.push_back(std::move(*alert));
    } catch (const std::exception& e) {
      logger()->debug("Alert check {} failed: {}", kind, e.what());
    }
  }
  return alerts;
}

std::optional<Alert> QuarterlyAlertService::check_quarter_end(Date today) const {
  const int q = quarter_of(static_cast<unsigned>(today.month()));
  const int the_year = static_cast<int>(today.year());
  const Date end = quarter_end_date(the_year, q);
  const int64_t days = days_between(today, end);
  // Both ends count: for 30 June, 23 June is 7 days away and gives "info", 27 June is 3 and gives
  // "warning".
  if (days < 0 || days > 7) return std::nullopt;
  return Alert{std::string(ALERT_QUARTER_END), days <= 3 ? "warning" : "info",
               calendar_params(days, q, the_year, end), end};
}

std::optional<Alert> QuarterlyAlertService::check_filing_deadline(Date today) const {
  const int current = quarter_of(static_cast<unsigned>(today.month()));
  // The deadline belongs to the quarter before the running one. On 15 April 2024 that is quarter
  // 1, due in 5 days; on 25 January 2025 it is quarter 4 of 2024, due 30 January 2025.
  const int q = current == 1 ? 4 : current - 1;
  const int the_year = static_cast<int>(today.year()) - (current == 1 ? 1 : 0);
  const Date deadline = filing_deadline(the_year, q);
  const int64_t days = days_between(today, deadline);
  if (days < 0 || days > 7) return std::nullopt;
  return Alert{std::string(ALERT_FILING_DEADLINE), days <= 3 ? "urgent" : "warning",
               calendar_params(days, q, the_year, deadline), deadline};
}

std::optional<Alert> QuarterlyAlertService::check_missing_gaps(
    Date today, const std::string& issuer_nif) const {
  const std::string y = std::to_string(static_cast<int>(today.year()));
  const json invoices =
      storage_->get_invoices_for_date_range(y + "-01-01", y + "-12-31", issuer_nif);
  // The map sorts by name, so `order` keeps the series as first met for the preview.
  std::vector<std::string> order;
  std::map<std::string, std::vector<int64_t>> by_series;
  for (const json& inv : invoices) {
    const json series_value = inv.value("invoice_series", json(""));
    const std::string series = series_value.is_string() ? series_value.get<std::string>() : "";
    const json number_value = inv.value("invoice_number", json(""));
    if (!number_value.is_string()) continue;
    const std::optional<int64_t> number = utils::parse_int(number_value.get<std::string>());
    if (!number) continue;
    auto [it, created] = by_series.try_emplace(series);
    if (created) order.push_back(series);
    it->second.push_back(*number);
  }
  std::string preview;
  int64_t count = 0;
  for (const std::string& series : order) {
    std::vector<int64_t>& nums = by_series[series];
    // Gaps are read between neighbours, so the numbers must be ascending and distinct: a duplicate
    // would give 5 - 5 - 1 = -1 and lower the total.
    std::sort(nums.begin(), nums.end());
    nums.erase(std::unique(nums.begin(), nums.end()), nums.end());
    // The holes are counted from the distances between used numbers; only three are listed.
    std::vector<int64_t> shown;
    __int128 missing = 0;
    for (size_t i = 1; i < nums.size(); ++i) {
      // 128 bits, since the distance between two 64-bit numbers can exceed 64 bits. Used numbers
      // 1, 2, 5 and 9 of series A give gaps 0, 2 and 3, so `missing` is 5 and the entry reads "A:
      // #3,4,6...".
      const __int128 gap = static_cast<__int128>(nums[i]) - nums[i - 1] - 1;
      // Stops at three listed numbers, so a huge gap costs no long loop. Numbers below the first
      // used one are not counted as missing.
      for (int64_t n = nums[i - 1] + 1; shown.size() < 3 && n < nums[i]; ++n) shown.push_back(n);
      missing += gap;
    }
    if (missing == 0) continue;
    std::string entry = (series.empty() ? std::string("-") : series) + ": #";
    for (size_t i = 0; i < shown.size(); ++i) entry += (i ? "," : "") + std::to_string(shown[i]);
    if (missing > 3) entry += "...";
    preview += (preview.empty() ? "" : "; ") + entry;
    // Capped at the largest int64_t instead of overflowing, as the count is sent as a 64-bit
    // number.
    const __int128 total = static_cast<__int128>(count) + missing;
    count = total > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                        : static_cast<int64_t>(total);
  }
  if (preview.empty()) return std::nullopt;
  return Alert{std::string(ALERT_MISSING_GAPS),
               "warning",
               {{"preview", preview}, {"count", count}},
               std::nullopt};
}

std::optional<Alert> QuarterlyAlertService::check_pending_verifactu() const {
  // 5 pending invoices give "info", 6 give "warning".
  const size_t count = storage_->get_pending_invoices().size();
  if (count == 0) return std::nullopt;
  return Alert{std::string(ALERT_PENDING_VERIFACTU),
               count > 5 ? "warning" : "info",
               {{"count", count}},
               std::nullopt};
}

}  // namespace qv::services::quarterly_alert_service
