// The posters the ledger engine asks for the entry a source should have now; the opening
// balances' poster for now.
#pragma once

#include <cstdint>
#include <optional>

#include "services/ledger/ledger_service.h"

namespace qv::services {

// The opening entry of book `book_id` from its stored opening lines, dated the book's start;
// none when the book is missing or has no opening lines. Writes nothing.
std::optional<Posting> post_opening(LedgerService& service, utils::sqlite::Connection& conn,
                                    int64_t book_id);

}  // namespace qv::services
