// A quote's card payment: held by the quote and placed on its invoices only while they bill it,
// the deposit invoice first; what none of them can take stays on the quote as the customer's
// credit. Each placement is a row of the payment ledger under the payment's reference, and a
// move writes the difference, so the rows of one payment always add up to what was paid.
// Where the money lies follows from what the quote's invoices bill, so every road that changes
// that (an issue, an answer of the agency, a correction, a delete, a pulled page, a withdrawal
// from the chain, a restore, a split, the card payment itself) places it again inside its own
// transaction, and a start places it again before the store is used.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::quote_card_money {

// A quote's card payment as its row (or its dictionary) holds it.
struct Deposit {
  int64_t budget_id = 0;
  double amount = 0.0;
  std::string reference;
  std::string date;
  // The deposit invoice first, then the final one.
  std::vector<int64_t> invoices;
  std::string notes;
  // Another installation's quote: its money is placed there.
  bool mirrored = false;
};

// Throws std::invalid_argument for an invoice link that is no integer or an amount that is no
// number.
Deposit deposit_of(const json& budget);

// deposit_of() of the stored row of the quote `budget` names by its id, read on `conn` (what
// another connection wrote since the caller read its dictionary counts); of the dictionary itself
// where it names no stored quote.
Deposit stored_deposit(utils::sqlite::Connection& conn, const json& budget);

// One document's share of the payment: what its rows under the reference hold now, how many
// they are, and what it is to hold.
struct Place {
  std::string source_type;  // "invoice" or "budget"
  int64_t id = 0;
  double now = 0.0;
  int rows = 0;
  double target = 0.0;
};

// Where the payment lies and where it is to lie, read on `conn`: the quote's invoices in the
// order they take it, then the quote itself; empty for a quote holding no card payment of its
// own.
std::vector<Place> plan(utils::sqlite::Connection& conn, const Deposit& deposit);

// A share moved: the document and the change written (negative where it was taken back).
struct Move {
  std::string source_type;
  int64_t id = 0;
  double amount = 0.0;
};

// Writes on `conn`, inside the caller's open write transaction, the difference between where the
// payment lies and where it is to lie (shares taken back first, so the ledger never holds more of
// it than was paid); answers the moves. A repeated placement writes nothing.
std::vector<Move> place(utils::sqlite::Connection& conn, const Deposit& deposit);

// place() for every quote of this installation paid by card, each in a savepoint of its own: a
// quote whose rows cannot be read or written is logged and left as it was (the next start tries
// it again), and the others are placed. Answers how many shares moved.
int64_t place_every(utils::sqlite::Connection& conn);

}  // namespace qv::services::quote_card_money
