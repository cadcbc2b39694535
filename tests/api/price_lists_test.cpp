/*
 * Drives price lists through the bridge from creation to deletion, with products and a customer
 * attached, and checks the prices that customer ends up with. The long test is one sequence: each
 * call relies on the rows left by those before it, and the refused calls in between must leave no
 * trace in the later figures.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/master_data_fixture.h"

namespace qv::api {
namespace {

class PriceLists : public MasterData {
 protected:
  // A failed ASSERT in a helper returns from the helper alone; the test that called it goes on and
  // is marked as failed.
  void product(const char* code, double price) {
    ASSERT_EQ(call("save_product", {{{"code", code}, {"name", code}, {"price", price}}})["ok"],
              true);
  }
};

TEST_F(PriceLists, TheManagerWorksThroughTheBridge) {
  product("A", 20);
  product("B", 8);
  EXPECT_EQ(call("list_price_lists"), (json{{"ok", true}, {"rows", json::array()}}));
  const json saved = call("save_price_list", {{{"name", "Tiendas"}, {"discount_pct", "10"}}});
  ASSERT_EQ(saved["ok"], true) << saved;
  const int64_t id = saved["id"].get<int64_t>();
  // Names are compared without case, so "TIENDAS" collides with the stored "Tiendas".
  EXPECT_EQ(reason(call("save_price_list", {{{"name", "TIENDAS"}}})), "name_taken");
  EXPECT_EQ(reason(call("save_price_list", {nullptr})), "name_required");
  // The id arrives as text and the price with a decimal comma. No product C exists, so that entry
  // is left out and the count is 1, not 2.
  EXPECT_EQ(
      call("set_price_list_items", json::array({std::to_string(id), {{"B", "7,5"}, {"C", 1}}})),
      (json{{"ok", true}, {"items", 1}}));
  // One bad price refuses the whole set. A at 5 is not kept either, which shows below, where A
  // still costs 18.
  EXPECT_EQ(call("set_price_list_items", {id, {{"A", 5}, {"B", -1}}}),
            (json{{"ok", false}, {"reason", "price_invalid"}, {"code", "B"}}));
  EXPECT_EQ(reason(call("set_price_list_items", {id, nullptr})), "items_invalid");
  EXPECT_EQ(call("list_price_lists")["rows"][0]["items"], 1);
  ASSERT_EQ(call("save_customer", {{{"nif", "12345678Z"}, {"name", "Bar"}, {"price_list_id", id}}})
                .value("ok", false),
            true);
  // A has no price of its own in the list, so the 10 percent discount applies: 20 becomes 18. B
  // has 7.5 set and takes that, not the 7.2 the discount would give. The lower case z in the NIF
  // still finds the customer.
  EXPECT_EQ(call("get_customer_prices", {"12345678z"}),
            (json{{"ok", true},
                  {"list", {{"id", id}, {"name", "Tiendas"}, {"discount_pct", 10.0}}},
                  {"prices", {{"A", 18.0}, {"B", 7.5}}}}));
  EXPECT_EQ(call("get_customer_prices", {nullptr, nullptr}),
            (json{{"ok", true}, {"list", nullptr}, {"prices", json::object()}}));
  EXPECT_EQ(call("delete_price_list", {id}), (json{{"ok", true}}));
  // The customer outlives the list and simply has none from here on.
  EXPECT_EQ(call("get_customer_prices", {"12345678Z"})["list"], nullptr);
  EXPECT_EQ(reason(call("delete_price_list", {id})), "not_found");
}

// An id that is no number is answered with an error text, unlike the business refusals above,
// which carry a reason.
TEST_F(PriceLists, AnIdOfLettersAnswersTheErrorText) {
  for (const char* member : {"get_price_list", "delete_price_list"}) {
    const json answer = call(member, {"siete"});
    EXPECT_EQ(answer["ok"], false) << member;
    EXPECT_FALSE(answer.value("error", "").empty()) << answer;
  }
  const json answer = call("set_price_list_items", json::array({"siete", json::object()}));
  EXPECT_EQ(answer["ok"], false);
  EXPECT_FALSE(answer.value("error", "").empty()) << answer;
}

}  // namespace
}  // namespace qv::api
