// The one reading of a reference to a document number, the same where it is stored and where
// it is matched.
#pragma once

#include <string>
#include <string_view>

namespace qv::utils {

// Compatibility forms folded (NFKC: a full-width digit is the digit), white space and invisible
// code points (format characters such as the zero-width space, and every other
// default-ignorable one) removed, letters upper-cased: " f1-2026\u200b-000001" gives
// "F1-2026-000001".
std::string reference_key(std::string_view text);

}  // namespace qv::utils
