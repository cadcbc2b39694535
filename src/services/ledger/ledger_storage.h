// Plain reads and writes of the ledger tables in invoices.db, without business rules: books
// with their decoded configuration, the chart of accounts, journal entries with their lines,
// and the posting queue. An operation given a connection runs inside the caller's transaction
// and never commits; one without opens its own and commits under BEGIN IMMEDIATE.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"
#include "utils/sqlite_db.h"

namespace qv::services {

class StorageService;

// The local time to the second, "2025-03-01T09:05:07": created_at of books, accounts, entries.
std::string ledger_now();

// The record pairing each name of `cols` with the value at its position of `row`.
template <class Cols>
json ledger_row(const Cols& cols, const json& row) {
  json out = json::object();
  for (size_t i = 0; i < cols.size(); ++i) out[std::string(cols[i])] = row.at(i);
  return out;
}
// An entry row of ENTRY_COLS with `warnings` split into a list.
json entry_row(const json& row);

// The stored form of a book configuration: sorted keys, non-ASCII as itself, ", " and ": ".
std::string encode_config(const json& config);

struct QueueItem {
  std::string source_type;
  int64_t source_id = 0;
};

class LedgerStorage {
 public:
  using Connection = utils::sqlite::Connection;

  explicit LedgerStorage(StorageService& storage) : storage_(storage) {}

  // `work` on a connection of its own (leased from the store's pool), outside a transaction.
  template <class F>
  decltype(auto) read(F&& work) const {
    utils::sqlite::PooledConnection lease(db_path());
    return work(lease.get());
  }
  // `work` on a connection of its own inside one BEGIN IMMEDIATE transaction, committed when it
  // returns, rolled back when it throws.
  template <class F>
  decltype(auto) write(F&& work) const {
    utils::sqlite::PooledConnection lease(db_path());
    lease.get().begin_immediate();
    return utils::sqlite::in_scope(lease.get(), std::forward<F>(work));
  }

  // While one lives, the books its thread reads on its connection are read and decoded once:
  // the drain holds one over each batch, in which nothing writes the books (a book written on
  // that connection is read afresh after). Scopes nest.
  class BookScope {
   public:
    explicit BookScope(const Connection& conn);
    ~BookScope();
    BookScope(const BookScope&) = delete;
    BookScope& operator=(const BookScope&) = delete;

   private:
    friend class LedgerStorage;
    const Connection& conn_;
    std::map<std::string, json> books_;
    BookScope* previous_;
  };

  // --- books and accounts ---
  json get_book(const std::string& issuer_nif, Connection* conn = nullptr) const;
  std::vector<json> list_books() const;
  int64_t create_book(Connection& conn, const std::string& issuer_nif, const std::string& chart,
                      const std::string& start_date, const std::string& currency,
                      const json& config) const;
  // Fields by name, in the caller's order: start_date, lock_date, currency, config; any other
  // name throws std::invalid_argument before a statement runs. No fields: false at once.
  bool update_book(const std::string& issuer_nif, Connection* conn,
                   const std::vector<std::pair<std::string, json>>& fields) const;
  std::vector<json> list_accounts(const std::string& issuer_nif, Connection* conn = nullptr) const;
  json get_account(Connection& conn, const std::string& issuer_nif, const std::string& code) const;
  int64_t insert_account(Connection& conn, const std::string& issuer_nif, const json& acc) const;
  bool update_account(Connection& conn, const std::string& issuer_nif, const std::string& code,
                      const json& fields) const;
  bool delete_account(Connection& conn, const std::string& issuer_nif,
                      const std::string& code) const;
  bool account_used(Connection& conn, const std::string& issuer_nif, const std::string& code) const;

  // --- entries and lines ---
  // The one path that writes entries and lines. Refuses, before any statement, lines with a
  // negative or two-sided amount (LedgerError "bad_line") or whose sides differ ("unbalanced").
  int64_t insert_entry(Connection& conn, const json& entry, const json& lines) const;
  void mark_reversed(Connection& conn, int64_t entry_id) const;
  json get_entry(Connection& conn, int64_t entry_id) const;
  // Entry id to its lines in line order, 500 ids per query.
  std::map<int64_t, std::vector<json>> entry_lines(Connection& conn,
                                                   const std::vector<int64_t>& ids) const;
  // The source's live entry, adjusting entries left out.
  json active_entry(Connection& conn, const std::string& source_type, int64_t source_id,
                    const std::optional<std::string>& issuer_nif = std::nullopt) const;
  // The live adjusting entry of an entry, with its lines, or null.
  json adjustment_of(Connection& conn, int64_t entry_id) const;
  std::vector<json> list_entries(const std::string& issuer_nif, const std::string& date_from = "",
                                 const std::string& date_to = "",
                                 const std::string& source_type = "", int64_t limit = 0,
                                 int64_t offset = 0) const;

  // --- queue ---
  void enqueue(Connection& conn, const std::string& source_type, int64_t source_id) const;
  std::vector<QueueItem> queued(int64_t limit = 200) const;
  void dequeue(Connection& conn, const std::string& source_type, int64_t source_id) const;
  int64_t queue_size() const;

 private:
  const std::string& db_path() const;
  // An entry row of ENTRY_COLS with its lines, or null for none.
  json with_lines(Connection& conn, const json& row) const;
  // The book scope of this thread that reads on `conn`, when one does.
  static BookScope* scope_of(const Connection* conn);

  StorageService& storage_;
};

}  // namespace qv::services
