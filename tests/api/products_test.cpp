/*
 * Exercises the product catalogue through the bridge: single saves, bulk changes, listing,
 * deletion and the CSV export. Most checks compare what a call answered with what the store then
 * holds, read back through the storage service or SQL, so an answer that looks right but stored
 * something else still fails. Refused calls are checked by comparing a dump of the tables before
 * and after.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api/master_data_fixture.h"
#include "config/app_data.h"
#include "support/test_env.h"

namespace qv::api {
namespace {

class Products : public MasterData {
 protected:
  json save(const json& payload) { return call("save_product", {payload}); }
  // Reads the row from the storage service and not through a bridge call, so a test sees what was
  // really stored.
  json product(const std::string& code) { return api->storage_service().get_product(code); }
  json bulk(const json& codes, const json& change, bool preview = false) {
    return call("bulk_update_products", {codes, change, preview});
  }
};

// Several payloads break more than one rule at once, and the reason returned shows which check
// comes first: code, then name, then price, then cost. For example a blank name with price "x"
// answers name_required.
TEST_F(Products, RefusalsComeInTheirOrderAndWriteNothing) {
  save({{"code", "A"},
        {"name", "Uno"},
        {"price", 10},
        {"stock_enabled", true},
        {"stock_quantity", 5}});
  // An explicit null or empty price is refused, although a payload without the key is accepted and
  // stores 0 (see the next test). "1.234,5" is refused too: a comma is read as the decimal sign,
  // but not together with a thousands point.
  const struct {
    json payload;
    const char* reason;
  } cases[] = {
      {nullptr, "code_required"},
      {{{"code", "  "}, {"name", ""}}, "code_required"},
      {{{"code", "A"}, {"name", " "}, {"price", "x"}}, "name_required"},
      {{{"code", "A"}, {"name", "Uno"}, {"price", nullptr}, {"cost_price", -1}}, "price_invalid"},
      {{{"code", "A"}, {"name", "Uno"}, {"price", ""}}, "price_invalid"},
      {{{"code", "A"}, {"name", "Uno"}, {"price", "doce"}}, "price_invalid"},
      {{{"code", "A"}, {"name", "Uno"}, {"price", "1.234,5"}}, "price_invalid"},
      {{{"code", "A"}, {"name", "Uno"}, {"price", "nan"}}, "price_invalid"},
      {{{"code", "A"}, {"name", "Uno"}, {"price", INFINITY}}, "price_invalid"},
      {{{"code", "A"}, {"name", "Uno"}, {"cost_price", -1}, {"stock_quantity", 1}}, "cost_invalid"},
      {{{"code", "A"}, {"name", "Uno"}, {"cost_price", "caro"}}, "cost_invalid"},
      {{{"code", "A"}, {"name", "Uno"}, {"cost_price", NAN}}, "cost_invalid"},
      {{{"code", "A"}, {"name", "Uno"}, {"cost_price", "-inf"}}, "cost_invalid"},
  };
  // Taken after A is saved with stock, so it holds a product row and its movement. A refused save
  // that had changed either would show up.
  const std::string before = rows_of({"products", "stock_movements"});
  for (const auto& c : cases) {
    EXPECT_EQ(reason(save(c.payload)), c.reason) << c.payload;
    EXPECT_EQ(rows_of({"products", "stock_movements"}), before) << c.payload;
  }
  // A numeric code is not a refusal with a reason; the answer has ok false and no reason key.
  const json number_code = save({{"code", 7}, {"name", "Siete"}});
  EXPECT_EQ(number_code["ok"], false);
  EXPECT_FALSE(number_code.contains("reason"));
}

TEST_F(Products, ASaveReadsThePagesValues) {
  // Unreadable input falls back instead of failing for some keys: a bad VAT rate becomes 21 and a
  // bad quantity 0. Long text is cut, so 70 letters of category leave 60. The active flag goes by
  // emptiness and not by meaning, so "" is off but "no" is on. Unknown and repeated allergens are
  // dropped, and an allergen already listed is left out of the traces.
  const struct {
    json payload;
    const char* key;
    json stored;
  } cases[] = {
      {{{"price", "12,5"}}, "price", 12.5},
      {{{"price", "-3"}}, "price", -3.0},
      {json::object(), "price", 0.0},
      {{{"vat_rate", "10,5"}}, "vat_rate", 10.5},
      {{{"vat_rate", "IVA"}}, "vat_rate", 21.0},
      {{{"vat_rate", nullptr}}, "vat_rate", 21.0},
      {{{"vat_rate", "nan"}}, "vat_rate", 21.0},
      {{{"vat_rate", NAN}}, "vat_rate", 21.0},
      {{{"cost_price", 0}}, "cost_price", 0.0},
      {{{"cost_price", "  "}}, "cost_price", nullptr},
      {{{"category", std::string(70, 'c')}}, "category", std::string(60, 'c')},
      {{{"category", " Bebidas "}}, "category", "Bebidas"},
      {{{"unit", std::string(25, 'u')}}, "unit", std::string(20, 'u')},
      {{{"active", false}}, "active", 0},
      {{{"active", ""}}, "active", 0},
      {{{"active", "no"}}, "active", 1},
      {{{"stock_quantity", "1,5"}}, "stock_quantity", 1.5},
      {{{"stock_quantity", "2"}}, "stock_quantity", 2},
      {{{"stock_quantity", "mucho"}}, "stock_quantity", 0},
      {{{"allergens", {"milk", "gluten", "milk", "plutonium"}}, {"traces", "milk,nuts"}},
       "allergens",
       "gluten,milk"},
      {{{"allergens", "milk"}, {"traces", "milk,nuts"}}, "traces", "nuts"},
      {{{"notes", "  nota  "}}, "notes", "nota"},
  };
  for (const auto& c : cases) {
    json payload = {{"code", "P"}, {"name", "Producto"}};
    // The case's keys are laid over a minimal valid product, so code and name are always there and
    // the key under test is what varies.
    payload.update(c.payload);
    const json saved = save(payload);
    ASSERT_EQ(saved["ok"], true) << payload << saved;
    EXPECT_EQ(product("P")[c.key], c.stored) << payload;
    // Each case must start without P, because a save over an existing row keeps some of its old
    // values and would hide the default being tested.
    ASSERT_EQ(call("delete_product", {"P"})["ok"], true);
  }
}

// Fields missing from an update fall in two groups. Price, VAT rate and notes go back to their
// defaults, while cost, category, unit, active and allergens keep what was stored. A caller that
// wants to keep the price has to send it.
TEST_F(Products, AnUpdateKeepsWhatItDoesNotSendAndLedgersTheStock) {
  const json first = save({{"code", "A"},
                           {"name", "Uno"},
                           {"price", 10},
                           {"vat_rate", 10},
                           {"notes", "n"},
                           {"stock_enabled", 1},
                           {"stock_quantity", 5},
                           {"cost_price", 4},
                           {"category", "Cat"},
                           {"unit", "kg"},
                           {"active", 0},
                           {"allergens", "milk"}});
  ASSERT_EQ(first["ok"], true) << first;
  // The same id shows that the second save updated the row of code A and did not add another.
  EXPECT_EQ(save({{"code", "A"}, {"name", "Uno"}, {"stock_quantity", "3,5"}})["id"], first["id"]);
  const json stored = product("A");
  EXPECT_EQ(stored["price"], 0.0);
  EXPECT_EQ(stored["vat_rate"], 21.0);
  EXPECT_EQ(stored["notes"], "");
  EXPECT_EQ(stored["cost_price"], 4.0);
  EXPECT_EQ(stored["category"], "Cat");
  EXPECT_EQ(stored["unit"], "kg");
  EXPECT_EQ(stored["active"], 0);
  EXPECT_EQ(stored["allergens"], "milk");
  // The ledger holds differences and the balance after each: the first save gives +5, and going
  // from 5 to 3.5 gives -1.5.
  EXPECT_EQ(
      sqlite3("SELECT quantity_change, reason, balance_after FROM stock_movements ORDER BY id"),
      "5|manual:edit|5\n-1.5|manual:edit|3.5\n");
  // Saving the same quantity again makes a difference of zero, and no movement is written for it.
  save({{"code", "A"}, {"name", "Uno"}, {"stock_quantity", 3.5}});
  EXPECT_EQ(sqlite3("SELECT count(*) FROM stock_movements"), "2\n");
}

TEST_F(Products, BulkChangesCheckTheirSelectionAndChange) {
  save({{"code", "A"}, {"name", "alfa"}, {"price", 10}});
  save({{"code", "B"}, {"name", "Beta"}, {"price", "2.675"}});
  // Six entries give two rows: " A " is trimmed and counts as the A already there, the empty text
  // and null are skipped, and Z matches no product. The final true asks for a preview.
  const json applied = bulk({"A", " A ", "", nullptr, "B", "Z"}, {{"price_pct", "10"}}, true);
  ASSERT_EQ(applied["ok"], true) << applied;
  EXPECT_EQ(applied["preview"], true);
  ASSERT_EQ(applied["rows"].size(), 2u);
  EXPECT_EQ(applied["rows"][0]["code"], "A");
  EXPECT_EQ(applied["rows"][0]["new_price"], 11.0);
  // The preview showed 11, but the stored price is still 10.
  EXPECT_EQ(product("A")["price"], 10.0);
  const json done = bulk({"A", "B"}, {{"price_pct", "10"}});
  EXPECT_EQ(done["rows"], applied["rows"]);
  // The test does not spell out how 2.675 plus 10 percent is rounded; it demands that the stored
  // price is the one the preview announced.
  EXPECT_EQ(product("B")["price"], applied["rows"][1]["new_price"]);

  // The limit lies at 5000 codes: 5001 are refused, and with one removed the call goes through.
  // None of these codes exists, so the accepted call has no rows to show.
  json many = json::array();
  for (int i = 0; i < 5001; ++i) many.push_back("C" + std::to_string(i));
  EXPECT_EQ(reason(bulk(many, {{"active", 1}})), "too_many");
  many.erase(many.size() - 1);
  EXPECT_EQ(bulk(many, {{"active", 1}})["rows"], json::array());

  // A change must name a single thing, so a percentage together with active is refused. The
  // percentage must be a finite number above -100, at most 1000 and not 0; true does not pass as
  // 1. Codes such as 0 and false count as blank, which leaves an empty selection.
  const struct {
    json codes;
    json change;
    const char* reason;
  } refusals[] = {
      {json::array(), {{"price_pct", 5}}, "no_products"},
      {{"", "  ", nullptr, 0, false}, {{"price_pct", 5}}, "no_products"},
      {{"A"}, nullptr, "change_invalid"},
      {{"A"}, {{"price_pct", 5}, {"active", 1}}, "change_invalid"},
      {{"A"}, {{"price_pct", 0}}, "pct_invalid"},
      {{"A"}, {{"price_pct", -100}}, "pct_invalid"},
      {{"A"}, {{"price_pct", 1000.5}}, "pct_invalid"},
      {{"A"}, {{"price_pct", "mitad"}}, "pct_invalid"},
      {{"A"}, {{"price_pct", true}}, "pct_invalid"},
      {{"A"}, {{"price_pct", "nan"}}, "pct_invalid"},
      {{"A"}, {{"price_pct", INFINITY}}, "pct_invalid"},
      {{"A"}, {{"category", std::string(61, 'x')}}, "category_too_long"},
  };
  const std::string before = rows_of({"products"});
  for (const auto& c : refusals) {
    EXPECT_EQ(reason(bulk(c.codes, c.change)), c.reason) << c.codes << c.change;
  }
  EXPECT_EQ(rows_of({"products"}), before);
  // Accepted values at or near the edges of the range, plus a decimal comma; they run as previews
  // so that A keeps its price.
  for (const json& pct : {json(-99.9), json(1000), json("12,5")}) {
    EXPECT_EQ(bulk({"A"}, {{"price_pct", pct}}, true)["ok"], true) << pct;
  }
  // Here 60 letters fit and 61 are refused, whereas a single save cuts the text to 60.
  const json category = bulk({"A"}, {{"category", std::string(60, 'x')}});
  EXPECT_EQ(category["rows"][0]["new_category"], std::string(60, 'x'));
}

TEST_F(Products, ListsCategoriesAndDelete) {
  save({{"code", "A"}, {"name", "b"}, {"category", "bebidas"}});
  save({{"code", "B"}, {"name", "A"}, {"category", " Alimentos "}});
  sql("INSERT INTO price_lists (name) VALUES ('Tiendas')");
  // List id 1 is the id of the list inserted just above, the first one in this store.
  sql("INSERT INTO price_list_items (list_id, product_code, price) VALUES (1, 'A', 5)");
  const json all = call("get_all_products");
  ASSERT_EQ(all["rows"].size(), 2u);
  // Rows come by name and not by code: B is called "A" and goes before A, which is called "b".
  EXPECT_EQ(all["rows"][0]["code"], "B");
  EXPECT_EQ(call("get_product_categories"),
            (json{{"ok", true}, {"rows", {"Alimentos", "bebidas"}}}));
  EXPECT_EQ(call("get_price_list", {"1"})["list"]["items"], (json{{"A", 5.0}}));
  EXPECT_EQ(reason(call("delete_product", {" "})), "code_required");
  EXPECT_EQ(reason(call("delete_product", {"Z"})), "not_found");
  EXPECT_EQ(call("delete_product", {"A"}), (json{{"ok", true}}));
  // Deleting the product also took its price out of the list; the list itself stays and is now
  // empty. The id works as the number 1 here and as the text "1" above.
  EXPECT_EQ(call("get_price_list", {1})["list"]["items"], json::object());
  EXPECT_EQ(reason(call("get_price_list", {2})), "not_found");
  EXPECT_EQ(call("get_price_list", {"siete"})["ok"], false);

  // An employee may save products but not delete them.
  open(user("emp", "employee", "pw-1234"));
  EXPECT_EQ(reason(call("delete_product", {"B"})), "forbidden");
  EXPECT_EQ(call("save_product", {{{"code", "C"}, {"name", "C"}}})["ok"], true);
}

// The catalogue export writes only inside the reports folder.
TEST_F(Products, TheCsvExportWritesInsideTheReportsFolder) {
  save({{"code", "A"}, {"name", "Uno"}, {"price", 10}});
  const std::filesystem::path reports = config::get_data_subdir("reports");
  const std::string inside = (reports / "catalogo.csv").string();
  EXPECT_EQ(call("export_products_csv", {inside}), (json{{"ok", true}, {"path", inside}}));
  // A value that was not given leaves an empty field, and a disabled stock flag is written as
  // empty too, while active is written as yes. Lines end in CRLF.
  EXPECT_EQ(qv::testing::read_file(inside),
            "code,name,price,vat_rate,vat_included,stock_enabled,stock_quantity,"
            "low_stock_threshold,notes,cost_price,category,unit,active\r\n"
            "A,Uno,10,21,,,,,,,,,yes\r\n");
  // Three ways to miss the folder: a path elsewhere, one that starts inside and climbs out through
  // "..", and the folder itself, which is no file in it.
  for (const std::filesystem::path& outside :
       {root() / "catalogo.csv", reports / ".." / "catalogo.csv", reports}) {
    EXPECT_EQ(reason(call("export_products_csv", {outside.string()})), "not_allowed") << outside;
  }
  EXPECT_FALSE(std::filesystem::exists(root() / "catalogo.csv"));
  // No dest_path and no window: the save dialog cannot open, as if cancelled.
  EXPECT_EQ(call("export_products_csv"), (json{{"ok", false}, {"cancelled", true}}));
  // This path does lie inside the reports folder, so it is not answered with not_allowed; the
  // write then fails because the subfolder is missing, and an error text comes back.
  const std::string in_missing_folder = (reports / "no" / "catalogo.csv").string();
  const json failed = call("export_products_csv", {in_missing_folder});
  EXPECT_EQ(failed["ok"], false);
  EXPECT_FALSE(failed.value("error", "").empty()) << failed;
}

}  // namespace
}  // namespace qv::api
