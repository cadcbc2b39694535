#include "services/store/payment_ledger_rows.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {

namespace {

namespace rows = storage_rows;
using utils::sqlite::Connection;
using utils::sqlite::Cursor;
using utils::sqlite::Params;

struct SideQuery {
  std::string sql;
  Params params;
};

// One side's statement: id, the shown `columns` (number, name, tax ID, issue date, due date and
// total), store, origin and the paid total, summed one document at a time through an index of
// the payments by source; newest first through the issue date's index.
SideQuery side_query(std::string_view source_type, std::string_view table, std::string_view columns,
                     std::string_view conditions, const LedgerDocuments& which) {
  SideQuery query;
  query.sql =
      "SELECT id, " + std::string(columns) +
      ", store_id, origin_device_id, (SELECT SUM(amount) FROM payments WHERE source_type = '" +
      std::string(source_type) + "' AND source_id = " + std::string(table) + ".id) FROM " +
      std::string(table) + " WHERE " + std::string(conditions);
  if (!which.store_id.empty()) {
    query.sql += " AND store_id = ?";
    query.params.emplace_back(which.store_id);
  }
  // An undated document is before every date.
  if (!which.date_from.empty()) {
    query.sql += " AND COALESCE(substr(issue_date, 1, 10), '') >= ?";
    query.params.emplace_back(which.date_from);
  }
  if (!which.date_to.empty()) {
    query.sql += " AND COALESCE(substr(issue_date, 1, 10), '') <= ?";
    query.params.emplace_back(which.date_to);
  }
  query.sql += " ORDER BY issue_date DESC, id DESC LIMIT ?";
  query.params.emplace_back(which.limit_per_side > 0 ? which.limit_per_side : -1);
  return query;
}

// The date part an entry is ordered and filtered by: the first ten characters of the value's
// text form.
std::string day_of(const json& issue_date) {
  if (issue_date.is_null()) return "";
  const std::string text =
      issue_date.is_string() ? issue_date.get<std::string>() : utils::to_str(issue_date);
  return text.substr(0, 10);
}

// One side of the merge: its statement, stepped, and the document of its current row.
class Side {
 public:
  Side(Connection& conn, std::string_view source_type, std::string sql, const Params& params,
       const amounts_owed::Chains& chains)
      : cursor_(conn, sql, params),
        spending_(source_type == "spending"),
        invoice_(source_type == "invoice"),
        chains_(chains) {
    document_.source_type = source_type;
  }

  // Reads the next row into the document: false at the end.
  bool next() {
    if (!cursor_.next()) return false;
    const utils::sqlite::RowView& row = cursor_.row();
    // A spending's missing texts and total read as its row does; an invoice's as stored.
    const auto text = [&](int column) {
      json value = row.value(column);
      return spending_ ? rows::or_fallback(value, "") : value;
    };
    document_.id = row.value(0);
    document_.number = text(1);
    document_.name = text(2);
    document_.nif = text(3);
    document_.issue_date = text(4);
    document_.due_date = text(5);
    document_.total = spending_ ? rows::null_or(row.value(6), 0.0) : row.value(6);
    document_.store_id = rows::text_or_empty(row.value(7));
    document_.mirrored = spending_ ? rows::flag(row.value(8)) : !row.text(8).empty();
    document_.paid = row.is_null(9) ? 0.0 : row.real(9);
    if (invoice_) document_.chains = &chains_;
    day_ = day_of(document_.issue_date);
    return true;
  }
  const LedgerDocument& document() const { return document_; }
  const std::string& day() const { return day_; }

 private:
  Cursor cursor_;
  bool spending_;
  bool invoice_;
  const amounts_owed::Chains& chains_;
  LedgerDocument document_;
  std::string day_;
};

}  // namespace

void for_each_ledger_document(const StorageService& store, const LedgerDocuments& which,
                              const std::function<bool(const LedgerDocument&)>& visit) {
  const SideQuery invoices = side_query(
      "invoice", "invoices",
      "full_invoice_number, recipient_name, recipient_nif, issue_date, due_date, total_amount",
      "COALESCE(invoice_data, '') <> '' AND NOT COALESCE(annulled, 0) AND "
      "COALESCE(invoice_type, '') <> 'ANUL' AND COALESCE(invoice_type, '') NOT LIKE 'SEED%'",
      which);
  const SideQuery spendings = side_query(
      "spending", "spendings",
      "invoice_number, supplier_name, supplier_nif, issue_date, due_date, total", "1", which);
  // A quote holding card money that none of its invoices takes: the customer's credit.
  const SideQuery quotes =
      side_query("budget", "budgets",
                 "CASE WHEN COALESCE(series, '') = '' THEN budget_number ELSE series || '-' || "
                 "budget_number END, customer_name, customer_nif, issue_date, valid_until, 0",
                 "(SELECT SUM(amount) FROM payments WHERE source_type = 'budget' AND source_id = "
                 "budgets.id) <> 0",
                 which);
  store.with_connection([&](Connection& conn) {
    const amounts_owed::Chains chains =
        which.invoices ? amounts_owed::Chains::every(conn) : amounts_owed::Chains();
    // In the order they go on the same date: spendings, quotes, invoices.
    std::array<std::optional<Side>, 3> sides;
    if (which.spendings)
      sides[0].emplace(conn, "spending", spendings.sql, spendings.params, chains);
    if (which.invoices) {
      sides[1].emplace(conn, "budget", quotes.sql, quotes.params, chains);
      sides[2].emplace(conn, "invoice", invoices.sql, invoices.params, chains);
    }
    std::array<bool, 3> has{};
    for (std::size_t k = 0; k < sides.size(); ++k) has[k] = sides[k] && sides[k]->next();
    while (true) {
      std::optional<std::size_t> next;
      for (std::size_t k = 0; k < sides.size(); ++k) {
        if (has[k] && (!next || sides[k]->day() > sides[*next]->day())) next = k;
      }
      if (!next) return;
      if (!visit(sides[*next]->document())) return;
      has[*next] = sides[*next]->next();
    }
  });
}

}  // namespace qv::services
