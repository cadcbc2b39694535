// Checks of the identifiers and contact fields that parties carry: Spanish NIF, German, UK and
// US tax IDs, a generic tax ID, e-mail address and phone number. Each check answers true or
// false, never raises and gives no reason; each does its own cleaning of the typed value. (The
// IBAN rule, which gives its reason, is check_iban in utils/payment_references.)
// No tax-ID check accepts the empty text or a text containing "~" (an internal party key).
#pragma once

#include <string_view>

namespace qv::utils {

// The check letters of the DNI and NIE: the letter of a number is the one at (number mod 23).
inline constexpr std::string_view DNI_LETTERS = "TRWAGMYFPDXBNJZSQVHLCKE";

// Spanish NIF with its check character: DNI, NIE, the K/L/M personal numbers or a CIF. Spaces
// and hyphens between the parts and any case are accepted.
bool validate_nif(std::string_view nif);

// 2 to 20 letters, digits or hyphens (countries without a tax profile of their own).
bool validate_plain_tax_id(std::string_view value);

// German USt-IdNr.: 9 digits, the first not 0, ISO 7064 MOD 11,10; "DE" prefix optional.
bool validate_de_vat(std::string_view value);
// German Steuernummer, format only: 10 or 11 digits, or 13 with "0" as the fifth digit.
bool validate_de_steuernummer(std::string_view value);
// Either of the two: a German issuer shows its Steuernummer or its USt-IdNr.
bool validate_de_tax_id(std::string_view value);

// UK VAT registration number (modulus 97 and "9755" schemes, GD/HA numbers, branch suffix).
bool validate_gb_vat(std::string_view value);
// Companies House number: 1 to 8 digits, two letters and 6 digits, or R and 7 digits.
bool validate_gb_company_no(std::string_view value);
// Either of the two: an unregistered UK trader is identified by its company number.
bool validate_gb_tax_id(std::string_view value);

// US Employer Identification Number: 9 digits (XX-XXXXXXX) with a prefix the IRS issues.
bool validate_us_ein(std::string_view value);

// Optional contact fields: the empty text is valid; spaces alone are not.
bool validate_email(std::string_view email);
bool validate_phone(std::string_view phone);

// The whole shape a typed mail address must have, and nothing more: characters that are neither
// "@" nor white space, an "@", such characters with a dot that is neither their first nor their
// last ("a@b.c" is the shortest). The text is not trimmed here.
bool is_mail_address(std::string_view address);

}  // namespace qv::utils
