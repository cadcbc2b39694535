// The documents of the payment ledger as its entries show them, read straight from their columns
// in the ledger's order, so that a page of it reads only as many rows as it shows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/store/amounts_owed.h"
#include "utils/json_fwd.h"

namespace qv::services {

class StorageService;

// One invoice (money in) or spending (money out) with what has been paid against it.
struct LedgerDocument {
  std::string_view source_type;  // "invoice", "spending" or "budget"
  json id;
  json number;
  json name;
  json nif;
  json issue_date;
  json due_date;
  json total;
  double paid = 0.0;
  std::string store_id;
  bool mirrored = false;
  // An invoice's: the chains of rectificatives what it owes as a document is read with.
  const amounts_owed::Chains* chains = nullptr;
};

// Which documents are read: the invoices (those with a stored dictionary, neither annulled nor
// an annulment record) with the quotes holding a card payment none of their invoices takes (a
// total of 0: what they hold is the customer's credit), the spendings, of one store (every store when empty), issued within the
// date parts given (each "" an open end), at most `limit_per_side` of each side (0: all).
struct LedgerDocuments {
  bool invoices = true;
  bool spendings = true;
  std::string store_id;
  std::string date_from;
  std::string date_to;
  int64_t limit_per_side = 0;
};

// Newest issue date (its date part) first, a spending before a quote before an invoice of the
// same date, each
// side in its own order (issue date, then id, descending); `visit` answers false to stop.
void for_each_ledger_document(const StorageService& store, const LedgerDocuments& which,
                              const std::function<bool(const LedgerDocument&)>& visit);

}  // namespace qv::services
