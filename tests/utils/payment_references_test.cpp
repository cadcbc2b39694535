#include "utils/payment_references.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/stdnum_reference.h"

namespace qv::utils {
namespace {

using qv::testing::stdnum_cases;

TEST(Mod97, StaysWithinZeroToNinetySixForEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    for (const std::string prefix : {"", "1", "RF", "99"}) {
      const std::string text = prefix + std::string(1, static_cast<char>(byte));
      const int r = mod97(text);
      EXPECT_GE(r, 0) << byte;
      EXPECT_LT(r, 97) << byte;
    }
  }
  // Same arithmetic as the reference, whose remainder is never negative: "-" counts as -10.
  EXPECT_EQ(mod97("-"), 87);
  EXPECT_EQ(mod97("1-"), 90);
  EXPECT_EQ(mod97("3214282912345698765432161182"), 1);  // GB82 WEST 1234 5698 7654 32
}

TEST(RfReference, InvoiceNumberGivesItsReference) {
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
  EXPECT_EQ(rf_reference(long_body), rf_reference(long_body.substr(9)));
  EXPECT_EQ(rf_reference(long_body).size(), 25u);
  // A body whose check is below 10 keeps two digits.
  EXPECT_EQ(rf_reference("7"), "RF097");
  EXPECT_TRUE(is_valid_rf(rf_reference("7")));
}

TEST(RfReference, Validity) {
  struct Case {
    std::string reference;
    bool valid;
  };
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
  EXPECT_EQ(find_rf_references("RF83F12026000012 / RF83-F120-2600-0012"),
            std::vector<std::string>{a});
  EXPECT_EQ(find_rf_references("first RF18 5390 0754 7034, then RF83F12026000012"),
            (std::vector<std::string>{b, a}));
  EXPECT_TRUE(find_rf_references("no reference here, RF12 is too short").empty());
  EXPECT_TRUE(find_rf_references("").empty());
}

TEST(RfReference, AgreesWithStdnum) {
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
  EXPECT_EQ(clean.substr(4), "000B12345674");
  EXPECT_EQ(creditor_identifier("b-1234 5674"), clean);
  EXPECT_EQ(creditor_identifier(""), "");
  EXPECT_EQ(creditor_identifier(" - "), "");
  EXPECT_EQ(creditor_identifier("B12345674", "ABCD").substr(4, 3), "ABC");
  EXPECT_EQ(creditor_identifier("B12345674", "").substr(4, 3), "000");
  EXPECT_EQ(creditor_identifier("B12345674", "7").substr(4, 3), "007");
  for (const std::string suffix : {"000", "001", "ZZZ", "9"}) {
    const std::string id = creditor_identifier("B12345674", suffix);
    EXPECT_EQ(id.substr(2, 2), clean.substr(2, 2)) << suffix;
    EXPECT_TRUE(is_valid_creditor_identifier(id)) << id;
  }
  for (const std::string country : {"DE", "fr", "PT"}) {
    EXPECT_TRUE(is_valid_creditor_identifier(creditor_identifier("B12345674", "000", country)))
        << country;
  }
}

TEST(CreditorIdentifier, CountryMustBeTwoLetters) {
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

TEST(Iban, Validity) {
  struct Case {
    std::string iban;
    bool valid;
  };
  const Case cases[] = {
      {"GB82 WEST 1234 5698 7654 32", true},
      {"gb82west12345698765432", true},
      {"ES91 2100 0418 4502 0005 1332", true},
      {"ES92 2100 0418 4502 0005 1332", false},
      {"BE31435411161155", true},
      {"GR16 0110 1050 0000 1054 7023 795", true},
      {"1B82WEST12345698765432", false},
      {"GBA2WEST12345698765432", false},
      // Right check digits at 15, 14, 34 and 35 characters: only the length decides.
      {"XX7811111111111", true},
      {"XX431111111111", false},
      {"XX32111111111111111111111111111111", true},
      {"XX651111111111111111111111111111111", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_iban(c.iban), c.valid) << c.iban;
  }
}

// The one home every IBAN site uses: cleaning, the row form, the check with Spain's length, and
// what a SEPA file may carry.
TEST(Iban, CleaningAndEachCheck) {
  struct Case {
    std::string typed;
    std::string cleaned;
    bool form;
    bool checks_out;
    bool sepa;
  };
  const Case cases[] = {
      {" es91 2100-0418 4502 0005 1332\t", "ES9121000418450200051332", true, true, true},
      {"GB82 WEST 1234 5698 7654 32", "GB82WEST12345698765432", true, true, true},
      {"ES92 2100 0418 4502 0005 1332", "ES9221000418450200051332", true, false, false},
      // Right check digits, a Spanish IBAN one short.
      {"ES341111111111111111111", "ES341111111111111111111", true, false, false},
      {"DE89.3704.0044.0532.0130.00", "DE89.3704.0044.0532.0130.00", false, true, false},
      {"1S9121000418450200051332", "1S9121000418450200051332", false, false, false},
      {"ÑS9121000418450200051332", "ÑS9121000418450200051332", true, false, false},
      {"", "", true, false, false},
  };
  for (const Case& c : cases) {
    const std::string cleaned = clean_iban(c.typed);
    EXPECT_EQ(cleaned, c.cleaned) << c.typed;
    EXPECT_EQ(iban_form_ok(cleaned), c.form) << c.typed;
    EXPECT_EQ(iban_checks_out(normalize(cleaned)), c.checks_out) << c.typed;
    EXPECT_EQ(is_sepa_iban(cleaned), c.sepa) << c.typed;
  }
}

TEST(Iban, AgreesWithStdnum) {
  for (const auto& c : stdnum_cases("iban")) {
    EXPECT_EQ(is_valid_iban(c.value), c.expected == "1") << c.value;
  }
}

TEST(Normalize, UpperCaseAlphanumeric) {
  EXPECT_EQ(normalize("f1-2026-000012"), "F12026000012");
  EXPECT_EQ(normalize(""), "");
  EXPECT_EQ(normalize("straße 1"), "STRASSE1");
  EXPECT_EQ(normalize("ñ-1"), "1");
  EXPECT_EQ(reference_for_lookup("Factura F1/2026/12"), "FACTURAF1202612");
}

}  // namespace
}  // namespace qv::utils
