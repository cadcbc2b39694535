/*
 * Parses a POSIX TZ string in one left-to-right pass and answers which UTC offset holds at an
 * instant or a wall-clock time. Parsing turns the string's westward hours into eastward offsets
 * and keeps the two change dates as rules, which are worked out for a year whenever an offset is
 * asked for. The wall-clock lookup tries each offset and lets the instant lookup confirm it. A
 * rule without summer time answers its standard offset directly.
 */
#include "utils/posix_tz.h"

#include <algorithm>

#include "utils/text_case.h"

namespace qv::utils {
namespace {

using namespace std::chrono;

// A cursor over the text. A failed read may leave the position partway through, so the caller must
// give up rather than try another form.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A zone abbreviation: three or more letters, or "<...>" of letters, digits and signs.
  bool name() {
    std::size_t start = pos_;
    if (take('<')) {
      while (pos_ < text_.size() && text_[pos_] != '>') {
        char c = text_[pos_++];
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-') return false;
      }
      // The count includes both brackets, so 5 means three characters inside, as in "<+03>".
      return take('>') && pos_ - start >= 5;
    }
    while (pos_ < text_.size() && is_ascii_letter(text_[pos_])) ++pos_;
    return pos_ - start >= 3;
  }

  std::optional<int> number(int max_digits) {
    std::size_t start = pos_;
    int value = 0;
    // Digits past the maximum stay unread and make the next expected character fail: "J1234" reads
    // 123 and leaves "4".
    while (pos_ < text_.size() && pos_ - start < static_cast<std::size_t>(max_digits) &&
           is_ascii_digit(text_[pos_])) {
      value = value * 10 + (text_[pos_++] - '0');
    }
    if (pos_ == start) return std::nullopt;
    return value;
  }

  // [+-]hh[:mm[:ss]]
  std::optional<seconds> duration() {
    int sign = take('-') ? -1 : (take('+'), 1);
    auto h = number(3);
    if (!h || *h > 167) return std::nullopt;
    int total = *h * 3600;
    for (int unit : {60, 1}) {
      if (!take(':')) break;
      auto part = number(2);
      if (!part || *part > 59) return std::nullopt;
      total += *part * unit;
    }
    // The sign covers the whole sum: "-1:30" is -(3600 + 1800) = -5400 seconds.
    return seconds{sign * total};
  }

  std::optional<PosixTzRule::Date> date() {
    using Kind = PosixTzRule::Date::Kind;
    PosixTzRule::Date d;
    if (take('M')) {
      auto m = number(2);
      if (!m || *m < 1 || *m > 12 || !take('.')) return std::nullopt;
      auto w = number(1);
      if (!w || *w < 1 || *w > 5 || !take('.')) return std::nullopt;
      auto wd = number(1);
      if (!wd || *wd > 6) return std::nullopt;
      d.month = *m;
      d.week = *w;
      d.weekday = *wd;
    } else if (take('J')) {
      auto n = number(3);
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      d.kind = Kind::julian_no_leap;
      d.day = *n;
    } else {
      auto n = number(3);
      if (!n || *n > 365) return std::nullopt;
      d.kind = Kind::julian_zero;
      d.day = *n;
    }
    if (take('/')) {
      auto time = duration();
      if (!time) return std::nullopt;
      d.time = *time;
    }
    return d;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The local date-time of the change in `year`.
local_seconds local_change(const PosixTzRule::Date& d, int y) {
  using Kind = PosixTzRule::Date::Kind;
  local_days day;
  switch (d.kind) {
    case Kind::month_week_day: {
      const year_month ym = year{y} / d.month;
      const weekday wanted{static_cast<unsigned>(d.weekday)};
      const local_days first{ym / 1};
      // Weekday subtraction wraps to 0-6 days, giving the first wanted weekday. For M10.5.0 in
      // 2024, October 1 is a Tuesday, so 5 days lead to October 6 and four weeks more to November
      // 3; the loop below steps back to October 27.
      local_days candidate = first + (wanted - weekday{first}) + weeks{d.week - 1};
      const local_days last{ym / std::chrono::last};
      while (candidate > last) candidate -= weeks{1};
      day = candidate;
      break;
    }
    case Kind::julian_no_leap: {
      const bool leap = year{y}.is_leap();
      // From day 60 on, a leap year needs one day more to pass February 29, so J60 is March 1 in
      // every year.
      day = local_days{year{y} / January / 1} + days{d.day - 1 + (leap && d.day >= 60 ? 1 : 0)};
      break;
    }
    case Kind::julian_zero:
      // Counted from zero with February 29 included: 59 is February 29 in a leap year and March 1
      // in others.
      day = local_days{year{y} / January / 1} + days{d.day};
      break;
  }
  // The time may be negative or exceed 24 hours, which moves the change to another day.
  return day + d.time;
}

}  // namespace

std::optional<PosixTzRule> PosixTzRule::parse(std::string_view text) {
  Reader in(text);
  PosixTzRule rule;
  if (!in.name()) return std::nullopt;
  auto standard = in.duration();
  if (!standard) return std::nullopt;
  rule.standard_offset_ = -*standard;  // POSIX counts hours west of Greenwich
  if (in.done()) return rule;
  if (!in.name()) return std::nullopt;
  // Summer time without an offset of its own runs one hour ahead of standard time.
  rule.summer_offset_ = rule.standard_offset_ + hours{1};
  if (!in.done() && !in.take(',')) {
    auto summer = in.duration();
    if (!summer) return std::nullopt;
    rule.summer_offset_ = -*summer;
    if (!in.take(',')) return std::nullopt;
  } else if (in.done()) {
    return std::nullopt;  // summer time without its dates
  }
  auto start = in.date();
  if (!start || !in.take(',')) return std::nullopt;
  auto end = in.date();
  if (!end || !in.done()) return std::nullopt;
  rule.start_ = *start;
  rule.end_ = *end;
  return rule;
}

sys_seconds PosixTzRule::start_of_summer(int y) const {
  // The start is written in the clock it ends, standard time: 02:00 at +1 is 01:00 UTC.
  return sys_seconds{(local_change(start_, y) - standard_offset_).time_since_epoch()};
}

sys_seconds PosixTzRule::end_of_summer(int y) const {
  // The end is written in summer time: 03:00 at +2 is 01:00 UTC. Requires a summer offset, which
  // offset_at checks first.
  return sys_seconds{(local_change(end_, y) - *summer_offset_).time_since_epoch()};
}

seconds PosixTzRule::offset_at(sys_seconds instant) const {
  if (!summer_offset_) return standard_offset_;
  const int y = static_cast<int>(year_month_day{floor<days>(instant + standard_offset_)}.year());
  const sys_seconds start = start_of_summer(y);
  const sys_seconds end = end_of_summer(y);
  const bool summer =
      start < end ? (start <= instant && instant < end) : !(end <= instant && instant < start);
  return summer ? *summer_offset_ : standard_offset_;
}

seconds PosixTzRule::offset_of_local(local_seconds wall) const {
  if (!summer_offset_) return standard_offset_;
  // The reading at the earliest instant that shows this wall-clock time; when none does, the
  // time lies in a gap and the offset before it holds.
  const seconds larger = std::max(standard_offset_, *summer_offset_);
  const seconds smaller = std::min(standard_offset_, *summer_offset_);
  // The larger offset gives the earlier instant, so it goes first. With CET and CEST, a repeated
  // 02:30 is tried as 00:30 UTC, where +2 still holds, and answers +2.
  for (seconds offset : {larger, smaller}) {
    if (offset_at(sys_seconds{(wall - offset).time_since_epoch()}) == offset) return offset;
  }
  // A skipped 02:30 fails both tries: 00:30 UTC has +1 and 01:30 UTC has +2. The earlier instant
  // lies before the change, so the answer is +1.
  return offset_at(sys_seconds{(wall - larger).time_since_epoch()});
}

}  // namespace qv::utils
