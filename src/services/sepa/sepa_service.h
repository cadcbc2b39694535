// SEPA direct debits: the settlement calendar of TARGET2 that collection dates follow.
#pragma once

#include <chrono>
#include <set>

namespace qv::services {

// Easter Sunday of the Gregorian calendar (anonymous algorithm).
std::chrono::year_month_day easter(std::chrono::year year);
// The six closing days of a year: 1 January, Good Friday, Easter Monday, 1 May, 25 and 26
// December; none is moved off a weekend.
std::set<std::chrono::sys_days> target2_holidays(std::chrono::year year);
// A weekday that is not a closing day.
bool is_business_day(std::chrono::sys_days day);
// The first business day strictly after `day`.
std::chrono::sys_days next_business_day(std::chrono::sys_days day);

}  // namespace qv::services
