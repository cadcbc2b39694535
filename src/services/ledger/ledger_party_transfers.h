// The move of what a customer owes when their tax ID is corrected: in each book, one transfer
// entry per former tax ID, dated the day of the correction, that takes the balance the former
// tax ID's lines leave on the customer accounts over to the account of the customer record
// that corrects it. The transfer follows those lines: whenever an entry carrying them changes,
// it is synced again, so the former accounts hold nothing of that customer once the queue is
// drained.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/ledger/ledger_service.h"

namespace qv::services::ledger_party_transfers {

using Connection = utils::sqlite::Connection;

// The entry transfer `transfer_id` should have now: credit each customer account other than
// the corrected customer's by what the former tax ID's lines leave on it (debit where they
// leave a credit), the sum to the corrected customer's account; dated the correction's day,
// or the book's start when later. None when the correction or the book is gone, or nothing is
// left to move. Manual and closing entries and the transfer's own are left out.
std::optional<Posting> post_party_transfer(LedgerService& service, Connection& conn,
                                           int64_t transfer_id);
// The book's transfers, after giving it one for every recorded correction (activation).
std::vector<int64_t> list_party_transfers(Connection& conn, const json& book);
// The transfers of the issuer's book whose former tax ID is among `parties`.
std::vector<QueueItem> transfers_of(Connection& conn, const std::string& issuer_nif,
                                    const std::set<std::string>& parties);

}  // namespace qv::services::ledger_party_transfers
