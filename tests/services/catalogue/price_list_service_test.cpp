/*
 * Checks price lists from the pure rules up to the stored data. The first tests call the pricing,
 * clean-up and error-splitting functions directly with tables of cases. The later ones run the
 * service on a database file, put products and customers in by SQL, and read results back through
 * the service, by SQL or as a table dump. Refusals reach callers of the service as an answer with
 * "ok" false and a reason, while an id or payload of the wrong kind can throw
 * std::invalid_argument.
 */
#include "services/catalogue/price_list_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "services/store/storage_test_support.h"

namespace qv::services {
namespace {

// The reason code a rule refused with, or "" when it accepted.
template <class Rule>
std::string refusal_of(Rule&& rule) {
  // Other exception types pass through and fail the test, so a stray error can't be mistaken for a
  // refusal.
  try {
    rule();
  } catch (const PriceListValidationError& refused) {
    return refused.what();
  }
  return "";
}

TEST(PriceFor, FixedPriceThenDiscountThenCatalogue) {
  // F0 has a fixed price of zero, which must count as a price and not as a missing entry: it gives
  // 0.0, not the discounted 8.5.
  const json list = {{"discount_pct", 15}, {"items", {{"F0", 0.0}, {"F5", 5.5}}}};
  const struct {
    json list;
    json product;
    double expected;
  } cases[] = {
      {nullptr, {{"code", "A"}, {"price", 10}}, 10.0},
      {json::object(), {{"code", "A"}, {"price", 10}}, 10.0},
      {list, {{"code", "A"}, {"price", 10}}, 8.5},
      {list, {{"code", "F5"}, {"price", 10}}, 5.5},
      {list, {{"code", "F0"}, {"price", 10}}, 0.0},
      {list, {{"code", "N"}, {"price", nullptr}}, 0.0},
      {list, {{"code", "F5"}, {"price", nullptr}}, 5.5},
      {nullptr, {{"code", "N"}}, 0.0},
      {{{"discount_pct", 12.5}}, {{"code", "A"}, {"price", 19.99}}, 17.49125},
      {{{"discount_pct", 10}}, {{"code", "A"}, {"price", 12.345}}, 11.1105},
      {{{"discount_pct", 10}}, {{"code", "A"}, {"price", 20}}, 18.0},
      // No discount: the catalogue price exactly, not rounded to 6 decimals.
      {{{"discount_pct", 0}, {"items", json::object()}},
       {{"code", "A"}, {"price", 1.0000004}},
       1.0000004},
      {{{"discount_pct", nullptr}}, {{"code", "A"}, {"price", 1.0000004}}, 1.0000004},
  };
  // The comparison is exact, with no tolerance, so discounted prices must come out rounded: 19.99
  // less 12.5 % is 17.49125 and 12.345 less 10 % is 11.1105. A null or missing catalogue price
  // counts as 0, yet a fixed price still applies to it.
  for (const auto& c : cases) {
    EXPECT_EQ(price_for(c.list, c.product), c.expected) << c.list.dump() << c.product.dump();
  }
}

TEST(NormalizeList, ChecksTheHeader) {
  // Sixty characters is the longest name accepted; the case with one more is refused.
  const std::string sixty(60, 'n');
  // An empty, blank or null discount means 0, and a decimal comma is read, so " 12,5 " gives 12.5.
  // The accepted range stops short of 100: 99.99 passes, while 100 and -5 are refused. "nan",
  // "inf", true and a number with both separators are refused too. The name is checked first, so a
  // null name with discount "x" reports name_required.
  const struct {
    json payload;
    json clean;  // or the reason code
  } cases[] = {
      {{{"name", " Tiendas "}}, {{"name", "Tiendas"}, {"discount_pct", 0.0}, {"notes", ""}}},
      {{{"name", sixty}, {"discount_pct", ""}, {"notes", nullptr}},
       {{"name", sixty}, {"discount_pct", 0.0}, {"notes", ""}}},
      {{{"name", "L"}, {"discount_pct", " 12,5 "}, {"notes", " n "}},
       {{"name", "L"}, {"discount_pct", 12.5}, {"notes", "n"}}},
      {{{"name", "L"}, {"discount_pct", 99.99}},
       {{"name", "L"}, {"discount_pct", 99.99}, {"notes", ""}}},
      {{{"name", "L"}, {"discount_pct", nullptr}},
       {{"name", "L"}, {"discount_pct", 0.0}, {"notes", ""}}},
      {{{"name", "L"}, {"discount_pct", "   "}},
       {{"name", "L"}, {"discount_pct", 0.0}, {"notes", ""}}},
      {nullptr, "name_required"},
      {{{"name", "   "}}, "name_required"},
      {{{"name", nullptr}, {"discount_pct", "x"}}, "name_required"},
      {{{"name", sixty + "n"}}, "name_too_long"},
      {{{"name", "L"}, {"discount_pct", 100}}, "discount_invalid"},
      {{{"name", "L"}, {"discount_pct", -5}}, "discount_invalid"},
      {{{"name", "L"}, {"discount_pct", "diez"}}, "discount_invalid"},
      {{{"name", "L"}, {"discount_pct", "nan"}}, "discount_invalid"},
      {{{"name", "L"}, {"discount_pct", "inf"}}, "discount_invalid"},
      {{{"name", "L"}, {"discount_pct", true}}, "discount_invalid"},
      {{{"name", "L"}, {"discount_pct", "1.234,5"}}, "discount_invalid"},
      {{{"name", "L"}, {"discount_pct", json::array({5})}}, "discount_invalid"},
  };
  for (const auto& c : cases) {
    // An accepted header is an object, so a string in this column can stand for a reason code
    // without a separate flag.
    if (c.clean.is_string()) {
      EXPECT_EQ(refusal_of([&] { normalize_list(c.payload); }), c.clean) << c.payload.dump();
    } else {
      EXPECT_EQ(normalize_list(c.payload), c.clean) << c.payload.dump();
    }
  }
  // Notes that are too long are cut to 500 characters, whereas a long name is refused.
  const json long_notes = normalize_list({{"name", "L"}, {"notes", std::string(600, 'x')}});
  EXPECT_EQ(long_notes["notes"], std::string(500, 'x'));
  // An array is a wrong kind of payload and throws, while null above is treated as a header
  // without a name.
  EXPECT_THROW(normalize_list(json::array()), std::invalid_argument);
}

TEST(NormalizeItems, KeepsPricedCodesOrRefusesTheWhole) {
  json many = json::array();
  // These 5001 entries have no price and would all be dropped, yet the answer is too_many: the
  // limit applies to the entries as sent, before the empty ones are removed.
  for (int i = 0; i < 5001; ++i) many.push_back({{"code", "C" + std::to_string(i)}, {"price", ""}});
  // Items may come as an object of code to price or as an array of code and price pairs. Codes are
  // trimmed, a repeated code keeps its last price (X gives 2.0), and entries without a code or
  // price are dropped, though a price of 0 stays. Prices are rounded to six decimals, so
  // 1.23456789 becomes 1.234568. One bad price refuses the whole set, and the trimmed code follows
  // the colon in the reason.
  const struct {
    json items;
    json clean;  // or the reason code
  } cases[] = {
      {{{"A1", ""}, {" B2 ", "3,25"}, {"C3", nullptr}}, {{"B2", 3.25}}},
      {json::array({{{"code", "X"}, {"price", 1}}, {{"code", "X"}, {"price", 2}}}), {{"X", 2.0}}},
      {json::array({{{"code", "Z"}, {"price", 0}}, {{"price", 4}}, {{"code", "  "}, {"price", 4}}}),
       {{"Z", 0.0}}},
      {{{"R", 1.23456789}}, {{"R", 1.234568}}},
      {json::object(), json::object()},
      {json::array(), json::object()},
      {{{"A1", -1}}, "price_invalid:A1"},
      {{{"A1", "letras"}}, "price_invalid:A1"},
      {{{"A1", true}}, "price_invalid:A1"},
      {{{"ok", 1}, {" a:b ", "inf"}}, "price_invalid:a:b"},
      {json::array({{{"code", "A"}, {"price", 1}}, "B"}), "items_invalid"},
      {"A=1", "items_invalid"},
      {5, "items_invalid"},
      {nullptr, "items_invalid"},
      {many, "too_many"},
  };
  for (const auto& c : cases) {
    if (c.clean.is_string()) {
      EXPECT_EQ(refusal_of([&] { normalize_items(c.items); }), c.clean) << c.items.dump();
    } else {
      EXPECT_EQ(normalize_items(c.items), c.clean) << c.items.dump();
    }
  }
}

TEST(PriceListReason, SplitsAtTheFirstColon) {
  // A product code may itself contain colons, so the rest after the first one stays whole as
  // "a:b". Without a colon the answer has no "code" key at all.
  EXPECT_EQ(reason(PriceListValidationError("price_invalid:a:b")),
            (json{{"ok", false}, {"reason", "price_invalid"}, {"code", "a:b"}}));
  EXPECT_EQ(reason(PriceListValidationError("too_many")),
            (json{{"ok", false}, {"reason", "too_many"}}));
}

// Gives the tests a service on the fixture's database file, plus helpers that insert rows by SQL
// in that same file. This lets a test set up states the service itself refuses to create, such as
// a customer linked to a list that doesn't exist.
class PriceListServiceTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    service_ =
        std::make_unique<PriceListService>(std::make_shared<const StorageService>(db_file()));
  }
  PriceListService& service() { return *service_; }
  int64_t make_list(const std::string& name, double discount = 0) {
    const json saved = service().save_list({{"name", name}, {"discount_pct", discount}});
    // EXPECT and not ASSERT, because ASSERT returns without a value and so can't be used in a
    // function that returns one.
    EXPECT_EQ(saved["ok"], true) << saved;
    return saved["id"].get<int64_t>();
  }
  // The price is json so that a test can pass a whole number, a decimal or null.
  void product(const std::string& code, const json& price) {
    exec("INSERT INTO products (code, name, price) VALUES (?, ?, ?)", {code, "P " + code, price});
  }
  void customer(const std::string& nif, const std::string& name, const json& list_id = nullptr) {
    exec("INSERT INTO customers (nif, name, price_list_id) VALUES (?, ?, ?)", {nif, name, list_id});
  }
  // Dumps the whole table as text through the sqlite3 command, so comparing two dumps shows a
  // change in any column of any row.
  std::string table(const std::string& name) {
    return qv::testing::run_command("sqlite3 '" + db_file() + "' 'SELECT * FROM " + name + "'")
        .output;
  }

 private:
  std::unique_ptr<PriceListService> service_;
};

TEST_F(PriceListServiceTest, ListsComeByNameWithTheirCounts) {
  EXPECT_EQ(service().list_lists(), json::array());
  const int64_t b = make_list("b", 5);
  make_list("A");
  make_list("c");
  product("P1", 1);
  product("P2", 2);
  product("P3", 3);
  // Three prices and two customers on one list show that the counts are independent: joining both
  // tables at once would give 3 x 2 = 6 for each.
  ASSERT_EQ(service().set_items(b, {{"P1", 1}, {"P2", 1}, {"P3", 1}})["items"], 3);
  customer("B1", "Uno", b);
  customer("B2", "Dos", b);
  const json rows = service().list_lists();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["name"], "A");
  EXPECT_EQ(rows[2]["name"], "c");
  EXPECT_EQ(rows[1], (json{{"id", b},
                           {"name", "b"},
                           {"discount_pct", 5.0},
                           {"notes", ""},
                           {"items", 3},
                           {"customers", 2}}));
}

TEST_F(PriceListServiceTest, SavingCreatesRenamesAndRefusesTakenOrMissingLists) {
  const int64_t shops = make_list("Shops");
  const int64_t bars = make_list("Bars");
  const std::string before = table("price_lists");
  const struct {
    json payload;
    const char* reason;
  } refused[] = {
      {{{"name", "SHOPS"}}, "name_taken"},
      {{{"id", bars}, {"name", "shops"}}, "name_taken"},
      {{{"id", 999}, {"name", "Nueva"}}, "not_found"},
      {{{"id", bars}, {"name", ""}}, "name_required"},
      {{{"name", "X"}, {"discount_pct", 100}}, "discount_invalid"},
  };
  // Names clash regardless of case, both when creating a list and when renaming another one. The
  // dump after each refusal proves that nothing was written.
  for (const auto& c : refused) {
    EXPECT_EQ(service().save_list(c.payload), (json{{"ok", false}, {"reason", c.reason}}))
        << c.payload;
    EXPECT_EQ(table("price_lists"), before) << c.payload;
  }
  // A list may change the case of its own name, so the name check has to leave out the list being
  // saved.
  EXPECT_EQ(service().save_list({{"id", shops}, {"name", "SHOPS"}, {"discount_pct", "12,5"}}),
            (json{{"ok", true}, {"id", shops}}));
  EXPECT_EQ(service().get_list(shops)["discount_pct"], 12.5);
  // An id of 0, "" or null means a new list. Dumping the id into the name keeps the three names
  // different, so none is refused as taken.
  for (const json& no_id : {json(0), json(""), json(nullptr)}) {
    const json created = service().save_list({{"id", no_id}, {"name", "N" + no_id.dump()}});
    EXPECT_EQ(created["ok"], true) << no_id;
    // An id above the last one shows a new row and not an update of an existing list.
    EXPECT_GT(created["id"].get<int64_t>(), bars) << no_id;
  }
  EXPECT_THROW(service().save_list({{"id", "siete"}, {"name", "X"}}), std::invalid_argument);
}

TEST_F(PriceListServiceTest, DeletingUnlinksCustomersAndClearsPrices) {
  const int64_t list = make_list("Mayorista", 10);
  product("P1", 20);
  service().set_items(list, {{"P1", 15}});
  customer("B1", "Uno", list);
  customer("B2", "Dos", list);
  // Confirms that the link worked before the deletion, otherwise the null list afterwards would
  // prove nothing.
  ASSERT_FALSE(service().customer_prices("B1")["list"].is_null());
  EXPECT_EQ(service().delete_list(list), (json{{"ok", true}}));
  EXPECT_EQ(service().customer_prices("B1")["list"], nullptr);
  EXPECT_EQ(value("SELECT COUNT(*) FROM customers WHERE price_list_id IS NOT NULL"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM price_list_items"), 0);
  EXPECT_EQ(service().delete_list(list), (json{{"ok", false}, {"reason", "not_found"}}));
  // Stale rows under an id without a list are cleared even so.
  exec("INSERT INTO price_list_items (list_id, product_code, price) VALUES (77, 'P1', 1)");
  customer("B3", "Tres", 77);
  // The id is accepted as text as well, and the clean-up happens although the answer is not_found.
  EXPECT_EQ(service().delete_list("77")["reason"], "not_found");
  EXPECT_EQ(value("SELECT COUNT(*) FROM price_list_items"), 0);
  EXPECT_TRUE(value("SELECT price_list_id FROM customers WHERE nif = 'B3'").is_null());
}

TEST_F(PriceListServiceTest, SettingItemsReplacesThemWithTheKnownCodes) {
  const int64_t list = make_list("L");
  product("A", 10);
  product("B", 10);
  // "ghost" is not a product and B has no price, so one item remains and "items" reports what was
  // stored, not what was sent.
  EXPECT_EQ(service().set_items(list, {{"A", 5}, {"ghost", 1}, {"B", ""}}),
            (json{{"ok", true}, {"items", 1}}));
  EXPECT_EQ(service().get_list(list)["items"], (json{{"A", 5.0}}));
  const std::string before = table("price_list_items");
  // A's new price of 6 is valid but must not be stored when B is refused; the dump below confirms
  // that A keeps 5.
  EXPECT_EQ(service().set_items(list, {{"A", 6}, {"B", -1}}),
            (json{{"ok", false}, {"reason", "price_invalid"}, {"code", "B"}}));
  // Refused before the list is looked up.
  EXPECT_EQ(service().set_items(999, {{"A", -1}})["reason"], "price_invalid");
  EXPECT_EQ(service().set_items(999, {{"A", 1}}), (json{{"ok", false}, {"reason", "not_found"}}));
  EXPECT_EQ(table("price_list_items"), before);
  // An empty set is a valid request and clears the list's prices.
  EXPECT_EQ(service().set_items(list, json::object()), (json{{"ok", true}, {"items", 0}}));
  EXPECT_EQ(service().get_list(list)["items"], json::object());
  EXPECT_THROW(service().set_items("L", json::object()), std::invalid_argument);
}

TEST_F(PriceListServiceTest, AssigningLinksOrUnlinksAndRefusesUnknownLists) {
  const int64_t list = make_list("L");
  customer("B1", "Uno");
  auto link = [&] { return value("SELECT price_list_id FROM customers WHERE nif = 'B1'"); };
  EXPECT_EQ(service().assign_customer("B1", list), (json{{"ok", true}}));
  EXPECT_EQ(link(), list);
  // An unknown id and a text that isn't a number get the same refusal here, unlike set_items,
  // which throws on such text. The earlier link has to survive both.
  for (const json& bad : {json(999), json("abc")}) {
    EXPECT_EQ(service().assign_customer("B1", bad),
              (json{{"ok", false}, {"reason", "price_list_invalid"}}));
    EXPECT_EQ(link(), list) << bad;
  }
  // A key that matches no customer is still answered with ok.
  EXPECT_EQ(service().assign_customer("nobody", list), (json{{"ok", true}}));
  for (const json& none : {json(nullptr), json(""), json(0)}) {
    // Links the customer again in each round, so every empty value has a link to remove.
    service().assign_customer("B1", list);
    EXPECT_EQ(service().assign_customer("B1", none), (json{{"ok", true}}));
    EXPECT_TRUE(link().is_null()) << none;
  }
}

TEST_F(PriceListServiceTest, CustomerPricesHoldOnlyWhatDiffers) {
  // A goes from 20 to 18 and FIX from 9 to 4.5, so both are listed. ZERO stays 0 after the
  // discount, and the fixed 7 of SAME equals its catalogue price, so both are left out. Without
  // that fixed price SAME would cost 6.3 and appear.
  const int64_t list = make_list("Diez", 10);
  product("A", 20);
  product("ZERO", 0);
  product("SAME", 7);
  product("FIX", 9);
  service().set_items(list, {{"SAME", 7}, {"FIX", 4.5}});
  customer("B12345678", "Bar Uno", list);
  // The key is matched after trimming and without regard to case.
  const json answer = service().customer_prices(" b12345678 ");
  EXPECT_EQ(answer, (json{{"ok", true},
                          {"list", {{"id", list}, {"name", "Diez"}, {"discount_pct", 10.0}}},
                          {"prices", {{"A", 18.0}, {"FIX", 4.5}}}}));
  const json none = {{"ok", true}, {"list", nullptr}, {"prices", json::object()}};
  EXPECT_EQ(service().customer_prices("", ""), none);
  // A key that matches nobody ends the search: the name isn't tried, although Bar Uno exists and
  // has a list.
  EXPECT_EQ(service().customer_prices("NOBODY", "Bar Uno"), none);
  // A link to a list that is gone, and a customer without a link.
  customer("B2", "Dos", 555);
  customer("B3", "Tres");
  EXPECT_EQ(service().customer_prices("B2"), none);
  EXPECT_EQ(service().customer_prices("B3"), none);
}

TEST_F(PriceListServiceTest, WithoutAKeyTheOldestCustomerOfTheNameCounts) {
  const int64_t older = make_list("Vieja", 50);
  const int64_t newer = make_list("Nueva", 20);
  product("A", 10);
  customer("~1", "Bar Pepe", older);
  customer("~2", "BAR PEPE", newer);
  // With no key, the trimmed name matches both customers regardless of case, and the one inserted
  // first decides.
  EXPECT_EQ(service().customer_prices("", " bar pepe ")["list"]["id"], older);
  // A key takes precedence over the name, so the second customer's 20 % applies and 10 becomes 8.
  EXPECT_EQ(service().customer_prices("~2", "bar pepe")["prices"], (json{{"A", 8.0}}));
}

}  // namespace
}  // namespace qv::services
