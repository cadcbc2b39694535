/*
 * Checks the payment identifiers that rest on the mod 97 checksum: RF references, SEPA creditor
 * identifiers and IBANs, along with the normalisation to upper-case letters and digits. Builders
 * are checked against fixed values and against their validators, and the stdnum_cases tables
 * compare the functions with a reference implementation. The reference and creditor builders
 * answer an empty string for unusable input, while check_iban fills either the canonical IBAN or
 * an error text and leaves the other empty.
 */
#include "utils/payment_references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/iban_cases.h"
#include "utils/stdnum_reference.h"

namespace qv::utils {
namespace {

using qv::testing::stdnum_cases;

TEST(Mod97, StaysWithinZeroToNinetySixForEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    for (const std::string prefix : {"", "1", "RF", "99"}) {
      // The count-and-character constructor makes byte 0 a real one-character string. Where char
      // is signed, bytes from 128 up arrive negative, and C++'s % keeps the sign of its left
      // operand, so a plain remainder could drop below zero.
      const std::string text = prefix + std::string(1, static_cast<char>(byte));
      const int r = mod97(text);
      EXPECT_GE(r, 0) << byte;
      EXPECT_LT(r, 97) << byte;
    }
  }
  // Same arithmetic as the reference, whose remainder is never negative: "-" counts as -10.
  EXPECT_EQ(mod97("-"), 87);
  // A character that is no digit shifts the remainder by two decimal places: 1 * 100 - 10 = 90.
  EXPECT_EQ(mod97("1-"), 90);
  // The IBAN as the checksum reads it: country and check digits moved to the end, letters written
  // as numbers (W is 32, E 14, S 28, T 29, G 16, B 11). A remainder of 1 means valid.
  EXPECT_EQ(mod97("3214282912345698765432161182"), 1);  // GB82 WEST 1234 5698 7654 32
}

TEST(RfReference, InvoiceNumberGivesItsReference) {
  // The check digits come from the body followed by RF00: 1512026000012271500 leaves 15 modulo 97,
  // and 98 - 15 = 83.
  EXPECT_EQ(invoice_payment_reference("F1-2026-000012"), "RF83F12026000012");
  EXPECT_EQ(format_reference(invoice_payment_reference("F1-2026-000012")), "RF83 F120 2600 0012");
  for (const std::string typed : {"f1-2026-000012", "F1 2026 000012", "F1/2026/000012"}) {
    EXPECT_EQ(invoice_payment_reference(typed), "RF83F12026000012") << typed;
  }
  EXPECT_EQ(rf_reference("539007547034"), "RF18539007547034");  // ISO 11649 example
}

TEST(RfReference, BodyLimits) {
  EXPECT_EQ(rf_reference(""), "");
  EXPECT_EQ(rf_reference(" -/.; "), "");
  const std::string long_body = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 characters
  // Only the last 21 characters of a long body are kept, since 4 characters of prefix and 21 of
  // body fill the 25 allowed. Invoice numbers vary most at their end, so cutting the front keeps
  // them apart.
  EXPECT_EQ(rf_reference(long_body), rf_reference(long_body.substr(9)));
  EXPECT_EQ(rf_reference(long_body).size(), 25u);
  // A body whose check is below 10 keeps two digits.
  EXPECT_EQ(rf_reference("7"), "RF097");
  // 7271500 leaves 89 modulo 97, and 98 - 89 = 9, which must be written 09 for the body to start
  // at the fifth character.
  EXPECT_TRUE(is_valid_rf(rf_reference("7")));
}

TEST(RfReference, Validity) {
  struct Case {
    std::string reference;
    bool valid;
  };
  // The body ending in 70Y passes with the check digits of the one ending in 7034 because Y
  // expands to 34, so the checksum sees the same digits. RFA3 fails since both check positions
  // must hold digits.
  const Case cases[] = {
      {"RF18 5390 0754 7034", true},
      {"rf18539007547034", true},
      {"RF18 5390 0754 70Y", true},
      {"RF17 5390 0754 7034", false},
      {"RF097", true},
      {"RF08", false},
      {"RF83F12026000012", true},
      {"XX83F12026000012", false},
      {"RFA3F12026000012", false},
      {"RF" + std::string("02") + std::string(22, '1'), false},  // 26 characters
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_rf(c.reference), c.valid) << c.reference;
  }
  EXPECT_EQ(rf_body("rf18 5390 0754 7034"), "539007547034");
  // rf_body validates before it strips the prefix, so a wrong check gives an empty body and not
  // the unchecked text.
  EXPECT_EQ(rf_body("RF17 5390 0754 7034"), "");
}

TEST(RfReference, FormatInBlocksOfFour) {
  EXPECT_EQ(format_reference("RF18539"), "RF18 539");
  EXPECT_EQ(format_reference("rf83-f120-2600-0012"), "RF83 F120 2600 0012");
  EXPECT_EQ(format_reference(""), "");
  EXPECT_EQ(format_reference("abcd"), "ABCD");
}

TEST(RfReference, FoundInFreeText) {
  const std::string a = "RF83F12026000012";
  const std::string b = "RF18539007547034";
  // The words after the reference join it once separators go; the valid prefix is kept.
  EXPECT_EQ(find_rf_references("Transfer ref. RF83 F120 2600 0012 thanks"),
            std::vector<std::string>{a});
  EXPECT_EQ(find_rf_references("Pago RF83 F120 2600 0012."), std::vector<std::string>{a});
  // Two spellings of one reference are reported once, in compact form.
  EXPECT_EQ(find_rf_references("RF83F12026000012 / RF83-F120-2600-0012"),
            std::vector<std::string>{a});
  // Results follow the order of the text, not the alphabetical order of the references.
  EXPECT_EQ(find_rf_references("first RF18 5390 0754 7034, then RF83F12026000012"),
            (std::vector<std::string>{b, a}));
  EXPECT_TRUE(find_rf_references("no reference here, RF12 is too short").empty());
  EXPECT_TRUE(find_rf_references("").empty());
}

TEST(RfReference, AgreesWithStdnum) {
  // In the validity tables "1" marks a value the reference accepts; the build tables hold the
  // expected identifier itself.
  for (const auto& c : stdnum_cases("rf")) {
    EXPECT_EQ(is_valid_rf(c.value), c.expected == "1") << c.value;
  }
  for (const auto& c : stdnum_cases("rf_build")) {
    EXPECT_EQ(rf_reference(c.value), c.expected) << c.value;
  }
}

TEST(CreditorIdentifier, PublicExamples) {
  EXPECT_EQ(creditor_identifier("47690558N", "ZZZ"), "ES23ZZZ47690558N");
  EXPECT_EQ(creditor_identifier("09999999999", "ZZZ", "DE"), "DE98ZZZ09999999999");
  EXPECT_TRUE(is_valid_creditor_identifier("ES 23 ZZZ 47690558N"));
  EXPECT_TRUE(is_valid_creditor_identifier("DE98ZZZ09999999999"));
}

TEST(CreditorIdentifier, Construction) {
  const std::string clean = creditor_identifier("B12345674");
  EXPECT_EQ(clean.substr(0, 2), "ES");
  // The suffix defaults to 000 and the country to ES. The tax id follows from the eighth character
  // on, after country, check digits and suffix.
  EXPECT_EQ(clean.substr(4), "000B12345674");
  EXPECT_EQ(creditor_identifier("b-1234 5674"), clean);
  EXPECT_EQ(creditor_identifier(""), "");
  EXPECT_EQ(creditor_identifier(" - "), "");
  // The suffix is fitted to three characters: a longer one loses its end, a shorter one is padded
  // with zeros on the left.
  EXPECT_EQ(creditor_identifier("B12345674", "ABCD").substr(4, 3), "ABC");
  EXPECT_EQ(creditor_identifier("B12345674", "").substr(4, 3), "000");
  EXPECT_EQ(creditor_identifier("B12345674", "7").substr(4, 3), "007");
  for (const std::string suffix : {"000", "001", "ZZZ", "9"}) {
    const std::string id = creditor_identifier("B12345674", suffix);
    // The suffix takes no part in the checksum, so changing it must leave the check digits as they
    // were.
    EXPECT_EQ(id.substr(2, 2), clean.substr(2, 2)) << suffix;
    EXPECT_TRUE(is_valid_creditor_identifier(id)) << id;
  }
  for (const std::string country : {"DE", "fr", "PT"}) {
    EXPECT_TRUE(is_valid_creditor_identifier(creditor_identifier("B12345674", "000", country)))
        << country;
  }
}

TEST(CreditorIdentifier, CountryMustBeTwoLetters) {
  // The country is neither trimmed nor cleaned, so " ES" fails. "É" takes two bytes in UTF-8, so a
  // test of length alone would let it through.
  for (const std::string country : {"", "E", "ESP", "E-", "1S", " ES", "É"}) {
    EXPECT_EQ(creditor_identifier("B12345674", "000", country), "") << "'" << country << "'";
  }
  EXPECT_EQ(creditor_identifier("B12345674", "000", "es"), creditor_identifier("B12345674"));
}

TEST(CreditorIdentifier, Validity) {
  EXPECT_FALSE(is_valid_creditor_identifier("ES23ZZZ"));
  EXPECT_FALSE(is_valid_creditor_identifier("ESA3ZZZ47690558N"));
  EXPECT_FALSE(is_valid_creditor_identifier("ES24ZZZ47690558N"));
  EXPECT_TRUE(is_valid_creditor_identifier("ES23ABC47690558N"));  // business code is skipped
}

TEST(CreditorIdentifier, AgreesWithStdnum) {
  for (const auto& c : stdnum_cases("creditor_id")) {
    EXPECT_EQ(is_valid_creditor_identifier(c.value), c.expected == "1") << c.value;
  }
  // Each build value packs tax id, suffix and country, separated by bars. The suffix lies between
  // the two bars, hence the length bar2 - bar1 - 1.
  for (const auto& c : stdnum_cases("ci_build")) {
    const auto bar1 = c.value.find('|');
    const auto bar2 = c.value.find('|', bar1 + 1);
    EXPECT_EQ(
        creditor_identifier(c.value.substr(0, bar1), c.value.substr(bar1 + 1, bar2 - bar1 - 1),
                            c.value.substr(bar2 + 1)),
        c.expected)
        << c.value;
  }
}

TEST(Iban, RefusesWhatIsNotAnIbanAndSaysWhy) {
  std::vector<qv::testing::RefusedIban> cases = qv::testing::refused_ibans();
  // Positions count characters of the text as typed, from 1 and not in bytes: two blanks and ES91
  // put U+200B at 7. A tab is refused inside the text, though blanks and tabs around it are
  // ignored.
  const std::vector<qv::testing::RefusedIban> more = {
      {"empty", " \t ", "the IBAN is empty"},
      {"tab inside", "ES91\t2100 0418 4502 0005 1332", "character 5 (U+0009)"},
      {"dot", "ES91.2100.0418.4502.0005.1332", "character 5 ('.' U+002E)"},
      {"slash", "ES91/2100/0418/4502/0005/1332", "character 5 ('/' U+002F)"},
      {"position counts the blanks around", "  ES91\u200B2100", "character 7 (U+200B)"},
      {"emoji", "ES91 \U0001F600", "character 6 (U+1F600)"},
      {"ill-formed UTF-8", "ES91\xC3", "character 5 (ill-formed UTF-8)"},
      {"letter-like ASCII", "ESI1 2100 0418 4502 0005 1332", "two check digits"},
      {"digit in the country", "1S91 2100 0418 4502 0005 1332", "two letters of a country code"},
      {"no account", "ES91", "has 24 characters, not 4"},
      {"Spanish, one too long", "ES29111111111111111111111", "has 24 characters, not 25"},
      {"country outside the registry", "XX78 1111 1111 111", "XX is not a country code"},
      {"United States", "US12 3456 7890 1234 56", "US is not a country code"},
      // A German IBAN one digit long; a Spanish length alone was tested before.
      {"German length", "DE89 3704 0044 0532 0130 000", "has 22 characters, not 23"},
      // The remainder is right (01 stands for 98, 99 for 02), but ISO 13616 issues 02 to 98.
      {"check digits 01", "ES01 2100 0418 4502 0000 0087", "check digits 01"},
      {"check digits 99", "ES99 2100 0418 4502 0000 0069", "check digits 99"},
      {"one digit changed", "ES91 2100 0418 4502 0005 1333", "check digits 91"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    const IbanCheck check = check_iban(c.typed);
    EXPECT_EQ(check.iban, "") << c.name;
    // The reason is matched as a part of the message, so the wording around it may change without
    // breaking these cases.
    EXPECT_NE(check.error.find(c.reason), std::string::npos) << c.name << ": " << check.error;
  }
}

TEST(Iban, AcceptsTheWaysPeopleWriteOneAndGivesItsCanonicalForm) {
  std::vector<qv::testing::AcceptedIban> cases = qv::testing::accepted_ibans();
  // The accounts ending in 0087 and 0069 are those refused above with check digits 01 and 99. Here
  // they carry 98 and 02, which leave the same remainder, so only the range rule tells the pairs
  // apart.
  const std::vector<qv::testing::AcceptedIban> more = {
      {"\tES91 2100 0418 4502 0005 1332\r\n", "ES9121000418450200051332"},
      {"BE31435411161155", "BE31435411161155"},
      // The shortest and the longest lengths of the registry.
      {"no93 8601 1117 947", "NO9386011117947"},
      {"LC55 HEMM 0001 0001 0012 0012 0002 3015", "LC55HEMM000100010012001200023015"},
      // The two ends of the check digits' range.
      {"ES98 2100 0418 4502 0000 0087", "ES9821000418450200000087"},
      {"ES02 2100 0418 4502 0000 0069", "ES0221000418450200000069"},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    const IbanCheck check = check_iban(c.typed);
    EXPECT_EQ(check.error, "") << c.typed;
    EXPECT_EQ(check.iban, c.stored) << c.typed;
  }
}

TEST(Iban, AgreesWithStdnum) {
  for (const auto& c : stdnum_cases("iban")) {
    EXPECT_EQ(check_iban(c.value).error.empty(), c.expected == "1") << c.value;
  }
  // Every country of python-stdnum's copy of the IBAN registry, with its length; the program's
  // table may be newer and hold more.
  for (const auto& c : stdnum_cases("iban_length")) {
    // The table stores lengths as text, so the number is converted before comparing.
    EXPECT_EQ(std::to_string(iban_length(c.value)), c.expected) << c.value;
  }
  EXPECT_EQ(iban_length("XX"), 0u);
  // The lookup is case-sensitive and answers 0 for a code it does not hold, so callers must
  // upper-case the country first.
  EXPECT_EQ(iban_length("es"), 0u);
  EXPECT_EQ(iban_length(""), 0u);
}

TEST(Normalize, UpperCaseAlphanumeric) {
  EXPECT_EQ(normalize("f1-2026-000012"), "F12026000012");
  EXPECT_EQ(normalize(""), "");
  EXPECT_EQ(normalize("straße 1"), "STRASSE1");
  // Upper-casing turns ß into SS, which survives, but Ñ is no ASCII letter and is dropped.
  EXPECT_EQ(normalize("ñ-1"), "1");
  EXPECT_EQ(reference_for_lookup("Factura F1/2026/12"), "FACTURAF1202612");
}

}  // namespace
}  // namespace qv::utils
