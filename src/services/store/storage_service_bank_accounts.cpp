// Saved bank accounts: one per IBAN and issuer, saved, listed and deleted.
#include <nlohmann/json.hpp>

#include "services/store/storage_row_values.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace qv::services {

using utils::sqlite::Connection;
namespace rows = storage_rows;

// Inserts or updates by the exact pair of IBAN and issuer NIF and returns the row's id in both
// cases. The texts are compared as given, so the same IBAN written with spaces makes a second
// account.
int64_t StorageService::save_bank_account(const std::string& label, const std::string& bank_name,
                                          const std::string& iban, const std::string& swift,
                                          const std::string& issuer_nif,
                                          const std::string& issuer_name) const {
  return with_connection([&](Connection& conn) {
    // Taken before the look-up, so two saves of one account leave one row.
    conn.begin_immediate();
    // Should the pair already have several rows, the oldest one is updated and the others stay as
    // they are.
    json existing = conn.query_value(
        "SELECT id FROM saved_bank_accounts WHERE iban = ? AND issuer_nif = ? ORDER BY id ASC "
        "LIMIT 1",
        {iban, issuer_nif});
    int64_t id = 0;
    if (existing.is_null()) {
      conn.execute(
          "INSERT INTO saved_bank_accounts (label, bank_name, iban, swift, issuer_nif, "
          "issuer_name) VALUES (?, ?, ?, ?, ?, ?)",
          {label, bank_name, iban, swift, issuer_nif, issuer_name});
      // Read straight after the insert on the same connection, since a further insert would change
      // it.
      id = conn.last_insert_rowid();
    } else {
      id = existing.get<int64_t>();
      // The IBAN and issuer NIF are the key that found the row, so they are not rewritten.
      conn.execute(
          "UPDATE saved_bank_accounts SET label = ?, bank_name = ?, swift = ?, issuer_name = ? "
          "WHERE id = ?",
          {label, bank_name, swift, issuer_name, id});
    }
    conn.commit();
    return id;
  });
}

// Groups the accounts by issuer, then by label. A null issuer NIF or name comes out as an empty
// string, while the other fields pass through as stored.
json StorageService::get_all_bank_accounts() const {
  return with_connection([&](Connection& conn) {
    json list = json::array();
    for (const json& row : conn.execute("SELECT id, label, bank_name, iban, swift, issuer_nif, "
                                        "issuer_name FROM saved_bank_accounts "
                                        "ORDER BY issuer_nif ASC, label ASC")
                               .rows) {
      list.push_back({{"id", row[0]},
                      {"label", row[1]},
                      {"bank_name", row[2]},
                      {"iban", row[3]},
                      {"swift", row[4]},
                      {"issuer_nif", rows::null_or(row[5], "")},
                      {"issuer_name", rows::null_or(row[6], "")}});
    }
    return list;
  });
}

// Removes the row for good; an unknown id gives false.
bool StorageService::delete_bank_account(int64_t account_id) const {
  return with_connection([&](Connection& conn) {
    conn.execute("DELETE FROM saved_bank_accounts WHERE id = ?", {account_id});
    const bool deleted = conn.rowcount() > 0;
    conn.commit();
    return deleted;
  });
}

}  // namespace qv::services
