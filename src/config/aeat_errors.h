// The AEAT's VERI*FACTU error codes and their Spanish descriptions.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "utils/json_fwd.h"

namespace qv::config {

struct AeatErrorCode {
  std::string_view code;  // four digits, as text
  std::string_view description;
};

// AEAT_ERROR_CODES: the agency's published list, flattened (its severity groups dropped), in
// the list's order.
extern const std::array<AeatErrorCode, 225> AEAT_ERROR_CODES;

// The description of a bare code (a text, or a number such as 4102; surrounding white space is
// ignored), or the empty text for an empty value or a code outside the table.
std::string describe_aeat_error(const json& code);

}  // namespace qv::config
