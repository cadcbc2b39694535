/*
 * Derives the short summary of a quarter from the full report data, so both show the same figures.
 */
#include "services/reports/report_services.h"

#include <nlohmann/json.hpp>

namespace qv::services {

json ReportsService::get_quarterly_summary(int64_t year, int64_t quarter, const json& issuer_info,
                                           const std::string& issuer_nif,
                                           const std::string& store_id) const {
  const json data = get_quarterly_report_data(year, quarter, issuer_info, issuer_nif, store_id);
  // The presence check matters because operator[] on a const json must not be given a missing key;
  // an absent part becomes null.
  const auto part = [&](const char* key) {
    return data.is_object() && data.contains(key) ? data[key] : json();
  };
  // Only the number of customers is passed on.
  const json clients = part("client_breakdown");
  return {{"period", part("period")},
          {"totals", part("totals")},
          {"vat_breakdown", part("vat_breakdown")},
          {"irpf_summary", part("irpf_summary")},
          {"client_count", clients.is_array() ? clients.size() : 0}};
}

}  // namespace qv::services
