/*
 * Checks how an issuer becomes a document locale and how that locale then drives money, dates and
 * paper size. locale_for turns a model or JSON issuer into a DocLocale, using_ puts it in force
 * until the returned scope ends, and money, fmt_date and page_size read whichever locale is
 * current. With no scope open, Spain applies. The current locale belongs to the thread, whereas
 * the date-style source is installed through a setter and has to be put back after use.
 */
#include "services/doc_locale/doc_locale.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "models/issuer.h"

namespace qv::services::doc_locale {
namespace {

// The second argument here is the currency; when it is left out, the country's own currency
// applies. The nif is a filler, since nothing checked below depends on it.
models::Issuer issuer_of(std::string country, std::string currency = "", bool registered = true) {
  models::Issuer issuer;
  issuer.nif = "X";
  issuer.country_code = std::move(country);
  issuer.currency = std::move(currency);
  issuer.vat_registered = registered;
  return issuer;
}

// Installs a date-style source for one test and puts back the empty one afterwards.
class DateStyle {
 public:
  explicit DateStyle(std::string style) {
    // The lambda holds its own copy of the style, so the source stays valid after the
    // constructor's argument is gone.
    set_date_style_source([style] { return style; });
  }
  // Puts back an empty source rather than the one found at construction, so these objects must not
  // be nested: the inner one would end the outer one's style early.
  ~DateStyle() {
    set_date_style_source([] { return std::string(); });
  }
};

TEST(DocLocale, LocaleForReadsCountryCurrencyAndRegistration) {
  // A default-constructed DocLocale is the Spanish one, and many expectations here and below lean
  // on that.
  const DocLocale spain;
  const DocLocale germany{"DE", "EUR", "%d.%m.%Y", "A4", true};
  const DocLocale us{"US", "USD", "%m/%d/%Y", "Letter", true};
  // A missing registration flag counts as registered, while false, 0 and an empty text count as
  // not registered. An unreadable field discards the whole issuer: DEU with the numeric currency
  // 978 gives Spain, not Germany with its default currency.
  const struct {
    const char* issuer;  // JSON
    DocLocale expected;
  } cases[] = {
      {"null", spain},
      {R"({})", spain},
      {R"({"country_code": ""})", spain},
      {R"({"country_code": null, "currency": null})", spain},
      {R"({"country_code": "ESP", "vat_registered": null})", spain},
      {R"({"country_code": "DEU"})", germany},
      {R"({"country_code": "DE", "vat_registered": true})", germany},
      {R"({"country_code": "USA"})", us},
      {R"({"country_code": "GBR"})", {"GB", "GBP", "%d/%m/%Y", "A4", true}},
      // The issuer's own currency wins over the country's, trimmed and upper-cased.
      {R"({"country_code": "GBR", "currency": " eur "})", {"GB", "EUR", "%d/%m/%Y", "A4", true}},
      {R"({"country_code": "DEU", "currency": "chf"})", {"DE", "CHF", "%d.%m.%Y", "A4", true}},
      // Countries without a profile of their own keep their alpha-2 code.
      {R"({"country_code": "FRA"})", {"FR", "EUR", "%d/%m/%Y", "A4", true}},
      {R"({"country_code": "EST"})", {"EE", "EUR", "%d/%m/%Y", "A4", true}},
      {R"({"country_code": "DEU", "vat_registered": false})",
       {"DE", "EUR", "%d.%m.%Y", "A4", false}},
      {R"({"country_code": "DEU", "vat_registered": 0})", {"DE", "EUR", "%d.%m.%Y", "A4", false}},
      {R"({"country_code": "DEU", "vat_registered": ""})", {"DE", "EUR", "%d.%m.%Y", "A4", false}},
      {R"({"country_code": "DEU", "vat_registered": 1})", germany},
      // An issuer that cannot be read gives the Spanish locale.
      {R"({"country_code": 276})", spain},
      {R"({"country_code": "DEU", "currency": 978})", spain},
      {R"([1, 2])", spain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locale_for(json::parse(c.issuer)), c.expected) << c.issuer;
  }
  EXPECT_EQ(locale_for(issuer_of("USA")), us);
  // A missing country falls back to Spain without dropping the rest: the issuer's pounds and its
  // unregistered status survive.
  EXPECT_EQ(locale_for(issuer_of("", "gbp", false)),
            (DocLocale{"ES", "GBP", "%d/%m/%Y", "A4", false}));
  EXPECT_TRUE(locale_for(issuer_of("ESP")).spanish());
  // EST and ESP share their first two letters, so shortening the alpha-3 code by cutting it would
  // turn Estonia into Spain. The code has to be looked up, giving EE.
  EXPECT_FALSE(locale_for(issuer_of("EST")).spanish());
}

TEST(DocLocale, EachIssuerPrintsInItsCountrysWay) {
  // The page column holds the name page_size() returns, "letter" in lower case, although the
  // locale itself stores "Letter". The Swiss-franc row shows that currency and date pattern are
  // independent: the money changes while the German date stays.
  const struct {
    models::Issuer issuer;
    double amount;
    const char* money;
    const char* date;
    const char* page;
  } cases[] = {
      {issuer_of("ESP"), 12.5, "12.50 €", "15/03/2024", "A4"},
      {issuer_of("ESP"), 1234.5, "1234.50 €", "15/03/2024", "A4"},
      {issuer_of("DEU"), 1234.5, "1234.50 €", "15.03.2024", "A4"},
      {issuer_of("USA"), 1234.5, "$1,234.50", "03/15/2024", "letter"},
      {issuer_of("USA"), 10, "$10.00", "03/15/2024", "letter"},
      {issuer_of("GBR"), 1234.5, "£1,234.50", "15/03/2024", "A4"},
      {issuer_of("DEU", "chf"), 10, "10.00 CHF", "15.03.2024", "A4"},
  };
  for (const auto& c : cases) {
    const auto scope = using_(c.issuer);
    EXPECT_EQ(money(c.amount), c.money) << c.issuer.country_code;
    EXPECT_EQ(fmt_date("2024-03-15"), c.date) << c.issuer.country_code;
    EXPECT_EQ(page_size(), c.page) << c.issuer.country_code;
  }
  // Outside every scope: Spain, with a plain space before the euro sign.
  EXPECT_EQ(current(), DocLocale{});
  EXPECT_EQ(money(12.5), "12.50 €");
  EXPECT_EQ(page_size(), "A4");
}

TEST(DocLocale, MoneyFormsSignsAndCurrencies) {
  // An empty currency means that of the current locale, here Spain's euro. The number column
  // replaces the digits but not the sign, so -2.5 with "2.5000" prints "-2.5000 €". The sign comes
  // from whether the amount is below zero before rounding: -0.004 prints "-0.00 €", while -0.0,
  // which equals zero, prints no minus. 0.125 lies exactly halfway and goes to the even 0.12;
  // 2.675 is stored slightly below its written value and gives 2.67. 1e20 exceeds a 64-bit
  // integer, so grouping cannot go through one.
  const struct {
    double amount;
    const char* currency;
    std::optional<std::string_view> number;
    const char* expected;
  } cases[] = {
      {12.5, "", std::nullopt, "12.50 €"},
      {-3, "", std::nullopt, "-3.00 €"},
      {1234.5, "GBP", std::nullopt, "£1,234.50"},
      {1234.5, "gbp", std::nullopt, "£1,234.50"},
      {-1234.5, "usd", std::nullopt, "-$1,234.50"},
      {1234567.891, "USD", std::nullopt, "$1,234,567.89"},
      {999.999, "USD", std::nullopt, "$1,000.00"},  // grouping after rounding
      {100, "USD", std::nullopt, "$100.00"},
      {0.5, "GBP", std::nullopt, "£0.50"},
      {12.5, "CHF", std::nullopt, "12.50 CHF"},
      {1234567.5, "EUR", std::nullopt, "1234567.50 €"},  // euros are never grouped
      {-0.004, "", std::nullopt, "-0.00 €"},
      {-0.0, "", std::nullopt, "0.00 €"},
      {0.125, "", std::nullopt, "0.12 €"},  // the nearest two-decimal value of the double
      {2.675, "", std::nullopt, "2.67 €"},
      {-2.5, "", "2.5000", "-2.5000 €"},
      {2.5, "GBP", "2.5000", "£2.5000"},
      {2.5, "", "", "2.50 €"},  // an empty number is no number
      {1e20, "USD", std::nullopt, "$100,000,000,000,000,000,000.00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(money(c.amount, c.currency, c.number), c.expected) << c.amount << " " << c.currency;
  }
}

TEST(DocLocale, MoneyReadsDynamicAmountsAndRefusesWhatIsNoNumber) {
  // Null and empty text count as zero, and numeric text is read after trimming, so " -7 " gives
  // -7.00. That leniency ends at text that is no plain number: a decimal comma is refused rather
  // than read as 12, and "nan" or "inf" in words fail like the real values.
  const struct {
    const char* amount;  // JSON
    const char* expected;
  } cases[] = {
      {"null", "0.00 €"},      {"0", "0.00 €"},         {"\"\"", "0.00 €"}, {"12.5", "12.50 €"},
      {"\"12.5\"", "12.50 €"}, {"\" -7 \"", "-7.00 €"}, {"3", "3.00 €"},
  };
  for (const auto& c : cases) EXPECT_EQ(money(json::parse(c.amount)), c.expected) << c.amount;
  for (const char* bad : {R"("12,5")", R"("abc")", R"("nan")", R"("inf")", "[1]", "{}"}) {
    EXPECT_THROW(money(json::parse(bad)), std::invalid_argument) << bad;
  }
  // A non-finite amount would print as garbage on a document.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(money(bad), std::invalid_argument);
    // Repeated with dollars because that form also groups thousands, and the refusal must hold
    // there too.
    EXPECT_THROW(money(bad, "USD"), std::invalid_argument);
  }
}

TEST(DocLocale, FmtDateReadsIsoTextAndLeavesOtherTextAlone) {
  using namespace std::chrono;
  const utils::DateTime afternoon{2024, 3, 15, 14, 5, 0, 0, std::nullopt};
  EXPECT_EQ(fmt_date(afternoon, true), "15/03/2024 14:05");
  EXPECT_EQ(fmt_date(afternoon), "15/03/2024");
  // A calendar date has no clock time, so asking for one prints midnight instead of failing.
  EXPECT_EQ(fmt_date(year_month_day{year{2024}, March, day{15}}, true), "15/03/2024 00:00");
  // An absent date prints as nothing, which lets callers pass an optional field straight through.
  EXPECT_EQ(fmt_date(std::optional<utils::DateTime>()), "");
  EXPECT_EQ(fmt_date(utils::DateTime{2041, 12, 31, 0, 0, 0, 0, std::nullopt}), "31/12/2041");

  // Text that is not recognised as an ISO date comes back unchanged, leading space included.
  // "2024-3-5" is accepted without zero padding when it stands alone, yet with a time behind it
  // the date must be fully padded, so "2024-3-5T14:05" is returned as it is. The 30th of February
  // has the right shape but fails as a calendar day.
  const struct {
    const char* value;
    bool with_time;
    const char* expected;
  } cases[] = {
      {"2024-03-15", false, "15/03/2024"},
      {"2024-3-5", false, "05/03/2024"},
      {"2024-03-15T14:05:00", true, "15/03/2024 00:00"},  // the time is not read
      {"2024-03-15 14:05", false, "15/03/2024"},
      {"2099-01-02", false, "02/01/2099"},
      {"15/03/2024", false, "15/03/2024"},
      {"2024-02-30", false, "2024-02-30"},  // no such day
      {"2024-3-5T14:05", false, "2024-3-5T14:05"},
      {" 2024-03-15", false, " 2024-03-15"},
      {"mañana", false, "mañana"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_date(c.value, c.with_time), c.expected) << c.value;
    // JSON text must behave exactly like plain text, so each case runs through both overloads.
    EXPECT_EQ(fmt_date(json(c.value), c.with_time), c.expected) << c.value;
  }
  EXPECT_EQ(fmt_date(json(nullptr)), "");
  EXPECT_EQ(fmt_date(std::string("2024-03-15")), "15/03/2024");
  // A JSON number is refused even when its digits look like a date; the pass-through rule covers
  // text only.
  EXPECT_THROW(fmt_date(json(20240315)), std::invalid_argument);
}

TEST(DocLocale, UsersDateStyleOverridesTheCountrysPattern) {
  {
    const DateStyle style("mm/dd/yyyy");
    EXPECT_EQ(fmt_date("2024-03-15"), "03/15/2024");
    const auto german = using_(issuer_of("DEU"));
    // The user's style wins inside a German scope as well, and the time is appended to it just as
    // to a country's own pattern.
    EXPECT_EQ(fmt_date("2024-03-15", true), "03/15/2024 00:00");
  }
  {
    const DateStyle style("yyyy-mm-dd");  // not a style of the table: the country decides
    const auto german = using_(issuer_of("DEU"));
    EXPECT_EQ(fmt_date("2024-03-15"), "15.03.2024");
  }
  // Both styles have been removed by now, so the country's pattern must be back. A source left
  // behind would show up here.
  const auto german = using_(issuer_of("DEU"));
  EXPECT_EQ(fmt_date("2024-03-15"), "15.03.2024");
}

TEST(DocLocale, ScopesNestAndRestoreTheLocaleOfTheirEntry) {
  {
    const auto outer = using_(issuer_of("DEU"));
    EXPECT_EQ(outer.locale().country, "DE");
    {
      const auto inner = using_(json::parse(R"({"country_code": "USA"})"));
      EXPECT_EQ(current().country, "US");
      EXPECT_EQ(page_size(), "letter");
    }
    EXPECT_EQ(current().country, "DE");
    EXPECT_EQ(page_size(), "A4");
    // The inner scope is left by an exception. Its destructor runs during unwinding, before the
    // handler, so a failed render cannot leave its locale on the thread for the next document.
    try {
      const auto inner = using_(issuer_of("GBR"));
      EXPECT_EQ(money(1), "£1.00");
      throw std::runtime_error("render failed");
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "render failed");
    }
    EXPECT_EQ(current().country, "DE");
    {
      // A scope for a null issuer is not a no-op: it puts Spain in force over Germany, and its end
      // brings Germany back.
      const auto none = using_(json(nullptr));
      EXPECT_EQ(current(), DocLocale{});
    }
    EXPECT_EQ(current().country, "DE");
  }
  EXPECT_EQ(current(), DocLocale{});
}

TEST(DocLocale, EachThreadSeesOnlyItsOwnLocale) {
  constexpr int ROUNDS = 200;
  // Makes the two threads overlap for certain. Without it one could finish before the other opened
  // its scope, and a locale shared by mistake would go unnoticed.
  std::barrier both_inside(2);
  const auto render = [&](const models::Issuer& issuer, const char* amount, const char* date,
                          int& wrong) {
    const auto scope = using_(issuer);
    both_inside.arrive_and_wait();  // the other thread's scope is open too
    // Both threads pass the barrier once on entry and once per round, 201 times each. The counts
    // must stay equal, so a mismatch is counted instead of leaving the loop, which would block the
    // other thread forever.
    for (int i = 0; i < ROUNDS; ++i) {
      if (money(1234.5) != amount || fmt_date("2024-03-15") != date) ++wrong;
      both_inside.arrive_and_wait();
    }
  };
  // Each thread writes its own counter, so no lock is needed. The jthreads join at the end of the
  // block below, before the counters are read.
  int wrong_us = 0;
  int wrong_de = 0;
  {
    std::jthread us([&] { render(issuer_of("USA"), "$1,234.50", "03/15/2024", wrong_us); });
    std::jthread de([&] { render(issuer_of("DEU"), "1234.50 €", "15.03.2024", wrong_de); });
  }
  EXPECT_EQ(wrong_us, 0);
  EXPECT_EQ(wrong_de, 0);
  EXPECT_EQ(current(), DocLocale{});  // this thread was never touched

  // A new thread does not inherit the locale of the thread that started it.
  const auto german = using_(issuer_of("DEU"));
  // Starts with a country code no locale uses, so the check cannot pass unless the thread really
  // wrote its result. Joining at once makes that write visible here before it is read.
  DocLocale seen{"??"};
  std::jthread([&] { seen = current(); }).join();
  EXPECT_EQ(seen, DocLocale{});
  EXPECT_EQ(current().country, "DE");
}

}  // namespace
}  // namespace qv::services::doc_locale
