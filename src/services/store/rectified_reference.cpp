/*
 * Rewrites the reference a rectificative carries, in place, looking it up first as a whole and,
 * only when that finds no invoice object, by its number alone among the issuer's series.
 */
#include "services/store/rectified_reference.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "models/invoice.h"
#include "services/store/series_counter.h"
#include "services/store/storage_service.h"
#include "utils/document_reference.h"
#include "utils/sqlite_db.h"

namespace qv::services {

void spell_rectified_as_stored(const StorageService& store, models::Invoice& invoice) {
  if (!invoice.invoice_type.starts_with('R')) return;
  const std::string reference = invoice.original_full_number();
  if (reference.empty()) return;
  const json original =
      store.find_invoice_by_reference(invoice.issuer.nif, reference, invoice.environment);
  std::string number;
  if (original.is_object()) {
    const json stored = original.value("number", json());
    if (stored.is_string()) number = stored.get<std::string>();
  } else {
    // The number alone, as the invoice's detail shows it beside its series.
    const std::vector<rectification_chains::Named> held =
        store.with_connection([&](utils::sqlite::Connection& conn) {
          return series_counter::named_by_number(conn, invoice.issuer.nif, invoice.environment,
                                                 utils::reference_key(reference));
        });
    // Two or more holders leave `number` empty, so the check below returns with the reference
    // untouched.
    if (held.size() == 1) number = held.front().number;
  }
  if (number.empty() || number == reference) return;
  // The stored number goes whole into one field, so the series is emptied rather than left to
  // stand beside it.
  invoice.original_invoice_series.clear();
  invoice.original_invoice_number = number;
}

}  // namespace qv::services
