// What one invoice owes as a document: its own total (none once annulled) plus the totals of the
// rectificatives standing in its chain, less its payments and theirs. A rectificative standing in
// the chain of another invoice owes nothing of its own beside it: what it bills and what was paid
// against it count with that invoice. A rectificative the agency refused stands nowhere and bills
// nothing: it owes only the return of what was paid against it. Every reader that offers, collects,
// guards or shows what is owed goes through owed().
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/json_fwd.h"

namespace qv::utils::sqlite {
class Connection;
}

namespace qv::services::amounts_owed {

// For a rectificative standing in another invoice's chain, the figures are that invoice's, with
// owed_by naming it and due_date its due date; the rectificative itself owes none of them.
struct Owed {
  double total = 0.0;  // rounded to cents
  double paid = 0.0;   // rounded to cents
  // Its chain holds standing rectificatives.
  bool chained = false;
  std::optional<int64_t> owed_by;
  std::string due_date;

  // What is still to collect on this document: nothing for a rectificative owed by another.
  double outstanding() const;
};

// An invoice as its reader holds it: its own stored total, whether it is annulled, and the sum
// of the payments recorded against it.
struct Own {
  int64_t id = 0;
  double total = 0.0;
  bool annulled = false;
  double paid = 0.0;
};

// The figure an invoice's stored total column `cell` owes: none for NULL or what reads as no
// number. Every reader takes an invoice's total from that column, as owed() does.
double stored_total(const json& cell);

// The chains of standing rectificatives below the invoices they start from, read from the store:
// for each such invoice what its rectificatives bill (in cents) and what was paid against them,
// and for each standing rectificative the invoice it counts with.
class Chains {
 public:
  // Every chain of the store.
  static Chains every(utils::sqlite::Connection& conn);
  // The one chain the invoice `invoice_id` stands in or starts.
  static Chains of(utils::sqlite::Connection& conn, int64_t invoice_id);

  Owed owed(const Own& own) const;

 private:
  struct Chain {
    int64_t cents = 0;
    double paid = 0.0;
    Own start;
    std::string due_date;
  };
  Owed owed(const Own& own, const Chain* chain) const;
  void add(utils::sqlite::Connection& conn, int64_t start);

  std::map<int64_t, Chain> starts_;
  std::map<int64_t, int64_t> within_;
  // Rectificatives the agency refused: they stand in no chain and owe nothing of their own.
  std::set<int64_t> refused_;
};

// owed() of the stored invoice `invoice_id` read on `conn` (its stored total column), none when
// there is no such invoice.
std::optional<Owed> invoice_owed(utils::sqlite::Connection& conn, int64_t invoice_id);

// The ids of the store's own invoices (annulment records and anchors aside) with something still
// to collect or to return, as owed() reads each.
std::vector<int64_t> open_invoices(utils::sqlite::Connection& conn);

// The ids of the store's own quotes holding card money that none of their invoices takes: what
// the business owes their customers.
std::vector<int64_t> quotes_holding_credit(utils::sqlite::Connection& conn);

// Whether the stored invoice `invoice_id` is a rectificative the agency refused: it stands in no
// chain and bills nothing, so the ledger books none of it either.
bool refused_rectificative(utils::sqlite::Connection& conn, int64_t invoice_id);

}  // namespace qv::services::amounts_owed
