// What the received-invoice fuzz targets check after a reader accepted its bytes: every draft and
// preview entry serialises as valid JSON. Amounts beyond exact decimal arithmetic refuse to
// draft (the caller answers ok false).
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "services/received/spending_import_service.h"

inline void serialise_drafts(
    const std::vector<qv::services::spending_import::ParsedInvoice>& invoices, double rate) {
  try {
    for (const nlohmann::ordered_json& entry : qv::services::SpendingImportService().entries(
             invoices, "", [rate](const std::string&) { return rate; })) {
      (void)entry.dump();
    }
  } catch (const std::invalid_argument&) {
  } catch (const std::domain_error&) {
  }
}
