#include "services/store/product_prices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::services {
namespace {

TEST(BulkPrice, RoundsHalfUpToCentsOfTheNetOrTheGrossPrice) {
  struct Case {
    json price;
    json vat_rate;
    double pct;
    bool on_gross;
    double expected;
  };
  const Case cases[] = {
      {10.00, 21, 10, false, 11.0},
      {9.99, 21, -10, false, 8.99},
      {9.99, 21, 10, false, 10.99},
      {9.99, 21, -10, true, 8.991736},
      {8.26, 21, 5, true, 8.669421},
      {100, nullptr, 5, true, 105.0},
      {nullptr, 21, 5, false, 0.0},
      {1.15, 21, 10, false, 1.27},  // 1.265 is a tie in its decimal text
      {1.25, 21, -10, false, 1.13},
      {9.99, 0, -10, true, 8.99},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bulk_price(c.price, c.vat_rate, c.pct, c.on_gross), c.expected)
        << c.price.dump() << " " << c.pct << " " << c.on_gross;
  }
  EXPECT_THROW(bulk_price("abc", 21, 5), std::invalid_argument);
}

}  // namespace
}  // namespace qv::services
