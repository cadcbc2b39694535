/*
 * Checks how a Spending is read from a loosely typed dictionary, how its missing amounts are
 * derived and how it is written back. Rows of the tax breakdown come first as a source, then the
 * rates, while amounts given in the dictionary are kept. Reading also normalizes codes, currencies
 * and dates, each field by its own rule. The written dictionary holds the derived amounts as well,
 * so reading it again must give the same text.
 */
#include "models/spending.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "utils/json_text.h"

namespace qv::models {
namespace {

// Text keeps 0 and 0.0 apart, which a json comparison treats as equal. Several checks below depend
// on that difference.
std::string text(const json& value) { return utils::dump_json(value); }

TEST(SpendingTest, DefaultSpendingAndItsDictionary) {
  Spending spending = Spending::from_dict(nullptr);
  EXPECT_EQ(spending.to_dict(), Spending().to_dict());
  json dict = spending.to_dict();
  // The surcharge is the integer 0 in the text below while the other zero amounts are 0.0, since
  // no breakdown row has contributed a floating-point value.
  EXPECT_EQ(dict.size(), 41u);
  EXPECT_EQ(text(dict),
            R"({"id": null, "supplier_nif": "", "supplier_name": "", "invoice_number": "", )"
            R"("issue_date": "", "due_date": "", "concept": "", "category": "", "base": 0.0, )"
            R"("vat_rate": 21.0, "vat_amount": 0.0, "irpf_rate": 0.0, "irpf_amount": 0.0, )"
            R"("total": 0.0, "vat_deductible_pct": 100.0, "deductible_vat_amount": 0.0, )"
            R"("currency": "EUR", "status": "pending", "source": "manual", )"
            R"("source_format": "", "source_path": "", "raw_xml": "", "notes": "", )"
            R"("doc_type": "invoice", "corrected_number": "", "tax_breakdown": [], )"
            R"("lines": [], "surcharge_amount": 0, "vat_regime": "domestic", )"
            R"("self_assessed_vat": 0.0, "self_assessed_deductible": 0.0, )"
            R"("original_currency": "", "original_total": null, "fx_rate": null, )"
            R"("fx_source": "", "fx_date": "", "payment_iban": "", "order_reference": "", )"
            R"("attachment_path": "", "created_at": null, "updated_at": null})");
}

// vat_amount and surcharge are expected as JSON text because their number type depends on where
// the value came from: "0" and "0.0" are different results here.
struct AmountCase {
  std::string name;
  json data;
  double base;
  std::string vat_amount;  // JSON text
  double irpf_amount;
  double total;
  double deductible;
  std::string surcharge;  // JSON text
};

TEST(SpendingTest, DerivedAmounts) {
  // The "RE" row is a surcharge on the same base. Its base must not be added again, so the base is
  // 100 and not 200, and the total is 100 + 21 + 5.2 = 126.2.
  const std::string breakdown_text =
      R"([{"base": 100, "amount": 21, "rate": 21}, {"scheme": "RE", "base": 100, "amount": 5.2}])";
  // From the rates, a base of 100 gives VAT 21 and withholding 15, so the total is 100 + 21 - 15 =
  // 106. The deductible share is held between 0 and 100, hence 21 for 150 % and 0 for -5 %. With a
  // breakdown the VAT is the sum of its rows even if another base is given: 90 + 21 + 5.2 = 116.2.
  // An unreadable vat_rate becomes the default 21, so 1234.56 gives 259.26.
  const std::vector<AmountCase> cases = {
      {"from the rates",
       {{"base", 100}, {"vat_rate", 21}, {"irpf_rate", 15}},
       100.0,
       "21.0",
       15.0,
       106.0,
       21.0,
       "0"},
      {"half deductible",
       {{"base", 100}, {"vat_deductible_pct", 50}},
       100.0,
       "21.0",
       0.0,
       121.0,
       10.5,
       "0"},
      {"share above 100",
       {{"base", 100}, {"vat_deductible_pct", 150}},
       100.0,
       "21.0",
       0.0,
       121.0,
       21.0,
       "0"},
      {"share below 0",
       {{"base", 100}, {"vat_deductible_pct", -5}},
       100.0,
       "21.0",
       0.0,
       121.0,
       0.0,
       "0"},
      {"breakdown as JSON text",
       {{"tax_breakdown", breakdown_text}},
       100.0,
       "21.0",
       0.0,
       126.2,
       21.0,
       "5.2"},
      {"a given base stays",
       {{"base", 90}, {"tax_breakdown", json::parse(breakdown_text)}},
       90.0,
       "21.0",
       0.0,
       116.2,
       21.0,
       "5.2"},
      {"rows without VAT give an integer zero",
       {{"base", 100}, {"tax_breakdown", R"([{"scheme": "RE", "amount": 1.4}])"}},
       100.0,
       "0",
       0.0,
       101.4,
       0.0,
       "1.4"},
      {"a given zero VAT is kept",
       {{"base", 100}, {"vat_amount", ""}},
       100.0,
       "0.0",
       0.0,
       100.0,
       0.0,
       "0"},
      {"a given total is kept",
       {{"base", 100}, {"total", "1,5"}},
       100.0,
       "21.0",
       0.0,
       1.5,
       21.0,
       "0"},
      {"decimal comma",
       {{"base", "1234,56"}, {"vat_rate", "x"}},
       1234.56,
       "259.26",
       0.0,
       1493.82,
       259.26,
       "0"},
      {"thousands separator", {{"base", "1.234,56"}}, 0.0, "0.0", 0.0, 0.0, 0.0, "0"},
      {"non-finite is malformed",
       {{"base", "inf"}, {"vat_amount", "nan"}, {"total", "-inf"}},
       0.0,
       "0.0",
       0.0,
       0.0,
       0.0,
       "0"},
  };
  for (const AmountCase& c : cases) {
    SCOPED_TRACE(c.name);
    Spending spending = Spending::from_dict(c.data);
    EXPECT_EQ(spending.base, c.base);
    // The amount is optional in the type but must be filled after reading. Stopping here keeps the
    // remaining checks from running on a spending whose VAT was not settled.
    ASSERT_TRUE(spending.vat_amount);
    EXPECT_EQ(text(spending.to_dict()["vat_amount"]), c.vat_amount);
    EXPECT_EQ(spending.irpf_amount, c.irpf_amount);
    EXPECT_EQ(spending.total, c.total);
    EXPECT_EQ(spending.deductible_vat_amount(), c.deductible);
    EXPECT_EQ(text(spending.to_dict()["surcharge_amount"]), c.surcharge);
  }
}

TEST(SpendingTest, BreakdownRowsAndLines) {
  // The breakdown mixes objects with a number and a text. Items that are not objects are dropped
  // one by one without losing their neighbours, and the same goes for the lines.
  Spending spending = Spending::from_dict(
      {{"tax_breakdown", R"([{"base": 10}, 5, "text", {"category": "ae", "scheme": "vat", )"
                         R"("base": 2.675, "rate": 21, "amount": 0.56, "x": 1}])"},
       {"lines", R"([{"description": "a"}, 7])"}});
  ASSERT_EQ(spending.tax_breakdown.size(), 2u);
  EXPECT_EQ(text(spending.tax_breakdown[0].to_dict()),
            R"({"category": "S", "rate": 0.0, "base": 10.0, "amount": 0.0, "scheme": "VAT", )"
            R"("exemption_reason": ""})");
  // The category keeps its lower case while the scheme is raised to "VAT".
  EXPECT_EQ(spending.tax_breakdown[1].category, "ae");
  EXPECT_EQ(spending.tax_breakdown[1].scheme, "VAT");
  EXPECT_EQ(spending.tax_breakdown[1].base, 2.67);  // 2.675 is held below the half
  // The sum uses the rounded rows: 10.0 + 2.67 = 12.67.
  EXPECT_EQ(spending.base, 12.67);
  // Only the "ae" row counts here, although its code is in lower case; the "S" row with base 10
  // does not.
  EXPECT_EQ(spending.self_assessed_base(), 2.67);
  EXPECT_EQ(text(spending.lines), R"([{"description": "a"}])");

  // A breakdown that is not a list, directly or as text, gives no rows instead of an error, and so
  // do blank and malformed texts.
  for (const json& breakdown :
       {json("{\"base\": 1}"), json("not json"), json("   "), json(json::object()), json(7)}) {
    SCOPED_TRACE(breakdown.dump());
    EXPECT_TRUE(Spending::from_dict({{"tax_breakdown", breakdown}}).tax_breakdown.empty());
  }
  // Non-finite literals are no JSON numbers: such a breakdown is unreadable.
  EXPECT_TRUE(Spending::from_dict({{"tax_breakdown", R"([{"base": NaN}])"}}).tax_breakdown.empty());
}

TEST(SpendingTest, CodesAndRatesFromTheDictionary) {
  Spending spending = Spending::from_dict({{"doc_type", "Invoice"},
                                           {"vat_regime", "EU"},
                                           {"status", "Paid"},
                                           {"self_assessed_vat", 12},
                                           {"fx_rate", "1,0825"},
                                           {"original_total", "abc"},
                                           {"currency", "  usd "},
                                           {"original_currency", " usd"},
                                           {"payment_iban", "es91 2100\t0418"},
                                           {"fx_date", "2025-03-04T10:00:00"},
                                           {"issue_date", "2025-03-04T10:00:00"},
                                           {"invoice_number", 0},
                                           {"supplier_nif", 123},
                                           {"issuer_nif", "ignored"},
                                           {"surcharge_amount", 99}});
  EXPECT_EQ(spending.doc_type, "invoice");
  // An unknown regime falls back to "domestic", and under that regime the self-assessed VAT of 12
  // is set to zero.
  EXPECT_EQ(spending.vat_regime, "domestic");
  EXPECT_EQ(spending.status, "pending");
  EXPECT_EQ(spending.self_assessed_vat, 0.0);
  // Four decimals survive, so the rate is not rounded to cents as amounts are.
  EXPECT_EQ(spending.fx_rate, 1.0825);
  // An unreadable original total becomes 0.0, whereas an unreadable exchange rate is left empty
  // further down.
  EXPECT_EQ(spending.original_total, 0.0);
  // The two currency fields follow different rules: this one is trimmed and put in upper case,
  // while original_currency keeps its leading space.
  EXPECT_EQ(spending.currency, "USD");
  EXPECT_EQ(spending.original_currency, " USD");
  // Spaces are removed from the account number, but the tab stays.
  EXPECT_EQ(spending.payment_iban, "ES912100\t0418");
  // Only the exchange date is cut to its first ten characters; issue_date keeps the time.
  EXPECT_EQ(spending.fx_date, "2025-03-04");
  EXPECT_EQ(spending.issue_date, "2025-03-04T10:00:00");
  // A zero counts as no text and gives "", while 123 becomes "123".
  EXPECT_EQ(spending.invoice_number, "");
  EXPECT_EQ(spending.supplier_nif, "123");
  // The surcharge comes from the breakdown alone, so the given 99 has no effect.
  EXPECT_EQ(spending.to_dict()["surcharge_amount"], 0);

  EXPECT_EQ(Spending::from_dict({{"vat_regime", "reverse_charge"}, {"self_assessed_vat", 12}})
                .self_assessed_vat,
            12.0);
  EXPECT_FALSE(Spending::from_dict({{"fx_rate", 0}}).fx_rate);
  EXPECT_FALSE(Spending::from_dict({{"fx_rate", "x"}}).fx_rate);
  // A zero rate is a real value and is kept. Null means not given and yields the default of 21.
  EXPECT_EQ(Spending::from_dict({{"vat_rate", 0}}).vat_rate, 0.0);
  EXPECT_EQ(Spending::from_dict({{"vat_rate", nullptr}}).vat_rate, 21.0);
  // A blank currency ends up empty and does not turn into the default "EUR".
  EXPECT_EQ(Spending::from_dict({{"currency", "   "}}).currency, "");
  EXPECT_THROW(Spending::from_dict(json::array({1})), std::invalid_argument);
}

TEST(SpendingTest, DictionaryReadsBackToTheSameDictionary) {
  Spending spending = Spending::from_dict(
      {{"id", 5},
       {"supplier_name", "Proveedor"},
       {"base", 2.675},
       {"vat_rate", 10},
       {"irpf_rate", 7},
       {"vat_deductible_pct", 50},
       {"tax_breakdown", R"([{"category": "K", "base": 2.675, "amount": 0.27}])"},
       {"vat_regime", "intra_eu_goods"},
       {"self_assessed_vat", 0.56},
       {"created_at", "2025-03-04 10:00:00"}});
  json dict = spending.to_dict();
  EXPECT_EQ(dict["base"], 2.67);
  // The first dictionary already holds the derived amounts, so the second read takes them as
  // given. Any amount that was rounded or derived differently the second time would change the
  // text.
  EXPECT_EQ(text(Spending::from_dict(dict).to_dict()), text(dict));
}

}  // namespace
}  // namespace qv::models
