// The product, stock and price-list tools over the real bridge: the catalogue searched and read
// by code, the stock overview with its totals, saves that change only what is passed (read back
// by sqlite3), the price lists, and the refusals of the token's role and the window's user.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/refusal_words.h"
#include "mcp_server/tools/finance_tool_fixture.h"

namespace qv::mcp::tools::testing {
namespace {

class ProductTools : public FinanceToolTest {
 protected:
  // Reads the row with sqlite3 rather than through the bridge, so a save is judged by what reached
  // the store. The columns come joined by '|' in the order of the SELECT; an empty text and a NULL
  // both print as nothing between two bars.
  std::string stored(const std::string& code) {
    return sqlite(
        "SELECT name, price, vat_rate, notes, cost_price, category, unit, active, stock_enabled, "
        "stock_quantity, allergens FROM products WHERE code = '" +
        code + "'");
  }
};

TEST_F(ProductTools, SearchFindsCodeNameOrCategoryAndPagesInNameOrder) {
  // Inserted neither in name order nor in code order: by name they are Agua (P-1), Pan (X-9) and
  // Zumo (P-2), while by code P-2 would come before X-9. Only a sort by name gives the expected
  // lists.
  product({{"code", "P-2"}, {"name", "Zumo"}, {"price", 2}, {"category", "Bebidas"}});
  product({{"code", "P-1"}, {"name", "Agua"}, {"price", 1}, {"active", false}});
  product({{"code", "X-9"}, {"name", "Pan"}, {"price", 3}});
  struct Case {
    json args;
    std::vector<std::string> codes;
    int total;
  };
  // The total counts the matches before paging, so a limit of 0 gives no rows and still a total of
  // 3. A query of blanks filters nothing. The last offset is the largest signed 64-bit number,
  // past the end of any list.
  const std::vector<Case> cases = {
      {json::object(), {"P-1", "X-9", "P-2"}, 3},  {{{"query", "   "}}, {"P-1", "X-9", "P-2"}, 3},
      {{{"query", "BEBI"}}, {"P-2"}, 1},  // only in the category, any case
      {{{"query", "p-"}}, {"P-1", "P-2"}, 2},      {{{"limit", 0}}, {}, 3},
      {{{"limit", 1}, {"offset", 1}}, {"X-9"}, 3}, {{{"offset", 9223372036854775807LL}}, {}, 3},
  };
  for (const Case& c : cases) {
    const json page = run("search_products", c.args);
    ASSERT_EQ(page["ok"], true) << page;
    EXPECT_EQ(column(page, "code"), c.codes) << c.args;
    EXPECT_EQ(page["total"], c.total) << c.args;
  }
  // Adding a page's length to this offset would overflow a signed 64-bit number; the answer must
  // still be that nothing follows.
  const json page = run("search_products", {{"offset", 9223372036854775807LL}});
  EXPECT_EQ(page["has_more"], false);
  // The public view: the listed members in order, no row id; an inactive product as active 0.
  const json agua = run("search_products", {{"query", "agua"}})["items"][0];
  // The keys are gathered as they are iterated, so this holds their order as well as their
  // presence. The expected order is not alphabetical.
  std::vector<std::string> members;
  for (const auto& [key, value] : agua.items()) members.push_back(key);
  EXPECT_EQ(members,
            (std::vector<std::string>{"code", "name", "price", "vat_rate", "cost_price", "active",
                                      "category", "unit", "stock_enabled", "stock_quantity",
                                      "low_stock_threshold", "allergens", "traces", "notes"}));
  EXPECT_EQ(agua["active"], 0);
}

TEST_F(ProductTools, GetProductMatchesTheTrimmedCodeWithItsCaseAndShowsTheNewestMovements) {
  product({{"code", "A1"}, {"name", "Harina"}, {"price", 1.5}});
  product({{"code", "S1"}, {"name", "Sal"}, {"stock_enabled", true}});
  product({{"code", "S2"}, {"name", "Azucar"}, {"stock_enabled", true}});
  // Each call adds 1, so S1 ends with 25 movements whose balances run from 1 to 25, more than
  // get_product shows.
  for (int i = 1; i <= 25; ++i) {
    ASSERT_EQ(call("adjust_stock", {"S1", 1, ""})["ok"], true);
  }

  // A1 does not track stock, so the movements member is absent altogether; S2 below tracks stock
  // but never moved, and gets an empty array instead.
  const json plain = run("get_product", {{"code", " A1 "}});
  ASSERT_EQ(plain["ok"], true) << plain;
  EXPECT_EQ(plain["product"]["name"], "Harina");
  EXPECT_FALSE(plain["product"].contains("id"));
  EXPECT_FALSE(plain.contains("recent_movements"));

  // Spaces around the code are forgiven, its case is not: "a1" does not find A1.
  const json missing = run("get_product", {{"code", "a1"}});
  EXPECT_EQ(missing["reason"], "not_found");
  EXPECT_TRUE(missing.contains("hint"));

  const json tracked = run("get_product", {{"code", "S1"}});
  const json movements = tracked["recent_movements"];
  // The size is asserted because front() and back() of an empty array are undefined. The newest
  // comes first and 20 are kept, so the balances run from 25 down to 25 - 20 + 1 = 6.
  ASSERT_EQ(movements.size(), 20u) << tracked;
  EXPECT_EQ(movements.front()["balance_after"], 25);
  EXPECT_EQ(movements.back()["balance_after"], 6);
  EXPECT_EQ(run("get_product", {{"code", "S2"}})["recent_movements"], json::array());
}

TEST_F(ProductTools, ListStockFiltersTheRowsWhileTheTotalsCountEveryTrackedProduct) {
  // The only tracked product with both a quantity and a cost: 2 x 1.25 = 2.5 is the whole stock
  // value. K has 9 units but no cost, O has no units, and U is not tracked, so it is neither
  // listed nor counted.
  product({{"code", "L"},
           {"name", "Low"},
           {"stock_enabled", true},
           {"stock_quantity", 2},
           {"low_stock_threshold", 5},
           {"cost_price", 1.25}});
  product({{"code", "O"}, {"name", "Out"}, {"stock_enabled", true}});
  product({{"code", "K"}, {"name", "Okay"}, {"stock_enabled", true}, {"stock_quantity", 9}});
  product({{"code", "U"}, {"name", "Untracked"}, {"stock_quantity", 4}});
  struct Case {
    json args;
    std::vector<std::string> codes;
  };
  // Rows come by name: Low, Okay, Out. The state is compared exactly, so "LOW" and "lowish" match
  // no row rather than being ignored, while the query matches in any case.
  const std::vector<Case> cases = {
      {json::object(), {"L", "K", "O"}}, {{{"state", "low"}}, {"L"}}, {{{"state", "LOW"}}, {}},
      {{{"state", "lowish"}}, {}},       {{{"query", "OK"}}, {"K"}},  {{{"limit", 0}}, {}},
  };
  for (const Case& c : cases) {
    const json page = run("list_stock", c.args);
    ASSERT_EQ(page["ok"], true) << page;
    EXPECT_EQ(column(page, "code"), c.codes) << c.args;
    // The same totals are expected in every case, including those that list nothing: filters and
    // paging must not reach them.
    EXPECT_EQ(page["totals"]["products"], 3) << c.args;
    EXPECT_EQ(page["totals"]["value"], 2.5) << c.args;
  }
  EXPECT_EQ(run("list_stock", {{"limit", 0}})["total"], 3);
}

TEST_F(ProductTools, SaveProductCreatesAndChangesOnlyThePassedFields) {
  // A new code needs a name, even with a price; nothing is saved.
  const json unnamed = run("save_product", {{"code", "N1"}, {"price", 4}});
  // The whole answer is compared, so an extra member or a different wording fails too. "es" is the
  // language the refusal is worded in here.
  EXPECT_EQ(unnamed, config::worded_refusal(
                         {{"ok", false},
                          {"reason", "validation_failed"},
                          {"errors", {"name"}},
                          {"hint", "A new product needs 'name' (and normally 'price')."}},
                         "es"));
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM products"), "0");

  const json made = run("save_product", {{"code", "N1"}, {"name", "Nuevo"}});
  ASSERT_EQ(made["ok"], true) << made;
  EXPECT_EQ(made["created"], true);
  // What a product gets from its name alone: price 0, VAT 21, empty notes, cost, category and
  // unit, active, and no stock tracking.
  EXPECT_EQ(stored("N1"), "Nuevo|0|21|||||1|0|0|");

  // Each column that stored() reads is given a value other than the one the new product above
  // received, so a save that resets a field it was not passed shows in the row.
  product({{"code", "A1"},
           {"name", "Harina"},
           {"price", 1.5},
           {"vat_rate", 10},
           {"notes", "granel"},
           {"cost_price", 0.8},
           {"category", "Secos"},
           {"unit", "kg"},
           {"active", false},
           {"stock_enabled", true},
           {"stock_quantity", 7},
           {"allergens", "gluten"}});
  const std::string before = stored("A1");
  ASSERT_EQ(before, "Harina|1.5|10|granel|0.8|Secos|kg|0|1|7|gluten");

  const json repriced = run("save_product", {{"code", "A1"}, {"price", 1.75}});
  ASSERT_EQ(repriced["ok"], true) << repriced;
  EXPECT_EQ(repriced["created"], false);
  EXPECT_EQ(stored("A1"), "Harina|1.75|10|granel|0.8|Secos|kg|0|1|7|gluten");

  // The empty text is a value; null means not passed.
  EXPECT_EQ(run("save_product", {{"code", "A1"},
                                 {"notes", ""},
                                 {"category", nullptr},
                                 {"cost_price", nullptr}})["created"],
            false);
  // Only the notes were emptied; the category and the cost, passed as null, keep "Secos" and 0.8.
  EXPECT_EQ(stored("A1"), "Harina|1.75|10||0.8|Secos|kg|0|1|7|gluten");

  const json refused = run("save_product", {{"code", "A1"}, {"cost_price", -1}});
  EXPECT_EQ(refused, config::worded_refusal({{"ok", false}, {"reason", "cost_invalid"}}, "es"));
  EXPECT_NE(refused.value("text", ""), "") << refused;
  // The refused cost leaves the row as the previous save left it.
  EXPECT_EQ(stored("A1"), "Harina|1.75|10||0.8|Secos|kg|0|1|7|gluten");

  // Codes keep their case: "a1" is another product.
  const json other = run("save_product", {{"code", "a1"}, {"name", "Otra"}});
  EXPECT_EQ(other["created"], true);
  EXPECT_NE(other["id"], repriced["id"]);
  // N1, A1 and a1: the refused saves added no row.
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM products"), "3");
}

TEST_F(ProductTools, ASaveThatLandsOnAnotherRowIsReportedCreated) {
  // Matched once trimmed, but the bridge saves under the trimmed code: a new row.
  sql("INSERT INTO products (code, name, price, vat_rate) VALUES ('A1 ', 'Viejo', 2, 21)");
  // No name is passed, yet the save goes through: the name comes from the row 'A1 ', found by its
  // trimmed code. The bridge then writes under 'A1', which no row has, so "created" must tell what
  // happened to the store and not whether the lookup matched.
  const json saved = run("save_product", {{"code", "A1"}, {"price", 3}});
  ASSERT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(saved["created"], true);
  // The brackets make the trailing space of the old code visible. The old row keeps its price of
  // 2.
  EXPECT_EQ(sqlite("SELECT '[' || code || ']', name, price FROM products ORDER BY id"),
            "[A1 ]|Viejo|2\n[A1]|Viejo|3");
}

TEST_F(ProductTools, AFailedListingSavesNothing) {
  product({{"code", "A1"}, {"name", "Harina"}, {"price", 1.5}, {"notes", "granel"}});
  // The catalogue read fails while a save would still go through.
  sql("ALTER TABLE products DROP COLUMN traces");

  // The price and the notes are not passed, so they have to come from the stored product. When
  // that read fails the tool must stop, or the save would go on without them.
  const json answer = run("save_product", {{"code", "A1"}, {"name", "Harina fina"}});
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_EQ(answer["rows"], json::array());
  EXPECT_FALSE(answer.value("error", "").empty());
  EXPECT_FALSE(answer.contains("created"));
  EXPECT_EQ(sqlite("SELECT name, price, notes FROM products"), "Harina|1.5|granel");

  EXPECT_EQ(run("search_products")["ok"], false);
  // The same failed read shows differently here: the search answers that it failed, while
  // get_product answers that there is no such product.
  EXPECT_EQ(run("get_product", {{"code", "A1"}})["reason"], "not_found");
}

TEST_F(ProductTools, SavingNeedsTheTokensRoleAndTheWindowUsersPermission) {
  // The window's user may save here, so the refusal comes from the token's role alone.
  const json role = run("save_product", {{"code", "A1"}, {"name", "X"}}, token("viewer"));
  EXPECT_EQ(role["reason"], "forbidden");
  EXPECT_EQ(role["permission"], "crm_manage");
  EXPECT_EQ(role["role"], "viewer");
  EXPECT_TRUE(role.contains("hint"));

  open(user("vera", "viewer"));
  // The roles are now the other way round: the token may save and the window's user may not. The
  // refusal names the role that failed the check, "viewer", not the token's "manager".
  const json window_user = run("save_product", {{"code", "A1"}, {"name", "X"}}, token("manager"));
  EXPECT_EQ(window_user["reason"], "forbidden");
  EXPECT_EQ(window_user["role"], "viewer");
  EXPECT_EQ(sqlite("SELECT COUNT(*) FROM products"), "0");
  // The reads have no bridge guard.
  EXPECT_EQ(run("search_products", json::object(), token("viewer"))["ok"], true);
}

TEST_F(ProductTools, PriceListsAndTheCustomersPrices) {
  EXPECT_EQ(run("list_price_lists"), (json{{"ok", true}, {"rows", json::array()}}));
  product({{"code", "A"}, {"name", "A"}, {"price", 20}});
  product({{"code", "B"}, {"name", "B"}, {"price", 8}});
  // A product without a price of its own in the list takes the discount: A is 20 less 10 %, so 18.
  // B has a fixed price of 7.5, which wins over the 7.2 the discount would give.
  const json list = call("save_price_list", {{{"name", "Tiendas"}, {"discount_pct", 10}}});
  const int64_t id = list["id"].get<int64_t>();
  ASSERT_EQ(call("set_price_list_items", {id, {{"B", 7.5}}})["ok"], true);
  ASSERT_EQ(
      call("save_customer", {{{"nif", "12345678Z"}, {"name", "Bar Sol"}, {"price_list_id", id}}})
          .value("ok", false),
      true);
  // A customer without a NIF can be found by name only, which the second lookup below needs.
  ASSERT_EQ(
      call("save_customer", {{{"name", "Sin NIF"}, {"price_list_id", id}}}).value("ok", false),
      true);

  const json lists = run("list_price_lists");
  EXPECT_EQ(lists["rows"][0]["items"], 1);
  EXPECT_EQ(lists["rows"][0]["customers"], 2);

  const json tiendas = {{"id", id}, {"name", "Tiendas"}, {"discount_pct", 10.0}};
  const json prices = {{"A", 18.0}, {"B", 7.5}};
  struct Case {
    json args;
    json list;
    json prices;
  };
  // Both keys match in any case. When no customer is found, or no key is passed, the answer is
  // still ok, with a null list and no prices.
  const std::vector<Case> cases = {
      {{{"customer_nif", "12345678z"}}, tiendas, prices},
      {{{"name", "sin nif"}}, tiendas, prices},
      // A key is tried alone: the name is not a fall-back.
      {{{"customer_nif", "99999999R"}, {"name", "Bar Sol"}}, nullptr, json::object()},
      {json::object(), nullptr, json::object()},
  };
  for (const Case& c : cases) {
    const json answer = run("get_customer_prices", c.args);
    EXPECT_EQ(answer, (json{{"ok", true}, {"list", c.list}, {"prices", c.prices}})) << c.args;
  }
}

}  // namespace
}  // namespace qv::mcp::tools::testing
