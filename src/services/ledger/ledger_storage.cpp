/*
 * Keeps books, accounts, entries with their lines and the queue of waiting documents in SQLite,
 * and hands them out as JSON objects keyed by column. Methods given a connection work inside the
 * caller's transaction; where the connection is an optional pointer, null makes them open a read
 * or write of their own. Books are decoded in one place that also fills in missing posting roles,
 * and a BookScope can hold the decoded books of one connection until a book is written through it.
 * An entry is checked for balance before anything is inserted, and lines are joined to their
 * entries on the way out.
 */
#include "services/ledger/ledger_storage.h"

#include <stdexcept>
#include <utility>

#include "config/chart_templates.h"
#include "services/ledger/ledger_identity.h"
#include "services/store/ledger_schema.h"
#include "services/store/storage_service.h"
#include "utils/datetime.h"
#include "utils/json_text.h"
#include "utils/pyconv.h"
#include "utils/timezone.h"

namespace qv::services {

namespace {

using utils::sqlite::Connection;

// The same column arrays are passed to ledger_row when a row is decoded, so building the SELECT
// from them keeps text and decoding in one order.
template <class Cols>
std::string column_list(const Cols& cols) {
  std::string out;
  for (const std::string_view col : cols) {
    if (!out.empty()) out += ", ";
    out += col;
  }
  return out;
}

// Built on first use and then shared. The text has no WHERE, so each caller adds its own; the two
// functions below work the same way.
const std::string& book_select() {
  static const std::string sql = "SELECT " + column_list(BOOK_COLS) + " FROM ledger_books";
  return sql;
}
const std::string& account_select() {
  static const std::string sql = "SELECT " + column_list(ACCOUNT_COLS) + " FROM ledger_accounts";
  return sql;
}
const std::string& entry_select() {
  static const std::string sql = "SELECT " + column_list(ENTRY_COLS) + " FROM ledger_entries";
  return sql;
}

// Unlike the JSON library's value(), this also falls back when the key is there but null or empty,
// so a null name is stored as empty text.
json value_or(const json& map, const char* key, json fallback) {
  if (!map.contains(key) || !utils::truthy(map.at(key))) return fallback;
  return map.at(key);
}

// Missing and null count as 0, but a value that cannot be converted throws and names its key, so
// it is not stored as 0.
int64_t integer_of(const json& map, const char* key) {
  if (!map.contains(key) || map.at(key).is_null()) return 0;
  const std::optional<int64_t> value = utils::to_int(map.at(key));
  if (!value) throw std::invalid_argument(std::string("not an integer: ") + key);
  return *value;
}

// Replaces the stored JSON text by a parsed config and completes its posting roles in memory; the
// row itself is not changed. A null row stays null, which is how callers recognise a missing book.
json decode_book(const json& row) {
  if (row.is_null()) return nullptr;
  json book = ledger_row(BOOK_COLS, row);
  const json stored = book["config_json"];
  book.erase("config_json");
  json config = json::object();
  const std::string text =
      stored.is_string() && !stored.get<std::string>().empty() ? stored.get<std::string>() : "{}";
  // Unreadable text, like JSON that is not an object, gives an empty configuration instead of an
  // exception, so the book can still be read and listed.
  try {
    config = utils::parse_json(text);
  } catch (const std::exception&) {
    config = json::object();
  }
  if (!config.is_object()) config = json::object();
  if (config.contains("posting") && config["posting"].is_object()) {
    json& posting = config["posting"];
    // A role that is missing or empty takes its fallback's code. The map is changed as the loop
    // goes, so a role filled by one pair can serve as the fallback of a later pair.
    for (const config::RoleFallback& pair : config::ROLE_FALLBACKS) {
      const std::string role(pair.role);
      const std::string fallback(pair.fallback);
      if ((!posting.contains(role) || !utils::truthy(posting[role])) &&
          posting.contains(fallback) && utils::truthy(posting[fallback])) {
        posting[role] = posting[fallback];
      }
    }
    const json& chart = book["template"];
    if (chart.is_string() && config::is_template(chart.get<std::string>())) {
      const json& defaults = config::get_template(chart.get<std::string>()).posting_map;
      // Runs after the fallbacks, so a borrowed code wins over the template's default. Only an
      // absent key is filled; one stored as empty stays empty. at() throws on a missing key, so
      // each template's posting_map must define all added roles.
      for (const std::string_view added : config::ADDED_ROLES) {
        const std::string role(added);
        if (!posting.contains(role)) posting[role] = defaults.at(role);
      }
    }
  }
  book["config"] = std::move(config);
  return book;
}

json decode_account(const json& row) {
  if (row.is_null()) return nullptr;
  json account = ledger_row(ACCOUNT_COLS, row);
  // The flags are stored as 1 or 0, and the callers read them with get<bool>(), which throws on a
  // number.
  for (const char* flag : {"postable", "system", "active"}) {
    account[flag] = utils::truthy(account[flag]);
  }
  return account;
}

// The innermost book scope of this thread, or none.
thread_local LedgerStorage::BookScope* book_scope = nullptr;

}  // namespace

// Local time without fraction or offset, used for the created_at columns.
std::string ledger_now() {
  utils::DateTime now = utils::now_local();
  now.microsecond = 0;
  now.utc_offset_seconds.reset();
  return utils::isoformat(now);
}

// Decodes an entry's own columns, without lines, and splits the warnings text at its commas. Empty
// pieces are skipped, so "a,,b" gives two warnings and empty text gives an empty list. The
// reversed column stays a number here.
json entry_row(const json& row) {
  json entry = ledger_row(ENTRY_COLS, row);
  json warnings = json::array();
  const std::string text =
      entry["warnings"].is_string() ? entry["warnings"].get<std::string>() : "";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) warnings.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  entry["warnings"] = std::move(warnings);
  return entry;
}

// Sorted keys make equal configurations produce equal text; non-ASCII characters are written as
// they are.
std::string encode_config(const json& config) {
  utils::JsonTextOptions options;
  options.ensure_ascii = false;
  options.sort_keys = true;
  return utils::dump_json(config, options);
}

const std::string& LedgerStorage::db_path() const { return storage_.db_path(); }

// --- books and accounts ---

LedgerStorage::BookScope::BookScope(const Connection& conn)
    : conn_(conn), previous_(std::exchange(book_scope, this)) {}

// Scopes nest as a stack through one pointer per thread, so they have to end on the thread that
// opened them and in reverse order, as local variables do.
LedgerStorage::BookScope::~BookScope() { book_scope = previous_; }

// Only the innermost scope is looked at, and only if it was opened for this very connection. A
// null or different connection gets no scope and reads from the database.
LedgerStorage::BookScope* LedgerStorage::scope_of(const Connection* conn) {
  return book_scope != nullptr && &book_scope->conn_ == conn ? book_scope : nullptr;
}

json LedgerStorage::get_book(const std::string& issuer_nif, Connection* conn) const {
  const std::string sql = book_select() + " WHERE issuer_nif = ?";
  if (BookScope* scope = scope_of(conn)) {
    const auto found = scope->books_.find(issuer_nif);
    if (found != scope->books_.end()) return found->second;
    // A book that does not exist is remembered as null as well, so repeated lookups of an issuer
    // without a book cost one query.
    return scope->books_[issuer_nif] = decode_book(conn->query_one(sql, {issuer_nif}));
  }
  if (conn != nullptr) return decode_book(conn->query_one(sql, {issuer_nif}));
  return read([&](Connection& own) { return decode_book(own.query_one(sql, {issuer_nif})); });
}

std::vector<json> LedgerStorage::list_books() const {
  std::vector<json> books;
  read([&](Connection& conn) {
    for (const json& row : conn.execute(book_select() + " ORDER BY id").rows) {
      books.push_back(decode_book(row));
    }
  });
  return books;
}

int64_t LedgerStorage::create_book(Connection& conn, const std::string& issuer_nif,
                                   const std::string& chart, const std::string& start_date,
                                   const std::string& currency, const json& config) const {
  // An earlier lookup may have stored null for this issuer; without clearing, the scope would go
  // on answering that there is no book.
  if (BookScope* scope = scope_of(&conn)) scope->books_.clear();
  conn.execute(
      "INSERT INTO ledger_books (issuer_nif, template, start_date, currency, config_json, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?)",
      {issuer_nif, chart, start_date, currency, encode_config(config), ledger_now()});
  return conn.last_insert_rowid();
}

// Builds one UPDATE from the given fields and tells whether a row was changed. The template is not
// among the accepted names, so a book keeps the one it was created with. With no fields it returns
// false and runs nothing.
bool LedgerStorage::update_book(const std::string& issuer_nif, Connection* conn,
                                const std::vector<std::pair<std::string, json>>& fields) const {
  static constexpr std::array<std::string_view, 3> PLAIN = {"start_date", "lock_date", "currency"};
  std::string clauses;
  utils::sqlite::Params params;
  for (const auto& [name, value] : fields) {
    std::string_view column;
    if (name == "config") {
      column = "config_json";
      params.emplace_back(encode_config(value));
    } else {
      for (const std::string_view plain : PLAIN) {
        // The column name comes from the fixed list and not from the caller's text; values are
        // bound as parameters. An unknown name throws before any SQL runs.
        if (plain == name) column = plain;
      }
      if (column.empty()) throw std::invalid_argument("unknown book field " + name);
      params.push_back(value);
    }
    if (!clauses.empty()) clauses += ", ";
    clauses.append(column).append(" = ?");
  }
  if (clauses.empty()) return false;
  params.emplace_back(issuer_nif);
  const std::string sql = "UPDATE ledger_books SET " + clauses + " WHERE issuer_nif = ?";
  if (conn != nullptr) {
    // Makes the next get_book in this scope read the row as updated.
    if (BookScope* scope = scope_of(conn)) scope->books_.clear();
    conn->execute(sql, params);
    return conn->rowcount() > 0;
  }
  return write([&](Connection& own) {
    own.execute(sql, params);
    return own.rowcount() > 0;
  });
}

std::vector<json> LedgerStorage::list_accounts(const std::string& issuer_nif,
                                               Connection* conn) const {
  const std::string sql = account_select() + " WHERE issuer_nif = ? ORDER BY code";
  std::vector<json> accounts;
  auto list = [&](Connection& c) {
    for (const json& row : c.execute(sql, {issuer_nif}).rows)
      accounts.push_back(decode_account(row));
  };
  if (conn != nullptr) {
    list(*conn);
  } else {
    read(list);
  }
  return accounts;
}

json LedgerStorage::get_account(Connection& conn, const std::string& issuer_nif,
                                const std::string& code) const {
  return decode_account(
      conn.query_one(account_select() + " WHERE issuer_nif = ? AND code = ?", {issuer_nif, code}));
}

// Code and type are required, as at() throws without them. A missing flag defaults to postable,
// active and not a system account, but a flag that is present and null counts as false.
int64_t LedgerStorage::insert_account(Connection& conn, const std::string& issuer_nif,
                                      const json& acc) const {
  auto flag = [&](const char* key, bool missing) {
    return acc.contains(key) ? utils::truthy(acc.at(key)) : missing;
  };
  conn.execute(
      "INSERT INTO ledger_accounts (issuer_nif, code, name, type, section, postable, system, "
      "active, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {issuer_nif, acc.at("code"), value_or(acc, "name", ""), acc.at("type"),
       value_or(acc, "section", ""), flag("postable", true) ? 1 : 0, flag("system", false) ? 1 : 0,
       flag("active", true) ? 1 : 0, ledger_now()});
  return conn.last_insert_rowid();
}

bool LedgerStorage::update_account(Connection& conn, const std::string& issuer_nif,
                                   const std::string& code, const json& fields) const {
  static constexpr std::array<std::string_view, 6> COLUMNS = {"name",     "type",   "section",
                                                              "postable", "active", "system"};
  std::string clauses;
  utils::sqlite::Params params;
  // Walking the fixed columns rather than the request keeps marks and parameters in step, and
  // ignores unknown keys where update_book would throw. The code is not among them, so it cannot
  // be changed: lines refer to it.
  for (const std::string_view column : COLUMNS) {
    const std::string key(column);
    if (!fields.contains(key)) continue;
    const json& value = fields.at(key);
    params.push_back(value.is_boolean() ? json(value.get<bool>() ? 1 : 0) : value);
    if (!clauses.empty()) clauses += ", ";
    clauses.append(column).append(" = ?");
  }
  if (clauses.empty()) return false;
  params.emplace_back(issuer_nif);
  params.emplace_back(code);
  conn.execute("UPDATE ledger_accounts SET " + clauses + " WHERE issuer_nif = ? AND code = ?",
               params);
  return conn.rowcount() > 0;
}

// Deletes without asking whether the account is in use; LedgerService::delete_account tests that
// first in the same write.
bool LedgerStorage::delete_account(Connection& conn, const std::string& issuer_nif,
                                   const std::string& code) const {
  conn.execute("DELETE FROM ledger_accounts WHERE issuer_nif = ? AND code = ?", {issuer_nif, code});
  return conn.rowcount() > 0;
}

// Lines of reversed entries count as use too, since they stay in the ledger. One match is enough.
bool LedgerStorage::account_used(Connection& conn, const std::string& issuer_nif,
                                 const std::string& code) const {
  return !conn.query_one(
                  "SELECT 1 FROM ledger_lines l JOIN ledger_entries e ON e.id = l.entry_id "
                  "WHERE e.issuer_nif = ? AND l.account_code = ? LIMIT 1",
                  {issuer_nif, code})
              .is_null();
}

// --- entries and lines ---

int64_t LedgerStorage::insert_entry(Connection& conn, const json& entry, const json& lines) const {
  // All lines are converted and checked into these rows before the first INSERT, so a bad line is
  // found before the entry exists.
  struct Line {
    json account;
    int64_t debit;
    int64_t credit;
    json party_nif;
    json party_name;
    json memo;
  };
  std::vector<Line> rows;
  // Totals in 128 bits cannot overflow while 64-bit amounts are added, so a wrapped sum cannot
  // pass for a balanced one.
  __int128 debits = 0;
  __int128 credits = 0;
  for (const json& line : lines) {
    Line row{line.at("account"),
             integer_of(line, "debit"),
             integer_of(line, "credit"),
             value_or(line, "party_nif", ""),
             value_or(line, "party_name", ""),
             value_or(line, "memo", "")};
    if (row.debit < 0 || row.credit < 0 || (row.debit != 0 && row.credit != 0)) {
      throw LedgerError("bad_line");
    }
    debits += row.debit;
    credits += row.credit;
    rows.push_back(std::move(row));
  }
  // Debits of 12100 against credits of 12000 are refused, and the error carries both totals.
  if (debits != credits) {
    throw LedgerError("unbalanced",
                      {{"debit", cents_json(debits)}, {"credit", cents_json(credits)}});
  }
  std::string warnings;
  if (entry.contains("warnings") && entry["warnings"].is_array()) {
    for (const json& warning : entry["warnings"]) {
      // entry_row splits this text at commas, so a warning must not contain one itself or it would
      // come back as two.
      if (!warnings.empty()) warnings += ",";
      warnings += warning.get<std::string>();
    }
  }
  // The two entry references stay null when absent, not 0, because the queries recognise ordinary
  // entries by adjusts_entry_id IS NULL.
  conn.execute(
      "INSERT INTO ledger_entries (issuer_nif, entry_date, description, source_type, source_id, "
      "source_ref, kind, reverses_entry_id, fingerprint, warnings, created_at, created_by, "
      "adjusts_entry_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {entry.at("issuer_nif"), entry.at("entry_date"), value_or(entry, "description", ""),
       entry.at("source_type"), integer_of(entry, "source_id"), value_or(entry, "source_ref", ""),
       value_or(entry, "kind", std::string(KIND_POST)), entry.value("reverses_entry_id", json()),
       value_or(entry, "fingerprint", ""), warnings, ledger_now(),
       value_or(entry, "created_by", ""), entry.value("adjusts_entry_id", json())});
  // Must be read before the lines go in, since each further insert changes the connection's last
  // row id.
  const int64_t id = conn.last_insert_rowid();
  // Lines are numbered from 1 in the order given, and entry_lines returns them in that order.
  int64_t line_no = 0;
  for (const Line& row : rows) {
    conn.execute(
        "INSERT INTO ledger_lines (entry_id, line_no, account_code, debit_cents, credit_cents, "
        "party_nif, party_name, memo) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {id, ++line_no, row.account, row.debit, row.credit, row.party_nif, row.party_name,
         row.memo});
  }
  return id;
}

// Sets only the flag; the entry and its lines stay, and writing the counter-entry is up to the
// caller.
void LedgerStorage::mark_reversed(Connection& conn, int64_t entry_id) const {
  conn.execute("UPDATE ledger_entries SET reversed = 1 WHERE id = ?", {entry_id});
}

// Loads the lines of many entries with few queries, grouped by entry id. An entry without lines
// has no key in the result, so callers test for it before indexing.
std::map<int64_t, std::vector<json>> LedgerStorage::entry_lines(
    Connection& conn, const std::vector<int64_t>& ids) const {
  static const std::string select = "SELECT " + column_list(LINE_COLS) + " FROM ledger_lines";
  std::map<int64_t, std::vector<json>> out;
  // Batches keep the number of bound parameters under SQLite's limit: 1200 ids make three queries,
  // of 500, 500 and 200.
  for (size_t start = 0; start < ids.size(); start += 500) {
    const size_t end = std::min(ids.size(), start + 500);
    std::string marks;
    utils::sqlite::Params params;
    for (size_t i = start; i < end; ++i) {
      marks += marks.empty() ? "?" : ", ?";
      params.emplace_back(ids[i]);
    }
    const std::string sql =
        select + " WHERE entry_id IN (" + marks + ") ORDER BY entry_id, line_no";
    for (const json& row : conn.execute(sql, params).rows) {
      json line = ledger_row(LINE_COLS, row);
      // std::move is only a cast; the line is emptied inside push_back, after its entry id has
      // been read for the key.
      out[line["entry_id"].get<int64_t>()].push_back(std::move(line));
    }
  }
  return out;
}

json LedgerStorage::get_entry(Connection& conn, int64_t entry_id) const {
  json entry = with_lines(conn, conn.query_one(entry_select() + " WHERE id = ?", {entry_id}));
  // entry_row leaves the stored number, while reverse_entry reads this flag as a boolean.
  if (!entry.is_null()) entry["reversed"] = utils::truthy(entry["reversed"]);
  return entry;
}

// Passing a null row through lets the lookups hand over a query's result directly and return null
// for no match.
json LedgerStorage::with_lines(Connection& conn, const json& row) const {
  if (row.is_null()) return nullptr;
  json entry = entry_row(row);
  const int64_t id = entry["id"].get<int64_t>();
  auto lines = entry_lines(conn, {id});
  entry["lines"] = lines.contains(id) ? json(lines[id]) : json::array();
  return entry;
}

// Finds the entry that currently stands for a document: not reversed, not itself a reversal and
// not an adjusting entry. If several qualify, the one with the highest id is taken. Without an
// issuer the search covers all books, so an entry posted under another issuer is found as well.
json LedgerStorage::active_entry(Connection& conn, const std::string& source_type,
                                 int64_t source_id,
                                 const std::optional<std::string>& issuer_nif) const {
  // The kind is written into the text: a bound value that decides whether a partial index
  // serves makes SQLite plan the statement again at every run.
  std::string sql = entry_select() +
                    " WHERE source_type = ? AND source_id = ? AND reversed = 0 AND kind <> '" +
                    std::string(KIND_REVERSAL) + "' AND adjusts_entry_id IS NULL";
  utils::sqlite::Params params = {source_type, source_id};
  if (issuer_nif) {
    sql += " AND issuer_nif = ?";
    params.emplace_back(*issuer_nif);
  }
  return with_lines(conn, conn.query_one(sql + " ORDER BY id DESC LIMIT 1", params));
}

// Only a live adjustment counts; once it is reversed, the entry is treated as having none.
json LedgerStorage::adjustment_of(Connection& conn, int64_t entry_id) const {
  return with_lines(
      conn,
      conn.query_one(entry_select() + " WHERE adjusts_entry_id = ? AND reversed = 0", {entry_id}));
}

// Both dates are inclusive, and an empty date or source type sets no condition.
std::vector<json> LedgerStorage::list_entries(const std::string& issuer_nif,
                                              const std::string& date_from,
                                              const std::string& date_to,
                                              const std::string& source_type, int64_t limit,
                                              int64_t offset) const {
  std::string sql = entry_select() + " WHERE issuer_nif = ?";
  utils::sqlite::Params params = {issuer_nif};
  if (!date_from.empty()) {
    sql += " AND entry_date >= ?";
    params.emplace_back(date_from);
  }
  if (!date_to.empty()) {
    sql += " AND entry_date <= ?";
    params.emplace_back(date_to);
  }
  if (!source_type.empty()) {
    sql += " AND source_type = ?";
    params.emplace_back(source_type);
  }
  // The id settles the order among entries of the same day, so successive pages neither repeat nor
  // skip entries while the data stays the same.
  sql += " ORDER BY entry_date, id";
  // A limit of 0 means no limit, and the offset is then ignored too.
  if (limit != 0) {
    sql += " LIMIT ? OFFSET ?";
    params.emplace_back(limit);
    params.emplace_back(offset);
  }
  std::vector<json> entries;
  std::vector<int64_t> ids;
  // Entries and lines are fetched in the same read, with the lines loaded in batches instead of
  // one query per entry.
  auto lines = read([&](Connection& conn) {
    for (const json& row : conn.execute(sql, params).rows) {
      entries.push_back(entry_row(row));
      ids.push_back(entries.back()["id"].get<int64_t>());
    }
    return entry_lines(conn, ids);
  });
  for (json& entry : entries) {
    entry["reversed"] = utils::truthy(entry["reversed"]);
    const int64_t id = entry["id"].get<int64_t>();
    entry["lines"] = lines.contains(id) ? json(lines[id]) : json::array();
  }
  return entries;
}

// --- queue ---

void LedgerStorage::enqueue(Connection& conn, const std::string& source_type,
                            int64_t source_id) const {
  // A document that is already waiting is ignored and keeps its place, so callers may queue it as
  // often as they like.
  conn.execute("INSERT OR IGNORE INTO ledger_queue (source_type, source_id) VALUES (?, ?)",
               {source_type, source_id});
}

// Returns the items in rowid order without removing them; each stays queued until dequeue is
// called for it.
std::vector<QueueItem> LedgerStorage::queued(int64_t limit) const {
  std::vector<QueueItem> items;
  read([&](Connection& conn) {
    for (const json& row :
         conn.execute("SELECT source_type, source_id FROM ledger_queue ORDER BY rowid LIMIT ?",
                      {limit})
             .rows) {
      items.push_back({row[0].get<std::string>(), row[1].get<int64_t>()});
    }
  });
  return items;
}

void LedgerStorage::dequeue(Connection& conn, const std::string& source_type,
                            int64_t source_id) const {
  conn.execute("DELETE FROM ledger_queue WHERE source_type = ? AND source_id = ?",
               {source_type, source_id});
}

int64_t LedgerStorage::queue_size() const {
  return read([](Connection& conn) {
    return conn.query_value("SELECT COUNT(*) FROM ledger_queue").get<int64_t>();
  });
}

}  // namespace qv::services
