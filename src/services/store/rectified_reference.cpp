#include "services/store/rectified_reference.h"

#include <nlohmann/json.hpp>

#include <string>

#include "models/invoice.h"
#include "services/store/storage_service.h"

namespace qv::services {

void spell_rectified_as_stored(const StorageService& store, models::Invoice& invoice) {
  if (!invoice.invoice_type.starts_with('R')) return;
  const std::string reference = invoice.original_full_number();
  if (reference.empty()) return;
  const json original =
      store.find_invoice_by_reference(invoice.issuer.nif, reference, invoice.environment);
  if (!original.is_object()) return;
  const json number = original.value("number", json());
  if (!number.is_string() || number.get<std::string>().empty() || number == reference) return;
  invoice.original_invoice_series.clear();
  invoice.original_invoice_number = number.get<std::string>();
}

}  // namespace qv::services
