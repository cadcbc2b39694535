/*
 * Checks a bulk edit of products and works out the price it gives. normalize_change reduces a
 * request to one kind of change or throws std::invalid_argument with a short code; bulk_price
 * applies a percentage to one stored price.
 */
#include "services/store/product_prices.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utils/money.h"
#include "utils/pyconv.h"
#include "utils/unicode_text.h"

namespace qv::services {

namespace {

double cents(double value) { return static_cast<double>(utils::cents_half_up(value)) / 100.0; }

// The percentage as text with a decimal comma or as a number; never a boolean.
std::optional<double> percentage(const json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::replace(text.begin(), text.end(), ',', '.');
    return utils::parse_float(text);
  }
  if (value.is_number()) return utils::to_float(value);
  return std::nullopt;
}

}  // namespace

double stored_number(const json& value, const char* what) {
  // Null, empty text and zero count as 0, while text that is no number throws instead of passing
  // for a price of 0.
  if (!utils::truthy(value)) return 0.0;
  std::optional<double> number = utils::to_float(value);
  if (!number) throw std::invalid_argument(std::string(what) + " is not a number");
  return *number;
}

json normalize_change(const json& change) {
  const json given = change.is_object() ? change : json::object();
  int kinds = 0;
  for (const char* key : {"price_pct", "category", "active"}) kinds += given.contains(key) ? 1 : 0;
  // A request naming none of the three keys, or two at once, is refused; on_gross alone is no
  // change.
  if (kinds != 1) throw std::invalid_argument("change_invalid");
  if (given.contains("price_pct")) {
    const std::optional<double> pct = percentage(given["price_pct"]);
    if (!pct || *pct <= -100 || *pct > 1000 || *pct == 0) {
      throw std::invalid_argument("pct_invalid");
    }
    return {{"price_pct", *pct}, {"on_gross", utils::truthy(given.value("on_gross", json()))}};
  }
  if (given.contains("category")) {
    const json& value = given["category"];
    // Null becomes the empty category, and the limit is checked after trimming.
    std::string category = utils::strip(utils::truthy(value) ? utils::to_str(value) : "");
    if (utils::char_count(category) > CATEGORY_MAX) {
      throw std::invalid_argument("category_too_long");
    }
    return {{"category", category}};
  }
  return {{"active", utils::truthy(given["active"]) ? 1 : 0}};
}

double bulk_price(const json& price, const json& vat_rate, double pct, bool on_gross) {
  double base = stored_number(price, "price");
  double factor = 1 + pct / 100;
  if (!on_gross) return cents(base * factor);
  double vat = 1 + stored_number(vat_rate, "vat_rate") / 100;
  // Rounding falls on the price with VAT, and the net keeps six decimals to give that price back:
  // 8.26 at 21% VAT raised by 5% makes 10.49 gross and 8.669421 net, where the net path gives
  // 8.67.
  double gross = cents(base * vat * factor);
  return utils::round_to(gross / vat, 6);
}

}  // namespace qv::services
