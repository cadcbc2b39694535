#include "utils/timezone.h"

#include <date/date.h>
#include <date/tz.h>

#include <ctime>
#include <stdexcept>

#include "utils/clock.h"

namespace qv::utils {
namespace {

using std::chrono::microseconds;

// The fields of a wall-clock time, without an offset.
DateTime fields_of(date::local_time<microseconds> wall) {
  const auto day = date::floor<date::days>(wall);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<microseconds> tod{wall - day};
  DateTime result;
  result.year = static_cast<int>(ymd.year());
  result.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  result.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  result.hour = static_cast<int>(tod.hours().count());
  result.minute = static_cast<int>(tod.minutes().count());
  result.second = static_cast<int>(tod.seconds().count());
  result.microsecond = static_cast<int>(tod.subseconds().count());
  return result;
}

date::local_time<microseconds> local_of(const DateTime& dt) {
  const date::local_days day{date::year{dt.year} / dt.month / dt.day};
  return day + std::chrono::hours{dt.hour} + std::chrono::minutes{dt.minute} +
         std::chrono::seconds{dt.second} + microseconds{dt.microsecond};
}

}  // namespace

const date::time_zone& madrid_zone() {
  static const date::time_zone* const zone = date::locate_zone("Europe/Madrid");
  return *zone;
}

DateTime madrid_datetime(std::chrono::system_clock::time_point instant) {
  const date::sys_time<microseconds> utc = date::floor<microseconds>(instant);
  const date::sys_info info = madrid_zone().get_info(utc);
  DateTime result = fields_of(date::local_time<microseconds>{utc.time_since_epoch() + info.offset});
  result.utc_offset_seconds = static_cast<int>(info.offset.count());
  return result;
}

DateTime now_madrid() { return madrid_datetime(now_utc()); }

DateTime utc_datetime(std::chrono::system_clock::time_point instant) {
  const date::sys_time<microseconds> utc = date::floor<microseconds>(instant);
  DateTime result = fields_of(date::local_time<microseconds>{utc.time_since_epoch()});
  result.utc_offset_seconds = 0;
  return result;
}

DateTime now_utc_datetime() { return utc_datetime(now_utc()); }

DateTime now_local() {
  const date::sys_time<microseconds> utc = date::floor<microseconds>(now_utc());
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(date::floor<std::chrono::seconds>(utc));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    throw std::runtime_error("The local time of the current instant is out of range");
  }
  const date::local_time<microseconds> wall =
      date::local_days{date::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday} +
      std::chrono::hours{local.tm_hour} + std::chrono::minutes{local.tm_min} +
      std::chrono::seconds{local.tm_sec} + (utc - date::floor<std::chrono::seconds>(utc));
  return fields_of(wall);
}

DateTime as_madrid(const DateTime& wall_clock) {
  // For a unique time `first` is its only reading; for a skipped or repeated one it is the
  // reading in force before the change, which is the rule wanted for both.
  const date::local_info info = madrid_zone().get_info(local_of(wall_clock));
  DateTime result = wall_clock;
  result.utc_offset_seconds = static_cast<int>(info.first.offset.count());
  return result;
}

std::string madrid_offset_string(const DateTime& dt) {
  const DateTime judged = dt.utc_offset_seconds ? dt : as_madrid(dt);
  return judged.utc_offset_seconds == 7200 ? "02" : "01";
}

}  // namespace qv::utils
