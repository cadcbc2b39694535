// The document locale: how one issuer's printed documents look (currency sign, date pattern,
// paper, VAT registration), held per thread as the "current" locale while a document renders.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/datetime.h"
#include "utils/json_fwd.h"

namespace qv::models {
struct Issuer;
}  // namespace qv::models

namespace qv::services::doc_locale {

// An immutable value; all defaults make the Spanish locale.
struct DocLocale {
  std::string country = "ES";            // alpha-2, upper case
  std::string currency = "EUR";          // ISO 4217, upper case
  std::string date_format = "%d/%m/%Y";  // %d %m %Y %H %M; other characters print as they stand
  std::string paper = "A4";              // "A4" or "Letter"
  bool vat_registered = true;

  bool spanish() const { return country == "ES"; }
  bool operator==(const DocLocale&) const = default;
};

// The locale of an issuer, from its country's tax profile, its own currency and its VAT
// registration. A map is read by key; null means Spain. Never fails: an issuer that cannot be
// read gives the Spanish locale.
DocLocale locale_for(const models::Issuer& issuer);
DocLocale locale_for(const json& issuer);

// The calling thread's locale: that of its innermost open scope, else the Spanish locale. A new
// thread starts with the Spanish locale.
DocLocale current();

// Makes an issuer's locale the calling thread's current one until it goes away, then restores
// exactly the locale that was current before (also when an exception passes through). Scopes
// nest; a scope must end on the thread that opened it.
class [[nodiscard]] LocaleScope {
 public:
  explicit LocaleScope(DocLocale locale);
  ~LocaleScope();
  LocaleScope(const LocaleScope&) = delete;
  LocaleScope& operator=(const LocaleScope&) = delete;

  const DocLocale& locale() const { return locale_; }

 private:
  DocLocale locale_;
  DocLocale previous_;
};

LocaleScope using_(const models::Issuer& issuer);
LocaleScope using_(const json& issuer);

// The process-wide date-style source: answers the user's date style key ("dd/mm/yyyy",
// "dd.mm.yyyy", "mm/dd/yyyy"), or empty text when none is chosen. Until one is installed it
// answers empty text.
using DateStyleSource = std::function<std::string()>;
void set_date_style_source(DateStyleSource source);

// The amount as printed in the currency (empty: the current locale's): "12.50 €", "12.50 CHF",
// "£1,234.50", "-$1,234.50". A non-empty `number` replaces the formatted absolute amount.
// A non-finite amount fails (std::invalid_argument).
std::string money(double amount, std::string_view currency = "",
                  std::optional<std::string_view> number = std::nullopt);
// As above for a dynamic amount: null, 0 and empty text count as 0; text is read as a number
// with a point; anything else fails (std::invalid_argument).
std::string money(const json& amount, std::string_view currency = "",
                  std::optional<std::string_view> number = std::nullopt);

// A date as printed: the user's date style when one is chosen, else the current locale's
// pattern, with " %H:%M" appended when `with_time` is set. Text is read from its first ten
// characters as year-month-day; text that is not such a date comes back unchanged; empty text
// and none give empty text.
std::string fmt_date(std::string_view value, bool with_time = false);
std::string fmt_date(const std::string& value, bool with_time = false);
std::string fmt_date(const char* value, bool with_time = false);
std::string fmt_date(const utils::DateTime& value, bool with_time = false);
std::string fmt_date(const std::optional<utils::DateTime>& value, bool with_time = false);
std::string fmt_date(std::chrono::year_month_day value, bool with_time = false);
// A dynamic value: null gives empty text, text as above; anything else fails
// (std::invalid_argument).
std::string fmt_date(const json& value, bool with_time = false);

// The CSS page size of the current locale: "letter" or "A4".
std::string page_size();

}  // namespace qv::services::doc_locale
