// One SQLite connection with the behaviour the store relies on: a busy timeout, the file's own
// journal mode (see sqlite_wal.h), bound parameters, rows read by storage class as JSON, errors
// classified by SQLite's result codes, and implicit deferred transactions (a BEGIN before the
// first INSERT/UPDATE/DELETE/REPLACE while none is open; reads and schema statements run on
// their own).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/json_fwd.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::utils::sqlite {

// The root of the database errors: any statement that SQLite refuses or cannot carry out.
// Corruption and "file is not a database" are plain database errors.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code = 1)
      : std::runtime_error(message), code_(code) {}
  // SQLite's extended result code.
  int code() const { return code_; }

 private:
  int code_;
};

// A write refused by a UNIQUE, PRIMARY KEY, NOT NULL or CHECK constraint (or a datatype
// mismatch).
class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A database still locked after the busy timeout, a missing table or column, a file that
// cannot be opened, a failed read or write, a statement SQLite cannot prepare.
class OperationalError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// Throws the error kind of SQLite's result code `code` with `message`.
[[noreturn]] void throw_for_code(int code, const std::string& message);

// Parameters are bound by their JSON type: null, integer (booleans as 0/1), real, text.
// Objects, arrays, binary values and integers beyond 64 bits are refused with a database error.
using Params = std::vector<json>;

// The rows of one statement, each a JSON array of its values in select-list order: INTEGER as
// an integer, REAL as a float, TEXT as text, NULL as null, BLOB as a binary value.
struct Rows {
  std::vector<std::string> columns;
  std::vector<json> rows;

  bool empty() const { return rows.empty(); }
  // The row as an object keyed by the column names, in select-list order.
  json object(size_t index) const;
  std::vector<json> objects() const;
};

// The current row of a statement being stepped, read in place without copies: its texts stay
// valid until the next row.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool is_null(int column) const;
  // The value as text ("" for NULL).
  std::string_view text(int column) const;
  // The text, none for NULL.
  std::optional<std::string_view> optional_text(int column) const;
  int64_t integer(int column) const;
  double real(int column) const;
  // The value by its storage class, as `execute` reads it into a row.
  json value(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

inline constexpr std::chrono::milliseconds DEFAULT_BUSY_TIMEOUT{30000};

struct ConnectionState;

class Connection {
 public:
  // Opens (creating when missing) the database file, private to its owner when created here; a
  // file under the write-ahead log syncs at checkpoints only. Throws OperationalError if it fails.
  static Connection open(const std::string& path,
                         std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT);
  // Opens an existing file for reading only: nothing is created or written, the path is never
  // read as a URI, trusted_schema is off and the defensive flag on, so a foreign file's views
  // and triggers call no function with side effects. Throws OperationalError when it cannot be
  // opened.
  static Connection open_read_only(const std::string& path,
                                   std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection; an open transaction is rolled back.
  ~Connection();

  // Runs one statement with bound parameters and reads all its rows. Opens a deferred
  // transaction first when the statement is an INSERT, UPDATE, DELETE or REPLACE and none is
  // open.
  Rows execute(std::string_view sql, const Params& params = {});
  // Runs one statement like `execute` and hands each row to `visit` as it is read, as an object
  // keyed by the column names; no row is kept after its visit.
  void for_each_object(std::string_view sql, const Params& params,
                       const std::function<void(const json&)>& visit);
  // The first row of the statement, or null when it has none.
  json query_one(std::string_view sql, const Params& params = {});
  // The first column of the first row, or null.
  json query_value(std::string_view sql, const Params& params = {});
  // Whether the database has a table of that name.
  bool has_table(std::string_view name);
  // Steps one reading statement and hands each row to `visit` as it comes, until `visit`
  // answers false; nothing is collected. The rows are one snapshot, and `visit` may run other
  // reads on this connection.
  void for_each_row(std::string_view sql, const Params& params,
                    const std::function<bool(const RowView&)>& visit);

  // BEGIN (deferred) and BEGIN IMMEDIATE; an error when a transaction is open. On a shared
  // transaction's connection (SharedTransaction) they do nothing: it is open and immediate.
  void begin();
  void begin_immediate();
  // Both do nothing when no transaction is open. On a shared transaction's connection commit
  // does nothing (the shared transaction commits) and rollback undoes the current scope.
  void commit();
  void rollback();
  bool in_transaction() const;
  // The deferred transaction a data change runs in, opened when none is open. On a shared
  // transaction's connection that SQLite ended (an I/O error, a statement's ROLLBACK) it throws
  // DatabaseError: the write would otherwise commit alone.
  void begin_for_change();

  // One operation's scope (in_scope): on a plain connection, leaving it commits (`keep`) or
  // rolls back what is open; on a shared transaction's connection it is a savepoint, released
  // or rolled back, so that a failing operation undoes only its own writes. Entering a scope of
  // a shared transaction that SQLite ended (after an I/O error, a full disk) throws.
  void enter_scope();
  void leave_scope(bool keep);

  // Rows changed by the last INSERT, UPDATE or DELETE; -1 after any other statement.
  int64_t rowcount() const { return rowcount_; }
  int64_t last_insert_rowid() const;

  sqlite3* handle() const { return db_; }

  // Whether the file at the path the connection was opened with is still the file it has open
  // (false once that file was replaced or removed on disk).
  bool opens_current_file() const;
  // Forgets the connection without closing it (a copy inherited by a forked child process,
  // which must not touch the parent's locks).
  void abandon() noexcept {
    db_ = nullptr;
    state_ = nullptr;
  }

 private:
  explicit Connection(sqlite3* db, std::string path);
  void close() noexcept;
  // The statement's steps: its column names first, then each row as an array.
  void step_rows(std::string_view sql, const Params& params,
                 const std::function<void(std::vector<std::string>)>& columns,
                 const std::function<void(json&&)>& row);

  friend class KeptStatements;
  friend class ExclusiveTransaction;
  friend class SharedTransaction;
  friend class UnqueuedWrites;
  friend class FoldedWrites;

  // Before a commit: the held rows' folder, then the listed rows' keeper.
  void before_commit();
  // Runs the held rows' folder (set_held_rows_folder) when this transaction's writes held rows;
  // its error goes on to the caller, the transaction left as the error left it.
  void fold_held_rows();
  // Runs the listed rows' keeper (set_listed_rows_keeper) over what this transaction listed.
  void keep_listed_rows();
  // Before a statement whose first keyword is `word`: outside a transaction, forgets what an
  // ended one held and listed; inside one, folds what it held and keeps what it listed before a
  // statement that may commit it.
  void before_statement(std::string_view word);

  sqlite3* db_ = nullptr;
  // What its hooks read and write (its UnqueuedWrites and FoldedWrites scopes, the rows its
  // writes held and listed); SQLite owns it (the data of its sqlite_compileoption_used).
  ConnectionState* state_ = nullptr;
  int64_t rowcount_ = -1;
  bool shared_ = false;  // a SharedTransaction's connection
  int scopes_ = 0;       // its scopes open, one savepoint each
  std::string path_;
  // Identity of the opened file (device and inode), 0 when it could not be read.
  uint64_t file_dev_ = 0;
  uint64_t file_ino_ = 0;
};

// The switch the store's triggers read as sqlite_compileoption_used('QV_SYNC_OUTBOX'): answered by
// `reader` on every connection opened here (0 before one is installed, or in an UnqueuedWrites
// scope), and by SQLite itself, 0, on any other connection (the sqlite3 shell writes unqueued).
void set_outbox_mode_reader(int (*reader)());

// The rows the store's triggers list for work only the program can do (the quarter report's
// figures of an invoice, read from its record): a trigger asks
// sqlite_compileoption_used('QV_LISTED <id>') of each row it listed, which a connection opened
// here notes (SQLite itself answers 0 elsewhere, leaving the row listed for its reader). Before
// the connection commits, `keeper` is handed the rows its transaction listed, in a savepoint of
// their own: when it throws, its writes are undone, the rows stay listed and the error is
// logged, and the commit goes on. Answers the keeper it replaces.
using ListedRowsKeeper = void (*)(Connection& conn, const std::vector<int64_t>& ids);
ListedRowsKeeper set_listed_rows_keeper(ListedRowsKeeper keeper);

// While it lives, what the connection writes is not queued for replication: rows applied from
// another installation, the schema's own upgrades, a back-fill that queues by itself.
class UnqueuedWrites {
 public:
  explicit UnqueuedWrites(Connection& conn);
  ~UnqueuedWrites();
  UnqueuedWrites(const UnqueuedWrites&) = delete;
  UnqueuedWrites& operator=(const UnqueuedWrites&) = delete;

 private:
  int* count_;
};

// The rows the store's triggers hold, in a FoldedWrites scope, for one fold of the transaction's
// rows: a trigger asks sqlite_compileoption_used('QV_HELD') when it holds one, which a connection
// opened here notes. Before the connection commits, on every road to a commit, `folder` is run
// (its error goes on to the committer). Answers the folder it replaces.
using HeldRowsFolder = void (*)(Connection& conn);
HeldRowsFolder set_held_rows_folder(HeldRowsFolder folder);

// While it lives, the connection answers sqlite_compileoption_used('QV_FOLDED') with 1 (SQLite
// itself answers 0 elsewhere): the store's triggers then hold the rows it writes for one fold
// before the commit (set_held_rows_folder) instead of keeping each row's figures as it goes.
class FoldedWrites {
 public:
  explicit FoldedWrites(Connection& conn);
  ~FoldedWrites();
  FoldedWrites(const FoldedWrites&) = delete;
  FoldedWrites& operator=(const FoldedWrites&) = delete;

 private:
  int* count_;
};

// One reading statement stepped by its caller, so that several can be read side by side on one
// connection (a merge of two ordered reads, say). Its rows are one snapshot; the current row's
// texts stay valid until the next step. The statement is its own, never one the connection keeps.
class Cursor {
 public:
  Cursor(Connection& conn, std::string_view sql, const Params& params);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // Steps to the next row: false once there is none (and after).
  bool next();
  const RowView& row() const { return row_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  RowView row_;
  bool done_ = false;
};

// A connection leased from a small process-wide pool of open connections per database file.
// It goes back when the lease ends, but only with no transaction open; a pooled connection is
// handed out again only while it still opens the file at its path and belongs to this process.
// Connections carry no settings besides the busy timeout, so nothing of one operation's state
// reaches the next.
// While this thread holds a SharedTransaction on the path, the lease is that transaction's
// connection instead.
class PooledConnection {
 public:
  explicit PooledConnection(const std::string& path);
  ~PooledConnection();
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  Connection& get() { return shared_ != nullptr ? *shared_ : *conn_; }

 private:
  std::string path_;
  Connection* shared_ = nullptr;
  std::optional<Connection> conn_;
};

// Closes the idle connections the pool keeps to `path`, as for a database about to be removed:
// one they kept open would hold its space on the disk.
void close_idle_connections(const std::string& path);

// One write transaction (BEGIN IMMEDIATE) over everything a connection runs while it lives: the
// connection's own begins and commits join it and each operation's scope is a savepoint in it, so
// nothing of the work is durable before commit(), and all of it is rolled back when it ends
// without one. Another connection's write waits for it (the busy timeout). Throws the database
// error when the transaction cannot begin (one is open on the connection, say).
class ExclusiveTransaction {
 public:
  explicit ExclusiveTransaction(Connection& conn);
  ~ExclusiveTransaction();
  ExclusiveTransaction(const ExclusiveTransaction&) = delete;
  ExclusiveTransaction& operator=(const ExclusiveTransaction&) = delete;
  // Commits everything; throws the database error (or DatabaseError when SQLite already ended
  // the transaction), everything then rolled back.
  void commit();

 private:
  // The connection back to a plain one, its scopes forgotten.
  void release() noexcept;

  Connection& conn_;
};

// One write transaction (BEGIN IMMEDIATE) on a connection of its own to `path`, leased from the
// pool of idle connections, which every operation of this thread on the same path joins while it
// is open: a PooledConnection of the path on this thread is this connection, and each
// operation's scope is a savepoint in it. So many operations become durable in one commit, and a
// process killed before it leaves none of them. Ending without commit() rolls all of it back. The
// path is matched as written; one shared transaction per path and thread at a time (a second throws
// std::logic_error).
class SharedTransaction {
 public:
  explicit SharedTransaction(const std::string& path,
                             std::chrono::milliseconds busy_timeout = DEFAULT_BUSY_TIMEOUT);
  ~SharedTransaction();
  SharedTransaction(const SharedTransaction&) = delete;
  SharedTransaction& operator=(const SharedTransaction&) = delete;
  Connection& connection() { return lease_.get(); }
  // Commits everything; throws the database error (or DatabaseError when SQLite already ended
  // the transaction), everything then rolled back.
  void commit();

 private:
  void restore_busy_timeout();

  std::string path_;
  PooledConnection lease_;
  std::chrono::milliseconds busy_timeout_;
  std::optional<ExclusiveTransaction> transaction_;
};

// The connection as one transaction scope: what is open is committed when `work` returns and
// rolled back when it throws (the error goes on unchanged); on a shared transaction's
// connection, a savepoint released or rolled back.
template <class F>
decltype(auto) in_scope(Connection& conn, F&& work) {
  conn.enter_scope();
  try {
    if constexpr (std::is_void_v<decltype(work(conn))>) {
      work(conn);
      conn.leave_scope(true);
    } else {
      decltype(auto) result = work(conn);
      conn.leave_scope(true);
      return result;
    }
  } catch (...) {
    conn.leave_scope(false);
    throw;
  }
}

// An identifier read back from the database (a column name from PRAGMA table_info, a table
// name) quoted for use in SQL; refused unless it is a plain name of letters, digits and
// underscores that does not start with a digit.
std::string quote_identifier(std::string_view name);

// Copies every page of `source`'s main database over `destination`'s by SQLite's online backup
// API in one step: a consistent snapshot of the source, written on the destination as one
// journaled transaction (a process killed during it leaves it as it was), which keeps its own
// journal mode. Waits for locks up to the destination's busy timeout; throws the database error.
void backup_database(Connection& source, Connection& destination);

// Replaces the content of the live database file at `live_path` with that of the database at
// `source_path`, by backup_database from a read-only connection: connections that other code
// holds on the live file stay valid and see the new content. Throws the database error.
void replace_live_database(const std::string& source_path, const std::string& live_path);

// The column names of a table in table order; empty when there is no such table.
std::vector<std::string> table_columns(Connection& conn, std::string_view table);

}  // namespace qv::utils::sqlite
