#include "utils/timezone.h"

#include <date/date.h>
#include <date/tz.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "utils/clock.h"
#include "utils/logging.h"
#include "utils/posix_tz.h"

namespace qv::utils {
namespace {

using std::chrono::microseconds;

// Where the system keeps its zone files, as the date library reads them.
constexpr std::string_view ZONEINFO_DIR = "/usr/share/zoneinfo";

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

// The wall-clock time of the fields localtime_r filled in.
date::local_seconds wall_clock_of(const std::tm& local) {
  return date::local_days{date::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday} +
         std::chrono::hours{local.tm_hour} + std::chrono::minutes{local.tm_min} +
         std::chrono::seconds{local.tm_sec};
}

date::local_time<microseconds> local_of(const DateTime& dt) {
  const date::local_days day{date::year{dt.year} / dt.month / dt.day};
  return day + std::chrono::hours{dt.hour} + std::chrono::minutes{dt.minute} +
         std::chrono::seconds{dt.second} + microseconds{dt.microsecond};
}

// The zone file lists Madrid's changes of the clock only up to 2037; its footer gives the rule
// for every later year, which the date library does not apply.
struct MadridRule {
  PosixTzRule rule;
  // The zone file's last change; from it on the footer rule holds.
  date::sys_seconds from;
};

// The footer of a zone file of version 2 or later: the line between the last two line ends.
std::optional<std::string> zone_file_footer(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 6 || bytes.compare(0, 4, "TZif") != 0 || bytes[4] < '2' ||
      bytes.back() != '\n') {
    return std::nullopt;
  }
  const std::size_t start = bytes.rfind('\n', bytes.size() - 2);
  if (start == std::string::npos) return std::nullopt;
  return bytes.substr(start + 1, bytes.size() - start - 2);
}

const std::optional<MadridRule>& madrid_rule() {
  static const std::optional<MadridRule> rule = []() -> std::optional<MadridRule> {
    const std::string path = std::string(ZONEINFO_DIR) + "/Europe/Madrid";
    const std::optional<std::string> footer = zone_file_footer(path);
    std::optional<PosixTzRule> parsed = footer ? PosixTzRule::parse(*footer) : std::nullopt;
    if (!parsed) {
      get_logger("utils.timezone")
          ->warn("{} has no rule for the years after its last change of the clock", path);
      return std::nullopt;
    }
    // The period that never ends is the one after the last change the file lists.
    const date::sys_info last = madrid_zone().get_info(date::sys_days{date::year{9999} / 1 / 1});
    return MadridRule{*parsed, last.begin};
  }();
  return rule;
}

// Madrid's offset at an instant, from the zone file's changes and then its footer rule.
std::chrono::seconds madrid_offset_at(date::sys_seconds instant) {
  const std::optional<MadridRule>& rule = madrid_rule();
  if (rule && instant >= rule->from) return rule->rule.offset_at(instant);
  return madrid_zone().get_info(instant).offset;
}

}  // namespace

const date::time_zone& madrid_zone() {
  static const date::time_zone* const zone = date::locate_zone("Europe/Madrid");
  return *zone;
}

DateTime madrid_datetime(std::chrono::system_clock::time_point instant) {
  const date::sys_time<microseconds> utc = date::floor<microseconds>(instant);
  const std::chrono::seconds offset = madrid_offset_at(date::floor<std::chrono::seconds>(utc));
  DateTime result = fields_of(date::local_time<microseconds>{utc.time_since_epoch() + offset});
  result.utc_offset_seconds = static_cast<int>(offset.count());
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

DateTime now_local() { return local_datetime(now_utc()); }

DateTime local_datetime(std::chrono::system_clock::time_point instant) {
  const date::sys_time<microseconds> utc = date::floor<microseconds>(instant);
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(date::floor<std::chrono::seconds>(utc));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    throw std::runtime_error("The local time of the instant is out of range");
  }
  return fields_of(wall_clock_of(local) + (utc - date::floor<std::chrono::seconds>(utc)));
}

std::optional<DateTime> local_datetime_at(int64_t unix_seconds) {
  const std::time_t seconds = unix_seconds;
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  const int64_t year = int64_t{local.tm_year} + 1900;
  if (year < 1 || year > 9999) return std::nullopt;
  return fields_of(wall_clock_of(local));
}

DateTime as_madrid(const DateTime& wall_clock) {
  // For a unique time `first` is its only reading; for a skipped or repeated one it is the
  // reading in force before the change, which is the rule wanted for both.
  const date::local_seconds wall = date::floor<std::chrono::seconds>(local_of(wall_clock));
  std::chrono::seconds offset{};
  // A day after the last listed change both readings agree, so either may judge that day.
  const std::optional<MadridRule>& rule = madrid_rule();
  if (rule && wall.time_since_epoch() >= rule->from.time_since_epoch() + date::days{1}) {
    offset = rule->rule.offset_of_local(std::chrono::local_seconds{wall.time_since_epoch()});
  } else {
    offset = madrid_zone().get_info(wall).first.offset;
  }
  DateTime result = wall_clock;
  result.utc_offset_seconds = static_cast<int>(offset.count());
  return result;
}

std::chrono::system_clock::time_point instant_of(const DateTime& value) {
  using Clock = std::chrono::system_clock;
  const DateTime aware = value.utc_offset_seconds ? value : as_madrid(value);
  // In microseconds every year of the calendar fits; the clock's own unit holds fewer.
  const microseconds since_epoch =
      local_of(aware).time_since_epoch() - std::chrono::seconds(*aware.utc_offset_seconds);
  const auto limit = std::chrono::duration_cast<microseconds>(Clock::duration::max());
  if (since_epoch >= limit || since_epoch <= -limit) {
    throw std::out_of_range("the date-time " + isoformat(value) +
                            " lies outside the instants the clock holds");
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(since_epoch));
}

std::string madrid_offset_string(const DateTime& dt) {
  const DateTime judged = dt.utc_offset_seconds ? dt : as_madrid(dt);
  return judged.utc_offset_seconds == 7200 ? "02" : "01";
}

}  // namespace qv::utils
