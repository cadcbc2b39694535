// The fiscal-closing alerts: the quarter's end, the filing deadline of the quarterly returns,
// gaps in the year's invoice numbering and records waiting for the AEAT; their four kinds, the
// settings switch of each (on unless the user turned it off) and the dismissals.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

namespace qv::config {
class SecureConfig;
}

namespace qv::services {
class StorageService;
}

namespace qv::services::quarterly_alert_service {

// The running quarter closes within a week.
inline constexpr std::string_view ALERT_QUARTER_END = "quarter_end";
// The quarterly VAT and income-tax filing deadline is within a week.
inline constexpr std::string_view ALERT_FILING_DEADLINE = "filing_deadline";
// The invoice numbers of a series in the current year have gaps.
inline constexpr std::string_view ALERT_MISSING_GAPS = "missing_gaps";
// Invoices still wait to be sent to the AEAT.
inline constexpr std::string_view ALERT_PENDING_VERIFACTU = "pending_verifactu";
inline constexpr std::array<std::string_view, 4> ALERT_KINDS = {
    ALERT_QUARTER_END, ALERT_FILING_DEADLINE, ALERT_MISSING_GAPS, ALERT_PENDING_VERIFACTU};

// The settings key of a kind's switch is this prefix followed by the kind.
inline constexpr std::string_view SECURE_ENABLE_PREFIX = "quarterly_alert_";

std::string alert_setting_key(std::string_view kind);

// The settings key of a dismissal is this prefix followed by the alert's dismissal id.
inline constexpr std::string_view SECURE_DISMISS_PREFIX = "quarterly_alert_dismissed_";

// The truth of the kind's switch; absent, or unreadable (logged at debug level), means on.
bool alert_enabled(const config::SecureConfig& settings, std::string_view kind);

using Date = std::chrono::year_month_day;

// Quarter -> (month, day) of its filing deadline; the fourth quarter's falls in the next year.
inline constexpr std::array<std::pair<unsigned, unsigned>, 4> FILING_DEADLINES_MD = {
    {{4, 20}, {7, 20}, {10, 20}, {1, 30}}};

struct Alert {
  std::string kind;
  std::string severity;  // "info", "warning" or "urgent"
  json params = json::object();
  std::optional<Date> deadline;

  // kind + "_" + the deadline's ISO date, or + "_once" without one.
  std::string dismissal_id() const;
  // {kind, severity, params, deadline (ISO text or null), dismissal_id}.
  json to_dict() const;
  bool operator==(const Alert&) const = default;
};

int quarter_of(unsigned month);
Date quarter_end_date(int year, int quarter);
Date filing_deadline(int year, int quarter);

// Only reads: the calendar, the invoice store and the settings.
class QuarterlyAlertService {
 public:
  // The clock answers today's date; by default the machine's local date.
  QuarterlyAlertService(std::shared_ptr<StorageService> storage_service,
                        std::shared_ptr<config::SecureConfig> secure_config = nullptr,
                        std::function<Date()> now_provider = nullptr);

  // The active, undismissed alerts, at most one per kind, in check order. A failing check is
  // logged at debug level and left out; never throws.
  std::vector<Alert> check_alerts(const std::string& issuer_nif = "") const;
  // Records the dismissal of an id of one of the four kinds' shapes; any other id is refused
  // (false) and nothing is stored. False also when the settings cannot be written (logged).
  bool mark_dismissed(const std::string& alert_id) const;

  Date today() const;
  std::optional<Alert> check_quarter_end(Date today) const;
  std::optional<Alert> check_filing_deadline(Date today) const;
  std::optional<Alert> check_missing_gaps(Date today, const std::string& issuer_nif = "") const;
  std::optional<Alert> check_pending_verifactu() const;

  // The machine's local date now.
  static Date local_today();

 private:
  config::SecureConfig& secure() const;
  bool is_enabled(std::string_view kind) const;
  bool is_dismissed(const std::string& alert_id) const;

  std::shared_ptr<StorageService> storage_;
  mutable std::shared_ptr<config::SecureConfig> secure_;  // built on first use when not given
  mutable std::once_flag secure_once_;
  std::function<Date()> now_;
};

}  // namespace qv::services::quarterly_alert_service
