// Payment references and creditor identifiers: ISO 11649 "RF" creditor references derived from
// invoice numbers, SEPA creditor identifiers, the IBAN check, all on one ISO 7064 mod 97-10.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::utils {

// The longest body of an RF reference.
inline constexpr std::size_t RF_BODY_MAX = 21;

// ISO 7064 mod 97-10 remainder (0 to 96) of digits and letters A-Z (A = 10 ... Z = 35). Any
// other byte counts as its code minus 55; the remainder stays in 0..96 all the same.
int mod97(std::string_view text);

// Upper-case alphanumeric form: upper-cased, every character but 0-9 and A-Z removed.
std::string normalize(std::string_view number);

// The RF reference of a body (its normalised last 21 characters); empty for a blank body.
std::string rf_reference(std::string_view body);

// The RF reference printed on an invoice for its full number ("F1-2026-000012" gives
// "RF83F12026000012").
std::string invoice_payment_reference(std::string_view full_number);

// A well-formed RF reference (5 to 25 characters, "RF", two digits) with correct check digits;
// separators and case are ignored.
bool is_valid_rf(std::string_view reference);

// The body of a valid RF reference, else the empty text.
std::string rf_body(std::string_view reference);

// The normalised reference in blocks of four for printing; not validated.
std::string format_reference(std::string_view reference);

// Every valid RF reference in free text, in order of first appearance, each once; references
// printed in blocks are found as one.
std::vector<std::string> find_rf_references(std::string_view text);

// The SEPA creditor identifier: country, check digits, business code (3 characters, "000" when
// blank) and the normalised NIF. Empty when the NIF is blank or the country, upper-cased, is not
// two letters A-Z.
std::string creditor_identifier(std::string_view nif, std::string_view suffix = "000",
                                std::string_view country = "ES");

// Correct creditor-identifier check digits (the business code takes no part).
bool is_valid_creditor_identifier(std::string_view identifier);

// Plausible IBAN shape (15 to 34 characters, two letters, two digits) and check digits; no
// country's length is tested.
bool is_valid_iban(std::string_view iban);

// The one home of IBAN cleaning and checking, which every form, import and bank file uses.
// An IBAN as people write it, cleaned for storing and for bank files: white space around it
// dropped, upper-cased, spaces and hyphens inside removed; any other character is kept, so a
// check can refuse it.
std::string clean_iban(std::string_view text);
// Two letters, then letters and digits only: the form of a cleaned IBAN in a bank-account row
// (letters of any script; no check digits tested).
bool iban_form_ok(std::string_view cleaned);
// is_valid_iban, and exactly 24 characters for a Spanish IBAN ("ES"); no other country's length
// is tested.
bool iban_checks_out(std::string_view value);
// A cleaned IBAN a SEPA file may carry: ASCII letters and digits only (the check alone would
// skip a dot the file would then carry), and iban_checks_out.
bool is_sepa_iban(std::string_view cleaned);

// The text used to match a bank concept against invoice numbers: normalize(text).
std::string reference_for_lookup(std::string_view text);

}  // namespace qv::utils
