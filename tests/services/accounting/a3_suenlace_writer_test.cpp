// The A3 file read back by python3: strict Windows-1252, 256-byte records, every field at its
// column; the text rule against python's own NFKD and code page; signs relative to the type, one
// sign per invoice; the surcharge in its own fields.
#include "services/accounting/a3_suenlace_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounting_test_support.h"
#include "support/test_env.h"

namespace qv::services::a3_suenlace_writer {
namespace {

using accounting::AccountingRecord;
using accounting::build_record;
using accounting::testing::invoice_row;
using accounting::testing::line;
using accounting::testing::run_python;
using utils::Decimal;

// Each entry is a zero-based start and a width. The fields follow one another without a gap up to
// column 144, then come 110 blanks and the two line-end bytes, which makes 256. Only trailing
// spaces are stripped, so an unused field reads as "" and a value shifted to the right still shows
// its leading blanks.
constexpr const char* READ_A3 = R"(
import json, sys
raw = open(sys.argv[1], 'rb').read()
assert len(raw) % 256 == 0, len(raw)
text = raw.decode('cp1252')  # strict: an undefined byte fails
fields = {'company': (0, 5), 'date': (5, 8), 'type': (13, 1), 'account': (14, 12),
          'text': (26, 30), 'document': (56, 10), 'amount1': (66, 14), 'amount2': (80, 14),
          'rate': (94, 5), 'account2': (99, 12), 'nif': (111, 14), 're_rate': (125, 5),
          're_amount': (130, 14)}
out = []
for i in range(0, len(raw), 256):
    rec = raw[i:i + 256]
    assert rec[254:] == b'\r\n', rec
    body = rec[:254].decode('cp1252')
    assert body[144:] == ' ' * 110
    out.append({k: body[o:o + w].rstrip(' ') for k, (o, w) in fields.items()})
print(json.dumps(out))
)";

// The order matters. Control characters become spaces first, because the code page step would turn
// U+0085 into "?". Decomposition then splits "Ñ" into "N" and a mark, which is dropped, and what
// the code page lacks ends as "?": "½" becomes "1", a fraction slash and "2", so "1?2".
constexpr const char* TEXT_RULE = R"(
import json, sys, unicodedata
out = []
for s in json.load(open(sys.argv[1])):
    s = ''.join(' ' if ord(c) < 0x20 or 0x80 <= ord(c) < 0xA0 else c for c in s)
    s = ''.join(c for c in unicodedata.normalize('NFKD', s) if not unicodedata.combining(c))
    out.append(s.encode('cp1252', 'replace').decode('cp1252'))
print(json.dumps(out))
)";

// Starts from the effective settings for an empty configuration, so the accounts expected below
// are the defaults, and sets just the switch for collections.
json cfg(bool collections = true) {
  json c = accounting::effective(json());
  c["include_collections"] = collections;
  return c;
}

class A3Test : public qv::testing::IsolatedTest {
 protected:
  // Returns one object per record in file order, so an index in the tests is the position of the
  // record in the file.
  json read(const std::filesystem::path& path) { return run_python(root(), READ_A3, {path}); }
};

TEST_F(A3Test, TextRuleAgreesWithPythonsDecompositionAndCodePage) {
  const json texts = {"Ñandú, S.L.",     "ç€ß·", "Nº 1…",        "½", "Ωмир中文", "a\tb\r\nc",
                      "x\u0085y\u009fz", "ﬁＡ",  "plain ASCII ~"};
  qv::testing::write_file(root() / "texts.json", texts.dump());
  const json want = run_python(root(), TEXT_RULE, {(root() / "texts.json").string()});
  ASSERT_EQ(want.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // The result is compared as UTF-8 and is not limited to ASCII: "€" and "ß" exist in the code
    // page and stay.
    EXPECT_EQ(ascii_text(texts[i].get<std::string>()), want[i].get<std::string>()) << i;
  }
  // Ill-formed bytes cannot reach python as text; they become "?".
  EXPECT_EQ(ascii_text("\xC3\x28"), "?(");
}

TEST_F(A3Test, NumbersAndDocumentNumbersKeepTheirWidths) {
  struct Amount {
    const char* value;
    const char* text;
  };
  // An amount takes 14 characters: a sign, ten digits, the point and two decimals. The sign is
  // chosen after rounding, so -0.004 is written as plus zero. Decimal holds 2.675 exactly and
  // gives 2.68, where a double would give 2.67.
  for (const Amount& c : std::vector<Amount>{{"1000", "+0000001000.00"},
                                             {"-0.004", "+0000000000.00"},
                                             {"-50", "-0000000050.00"},
                                             {"2.675", "+0000000002.68"},
                                             {"9999999999.99", "+9999999999.99"}}) {
    EXPECT_EQ(amount(*Decimal::parse(c.value)), c.text) << c.value;
  }
  // Eleven integer digits do not fit the field; the call throws rather than cutting the number or
  // widening the record.
  EXPECT_THROW(amount(*Decimal::parse("-10000000000")), std::out_of_range);
  // Rates are written in hundredths with five digits and no point: 21 becomes 2100 and then
  // "02100".
  EXPECT_EQ(rate_field(Decimal{21}), "02100");
  EXPECT_EQ(rate_field(*Decimal::parse("5.5")), "00550");
  EXPECT_EQ(rate_field(Decimal{0}), "00000");
  struct Doc {
    const char *series, *number, *full, *want;
  };
  // The result has at most ten characters, letters and digits only. The number loses its leading
  // zeros and takes at least four digits, and the series is cut to the room left: "FACT2026B" and
  // 15 give "FACT20" and "0015". A long number pushes the series out and keeps its last ten
  // digits. Without a number the end of the full name is used, and without that the series alone.
  for (const Doc& c : std::vector<Doc>{{"F1-2026", "000001", "", "F120260001"},
                                       {"FACT-2026-B", "15", "", "FACT200015"},
                                       {"", "7", "", "0000000007"},
                                       {"A", "123456789012", "", "3456789012"},
                                       {"A-1", "", "A-1/2026-XYZ-000123", "6XYZ000123"},
                                       {"A-1", "", "", "A1"},
                                       {"S", "000", "", "S000000000"}}) {
    EXPECT_EQ(squeeze_document(c.series, c.number, c.full), c.want) << c.series << "/" << c.number;
  }
}

TEST_F(A3Test, FileHoldsInvoicesDetailsRectificationsAndCollections) {
  // Bases of 100 and 2 x 25 = 50 carry VAT of 21 and 5. Withholding is 15 % of 150, or 22.50, so
  // the invoice record must show 176 - 22.50 = 153.50.
  json f1 = invoice_row(1, "F1", "F1-2026", "000001", "2026-03-02",
                        json::array({line(1, 100, 21), line(2, 25, 10)}),
                        {{"irpf_rate", 15}, {"payment_type", "02"}});
  // The accents and the line break exercise the text rule inside a real record: a raw line break
  // would look like the end of a record.
  f1["recipient_name"] = "Ñandú\nS.L.";
  // The customer id forms the end of the customer account, 4300000015; the refund's record shows
  // the general account 4300000000.
  f1["customer_id"] = 15;
  json refund =
      invoice_row(2, "R1", "R", "3", "2026-03-03", json::array({line(-1, 100, 21)}),
                  {{"original_invoice_series", "F1-2026"}, {"original_invoice_number", "000007"}});
  // With no recipient name, the record's text falls back to the tax number.
  refund["recipient_name"] = "";
  json upward = invoice_row(3, "R2", "R", "4", "2026-03-04", json::array({line(1, 50, 21)}));
  json f3 = invoice_row(4, "F3", "S", "5", "2026-03-05", json::array({line(1, 10, 21)}));
  std::vector<AccountingRecord> records = {build_record(f1), build_record(refund),
                                           build_record(upward), build_record(f3)};
  // This invoice is not among the exported records. It is passed separately so that its later
  // payment can find the account and document number, and it gets no invoice record of its own.
  const std::vector<AccountingRecord> settled = {build_record(
      invoice_row(9, "F1", "F1-2025", "000090", "2025-12-30", json::array({line(1, 10, 0)})))};
  const json payments = json::array(
      {{{"id", 1}, {"invoice_id", 1}, {"amount", -50.0}, {"payment_date", "2026-03-10"}},
       {{"id", 2}, {"invoice_id", 9}, {"amount", 10.0}, {"payment_date", "2026-03-11"}},
       {{"id", 3}, {"invoice_id", 4}, {"amount", 12.1}, {"payment_date", "2026-03-12"}},
       {{"id", 4}, {"invoice_id", 77}, {"amount", 1.0}, {"payment_date", "2026-03-12"}}});
  const auto path = root() / "SUENLACE.DAT";
  EXPECT_EQ(write_suenlace(path, records, cfg(), payments, settled),
            std::vector<std::string>{"a3_beta"});
  const json got = read(path);
  // Three records for the first invoice, three for the refund with its reference, two for the
  // upward rectification, none for the F3, and two collections make ten.
  ASSERT_EQ(got.size(), 10u) << got.dump(1);
  // Compares just the fields listed for a record. Every name used must be one of the reader's
  // field names, because operator[] on a constant json does not handle a missing key.
  const auto expect = [&](size_t i, const json& fields) {
    SCOPED_TRACE(i);
    for (const auto& [k, v] : fields.items()) EXPECT_EQ(got[i][k], v) << k;
  };
  // The first amount is the total after withholding and the second is the withheld sum. The rate
  // stays blank here and is filled in the detail records.
  expect(0, {{"company", "00001"},
             {"date", "20260302"},
             {"type", "1"},
             {"account", "4300000015"},
             {"text", "Nandu S.L."},
             {"document", "F120260001"},
             {"amount1", "+0000000153.50"},
             {"amount2", "+0000000022.50"},
             {"rate", ""},
             {"nif", "B11111111"}});
  expect(1, {{"type", "9"},
             {"account", "7000000000"},
             {"text", "Base 21%"},
             {"amount1", "+0000000100.00"},
             {"amount2", "+0000000021.00"},
             {"rate", "02100"},
             {"account2", "4770000000"},
             {"nif", ""}});
  expect(2, {{"type", "9"},
             {"text", "Base 10%"},
             {"rate", "01000"},
             {"amount1", "+0000000050.00"},
             {"amount2", "+0000000005.00"}});
  // A reduction reads as a positive rectification, as before.
  expect(3, {{"type", "2"},
             {"text", "B11111111"},
             {"document", "R000000003"},
             {"amount1", "+0000000121.00"},
             {"amount2", "+0000000000.00"}});
  expect(4, {{"type", "9"}, {"amount1", "+0000000100.00"}, {"amount2", "+0000000021.00"}});
  // This extra record names the rectified invoice: in full in the text and in its squeezed form,
  // "F12026" plus "0007", in the second account field. It carries no amount.
  expect(5, {{"type", "4"},
             {"text", "Rectifica F1-2026-000007"},
             {"account2", "F120260007"},
             {"amount1", ""},
             {"account", "4300000000"}});
  // A rectification upwards is a negative rectification, never a reduction.
  expect(6, {{"type", "2"}, {"amount1", "-0000000060.50"}});
  expect(7, {{"type", "9"}, {"amount1", "-0000000050.00"}, {"amount2", "-0000000010.50"}});
  // Collections: the reversal on cash, the earlier invoice's from its own record; the F3's and
  // an unknown invoice's are left out.
  expect(8, {{"type", "0"},
             {"date", "20260310"},
             {"account", "4300000015"},
             {"text", "Cobro F1-2026-000001"},
             {"amount1", "-0000000050.00"},
             {"account2", "5700000000"}});
  expect(9, {{"type", "0"},
             {"text", "Cobro F1-2025-000090"},
             {"document", "F120250090"},
             {"amount1", "+0000000010.00"},
             {"account2", "5720000000"}});

  // Without payments the two collection records disappear and the eight invoice records remain.
  EXPECT_EQ(build_lines(records, cfg(), json::array()).size(), 8u);
  const std::vector<AccountingRecord> only_f3 = {records[3]};
  // Here the F3 is the only record and no earlier invoices are passed, so none of the four
  // payments leads to a collection either. The file is still written, replacing the earlier
  // content with nothing, and the same code is returned.
  EXPECT_EQ(write_suenlace(path, only_f3, cfg(), payments), std::vector<std::string>{"a3_beta"});
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(A3Test, EachInvoiceKeepsOneSignAndCarriesItsSurcharge) {
  // A stray detail of the other sign (a -0.01 quota) is written as an absolute value; a raising
  // rectification stays negative as a whole, its surcharge included.
  json invoice = invoice_row(1, "F1", "A", "1", "2026-03-02",
                             json::array({line(1, 100, 21, "S1", 5.2), line(1, 50, 10)}));
  AccountingRecord stray = build_record(invoice);
  // The quota is changed after the record was built, so the invoice total keeps its 100 + 21 +
  // 5.20 + 50 + 5 = 181.20 and only the second detail shows the odd value.
  stray.rates[1].vat = *Decimal::parse("-0.01");
  AccountingRecord upward = build_record(
      invoice_row(2, "R2", "R", "2", "2026-03-04", json::array({line(1, 50, 21, "S1", 5.2)})));
  const auto path = root() / "SUENLACE.DAT";
  write_suenlace(path, {stray, upward}, cfg(), json::array());
  const json got = read(path);
  ASSERT_EQ(got.size(), 5u) << got.dump(1);
  struct Want {
    size_t index;
    const char *amount1, *amount2, *re_rate, *re_amount;
  };
  // Records 0 to 2 belong to the first invoice and 3 to 4 to the rectification. The quota of -0.01
  // appears as +0.01, since the sign comes from the invoice as a whole. The rectification raises
  // by 50 + 10.50 + 2.60 = 63.10, so its total, base, quota and surcharge are all negative.
  // Surcharge fields stay blank on totals and on details without one.
  for (const Want& w : {Want{0, "+0000000181.20", "+0000000000.00", "", ""},
                        Want{1, "+0000000100.00", "+0000000021.00", "00520", "+0000000005.20"},
                        Want{2, "+0000000050.00", "+0000000000.01", "", ""},
                        Want{3, "-0000000063.10", "+0000000000.00", "", ""},
                        Want{4, "-0000000050.00", "-0000000010.50", "00520", "-0000000002.60"}}) {
    SCOPED_TRACE(w.index);
    EXPECT_EQ(got[w.index]["amount1"], w.amount1);
    EXPECT_EQ(got[w.index]["amount2"], w.amount2);
    EXPECT_EQ(got[w.index]["re_rate"], w.re_rate);
    EXPECT_EQ(got[w.index]["re_amount"], w.re_amount);
  }
}

TEST_F(A3Test, AnAmountTooLargeFailsNamingTheInvoiceAndKeepsTheFile) {
  const auto path = root() / "SUENLACE.DAT";
  // An existing file is needed to show that a failed export leaves the previous one untouched.
  qv::testing::write_file(path, "earlier");
  // 1e10 has eleven integer digits, one more than the amount field holds. The exception must be an
  // A3Error carrying the invoice number, as another type would escape the catch below and fail the
  // test.
  const std::vector<AccountingRecord> records = {
      build_record(invoice_row(1, "F1", "A", "77", "2026-01-01", json::array({line(1, 1e10, 0)})))};
  try {
    write_suenlace(path, records, cfg(), json::array());
    ADD_FAILURE() << "no error";
  } catch (const A3Error& e) {
    EXPECT_NE(std::string(e.what()).find("A-77"), std::string::npos) << e.what();
  }
  EXPECT_EQ(qv::testing::read_file(path), "earlier");
}

}  // namespace
}  // namespace qv::services::a3_suenlace_writer
