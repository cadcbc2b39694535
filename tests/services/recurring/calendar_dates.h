// Calendar dates for the recurring templates' tests.
#pragma once

#include <chrono>

namespace qv::services {

inline std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) {
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m},
                                     std::chrono::day{d}};
}

}  // namespace qv::services
