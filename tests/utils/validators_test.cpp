/*
 * Checks the tax number, mail and phone validators in two ways: tables of hand-picked values with
 * their verdicts, and agreement with a reference, either Python's own pattern or stdnum results
 * read through stdnum_cases. The tables go through expect_cases, which takes any validator with
 * the common signature. The last test runs every tax check over the same few values, to show that
 * none lets an internal key through.
 */
#include "utils/validators.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_env.h"
#include "utils/stdnum_reference.h"
#include "utils/unicode_text.h"

namespace qv::utils {
namespace {

using qv::testing::stdnum_cases;

struct Case {
  std::string value;
  bool valid;
};

// EXPECT_EQ does not stop at a failure, so one run reports every wrong case. The value is printed
// in quotes so that blanks at its ends can be seen.
void expect_cases(bool (*check)(std::string_view), const char* name,
                  std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.value), c.valid) << name << "('" << c.value << "')";
  }
}

// One validator covers four families, told apart by the first character: digits for a DNI, X, Y or
// Z for a NIE, K, L or M, and the other entity letters for a CIF. Blanks, hyphens and lower case
// are tolerated; dots and an ES prefix are not.
TEST(Validators, SpanishNif) {
  // 12345678 mod 23 is 14, which stands for Z. In a NIE the first letter becomes a digit: Y1234567
  // is 11234567, whose remainder 10 stands for X. For the CIF A58818501, the digits in even places
  // add up to 8 + 1 + 5 = 14 and the doubled odd ones, digits summed, to 1 + 7 + 7 + 0 = 15; 29
  // needs 1 to reach 30, so the control is 1. For 1234567 it is 4, or D as a letter.
  expect_cases(validate_nif, "validate_nif",
               {
                   // DNI
                   {"12345678Z", true},
                   {"12345678z", true},
                   {" 12345678-Z ", true},
                   {"1234 5678 Z", true},
                   {"12.345.678Z", false},
                   {"12345678A", false},
                   {"", false},
                   {"   ", false},
                   {"1234567Z", false},
                   // NIE
                   {"X-5253868-R", true},
                   {"x2482300w", true},
                   {"Y1234567X", true},
                   {"Z7654321H", true},
                   {"X2482300A", false},
                   // K, L and M numbers: the 7 digits alone decide the letter
                   {"M-1234567-L", true},
                   {"K1234567L", true},
                   {"L1234567L", true},
                   {"M1234567A", false},
                   // CIF: A, B, E, H take the digit; N, P, Q, R, S, W the letter; others either
                   {"A58818501", true},
                   {"A5881850A", false},
                   {"B64717838", true},
                   {"B12345674", true},
                   {"B1234567D", false},
                   {"Q2826000H", true},
                   {"Q28260008", false},
                   {"N1234567D", true},
                   {"N12345674", false},
                   {"C12345674", true},
                   {"C1234567D", true},
                   {"J99216582", true},
                   {"J99216583", false},
                   {"O1234567L", false},
                   {"ESB64717838", false},
                   {"~17", false},
               });
}

// No check digit here, only a shape: 2 to 20 letters or digits once blanks and hyphens are gone.
// The cases at 1, 2, 20 and 21 characters pin both ends of the range.
TEST(Validators, PlainTaxId) {
  expect_cases(validate_plain_tax_id, "validate_plain_tax_id",
               {
                   {"ab-12", true},
                   {"FR 123 456", true},
                   {"AB", true},
                   {std::string(20, 'A'), true},
                   {"A", false},
                   {std::string(21, 'A'), false},
                   {"AB.12", false},
                   {"AB/12", false},
                   {"AB_12", false},
                   {"~12", false},
                   {"", false},
               });
}

TEST(Validators, GermanIds) {
  // The ninth digit is an ISO 7064 mod 11,10 check digit. For 13669597 the running product ends at
  // 5, and 11 - 5 gives 6, so 136695976 passes and the same number ending in 8 does not.
  expect_cases(validate_de_vat, "validate_de_vat",
               {
                   {"DE136695976", true},
                   {"136695976", true},
                   {"de 136 695 976", true},
                   {"DE 136.695.976", true},
                   {"136695978", false},
                   {"036695976", false},
                   {"DE13669597", false},
                   {"", false},
               });
  // Only the format counts: 10, 11 or 13 digits after slashes and blanks are dropped. In the
  // 13-digit form the fifth digit must be 0, which is why 4151081508156 passes and 4151181508156
  // fails.
  expect_cases(validate_de_steuernummer, "validate_de_steuernummer",
               {
                   {"12/345/67890", true},
                   {" 181/815/0815 5", true},
                   {"4151081508156", true},
                   {"4151181508156", false},
                   {"123456789012", false},
                   {"123456789", false},
                   {"12/345/6789A", false},
                   {"DE12/345/67890", false},
                   {"", false},
                   {"///", false},
               });
  // Either German number will do. DE136695978 fails as a VAT number on its check digit, and the DE
  // prefix rules it out as a Steuernummer.
  expect_cases(validate_de_tax_id, "validate_de_tax_id",
               {
                   {"12/345/67890", true},
                   {"DE136695976", true},
                   {"DE136695978", false},
                   {"~ABCDEF01", false},
               });
}

TEST(Validators, UkIds) {
  // The first seven digits are weighted 8 down to 2 and the last two added. 980780684 gives 207 +
  // 84 = 291, which is 3 times 97, so it passes; 802311781 gives 112 + 81 = 193, one short of 194.
  // All zeros would add up to 0 and divide evenly, yet must be refused. Twelve digits are the nine
  // plus a branch number. GD takes numbers below 500 and HA those from 500 on.
  expect_cases(validate_gb_vat, "validate_gb_vat",
               {
                   {"GB 980 7806 84", true},
                   {"XI980780684", true},
                   {"980780684", true},
                   {"980780684123", true},
                   {"802311781", false},
                   {"000000000", false},
                   {"GD123", true},
                   {"GD499", true},
                   {"GD523", false},
                   {"HA567", true},
                   {"HA467", false},
                   {"98078068", false},
                   {"", false},
               });
  // Fewer than eight digits are accepted, as in "1", but a number of zeros alone is not. A prefix
  // is two letters with six digits, or R with seven; S with seven is refused.
  expect_cases(validate_gb_company_no, "validate_gb_company_no",
               {
                   {"01234567", true},
                   {"1", true},
                   {"SC123456", true},
                   {"sc 123456", true},
                   {"R1234567", true},
                   {"00000000", false},
                   {"0", false},
                   {"123456789", false},
                   {"S1234567", false},
                   {"", false},
               });
  // 802311781 fails both ways: its VAT sum is wrong, and nine digits are too many for a company
  // number.
  expect_cases(validate_gb_tax_id, "validate_gb_tax_id",
               {
                   {"GB980780684", true},
                   {"01234567", true},
                   {"802311781", false},
                   {"~ABCDEF01", false},
               });
}

TEST(Validators, UsEin) {
  // An EIN has no check digit, so beyond the nine digits only the two-digit prefix can be wrong:
  // 12 and 91 are in use, 00, 07 and 89 are not.
  expect_cases(validate_us_ein, "validate_us_ein",
               {
                   {"12-3456789", true},
                   {"123456789", true},
                   {"12 3456789", true},
                   {"91-1144442", true},
                   {"07-1144442", false},
                   {"00-1234567", false},
                   {"89-1234567", false},
                   {"12-34567A9", false},
                   {"12-345678", false},
                   {"", false},
               });
}

TEST(Validators, Email) {
  expect_cases(validate_email, "validate_email",
               {
                   {"", true},
                   {"ana@example.com", true},
                   {"  Ana.Lopez+factura@Example.ES  ", true},
                   {"a..b@x..com", true},
                   {"   ", false},
                   {"ana lopez@example.com", false},
                   {"ana.example.com", false},
                   {"ana@@example.com", false},
                   {"ana@b@example.com", false},
                   {"ana@example.c", false},
                   {"ana@example", false},
               });
}

// A typed address, trimmed, has the shape of Python's re.match of ^[^@\s]+@[^@\s]+\.[^@\s]+$ on
// the text's strip(), where \s is every str.isspace() character.
TEST(Validators, MailAddressAgreesWithPythonsPattern) {
  // The blanks are chosen to differ: U+00A0, U+2028 and U+001F are space to Python, U+200B is not.
  // The dots probe the need for text on both sides of one: a@.b.c matches with ".b" before the
  // last dot, a@.b has nothing before its only one.
  const std::vector<std::string> cases = {"a@b.c",
                                          "ana@example.com",
                                          "a@b..c",
                                          "a@.b.c",
                                          "a@b.",
                                          "a@.b",
                                          "@b.c",
                                          "a@bc",
                                          "a@@b.c",
                                          "a@b@c.d",
                                          "a b@c.d",
                                          "a\tb@c.d",
                                          " a@b.c\n",
                                          "\u00f1@b.c",
                                          "a\u00a0b@c.d",
                                          "a\u2028b@c.d",
                                          "a\u001fb@c.d",
                                          "a\u200bb@c.d",
                                          "",
                                          "a.@b.c",
                                          "a@b.c.",
                                          "a@b.\u00e9",
                                          "\u3000a@b.c\u3000"};
  const nlohmann::json texts = cases;
  const qv::testing::TempDir dir;
  const std::filesystem::path input = dir.path() / "cases.json";
  // The texts travel in a JSON file, so quotes, tabs and line breaks need no shell escaping.
  qv::testing::write_file(input, texts.dump());
  const auto run = qv::testing::run_command(
      "/usr/bin/python3 -c 'import json, re, sys; p = "
      "re.compile(r\"^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$\");"
      " print(json.dumps([bool(p.match(t.strip())) for t in json.load(open(sys.argv[1]))]))' '" +
      input.string() + "'");
  const nlohmann::json expected = nlohmann::json::parse(run.output);
  // Stops here on a mismatch, since the loop indexes both lists with the same i.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(is_mail_address(strip(cases[i])), expected[i].get<bool>()) << texts[i].dump();
  }
}

// Empty is valid, blanks alone are not. Between 9 and 15 digits are needed, not counting blanks,
// hyphens, parentheses and one leading plus; the cases at 8, 9, 15 and 16 digits pin the limits.
// Dots are refused.
TEST(Validators, Phone) {
  expect_cases(validate_phone, "validate_phone",
               {
                   {"", true},
                   {"612345678", true},
                   {"+34 612 345 678", true},
                   {"(91) 234-5678", true},
                   {std::string(15, '1'), true},
                   {"   ", false},
                   {"12345678", false},
                   {std::string(16, '1'), false},
                   {"612.345.678", false},
                   {"++34612345678", false},
               });
}

TEST(Validators, NifAgreesWithStdnum) {
  for (const auto& c : stdnum_cases("nif")) {
    EXPECT_EQ(validate_nif(c.value), c.expected == "1") << c.value;
  }
}

TEST(Validators, CifAgreesWithStdnumWhereTheControlKindIsFixed) {
  for (const auto& c : stdnum_cases("cif")) {
    // The same clean-up the validator tolerates in its input, so that the first character is the
    // entity letter and the last the control. Each reference value must leave at least one
    // character for front() and back().
    std::string clean;
    for (char ch : c.value) {
      if (ch != ' ' && ch != '-') clean += static_cast<char>(std::toupper(ch));
    }
    // The reference verdict is only ever narrowed: a number stdnum refuses stays refused.
    // A5881850A ends in a letter, so it is expected to fail whatever stdnum says, because A takes
    // a digit.
    bool expected = c.expected == "1";
    const char entity = clean.front();
    const char last = clean.back();
    if (std::string_view("ABEH").find(entity) != std::string_view::npos) {
      expected = expected && last >= '0' && last <= '9';
    } else if (std::string_view("NPQRSW").find(entity) != std::string_view::npos) {
      expected = expected && last >= 'A' && last <= 'Z';
    }
    EXPECT_EQ(validate_nif(c.value), expected) << c.value;
  }
}

TEST(Validators, GermanIdsAgreeWithStdnum) {
  for (const auto& c : stdnum_cases("de_vat")) {
    EXPECT_EQ(validate_de_vat(c.value), c.expected == "1") << c.value;
  }
  // stdnum also checks each Land's layout: whatever it accepts, the format check accepts.
  for (const auto& c : stdnum_cases("de_stnr_valid")) {
    EXPECT_TRUE(validate_de_steuernummer(c.value)) << c.value;
    // The general check takes any Steuernummer, so it must accept these as well.
    EXPECT_TRUE(validate_de_tax_id(c.value)) << c.value;
  }
}

TEST(Validators, UkVatAgreesWithStdnum) {
  for (const auto& c : stdnum_cases("gb_vat")) {
    EXPECT_EQ(validate_gb_vat(c.value), c.expected == "1") << c.value;
  }
}

TEST(Validators, UsEinAgreesWithStdnum) {
  for (const auto& c : stdnum_cases("us_ein")) {
    EXPECT_EQ(validate_us_ein(c.value), c.expected == "1") << c.value;
  }
}

// The mail and phone checks are left out because they accept an empty text. "12~345678" guards
// against a check that drops characters it does not know: without the tilde it is eight digits,
// the form of a company number.
TEST(Validators, NoTaxIdCheckAcceptsAnInternalKey) {
  for (auto check : {validate_nif, validate_plain_tax_id, validate_de_vat, validate_de_steuernummer,
                     validate_de_tax_id, validate_gb_vat, validate_gb_company_no,
                     validate_gb_tax_id, validate_us_ein}) {
    for (const std::string value : {"~", "~17", "~ABCDEF01", "", "12~345678"}) {
      EXPECT_FALSE(check(value)) << value;
    }
  }
}

}  // namespace
}  // namespace qv::utils
