// The accounting record of one invoice row: grouping, one rounding per group, the billed
// total and its rounding, the withholding split, kinds; and the account and rate texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>

#include "services/accounting/accounting_export_service.h"

namespace qv::services::accounting {
namespace {

// Checks how build_record turns an invoice row into per-rate rows, totals, rounding and warnings,
// mostly through tables of cases. This builder takes the stored subtotal and VAT separately from
// the lines, so a case can make them disagree on purpose. The extra keys go into the row's data,
// next to the items, while keys such as total_amount or xml_content are set on the finished row.
// When a stored record XML is present its breakdown is expected to win over the lines. The last
// test covers amounts that are refused, alone and within a batch.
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

// The member pointer lets one helper read base, vat, irpf or re from the rows, in row order. The
// text keeps trailing zeros, so "100.00" also pins the scale of two decimals.
std::vector<std::string> texts(const AccountingRecord& rec, utils::Decimal RateRow::*field) {
  std::vector<std::string> out;
  for (const RateRow& r : rec.rates) out.push_back((r.*field).to_plain());
  return out;
}

TEST(AccountingRecordTest, RowsRoundOnceAndTheLeftoverIsRounding) {
  struct Case {
    const char* name;
    json inv;
    std::vector<std::string> base, vat;
    std::string rounding;
    std::vector<std::string> warnings;
  };
  const json one21 = json::array({{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}});
  // Rows give 100 + 21 - 15 = 106.00, so the stored 106.01 leaves one cent of rounding. The stored
  // total is compared after withholding.
  json billed = row(one21, 100, 21, {{"irpf_amount", 15}});
  billed["total_amount"] = 106.01;
  // Two lines of 0.333 give 0.666 and so 0.67; rounding them one by one would give 0.66. A gap of
  // 0.01 becomes rounding, while 0.03 only raises total_mismatch and leaves the rounding at 0.
  // Rows run from the highest rate down, whatever the line order. An E1 or S2 line carries no VAT
  // even when it states 21. A discount of "12,5 %" takes 80 to 70, and one of 150 stops at zero. A
  // line that does not read is left out with a warning, here leaving 12.10 - 6.05 = 6.05
  // unexplained.
  const std::vector<Case> cases = {
      {"thirds",
       row(json::array({{{"quantity", 0.333}, {"unit_price", 1}, {"vat_rate", 21}},
                        {{"quantity", 0.333}, {"unit_price", 1}, {"vat_rate", 21.0}}}),
           0.67, 0.14),
       {"0.67"},
       {"0.14"},
       "0",
       {}},
      // The billed cent is the invoice's rounding; the VAT stays as the row gives it.
      {"leftover", row(one21, 100, 21.01), {"100.00"}, {"21.00"}, "0.01", {"rounding:0.01"}},
      {"leftover too large",
       row(one21, 100, 21.03),
       {"100.00"},
       {"21.00"},
       "0",
       {"total_mismatch:0.03"}},
      {"two rates",
       row(json::array({{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 10}},
                        {{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}}),
           200, 30.99),
       {"100.00", "100.00"},
       {"21.00", "10.00"},
       "-0.01",
       {"rounding:-0.01"}},
      {"refund",
       row(json::array({{{"quantity", -1}, {"unit_price", 50}, {"vat_rate", 21}},
                        {{"quantity", -1},
                         {"unit_price", 100},
                         {"vat_rate", 21},
                         {"operation_type", "S1"}}}),
           -150, -31.51),
       {"-150.00"},
       {"-31.50"},
       "-0.01",
       {"rounding:-0.01"}},
      {"E1 at rate 0 and order",
       row(json::array(
               {{{"quantity", 1}, {"unit_price", 10}, {"vat_rate", 21}, {"operation_type", "S2"}},
                {{"quantity", 1}, {"unit_price", 10}, {"vat_rate", 21}, {"operation_type", "E1"}},
                {{"quantity", 1}, {"unit_price", 10}, {"vat_rate", 21}}}),
           30, 2.1),
       {"10.00", "10.00", "10.00"},
       {"2.10", "0.00", "0.00"},
       "0",
       {}},
      {"discounts",
       row(json::array(
               {{{"quantity", 1}, {"unit_price", 80}, {"vat_rate", 0}, {"discount", "12,5 %"}},
                {{"quantity", 1}, {"unit_price", 5}, {"vat_rate", 0}, {"discount", 150}}}),
           70, 0),
       {"70.00"},
       {"0.00"},
       "0",
       {}},
      {"bad line",
       row(json::array({{{"quantity", "abc"}, {"unit_price", 5}, {"vat_rate", 21}},
                        {{"quantity", 1}, {"unit_price", 5}, {"vat_rate", 21}}}),
           10, 2.1),
       {"5.00"},
       {"1.05"},
       "0",
       {"bad_line", "total_mismatch:6.05"}},
      {"no items", row(json::array(), 2.675, 0), {}, {}, "0", {"total_mismatch:2.68"}},
      {"only exempt rows",
       row(json::array(
               {{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 0}, {"operation_type", "E1"}},
                {{"quantity", 1}, {"unit_price", 50}, {"vat_rate", 0}, {"operation_type", "N1"}}}),
           150, -0.01),
       {"100.00", "50.00"},
       {"0.00", "0.00"},
       "-0.01",
       {"rounding:-0.01"}},
      // The stored total, when there is one, is what was billed.
      {"stored total", billed, {"100.00"}, {"21.00"}, "0.01", {"rounding:0.01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccountingRecord rec = build_record(c.inv);
    EXPECT_EQ(texts(rec, &RateRow::base), c.base);
    EXPECT_EQ(texts(rec, &RateRow::vat), c.vat);
    // Normalized so that no rounding reads "0" whatever its scale; the cases rely on that text.
    EXPECT_EQ(rec.rounding.normalize().to_plain(), c.rounding);
    EXPECT_EQ(rec.payable, rec.total - rec.irpf);
    // With a total_mismatch the rounding is 0, so billed equals what the rows give and not the
    // stored total: 121.00 in the case that stores 121.03.
    EXPECT_EQ(rec.billed, rec.payable + rec.rounding);
    EXPECT_EQ(rec.warnings, c.warnings);
  }
  // Index 5 is the "E1 at rate 0 and order" case, so a case inserted before it must move this
  // index. The line without an operation_type comes out as S1 and leads with its rate of 21; E1
  // and S2 follow at rate 0.
  const AccountingRecord ordered = build_record(cases[5].inv);
  std::vector<std::string> ops;
  for (const RateRow& r : ordered.rates) ops.push_back(r.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"S1", "E1", "S2"}));
}

TEST(AccountingRecordTest, WithholdingKindsAndTexts) {
  const json three = json::array({{{"quantity", 1}, {"unit_price", 1}, {"vat_rate", 21}},
                                  {{"quantity", 1}, {"unit_price", 1}, {"vat_rate", 10}},
                                  {{"quantity", 1}, {"unit_price", 1}, {"vat_rate", 4}}});
  // 10 over three equal bases is 3.33 each, which adds up to 9.99; the cent left goes to the first
  // row so the split still sums to 10.00. The withholding may exceed the total: 3.35 - 10 = -6.65.
  AccountingRecord rec = build_record(row(three, 3, 0.35, {{"irpf_amount", 10}}));
  EXPECT_EQ(texts(rec, &RateRow::irpf), (std::vector<std::string>{"3.34", "3.33", "3.33"}));
  EXPECT_EQ(rec.payable.to_plain(), "-6.65");
  // With only a rate given, the amount is worked out from the base, 15% of 150 = 22.50, and shared
  // in proportion to the bases 100 and 50.
  rec = build_record(row(json::array({{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}},
                                      {{"quantity", 1}, {"unit_price", 50}, {"vat_rate", 10}}}),
                         150, 26, {{"irpf_rate", 15}}));
  EXPECT_EQ(rec.irpf.to_plain(), "22.50");
  EXPECT_EQ(texts(rec, &RateRow::irpf), (std::vector<std::string>{"15.00", "7.50"}));
  // Bases of 100 and -100 cancel out, leaving nothing to share by. The record keeps the 5.00, but
  // its rows stay at 0.00, so the rows need not sum to the withholding.
  rec = build_record(row(json::array({{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}},
                                      {{"quantity", -1}, {"unit_price", 100}, {"vat_rate", 10}}}),
                         0, 11, {{"irpf_amount", 5}}));
  EXPECT_EQ(rec.irpf.to_plain(), "5.00");
  EXPECT_EQ(texts(rec, &RateRow::irpf), (std::vector<std::string>{"0.00", "0.00"}));
  json f3 = row(json::array(), 0, 0, {{"original_invoice_number", "7"}});
  // Lower case on purpose: the type is matched without regard to case.
  f3["invoice_type"] = "f3";
  rec = build_record(f3);
  EXPECT_EQ(rec.kind, "substitute");
  EXPECT_FALSE(rec.counted);
  json r1 = row(json::array(), 0, 0,
                {{"original_invoice_series", "A"}, {"original_invoice_number", "7"}});
  r1["invoice_type"] = "R1";
  EXPECT_EQ(build_record(r1).rectified, "A-7");
  // Without a series the number stands alone, with no leading dash.
  r1["data"].erase("original_invoice_series");
  EXPECT_EQ(build_record(r1).rectified, "7");

  // Halves round away from zero, on both signs. The double 2.675 sits slightly below the half in
  // binary, so 2.68 shows that its decimal text is what gets rounded.
  EXPECT_EQ(money(json("2.675")).to_plain(), "2.68");
  EXPECT_EQ(money(json(-0.005)).to_plain(), "-0.01");
  EXPECT_EQ(money(json(2.675)).to_plain(), "2.68");
  EXPECT_THROW(money(json("abc")), std::invalid_argument);
  // Rate keys drop trailing decimals so that 21, 21.0 and "21.00" would meet in one group, yet 10
  // must not lose its own zero. Null counts as rate 0.
  EXPECT_EQ(rate_key(json(21.0)), "21");
  EXPECT_EQ(rate_key(json("21.50")), "21.5");
  EXPECT_EQ(rate_key(json(nullptr)), "0");
  EXPECT_EQ(rate_key(json(10)), "10");
  // Zeros go in after the third digit, so the tail keeps its place at the end: 430 + 000 + 0001. A
  // code that is too long is cut on the right, and a length of 0 leaves it as it is.
  EXPECT_EQ(pad_account("4300001", 10), "4300000001");
  EXPECT_EQ(pad_account(" 4301 ", 10), "4300000001");
  EXPECT_EQ(pad_account("43000000012", 10), "4300000001");
  EXPECT_EQ(pad_account("430", 0), "430");
}
// A stored record with the given DetalleDesglose elements, shaped as the record XML is.
std::string record_xml(const std::string& details) {
  // CuotaTotal stays 0 whatever the details say, so the expected VAT can only come from the
  // details or the lines.
  return "<sum:RegFactuSistemaFacturacion xmlns:sum=\"urn:lr\" xmlns:sum1=\"urn:info\">"
         "<sum:RegistroFactura><sum1:RegistroAlta><sum1:IDFactura/><sum1:Desglose>" +
         details +
         "</sum1:Desglose><sum1:CuotaTotal>0</sum1:CuotaTotal></sum1:RegistroAlta>"
         "</sum:RegistroFactura></sum:RegFactuSistemaFacturacion>";
}

std::string detail(const std::string& op, const std::string& rate, const std::string& base,
                   const std::string& vat, const std::string& re_rate = "",
                   const std::string& re = "", const std::string& regime = "01") {
  // The operation code goes in a different element for exempt codes than for the rest, and the
  // reader has to take it from either.
  const bool exempt = op.starts_with('E');
  std::string out = "<sum1:DetalleDesglose><sum1:Impuesto>01</sum1:Impuesto><sum1:ClaveRegimen>" +
                    regime + "</sum1:ClaveRegimen>";
  out += exempt ? "<sum1:OperacionExenta>" + op + "</sum1:OperacionExenta>"
                : "<sum1:CalificacionOperacion>" + op + "</sum1:CalificacionOperacion>";
  if (!rate.empty()) out += "<sum1:TipoImpositivo>" + rate + "</sum1:TipoImpositivo>";
  out += "<sum1:BaseImponibleOimporteNoSujeto>" + base + "</sum1:BaseImponibleOimporteNoSujeto>";
  if (!vat.empty()) out += "<sum1:CuotaRepercutida>" + vat + "</sum1:CuotaRepercutida>";
  // Both surcharge elements depend on the quota alone; a rate passed without a quota is not
  // written.
  if (!re.empty()) {
    out += "<sum1:TipoRecargoEquivalencia>" + re_rate + "</sum1:TipoRecargoEquivalencia>";
    out += "<sum1:CuotaRecargoEquivalencia>" + re + "</sum1:CuotaRecargoEquivalencia>";
  }
  return out + "</sum1:DetalleDesglose>";
}

// The books post what the issued record states per rate; the lines only stand in where the
// stored row carries no record breakdown.
TEST(AccountingRecordTest, TheStoredRecordsBreakdownIsPostedAsIssued) {
  struct Case {
    const char* name;
    json inv;
    std::vector<std::string> base, vat, re, ops;
    std::vector<std::string> warnings;
  };
  // 7.5 x 653.91 = 4904.325, exactly half a cent, so the rounding rule decides the base: 4904.32
  // by default and 4904.33 under "rounded_parts". The VAT is 490.43 either way.
  const json half_cent =
      json::array({{{"quantity", 7.5}, {"unit_price", 653.91}, {"vat_rate", 10}}});
  // Takes the row by value, so the caller's row is left without the XML.
  const auto with_xml = [](json inv, const std::string& xml) {
    inv["xml_content"] = xml;
    return inv;
  };
  // 3 x 33.333 = 99.999 would round to 100.00, while the record in the case states 99.99. Getting
  // 99.99 back shows the record was used and not the lines.
  const json mixed = json::array(
      {{{"quantity", 1}, {"unit_price", 500}, {"operation_type", "E1"}},
       {{"quantity", 3}, {"unit_price", 33.333}, {"vat_rate", 21}, {"recargo_rate", 5.2}}});
  // Two details at 10.00 under different regime keys add up in one row: 4000.00 + 904.32 and
  // 400.00 + 90.43. XML that does not parse raises no warning; the lines take over silently.
  const std::vector<Case> cases = {
      {"lines alone give the figures of the rule they were issued under",
       row(half_cent, 4904.32, 490.43),
       {"4904.32"},
       {"490.43"},
       {"0.00"},
       {"S1"},
       {}},
      {"lines of the rounded-parts rule",
       row(half_cent, 4904.33, 490.43, {{"figures_rule", "rounded_parts"}}),
       {"4904.33"},
       {"490.43"},
       {"0.00"},
       {"S1"},
       {}},
      {"the record's own base and quota",
       with_xml(row(half_cent, 4904.32, 490.43),
                record_xml(detail("S1", "10", "4904.32", "490.43"))),
       {"4904.32"},
       {"490.43"},
       {"0.00"},
       {"S1"},
       {}},
      {"details of two regime keys share their rate's row",
       with_xml(row(half_cent, 4904.32, 490.43),
                record_xml(detail("S1", "10.00", "4000.00", "400.00") +
                           detail("S1", "10.00", "904.32", "90.43", "", "", "03"))),
       {"4904.32"},
       {"490.43"},
       {"0.00"},
       {"S1"},
       {}},
      {"exempt and surcharged rows as the record states them",
       with_xml(row(mixed, 599.99, 21.0, {{"total_recargo", 5.2}}),
                record_xml(detail("S1", "21", "99.99", "21.00", "5.2", "5.20") +
                           detail("E1", "", "500.00", ""))),
       {"99.99", "500.00"},
       {"21.00", "0.00"},
       {"5.20", "0.00"},
       {"S1", "E1"},
       {}},
      {"a record that does not read falls back to the lines",
       with_xml(row(half_cent, 4904.32, 490.43), "<sum1:RegistroAlta><unclosed>"),
       {"4904.32"},
       {"490.43"},
       {"0.00"},
       {"S1"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccountingRecord rec = build_record(c.inv);
    EXPECT_EQ(texts(rec, &RateRow::base), c.base);
    EXPECT_EQ(texts(rec, &RateRow::vat), c.vat);
    EXPECT_EQ(texts(rec, &RateRow::re), c.re);
    std::vector<std::string> ops;
    for (const RateRow& r : rec.rates) ops.push_back(r.op);
    EXPECT_EQ(ops, c.ops);
    EXPECT_EQ(rec.warnings, c.warnings);
  }
}

// Amounts that fit no field are refused as BadAmount, so the exports can leave the invoice
// out and the ledger report it; an unreadable total stays a plain error.
TEST(AccountingRecordTest, NonFiniteAndAbsurdAmountsAreBadAmounts) {
  const json one = json::array({{{"quantity", 1}, {"unit_price", 100}, {"vat_rate", 21}}});
  const json huge = json::array({{{"quantity", 1}, {"unit_price", 1e308}, {"vat_rate", 21}}});
  // The oversized value is tried in the subtotal, the VAT, a line's price and the withholding,
  // since each reaches the record by its own way. Infinity is tried as well.
  for (const json& inv : {row(one, 1e308, 21), row(one, 100, 1e12), row(huge, 100, 21),
                          row(one, 100, 21, {{"irpf_amount", 1e300}}),
                          row(one, std::numeric_limits<double>::infinity(), 21)}) {
    // JSON has no infinity, so the trace of the last row shows null for its subtotal.
    SCOPED_TRACE(inv.dump());
    EXPECT_THROW(build_record(inv), BadAmount);
  }
  std::vector<std::string> skipped;
  json second = row(one, 1e308, 21);
  second["full_invoice_number"] = "A-2";
  // One refused invoice must not stop the batch: the good one is still built, and the other is
  // named in the skipped list by its full number.
  const auto records = build_records(json::array({row(one, 100, 21), second}), &skipped);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].number, "A-1");
  EXPECT_EQ(skipped, std::vector<std::string>{"bad_amount:A-2"});
  // Written out by hand because EXPECT_THROW with std::invalid_argument would also accept a class
  // derived from it. The BadAmount handler has to come first for the same reason.
  try {
    build_record(row(one, 100, 21, {{"total_recargo", "abc"}}));
    ADD_FAILURE() << "an unreadable total must throw";
  } catch (const BadAmount&) {
    ADD_FAILURE() << "an unreadable total is no BadAmount";
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace
}  // namespace qv::services::accounting
