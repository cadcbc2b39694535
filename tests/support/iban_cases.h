// IBANs as they reach the program on every road that takes one: the look-alikes and invalid
// ones each road must refuse, and valid ones written as people write them, with the one form
// each must store.
#pragma once

#include <string>
#include <vector>

namespace qv::testing {

struct RefusedIban {
  std::string name;    // what is wrong, for the failure message
  std::string typed;   // the text as it arrives
  std::string reason;  // a part of the refusal's wording
};

inline const std::vector<RefusedIban>& refused_ibans() {
  static const std::vector<RefusedIban> cases = {
      {"zero-width space", "ES91\u200B2100 0418 4502 0005 1332", "character 5 (U+200B)"},
      {"no-break space", "ES91\u00A02100 0418 4502 0005 1332", "character 5 (U+00A0)"},
      {"full-width digit", "ES\uFF191 2100 0418 4502 0005 1332", "character 3 (U+FF19)"},
      {"Cyrillic letter", "\u0415S91 2100 0418 4502 0005 1332", "character 1 (U+0415)"},
      // White space the rule does not drop, at either end: no road may trim it first.
      {"no-break space before", "\u00A0ES9121000418450200051332", "character 1 (U+00A0)"},
      {"ideographic space after", "ES9121000418450200051332\u3000", "character 25 (U+3000)"},
      {"line separator before", "\u2028ES9121000418450200051332", "character 1 (U+2028)"},
      {"next line after", "ES9121000418450200051332\u0085", "character 25 (U+0085)"},
      {"figure space after", "ES9121000418450200051332\u2007", "character 25 (U+2007)"},
      {"narrow no-break space before", "\u202FES9121000418450200051332", "character 1 (U+202F)"},
      {"vertical tab before", "\vES9121000418450200051332", "character 1 (U+000B)"},
      {"unit separator after", "ES9121000418450200051332\x1F", "character 25 (U+001F)"},
      // Letters that a full case mapping turns into ASCII ones: no road may upper-case first.
      {"dotless i", "\u0131t60x0542811101000000123456", "character 1 (U+0131)"},
      {"long s", "E\u017F9121000418450200051332", "character 2 (U+017F)"},
      {"st ligature", "GB82WE\uFB0612345698765432", "character 7 (U+FB06)"},
      {"wrong check digits", "ES00 2100 0418 4502 0005 1332", "check digits 00"},
      {"text", "PAGUE EN EFECTIVO A JUAN", "two letters of a country code and two check digits"},
      // Right check digits, one character short of a Spanish IBAN.
      {"wrong country length", "ES341111111111111111111", "has 24 characters, not 23"},
  };
  return cases;
}

struct AcceptedIban {
  std::string typed;
  std::string stored;
};

inline const std::vector<AcceptedIban>& accepted_ibans() {
  static const std::vector<AcceptedIban> cases = {
      {"es91 2100 0418 4502 0005 1332", "ES9121000418450200051332"},
      {"ES91-2100-0418-4502-0005-1332", "ES9121000418450200051332"},
      {" gb82 West 1234 5698 7654 32 ", "GB82WEST12345698765432"},
  };
  return cases;
}

}  // namespace qv::testing
