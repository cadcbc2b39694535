// Collections (Stripe automation, payment reminders) and currency preferences of the settings
// store: the setters clean what the page sends before it is stored.
#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "config/secure_config.h"
#include "utils/pyconv.h"
#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::config {
namespace {

// Turns loosely typed page values into the two stored preference groups and reads them back over
// their defaults. Each setter works inside update: it starts from the group as stored at that
// moment, replaces the members it was given and hands back the complete group. The getters apply
// the same overlay to a copy from get, so reading and changing agree on what a missing member
// means. In the collections group the type of a member's default picks the coercion, and stored
// values are overlaid without being coerced again; the currency group is filtered on reading as
// well.
constexpr int REMINDER_DAY_MIN = 1;
constexpr int REMINDER_DAY_MAX = 365;
constexpr int REMINDER_MAX_PER_RUN_MIN = 1;

// Built from a vector so that the default is a JSON array; coerce_collections_member picks the
// offset cleaning by that type.
json default_offsets() {
  return json(std::vector<int>(REMINDER_OFFSETS_DEFAULT.begin(), REMINDER_OFFSETS_DEFAULT.end()));
}

// int(str(value).strip()) for one offset element.
std::optional<int64_t> offset_day(const json& element) {
  // Going through text lets the number 15 and the text " 15" read alike; an element that is no
  // whole number gives nothing and is dropped by the caller.
  return utils::parse_int(utils::strip(utils::to_str(element)));
}

// int(value) for the per-run cap, saturated: a whole number too wide for 64 bits still reads
// as a (very large or very small) number, so the clamp applies to it.
std::optional<int64_t> whole_number(const json& value) {
  if (std::optional<int64_t> number = utils::to_int(value)) return number;
  constexpr int64_t MOST = std::numeric_limits<int64_t>::max();
  constexpr int64_t LEAST = std::numeric_limits<int64_t>::min();
  if (value.is_number_unsigned()) return MOST;
  if (value.is_number_float()) {
    double number = value.get<double>();
    // Infinity and NaN have no whole-number reading, so the caller falls back to the default; a
    // finite 1e300 saturates instead and ends at the upper limit.
    if (!std::isfinite(number)) return std::nullopt;
    return number < 0 ? LEAST : MOST;
  }
  if (value.is_string()) {
    // Well formed but too wide exactly when the same text with every digit a zero reads.
    std::optional<std::string> zeros = utils::ascii_number_text(value.get<std::string>());
    if (!zeros) return std::nullopt;
    // Only digits are replaced, so the sign survives for the test below: "-99999999999999999999"
    // becomes a minus and twenty zeros, which parses, and the answer is LEAST.
    std::replace_if(
        zeros->begin(), zeros->end(), [](char c) { return utils::is_ascii_digit(c); }, '0');
    if (!utils::parse_int(*zeros)) return std::nullopt;
    return zeros->starts_with('-') ? LEAST : MOST;
  }
  return std::nullopt;
}

// The type of `fallback`, the member's default, selects the rule, so a new member in
// COLLECTIONS_DEFAULTS is coerced by the kind of value given there. Whatever is not a boolean,
// array or integer is treated as text.
json coerce_collections_member(const std::string& name, const json& value, const json& fallback) {
  if (fallback.is_boolean()) return utils::truthy(value);
  if (fallback.is_array()) return json(clean_reminder_offsets(value));
  if (fallback.is_number_integer()) {
    std::optional<int64_t> number = whole_number(value);
    if (!number) return fallback;
    // With the limits 1 and 500, 0 is stored as 1 and 9999 as 500, while an unreadable value such
    // as "many" gives the default.
    return std::clamp<int64_t>(*number, REMINDER_MAX_PER_RUN_MIN, REMINDER_MAX_PER_RUN_LIMIT);
  }
  // A falsy value such as null or false becomes empty text instead of its spelled-out form.
  std::string form = utils::truthy(value) ? utils::to_str(value) : std::string();
  form = utils::first_chars(form, REMINDER_NOTE_MAX);
  // A blank address falls back to the default, whereas a blank note is a valid choice and stays
  // empty. The length cut above comes first, so spaces before an address count towards it.
  if (name.ends_with("_url")) {
    form = utils::strip(form);
    if (form.empty()) return fallback;
  }
  return form;
}

json collections_from(const json& stored) {
  json settings = SecureConfig::COLLECTIONS_DEFAULTS;
  if (stored.is_object()) {
    for (const auto& [name, value] : stored.items()) {
      // Unknown stored members are left out here, and so disappear from the file at the next
      // change of the group. A known member stored as null replaces its default.
      if (settings.contains(name)) settings[name] = value;
    }
  }
  return settings;
}

bool is_ecb_currency(std::string_view code) {
  return std::find(ECB_CURRENCIES.begin(), ECB_CURRENCIES.end(), code) != ECB_CURRENCIES.end();
}

json currency_from(const json& stored) {
  json settings = SecureConfig::CURRENCY_DEFAULTS;
  if (!stored.is_object()) return settings;
  // An empty stored list is kept as the choice of no currency; the default pair appears only when
  // the member is absent or not an array.
  if (auto enabled = stored.find("enabled"); enabled != stored.end() && enabled->is_array()) {
    json codes = json::array();
    for (const json& code : *enabled) {
      // The string test has to come first, because get_ref throws on another type. The match is
      // exact: a stored "usd" is dropped here, since only the setter changes case.
      if (code.is_string() && is_ecb_currency(code.get_ref<const std::string&>())) {
        codes.push_back(code);
      }
    }
    settings["enabled"] = std::move(codes);
  }
  if (auto auto_update = stored.find("auto_update"); auto_update != stored.end()) {
    settings["auto_update"] = utils::truthy(*auto_update);
  }
  return settings;
}

}  // namespace

// Also the list of members the setter accepts, with each value's JSON type deciding its coercion:
// writing the cap 50 as text would turn it into a free-text member.
const json SecureConfig::COLLECTIONS_DEFAULTS = {
    {"stripe_auto_link", false},
    {"stripe_auto_debit", false},
    {"stripe_fees_spending", false},
    {"reminders_enabled", false},
    {"reminder_offsets", default_offsets()},
    {"reminder_note", ""},
    {"reminder_max_per_run", 50},
    {"stripe_mandate_return_url", std::string(MANDATE_RETURN_URL_DEFAULT)},
};

const json SecureConfig::CURRENCY_DEFAULTS = {
    {"enabled", json::array({"GBP", "USD"})},
    {"auto_update", true},
};

// Traced on "3; 15,30": the semicolon becomes a comma, the pieces are "3", " 15" and "30", and the
// result is 3, 15, 30. A value that is neither text nor a list yields no elements and ends at the
// defaults.
std::vector<int> clean_reminder_offsets(const json& value) {
  json elements = json::array();
  if (value.is_string()) {
    std::string joined = value.get<std::string>();
    std::replace(joined.begin(), joined.end(), ';', ',');
    std::size_t start = 0;
    while (true) {
      std::size_t comma = joined.find(',', start);
      // For the last piece `comma` is npos, and the resulting huge count makes substr take the
      // rest. After a trailing comma `start` equals the length, which substr allows, giving an
      // empty piece that is dropped later.
      elements.push_back(joined.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (value.is_array()) {
    elements = value;
  }
  std::vector<int> days;
  for (const json& element : elements) {
    std::optional<int64_t> day = offset_day(element);
    if (day && *day >= REMINDER_DAY_MIN && *day <= REMINDER_DAY_MAX) {
      days.push_back(static_cast<int>(*day));
    }
  }
  // Sorting comes before unique, which removes only neighbouring repeats, and before the cut,
  // which therefore keeps the smallest days: 90, 60, 30, 15, 7, 3, 1 loses the 90.
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  if (days.size() > REMINDER_OFFSETS_MAX) days.resize(REMINDER_OFFSETS_MAX);
  if (days.empty()) return {REMINDER_OFFSETS_DEFAULT.begin(), REMINDER_OFFSETS_DEFAULT.end()};
  return days;
}

json SecureConfig::get_collections_settings() const {
  return collections_from(get(std::string(COLLECTIONS_KEY)));
}

bool SecureConfig::set_collections_settings(const json& values) {
  return update(std::string(COLLECTIONS_KEY), [&](const json& stored) {
    json settings = collections_from(stored);
    if (values.is_object()) {
      for (const auto& [name, value] : values.items()) {
        // This check also protects the lookup below: operator[] on a const JSON object must not be
        // given a missing key.
        if (!COLLECTIONS_DEFAULTS.contains(name)) continue;
        settings[name] = coerce_collections_member(name, value, COLLECTIONS_DEFAULTS[name]);
      }
    }
    return std::optional<json>(std::move(settings));
  });
}

json SecureConfig::get_currency_settings() const {
  return currency_from(get(std::string(CURRENCY_KEY)));
}

bool SecureConfig::set_currency_settings(const json& values) {
  return update(std::string(CURRENCY_KEY), [&](const json& stored) {
    json settings = currency_from(stored);
    if (values.is_object()) {
      // A missing or non-array "enabled" leaves the stored selection alone, while an empty array
      // clears it.
      if (auto enabled = values.find("enabled"); enabled != values.end() && enabled->is_array()) {
        std::vector<std::string> wanted;
        for (const json& code : *enabled) {
          wanted.push_back(utils::upper(
              utils::strip(utils::truthy(code) ? utils::to_str(code) : std::string())));
        }
        json codes = json::array();
        // Walking the reference list instead of the request fixes the order and removes repeats
        // and unknown codes: "gbp", "EUR", " usd ", "USD" is stored as USD, GBP.
        for (std::string_view code : ECB_CURRENCIES) {
          if (std::find(wanted.begin(), wanted.end(), code) != wanted.end()) {
            codes.push_back(code);
          }
        }
        settings["enabled"] = std::move(codes);
      }
      if (auto auto_update = values.find("auto_update"); auto_update != values.end()) {
        settings["auto_update"] = utils::truthy(*auto_update);
      }
    }
    return std::optional<json>(std::move(settings));
  });
}

}  // namespace qv::config
