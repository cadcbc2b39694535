// Payment references and creditor identifiers: ISO 11649 "RF" creditor references derived from
// invoice numbers, SEPA creditor identifiers and the IBAN rule, all on one ISO 7064 mod 97-10.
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

// An IBAN read by the one rule of every place where an account number enters (the invoice form
// and the agents, saved bank accounts, imports, SEPA creditors and mandates).
struct IbanCheck {
  std::string iban;   // the canonical form, stored and printed: A-Z and 0-9 only; "" if refused
  std::string error;  // why it was refused, in English, naming the character or rule; "" if not
};

// The rule. White space (ASCII space, tab, CR, LF) around the text is dropped; inside it ASCII
// spaces and hyphens, the ways people group an IBAN, are dropped; ASCII letters are upper-cased.
// Every other character is refused, never dropped: a tab or a dot inside, a slash, a no-break or
// zero-width space, a full-width digit, a letter of another script. Then the country code must be
// one of the IBAN registry's, the length that country's, and the ISO 13616 check digits (02 to
// 98) right. Refuses the empty text too; callers for which an IBAN is optional test for it first.
IbanCheck check_iban(std::string_view text);

// Whether the text holds nothing but the white space the rule drops around an IBAN: the test of
// the callers for which an IBAN is optional or required apart, before the rule.
bool iban_is_blank(std::string_view text);

// The length of the IBANs of a registry country code ("ES" gives 24), 0 for any other text.
std::size_t iban_length(std::string_view country);

// The text used to match a bank concept against invoice numbers: normalize(text).
std::string reference_for_lookup(std::string_view text);

}  // namespace qv::utils
