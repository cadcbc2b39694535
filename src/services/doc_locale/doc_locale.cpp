/*
 * Works out how an issuer's documents print and holds the result as the calling thread's current
 * locale. Both locale_for overloads reduce an issuer to IssuerFields for build_locale, which fills
 * gaps from the country's tax profile. A LocaleScope puts a locale in CURRENT and restores the
 * earlier one when it ends, so money, fmt_date and page_size must run inside the scope to follow
 * the issuer. The date-style source is shared between threads, and a known style it names wins
 * over the locale's own date pattern.
 */
#include "services/doc_locale/doc_locale.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/tax_profiles.h"
#include "models/issuer.h"
#include "utils/countries.h"
#include "utils/formatters.h"
#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services::doc_locale {
namespace {

struct Entry {
  std::string_view key;
  std::string_view value;
};

// Date style key -> date pattern.
constexpr Entry STRFTIME[] = {
    {"dd/mm/yyyy", "%d/%m/%Y"},
    {"dd.mm.yyyy", "%d.%m.%Y"},
    {"mm/dd/yyyy", "%m/%d/%Y"},
};
// Currencies whose sign goes before the amount, and those whose sign goes after it.
constexpr Entry PREFIX_SYMBOLS[] = {{"GBP", "£"}, {"USD", "$"}};
constexpr Entry SUFFIX_SYMBOLS[] = {{"EUR", "€"}};

// Keys are compared exactly, case included. The returned view points into a static table, so it
// stays valid after the call.
template <std::size_t N>
std::optional<std::string_view> lookup(const Entry (&table)[N], std::string_view key) {
  for (const Entry& entry : table) {
    if (entry.key == key) return entry.value;
  }
  return std::nullopt;
}

// The current locale of this thread; every thread starts with the Spanish one.
thread_local DocLocale CURRENT;

// The date-style source, shared by every thread; guarded by its mutex and called outside it.
std::mutex date_style_mutex;
std::shared_ptr<const DateStyleSource> date_style;

// The issuer's fields as the locale reads them; a map may lack any of them.
struct IssuerFields {
  // locale_for fills these fields by position from an Issuer, so a new or moved field must be
  // matched there.
  std::string country_code;
  std::string currency;
  bool vat_registered = true;
};

DocLocale build_locale(const IssuerFields& issuer) {
  const std::string country_code = issuer.country_code.empty() ? "ESP" : issuer.country_code;
  const config::TaxProfile& profile = config::get_profile(country_code);
  DocLocale locale;
  locale.country =
      profile.country.empty() ? utils::to_alpha2(country_code) : std::string(profile.country);
  // A currency of spaces alone strips to nothing and takes the profile's; " chf " becomes "CHF",
  // the form in which the symbol tables are keyed.
  locale.currency = utils::upper(utils::strip(issuer.currency));
  if (locale.currency.empty()) locale.currency = profile.currency;
  locale.date_format = lookup(STRFTIME, profile.date_format).value_or("%d/%m/%Y");
  locale.paper = profile.paper;
  locale.vat_registered = issuer.vat_registered;
  return locale;
}

// A text member of an issuer map: absent, null or false-like values read as empty; any other
// value that is not text cannot be read.
std::string text_member(const json& issuer, const char* key) {
  const auto it = issuer.find(key);
  if (it == issuer.end() || !utils::truthy(*it)) return "";
  // The throw makes locale_for drop the whole issuer: with country_code "DEU" and currency 5 the
  // result is the plain Spanish locale, not a German one with a default currency.
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return it->get<std::string>();
}

// Digits of the integer part grouped by three with commas: "1234567.89" -> "1,234,567.89".
std::string group_thousands(const std::string& fixed) {
  const std::size_t point = fixed.find('.');
  const std::size_t digits = point == std::string::npos ? fixed.size() : point;
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) {
    // Counts the digits still to come: with 7 digits, commas go before indexes 1 and 4, where 6
    // and 3 remain. The i > 0 test stops a leading comma when the count is a multiple of three, as
    // in "123456.00".
    if (i > 0 && (digits - i) % 3 == 0) out.push_back(',');
    out.push_back(fixed[i]);
  }
  out.append(fixed, digits);
  return out;
}

std::string date_pattern(bool with_time) {
  std::shared_ptr<const DateStyleSource> source;
  {
    std::lock_guard lock(date_style_mutex);
    // The copied pointer keeps the source alive while it runs, even if another thread installs a
    // new one meanwhile. Calling it after the lock is released lets the source itself use
    // set_date_style_source without a deadlock.
    source = date_style;
  }
  const std::string style = source && *source ? (*source)() : std::string();
  std::string pattern(lookup(STRFTIME, style).value_or(CURRENT.date_format));
  if (with_time) pattern += " %H:%M";
  return pattern;
}

}  // namespace

DocLocale locale_for(const models::Issuer& issuer) {
  try {
    return build_locale({issuer.country_code, issuer.currency, issuer.vat_registered});
  } catch (const std::exception&) {
    return DocLocale{};
  }
}

DocLocale locale_for(const json& issuer) {
  if (!issuer.is_object()) return DocLocale{};
  try {
    IssuerFields fields;
    fields.country_code = text_member(issuer, "country_code");
    fields.currency = text_member(issuer, "currency");
    const auto registered = issuer.find("vat_registered");
    // Only a value that is present, not null and false-like makes the issuer unregistered.
    fields.vat_registered =
        registered == issuer.end() || registered->is_null() || utils::truthy(*registered);
    return build_locale(fields);
  } catch (const std::exception&) {
    return DocLocale{};
  }
}

DocLocale current() { return CURRENT; }

// previous_ copies CURRENT before the body overwrites it; the two steps cannot be swapped.
LocaleScope::LocaleScope(DocLocale locale) : locale_(std::move(locale)), previous_(CURRENT) {
  CURRENT = locale_;
}

LocaleScope::~LocaleScope() { CURRENT = std::move(previous_); }

// The returned scope is built directly in the caller's variable, so the deleted copy constructor
// is not needed and the destructor runs once.
LocaleScope using_(const models::Issuer& issuer) { return LocaleScope(locale_for(issuer)); }

LocaleScope using_(const json& issuer) { return LocaleScope(locale_for(issuer)); }

void set_date_style_source(DateStyleSource source) {
  auto shared = std::make_shared<const DateStyleSource>(std::move(source));
  std::lock_guard lock(date_style_mutex);
  date_style = std::move(shared);
}

std::string money(double amount, std::string_view currency,
                  std::optional<std::string_view> number) {
  // Checked even when `number` replaces the digits, because the sign still comes from the amount.
  if (!std::isfinite(amount)) throw std::invalid_argument("amount is not a finite number");
  std::string code = utils::upper(currency.empty() ? std::string_view(CURRENT.currency) : currency);
  if (code.empty()) code = "EUR";
  const std::string sign = amount < 0 ? "-" : "";
  const bool given = number && !number->empty();
  const std::string fixed = utils::format_2dp(std::fabs(amount));
  if (const auto prefix = lookup(PREFIX_SYMBOLS, code)) {
    // Only prefix currencies get grouped thousands: 1234.5 prints as "$1,234.50" in USD but as
    // "1234.50 €" in EUR.
    return sign + std::string(*prefix) + (given ? std::string(*number) : group_thousands(fixed));
  }
  const std::string symbol(lookup(SUFFIX_SYMBOLS, code).value_or(code));
  return sign + (given ? std::string(*number) : fixed) + " " + symbol;
}

std::string money(const json& amount, std::string_view currency,
                  std::optional<std::string_view> number) {
  double value = 0.0;
  if (amount.is_string()) {
    const auto& text = amount.get_ref<const std::string&>();
    if (!text.empty()) {
      const std::optional<double> parsed = utils::parse_float(text);
      if (!parsed) throw std::invalid_argument("could not convert string to float: '" + text + "'");
      value = *parsed;
    }
  } else if (amount.is_number() || amount.is_boolean()) {
    value = utils::to_float(amount).value_or(0.0);
  } else if (!amount.is_null()) {
    throw std::invalid_argument("amount must be a number or its text");
  }
  return money(value, currency, number);
}

std::string fmt_date(std::string_view value, bool with_time) {
  if (value.empty()) return "";
  // Only the first ten characters are read: a time after the date is ignored.
  const std::string head = utils::first_chars(value, 10);
  // Text that strip would shorten is not parsed: " 2024-01-05" is cut to " 2024-01-0", so the full
  // value comes back unchanged.
  const std::optional<utils::DateTime> date =
      utils::strip(head) == head ? utils::parse_date(head, "%Y-%m-%d") : std::nullopt;
  if (!date) return std::string(value);
  return utils::format_date(date, date_pattern(with_time));
}

// An exact match for std::string, whose conversions to string_view and to json would otherwise
// compete and make the call ambiguous.
std::string fmt_date(const std::string& value, bool with_time) {
  return fmt_date(std::string_view(value), with_time);
}

std::string fmt_date(const char* value, bool with_time) {
  return fmt_date(std::string_view(value ? value : ""), with_time);
}

std::string fmt_date(const utils::DateTime& value, bool with_time) {
  return utils::format_date(std::optional<utils::DateTime>(value), date_pattern(with_time));
}

std::string fmt_date(const std::optional<utils::DateTime>& value, bool with_time) {
  return value ? fmt_date(*value, with_time) : std::string();
}

std::string fmt_date(std::chrono::year_month_day value, bool with_time) {
  return utils::format_date(value, date_pattern(with_time));
}

std::string fmt_date(const json& value, bool with_time) {
  if (value.is_null()) return "";
  if (value.is_string()) return fmt_date(value.get_ref<const std::string&>(), with_time);
  throw std::invalid_argument("a date must be a date, a date-time or ISO text");
}

// Any paper other than exactly "Letter" gives "A4".
std::string page_size() { return CURRENT.paper == "Letter" ? "letter" : "A4"; }

}  // namespace qv::services::doc_locale
