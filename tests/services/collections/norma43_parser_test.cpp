/*
 * Builds Norma 43 bank statements record by record and checks what the parser makes of them. The
 * small builders produce fixed-width records, lines() joins them, and the tests hand that text to
 * parse_norma43_text or parse_norma43_statement, or go through a real file with parse_norma43.
 * Results are compared as JSON: accounts holding movements, plus errors, which make ok false, and
 * warnings, which do not. Account codes, IBANs, movement text and fingerprints are tested on their
 * own as well. The builders' default account recurs as literals in the expectations, so changing a
 * default breaks several tests at once.
 */
#include "services/collections/norma43_parser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "support/xml_checks.h"

namespace qv::services {
namespace {

// Text longer than the width is cut as well as short text padded, so a caller's text cannot shift
// the columns that follow it.
std::string field(std::string text, std::size_t width) {
  text.resize(width, ' ');
  return text;
}

// The value must be non-negative and fit the width: the count of zeros is an unsigned difference
// and would wrap round to a huge length if there were more digits than columns. number(12050, 14)
// gives 00000000012050, which the parser reads as 120.50.
std::string number(int64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  return std::string(width - digits.size(), '0') + digits;
}

// The widths 2+4+4+10+6+6+1+14+3+1+26+3 make 80 columns. Amounts are in cents, so the default
// 10000 comes back as an opening balance of 100.0. Since from and account are inserted unpadded,
// they must keep 6 and 10 characters; even the blank date among the damaged cases is six spaces
// long.
std::string header(const std::string& from = "261201", int64_t opening_cents = 10000,
                   const std::string& account = "0123456789") {
  return "11" + std::string("1234") + "5678" + account + from + "261231" + "2" +
         number(opening_cents, 14) + "978" + "3" + field("ACME SL", 26) + "   ";
}

// Also 80 columns. The flag after "000" carries the direction, 2 for a credit and 1 for a debit,
// so cents stays positive. The first reference starts at offset 52 and the second at 64, an offset
// the file test below relies on when it overwrites part of the record.
std::string movement(bool credit, int64_t cents, const std::string& doc = "0000000001",
                     const std::string& value_date = "261205") {
  return "22" + std::string("    ") + "0001" + "261205" + value_date + "02" + "000" +
         (credit ? "2" : "1") + number(cents, 14) + field(doc, 10) + field("REF1", 12) +
         field("", 16);
}

// The parser compares these counts and totals with the movements it has read, so a test expecting
// no warnings must pass figures that match. Entity, office and account are fixed to the defaults
// of header().
std::string trailer(int debits, int64_t debit_cents, int credits, int64_t credit_cents,
                    int64_t closing_cents) {
  return "33" + std::string("12345678") + "0123456789" + number(debits, 5) +
         number(debit_cents, 14) + number(credits, 5) + number(credit_cents, 14) + "2" +
         number(closing_cents, 14) + "978" + "    ";
}

// The count covers the records before this one and leaves this one out: a header and a trailer
// need eof(2).
std::string eof(int count) {
  return "88" + std::string(18, '9') + number(count, 6) + field("", 54);
}

std::string lines(std::initializer_list<std::string> records, const char* end = "\r\n") {
  std::string out;
  for (const auto& r : records) out += r + end;
  return out;
}

// The check digit is a weighted sum modulo 11, taken from 11, where 11 becomes 0 and 10 becomes 1.
// The four inputs cover both special results: 0123456789 sums to 285, remainder 10, digit 1;
// 1000000000 leaves remainder 1, so 10 turns into 1; 0012345678 sums to 231, remainder 0, digit 0.
TEST(Norma43Codes, AccountCodesAndIbans) {
  const struct {
    const char* digits;
    const char* expected;
  } digits[] = {{"0000000000", "0"}, {"1000000000", "1"}, {"0123456789", "1"}, {"0012345678", "0"}};
  for (const auto& c : digits) EXPECT_EQ(ccc_check_digit(c.digits), c.expected) << c.digits;

  EXPECT_EQ(ccc_from_parts("1234", "5678", "0123456789"), "12345678010123456789");
  // Short parts are filled with zeros on the left before the check digits are computed: 0012 0005,
  // then 03, then 0000000077.
  EXPECT_EQ(ccc_from_parts("12", "5", "77"), "00120005030000000077");
  // A blank or a letter inside a part gives an empty code; it is not treated as a part to be
  // padded.
  for (const auto* bad : {" 123", "12A4"}) EXPECT_EQ(ccc_from_parts(bad, "5678", "1"), "") << bad;

  EXPECT_EQ(iban_from_ccc("12345678010123456789"), "ES5812345678010123456789");
  // Here the IBAN check number is 5, which has to be written as 05 to keep the length at 24.
  EXPECT_EQ(iban_from_ccc("12345678090000000019"), "ES0512345678090000000019");
  // Besides 19 and 21 digits, two inputs have the right length of 20 but end in a space or a
  // letter, so a length check alone would let them through.
  for (const auto* bad : {"1234567801012345678", "123456780101234567890", "1234567801012345678 ",
                          "1234567801012345678A", ""}) {
    EXPECT_EQ(iban_from_ccc(bad), "") << bad;
  }
  // An iban that is present but empty counts as missing, and the IBAN is then derived from the
  // ccc.
  EXPECT_EQ(account_iban({{"iban", ""}, {"ccc", "12345678010123456789"}}),
            "ES5812345678010123456789");
  EXPECT_EQ(account_iban(json::object()), "");
}

// The text joins concepts, both references and the document in that order, drops empty parts and
// squeezes runs of spaces. The fingerprint identifies a movement across files, so it must depend
// on what the bank states and not on where the row stands.
TEST(Norma43Codes, MovementTextAndFingerprint) {
  const json mov = {{"concepts", {"  PAGO  FACTURA 17 ", ""}},
                    {"ref1", ""},
                    {"ref2", "AB  12"},
                    {"document", "0000000001"}};
  EXPECT_EQ(movement_text(mov), "PAGO FACTURA 17 AB 12 0000000001");
  EXPECT_EQ(movement_text(json::object()), "");

  const json account = {{"entity", "1234"}, {"office", "5678"}, {"account", "0123456789"}};
  json a = {{"op_date", "2026-12-05"}, {"is_credit", true}, {"amount", 120.5}};
  json b = a;
  b["amount"] = 120.50;
  // The line number and the movement's own office are left out of the fingerprint, so these
  // changes must not alter it.
  b["line"] = 9;
  b["office"] = "9999";
  EXPECT_EQ(movement_fingerprint(account, a), movement_fingerprint(account, b));
  // The third argument is the ordinal that tells identical rows of one account apart.
  EXPECT_NE(movement_fingerprint(account, a), movement_fingerprint(account, a, 1));
  json debit = a;
  debit["is_credit"] = false;
  EXPECT_NE(movement_fingerprint(account, a), movement_fingerprint(account, debit));
  // The fourteen parts joined by "|", hashed as UTF-8.
  EXPECT_EQ(movement_fingerprint(json::object(), json::object()),
            "48106664d836f9dc9f8c89e022d7ff6065f08bf35d084c53ef2ab91d4aa248cd");
  // A literal digest pins the order and formatting of the hashed parts. Comparing two fresh
  // fingerprints would not notice a change there, although it would stop rows from matching
  // fingerprints computed earlier.
  EXPECT_EQ(movement_fingerprint(account, a),
            "adb08ad4b70a6993d8c5e29a7b995238ff5617f3abe90e1425405fb8fc6630e9");
}

// The figures agree with each other, which is why no warning is expected: 10000 + 12050 - 2000
// gives the closing 20050, and seven records precede the end record.
TEST(Norma43Parser, ReadsAStatement) {
  const std::string text = lines(
      {header(), movement(true, 12050), "2301" + field("  PAGO   FACTURA", 38) + field("F-7", 38),
       "2401" + std::string("978") + number(12050, 14), "2402" + std::string("840") + number(1, 14),
       movement(false, 2000, "0000000002"), trailer(1, 2000, 1, 12050, 20050), eof(7)});
  const json result = parse_norma43_text(text);
  ASSERT_TRUE(result["ok"]) << result.dump(2);
  EXPECT_EQ(result["warnings"], json::array()) << result.dump(2);
  EXPECT_EQ(result["movement_count"], 2);
  const json& account = result["accounts"][0];
  EXPECT_EQ(account["ccc"], "12345678010123456789");
  EXPECT_EQ(account["iban"], "ES5812345678010123456789");
  EXPECT_EQ(account["date_from"], "2026-12-01");
  EXPECT_EQ(account["opening_balance"], 100.0);
  EXPECT_EQ(account["currency"], "EUR");
  EXPECT_EQ(account["name"], "ACME SL");
  EXPECT_EQ(account["closing_balance"], 200.5);
  EXPECT_EQ(account["debit_count"], 1);
  const json& credit = account["movements"][0];
  EXPECT_EQ(credit["amount"], 120.5);
  EXPECT_EQ(credit["concept_label"], "Abonos");
  // One concept record carries two 38-column halves; they become a single entry with the padding
  // between them squeezed to one space.
  EXPECT_EQ(credit["concepts"], json::array({"PAGO FACTURA F-7"}));
  // Of the two equivalence records the first is kept; the 2402 record neither replaces it nor
  // draws a warning.
  EXPECT_EQ(credit["equivalence"], "978" + number(12050, 14));
  EXPECT_EQ(credit["text"], "PAGO FACTURA F-7 REF1 0000000001");
  EXPECT_EQ(credit["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(account["movements"][1]["signed_amount"], -20.0);
  EXPECT_FALSE(account["movements"][1].contains("equivalence"));

  // Line ends of every kind give the same result.
  EXPECT_EQ(parse_norma43_text(lines({header(), movement(true, 12050)}, "\n")),
            parse_norma43_text(header() + "\r" + movement(true, 12050) + "\r\n"));
}

// Each case damages a statement in one way and lists every message expected, in order, so an
// additional message fails the test too.
TEST(Norma43Parser, MessagesForDamagedFiles) {
  const struct {
    std::string text;
    // A header with a bad date opens no account, so the movement after it is an error of its own.
    // Month 13 is refused, while 260231 draws no message. A bare "22" is read as if its missing
    // columns were blank, hence the flag ' '.
    std::vector<std::string> errors;
    // Trailer and record count mismatches are reported here and leave ok true. A trailer with an
    // unreadable total still closes its account: no missing-trailer warning joins the one about
    // the total.
    std::vector<std::string> warnings;
  } cases[] = {
      {"", {"no account header (11) found: not a Norma 43 file"}, {}},
      {"  \n\t\n", {"no account header (11) found: not a Norma 43 file"}, {}},
      {lines({movement(true, 1), movement(true, 2)}),
       {"line 1: movement before any account header (11)",
        "line 2: movement before any account header (11)"},
       {}},
      {lines({"2301TEXT", header(), movement(true, 1)}),
       {},
       {"line 1: concept line without a movement", "line 2: account has no 33 trailer"}},
      {lines({header(), "22"}),
       {"line 2: debit/credit flag must be 1 or 2 (' ')"},
       {"line 1: account has no 33 trailer"}},
      {lines({header("      "), movement(true, 1), trailer(0, 0, 1, 1, 1)}),
       {"line 1: start date is not a date ('      ')",
        "line 2: movement before any account header (11)"},
       {"line 3: trailer (33) without an open account"}},
      {lines({header("260231"), movement(true, 1), trailer(0, 0, 2, 2, 10001)}),
       {},
       {"line 3: trailer counts 0/2 differ from parsed 0/1",
        "line 3: trailer totals 0.00/0.02 differ from parsed 0.00/0.01"}},
      {lines(
           {header(), movement(true, 1), "33" + std::string(18, '0') + "00000" + "0000000000000x"}),
       {},
       {"line 3: debit total is not numeric ('0000000000000x')"}},
      {lines({header(), trailer(0, 0, 0, 0, 10000), eof(3)}),
       {},
       {"line 3: file declares 3 records, found 2"}},
      {lines({header(), "", trailer(0, 0, 0, 0, 10000), eof(2), header("261301")}),
       {"line 5: start date is not a date ('261301')"},
       {}},
      {lines({header(), trailer(0, 0, 0, 0, 10000), " 1", "ab"}),
       {},
       {"line 3: unknown record type ' 1' ignored", "line 4: unknown record type 'ab' ignored"}},
      // A byte-order mark read as Windows-1252 spoils the first record code.
      {decode_bytes("\xEF\xBB\xBF" + lines({header(), movement(true, 1)})),
       {"line 2: movement before any account header (11)"},
       {"line 1: unknown record type '\xC3\xAF\xC2\xBB' ignored"}},
      {"\xEF\xBB\xBF"
       "1",
       {"no account header (11) found: not a Norma 43 file"},
       {"line 1: unknown record type '\\ufeff1' ignored"}},
  };
  for (const auto& c : cases) {
    const json result = parse_norma43_text(c.text);
    EXPECT_EQ(result["errors"], json(c.errors)) << c.text;
    EXPECT_EQ(result["warnings"], json(c.warnings)) << c.text;
    EXPECT_EQ(result["ok"], c.errors.empty());
  }
}

// A second header closes the open account, and the warning names the line of the header that was
// left without a trailer.
TEST(Norma43Parser, AccountsWithoutTrailerAndRepeatedRows) {
  const std::string first = lines({header(), movement(true, 1000), movement(true, 1000),
                                   header("261201", 0, "0000000077"), movement(true, 1000)});
  const json result = parse_norma43_text(first);
  ASSERT_EQ(result["accounts"].size(), 2u);
  EXPECT_EQ(result["warnings"], json::array({"line 1: account has no 33 trailer",
                                             "line 4: account has no 33 trailer"}));
  const json& a = result["accounts"][0];
  EXPECT_TRUE(a["debit_count"].is_null());
  // With no trailer to read, the closing balance is computed: 100 + 10 + 10 = 120. The trailer's
  // counts stay null.
  EXPECT_EQ(a["closing_balance"], 120.0);
  const auto fp = [&](int account, int mov) {
    return result["accounts"][account]["movements"][mov]["fingerprint"].get<std::string>();
  };
  // The two rows are identical, so their ordinal alone separates them; the row in the other
  // account differs through the account code.
  EXPECT_NE(fp(0, 0), fp(0, 1));
  EXPECT_NE(fp(0, 0), fp(1, 0));
  // The same rows in a later file give the same fingerprints again.
  const json again = parse_norma43_text(lines({header(), movement(true, 1000)}));
  EXPECT_EQ(again["accounts"][0]["movements"][0]["fingerprint"], fp(0, 0));

  const auto [credits, debits] = split_movements(result["accounts"]);
  EXPECT_EQ(credits.size(), 3u);
  EXPECT_TRUE(debits.empty());
  // The rows returned by split_movements are copies that gain the account's iban, while the
  // accounts passed in stay unchanged. Dates being equal, line order puts the second account's row
  // last.
  EXPECT_EQ(credits[2]["iban"], result["accounts"][1]["iban"]);
  EXPECT_FALSE(result["accounts"][0]["movements"][0].contains("iban"));
}

// Checks that the typed statement and the JSON form agree, including fingerprints recomputed from
// the JSON rows.
TEST(Norma43Parser, TheRecordsAgreeWithTheDictionariesTheBridgeAnswers) {
  const std::string text =
      lines({header(), movement(true, 1000), "2301" + field("  PAGO  F-1 ", 76),
             movement(true, 1000), "2301" + field("  PAGO  F-1 ", 76), movement(false, 250, "D"),
             trailer(1, 250, 2, 2000, 11750), header("261201", 0, "0000000077"),
             movement(true, 1000)});
  const Norma43Statement statement = parse_norma43_statement(text);
  ASSERT_TRUE(statement.ok());
  ASSERT_EQ(statement.accounts.size(), 2u);
  EXPECT_EQ(statement.movements_of(statement.accounts[0]).size(), 3u);
  ASSERT_EQ(statement.movements_of(statement.accounts[1]).size(), 1u);
  EXPECT_EQ(statement.movements_of(statement.accounts[1])[0].line, 9);

  const json result = statement_json(statement);
  EXPECT_EQ(result, parse_norma43_text(text));
  // Each fingerprint is the one of the movement's dictionary, the repeated row's with ordinal 1.
  const json& accounts = result["accounts"];
  // Pairs of account index and ordinal, in reading order. The repeated credit gets 1, the
  // different debit gets 0, and counting starts again in the second account.
  const std::vector<std::pair<int, int>> ordinals = {{0, 0}, {0, 1}, {0, 0}, {1, 0}};
  std::size_t n = 0;
  for (const json& account : accounts) {
    for (const json& mov : account["movements"]) {
      const auto [which, ordinal] = ordinals[n++];
      EXPECT_EQ(mov["fingerprint"], movement_fingerprint(accounts[which], mov, ordinal));
      EXPECT_EQ(mov["text"], movement_text(mov));
    }
  }
  EXPECT_EQ(accounts[0]["movements"][1]["concepts"], json::array({"PAGO F-1"}));
}

TEST(Norma43Parser, SplitOrdersByValueDateThenOperationDateThenLine) {
  const json accounts = json::array(
      {{{"iban", "ES1"},
        {"movements",
         {{{"is_credit", true},
           {"value_date", "2026-12-05"},
           {"op_date", "2026-12-02"},
           {"line", 4}},
          {{"is_credit", true},
           {"value_date", "2026-12-05"},
           {"op_date", "2026-12-01"},
           {"line", 9}},
          {{"is_credit", true}, {"line", 12}},
          {{"is_credit", false}, {"value_date", "2026-12-01"}}}}},
       {{"ccc", "12345678010123456789"},
        {"movements", {{{"is_credit", true}, {"value_date", "2026-12-03"}, {"line", 2}}}}}});
  const auto [credits, debits] = split_movements(accounts);
  std::vector<int64_t> order;
  for (const auto& row : credits) order.push_back(row["line"].get<int64_t>());
  EXPECT_EQ(order, (std::vector<int64_t>{12, 2, 9, 4}));
  EXPECT_EQ(credits[1]["iban"], "ES5812345678010123456789");
  EXPECT_EQ(debits.size(), 1u);
}

class Norma43File : public testing::IsolatedTest {};

TEST_F(Norma43File, DecodesWindows1252OrLatin1AndReportsUnreadableFiles) {
  EXPECT_EQ(decode_bytes("N\xF3mina \x80"), "N\xC3\xB3mina \xE2\x82\xAC");
  // Byte 81 has no meaning in Windows-1252, so the whole input falls back to Latin-1, and byte 80
  // turns into U+0080 here instead of the euro sign above.
  EXPECT_EQ(decode_bytes("\x80\x81"), "\xC2\x80\xC2\x81");

  const auto path = data_dir() / "extracto.n43";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before it is parsed. The replacement is exactly seven bytes long, which keeps the record at 80
  // columns.
  std::ofstream(path, std::ios::binary)
      << lines({header(), movement(true, 1000, "", "261206").replace(64, 7, "N\xD3MINA ")});
  const json result = parse_norma43(path);
  ASSERT_TRUE(result["ok"]) << result.dump(2);
  EXPECT_EQ(result["accounts"][0]["movements"][0]["ref2"], "N\xC3\x93MINA");

  const auto fifo = data_dir() / "pipe.n43";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = data_dir() / "big.n43";
  std::ofstream(big).close();
  // Resizing sets the length without writing the content, one byte above the limit.
  std::filesystem::resize_file(big, MAX_STATEMENT_BYTES + 1);
  // A folder, a FIFO (never blocking) and an oversized file are refused before reading.
  for (const auto& unreadable : {data_dir() / "nope.n43", data_dir(), fifo, big}) {
    const json failed = parse_norma43(unreadable);
    EXPECT_FALSE(failed["ok"]);
    ASSERT_EQ(failed["errors"].size(), 1u) << unreadable;
    EXPECT_EQ(failed["errors"][0].get<std::string>().rfind("cannot read file: ", 0), 0u);
  }
}

TEST(Norma43Parser, KeepsTheFirstThousandMessages) {
  std::string text;
  for (int i = 0; i < 1005; ++i) text += movement(true, 1) + "\n";
  const json result = parse_norma43_text(text);
  // The extra entry is the summary line that stands for the messages left out.
  ASSERT_EQ(result["errors"].size(), MAX_MESSAGES + 1);
  EXPECT_EQ(result["errors"][999], "line 1000: movement before any account header (11)");
  EXPECT_EQ(result["errors"][1000], "5 more messages not shown");
}

// Sample files from the reference folder must parse without a single warning, except one that ends
// without its trailer and is still accepted.
TEST(Norma43Parser, PublishedSamples) {
  const std::filesystem::path dir = qv::testing::reference_dir() + "/norma43/samples";
  for (const char* name : {"tryton_AEB43.txt", "linkingpaths_test.n43", "sergief_movements.n43",
                           "kaiserchiese_una_cuenta_cp850.n43"}) {
    const json result = parse_norma43(dir / name);
    EXPECT_TRUE(result["ok"]) << name << result["errors"].dump();
    EXPECT_EQ(result["warnings"], json::array()) << name;
    EXPECT_GT(result["movement_count"].get<int>(), 0) << name;
  }
  const json truncated = parse_norma43(dir / "sequra_example2.n43");
  EXPECT_TRUE(truncated["ok"]) << truncated["errors"].dump();
  ASSERT_EQ(truncated["warnings"].size(), 1u) << truncated["warnings"].dump();
  EXPECT_NE(truncated["warnings"][0].get<std::string>().find("account has no 33 trailer"),
            std::string::npos);
  const json linkingpaths = parse_norma43(dir / "linkingpaths_test.n43");
  EXPECT_EQ(linkingpaths["movement_count"], 10);
  EXPECT_EQ(linkingpaths["accounts"][0]["debit_count"], 6);
}

}  // namespace
}  // namespace qv::services
