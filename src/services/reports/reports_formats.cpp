// The Spanish forms of the reports, the line arithmetic and the quarter calendar.
#include <cfenv>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "models/invoice_item.h"
#include "services/doc_locale/doc_locale.h"
#include "services/reports/reports_service.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services::reports {
namespace {

// Run before any digits are made, since the grouping below would put points into the letters of an
// "inf" or a "nan".
void require_finite(double value) {
  if (!std::isfinite(value)) {
    throw std::invalid_argument("cannot format a non-finite amount: " + utils::float_repr(value));
  }
}

// The digits of a whole number with a point between each group of three, from the right.
std::string group_thousands(std::string_view digits) {
  // A point goes in where the digits still to come are a multiple of three: for "1234567" that is
  // before the 2 (six left) and before the 5 (three left), giving "1.234.567". The text must hold
  // digits alone, because a sign would be counted as one of them.
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

}  // namespace

// Whole euros and cents are worked out apart from the sign: 1234.5 gives 1234 and 50, written
// "1.234,50 €".
std::string format_es_currency(double value) {
  require_finite(value);
  const bool negative = value < 0;
  const double magnitude = std::abs(value);
  double whole = std::trunc(magnitude);
  // nearbyint rounds in the default mode: to nearest, a tie to even.
  double cents = std::nearbyint((magnitude - whole) * 100);
  // The cents can round up to a full euro: 1.999 leaves a fraction of about 0.999, which rounds to
  // 100 cents. Without the carry it would print as "1,100" in place of "2,00".
  if (cents >= 100) {
    whole += 1;
    cents -= 100;
  }
  const std::string cents_text = utils::format_fixed(cents, 0);
  return std::string(negative ? "-" : "") + group_thousands(utils::format_fixed(whole, 0)) + "," +
         (cents_text.size() < 2 ? "0" + cents_text : cents_text) + " \u20ac";
}

// The fixed form is split at its point: the part before it is grouped, the part after it follows a
// comma unchanged, so -1234.5 with one decimal becomes "-1.234,5".
std::string format_es_number(double value, int decimals) {
  require_finite(value);
  if (decimals < 0) throw std::invalid_argument("decimals must not be negative");
  std::string fixed = utils::format_fixed(value, decimals);
  std::string_view text = fixed;
  std::string sign;
  // The sign comes off before the grouping, or "-123" would be taken as four digits and come out
  // as "-.123".
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  // With no decimals there is no point to find, and the substr up to npos then takes the whole
  // text.
  const size_t point = text.find('.');
  std::string out = sign + group_thousands(text.substr(0, point));
  if (point != std::string_view::npos) out += "," + std::string(text.substr(point + 1));
  return out;
}

std::string format_es_date(Date date) { return doc_locale::fmt_date(date); }

// A text that does not parse is returned unchanged, so a report shows the stored value where it
// cannot show a date.
std::string format_es_date(const json& dt) {
  if (!dt.is_string()) return utils::to_str(dt);
  const std::string& text = dt.get_ref<const std::string&>();
  const std::optional<utils::DateTime> parsed = utils::parse_iso_datetime(text);
  if (!parsed) return text;
  return format_es_date(utils::date_of(*parsed));
}

namespace {

// float(value or 0): a false value is 0; anything else must read as a number.
double number_or_zero(const json& item, const char* key) {
  if (!item.is_object()) throw std::invalid_argument("an invoice line must be a map");
  const auto found = item.find(std::string_view(key));
  if (found == item.end()) return 0.0;
  const json& value = *found;
  // This test has to precede the conversion: a false value counts as 0, where a failed conversion
  // throws.
  if (!utils::truthy(value)) return 0.0;
  const std::optional<double> number = utils::to_float(value);
  if (!number) {
    throw std::invalid_argument(std::string("could not convert ") + key +
                                " to float: " + utils::to_str(value));
  }
  return *number;
}

}  // namespace

// A line with no operation, or a false one, counts as S1, the one operation for which the sums
// take VAT and surcharge rates into account.
std::string line_operation(const json& item) {
  if (!item.is_object()) throw std::invalid_argument("an invoice line must be a map");
  const auto op = item.find(std::string_view("operation_type"));
  if (op == item.end() || !utils::truthy(*op)) return "S1";
  return op->is_string() ? op->get<std::string>() : utils::to_str(*op);
}

// The net is left unrounded for the callers to round their sums: 3 at 10 with a discount of 10
// gives 30 - 3 = 27. A quantity, price or line that cannot be read throws std::invalid_argument,
// which the sums catch to skip the line.
double line_net(const json& item) {
  const double gross = number_or_zero(item, "quantity") * number_or_zero(item, "unit_price");
  // The lookup needs a map, which number_or_zero has already made sure of on the line above.
  const auto found = item.find(std::string_view("discount"));
  const double discount = found == item.end() ? 0.0 : models::parse_discount(*found);
  return gross - gross * discount / 100;
}

// A surcharge rate stored on a line of another operation is ignored.
double recargo_rate(const json& item) {
  if (line_operation(item) != "S1") return 0.0;
  return number_or_zero(item, "recargo_rate");
}

// The operation is tested before the rate, because rows of the other operations carry rate 0 and
// would all read "Exento" otherwise.
std::string vat_row_label(double rate, std::string_view op) {
  if (op == "S2") return "Inversión sujeto pasivo";
  if (op.starts_with("E")) return "Exento (" + std::string(op) + ")";
  if (op.starts_with("N")) return "No sujeto (" + std::string(op) + ")";
  if (rate == 0) return "Exento";
  return utils::format_fixed(rate, 0) + "%";
}

// A year outside 1 to 9999 throws, while a quarter outside 1 to 4 falls back to the first. The
// range runs from day 1 of the quarter's first month to the last day of its third, both included.
DateRange get_quarter_date_range(int64_t year, int64_t quarter) {
  if (year < 1 || year > 9999) {
    throw std::out_of_range("year " + std::to_string(year) + " is out of range");
  }
  const auto& months = QUARTER_MONTHS[quarter >= 1 && quarter <= 4 ? quarter - 1 : 0];
  const std::chrono::year y{static_cast<int>(year)};
  const Date first{y, std::chrono::month{months[0]}, std::chrono::day{1}};
  return {first, utils::month_end(Date{y, std::chrono::month{months[2]}, std::chrono::day{1}})};
}

// The whole division groups the months in threes: March gives 2 / 3 + 1 = 1, April 3 / 3 + 1 = 2.
int get_current_quarter() { return (utils::now_local().month - 1) / 3 + 1; }

// Month 0 stands for the whole year, 1 January to 31 December; 2024 with month 2 ends on 29
// February. Both checks come before the casts, which would hide a value out of range.
PeriodBounds period_bounds(int64_t year, int64_t month) {
  if (month < 0 || month > 12) {
    throw std::invalid_argument("month must be in 1..12, got " + std::to_string(month));
  }
  if (year < 1 || year > 9999) {
    throw std::out_of_range("year " + std::to_string(year) + " is out of range");
  }
  const std::chrono::year y{static_cast<int>(year)};
  const Date first{y, std::chrono::month{month == 0 ? 1u : static_cast<unsigned>(month)},
                   std::chrono::day{1}};
  const Date last =
      utils::month_end(month == 0 ? Date{y, std::chrono::December, std::chrono::day{1}} : first);
  return {utils::format_iso_date(first), utils::format_iso_date(last)};
}

}  // namespace qv::services::reports
