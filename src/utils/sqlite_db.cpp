#include "utils/sqlite_db.h"
#include "utils/lock_identity.h"
#include "utils/logging.h"
#include "utils/sqlite_kept.h"
#include "utils/sqlite_wal.h"
#include "utils/sqlite_write_gate.h"

#include "utils/unique_fd.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qv::utils::sqlite {

namespace {

// SQLite keeps its memory statistics under one process-wide mutex, on which every statement of
// every thread would queue; nothing here reads them. Set during static initialisation, before
// any thread runs and before SQLite initialises itself.
[[maybe_unused]] const int MEMORY_STATISTICS_OFF = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// The classification of the standard Python driver: constraint and mismatch are integrity
// errors; corruption, "not a database" and unknown codes plain database errors; the rest that
// a statement can meet operational errors.
[[noreturn]] void throw_classified(int code, const std::string& message) {
  // The only commit hook is the write gate's.
  if (code == SQLITE_CONSTRAINT_COMMITHOOK) {
    throw OperationalError(commit_refusal(), code);
  }
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      throw IntegrityError(message, code);
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      throw OperationalError(message, code);
    default:
      throw DatabaseError(message, code);
  }
}

[[noreturn]] void throw_last(sqlite3* db, int code) {
  throw_classified(sqlite3_extended_errcode(db) ? sqlite3_extended_errcode(db) : code,
                   sqlite3_errmsg(db));
}

struct StatementCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// The first keyword of the statement, upper-cased, after white space, comments and empty
// statements, which SQLite skips too.
std::string first_keyword(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && ((sql[i] >= 'A' && sql[i] <= 'Z') || (sql[i] >= 'a' && sql[i] <= 'z'))) {
    word.push_back(static_cast<char>(sql[i] & ~0x20));
    ++i;
  }
  return word;
}

// Whether the prepared statement `stmt`, whose first keyword is `word`, changes rows: an INSERT,
// UPDATE, DELETE or REPLACE, or one of them after a WITH clause.
bool changes_rows(std::string_view word, sqlite3_stmt* stmt) {
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE" ||
         (word == "WITH" && sqlite3_stmt_readonly(stmt) == 0);
}

// Whether the prepared statement `stmt`, whose first keyword is `word`, only reads: it changes no
// rows and opens or ends no transaction or savepoint.
bool only_reads(std::string_view word, sqlite3_stmt* stmt) {
  return !changes_rows(word, stmt) && word != "BEGIN" && word != "COMMIT" && word != "END" &&
         word != "ROLLBACK" && word != "SAVEPOINT" && word != "RELEASE";
}

void bind_one(sqlite3* db, sqlite3_stmt* stmt, int index, const json& value) {
  int rc = SQLITE_OK;
  if (value.is_null()) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (value.is_boolean()) {
    rc = sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0);
  } else if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw DatabaseError("Error binding parameter " + std::to_string(index) +
                          ": integer too large for SQLite INTEGER");
    }
    rc = sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(number));
  } else if (value.is_number_integer()) {
    rc = sqlite3_bind_int64(stmt, index, value.get<int64_t>());
  } else if (value.is_number_float()) {
    rc = sqlite3_bind_double(stmt, index, value.get<double>());
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    throw DatabaseError("Error binding parameter " + std::to_string(index) + ": unsupported type " +
                        value.type_name());
  }
  if (rc != SQLITE_OK) throw_last(db, rc);
}

json column_value(sqlite3_stmt* stmt, int index) {
  switch (sqlite3_column_type(stmt, index)) {
    case SQLITE_INTEGER:
      return json(static_cast<int64_t>(sqlite3_column_int64(stmt, index)));
    case SQLITE_FLOAT:
      return json(sqlite3_column_double(stmt, index));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
      return json(std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, index))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, index));
      const int size = sqlite3_column_bytes(stmt, index);
      return json::binary(std::vector<uint8_t>(data, data + size));
    }
    default:
      return json(nullptr);
  }
}

// A new file is created here, private to its owner, so SQLite (which creates with 0644 less
// the umask) never makes it readable by others; its journal takes the same mode.
void create_private_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  const UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

// Under the write-ahead log a commit syncs nothing and a checkpoint syncs the log before it
// copies: after a power loss the file is consistent, though the latest commits may be gone; a
// commit that must survive one asks for it (DurableCommits). A file that cannot be read yet keeps
// the default, and its error comes with the first statement.
void sync_at_checkpoints_under_log(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &raw, nullptr);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK || sqlite3_step(stmt.get()) != SQLITE_ROW) return;
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  const bool logged = mode != nullptr && std::string_view(mode) == "wal";
  stmt.reset();
  if (logged) sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}

// The journal modes a file of its own may have, as SQLite names them.
constexpr std::array<std::string_view, 5> OWN_FILE_MODES = {"delete", "truncate", "persist",
                                                            "memory", "off"};

}  // namespace

void throw_for_code(int code, const std::string& message) { throw_classified(code, message); }

json Rows::object(size_t index) const {
  json out = json::object();
  const json& row = rows.at(index);
  for (size_t i = 0; i < columns.size(); ++i) out[columns[i]] = row[i];
  return out;
}

std::vector<json> Rows::objects() const {
  std::vector<json> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) out.push_back(object(i));
  return out;
}

namespace {

std::atomic<int (*)()> outbox_mode_reader{nullptr};
std::atomic<ListedRowsKeeper> listed_rows_keeper{nullptr};
std::atomic<HeldRowsFolder> held_rows_folder{nullptr};

}  // namespace

// What a connection's hooks read and write: its count of UnqueuedWrites scopes, the write gate
// of its file (named once at its opening rather than at each commit) and the rows its open
// transaction listed.
struct ConnectionState {
  int unqueued = 0;
  int folded = 0;
  std::string gate;
  std::vector<int64_t> listed;
  // The open transaction's writes held rows for the fold.
  bool held = false;
  // The transaction was opened by a SAVEPOINT statement, which a RELEASE may commit.
  bool opened_by_savepoint = false;
};

namespace {

// The option names the store's triggers ask for: SQLite knows no such options, so a connection
// without this overload (another program's) answers 0, queues nothing and notes nothing.
constexpr std::string_view OUTBOX_OPTION = "QV_SYNC_OUTBOX";
constexpr std::string_view LISTED_OPTION = "QV_LISTED ";
constexpr std::string_view FOLDED_OPTION = "QV_FOLDED";
constexpr std::string_view HELD_OPTION = "QV_HELD";

// sqlite_compileoption_used(X) as SQLite answers it, but for OUTBOX_OPTION (the outbox mode),
// FOLDED_OPTION (whether a FoldedWrites scope is open), HELD_OPTION (noted, and 1) and
// LISTED_OPTION followed by a row's id (noted, and 1).
void answer_option(sqlite3_context* context, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const std::string_view option =
      text == nullptr ? std::string_view()
                      : std::string_view(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  auto* state = static_cast<ConnectionState*>(sqlite3_user_data(context));
  if (option.starts_with(LISTED_OPTION)) {
    const std::string_view digits = option.substr(LISTED_OPTION.size());
    int64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error == std::errc() && end == digits.data() + digits.size()) {
      state->listed.push_back(id);
      sqlite3_result_int(context, 1);
      return;
    }
  }
  if (option == FOLDED_OPTION) {
    sqlite3_result_int(context, state->folded > 0 ? 1 : 0);
    return;
  }
  if (option == HELD_OPTION) {
    state->held = true;
    sqlite3_result_int(context, 1);
    return;
  }
  if (option != OUTBOX_OPTION) {
    if (text == nullptr) return;  // NULL, as SQLite's own answers a NULL option
    sqlite3_result_int(context, sqlite3_compileoption_used(reinterpret_cast<const char*>(text)));
    return;
  }
  const auto reader = outbox_mode_reader.load();
  sqlite3_result_int(context, state->unqueued > 0 || reader == nullptr ? 0 : reader());
}

// The connection's sqlite_compileoption_used, with the state its hooks read and write, owned by
// SQLite (the function's data).
ConnectionState* add_connection_state(sqlite3* db) {
  auto* state = new ConnectionState();
  const int rc = sqlite3_create_function_v2(
      db, "sqlite_compileoption_used", 1, SQLITE_UTF8 | SQLITE_INNOCUOUS, state, answer_option,
      nullptr, nullptr, [](void* data) { delete static_cast<ConnectionState*>(data); });
  if (rc != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    throw_classified(rc, message);
  }
  return state;
}

// A file with a second name is never opened: SQLite would keep a journal and a log per name.
void refuse_linked_file(const std::string& path) {
  if (const std::optional<LinkedFile> linked = linked_file(path)) {
    throw DatabaseError(linked->text(path), SQLITE_CANTOPEN);
  }
}

}  // namespace

void set_outbox_mode_reader(int (*reader)()) { outbox_mode_reader.store(reader); }

ListedRowsKeeper set_listed_rows_keeper(ListedRowsKeeper keeper) {
  return listed_rows_keeper.exchange(keeper);
}

HeldRowsFolder set_held_rows_folder(HeldRowsFolder folder) {
  return held_rows_folder.exchange(folder);
}

UnqueuedWrites::UnqueuedWrites(Connection& conn) : count_(&conn.state_->unqueued) { ++*count_; }

UnqueuedWrites::~UnqueuedWrites() { --*count_; }

FoldedWrites::FoldedWrites(Connection& conn) : count_(&conn.state_->folded) { ++*count_; }

FoldedWrites::~FoldedWrites() { --*count_; }

Connection Connection::open(const std::string& path, std::chrono::milliseconds busy_timeout) {
  create_private_file(path);
  refuse_linked_file(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw_classified(rc, message);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  sync_at_checkpoints_under_log(db);
  ConnectionState* state = add_connection_state(db);
  if (const char* file = sqlite3_db_filename(db, "main"); file != nullptr && *file != '\0') {
    state->gate = gate_of(file);
  }
  refuse_commits_while_closed(db, state->gate);
  Connection conn(db, path);
  conn.state_ = state;
  return conn;
}

Connection Connection::open_read_only(const std::string& path,
                                      std::chrono::milliseconds busy_timeout) {
  refuse_linked_file(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw_classified(rc, message);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  ConnectionState* state = add_connection_state(db);
  Connection conn(db, path);
  conn.state_ = state;
  conn.execute("PRAGMA trusted_schema = OFF");
  return conn;
}

Connection::Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {
  struct stat info {};
  if (::stat(path_.c_str(), &info) == 0) {
    file_dev_ = static_cast<uint64_t>(info.st_dev);
    file_ino_ = static_cast<uint64_t>(info.st_ino);
  }
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      state_(std::exchange(other.state_, nullptr)),
      rowcount_(other.rowcount_),
      path_(std::move(other.path_)),
      file_dev_(other.file_dev_),
      file_ino_(other.file_ino_) {
  shared_ = std::exchange(other.shared_, false);
  scopes_ = std::exchange(other.scopes_, 0);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    state_ = std::exchange(other.state_, nullptr);
    rowcount_ = other.rowcount_;
    path_ = std::move(other.path_);
    file_dev_ = other.file_dev_;
    file_ino_ = other.file_ino_;
    shared_ = std::exchange(other.shared_, false);
    scopes_ = std::exchange(other.scopes_, 0);
  }
  return *this;
}

bool Connection::opens_current_file() const {
  struct stat info {};
  if (db_ == nullptr || file_ino_ == 0 || ::stat(path_.c_str(), &info) != 0) return false;
  return static_cast<uint64_t>(info.st_dev) == file_dev_ &&
         static_cast<uint64_t>(info.st_ino) == file_ino_;
}

namespace {

// Enough for the concurrent calls of a busy server (the agent server's clients) to find one idle:
// a connection opened afresh reads the whole schema again.
constexpr size_t POOL_PER_FILE = 32;
constexpr size_t POOL_FILES = 8;

// Idle connections by path. Guarded by its mutex; the pid tells a forked child, which drops
// (without closing) what it inherited.
struct Pool {
  std::mutex mutex;
  pid_t pid = ::getpid();
  std::map<std::string, std::vector<Connection>> idle;

  void forget_if_forked() {
    if (pid == ::getpid()) return;
    for (auto& [path, list] : idle) {
      for (Connection& conn : list) conn.abandon();
    }
    idle.clear();
    pid = ::getpid();
  }
};

Pool& pool() {
  static Pool* instance = new Pool();  // never destroyed: leases may end during exit
  return *instance;
}

}  // namespace

namespace {

// The shared transactions this thread holds, by path.
thread_local std::map<std::string, Connection*> shared_connections;

}  // namespace

PooledConnection::PooledConnection(const std::string& path) : path_(path) {
  if (const auto held = shared_connections.find(path); held != shared_connections.end()) {
    shared_ = held->second;
    return;
  }
  conn_.emplace([&] {
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    p.forget_if_forked();
    auto found = p.idle.find(path);
    while (found != p.idle.end() && !found->second.empty()) {
      Connection conn = std::move(found->second.back());
      found->second.pop_back();
      if (conn.opens_current_file()) return conn;
    }
    lock.unlock();
    return Connection::open(path);
  }());
}

PooledConnection::~PooledConnection() {
  if (!conn_ || conn_->handle() == nullptr || conn_->in_transaction()) return;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.forget_if_forked();
  auto& list = p.idle[path_];
  if (list.size() >= POOL_PER_FILE) return;
  list.push_back(std::move(*conn_));
  if (p.idle.size() > POOL_FILES) {
    for (auto it = p.idle.begin(); it != p.idle.end(); ++it) {
      if (it->first != path_) {
        p.idle.erase(it);
        break;
      }
    }
  }
}

void close_idle_connections(const std::string& path) {
  std::vector<Connection> closing;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    p.forget_if_forked();
    const auto found = p.idle.find(path);
    if (found == p.idle.end()) return;
    closing = std::move(found->second);
    p.idle.erase(found);
  }
}

namespace {

// `path`, once no shared transaction of this thread is open on it.
const std::string& unshared(const std::string& path) {
  if (shared_connections.contains(path)) {
    throw std::logic_error("a shared transaction is open on " + path);
  }
  return path;
}

}  // namespace

ExclusiveTransaction::ExclusiveTransaction(Connection& conn) : conn_(conn) {
  if (conn_.shared_) throw std::logic_error("a transaction already holds this connection");
  conn_.begin_immediate();
  conn_.shared_ = true;
}

ExclusiveTransaction::~ExclusiveTransaction() {
  if (!conn_.shared_) return;
  release();
  if (conn_.handle() == nullptr || !conn_.in_transaction()) return;
  try {
    conn_.rollback();
  } catch (const std::exception&) {
    // Closing the connection rolls back what a failed ROLLBACK left open.
  }
}

void ExclusiveTransaction::release() noexcept {
  conn_.shared_ = false;
  conn_.scopes_ = 0;
}

void ExclusiveTransaction::commit() {
  release();
  if (!conn_.in_transaction()) {
    throw DatabaseError("the shared transaction was rolled back by the database");
  }
  try {
    conn_.commit();
  } catch (...) {
    conn_.rollback();
    throw;
  }
}

SharedTransaction::SharedTransaction(const std::string& path,
                                     std::chrono::milliseconds busy_timeout)
    : path_(path), lease_(unshared(path)), busy_timeout_(busy_timeout) {
  Connection& conn = lease_.get();
  if (busy_timeout_ != DEFAULT_BUSY_TIMEOUT) {
    sqlite3_busy_timeout(conn.handle(), static_cast<int>(busy_timeout_.count()));
  }
  try {
    transaction_.emplace(conn);
  } catch (...) {
    restore_busy_timeout();
    throw;
  }
  shared_connections[path_] = &conn;
}

// The connection goes back to the pool as a plain one, its transaction rolled back when it is
// still open.
SharedTransaction::~SharedTransaction() {
  shared_connections.erase(path_);
  transaction_.reset();
  restore_busy_timeout();
}

// The pool's connections wait the default busy timeout.
void SharedTransaction::restore_busy_timeout() {
  Connection& conn = lease_.get();
  if (busy_timeout_ != DEFAULT_BUSY_TIMEOUT && conn.handle() != nullptr) {
    sqlite3_busy_timeout(conn.handle(), static_cast<int>(DEFAULT_BUSY_TIMEOUT.count()));
  }
}

void SharedTransaction::commit() {
  shared_connections.erase(path_);
  transaction_->commit();
}

Connection::~Connection() { close(); }

namespace {

// The prepared statements each open connection keeps by their text, so that a statement run
// again (the same query for every queued source, say) is bound and stepped without being
// parsed and planned anew. Reset between uses, they hold no lock; they are finalized when the
// connection closes, or when a new one takes the place of the one left unused longest: a pooled
// connection outlives many callers, and a statement prepared for every row of a page (with the
// store's triggers planned each time) costs far more than the one it replaces.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
struct KeptStatement {
  StatementPtr stmt;  // null while leased
  uint64_t last_use = 0;
};
struct KeptByText {
  std::unordered_map<std::string, KeptStatement, TextHash, std::equal_to<>> statements;
  uint64_t uses = 0;
};
constexpr size_t KEPT_PER_CONNECTION = 96;

std::mutex& kept_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Keyed by the connection's handle; each map is used only by the thread that holds its
// connection, the index itself under kept_mutex.
std::unordered_map<sqlite3*, KeptByText>& kept_index() {
  static std::unordered_map<sqlite3*, KeptByText> index;
  return index;
}
KeptByText& kept_of(sqlite3* db) {
  std::lock_guard<std::mutex> guard(kept_mutex());
  return kept_index()[db];  // references to elements survive a rehash
}

}  // namespace

void Connection::close() noexcept {
  if (db_ == nullptr) return;
  {
    std::unique_lock<std::mutex> guard(kept_mutex());
    auto node = kept_index().extract(db_);
    guard.unlock();
  }  // the kept statements are finalized here, before the handle closes
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
  state_ = nullptr;
}

namespace {

// The one statement of `sql`, prepared with its parameters bound; null for a text without a
// statement.
StatementPtr prepare_bound(sqlite3* db, std::string_view sql, const Params& params) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) throw_last(db, rc);
  if (!stmt) return stmt;
  for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      throw DatabaseError("You can only execute one statement at a time.");
    }
  }
  const int expected = sqlite3_bind_parameter_count(stmt.get());
  if (expected != static_cast<int>(params.size())) {
    throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                        std::to_string(expected) + ", and there are " +
                        std::to_string(params.size()) + " supplied.");
  }
  for (size_t i = 0; i < params.size(); ++i) {
    bind_one(db, stmt.get(), static_cast<int>(i) + 1, params[i]);
  }
  return stmt;
}

// A statement of `sql` with its parameters bound for one run: one the connection kept, else
// newly prepared; reset and kept for the next run when the lease ends. A statement already
// leased (a nested run of the same text) is prepared again and dropped after.
class LeasedStatement {
 public:
  LeasedStatement(sqlite3* db, std::string_view sql, const Params& params)
      : kept_(kept_of(db)), sql_(sql) {
    const auto found = kept_.statements.find(sql);
    if (found == kept_.statements.end() || !found->second.stmt) {
      stmt_ = prepare_bound(db, sql, params);
      return;
    }
    stmt_ = std::move(found->second.stmt);
    found->second.last_use = ++kept_.uses;
    const int expected = sqlite3_bind_parameter_count(stmt_.get());
    if (expected != static_cast<int>(params.size())) {
      found->second.stmt = std::move(stmt_);
      throw DatabaseError("Incorrect number of bindings supplied. The current statement uses " +
                          std::to_string(expected) + ", and there are " +
                          std::to_string(params.size()) + " supplied.");
    }
    for (size_t i = 0; i < params.size(); ++i) {
      bind_one(db, stmt_.get(), static_cast<int>(i) + 1, params[i]);
    }
  }
  ~LeasedStatement() {
    if (!stmt_) return;
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    auto& statements = kept_.statements;
    const auto found = statements.find(sql_);
    if (found != statements.end()) {
      if (!found->second.stmt) found->second.stmt = std::move(stmt_);
      return;
    }
    if (statements.size() >= KEPT_PER_CONNECTION) {
      // The one unused longest, of those not leased.
      auto oldest = statements.end();
      for (auto it = statements.begin(); it != statements.end(); ++it) {
        if (it->second.stmt &&
            (oldest == statements.end() || it->second.last_use < oldest->second.last_use)) {
          oldest = it;
        }
      }
      if (oldest == statements.end()) return;
      statements.erase(oldest);
    }
    statements.emplace(std::string(sql_), KeptStatement{std::move(stmt_), ++kept_.uses});
  }
  LeasedStatement(const LeasedStatement&) = delete;
  LeasedStatement& operator=(const LeasedStatement&) = delete;

  sqlite3_stmt* get() const { return stmt_.get(); }
  explicit operator bool() const { return static_cast<bool>(stmt_); }

 private:
  KeptByText& kept_;
  std::string_view sql_;
  StatementPtr stmt_;
};

}  // namespace

KeptStatements::KeptStatements(Connection& conn) : conn_(conn) {}

KeptStatements::~KeptStatements() = default;

int64_t KeptStatements::run(std::string_view sql, const Params& params) {
  sqlite3* db = conn_.handle();
  conn_.before_statement(first_keyword(sql));
  conn_.begin_for_change();
  const LeasedStatement stmt(db, sql, params);
  if (!stmt) return 0;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throw_last(db, rc);
  return sqlite3_changes64(db);
}

json KeptStatements::query_one(std::string_view sql, const Params& params) {
  sqlite3* db = conn_.handle();
  const LeasedStatement stmt(db, sql, params);
  if (!stmt) return nullptr;
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return nullptr;
  if (rc != SQLITE_ROW) throw_last(db, rc);
  json row = json::array();
  for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
    row.push_back(column_value(stmt.get(), i));
  }
  return row;
}

void Connection::step_rows(std::string_view sql, const Params& params,
                           const std::function<void(std::vector<std::string>)>& columns,
                           const std::function<void(json&&)>& row) {
  const std::string word = first_keyword(sql);
  before_statement(word);
  const LeasedStatement stmt(db_, sql, params);
  if (!stmt) {
    rowcount_ = -1;
    return;
  }
  const bool change = changes_rows(word, stmt.get());
  // A schema change in a shared transaction that SQLite ended would commit alone as well.
  if (change || (shared_ && (word == "CREATE" || word == "DROP" || word == "ALTER"))) {
    begin_for_change();
  }
  // The columns are read after the first step: a kept statement that a schema change expired
  // is prepared again by it, with the columns of the new schema.
  int rc = sqlite3_step(stmt.get());
  const int count = sqlite3_column_count(stmt.get());
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.emplace_back(sqlite3_column_name(stmt.get(), i));
  columns(std::move(names));
  for (; rc == SQLITE_ROW; rc = sqlite3_step(stmt.get())) {
    json values = json::array();
    for (int i = 0; i < count; ++i) values.push_back(column_value(stmt.get(), i));
    row(std::move(values));
  }
  if (rc != SQLITE_DONE) throw_last(db_, rc);
  rowcount_ = change ? sqlite3_changes64(db_) : -1;
}

Rows Connection::execute(std::string_view sql, const Params& params) {
  Rows result;
  step_rows(
      sql, params, [&](std::vector<std::string> names) { result.columns = std::move(names); },
      [&](json&& values) { result.rows.push_back(std::move(values)); });
  return result;
}

void Connection::for_each_object(std::string_view sql, const Params& params,
                                 const std::function<void(const json&)>& visit) {
  std::vector<std::string> names;
  step_rows(
      sql, params, [&](std::vector<std::string> given) { names = std::move(given); },
      [&](json&& values) {
        json object = json::object();
        for (size_t i = 0; i < names.size(); ++i) object[names[i]] = std::move(values[i]);
        visit(object);
      });
}

void Connection::for_each_row(std::string_view sql, const Params& params,
                              const std::function<bool(const RowView&)>& visit) {
  const LeasedStatement stmt(db_, sql, params);
  rowcount_ = -1;
  if (!stmt) return;
  if (!only_reads(first_keyword(sql), stmt.get())) {
    throw DatabaseError("for_each_row runs reading statements only");
  }
  const RowView row(stmt.get());
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (!visit(row)) return;
  }
  if (rc != SQLITE_DONE) throw_last(db_, rc);
}

Cursor::Cursor(Connection& conn, std::string_view sql, const Params& params)
    : db_(conn.handle()), stmt_(nullptr), row_(nullptr) {
  StatementPtr stmt = prepare_bound(db_, sql, params);
  if (stmt && !only_reads(first_keyword(sql), stmt.get())) {
    throw DatabaseError("a cursor runs reading statements only");
  }
  stmt_ = stmt.release();
  row_ = RowView(stmt_);
  done_ = stmt_ == nullptr;
}

Cursor::~Cursor() { sqlite3_finalize(stmt_); }

bool Cursor::next() {
  if (done_) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc != SQLITE_DONE) throw_last(db_, rc);
  return false;
}

bool RowView::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string_view RowView::text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string_view> RowView::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

int64_t RowView::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double RowView::real(int column) const { return sqlite3_column_double(stmt_, column); }

json RowView::value(int column) const { return column_value(stmt_, column); }

json Connection::query_one(std::string_view sql, const Params& params) {
  Rows rows = execute(sql, params);
  return rows.empty() ? json(nullptr) : std::move(rows.rows.front());
}

json Connection::query_value(std::string_view sql, const Params& params) {
  json row = query_one(sql, params);
  return row.is_null() || row.empty() ? json(nullptr) : row[0];
}

bool Connection::has_table(std::string_view name) {
  return query_value("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                     {std::string(name)}) == 1;
}

void Connection::begin() {
  if (!shared_) execute("BEGIN");
}

void Connection::begin_immediate() {
  if (!shared_) execute("BEGIN IMMEDIATE");
}

namespace {

void run_plain(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_last(db, rc);
}

constexpr const char* SCOPE_SAVEPOINT = "SAVEPOINT qv_scope";
constexpr const char* SCOPE_RELEASE = "RELEASE qv_scope";
constexpr const char* SCOPE_ROLLBACK = "ROLLBACK TO qv_scope";

}  // namespace

void Connection::fold_held_rows() {
  if (!state_->held) return;
  const auto folder = held_rows_folder.load();
  // Rows held and never put in would be committed short of their figures.
  if (folder == nullptr) throw DatabaseError("rows were held for a fold that no folder puts in");
  folder(*this);
  state_->held = false;
}

void Connection::before_commit() {
  // What the caller's last statement answered stays its answer.
  const int64_t rowid = sqlite3_last_insert_rowid(db_);
  const int64_t rowcount = rowcount_;
  fold_held_rows();
  keep_listed_rows();
  sqlite3_set_last_insert_rowid(db_, rowid);
  rowcount_ = rowcount;
}

void Connection::keep_listed_rows() {
  const std::vector<int64_t> ids = std::exchange(state_->listed, {});
  const auto keeper = listed_rows_keeper.load();
  if (ids.empty() || keeper == nullptr) return;
  run_plain(db_, "SAVEPOINT qv_listed");
  try {
    keeper(*this, ids);
    run_plain(db_, "RELEASE qv_listed");
  } catch (const std::exception& error) {
    get_logger("utils.sqlite")
        ->warn("{} listed rows left to their reader: {}", ids.size(), error.what());
    // SQLite may have ended the transaction, savepoint and all: the commit then says so.
    if (in_transaction()) {
      run_plain(db_, "ROLLBACK TO qv_listed");
      run_plain(db_, "RELEASE qv_listed");
    }
  }
}

void Connection::before_statement(std::string_view word) {
  if (!in_transaction()) {
    state_->listed.clear();
    state_->held = false;
    state_->opened_by_savepoint = word == "SAVEPOINT";
  } else if (word == "COMMIT" || word == "END") {
    // A commit run as a statement folds what its transaction held and keeps what it listed
    // first, as commit() does.
    before_commit();
  } else if (word == "RELEASE" && state_->opened_by_savepoint) {
    // So does a RELEASE that may end a transaction a savepoint opened. One that ends only an
    // inner savepoint may see the folder's and the keeper's writes undone by a rollback to an
    // outer one: the rows stay noted until the transaction ends.
    const bool held = state_->held;
    std::vector<int64_t> noted = state_->listed;
    before_commit();
    state_->held = held;
    state_->listed.insert(state_->listed.begin(), noted.begin(), noted.end());
  }
}

void Connection::commit() {
  if (shared_ || !in_transaction()) return;
  before_commit();
  run_plain(db_, "COMMIT");
}

void Connection::rollback() {
  if (!in_transaction()) return;
  if (shared_) {
    if (scopes_ > 0) run_plain(db_, SCOPE_ROLLBACK);
    return;
  }
  run_plain(db_, "ROLLBACK");
}

void Connection::begin_for_change() {
  if (!sqlite3_get_autocommit(db_)) return;
  // SQLite ended the shared transaction: a write now would commit alone, without what came
  // before it.
  if (shared_) throw DatabaseError("the shared transaction was rolled back by the database");
  const int rc = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw_last(db_, rc);
  state_->opened_by_savepoint = false;
}

void Connection::enter_scope() {
  if (!shared_) return;
  if (!in_transaction()) {
    throw DatabaseError("the shared transaction was rolled back by the database");
  }
  run_plain(db_, SCOPE_SAVEPOINT);
  ++scopes_;
}

void Connection::leave_scope(bool keep) {
  if (!shared_) {
    keep ? commit() : rollback();
    return;
  }
  if (scopes_ == 0) return;
  --scopes_;
  // SQLite ends the whole transaction on some errors; its savepoints went with it.
  if (!in_transaction()) return;
  if (!keep) run_plain(db_, SCOPE_ROLLBACK);
  run_plain(db_, SCOPE_RELEASE);
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

void backup_database(Connection& source, Connection& destination) {
  // The pages carry the source's journal mode; a copy into a file of rollback journal stays one,
  // whole in itself, with no log beside it.
  const json own_mode = destination.query_value("PRAGMA journal_mode");
  sqlite3_backup* backup =
      sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
  if (backup == nullptr) {
    throw_classified(sqlite3_extended_errcode(destination.handle()),
                     sqlite3_errmsg(destination.handle()));
  }
  // A lock the step cannot get at once is retried; the source's writers and the destination's
  // readers let go within the busy timeout.
  const auto deadline = std::chrono::steady_clock::now() + DEFAULT_BUSY_TIMEOUT;
  int rc = SQLITE_OK;
  while (true) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc == SQLITE_DONE) break;
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    throw_classified(rc, std::string("backup failed: ") + sqlite3_errstr(rc));
  }
  if (own_mode.is_string() &&
      std::find(OWN_FILE_MODES.begin(), OWN_FILE_MODES.end(), own_mode.get<std::string>()) !=
          OWN_FILE_MODES.end() &&
      destination.query_value("PRAGMA journal_mode") == "wal") {
    destination.execute("PRAGMA journal_mode=" + own_mode.get<std::string>());
  }
}

void replace_live_database(const std::string& source_path, const std::string& live_path) {
  Connection source = Connection::open_read_only(source_path);
  Connection live = Connection::open(live_path);
  // A replacement that answered is on the disk.
  const DurableCommits durable(live);
  backup_database(source, live);
}

std::vector<std::string> table_columns(Connection& conn, std::string_view table) {
  std::vector<std::string> names;
  for (const json& row :
       conn.execute("SELECT name FROM pragma_table_info(?)", {std::string(table)}).rows) {
    names.push_back(row[0].get<std::string>());
  }
  return names;
}

std::string quote_identifier(std::string_view name) {
  bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (const char c : name) {
    ok = ok &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  }
  if (!ok) throw DatabaseError("Unexpected identifier in the stored schema: " + std::string(name));
  return "\"" + std::string(name) + "\"";
}

}  // namespace qv::utils::sqlite
