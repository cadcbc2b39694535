/*
 * Stores imported bank statements and their movements in SQLite, reads them back as JSON objects
 * and records which invoice or payment a movement was matched to. An import first writes the
 * statement, whose id then goes into every movement added under it. Movement reads share one
 * column list for both the SELECT and the naming of the row values, so position and name stay in
 * step. Writers prepare their values before a connection opens, then run one statement, read its
 * id or row count and commit on that same connection.
 */
#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "services/store/collections_storage.h"
#include "services/store/storage_service.h"
#include "utils/pyconv.h"
#include "utils/sqlite_db.h"

namespace qv::services {
namespace {

using utils::sqlite::Connection;

// Caps the placeholders of one IN list, since SQLite limits how many parameters a statement may
// bind.
constexpr std::size_t FINGERPRINT_CHUNK = 500;

// The order of `cols` matters: collections_row names the values of a fetched row by position, so
// the same list has to be used for the SELECT and for the conversion.
std::string select_list(const std::vector<std::string>& cols) {
  std::string out;
  for (const auto& col : cols) {
    if (!out.empty()) out += ", ";
    out += col;
  }
  return out;
}

// Built on first use and then shared. Callers append their own FROM and WHERE, so the text ends
// right after the last column.
const std::string& movement_select() {
  static const std::string sql = "SELECT " + select_list(movement_columns());
  return sql;
}

// Only a missing key becomes the empty text. A key that is present is passed on as it is, so a
// null stays null and reaches the statement as such.
json text_or_empty(const json& map, const char* key) {
  const auto it = map.find(key);
  return it == map.end() ? json("") : *it;
}

// Missing and falsy values are settled as 0 before the conversion is tried, so a null balance
// counts as 0 while a text such as "abc" reaches to_float, gets no value and throws with the key
// in the message.
double float_or_zero(const json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !utils::truthy(*it)) return 0.0;
  const auto value = utils::to_float(*it);
  if (!value) throw std::invalid_argument(std::string(key) + " is not a number");
  return *value;
}

// The integer twin of float_or_zero, with the same order of checks: falsy first, then the
// conversion, then the throw.
int64_t int_or_zero(const json& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || !utils::truthy(*it)) return 0;
  const auto value = utils::to_int(*it);
  if (!value) throw std::invalid_argument(std::string(key) + " is not an integer");
  return *value;
}

// The SQL has to start with movement_select(), because the row values are named from
// movement_columns() by position. The order of the rows is kept.
std::vector<json> movement_rows(Connection& conn, const std::string& sql,
                                const utils::sqlite::Params& params) {
  std::vector<json> out;
  for (const auto& row : conn.execute(sql, params).rows) {
    out.push_back(collections_row(movement_columns(), row));
  }
  return out;
}

}  // namespace

int64_t BankStorage::add_statement(const json& header) const {
  // The values stand in the order of the column list in the INSERT below; a new column needs its
  // place in both and one more placeholder. A number that can't be converted throws here, before a
  // connection is opened.
  const utils::sqlite::Params params = {text_or_empty(header, "iban"),
                                        text_or_empty(header, "ccc"),
                                        text_or_empty(header, "account_name"),
                                        text_or_empty(header, "date_from"),
                                        text_or_empty(header, "date_to"),
                                        float_or_zero(header, "opening_balance"),
                                        float_or_zero(header, "closing_balance"),
                                        text_or_empty(header, "file_name"),
                                        text_or_empty(header, "file_hash"),
                                        int_or_zero(header, "movement_count"),
                                        int_or_zero(header, "new_count"),
                                        collections_now()};
  return storage_.with_connection([&](Connection& conn) {
    conn.execute(
        "INSERT INTO bank_statements (iban, ccc, account_name, date_from, date_to, "
        "opening_balance, closing_balance, file_name, file_hash, movement_count, new_count, "
        "imported_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        params);
    // The row id belongs to the connection that did the insert, so it is read here, inside the
    // lambda.
    const int64_t id = conn.last_insert_rowid();
    conn.commit();
    return id;
  });
}

std::vector<json> BankStorage::list_statements(int64_t limit) const {
  return storage_.with_connection([&](Connection& conn) {
    std::vector<json> out;
    // Stamps have a resolution of one second, so two imports can share imported_at; the id then
    // decides which one is newer.
    for (const auto& row : conn.execute("SELECT " + select_list(statement_columns()) +
                                            " FROM bank_statements ORDER BY imported_at DESC, "
                                            "id DESC LIMIT ?",
                                        {limit})
                               .rows) {
      out.push_back(collections_row(statement_columns(), row));
    }
    return out;
  });
}

std::map<std::string, json> BankStorage::known_fingerprints(
    const std::vector<std::string>& fingerprints) const {
  std::vector<std::string> wanted;
  // Empty fingerprints are dropped because they identify no movement, yet would match any row
  // stored with an empty one.
  std::copy_if(fingerprints.begin(), fingerprints.end(), std::back_inserter(wanted),
               [](const std::string& fp) { return !fp.empty(); });
  std::map<std::string, json> found;
  if (wanted.empty()) return found;
  storage_.with_connection([&](Connection& conn) {
    // With 1,200 fingerprints the loop runs three queries, over the indexes 0 to 499, 500 to 999
    // and 1000 to 1199; std::min cuts the last one short. They share one connection. A fingerprint
    // given twice does no harm, as its row just lands on the same map key again.
    for (std::size_t start = 0; start < wanted.size(); start += FINGERPRINT_CHUNK) {
      const std::size_t end = std::min(wanted.size(), start + FINGERPRINT_CHUNK);
      std::string marks;
      utils::sqlite::Params params;
      for (std::size_t i = start; i < end; ++i) {
        // One placeholder per bound value: three fingerprints give "?,?,?".
        marks += marks.empty() ? "?" : ",?";
        params.emplace_back(wanted[i]);
      }
      for (json& row : movement_rows(
               conn,
               movement_select() + " FROM bank_movements WHERE fingerprint IN (" + marks + ")",
               params)) {
        // The key is copied out first, because the next line moves the whole row into the map.
        const std::string key = row["fingerprint"].get<std::string>();
        found[key] = std::move(row);
      }
    }
  });
  return found;
}

std::optional<int64_t> BankStorage::add_movement(int64_t statement_id, const json& mov,
                                                 std::string_view status) const {
  // A movement without is_credit is stored as a debit (0).
  const auto credit = mov.find("is_credit");
  const utils::sqlite::Params params = {statement_id,
                                        text_or_empty(mov, "fingerprint"),
                                        text_or_empty(mov, "iban"),
                                        text_or_empty(mov, "op_date"),
                                        text_or_empty(mov, "value_date"),
                                        text_or_empty(mov, "concept"),
                                        text_or_empty(mov, "own_concept"),
                                        credit != mov.end() && utils::truthy(*credit) ? 1 : 0,
                                        float_or_zero(mov, "amount"),
                                        text_or_empty(mov, "document"),
                                        text_or_empty(mov, "ref1"),
                                        text_or_empty(mov, "ref2"),
                                        text_or_empty(mov, "text"),
                                        std::string(status),
                                        collections_now()};
  // Leaves the duplicate check to the database instead of looking the fingerprint up first, so
  // there is no gap between check and insert. The parameters are built above, outside the try, and
  // only IntegrityError is caught; a bad amount or another database error still reaches the
  // caller.
  try {
    return storage_.with_connection([&](Connection& conn) {
      conn.execute(
          "INSERT INTO bank_movements (statement_id, fingerprint, iban, op_date, value_date, "
          "concept, own_concept, is_credit, amount, document, ref1, ref2, text, status, "
          "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          params);
      const int64_t id = conn.last_insert_rowid();
      conn.commit();
      return std::optional<int64_t>(id);
    });
  } catch (const utils::sqlite::IntegrityError&) {
    return std::nullopt;
  }
}

json BankStorage::get_movement(int64_t movement_id) const {
  return storage_.with_connection([&](Connection& conn) {
    std::vector<json> rows =
        movement_rows(conn, movement_select() + " FROM bank_movements WHERE id = ?", {movement_id});
    return rows.empty() ? json(nullptr) : std::move(rows.front());
  });
}

std::vector<json> BankStorage::list_movements(std::string_view status, bool credits_only,
                                              int64_t limit) const {
  std::vector<std::string> clauses;
  utils::sqlite::Params params;
  // Clauses and parameters grow together, so the placeholders keep their order: the status if
  // given, then the limit. The credits clause binds nothing. For "unmatched" with credits only,
  // the filter reads " WHERE status = ? AND is_credit = 1". A status that isn't known finds no
  // rows and raises no error.
  if (!status.empty()) {
    clauses.emplace_back("status = ?");
    params.emplace_back(std::string(status));
  }
  if (credits_only) clauses.emplace_back("is_credit = 1");
  std::string where;
  for (const auto& clause : clauses) where += (where.empty() ? " WHERE " : " AND ") + clause;
  // Bound last because LIMIT is the last placeholder. SQLite reads a negative limit as no limit.
  params.emplace_back(limit);
  return storage_.with_connection([&](Connection& conn) {
    return movement_rows(conn,
                         movement_select() + " FROM bank_movements" + where +
                             " ORDER BY value_date DESC, id DESC LIMIT ?",
                         params);
  });
}

std::vector<json> BankStorage::movements_for_invoice(int64_t invoice_id) const {
  return storage_.with_connection([&](Connection& conn) {
    return movement_rows(
        conn,
        movement_select() +
            " FROM bank_movements WHERE invoice_id = ? ORDER BY value_date ASC, id ASC",
        {invoice_id});
  });
}

// Overwrites the status and all match columns at once, so nothing of an earlier match survives.
// Null ids are stored as NULL, which takes the movement out of movements_for_invoice. The status
// is written as passed, so callers should hand in one of the MOV_ constants.
bool BankStorage::set_match(int64_t movement_id, const json& invoice_id, const json& payment_id,
                            std::string_view match_kind, double matched_amount,
                            std::string_view status) const {
  // Any status other than "matched" empties the stamp, which also wipes the time of an earlier
  // match.
  const std::string matched_at = status == MOV_MATCHED ? collections_now() : "";
  return storage_.with_connection([&](Connection& conn) {
    conn.execute(
        "UPDATE bank_movements SET status = ?, invoice_id = ?, payment_id = ?, match_kind = ?, "
        "matched_amount = ?, matched_at = ? WHERE id = ?",
        {std::string(status), invoice_id, payment_id, std::string(match_kind), matched_amount,
         matched_at, movement_id});
    // Counts the rows the WHERE clause found, not the values that differ: storing the same match
    // again still answers true.
    const bool changed = conn.rowcount() > 0;
    conn.commit();
    return changed;
  });
}

bool BankStorage::set_status(int64_t movement_id, std::string_view status) const {
  // Refuses an unknown status before a connection is opened, so false can mean either a bad status
  // or an id that doesn't exist.
  if (std::find(MOVEMENT_STATUSES.begin(), MOVEMENT_STATUSES.end(), status) ==
      MOVEMENT_STATUSES.end()) {
    return false;
  }
  return storage_.with_connection([&](Connection& conn) {
    conn.execute("UPDATE bank_movements SET status = ? WHERE id = ?",
                 {std::string(status), movement_id});
    const bool changed = conn.rowcount() > 0;
    conn.commit();
    return changed;
  });
}

std::map<std::string, int64_t> BankStorage::counts() const {
  return storage_.with_connection([&](Connection& conn) {
    std::map<std::string, int64_t> out;
    // GROUP BY yields a row only for a status that has credits, so a caller looking for a missing
    // status should take it as 0.
    for (const auto& row :
         conn.execute(
                 "SELECT status, COUNT(*) FROM bank_movements WHERE is_credit = 1 GROUP BY status")
             .rows) {
      out[row[0].get<std::string>()] = row[1].get<int64_t>();
    }
    return out;
  });
}

}  // namespace qv::services
