/*
 * Compares what to_jsonable makes of C++ values with literal JSON, from null and scalars through
 * dates to nested containers. Two local types cover the two ways a class is converted: one offers
 * to_dict(), the other has nothing but an fmt formatter.
 */
#include "api/serializers.h"

#include <gtest/gtest.h>

#include <list>
#include <set>
#include <unordered_map>

namespace qv::api {
namespace {

struct Record {
  int value = 0;
  json to_dict() const { return {{"value", value}}; }
};

struct Opaque {};

}  // namespace
}  // namespace qv::api

// A specialization must stand in a namespace enclosing fmt::formatter and come before the first
// use that needs it, so the test's namespaces close here and reopen below.
template <>
struct fmt::formatter<qv::api::Opaque> : fmt::formatter<std::string_view> {
  auto format(const qv::api::Opaque&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("<opaque>", ctx);
  }
};

namespace qv::api {
namespace {

TEST(ToJsonable, ScalarsDatesAndContainers) {
  EXPECT_TRUE(to_jsonable(nullptr).is_null());
  EXPECT_TRUE(to_jsonable(true).is_boolean());
  EXPECT_EQ(to_jsonable(12.5), json(12.5));
  EXPECT_EQ(to_jsonable(std::string("t")), json("t"));
  EXPECT_EQ(to_jsonable(std::chrono::year_month_day{std::chrono::year(2041), std::chrono::month(2),
                                                    std::chrono::day(3)}),
            json("2041-02-03"));
  EXPECT_EQ(to_jsonable(utils::DateTime{2026, 1, 2, 3, 4, 5}), json("2026-01-02T03:04:05"));
  // The seventh field counts microseconds: 500 becomes .000500, while the value left out above
  // prints no fraction.
  EXPECT_EQ(to_jsonable(utils::DateTime{2026, 1, 2, 3, 4, 5, 500}),
            json("2026-01-02T03:04:05.000500"));
  EXPECT_EQ(to_jsonable(std::map<int, Record>{{1, {7}}, {2, {8}}}),
            json({{"1", {{"value", 7}}}, {"2", {{"value", 8}}}}));
  EXPECT_EQ(to_jsonable(std::set<int>{3, 1}), json({1, 3}));
  EXPECT_EQ(to_jsonable(std::tuple<int, std::string, Record>{1, "a", {2}}),
            json::parse(R"([1, "a", {"value": 2}])"));
  EXPECT_EQ(to_jsonable(std::vector<std::list<std::optional<Record>>>{{Record{1}, std::nullopt}}),
            json::parse(R"([[{"value": 1}, null]])"));
  EXPECT_EQ(to_jsonable(Opaque{}), json("<opaque>"));
}

}  // namespace
}  // namespace qv::api
