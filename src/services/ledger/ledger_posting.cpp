#include "services/ledger/ledger_posting.h"

namespace qv::services {

std::optional<Posting> post_opening(LedgerService& service, utils::sqlite::Connection& conn,
                                    int64_t book_id) {
  const json issuer =
      conn.query_value("SELECT issuer_nif FROM ledger_books WHERE id = ?", {book_id});
  if (issuer.is_null()) return std::nullopt;
  const json book = service.store().get_book(issuer.get<std::string>(), &conn);
  if (book.is_null()) return std::nullopt;
  const json opening = book["config"].value("opening", json());
  if (!opening.is_array() || opening.empty()) return std::nullopt;
  Posting posting{book["issuer_nif"].get<std::string>(), book["start_date"].get<std::string>(),
                  "Asiento de apertura"};
  posting.source_ref = "APERTURA";
  for (const json& line : opening) {
    json copy = json::object();
    for (const char* key : {"account", "debit", "credit", "party_nif", "party_name"}) {
      if (line.contains(key)) copy[key] = line[key];
    }
    posting.lines.push_back(std::move(copy));
  }
  return posting;
}

}  // namespace qv::services
