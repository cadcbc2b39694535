// The warnings of a parsed invoice as "code:detail" texts, for comparing in the readers' tests.
#pragma once

#include <string>
#include <vector>

#include "services/received/spending_import_common.h"

namespace qv::services::spending_import {

inline std::vector<std::string> codes(const ParsedInvoice& inv) {
  std::vector<std::string> out;
  for (const auto& w : inv.warnings) out.push_back(w.code + ":" + w.detail);
  return out;
}

}  // namespace qv::services::spending_import
