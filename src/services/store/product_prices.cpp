#include "services/store/product_prices.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "utils/money.h"
#include "utils/pyconv.h"

namespace qv::services {

namespace {

double number_or_zero(const json& value, const char* what) {
  if (!utils::truthy(value)) return 0.0;
  std::optional<double> number = utils::to_float(value);
  if (!number) throw std::invalid_argument(std::string(what) + " is not a number");
  return *number;
}

double cents(double value) { return static_cast<double>(utils::cents_half_up(value)) / 100.0; }

}  // namespace

double bulk_price(const json& price, const json& vat_rate, double pct, bool on_gross) {
  double base = number_or_zero(price, "price");
  double factor = 1 + pct / 100;
  if (!on_gross) return cents(base * factor);
  double vat = 1 + number_or_zero(vat_rate, "vat_rate") / 100;
  double gross = cents(base * vat * factor);
  return utils::round_to(gross / vat, 6);
}

}  // namespace qv::services
