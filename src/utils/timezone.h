// Europe/Madrid time from the system's tz database, and the machine's local time; both read
// "now" from now_utc(), so tests can fake the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/datetime.h"

namespace date {
class time_zone;
}

namespace qv::utils {

// The zone "Europe/Madrid", loaded on first use; throws std::runtime_error when the tz
// database lacks it.
const date::time_zone& madrid_zone();

// The instant as Madrid wall-clock time to the microsecond, with the offset then in force
// (+3600 or +7200 seconds).
DateTime madrid_datetime(std::chrono::system_clock::time_point instant);

// The current Madrid time: madrid_datetime(now_utc()).
DateTime now_madrid();

// The instant as UTC wall-clock time to the microsecond, with the offset 0.
DateTime utc_datetime(std::chrono::system_clock::time_point instant);

// The current UTC time: utc_datetime(now_utc()).
DateTime now_utc_datetime();

// The machine's local wall-clock time now, to the microsecond, without an offset.
DateTime now_local();

// The instant as the machine's local wall-clock time, without an offset.
DateTime local_datetime(std::chrono::system_clock::time_point instant);

// The Unix time `unix_seconds` as the machine's local wall-clock time, without an offset,
// reckoned in whole seconds so that every year up to 9999 is reached (the system clock's time
// points end in 2262). None for a time before year 1 or after 9999 there.
std::optional<DateTime> local_datetime_at(int64_t unix_seconds);

// The fields read as Madrid wall-clock time, with Madrid's offset for them attached (any
// offset the value had is replaced). A time skipped when the clock goes forward takes the
// offset in force before the change; a time that occurs twice is its first occurrence.
DateTime as_madrid(const DateTime& wall_clock);

// The instant a date-time names; one without an offset is read as Madrid time (as_madrid).
// Throws std::out_of_range for one the system clock cannot hold (before about 1678 or after
// about 2262), as a date from outside may be.
std::chrono::system_clock::time_point instant_of(const DateTime& value);

// "02" when the value's UTC offset is exactly two hours, else "01". A value without an offset
// is read as Madrid wall-clock time (as_madrid); one with an offset is judged by its own.
std::string madrid_offset_string(const DateTime& dt);

}  // namespace qv::utils
