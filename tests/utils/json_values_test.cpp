// The readings of a bridge value as an id: whole numbers and their text, nothing else, and never
// a number outside the signed range read as another id.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "utils/json_values.h"

namespace qv::utils {
namespace {

TEST(JsonValuesTest, AnIdIsAWholeNumberOfTheSignedRangeOrItsText) {
  constexpr int64_t largest = std::numeric_limits<int64_t>::max();
  const struct {
    json value;
    std::optional<int64_t> id;  // none: refused
  } cases[] = {
      {json(42), 42},
      {json(-7), -7},
      {json("42"), 42},
      {json(static_cast<uint64_t>(largest)), largest},
      {json(static_cast<uint64_t>(largest) + 1), std::nullopt},
      {json(std::numeric_limits<uint64_t>::max()), std::nullopt},
      {json("18446744073709551615"), std::nullopt},
      {json(1.5), std::nullopt},
      {json(true), std::nullopt},
      {json(nullptr), std::nullopt},
      {json("doce"), std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.id) {
      EXPECT_EQ(to_id(c.value), *c.id) << c.value;
    } else {
      EXPECT_THROW(to_id(c.value), std::invalid_argument) << c.value;
    }
  }
}

}  // namespace
}  // namespace qv::utils
