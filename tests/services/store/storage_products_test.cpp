/*
 * Tests products, their stock and the ledger of stock movements through save_product,
 * adjust_stock, record_stock_movement and the bulk update. Saving a tracked product with a changed
 * quantity and adjusting stock both write the new quantity together with a ledger row, while
 * recording a movement writes the ledger alone. Optional fields left out of a save keep what is
 * stored, and an explicit null clears them. Raw SQL is used where a test needs stored values that
 * the save would trim or refuse.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>
#include <vector>

#include "services/store/storage_test_support.h"

namespace qv::services {
namespace {

using testing::StoreTest;
using Product = StorageService::ProductSave;

// Adds a reader that goes to the ledger table directly, so the checks on written rows do not
// depend on get_stock_movements, which returns the newest first.
class ProductsTest : public StoreTest {
 protected:
  // Rows come in id order, oldest first, so back() is the movement written last. An unknown code
  // gives an empty array.
  json movements(const std::string& code) {
    utils::sqlite::Connection c = conn();
    return json(c.execute("SELECT quantity_change, reason, source_type, source_id, balance_after "
                          "FROM stock_movements WHERE product_code = ? ORDER BY id",
                          {code})
                    .objects());
  }
};

TEST_F(ProductsTest, NewProductTakesTheDefaultsAndNoLedgerRow) {
  const int64_t id = store().save_product({.code = "P1", .name = "Pan", .price = 1.2});
  const json p = store().get_product("P1");
  EXPECT_EQ(p["id"], id);
  EXPECT_EQ(p["stock_enabled"], 0);
  EXPECT_EQ(p["stock_quantity"], 0);
  EXPECT_TRUE(p["cost_price"].is_null());
  EXPECT_EQ(p["vat_rate"], 21);  // DECIMAL keeps a whole value as an integer
  EXPECT_EQ(p["active"], 1);
  EXPECT_EQ(p["category"], "");
  EXPECT_EQ(p["allergens"], "");
  // A quantity of 0 on an untracked product is no movement, so creation leaves the ledger empty.
  EXPECT_EQ(movements("P1"), json::array());
}

TEST_F(ProductsTest, QuantityEditsOfATrackedProductLeaveOneLedgerRowEach) {
  struct Step {
    // nullopt leaves the stored flag as it is; only a given value changes it.
    std::optional<json> enabled;
    json quantity;
    json ledger_row;  // null: no row
    json stored;
  };
  // The steps act on one product, each starting from the quantity the last one left. From 4, "2,5"
  // (a decimal comma is read) gives -1.5; repeating 2.5 gives no row. In doubles 0.3 - 0.1 is
  // 0.19999999999999998, so the expected 0.2 needs a rounded difference. Turning tracking off lets
  // 10 in without a row, and turning it on again at the same 10 adds none.
  const Step steps[] = {
      {1, 4, {{"quantity_change", 4}, {"balance_after", 4}}, 4},
      {std::nullopt, "2,5", {{"quantity_change", -1.5}, {"balance_after", 2.5}}, 2.5},
      {std::nullopt, 2.5, nullptr, 2.5},
      {std::nullopt, 0.1, {{"quantity_change", -2.4}, {"balance_after", 0.1}}, 0.1},
      {std::nullopt, 0.3, {{"quantity_change", 0.2}, {"balance_after", 0.3}}, 0.3},
      {0, 10, nullptr, 10},
      {1, 10, nullptr, 10},
  };
  size_t rows = 0;
  for (const Step& step : steps) {
    store().save_product({.code = "T1",
                          .name = "Harina",
                          .price = 2,
                          .stock_enabled = step.enabled,
                          .stock_quantity = step.quantity});
    EXPECT_EQ(store().get_product("T1")["stock_quantity"], step.stored) << step.quantity.dump();
    const json ledger = movements("T1");
    if (step.ledger_row.is_null()) {
      EXPECT_EQ(ledger.size(), rows) << step.quantity.dump();
      continue;
    }
    // The expected count grows only on steps that should write, so a missing row and a doubled one
    // both fail here.
    ASSERT_EQ(ledger.size(), ++rows) << step.quantity.dump();
    const json& last = ledger.back();
    EXPECT_EQ(last["quantity_change"], step.ledger_row["quantity_change"]);
    EXPECT_EQ(last["balance_after"], step.ledger_row["balance_after"]);
    EXPECT_EQ(last["reason"], "manual:edit");
    EXPECT_EQ(last["source_type"], "manual");
    EXPECT_EQ(last["source_id"], "");
  }
}

TEST_F(ProductsTest, UnreadableQuantityOrCostIsRefusedAndStoresNothing) {
  store().save_product({.code = "T1",
                        .name = "Harina",
                        .price = 2,
                        .stock_enabled = 1,
                        .stock_quantity = 8,
                        .cost_price = 1.1});
  const json before = store().get_product("T1");
  // Each refused save also carries price 3 against the stored 2, so comparing the whole product
  // afterwards shows that no part of the save went through. "nan" is refused although common
  // number parsers accept it.
  const Product refused[] = {
      {.code = "T1", .name = "Harina", .price = 3, .stock_quantity = "ocho"},
      {.code = "T1", .name = "Harina", .price = 3, .stock_quantity = "nan"},
      {.code = "T1", .name = "Harina", .price = 3, .cost_price = "caro"},
  };
  for (const Product& p : refused) EXPECT_THROW(store().save_product(p), std::invalid_argument);
  EXPECT_EQ(store().get_product("T1"), before);
  // The one row is the opening movement of 8.
  EXPECT_EQ(movements("T1").size(), 1u);

  // A stored quantity that does not read as a number is not taken as 0 either.
  exec("UPDATE products SET stock_quantity = 'x' WHERE code = 'T1'");
  // No quantity is given here, yet the save still reads the stored one and throws on 'x' rather
  // than going on.
  EXPECT_THROW(store().save_product({.code = "T1", .name = "Harina", .price = 3}),
               std::invalid_argument);
  EXPECT_THROW(store().adjust_stock("T1", 1), std::invalid_argument);
  EXPECT_EQ(movements("T1").size(), 1u);
}

TEST_F(ProductsTest, LaterColumnsAreKeptUnlessGiven) {
  // Category and unit are trimmed. "milk" is both an allergen and a trace, and the allergen wins:
  // the stored traces are just "eggs".
  store().save_product({.code = "C1",
                        .name = "Queso",
                        .price = 5,
                        .cost_price = 3,
                        .category = "  Lácteos ",
                        .unit = " kg",
                        .active = false,
                        .allergens = "milk",
                        .traces = json::array({"milk", "eggs"})});
  json p = store().get_product("C1");
  EXPECT_EQ(p["category"], "Lácteos");
  EXPECT_EQ(p["unit"], "kg");
  EXPECT_EQ(p["active"], 0);
  EXPECT_EQ(p["allergens"], "milk");
  EXPECT_EQ(p["traces"], "eggs");
  EXPECT_EQ(p["cost_price"], 3.0);

  // Saving a known code updates its row, so the id returned is the first one.
  EXPECT_EQ(store().save_product({.code = "C1", .name = "Queso curado", .price = 6}), p["id"]);
  json q = store().get_product("C1");
  for (const char* key : {"category", "unit", "active", "allergens", "traces", "cost_price"}) {
    EXPECT_EQ(q[key], p[key]) << key;
  }
  // Only the traces given: the stored allergens stay and leave the traces.
  store().save_product({.code = "C1",
                        .name = "Queso",
                        .price = 6,
                        .cost_price = nullptr,
                        .category = nullptr,
                        .traces = "milk,gluten"});
  // "milk,gluten" loses "milk" because the stored allergens still name it, although this save gave
  // none.
  q = store().get_product("C1");
  EXPECT_EQ(q["traces"], "gluten");
  EXPECT_EQ(q["allergens"], "milk");
  EXPECT_EQ(q["category"], "");
  // nullptr is a value given, unlike a field left out: the cost becomes NULL and the category an
  // empty text.
  EXPECT_TRUE(q["cost_price"].is_null());
  exec("UPDATE products SET active = NULL WHERE code = 'C1'");
  // A NULL in active reads as 1, so such a product counts as active.
  EXPECT_EQ(store().get_product("C1")["active"], 1);
}

TEST_F(ProductsTest, ReadsSearchesAndCategories) {
  const char* categories[] = {" Food", "Food", "food", "", nullptr, "bread"};
  int n = 0;
  for (const char* category : categories) {
    const std::string code = "K" + std::to_string(++n);
    // Odd numbers give names such as "abcK1" and even ones such as "XABK2", three of each.
    store().save_product({.code = code, .name = n % 2 ? "abc" + code : "XAB" + code, .price = 1});
    // Categories are written by SQL because save_product would trim " Food" before it reached the
    // table.
    exec("UPDATE products SET category = ? WHERE code = ?",
         {category ? json(category) : json(nullptr), code});
  }
  const std::vector<std::string> found = store().get_product_categories();
  // Six rows give three categories: " Food" joins "Food" once trimmed, "food" stays apart by case,
  // and the empty and NULL ones are dropped.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], "bread");
  // The order between "Food" and "food" is left open, so the two are compared as a set.
  EXPECT_EQ(std::set<std::string>(found.begin() + 1, found.end()),
            (std::set<std::string>{"Food", "food"}));

  EXPECT_EQ(store().search_products("ab").size(), 6u);
  EXPECT_EQ(store().search_products("").size(), 6u);
  // No name holds a percent sign, so finding all six shows that it acts as a LIKE wildcard.
  EXPECT_EQ(store().search_products("%").size(), 6u);
  EXPECT_EQ(store().search_products("XAB").size(), 3u);
  const json all = store().get_all_products();
  EXPECT_EQ(all[0]["name"], "XABK2");  // capitals sort first
  // A product saved without a description takes its name as one. The lookup by name, unlike the
  // search, minds case.
  EXPECT_EQ(store().get_product_by_name("abcK1")["description"], "abcK1");
  EXPECT_TRUE(store().get_product_by_name("ABCK1").is_null());
}

TEST_F(ProductsTest, BulkChangesPreviewAndWrite) {
  store().save_product({.code = "B1", .name = "beta", .price = 9.99, .vat_rate = 21});
  store().save_product(
      {.code = "A1", .name = "Alfa", .price = 10, .vat_rate = 21, .category = "Old"});
  // No codes, or only unknown ones, is an empty result and not an error.
  EXPECT_EQ(store().bulk_update_products({}, {{"active", 0}}), json::array());
  EXPECT_EQ(store().bulk_update_products({"none"}, {{"active", 0}}), json::array());

  // The third argument asks for a preview, which computes the new prices and writes nothing. A1
  // named twice gives one row.
  const json preview = store().bulk_update_products({"B1", "A1", "A1"},
                                                    {{"price_pct", 10}, {"on_gross", false}}, true);
  ASSERT_EQ(preview.size(), 2u);
  EXPECT_EQ(preview[0]["code"], "A1");  // by name without regard to case
  // 9.99 raised by 10% is 10.989, rounded to two decimals.
  EXPECT_EQ(preview[1]["new_price"], 10.99);
  EXPECT_EQ(store().get_product("B1")["price"], 9.99);

  store().bulk_update_products({"B1"}, {{"price_pct", -10}, {"on_gross", true}});
  // With on_gross the percentage applies to the price with VAT: 9.99 x 1.21 = 12.0879, less 10% is
  // 10.88 in whole cents, and 10.88 / 1.21 is stored net to six decimals as 8.991736.
  EXPECT_EQ(store().get_product("B1")["price"], 8.991736);
  const json category = store().bulk_update_products({"A1"}, {{"category", "New"}});
  EXPECT_EQ(category[0]["old_category"], "Old");
  EXPECT_EQ(store().get_product("A1")["category"], "New");
  const json active = store().bulk_update_products({"A1"}, {{"active", 0}});
  EXPECT_EQ(active[0]["old_active"], 1);
  EXPECT_EQ(active[0]["new_active"], 0);
  // A change set that names no change is refused rather than taken as nothing to do.
  EXPECT_ANY_THROW(store().bulk_update_products({"A1"}, json::object()));
}

TEST_F(ProductsTest, DeleteRemovesPriceListItemsAndKeepsTheLedger) {
  store().save_product(
      {.code = "D1", .name = "Vino", .price = 7, .stock_enabled = 1, .stock_quantity = 3});
  exec("INSERT INTO price_lists (name) VALUES ('Mayorista')");
  exec(
      "INSERT INTO price_list_items (list_id, product_code, price) VALUES (1, 'D1', 6), "
      "(1, 'GONE', 1)");
  EXPECT_TRUE(store().delete_product("D1"));
  // GONE has a price list item but no product. The answer is false, yet the item goes too, as the
  // count of 0 below shows.
  EXPECT_FALSE(store().delete_product("GONE"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM price_list_items"), 0);
  EXPECT_EQ(store().get_stock_movements("D1").size(), 1u);
}

TEST_F(ProductsTest, AdjustStockMovesTheQuantityWithItsLedgerRow) {
  store().save_product({.code = "S1", .name = "Sal", .price = 1, .stock_quantity = 5});
  struct Case {
    json delta;
    json balance;
  };
  // Balances run on from 5: -7 gives -2, so stock may go below zero; "1,25" gives -0.75; 1.05
  // gives 0.3, which plain double addition would make 0.30000000000000004. A delta of 0 still
  // writes its row.
  const Case cases[] = {{-7, -2}, {"1,25", -0.75}, {1.05, 0.3}, {0, 0.3}};
  for (const Case& c : cases) {
    const json result = store().adjust_stock("S1", c.delta, "manual:recount", "manual", 42);
    EXPECT_EQ(result, (json{{"ok", true}, {"balance_after", c.balance}})) << c.delta.dump();
    EXPECT_EQ(store().get_product("S1")["stock_quantity"], c.balance);
  }
  const json rows = store().get_stock_movements("S1");
  ASSERT_EQ(rows.size(), 4u);  // stock_enabled 0 is adjusted like any other
  EXPECT_EQ(rows[0]["quantity_change"], 0);
  EXPECT_EQ(rows[3]["quantity_change"], -7);
  // The numeric source id 42 reads back as text.
  EXPECT_EQ(rows[3]["source_id"], "42");
  EXPECT_EQ(store().get_stock_movements("S1", 2).size(), 2u);

  // An unknown product is reported in the answer, whereas an unreadable delta throws.
  EXPECT_EQ(store().adjust_stock("none", 1),
            (json{{"ok", false}, {"reason", "product_not_found"}}));
  for (const json& delta : {json("mucho"), json(nullptr), json("")}) {
    EXPECT_THROW(store().adjust_stock("S1", delta), std::invalid_argument) << delta.dump();
  }
  // Still the four rows of the loop: none of the refused calls left a movement.
  EXPECT_EQ(store().get_stock_movements("S1").size(), 4u);
}

TEST_F(ProductsTest, RecordedMovementsLeaveTheQuantityAlone) {
  store().save_product({.code = "R1", .name = "Aceite", .price = 4, .stock_quantity = 2});
  const int64_t id = store().record_stock_movement("R1", "1.25", "recuento", "count");
  store().record_stock_movement("R1", 1, "", "", 7, 3);
  // Puts a NULL where the method stored an empty text; the read below must give "" for it.
  exec("UPDATE stock_movements SET reason = NULL WHERE id = ?", {id});
  const json rows = store().get_stock_movements("R1");
  EXPECT_EQ(rows[1]["quantity_change"], 1.25);
  // No balance was passed for this movement, so it stays null instead of being worked out from the
  // quantity.
  EXPECT_TRUE(rows[1]["balance_after"].is_null());
  EXPECT_EQ(rows[1]["reason"], "");
  EXPECT_EQ(rows[0]["source_id"], "7");
  EXPECT_EQ(rows[0]["balance_after"], 3);
  EXPECT_EQ(store().get_product("R1")["stock_quantity"], 2);
  // The table shape itself: fractional quantities stay real numbers in the INTEGER columns.
  const auto out = qv::testing::run_command(
      "sqlite3 '" + db_file() +
      "' \"SELECT typeof(quantity_change) FROM stock_movements ORDER BY id\"");
  // A column of INTEGER affinity turns 1.25 given as text into a REAL and leaves 1 an INTEGER.
  EXPECT_EQ(out.output, "real\ninteger\n");
}

TEST_F(ProductsTest, ConcurrentAdjustmentsLoseNoChange) {
  store().save_product({.code = "C1", .name = "Caja", .price = 1, .stock_quantity = 0});
  constexpr int kThreads = 6;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      StorageService own(db_file());  // a store of its own, as another thread or process has
      for (int i = 0; i < kEach; ++i) own.adjust_stock("C1", 1);
    });
  }
  // Every thread must be joined before the checks, which expect all 6 x 5 = 30 changes to be
  // stored.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(store().get_product("C1")["stock_quantity"], kThreads * kEach);
  std::set<int64_t> balances;
  for (const json& row : store().get_stock_movements("C1", -1)) {
    balances.insert(row["balance_after"].get<int64_t>());
  }
  // Thirty different balances mean that no two adjustments started from the same quantity; a lost
  // update would repeat one.
  EXPECT_EQ(balances.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace qv::services
