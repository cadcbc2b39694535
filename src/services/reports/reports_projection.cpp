// The recurring projection of the profit and loss: the occurrences of the active templates not
// yet generated inside a window.
#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "services/recurring/recurring_service.h"
#include "services/recurring/recurring_spending_service.h"
#include "services/reports/reports_service.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

using reports::Date;

// Counts the dates before the window too, so a template whose next date lies far in the past may
// use up the limit before reaching it.
constexpr int MAX_EXAMINED = 400;

// A date-time as the projection compares them: the day, then the time of day in microseconds.
struct Moment {
  // Must stay ahead of `time`: the defaulted comparison goes through the members in this order, so
  // the time decides only between equal days.
  Date day;
  int64_t time = 0;
  auto operator<=>(const Moment&) const = default;
};

std::optional<Moment> read_moment(std::string_view text) {
  const std::optional<utils::DateTime> parsed = utils::parse_iso_datetime(text);
  if (!parsed) return std::nullopt;
  // The 60LL makes the sum 64 bits wide; a day has 86,400,000,000 microseconds, more than 32 bits
  // hold.
  const int64_t time = ((parsed->hour * 60LL + parsed->minute) * 60 + parsed->second) * 1000000 +
                       parsed->microsecond;
  return Moment{utils::date_of(*parsed), time};
}

// The occurrences from the stored next date inside [start, end], at most 400 dates examined.
int64_t count_occurrences(const json& next_value, const Moment& start, const Moment& end,
                          const std::function<Date(Date)>& step) {
  if (!utils::truthy(next_value)) return 0;
  // Nineteen characters are a date and time down to the second, so a fraction or an offset is cut
  // off: "2024-03-01 08:00:00.5" is read as "2024-03-01T08:00:00".
  std::string text = utils::to_str(next_value).substr(0, 19);
  std::replace(text.begin(), text.end(), ' ', 'T');
  std::optional<Moment> current = read_moment(text);
  if (!current) return 0;
  int64_t count = 0;
  for (int examined = 0; examined < MAX_EXAMINED; ++examined) {
    // Both ends of the window count. From 15 January by monthly steps, a window of 1 January to 31
    // March holds three dates, and the one of 15 April ends the walk.
    if (*current > end) break;
    if (*current >= start) ++count;
    // The step yields a day alone, so each occurrence keeps the time of the stored date.
    const Moment next{step(current->day), current->time};
    // A step that stays put or goes back ends the walk; it would otherwise count one date up to
    // the limit.
    if (!(next > *current)) break;
    *current = next;
  }
  return count;
}

// A row without the field counts as active.
bool active(const json& row) { return utils::truthy(row.value("is_active", json(true))); }

}  // namespace

// Lines are added unrounded and the sum is rounded once. One that is no map, or that line_net
// refuses, adds nothing.
double StoreReportsService::recurring_invoice_base(const json& template_data) {
  double total = 0.0;
  const json items = utils::truthy(template_data) ? template_data.value("items", json()) : json();
  for (const json& line : utils::truthy(items) ? items : json::array()) {
    if (!line.is_object()) continue;
    // The default goes in first so that the line's own fields replace it: a line with just a unit
    // price of 50 is priced 1 × 50, while a stored quantity of 0 stays 0.
    json priced = {{"quantity", 1}};
    priced.update(line);
    try {
      total += reports::line_net(priced);
    } catch (const std::invalid_argument&) {
    }
  }
  return utils::round2(total);
}

json StoreReportsService::project_recurring(const std::string& start_iso,
                                            const std::string& end_iso) const {
  const std::optional<Moment> start = read_moment(start_iso);
  const std::optional<Moment> end = read_moment(end_iso);
  double income = 0.0, spending = 0.0;
  int64_t income_count = 0, spending_count = 0;
  // If either bound cannot be read, the answer is zeros rather than an error.
  if (start && end) {
    for (const json& row : storage_->get_all_recurring_invoices()) {
      if (!active(row)) continue;
      const RecurringInvoice record = RecurringInvoice::from_dict(row);
      const double price = recurring_invoice_base(record.template_data);
      const int64_t n = count_occurrences(
          row.value("next_generation_date", json()), *start, *end,
          [&](Date from) { return RecurringService::calculate_next_date(record, from); });
      // The price is that of one occurrence, so a template of 100 due three times in the window
      // adds 300.
      income += price * static_cast<double>(n);
      income_count += n;
    }
    for (const json& row : storage_->get_all_recurring_spendings()) {
      if (!active(row)) continue;
      const RecurringSpending record = RecurringSpending::from_dict(row);
      const json& data = record.template_data;
      // Null template data passes and is priced at 0; data of another kind that is no map stops
      // the whole projection.
      if (!data.is_null() && !data.is_object()) {
        throw std::invalid_argument("a recurring spending's template data must be a map");
      }
      const json base = data.is_object() ? data.value("base", json(0)) : json(0);
      // A base that is false or does not convert is priced at 0, yet its occurrences still count.
      const double price = utils::truthy(base) ? utils::to_float(base).value_or(0.0) : 0.0;
      const int64_t n = count_occurrences(
          row.value("next_generation_date", json()), *start, *end,
          [&](Date from) { return RecurringSpendingService::calculate_next_date(record, from); });
      spending += price * static_cast<double>(n);
      spending_count += n;
    }
  }
  return {{"income_base", utils::round2(income)},
          {"spending_base", utils::round2(spending)},
          {"income_count", income_count},
          {"spending_count", spending_count}};
}

}  // namespace qv::services
