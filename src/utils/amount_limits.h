// The bound every amount that enters the program keeps: finite and below 10^12 in magnitude,
// the 12 digits before the point that the AEAT's amounts and every book, report and export
// field hold.
#pragma once

#include <cmath>

namespace qv::utils {

inline constexpr double MAX_AMOUNT = 1e12;

inline bool amount_in_range(double value) {
  return std::isfinite(value) && std::fabs(value) < MAX_AMOUNT;
}

}  // namespace qv::utils
