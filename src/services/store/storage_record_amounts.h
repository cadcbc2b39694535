// The amounts a record's fingerprint takes (CuotaTotal and ImporteTotal, as the record states
// them), kept beside each stored record in record_cuota_total and record_importe_total so that
// chain verification reads them from its index instead of the stored invoice. Each row gets
// them when it is written; an update of its invoice_data or amount columns clears them (a
// trigger), and every start fills the rows that lack them from their stored invoices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "services/store/storage_service.h"

namespace qv::models {
struct Invoice;
}

namespace qv::services::record_amounts {

struct Amounts {
  std::string cuota_total;
  std::string importe_total;
};

// The invoice's amounts as its fingerprint takes them ("21.00"); both empty for an annulment,
// whose fingerprint has none.
Amounts of(const models::Invoice& invoice);

// What a stored invoice gives: its amounts, and, when the amount columns were compared, the
// first of subtotal, total_vat and total_amount that is not the invoice's ("" when none).
struct Stored {
  Amounts amounts;
  std::string differing_column;
};

// Reads the stored invoice of `data`; compares its amount columns when `compare_columns`.
// Throws json::exception or std::invalid_argument for an invoice that cannot be read.
Stored of_stored(const StoredRecordData& data, bool compare_columns);

// Fills the amounts of the rows of invoices and superseded_records that lack them, or of the
// invoice `invoice_id` alone, from their stored invoices; an invoice whose amount columns are
// not its own, or that cannot be read, is left without (verification then reads it). Does not
// commit.
void fill_missing(utils::sqlite::Connection& conn, std::optional<int64_t> invoice_id = {});

}  // namespace qv::services::record_amounts
