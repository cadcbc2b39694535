// Accounting settings (merge, check, account codes), periods and the preview summary.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounting_test_support.h"
#include "services/accounting/accounting_export_service.h"

namespace qv::services::accounting {
namespace {

using testing::invoice_row;
using testing::line;

// Exercises the accounting settings from raw input to finished account code, then period requests
// and the preview summary. effective lays stored settings over the defaults and gives the config
// that account_for and customer_account read. validate checks raw input and returns either a
// cleaned config or errors by field. The period and summary tests stand apart from the settings
// and work on plain requests and on records from build_record.
TEST(AccountingSettingsTest, EffectiveMergesOverFreshDefaults) {
  json cfg = effective(json());
  EXPECT_EQ(cfg, accounting_default_config());
  // Writes into the merged copy and then asks for the defaults again, so a shared nested map would
  // show up as a leaked 7001.
  cfg["sales_by_rate"]["21"] = "7001";
  EXPECT_TRUE(accounting_default_config()["sales_by_rate"].empty());
  // Unknown keys are kept, and a null map falls back to an empty object so that later lookups by
  // rate still find an object.
  cfg = effective({{"cash", "5701"}, {"extra", 1}, {"vat_by_rate", nullptr}});
  EXPECT_EQ(cfg["cash"], "5701");
  EXPECT_EQ(cfg["extra"], 1);
  EXPECT_EQ(cfg["vat_by_rate"], json::object());
  // An empty array counts as no settings; one with content is refused, as is a rate map that is
  // not an object.
  EXPECT_EQ(effective(json::array()), accounting_default_config());
  EXPECT_THROW(effective(json::array({1})), std::invalid_argument);
  EXPECT_THROW(effective({{"sales_by_rate", "x"}}), std::invalid_argument);
}

TEST(AccountingSettingsTest, ValidateNamesEveryBadField) {
  struct Case {
    const char* name;
    json raw;
    json errors;
  };
  // "47700000001" fails because it has 11 digits against the default length of 10. When digits
  // itself is unusable there is no length to compare with, so the 13-digit sales account adds no
  // second error. An error on an override keeps the key as typed, "21.0", to point at the field
  // that was sent.
  const std::vector<Case> cases = {
      {"defaults", json::object(), json::object()},
      {"digits as text", {{"digits", " 8 "}}, json::object()},
      {"digits range", {{"digits", 5}}, {{"digits", "digits_range"}}},
      {"digits 13", {{"digits", 13}}, {{"digits", "digits_range"}}},
      {"digits null lifts the bound",
       {{"digits", nullptr}, {"sales", "7000000000000"}},
       {{"digits", "digits_range"}}},
      {"roots",
       {{"customers", "43"}, {"sales", "70a"}, {"vat", "47700000001"}, {"irpf", ""}},
       {{"customers", "bad_account"},
        {"sales", "bad_account"},
        {"vat", "bad_account"},
        {"irpf", "bad_account"}}},
      {"override of two digits",
       {{"vat_by_rate", {{"21.0", "47"}}}},
       {{"vat_by_rate.21.0", "bad_account"}}},
      {"company",
       {{"a3_company", "123456"}, {"book_type", "e"}, {"iae", "abcdefghi"}},
       {{"a3_company", "bad_company"}, {"book_type", "bad_book_type"}, {"iae", "too_long"}}},
      {"empty company", {{"a3_company", ""}}, {{"a3_company", "bad_company"}}},
      {"company with a letter", {{"a3_company", "12a"}}, {{"a3_company", "bad_company"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ValidatedConfig v = validate(c.raw);
    EXPECT_EQ(v.errors, c.errors);
    // The cleaned config is null exactly when there are errors, so callers cannot pick up a
    // half-checked one.
    EXPECT_EQ(v.clean.is_null(), !c.errors.empty());
  }
  const ValidatedConfig ok = validate({{"digits", "8"},
                                       {"customers", " 4300 "},
                                       {"vat_by_rate", {{"21.0", " 4770001 "}, {"10", ""}}},
                                       {"a3_company", 1},
                                       {"iae", "ab1"},
                                       {"include_collections", "no"}});
  ASSERT_TRUE(ok.errors.empty()) << ok.errors.dump();
  // Cleaning also changes types and spelling: "8" becomes a number, codes are trimmed, and the
  // rate key "21.0" becomes "21". The empty override for 10 is dropped, so that rate uses the
  // general account again.
  EXPECT_EQ(ok.clean["digits"], 8);
  EXPECT_EQ(ok.clean["customers"], "4300");
  EXPECT_EQ(ok.clean["vat_by_rate"], json({{"21", "4770001"}}));
  EXPECT_EQ(ok.clean["a3_company"], "00001");
  EXPECT_EQ(ok.clean["iae"], "AB1");
  // Text is judged by being non-empty, not by its meaning, so "no" switches collections on.
  EXPECT_EQ(ok.clean["include_collections"], true);
  // A rate that is not a number throws instead of being listed among the field errors.
  EXPECT_THROW(validate({{"sales_by_rate", {{"abc", "7001"}}}}), std::invalid_argument);
}

TEST(AccountingSettingsTest, AccountCodes) {
  json cfg = effective({{"vat_by_rate", {{"10", "4771"}, {"0", "4779"}}}});
  // Overrides are found by the value of the rate, not its spelling: all three reach 4771, widened
  // to 4770000001.
  for (const char* rate : {"10", "10.0", "10.00"}) {
    EXPECT_EQ(account_for(cfg, "vat", *utils::Decimal::parse(rate)), "4770000001") << rate;
  }
  EXPECT_EQ(account_for(cfg, "vat", utils::Decimal{21}), "4770000000");
  // With no rate given the lookup uses rate 0, hence the 4779 override. At 21, which has no
  // override, the general account is used.
  EXPECT_EQ(account_for(cfg, "vat"), "4770000009");
  EXPECT_EQ(account_for(cfg, "irpf", utils::Decimal{21}), "4730000000");
  EXPECT_EQ(pad_account("57", 10), "570000000");
  AccountingRecord rec;
  EXPECT_EQ(customer_account(cfg, rec), "4300000000");
  rec.customer_id = 15;
  EXPECT_EQ(customer_account(cfg, rec), "4300000015");
  rec.customer_id = 123456789012;
  // The root 430 leaves seven places, so a longer id keeps its first seven digits: 1234567.
  EXPECT_EQ(customer_account(cfg, rec), "4301234567");
  // The id is still set here, so this also shows that a customer's own account goes before it.
  rec.customer_account = "4309";
  EXPECT_EQ(customer_account(cfg, rec), "4300000009");
}

TEST(AccountingPeriodTest, RequestsResolveOrFailWithOneErrorType) {
  struct Case {
    json request;
    std::string from, to, label;  // or the error when `to` is empty
  };
  // Years and quarters may come as text, a time after the date is cut off, and a range of one day
  // is valid. A missing bound is bad_period, while a null one is reported as an unreadable date. A
  // quarter request without its quarter gives bad_quarter; without its year, bad_period.
  const std::vector<Case> cases = {
      {{{"kind", "quarter"}, {"year", 2025}, {"quarter", 4}},
       "2025-10-01",
       "2025-12-31",
       "2025-4T"},
      {{{"kind", "quarter"}, {"year", 2025}, {"quarter", "2"}},
       "2025-04-01",
       "2025-06-30",
       "2025-2T"},
      {{{"kind", "year"}, {"year", "2024"}}, "2024-01-01", "2024-12-31", "2024"},
      {{{"kind", "range"}, {"from", "2025-03-01T10:00:00"}, {"to", "2025-03-31"}},
       "2025-03-01",
       "2025-03-31",
       "2025-03-01_2025-03-31"},
      {{{"kind", "range"}, {"from", "2025-03-01"}, {"to", "2025-03-01"}},
       "2025-03-01",
       "2025-03-01",
       "2025-03-01_2025-03-01"},
      {{{"kind", "range"}, {"from", "2025-03-02"}, {"to", "2025-03-01"}}, "range_reversed", "", ""},
      {{{"kind", "range"}, {"from", "2025-03-02"}}, "bad_period", "", ""},
      {{{"kind", "range"}, {"from", nullptr}, {"to", "2025-03-01"}}, "not a date: 'None'", "", ""},
      {{{"kind", "quarter"}, {"year", 2025}}, "bad_quarter", "", ""},
      {{{"kind", "quarter"}, {"year", 2025}, {"quarter", 0}}, "bad_quarter", "", ""},
      {{{"kind", "quarter"}, {"year", 2025}, {"quarter", 5}}, "bad_quarter", "", ""},
      {{{"kind", "quarter"}, {"quarter", 1}}, "bad_period", "", ""},
      {{{"kind", "year"}, {"year", nullptr}}, "bad_period", "", ""},
      {{{"kind", "year"}, {"year", "20x5"}}, "not a whole number: '20x5'", "", ""},
      {{{"kind", "month"}, {"year", 2025}}, "bad_period", "", ""},
      {json::object(), "bad_period", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    if (c.to.empty()) {
      // The message has to be compared as well, so the exception is caught by hand. An exception
      // of another type escapes the handler and fails the test.
      try {
        resolve_period(c.request);
        ADD_FAILURE() << "resolved";
      } catch (const PeriodError& e) {
        EXPECT_EQ(std::string(e.what()), c.from);
      }
      continue;
    }
    const Period p = resolve_period(c.request);
    EXPECT_EQ(p.date_from, c.from);
    EXPECT_EQ(p.date_to, c.to);
    EXPECT_EQ(p.label, c.label);
  }
}

TEST(AccountingPeriodTest, SummaryCountsKindsRatesAndWarnings) {
  // Comparing the dumped text also fixes the key order and the 0.0 form of empty totals.
  EXPECT_EQ(summarize({}).dump(),
            R"({"documents":0,"invoices":0,"refunds":0,"substitutes":0,"per_rate":[],)"
            R"("totals":{"base":0.0,"vat":0.0,"recargo":0.0,"irpf":0.0,"total":0.0},)"
            R"("warnings":[]})");
  json mismatch = invoice_row(2, "F1", "A", "2", "2025-01-02",
                              json::array({line(1, 10, 10), line(1, 5, 0, "E1")}));
  // The lines add up to a base of 15, so a stored 20 gives total_mismatch:5.00. The summary still
  // counts 15.
  mismatch["subtotal"] = 20.0;
  const std::vector<AccountingRecord> records = {
      build_record(invoice_row(1, "F1", "A", "1", "2025-01-01",
                               json::array({line(1, 100, 21), line(1, 100, 21, "S1", 5.2)}))),
      build_record(mismatch),
      build_record(invoice_row(3, "R1", "A", "3", "2025-01-03", json::array({line(-1, 50, 21)}))),
      build_record(invoice_row(4, "F3", "A", "4", "2025-01-04", json::array({line(1, 7, 4)}))),
      build_record(invoice_row(5, "f3", "A", "5", "2025-01-05", json::array())),
  };
  const json s = summarize(records);
  EXPECT_EQ(s["documents"], 5);
  EXPECT_EQ(s["invoices"], 2);
  EXPECT_EQ(s["refunds"], 1);
  EXPECT_EQ(s["substitutes"], 2);
  // Rate 21 nets the refund: 100 + 100 - 50 = 150. The F3's rate 4 is absent because substitutes
  // are not counted.
  EXPECT_EQ(s["per_rate"].dump(),
            R"([{"rate":"21","base":150.0,"vat":31.5},{"rate":"10","base":10.0,"vat":1.0},)"
            R"({"rate":"0","base":5.0,"vat":0.0}])");
  EXPECT_EQ(s["totals"]["recargo"], 5.2);
  EXPECT_EQ(s["totals"]["base"], 165.0);
  EXPECT_EQ(s["totals"]["vat"], 32.5);
  // 165 + 32.5 + 5.2 = 202.7, so the surcharge is part of the total.
  EXPECT_EQ(s["totals"]["total"], 202.7);
  // Two substitutes give a single f3_not_counted, with an empty number because it concerns the
  // period and not one invoice.
  EXPECT_EQ(
      s["warnings"].dump(),
      R"([{"number":"A-2","code":"total_mismatch:5.00"},{"number":"","code":"f3_not_counted"}])");
}

}  // namespace
}  // namespace qv::services::accounting
