/*
 * Checks what an invoice offers its payer, first as the JSON of pay_instructions and then as the
 * translated text of pay_instructions_text. Both are fed by row(), a payable invoice of 100.00
 * with a bank account, over which a case lays the keys it wants changed. The first test states one
 * complete answer and describes its other cases by how they differ from it. The references are
 * also handed to an outside validator, so their check digits are not judged by the code that makes
 * them.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "services/collections/collection_service.h"
#include "support/test_env.h"

namespace qv::services {
namespace {

// Lays `extra` over the base at the top level: update() replaces a whole value and merges nothing
// inside it. A case that passes a banking object with just a bank name thereby loses the IBAN and
// the SWIFT code, which the "bank by name" cases rely on.
json row(json extra = json::object()) {
  json base = {{"full_invoice_number", "A-7"},
               {"total_amount", 100.0},
               {"payment_type", "01"},
               {"banking",
                {{"bank_name", "Banco"},
                 {"iban", "es91 2100 0418 4502 0005 1332"},
                 {"swift", "CAIXESBBXXX"}}}};
  base.update(extra);
  return base;
}

// The amount equals the base total, so the link stays current until something is paid or the total
// changes.
const json OPEN_LINK = {{"id", "plink_1"}, {"url", "https://pay.example/1"}, {"amount", 100.0}};

TEST(PayInstructions, WhatIsOfferedFollowsTypeLinkDebitAndWhatIsOwed) {
  const json full = pay_instructions(row());
  // The hyphen is dropped and the check digits follow from the rest: A7RF00 written in digits is
  // 107271500, which leaves 73 on division by 97, and 98 - 73 gives 25.
  EXPECT_EQ(full, json({{"reference", "RF25A7"},
                        {"reference_formatted", "RF25 A7"},
                        {"show_bank", true},
                        {"iban", "ES9121000418450200051332"},
                        {"iban_formatted", "ES91 2100 0418 4502 0005 1332"},
                        {"bank_name", "Banco"},
                        {"swift", "CAIXESBBXXX"},
                        {"amount_due", 100.0},
                        {"prepaid", 0.0},
                        {"link_url", ""},
                        {"link_amount", 0.0},
                        {"payment_type", "01"},
                        {"debit", json::object()}}));
  struct Case {
    const char* name;
    json invoice;
    json paid;
    json expected;  // the keys that differ from `full`
  };
  const std::vector<Case> cases = {
      {"debit type, bank by name",
       row({{"payment_type", "04"}, {"banking", {{"bank_name", "Banco"}}}}),
       nullptr,
       {{"payment_type", "04"}, {"iban", ""}, {"iban_formatted", ""}, {"swift", ""}}},
      {"cash",
       row({{"payment_type", "02"}}),
       nullptr,
       {{"payment_type", "02"}, {"show_bank", false}}},
      {"prepaid",
       row({{"total_amount", 121.0}, {"prepaid_amount", 50.0}}),
       nullptr,
       {{"amount_due", 71.0}, {"prepaid", 50.0}}},
      {"overpaid", row(), 120.0, {{"amount_due", 0.0}}},
      {"open link",
       row({{"pay_link", OPEN_LINK}}),
       nullptr,
       {{"link_url", "https://pay.example/1"}, {"link_amount", 100.0}}},
      {"stale by a cent", row({{"pay_link", OPEN_LINK}}), "0.01", {{"amount_due", 99.99}}},
      {"stale after a part", row({{"pay_link", OPEN_LINK}}), 40, {{"amount_due", 60.0}}},
      {"debit over link and bank",
       row({{"pay_link", OPEN_LINK}, {"pay_debit", {{"last4", "1332"}}}}),
       nullptr,
       {{"show_bank", false}, {"debit", {{"last4", "1332"}, {"mandate_ref", ""}}}}},
      {"link not a map", row({{"pay_link", "https://x"}}), nullptr, json::object()},
      {"series and number",
       row({{"full_invoice_number", ""}, {"invoice_series", "B"}, {"invoice_number", "9"}}),
       nullptr,
       {{"reference", "RF89B9"}, {"reference_formatted", "RF89 B9"}}},
      {"no number",
       row({{"full_invoice_number", nullptr}}),
       nullptr,
       {{"reference", ""}, {"reference_formatted", ""}}},
  };
  // The stale cases list amount_due alone, which also asserts that link_url stays empty: 100.00
  // less 0.01 leaves 99.99, no longer the link's 100.00. The debit case hides a link that still
  // matches.
  for (const Case& c : cases) {
    json expected = full;
    expected.update(c.expected);
    EXPECT_EQ(pay_instructions(c.invoice, c.paid), expected) << c.name;
  }
  // A total that is no number throws; it is not read as nothing owed.
  EXPECT_THROW(pay_instructions(row({{"total_amount", "cien"}})), std::invalid_argument);
}

TEST(PayInstructions, TheReferenceIsAValidCreditorReference) {
  // The last number has 25 letters and digits, more than the 21 an ISO 11649 reference can carry
  // after its check digits, so it must be shortened to validate.
  for (const char* number : {"A-7", "F1-2026-000012", "SERIE-LARGA-2026-00000000042"}) {
    const std::string reference =
        pay_instructions(row({{"full_invoice_number", number}}))["reference"];
    // The empty end keeps the newline out, so the output can be compared whole with "True".
    const auto check = qv::testing::run_command(
        "/usr/bin/python3 -c \"from stdnum import iso11649; print(iso11649.is_valid('" + reference +
        "'), end='')\"");
    EXPECT_EQ(check.output, "True") << number << " " << reference;
  }
}

TEST(PayInstructions, TextLinesPerLanguage) {
  const std::string es_bank =
      "Importe pendiente: 100.00 €\nIBAN: ES91 2100 0418 4502 0005 1332\n"
      "Referencia de pago (indíquela en la transferencia): RF25 A7";
  struct Case {
    const char* name;
    json invoice;
    const char* language;
    json paid;
    std::string expected;
  };
  // Language codes match exactly as written, so "ES" gets the English text just as "nl" does. Cash
  // and a settled balance give an empty text, the latter even with a debit set up.
  const std::vector<Case> cases = {
      {"bank", row(), "es", nullptr, es_bank},
      {"unknown language", row(), "nl", nullptr,
       "Amount due: 100.00 €\nIBAN: ES91 2100 0418 4502 0005 1332\n"
       "Payment reference (quote it on the transfer): RF25 A7"},
      {"upper-case code", row(), "ES", nullptr,
       "Amount due: 100.00 €\nIBAN: ES91 2100 0418 4502 0005 1332\n"
       "Payment reference (quote it on the transfer): RF25 A7"},
      {"French blanks",
       row({{"banking", json::object()}, {"payment_type", "03"}, {"pay_link", OPEN_LINK}}), "fr",
       nullptr,
       "Montant restant dû : 100.00 €\nRéférence de paiement (à indiquer sur le virement) : RF25 "
       "A7\n"
       "Payer en ligne : https://pay.example/1"},
      {"bank by name", row({{"banking", {{"bank_name", "Banco"}}}}), "ca", nullptr,
       "Import pendent: 100.00 €\nReferència de pagament (indiqueu-la a la transferència): RF25 "
       "A7"},
      {"debit", row({{"pay_debit", {{"last4", ""}}}, {"pay_link", OPEN_LINK}}), "en", nullptr,
       "The amount of 100.00 € will be charged to your account ••••···· by SEPA direct debit. "
       "You do not need to do anything."},
      {"pounds",
       row({{"issuer", {{"country_code", "GBR"}, {"currency", "GBP"}}}, {"total_amount", 1234.5}}),
       "en", nullptr,
       "Amount due: £1,234.50\nIBAN: ES91 2100 0418 4502 0005 1332\n"
       "Payment reference (quote it on the transfer): RF25 A7"},
      {"cash", row({{"payment_type", "02"}}), "es", nullptr, ""},
      {"nothing owed", row({{"pay_debit", {{"last4", "1"}}}}), "es", 100, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pay_instructions_text(c.invoice, c.language, c.paid), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv::services
