// The accounting record of one invoice row: grouping, one rounding per group, the leftover
// rule, the withholding split, kinds; and the account and rate texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/accounting/accounting_export_service.h"

namespace qv::services::accounting {
namespace {

json row(const json& items, double subtotal, double vat, const json& extra = json::object()) {
  json data = {{"items", items}};
  for (const auto& [k, v] : extra.items()) data[k] = v;
  return {{"id", 1},
          {"full_invoice_number", "A-1"},
          {"invoice_type", "F1"},
          {"subtotal", subtotal},
          {"total_vat", vat},
          {"data", data}};
}

std::vector<std::string> texts(const AccountingRecord& rec, utils::Decimal RateRow::*field) {
  std::vector<std::string> out;
  for (const RateRow& r : rec.rates) out.push_back((r.*field).to_plain());
  return out;
}

TEST(AccountingRecordTest, RowsRoundOnceAndTakeTheLeftover) {
  struct Case {
    const char* name;
    json inv;
    std::vector<std::string> base, vat;
    std::vector<std::string> warnings;
  };
  const json one21 = json::array({{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}});
  const std::vector<Case> cases = {
      {"thirds",
       row(json::array({{{"quantity", 0.333}, {"unit_price", 1}, {"vat_rate", 21}},
                        {{"quantity", 0.333}, {"unit_price", 1}, {"vat_rate", 21.0}}}),
           0.67, 0.14),
       {"0.67"},
       {"0.14"},
       {}},
      {"leftover in", row(one21, 100, 21.01), {"100.00"}, {"21.01"}, {}},
      {"leftover out", row(one21, 100, 21.03), {"100.00"}, {"21.00"}, {"total_mismatch:0.03"}},
      {"two rates, -0.01 to the 21 row",
       row(json::array({{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 10}},
                        {{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}}),
           200, 30.99),
       {"100.00", "100.00"},
       {"20.99", "10.00"},
       {}},
      {"refund",
       row(json::array({{{"quantity", -1}, {"unit_price", 50}, {"vat_rate", 21}},
                        {{"quantity", -1},
                         {"unit_price", 100},
                         {"vat_rate", 21},
                         {"operation_type", "S1"}}}),
           -150, -31.51),
       {"-150.00"},
       {"-31.51"},
       {}},
      {"refund of two rates, -0.01 to the -100 row",
       row(json::array({{{"quantity", -1}, {"unit_price", 50}, {"vat_rate", 10}},
                        {{"quantity", -1}, {"unit_price", 100}, {"vat_rate", 21}}}),
           -150, -26.01),
       {"-100.00", "-50.00"},
       {"-21.01", "-5.00"},
       {}},
      {"E1 at rate 0 and order",
       row(json::array(
               {{{"quantity", 1}, {"unit_price", 10}, {"vat_rate", 21}, {"operation_type", "S2"}},
                {{"quantity", 1}, {"unit_price", 10}, {"vat_rate", 21}, {"operation_type", "E1"}},
                {{"quantity", 1}, {"unit_price", 10}, {"vat_rate", 21}}}),
           30, 2.1),
       {"10.00", "10.00", "10.00"},
       {"2.10", "0.00", "0.00"},
       {}},
      {"discounts",
       row(json::array({{{"quantity", 1}, {"unit_price", 80}, {"discount", "12,5 %"}},
                        {{"quantity", 1}, {"unit_price", 5}, {"discount", 150}}}),
           70, 0),
       {"70.00"},
       {"0.00"},
       {}},
      {"bad line",
       row(json::array({{{"quantity", "abc"}, {"unit_price", 5}, {"vat_rate", 21}},
                        {{"quantity", 1}, {"unit_price", 5}, {"vat_rate", 21}}}),
           10, 2.1),
       {"5.00"},
       {"1.05"},
       {"bad_line", "total_mismatch:6.05"}},
      {"no items", row(json::array(), 2.675, 0), {}, {}, {"total_mismatch:2.68"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccountingRecord rec = build_record(c.inv);
    EXPECT_EQ(texts(rec, &RateRow::base), c.base);
    EXPECT_EQ(texts(rec, &RateRow::vat), c.vat);
    EXPECT_EQ(rec.warnings, c.warnings);
  }
  const AccountingRecord ordered = build_record(cases[6].inv);
  std::vector<std::string> ops;
  for (const RateRow& r : ordered.rates) ops.push_back(r.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"S1", "E1", "S2"}));
}

TEST(AccountingRecordTest, WithholdingKindsAndTexts) {
  const json three = json::array({{{"quantity", 1}, {"unit_price", 1}, {"vat_rate", 21}},
                                  {{"quantity", 1}, {"unit_price", 1}, {"vat_rate", 10}},
                                  {{"quantity", 1}, {"unit_price", 1}, {"vat_rate", 4}}});
  AccountingRecord rec = build_record(row(three, 3, 0.35, {{"irpf_amount", 10}}));
  EXPECT_EQ(texts(rec, &RateRow::irpf), (std::vector<std::string>{"3.34", "3.33", "3.33"}));
  EXPECT_EQ(rec.payable.to_plain(), "-6.65");
  rec = build_record(row(json::array({{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}},
                                      {{"quantity", 1}, {"unit_price", 50}, {"vat_rate", 10}}}),
                         150, 26, {{"irpf_rate", 15}}));
  EXPECT_EQ(rec.irpf.to_plain(), "22.50");
  EXPECT_EQ(texts(rec, &RateRow::irpf), (std::vector<std::string>{"15.00", "7.50"}));
  rec = build_record(row(json::array({{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}},
                                      {{"quantity", -1}, {"unit_price", 100}, {"vat_rate", 10}}}),
                         0, 11, {{"irpf_amount", 5}}));
  EXPECT_EQ(rec.irpf.to_plain(), "5.00");
  EXPECT_EQ(texts(rec, &RateRow::irpf), (std::vector<std::string>{"0.00", "0.00"}));
  json f3 = row(json::array(), 0, 0, {{"original_invoice_number", "7"}});
  f3["invoice_type"] = "f3";
  rec = build_record(f3);
  EXPECT_EQ(rec.kind, "substitute");
  EXPECT_FALSE(rec.counted);
  json r1 = row(json::array(), 0, 0,
                {{"original_invoice_series", "A"}, {"original_invoice_number", "7"}});
  r1["invoice_type"] = "R1";
  EXPECT_EQ(build_record(r1).rectified, "A-7");
  r1["data"].erase("original_invoice_series");
  EXPECT_EQ(build_record(r1).rectified, "7");

  EXPECT_EQ(money(json("2.675")).to_plain(), "2.68");
  EXPECT_EQ(money(json(-0.005)).to_plain(), "-0.01");
  EXPECT_EQ(money(json(2.675)).to_plain(), "2.68");
  EXPECT_THROW(money(json("abc")), std::invalid_argument);
  EXPECT_EQ(rate_key(json(21.0)), "21");
  EXPECT_EQ(rate_key(json("21.50")), "21.5");
  EXPECT_EQ(rate_key(json(nullptr)), "0");
  EXPECT_EQ(rate_key(json(10)), "10");
  EXPECT_EQ(pad_account("4300001", 10), "4300000001");
  EXPECT_EQ(pad_account(" 4301 ", 10), "4300000001");
  EXPECT_EQ(pad_account("43000000012", 10), "4300000001");
  EXPECT_EQ(pad_account("430", 0), "430");
}

}  // namespace
}  // namespace qv::services::accounting
