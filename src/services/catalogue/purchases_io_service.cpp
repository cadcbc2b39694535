#include "services/catalogue/purchases_io_service.h"

#include <charconv>
#include <chrono>

#include "services/sheets/csv_service.h"
#include "utils/datetime.h"
#include "utils/regex.h"
#include "utils/unicode_text.h"

namespace qv::services {
namespace {

const utils::Regex& dmy_re() {
  static const utils::Regex re(R"(^([0-9]{1,2})[/.\-]([0-9]{1,2})[/.\-]([0-9]{2}|[0-9]{4})$)",
                               {.utf = true});
  return re;
}

int to_int(std::string_view digits) {
  int out = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return out;
}

}  // namespace

std::optional<std::string> parse_date(const json& value) {
  try {
    const std::string text = safe_str(value);
    if (text.empty()) return std::nullopt;
    const std::string head = utils::first_chars(text, 10);
    if (const auto iso = utils::parse_iso_date_forms(head); iso && int(iso->year()) > 0) {
      return utils::format_iso_date(*iso);
    }
    const std::string first = text.substr(0, text.find(' '));
    const auto match = dmy_re().search(first);
    if (!match) return std::nullopt;
    int year = to_int(*match->groups[3]);
    if (year < 100) year += 2000;
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{unsigned(to_int(*match->groups[2]))},
                                           std::chrono::day{unsigned(to_int(*match->groups[1]))}};
    if (!date.ok()) return std::nullopt;
    return utils::format_iso_date(date);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qv::services
