// The quarterly alerts of the dashboard: their four kinds and the settings switch of each, on
// unless the user turned it off.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv::config {
class SecureConfig;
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

// The truth of the kind's switch; absent, or unreadable (logged at debug level), means on.
bool alert_enabled(const config::SecureConfig& settings, std::string_view kind);

}  // namespace qv::services::quarterly_alert_service
