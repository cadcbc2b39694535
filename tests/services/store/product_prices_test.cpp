/*
 * Tables of inputs pin down two functions: one computes a new net price from a percentage, the
 * other reduces a loose JSON change to a canonical object or throws a reason code. Each row is
 * independent, and a failed expectation prints its input and lets later rows run.
 */
#include "services/store/product_prices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::services {
namespace {

TEST(BulkPrice, RoundsHalfUpToCentsOfTheNetOrTheGrossPrice) {
  struct Case {
    json price;
    // A null rate adds no tax: 100 raised 5% on the gross gives 105.
    json vat_rate;
    double pct;
    // When true, the gross is what gets rounded to cents, and the net derived from it keeps six
    // decimals: 9.99 at 21% is 12.0879, less 10% is 10.87911, rounded to 10.88, and 10.88 / 1.21
    // gives 8.991736.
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
    // Doubles are compared exactly, so a result left unrounded fails.
    EXPECT_EQ(bulk_price(c.price, c.vat_rate, c.pct, c.on_gross), c.expected)
        << c.price.dump() << " " << c.pct << " " << c.on_gross;
  }
  EXPECT_THROW(bulk_price("abc", 21, 5), std::invalid_argument);
}

TEST(NormalizeChange, CleansOneKindOfChangeOrNamesWhyNot) {
  // The length limit applies after trimming: sixty characters padded with spaces pass, sixty-one
  // do not.
  const std::string sixty(60, 'c');
  const struct {
    // A key holding null still counts as present, so a null price_pct beside active makes two
    // kinds of change.
    json change;
    json clean;  // or the reason code of the refusal
  } cases[] = {
      {nullptr, "change_invalid"},
      {json::object(), "change_invalid"},
      {{{"on_gross", true}}, "change_invalid"},
      {{{"price_pct", 5}, {"category", "x"}}, "change_invalid"},
      {{{"price_pct", nullptr}, {"active", 1}}, "change_invalid"},
      {{{"price_pct", "4,5"}}, {{"price_pct", 4.5}, {"on_gross", false}}},
      {{{"price_pct", -99.99}, {"on_gross", "false"}}, {{"price_pct", -99.99}, {"on_gross", true}}},
      {{{"price_pct", 1000}, {"on_gross", 0}}, {{"price_pct", 1000.0}, {"on_gross", false}}},
      {{{"price_pct", " 1e1 "}}, {{"price_pct", 10.0}, {"on_gross", false}}},
      {{{"price_pct", 1000.01}}, "pct_invalid"},
      {{{"price_pct", -100}}, "pct_invalid"},
      {{{"price_pct", 0}}, "pct_invalid"},
      {{{"price_pct", "abc"}}, "pct_invalid"},
      {{{"price_pct", nullptr}}, "pct_invalid"},
      {{{"price_pct", true}}, "pct_invalid"},
      {{{"price_pct", "inf"}}, "pct_invalid"},
      {{{"price_pct", "nan"}}, "pct_invalid"},
      {{{"category", "  " + sixty + " "}}, {{"category", sixty}}},
      {{{"category", sixty + "c"}}, "category_too_long"},
      {{{"category", nullptr}}, {{"category", ""}}},
      {{{"category", 0}}, {{"category", ""}}},
      {{{"category", false}}, {{"category", ""}}},
      {{{"category", 7}}, {{"category", "7"}}},
      {{{"active", "yes"}}, {{"active", 1}}},
      {{{"active", 0}}, {{"active", 0}}},
      {{{"active", false}}, {{"active", 0}}},
      {{{"active", nullptr}}, {{"active", 0}}},
      {{{"active", 1}, {"other", 2}}, {{"active", 1}}},
  };
  for (const auto& c : cases) {
    if (c.clean.is_string()) {
      try {
        normalize_change(c.change);
        // This records a failure without throwing, so the catch below does not see it.
        ADD_FAILURE() << c.change.dump() << " was accepted";
      } catch (const std::invalid_argument& refused) {
        EXPECT_EQ(refused.what(), c.clean.get<std::string>()) << c.change.dump();
      }
    } else {
      // Object equality also proves that unknown keys are dropped and on_gross is filled in.
      EXPECT_EQ(normalize_change(c.change), c.clean) << c.change.dump();
    }
  }
}

}  // namespace
}  // namespace qv::services
