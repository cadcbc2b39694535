/*
 * Checks what a format reader relies on: load_xml turns bytes into a tree or throws ImportFailure,
 * the tree and value helpers take text and numbers from it, and check_arithmetic adds warnings to
 * the finished record. Tables of input and expected output do much of the work. Amounts are
 * compared as text, so their scale counts. The rounding test also runs /usr/bin/python3 and fails
 * on a machine without it.
 */
#include "services/received/spending_import_common.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "support/test_env.h"

namespace qv::services::spending_import {
namespace {

// The text must be a valid number; the parse result is dereferenced without a check.
Decimal d(const char* text) { return *Decimal::parse(text); }

std::string reason_of(std::string_view data) {
  try {
    load_xml(data);
  } catch (const ImportFailure& e) {
    return e.reason();
  }
  return "";
}

TEST(SpendingImportRecord, FailureMessageJoinsReasonAndDetail) {
  const ImportFailure bare("too_large");
  // what() returns a char pointer, so EXPECT_STREQ is needed to compare the characters and not the
  // addresses.
  EXPECT_STREQ(bare.what(), "too_large");
  EXPECT_EQ(bare.detail(), "");
  const ImportFailure detailed("pdf_unreadable", "broken xref");
  EXPECT_STREQ(detailed.what(), "pdf_unreadable: broken xref");
  EXPECT_EQ(detailed.reason(), "pdf_unreadable");
  EXPECT_EQ(detailed.detail(), "broken xref");
}

TEST(SpendingImportRecord, NewRecordsHaveTheirDefaultsAndShareNothing) {
  ParsedInvoice a;
  ParsedInvoice b;
  a.lines.push_back({});
  a.supplier.name = "A";
  a.warn("no_number");
  EXPECT_TRUE(b.lines.empty());
  EXPECT_EQ(b.supplier.name, "");
  EXPECT_EQ(b.doc_type, "invoice");
  EXPECT_EQ(b.currency, "EUR");
  EXPECT_FALSE(b.line_total || b.tax_total_in_tax_currency || b.withholding_rate);
  ASSERT_EQ(a.warnings.size(), 1u);
  EXPECT_EQ(a.warnings[0].detail, "");
  EXPECT_TRUE(TaxSubtotal{}.category == "S" && TaxSubtotal{}.scheme == "VAT");
}

TEST(SpendingImportRecord, ComputedTotalsFollowTheVatRows) {
  const auto row = [](const char* base, std::optional<const char*> rate, const char* amount,
                      const char* scheme) {
    TaxSubtotal t;
    t.base = d(base);
    if (rate) t.rate = d(*rate);
    t.amount = d(amount);
    t.scheme = scheme;
    return t;
  };
  // Only RE rows count as surcharge; IGIC and IPSI add to the VAT, as 21.00 - 30.00 = -9.00 shows.
  // The main rate is that of the largest absolute base, so -300.00 beats 100.00. Without a VAT row
  // it comes from the totals: 42.01 / 200 is 21.005%, and rounding half to even gives 21.00, not
  // 21.01. A VAT row without a rate yields 0 instead of that fallback.
  const struct {
    const char* name;
    std::vector<TaxSubtotal> rows;
    const char* vat;
    const char* surcharge;
    std::optional<const char*> main_rate;
  } cases[] = {
      {"empty breakdown: the totals", {}, "42.01", "0", "21.00"},
      {"VAT and surcharge",
       {row("100.00", "21", "21.00", "VAT"), row("100.00", "5.2", "5.20", "RE")},
       "21.00",
       "5.20",
       "21"},
      {"largest absolute base",
       {row("100.00", "21", "21.00", "VAT"), row("-300.00", "10", "-30.00", "IGIC")},
       "-9.00",
       "0",
       "10"},
      {"equal bases: the first",
       {row("100.00", "21", "21.00", "VAT"), row("100.00", "10", "10.00", "IPSI")},
       "31.00",
       "0",
       "21"},
      {"null rate", {row("100.00", std::nullopt, "0", "VAT")}, "0", "0", "0"},
      {"surcharge only: the totals", {row("100.00", "5.2", "5.20", "RE")}, "0", "5.20", "21.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedInvoice inv;
    inv.net_total = d("200");
    inv.tax_total = d("42.01");
    inv.tax_breakdown = c.rows;
    EXPECT_EQ(inv.vat_total().to_string(), c.vat);
    EXPECT_EQ(inv.surcharge_total().to_string(), c.surcharge);
    ASSERT_TRUE(inv.main_rate());
    EXPECT_EQ(inv.main_rate()->to_string(), *c.main_rate);
  }
  // With a net total of zero there is no rate to derive, and the dictionary holds null.
  ParsedInvoice zero;
  EXPECT_FALSE(zero.main_rate());
  EXPECT_TRUE(zero.to_dict()["main_rate"].is_null());
}

TEST(SpendingImportRecord, DictionaryHasThePageKeysAndNumbers) {
  ParsedInvoice inv;
  inv.tax_breakdown.push_back({.rate = d("21.00"), .base = d("100.00"), .amount = d("21.00")});
  inv.attachments.push_back({"a.pdf", "application/pdf", std::string(500, 'x')});
  inv.warn("BR-CO-15", "1 != 2");
  const json out = inv.to_dict();
  // A key added to or dropped from to_dict changes this count. The next line also needs insertion
  // order to be kept.
  EXPECT_EQ(out.size(), 35u);
  EXPECT_EQ(out.begin().key(), "format");
  EXPECT_FALSE(out.contains("raw_xml") || out.contains("line_total") || out.contains("rounding"));
  EXPECT_EQ(out["main_rate"].dump(), "21.0");
  EXPECT_TRUE(out["withholding_rate"].is_null());
  EXPECT_EQ(out["attachments"][0].dump(),
            R"({"filename":"a.pdf","mime":"application/pdf","size":500})");
  EXPECT_EQ(out["warnings"][0].dump(), R"({"code":"BR-CO-15","detail":"1 != 2"})");
  EXPECT_EQ(out["tax_breakdown"][0].size(), 6u);
}

TEST(SpendingImportValues, DecReadsWrittenFormsAndKeepsTheScale) {
  // With both marks present, the later one is the decimal mark. A lone comma is decimal too, so
  // '1,234' is 1.234 and not a thousand, while a mark repeated as in '1.234.567' is refused.
  // Spaces may group digits, a tab may not. Number words and currency signs are refused.
  const struct {
    const char* input;
    const char* expected;  // empty: the fallback
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"1,50", "1.50"},
      {"1.234,56", "1234.56"},
      {"1,234.56", "1234.56"},
      {"1 234,56", "1234.56"},
      {"1,234", "1.234"},
      {"12.345", "12.345"},
      {"1.234.567", ""},
      {"1,234,567", ""},
      {"-7,5", "-7.5"},
      {"12,50 €", ""},
      {"1E+3", "1E+3"},
      {"nan", ""},
      {"Infinity", ""},
      {"1\t000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const OptDecimal value = dec(c.input, std::nullopt);
    if (*c.expected == '\0') {
      EXPECT_FALSE(value) << value->to_string();
    } else {
      ASSERT_TRUE(value);
      EXPECT_EQ(value->to_string(), c.expected);
    }
  }
  EXPECT_EQ(dec("x")->to_string(), "0");
}

TEST(SpendingImportValues, DatesTaxIdsAndNumbers) {
  // A form that is not recognised comes back trimmed but otherwise unchanged, so the result need
  // not be a date, as 'junk' shows. Slashed and hyphenated dates with the year last are read day
  // first.
  const std::pair<const char*, const char*> dates[] = {
      {"2024-03-05", "2024-03-05"}, {"2024-03-05T10:20:00+01:00", "2024-03-05"},
      {"20240305", "2024-03-05"},   {"05/03/2024", "2024-03-05"},
      {"05-03-2024", "2024-03-05"}, {"05/3/2024", "2024-3-05"},
      {"5/3/2024", "5/3/2024"},     {"2024/03/05", "2024/03/05"},
      {"05.03.2024", "05.03.2024"}, {"2024-02-30", "2024-02-30"},
      {"  junk ", "junk"},          {"", ""},
  };
  for (const auto& [input, expected] : dates) EXPECT_EQ(iso_date(input), expected) << input;

  // The ES prefix goes only if the country is ES or empty and nine characters remain:
  // 'ESB12345678' loses it, while 'ESB1234567' would leave eight and keeps it. Spaces, no-break
  // spaces and hyphens are removed and letters become upper case.
  const std::tuple<const char*, const char*, const char*> ids[] = {
      {"es b-12345678", "ES", "B12345678"},  {"ESB12345678", "", "B12345678"},
      {"ES12345678Z", "es", "12345678Z"},    {"ESB12345678", "FR", "ESB12345678"},
      {"ESB1234567", "ES", "ESB1234567"},    {"DE 123 456 789", "DE", "DE123456789"},
      {"ESB12345678", "ESP", "ESB12345678"}, {"es\u00a0b12345678", "ES", "B12345678"},
  };
  for (const auto& [id, country, expected] : ids) {
    EXPECT_EQ(normalize_tax_id(id, country), expected) << id << " " << country;
  }

  // The series is not added again when the number already contains it, even in the middle as in
  // 'FAC2024-001'.
  const std::tuple<const char*, const char*, const char*> numbers[] = {
      {"", "123", "123"},      {"A", "123", "A-123"},
      {"A", "A-123", "A-123"}, {"2024", "FAC2024-001", "FAC2024-001"},
      {" A ", "", "A-"},
  };
  for (const auto& [series, number, expected] : numbers) {
    EXPECT_EQ(join_number(series, number), expected) << series << "|" << number;
  }
}

TEST(SpendingImportTree, WalksDirectChildrenByLocalName) {
  const utils::XmlDocument doc = load_xml(
      "<r xmlns='urn:x' xmlns:p='urn:p'><A><B>one</B></A><A><B>two</B><B>three</B></A>"
      "<p:T>  <!-- c -->  </p:T><E/><M><x/>after</M><C><![CDATA[ cd ]]>&amp;</C></r>");
  const Element root = doc.root();
  EXPECT_EQ(child(root), root);
  EXPECT_EQ(child(nullptr, {"A"}), nullptr);
  EXPECT_EQ(text(root, {"A", "B"}), "one");
  EXPECT_EQ(children(root, {}).size(), 0u);
  // The path follows the first A only; the two B elements under the second A are not counted.
  EXPECT_EQ(children(root, {"A", "B"}).size(), 1u);
  EXPECT_EQ(children(root, {"A"}).size(), 2u);
  EXPECT_EQ(children(nullptr, {"A"}).size(), 0u);
  EXPECT_EQ(namespace_uri(root), "urn:x");
  EXPECT_EQ(namespace_uri(child(root, {"T"})), "urn:p");
  EXPECT_EQ(namespace_uri(nullptr), "");
  // Blank text is still text and gives an empty string, while E has none and gives the default. M
  // counts as having none, because text after a child element is not read.
  EXPECT_EQ(text(root, {"T"}, "default"), "");
  EXPECT_EQ(text(root, {"E"}, "default"), "default");
  EXPECT_EQ(text(root, {"M"}, "default"), "default");
  EXPECT_EQ(text(root, {"C"}), "cd &");
  EXPECT_EQ(text(root, {"Missing", "B"}, "default"), "default");
  // Text that is no amount is refused naming its element; a missing one is zero.
  EXPECT_THROW(amount(root, {"A", "B"}), ImportFailure);
  EXPECT_EQ(amount(root, {"E"}).to_string(), "0");
  EXPECT_FALSE(optional_amount(root, {"Missing"}));
}

TEST(SpendingImportLoad, HostileDocumentsAreRefusedInOrder) {
  // The tags take seven bytes, so this document is exactly at the limit and one more blank is too
  // much. Size is judged before the DOCTYPE, as the third check shows.
  const std::string filler = "<r>" + std::string(MAX_XML_BYTES - 7, 'x') + "</r>";
  ASSERT_EQ(filler.size(), MAX_XML_BYTES);
  EXPECT_EQ(reason_of(filler), "");
  EXPECT_EQ(reason_of(filler + " "), "too_large");
  EXPECT_EQ(reason_of("<!DOCTYPE r>" + filler), "too_large");
  // The words are refused even inside a comment or CDATA, where an XML parser would see no
  // declaration.
  EXPECT_EQ(reason_of("<r><!-- <!DOCTYPE r> --></r>"), "doctype_not_allowed");
  EXPECT_EQ(reason_of("<r><![CDATA[<!ENTITY x 'y'>]]></r>"), "doctype_not_allowed");
  // The opening characters are written as UTF-7 escapes here, yet the reason is the same and not
  // malformed_xml.
  EXPECT_EQ(reason_of("<?xml version='1.0' encoding='UTF-7'?>+ADwAIQ-DOCTYPE r+AD4-<r/>"),
            "doctype_not_allowed");
  EXPECT_EQ(reason_of(""), "malformed_xml");
  EXPECT_EQ(reason_of("<r>"), "malformed_xml");
  // A 12 MB text node passes libxml2's own limit once the size check has run.
  EXPECT_EQ(reason_of("<r>" + std::string(12'000'000, 'A') + "</r>"), "");
}

TEST(SpendingImportLoad, TextKeepsUtf8AndRewritesOtherEncodings) {
  EXPECT_EQ(xml_text("\xEF\xBB\xBF<r>é</r>"), "<r>é</r>");
  const std::string latin = "<?xml version='1.0' encoding='windows-1252'?><r a='\xE9'>\xE1</r>";
  const std::string text = xml_text(latin);
  // The declaration must go, since its encoding name would be wrong for text that is now UTF-8.
  EXPECT_EQ(text.find("<?xml"), std::string::npos) << text;
  EXPECT_NE(text.find("á"), std::string::npos) << text;
  EXPECT_NE(text.find("é"), std::string::npos) << text;
}

TEST(SpendingImportChecks, WarningsFollowTheSumRules) {
  // A consistent invoice: 21% of 100.00 is 21.00, together 121.00. It is built anew for each case,
  // so changes do not carry over.
  const auto base = [] {
    ParsedInvoice inv;
    inv.number = "F1";
    inv.issue_date = "2025-01-01";
    inv.supplier.name = "S";
    inv.lines.push_back({.net = d("100.00")});
    inv.line_total = d("100.00");
    inv.net_total = d("100.00");
    inv.tax_breakdown.push_back({.rate = d("21"), .base = d("100.00"), .amount = d("21.00")});
    inv.tax_total = d("21.00");
    inv.grand_total = d("121.00");
    inv.payable = d("121.00");
    return inv;
  };
  using Change = void (*)(ParsedInvoice&);
  // Differences up to 0.02 are tolerated. Details read computed != stated, except for
  // tax_rate_mismatch, which puts the stated amount first. The changes are plain function
  // pointers, so their lambdas cannot capture.
  const struct {
    const char* name;
    Change change;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"consistent", [](ParsedInvoice&) {}, {}},
      {"0.02 apart passes",
       [](ParsedInvoice& i) {
         i.grand_total = d("121.02");
         // Moved along with the grand total so that BR-CO-16 stays quiet.
         i.payable = d("121.02");
       },
       {}},
      {"0.03 apart warns",
       [](ParsedInvoice& i) {
         i.grand_total = d("121.03");
         i.payable = d("121.03");
       },
       {{"BR-CO-15", "121.00 != 121.03"}}},
      {"lines off",
       [](ParsedInvoice& i) { i.lines[0].net = d("90.00"); },
       {{"BR-CO-10", "90.00 != 100.00"}}},
      {"no lines: only the net rule",
       [](ParsedInvoice& i) {
         // Without lines BR-CO-10 is skipped, though the line total of 100.00 is still there and
         // is compared with the net.
         i.lines.clear();
         i.net_total = d("90.00");
         i.grand_total = d("111.00");
         i.payable = d("111.00");
       },
       {{"BR-CO-13", "100.00 != 90.00"}}},
      {"rates and tax sum, in row order",
       [](ParsedInvoice& i) {
         i.tax_breakdown[0].amount = d("20.00");
         // 10% of 10.05 is 1.005, rounded half to even to 1.00, so 1.10 is off. The next row has
         // no rate and is not checked by itself, but its 0.90 counts in the sum: 20.00 + 1.10 +
         // 0.90 = 22.00.
         i.tax_breakdown.push_back({.rate = d("10"), .base = d("10.05"), .amount = d("1.10")});
         i.tax_breakdown.push_back({.base = d("5"), .amount = d("0.90")});
       },
       {{"BR-CO-14", "22.00 != 21.00"},
        {"tax_rate_mismatch", "21%: 20.00 != 21.00"},
        {"tax_rate_mismatch", "10%: 1.10 != 1.00"}}},
      {"withholding deducted or not",
       [](ParsedInvoice& i) {
         // 121.00 - 15.00 = 106.00; the next case shows that the full 121.00 is accepted as well.
         i.withholding = d("15.00");
         i.payable = d("106.00");
       },
       {}},
      {"withholding kept", [](ParsedInvoice& i) { i.withholding = d("15.00"); }, {}},
      {"payable matching neither",
       [](ParsedInvoice& i) {
         i.withholding = d("15.00");
         i.payable = d("110.00");
       },
       {{"BR-CO-16", "106.00 != 110.00"}}},
      {"zero totals skip their rules",
       [](ParsedInvoice& i) {
         i.grand_total = ZERO;
         i.payable = ZERO;
       },
       {}},
      {"presence",
       [](ParsedInvoice& i) {
         i.number.clear();
         i.issue_date.clear();
         i.supplier.name.clear();
       },
       {{"no_number", ""}, {"no_issue_date", ""}, {"no_supplier", ""}}},
      {"tax ID alone names the supplier",
       [](ParsedInvoice& i) {
         i.supplier.name.clear();
         i.supplier.tax_id = "B1";
       },
       {}},
      {"beyond 28 digits",
       [](ParsedInvoice& i) {
         // The base has 29 digits, more than the arithmetic can hold. The failure becomes a
         // warning instead of an exception and ends the checks: the cleared number brings no
         // no_number.
         i.tax_breakdown[0].base = d("12345678901234567890123456789");
         i.number.clear();
       },
       {{"check_failed", "*"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedInvoice inv = base();
    c.change(inv);
    check_arithmetic(inv);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& w : inv.warnings) got.emplace_back(w.code, w.detail);
    // "*": any detail (the arithmetic's own message).
    for (std::size_t i = 0; i < std::min(got.size(), c.expected.size()); ++i) {
      if (c.expected[i].second == "*") got[i].second = "*";
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SpendingImportChecks, CentRoundingMatchesPythonDecimal) {
  // The pairs are mostly ties at the third decimal, where half-even and half-up can part: 2.345
  // gives 2.34, but 2.355 gives 2.36.
  const char* pairs[][2] = {{"2.345", "100"}, {"2.355", "100"}, {"10.05", "10"},  {"42.01", "50"},
                            {"-10.05", "10"}, {"0.125", "100"}, {"333.33", "21"}, {"1.005", "100"}};
  std::string script = "from decimal import Decimal as D\n";
  std::string ours;
  for (const auto& [base, rate] : pairs) {
    script +=
        std::string("print((D('") + base + "')*D('" + rate + "')/D(100)).quantize(D('0.01')))\n";
    // A stated amount of zero is off by more than the tolerance for each pair, which forces the
    // warning that carries the rounded value.
    TaxSubtotal row{.rate = d(rate), .base = d(base), .amount = ZERO};
    ParsedInvoice inv;
    // Number, date and supplier are filled in because a presence warning would come last and be
    // taken by back().
    inv.number = "1";
    inv.issue_date = "x";
    inv.supplier.name = "s";
    inv.tax_breakdown = {row};
    inv.tax_total = ZERO;
    check_arithmetic(inv);
    // The warning detail ends with the rounded expectation.
    const std::string detail = inv.warnings.empty() ? "0.00" : inv.warnings.back().detail;
    // For '0.00' rfind finds no space, and npos + 1 wraps to 0, so the whole text is taken.
    ours += detail.substr(detail.rfind(' ') + 1) + "\n";
  }
  const testing::TempDir dir;
  testing::write_file(dir.path() / "q.py", script);
  const auto result = testing::run_command("/usr/bin/python3 " + (dir.path() / "q.py").string());
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(ours, result.output);
}

}  // namespace
}  // namespace qv::services::spending_import
