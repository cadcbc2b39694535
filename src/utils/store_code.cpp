/*
 * Prepares a typed code and, separately, checks its form, so a caller must normalise before
 * validating: "ab-1" fails as typed, "AB-1" passes.
 */
#include "utils/store_code.h"

#include "utils/text_case.h"
#include "utils/unicode_text.h"

namespace qv::utils {

std::string normalise_store_code(std::string_view code) { return upper(strip(code)); }

bool valid_store_code(std::string_view code) {
  if (code.empty() || code.size() > STORE_CODE_MAX_LENGTH) return false;
  for (const char c : code) {
    if (!(is_ascii_upper(c) || is_ascii_digit(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

}  // namespace qv::utils
