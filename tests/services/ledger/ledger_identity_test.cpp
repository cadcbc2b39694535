/*
 * Pins down the values a ledger entry is identified by: amounts as whole cents, ISO dates,
 * normalised lines and the fingerprint hashed from them. Tables fix the edge cases, and where the
 * behaviour has to equal Python's, the same input goes through a Python script and the answers are
 * compared. Amounts and dates feed the lines, the lines are netted and sorted, and the fingerprint
 * covers the result, so a change in an early step shows up in the hash. Refusals are checked by
 * their reason and by the offending value they carry.
 */
#include "services/ledger/ledger_identity.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <random>

#include "ledger_test_support.h"
#include "utils/pkcs12.h"
#include "utils/pyconv.h"

namespace qv::services {
namespace {

using testing::run_python;

// Used by the tests that run Python, which need root() as a place to work in; the others are plain
// tests.
class LedgerIdentityTest : public qv::testing::IsolatedTest {};

// The reason also picks the function under test: bad_amount calls to_cents, anything else
// iso_date. Wrapping the literal in a std::string compares text, not pointers. Answers the refused
// value as the error reports it; another exception type passes through and fails the test.
std::string refused(const json& value, const char* reason) {
  try {
    reason == std::string("bad_amount") ? (void)to_cents(value) : (void)iso_date(value);
  } catch (const LedgerError& error) {
    EXPECT_EQ(error.reason(), reason);
    return error.details().at("value").get<std::string>();
  }
  ADD_FAILURE() << value.dump() << " was accepted";
  return "";
}

TEST(LedgerMoney, ToCentsReadsTextNumbersAndRefusesTheRest) {
  // Halves round away from zero: 12.345 gives 1235 and -3,005 gives -301. A double is rounded by
  // its shortest decimal text, so 2.675 gives 268 although its binary value lies a little below
  // the half. Null and empty text count as zero, and a single comma is a decimal separator. The
  // largest magnitude is 2^53 - 1 cents.
  const struct {
    json value;
    int64_t cents;
  } accepted[] = {{nullptr, 0},
                  {"", 0},
                  {"0", 0},
                  {"1,5", 150},
                  {"12.345", 1235},
                  {"-3,005", -301},
                  {" 7 ", 700},
                  {"+5", 500},
                  {"1e3", 100000},
                  {2.675, 268},
                  {1.005, 101},
                  {0.1 + 0.2, 30},
                  {-0.005, -1},
                  {"-0.004", 0},
                  {"0.005", 1},
                  {42, 4200},
                  {"90071992547409.91", 9007199254740991},
                  {"-90071992547409.91", -9007199254740991},
                  {"0.0000000000000000000000000001", 0},
                  {1e-7, 0}};
  for (const auto& row : accepted) EXPECT_EQ(to_cents(row.value), row.cents) << row.value.dump();

  // The detail repeats the input as Python would print it, hence True and False for booleans. Text
  // with both separators is refused, not guessed at, and a lone blank is refused although an empty
  // string is zero.
  const struct {
    json value;
    const char* detail;
  } rejected[] = {{" ", " "},
                  {"1.234,56", "1.234,56"},
                  {"1,234.56", "1,234.56"},
                  {"abc", "abc"},
                  {"NaN", "NaN"},
                  {"Infinity", "Infinity"},
                  {true, "True"},
                  {false, "False"},
                  {"1e26", "1e26"},
                  {"90071992547409.92", "90071992547409.92"},  // 2^53 cents
                  {"1e999999999", "1e999999999"},
                  {json::array({1}), "[1]"}};
  for (const auto& row : rejected) {
    EXPECT_EQ(refused(row.value, "bad_amount"), row.detail) << row.value.dump();
  }
}

TEST_F(LedgerIdentityTest, ToCentsOfGeneratedFloatsEqualsPythonDecimalQuantize) {
  // A fixed seed gives the same amounts on every run, so a failure can be repeated.
  std::mt19937_64 random(20240506);
  std::uniform_real_distribution<double> amount(-1e6, 1e6);
  json values = json::array();
  for (int i = 0; i < 400; ++i) {
    double v = amount(random);
    if (i % 4 == 0) v = std::round(v * 1000) / 1000;  // many three-decimal halves
    // Puts the value exactly on a half cent on both sides of zero: 12.005 gives 1201, and -12 +
    // 0.005 = -11.995 gives -1200.
    if (i % 7 == 0) v = std::round(v) + 0.005;
    values.push_back(v);
  }
  // Decimal(repr(v)) starts from the shortest text of the double, the same starting point to_cents
  // has to use.
  const json expected = run_python(
      root(),
      "import sys, json\nfrom decimal import Decimal, ROUND_HALF_UP\n"
      "vs = json.load(sys.stdin)\n"
      "print(json.dumps([int(Decimal(repr(v)).quantize(Decimal('0.01'), ROUND_HALF_UP) * 100) "
      "for v in vs]))\n",
      values);
  for (size_t i = 0; i < values.size(); ++i) {
    // On a mismatch the message shows the digits the rounding was decided on.
    EXPECT_EQ(to_cents(values[i]), expected[i].get<int64_t>()) << utils::float_repr(values[i]);
  }
}

TEST(LedgerMoney, FromCentsIsExactDivision) {
  // Compared exactly, with no tolerance: one correctly rounded division by 100 gives the same
  // double as the decimal literal.
  EXPECT_EQ(from_cents(12345), 123.45);
  EXPECT_EQ(from_cents(-5), -0.05);
  EXPECT_EQ(from_cents(0), 0.0);
  EXPECT_EQ(from_cents(9007199254740991), 9007199254740991 / 100.0);
}

TEST_F(LedgerIdentityTest, IsoDateAgreesWithPythonFromisoformat) {
  // Calendar, compact and week forms, valid or not. The script cuts each to ten characters first,
  // so a time or a trailing letter after the date is accepted, while a leading blank pushes the
  // last digit out and is refused. Week 53 exists in 2020 but not in 2024.
  const json inputs = {
      "2024-05-06", "2024-05-06T10:15:00", "20240506",   "2024-W19-1",  "2024W191",    "2024-W19",
      "2024W19",    "2024-0506",           "202405-06",  "2024-5-6",    "06/05/2024",  "2024-02-30",
      "0000-01-01", "2024-02-29",          "2023-02-29", "9999-12-31",  "2024-W53-1",  "2020-W53-7",
      "2024-W00-1", "2024-W19-8",          "2024-13-01", " 2024-05-06", "2024-05-06x", "2024-05"};
  const json expected =
      run_python(root(),
                 "import sys, json, datetime\n"
                 "out = []\n"
                 "for v in json.load(sys.stdin):\n"
                 "    try: out.append(datetime.date.fromisoformat(v[:10]).isoformat())\n"
                 "    except ValueError: out.append(None)\n"
                 "print(json.dumps(out))\n",
                 inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (expected[i].is_null()) {
      // The error carries the whole input, not the ten characters that were parsed.
      EXPECT_EQ(refused(inputs[i], "bad_date"), inputs[i].get<std::string>());
    } else {
      EXPECT_EQ(iso_date(inputs[i]), expected[i].get<std::string>()) << inputs[i];
    }
  }
  EXPECT_EQ(refused("", "bad_date"), "");
  EXPECT_EQ(refused(nullptr, "bad_date"), "None");
}

TEST(LedgerDates, DayAfterStepsOneCalendarDay) {
  // 2024 is a leap year. The last day of 9999 is a valid date with no successor, so it fails
  // differently from 30 February, which is no date at all.
  EXPECT_EQ(day_after("2024-02-28"), "2024-02-29");
  EXPECT_EQ(day_after("2024-12-31"), "2025-01-01");
  EXPECT_THROW(day_after("9999-12-31"), std::out_of_range);
  EXPECT_THROW(day_after("2024-02-30"), std::invalid_argument);
}

TEST(LedgerLines, NormaliseKeepsOnePositiveSide) {
  // A line is reduced to debit minus credit: a positive net goes to debit, a negative one to
  // credit with its sign turned, and zero drops the line. Thus 30 against 100 becomes a credit of
  // 70. A fractional number is truncated, 12.9 to 12, while the text 1.5 is refused further down.
  const struct {
    json line;
    json expected;  // [debit, credit], or null when dropped
  } cases[] = {{{{"debit", 500}}, {500, 0}},
               {{{"debit", -500}}, {0, 500}},
               {{{"debit", 100}, {"credit", 30}}, {70, 0}},
               {{{"debit", 30}, {"credit", 100}}, {0, 70}},
               {{{"credit", -20}}, {20, 0}},
               {{{"debit", 40}, {"credit", 40}}, nullptr},
               {json::object(), nullptr},
               {{{"debit", 12.9}}, {12, 0}},
               {{{"debit", "7"}}, {7, 0}}};
  for (const auto& row : cases) {
    json line = row.line;
    line["account"] = "430";
    // The comparison below is on the whole object, so an unknown key that survived, or a missing
    // default, would fail it.
    line["extra"] = "dropped";
    const json out = normalise_lines(json::array({line}));
    if (row.expected.is_null()) {
      EXPECT_TRUE(out.empty()) << row.line.dump();
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], json({{"account", "430"},
                            {"debit", row.expected[0]},
                            {"credit", row.expected[1]},
                            {"party_nif", ""},
                            {"party_name", ""},
                            {"memo", ""}}));
  }
  EXPECT_TRUE(normalise_lines(json::array()).empty());
  EXPECT_THROW(normalise_lines(json::array({{{"account", "1"}, {"debit", "1.5"}}})),
               std::invalid_argument);
}

// A balanced invoice, 12100 = 10000 + 2100, with its lines deliberately out of account order so
// that the sorting shows.
Posting example() {
  Posting posting{"B12345678", "2024-05-06", "Factura"};
  posting.lines = json::array({{{"account", "700"}, {"credit", 10000}},
                               {{"account", "430"}, {"debit", 12100}, {"party_nif", "B87654321"}},
                               {{"account", "477"}, {"credit", 2100}}});
  return posting;
}

TEST(LedgerFingerprint, IsTheHashOfThePythonPayload) {
  // The hashed text has the lines sorted by account, each as account, debit, credit and party NIF,
  // with Python's spacing after commas. Changing a space or the order would change the fingerprint
  // of every entry.
  const std::string payload =
      R"(["B12345678", "2024-05-06", [["430", 12100, 0, "B87654321"], ["477", 0, 2100, ""], ["700", 0, 10000, ""]]])";
  EXPECT_EQ(fingerprint(example()), utils::sha256_hex(payload));
  // Its one line nets to zero and is dropped, which leaves an empty list in the payload.
  Posting empty{"B1", "2024-01-01", "x"};
  empty.lines = json::array({{{"account", "1"}, {"debit", 5}, {"credit", 5}}});
  EXPECT_EQ(fingerprint(empty), utils::sha256_hex(R"(["B1", "2024-01-01", []])"));
}

TEST_F(LedgerIdentityTest, NonAsciiPayloadMatchesPythonDefaultDumps) {
  // Python's default dumps escapes whatever is not ASCII, and the clef lies beyond 16 bits, so it
  // becomes two surrogate escapes. The tab and the quote need their own escapes too.
  Posting posting{"Ñ1", "2024-05-06", ""};
  posting.lines = json::array({{{"account", "43€"}, {"debit", 1}, {"party_nif", "𝄞\t\"x"}},
                               {{"account", "4ñ"}, {"credit", 1}}});
  const json expected = run_python(
      root(),
      "import sys, json, hashlib\n"
      "d = json.load(sys.stdin)\n"
      "print(json.dumps(hashlib.sha256(json.dumps(d).encode()).hexdigest()))\n",
      json::array(
          {"Ñ1", "2024-05-06",
           json::array({json::array({"43€", 1, 0, "𝄞\t\"x"}), json::array({"4ñ", 0, 1, ""})})}));
  EXPECT_EQ(fingerprint(posting), expected.get<std::string>());
}

TEST(LedgerFingerprint, KeepsTheIdentityAndOnlyTheIdentity) {
  const std::string base = fingerprint(example());
  // Applies one change to a fresh example, so the cases do not add up.
  auto changed = [](auto change) {
    Posting posting = example();
    change(posting);
    return fingerprint(posting);
  };
  // Same identity.
  EXPECT_EQ(changed([](Posting& p) { std::reverse(p.lines.begin(), p.lines.end()); }), base);
  // Texts, references, warnings, memos and party names can change without making it another entry.
  EXPECT_EQ(changed([](Posting& p) {
              p.description = "other";
              p.source_ref = "R";
              p.warnings = {"w"};
              p.lines[0]["memo"] = "m";
              p.lines[1]["party_name"] = "Name";
            }),
            base);
  EXPECT_EQ(changed([](Posting& p) {
              p.lines.push_back({{"account", "1"}, {"debit", 3}, {"credit", 3}});
            }),
            base);
  // A debit of -10000 is the same as the credit of 10000 it replaces; likewise 12200 against 100
  // nets to the 12100 below.
  EXPECT_EQ(changed([](Posting& p) {
              p.lines[0] = {{"account", "700"}, {"debit", -10000}};
            }),
            base);
  EXPECT_EQ(
      changed([](Posting& p) {
        p.lines[1] = {
            {"account", "430"}, {"debit", 12200}, {"credit", 100}, {"party_nif", "B87654321"}};
      }),
      base);
  // Another identity.
  EXPECT_NE(changed([](Posting& p) { p.entry_date = "2024-05-07"; }), base);
  EXPECT_NE(changed([](Posting& p) { p.issuer_nif = "B1"; }), base);
  EXPECT_NE(changed([](Posting& p) { p.lines[2]["account"] = "4770"; }), base);
  EXPECT_NE(changed([](Posting& p) { p.lines[2]["credit"] = 2101; }), base);
  EXPECT_NE(changed([](Posting& p) { p.lines[1]["party_nif"] = "X"; }), base);
}

}  // namespace
}  // namespace qv::services
