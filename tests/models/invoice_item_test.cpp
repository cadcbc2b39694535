/*
 * Checks a single invoice line: its amounts, its limits, and its way from loose input to a
 * dictionary and back. Numbers typed by people go through parse_discount, parse_quantity and
 * stock_qty, which return a default for unreadable input instead of throwing. InvoiceItem works
 * out its amounts unrounded from its fields, and to_dict rounds them as it writes. The integer or
 * float kind of a quantity is kept throughout, because it decides whether the dictionary shows 2
 * or 2.0.
 */
#include "models/invoice_item.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "utils/json_text.h"

namespace qv::models {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Comparing the written text also catches a changed key order and an integer written as a float,
// such as 3 against 3.0.
std::string text(const json& value) { return utils::dump_json(value); }

TEST(InvoiceItemTest, AmountsKeepTheirGroupingAndTheDictionaryRoundsOnlyItsOwnKeys) {
  InvoiceItem line({.description = "Servicio",
                    .quantity = 3,
                    .unit_price = 10.0,
                    .vat_rate = 21.0,
                    .discount = parse_discount("10 %")});
  EXPECT_EQ(line.discount, 10.0);
  EXPECT_EQ(line.gross_amount(), 30.0);
  EXPECT_EQ(line.discount_amount(), 3.0);
  EXPECT_EQ(line.sum_no_vat(), 27.0);
  EXPECT_DOUBLE_EQ(line.vat_amount(), 5.67);
  // A line without a surcharge or product code leaves those keys out; the next dictionary shows
  // where they go when they are present.
  EXPECT_EQ(text(line.to_dict()),
            R"({"description": "Servicio", "quantity": 3, "unit_price": 10.0, "vat_rate": 21.0, )"
            R"("regime_code": "01", "operation_type": "S1", "discount": 10.0, "sum_no_vat": 27.0, )"
            R"("vat_amount": 5.67, "total_with_vat": 32.67})");

  InvoiceItem with_surcharge({.description = "Caja",
                              .quantity = 1,
                              .unit_price = 100.0,
                              .recargo_rate = 5.2,
                              .product_code = "  P-1 "});
  json dict = with_surcharge.to_dict();
  EXPECT_EQ(text(dict),
            R"({"description": "Caja", "quantity": 1, "unit_price": 100.0, "vat_rate": 21.0, )"
            R"("regime_code": "01", "operation_type": "S1", "discount": 0.0, "recargo_rate": 5.2, )"
            R"("recargo_amount": 5.2, "product_code": "P-1", "sum_no_vat": 100.0, )"
            R"("vat_amount": 21.0, "total_with_vat": 121.0})");
  EXPECT_EQ(dict["recargo_rate"], 5.2);
  EXPECT_EQ(dict["recargo_amount"], 5.2);
  EXPECT_EQ(dict["product_code"], "P-1");
  EXPECT_EQ(dict["total_with_vat"], 121.0);  // the surcharge is not part of it

  // total_with_vat is the unrounded sum rounded once: 0.125 + 0.02625 = 0.15125 -> 0.15.
  InvoiceItem small({.description = "x", .quantity = 1, .unit_price = 0.125, .vat_rate = 21.0});
  // 0.125 has an exact binary form, so it is a true tie and goes to the even cent, 0.12. Under the
  // invoice's rounded_parts rule the same amount gives 0.13.
  EXPECT_EQ(small.to_dict()["sum_no_vat"], 0.12);
  EXPECT_EQ(small.to_dict()["vat_amount"], 0.03);
  EXPECT_EQ(small.to_dict()["total_with_vat"], 0.15);
}

// The discount is held between 0 and 100 at construction, so a line's net cannot change sign
// through its discount. Quantities are not held this way, and a negative one gives a negative
// line.
TEST(InvoiceItemTest, ConstructionHoldsTheDiscountInRangeAndNegativeLinesStayNegative) {
  EXPECT_EQ(InvoiceItem({.quantity = 1, .unit_price = 5.0, .discount = 150}).discount, 100.0);
  EXPECT_EQ(InvoiceItem({.quantity = 1, .unit_price = 5.0, .discount = 150}).sum_no_vat(), 0.0);
  EXPECT_EQ(InvoiceItem({.quantity = 1, .unit_price = 5.0, .discount = -5}).discount, 0.0);
  // An infinite discount, given or read from a stored line, is 100 % in the line's amounts.
  for (const InvoiceItem& whole_line :
       {InvoiceItem({.quantity = 2, .unit_price = 5.0, .discount = INF}),
        InvoiceItem::from_dict({{"quantity", 2}, {"unit_price", 5.0}, {"discount", "inf"}})}) {
    EXPECT_EQ(whole_line.discount, 100.0);
    EXPECT_EQ(whole_line.sum_no_vat(), 0.0);
    EXPECT_EQ(whole_line.total_with_vat(), 0.0);
  }
  InvoiceItem back({.quantity = -2, .unit_price = 5.0});
  EXPECT_EQ(back.sum_no_vat(), -10.0);
  EXPECT_DOUBLE_EQ(back.vat_amount(), -2.1);
}

// One input goes through all three parsers, because they differ in what they accept: a percent
// sign, an infinite value and extra decimals are treated differently.
struct ParserCase {
  json value;
  double discount;
  Number quantity;  // parse_quantity with the default 1
  Number stock;     // stock_qty with the default 0
};

TEST(InvoiceItemTest, ParsersReadTypedNumbersTolerantly) {
  // Some rows traced: "10 %" is a discount of 10, but not a quantity, so the defaults 1 and 0
  // appear. "1.234,5" mixes both separators and is unreadable to all three. "1.23456" stays whole
  // as a quantity and becomes 1.235 in stock, which keeps three decimals, and "1.0004" therefore
  // becomes the integer 1 there.
  const std::vector<ParserCase> cases = {
      {"10", 10.0, 10, 10},
      {"12,5", 12.5, 12.5, 12.5},
      {"10 %", 10.0, 1, 0},
      {7, 7.0, 7, 7},
      {"150", 100.0, 150, 150},
      {"-5", 0.0, -5, -5},
      {"abc", 0.0, 1, 0},
      {true, 0.0, 1, 0},
      {"1.234,5", 0.0, 1, 0},
      {"2.0", 2.0, 2, 2},
      {" 2 ", 2.0, 2, 2},
      {"1e3", 100.0, 1000, 1000},
      {"0,5", 0.5, 0.5, 0.5},
      {"1.23456", 1.23456, 1.23456, 1.235},
      {"1.0004", 1.0004, 1.0004, 1},
      {"-0,0004", 0.0, -0.0004, 0},
      {0.1 + 0.2, 0.30000000000000004, 0.30000000000000004, 0.3},
      {"", 0.0, 1, 0},
      {nullptr, 0.0, 1, 0},
      // As float() reads them: an infinite discount is the whole line, an infinite quantity
      // stays (a stock quantity must be finite), NaN is unreadable.
      {"inf", 100.0, INF, 0},
      {json(INF), 100.0, INF, 0},
      {"1e400", 100.0, INF, 0},
      {"-infinity", 0.0, -INF, 0},
      {"nan", 0.0, 1, 0},
      {"-nan", 0.0, 1, 0},
      {json(std::copysign(NAN, -1.0)), 0.0, 1, 0},
      {"inf %", 100.0, 1, 0},
      // A whole quantity beyond 64 bits stays a float of the same value.
      {"1e308", 100.0, 1e308, 1e308},
      {"\u0661\u0662,\u0665", 12.5, 12.5, 12.5},
      // The discount's text is str.strip()ped, which takes U+001C; float() alone does not.
      {"\x1c"
       "5",
       5.0, 1, 0},
  };
  for (const ParserCase& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(parse_discount(c.value), c.discount);
    Number quantity = parse_quantity(c.value);
    EXPECT_EQ(quantity, c.quantity);
    // The kind is checked apart from the value, since a whole quantity such as "2.0" has to become
    // the integer 2.
    EXPECT_EQ(quantity.is_integer(), c.quantity.is_integer());
    Number stock = stock_qty(c.value);
    EXPECT_EQ(stock, c.stock);
    EXPECT_EQ(stock.is_integer(), c.stock.is_integer());
  }
}

TEST(InvoiceItemTest, UnreadableQuantitiesGiveTheDefaultExactlyAsPassed) {
  for (const json& value : {json("abc"), json("nan"), json(nullptr), json("inf")}) {
    SCOPED_TRACE(value.dump());
    // 1.23456 as a fallback shows that the three-decimal rounding of stock_qty is not applied to
    // the default, and 0.0 and 7 show that its kind is kept.
    for (Number fallback : {Number(0.0), Number(1.23456), Number(7)}) {
      // An infinite quantity is readable and is returned as it is, so "inf" reaches the default
      // through stock_qty alone.
      if (value != "inf") {
        Number quantity = parse_quantity(value, fallback);
        EXPECT_EQ(quantity.is_integer(), fallback.is_integer());
        EXPECT_EQ(quantity.as_double(), fallback.as_double());
      }
      Number stock = stock_qty(value, fallback);
      EXPECT_EQ(stock.is_integer(), fallback.is_integer());
      EXPECT_EQ(stock.as_double(), fallback.as_double());
    }
  }
}

TEST(InvoiceItemTest, FromDictReadsEachKeyTolerantly) {
  InvoiceItem line = InvoiceItem::from_dict(
      {{"description", "Tornillos"}, {"quantity", "2,5"}, {"unit_price", "12,5"}});
  EXPECT_EQ(line.quantity, Number(2.5));
  EXPECT_EQ(line.unit_price, 0.0);  // no decimal comma in a price
  EXPECT_EQ(line.vat_rate, 21.0);

  InvoiceItem whole = InvoiceItem::from_dict({{"quantity", "2.0"}, {"unit_price", 3}});
  EXPECT_TRUE(whole.quantity.is_integer());
  EXPECT_EQ(whole.to_dict()["quantity"].dump(), "2");
  EXPECT_EQ(whole.unit_price, 3.0);

  // Null and an infinite rate take the default of 21, while 0 is a real rate and has to survive,
  // or an exempt line would gain VAT on loading.
  EXPECT_EQ(InvoiceItem::from_dict({{"vat_rate", nullptr}}).vat_rate, 21.0);
  EXPECT_EQ(InvoiceItem::from_dict({{"vat_rate", 0}}).vat_rate, 0.0);
  EXPECT_EQ(InvoiceItem::from_dict({{"vat_rate", "inf"}}).vat_rate, 21.0);
  EXPECT_EQ(InvoiceItem::from_dict({{"recargo_rate", false}}).recargo_rate, 0.0);
  // The number 0 counts as no code, but other numbers become text.
  EXPECT_EQ(InvoiceItem::from_dict({{"product_code", 0}}).product_code, "");
  EXPECT_EQ(InvoiceItem::from_dict({{"product_code", 123}}).product_code, "123");
  EXPECT_EQ(InvoiceItem::from_dict({{"product_code", " A1 "}}).product_code, "A1");
  EXPECT_EQ(InvoiceItem::from_dict(json::object()).quantity, Number(1));
  // Single bad values are tolerated, but something that is not a dictionary is refused.
  EXPECT_THROW(InvoiceItem::from_dict(json::array()), std::invalid_argument);

  // A reloaded line keeps every decimal of its quantity and gives back the same dictionary.
  InvoiceItem precise({.description = "Peso",
                       .quantity = 0.333333333333,
                       .unit_price = 9.99,
                       .discount = 2.5,
                       .recargo_rate = 1.4});
  InvoiceItem reloaded = InvoiceItem::from_dict(precise.to_dict());
  EXPECT_EQ(reloaded, precise);
  EXPECT_EQ(text(reloaded.to_dict()), text(precise.to_dict()));
}

}  // namespace
}  // namespace qv::models
