// The keys by which invoices name each other: each invoice's own number and, for a
// rectificative, the number of the invoice it corrects, both read by the one reference rule
// (utils::reference_key) and kept in number_key and corrects_key, so that finding an invoice's
// rectificatives, or the invoice a rectificative corrects, is one index step however many
// invoices the store holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::models {
struct Invoice;
}

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::reference_keys {

struct Keys {
  std::string number_key;
  std::string corrects_key;  // empty unless the invoice is a rectificative naming an invoice
};

Keys of(const models::Invoice& invoice);

// The keys of a stored row from its number and invoice_type columns (they say what it is) and its
// stored invoice (what a rectificative corrects); one whose invoice cannot be read keys its
// number column alone.
Keys of_row(const std::string& column_number, const std::string& column_type,
            const std::string& invoice_data);

// Writes the keys of the invoice `invoice_id` from its stored invoice, or of every row that
// lacks them (rows stored before the keys, mirrors from an installation without them). A row
// whose invoice cannot be read keys its number column alone. Does not commit.
void fill(utils::sqlite::Connection& conn, std::optional<int64_t> invoice_id = {});

}  // namespace qv::services::reference_keys
