// Payments recorded against invoices and spendings while every other writer of their documents
// runs: the bridge, the agent tool, pulls from the hub, another program's SQL, a second process
// racing a document's move to another store, a child killed mid-write and restarts. After every
// step a payment answered as recorded was stored while its document was here and this
// installation's own, under the document's uid when that is text; a refused one left the payments
// as they were; the kept open balances are those of the rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/bridge_fixture.h"
#include "mcp_server/fake_tool_host.h"
#include "mcp_server/registry.h"
#include "mcp_server/tools/tool_table.h"
#include "services/dashboard/dashboard_test_support.h"
#include "services/issuing/issuer_repository.h"
#include "services/store/storage_service.h"
#include "support/kill_on_file_event.h"
#include "support/pulled_records.h"
#include "support/seeded_steps.h"
#include "support/test_env.h"
#include "utils/clock.h"
#include "utils/sqlite_db.h"

namespace qv::api {
namespace {

using namespace std::chrono;
using services::testing::DashboardTest;

struct Doc {
  std::string type;  // "invoice" or "spending"
  int64_t id = 0;
  std::string text() const { return type + " " + std::to_string(id); }
  bool operator<(const Doc& other) const {
    return type != other.type ? type < other.type : id < other.id;
  }
};

std::string table_of(const std::string& type) {
  return type == "invoice" ? "invoices" : "spendings";
}

// Another program's watch on the store: each payment's insert logs its document's row as the
// insert saw it, and each change of a document's origin takes its place in the same log. Write
// transactions are serialised, so the log's order is that of the commits.
std::vector<std::string> watch_statements() {
  std::vector<std::string> sql = {
      "CREATE TABLE watch_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, what TEXT, payment_id "
      "INTEGER, doc_type TEXT, doc_id INTEGER, found INTEGER, origin, uid, source_uid)"};
  const auto of_document = [](const std::string& column) {
    return "CASE NEW.source_type WHEN 'invoice' THEN (SELECT " + column +
           " FROM invoices WHERE id = NEW.source_id) WHEN 'spending' THEN (SELECT " + column +
           " FROM spendings WHERE id = NEW.source_id) END";
  };
  sql.push_back(
      "CREATE TRIGGER watch_payment AFTER INSERT ON payments BEGIN INSERT INTO watch_log (what, "
      "payment_id, doc_type, doc_id, found, origin, uid, source_uid) VALUES ('payment', NEW.id, "
      "NEW.source_type, NEW.source_id, COALESCE(" +
      of_document("1") + ", 0), " + of_document("origin_device_id") + ", " +
      of_document("sync_uid") + ", NEW.source_uid); END");
  for (const std::string type : {"invoice", "spending"}) {
    const std::string table = table_of(type);
    sql.push_back("CREATE TRIGGER watch_" + table + "_origin AFTER UPDATE OF origin_device_id ON " +
                  table +
                  " BEGIN INSERT INTO watch_log (what, doc_type, doc_id, origin) VALUES "
                  "('origin', '" +
                  type + "', NEW.id, NEW.origin_device_id); END");
  }
  return sql;
}

// A watched payment whose insert found its document, this installation's own (an origin that is
// no text, or empty text), and took the document's uid if that was text, else ''.
constexpr const char* WATCHED_ON_OWN =
    "found = 1 AND NOT (typeof(origin) = 'text' AND origin != '') AND typeof(source_uid) = "
    "'text' AND CAST(source_uid AS BLOB) = CAST(CASE WHEN typeof(uid) = 'text' THEN uid ELSE '' "
    "END AS BLOB)";

// Another program's connection to the store's file, through SQLite alone.
class OutsideConnection {
 public:
  explicit OutsideConnection(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db_, 30000);
    }
  }
  ~OutsideConnection() {
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }
  OutsideConnection(const OutsideConnection&) = delete;
  OutsideConnection& operator=(const OutsideConnection&) = delete;

  // The statements run; the error they met, empty when they ran.
  std::string exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
    const std::string text = error != nullptr ? error : sqlite3_errmsg(db_);
    sqlite3_free(error);
    return text;
  }
  // One statement prepared now, so that run() reads no schema first.
  void prepare(const std::string& sql) {
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement_, nullptr);
  }
  bool run() { return statement_ != nullptr && sqlite3_step(statement_) == SQLITE_DONE; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// The writes of the store's log ("invoices.db-wal") in a folder, watched from construction.
class LogWrites {
 public:
  explicit LogWrites(const std::filesystem::path& folder) : watch_(::inotify_init1(IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(watch_, folder.c_str(), IN_MODIFY), 0) << folder;
  }
  ~LogWrites() { ::close(watch_); }
  LogWrites(const LogWrites&) = delete;
  LogWrites& operator=(const LogWrites&) = delete;

  // Returns at the `nth` write (from 1), true, or once `alive`, whose write end only the writer
  // holds, hangs up, false.
  bool wait(int nth, int alive) {
    alignas(struct inotify_event) char buffer[1 << 16];
    for (int seen = 0;;) {
      pollfd ready[2] = {{watch_, POLLIN, 0}, {alive, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) continue;
      if (ready[0].revents & POLLIN) {
        const ssize_t got = ::read(watch_, buffer, sizeof buffer);
        for (ssize_t at = 0; at < got;) {
          const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
          if (event->len > 0 && std::string_view(event->name) == "invoices.db-wal" &&
              ++seen == nth) {
            return true;
          }
          at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        }
      }
      if (ready[1].revents & (POLLHUP | POLLIN)) return false;
    }
  }

 private:
  int watch_;
};

class PaymentSourceTest : public DashboardTest {
 protected:
  // The dashboard's helpers read root()/store/invoices.db and the bridge keeps its store in the
  // data folder: one folder under both names.
  PaymentSourceTest() {
    std::filesystem::create_directories(data_folder());
    std::filesystem::create_directory_symlink(data_folder(), root() / "store");
  }
  void SetUp() override {
    DashboardTest::SetUp();
    open();
    api->storage_service().save_issuer(
        {.nif = "B12345678", .name = "Taller Sol SL", .address = "Calle 1"});
    ASSERT_TRUE(services::get_issuer_repository().set_active("B12345678"));
    tools = std::make_unique<mcp::testing::FakeToolHost>((root() / "mcp_audit.db").string(),
                                                         mcp::tools::tool_modules());
    for (const std::string& sql : watch_statements()) exec(sql);
  }
  void TearDown() override {
    tools.reset();
    api.reset();
    DashboardTest::TearDown();
  }

  std::filesystem::path data_folder() const { return data_dir() / "data"; }
  std::string db_path() const { return (data_folder() / "invoices.db").string(); }
  // A new bridge, and with it a new store, on the same file.
  void open() {
    api.reset();
    api = open_bridge(nullptr, host, window);
  }

  json bridge_pay(const json& payload) {
    return api->call("record_payment", json::array({payload}));
  }
  json tool_pay(const json& args) {
    const mcp::ToolContext ctx{
        .bridge = api.get(),
        .token = {{"id", "t1"}, {"label", "manager agent"}, {"role", "manager"}},
        .controller = tools.get()};
    return mcp::dispatch(ctx, "record_payment", args);
  }
  static json payment_of(const Doc& doc, const json& amount = 1) {
    return {{"source_type", doc.type}, {"source_id", doc.id}, {"amount", amount}};
  }

  // Two issued invoices and one another program stored, two spendings, and one invoice and one
  // spending pulled from another store.
  void start_documents() {
    append({.number = "000001"}, "F00DA0000010123456789abcdef");
    append({.number = "000002"}, "F00DA0000020123456789abcdef");
    add_invoice(
        {.date = "2041-01-01", .subtotal = 100, .vat = 0, .store = "S1", .due = "2041-02-01"});
    spending("G-1");
    spending("G-2");
    api->storage_service().apply_remote_batch(
        {pulled_invoice("m-inv-1", 1), pulled_spending("m-sp-1", 1)});
  }
  int64_t spending(const std::string& number) {
    const json saved = api->call("save_spending", json::array({{{"supplier_name", "Proveedor Uno"},
                                                                {"supplier_nif", "B87654321"},
                                                                {"invoice_number", number},
                                                                {"issue_date", "2041-01-10"},
                                                                {"due_date", "2041-02-10"},
                                                                {"base", 100},
                                                                {"vat_rate", 0}}}));
    EXPECT_EQ(saved["ok"], true) << saved;
    return saved.value("id", int64_t{0});
  }
  static json pulled_invoice(const std::string& uid, int64_t version,
                             const std::string& op = "upsert") {
    return qv::testing::pulled_record("invoices", uid,
                                      {{"invoice_number", "M-" + uid},
                                       {"invoice_series", "Z"},
                                       {"issuer_nif", "B99999999"},
                                       {"invoice_type", "F1"},
                                       {"hash_value", "H" + uid},
                                       {"issue_date", "2041-01-05"},
                                       {"subtotal", 50},
                                       {"total_vat", 0},
                                       {"total_amount", 50},
                                       {"due_date", "2041-02-01"}},
                                      version, op);
  }
  static json pulled_spending(const std::string& uid, int64_t version,
                              const std::string& op = "upsert") {
    return qv::testing::pulled_record("spendings", uid,
                                      {{"supplier_name", "Remoto"},
                                       {"concept", "pulled " + uid},
                                       {"issue_date", "2041-01-06"},
                                       {"base", 40},
                                       {"total", 40}},
                                      version, op);
  }

  // Another program's statements on the store's file: the error they met, empty when they ran.
  std::string outside(const std::string& sql) const {
    return OutsideConnection(db_path()).exec(sql);
  }

  // Statements on a connection of the store's pool: a new connection reads the whole schema.
  std::vector<json> rows_of(const std::string& sql, const utils::sqlite::Params& params = {}) {
    return store().with_connection(
        [&](utils::sqlite::Connection& c) { return c.execute(sql, params).rows; });
  }
  json one(const std::string& sql, const utils::sqlite::Params& params = {}) {
    const std::vector<json> rows = rows_of(sql, params);
    return rows.empty() ? json() : rows[0][0];
  }

  std::vector<Doc> documents() {
    std::vector<Doc> found;
    for (const json& r : rows_of("SELECT 'invoice', id FROM invoices UNION ALL SELECT "
                                 "'spending', id FROM spendings ORDER BY 1, 2")) {
      found.push_back({r[0].get<std::string>(), r[1].get<int64_t>()});
    }
    return found;
  }
  struct DocState {
    bool here = false;
    bool own = false;
  };
  DocState state_of(const Doc& doc) {
    const std::vector<json> rows =
        rows_of("SELECT NOT (typeof(origin_device_id) = 'text' AND origin_device_id != '') FROM " +
                    table_of(doc.type) + " WHERE id = ?",
                {doc.id});
    if (rows.empty()) return {};
    return {true, rows[0][0] == 1};
  }

  // Every column of every payment, as text that tells each value's type and bytes.
  std::string payments_dump() {
    std::string select;
    for (const json& column :
         rows_of("SELECT name FROM pragma_table_info('payments') ORDER BY cid")) {
      const std::string name = "\"" + column[0].get<std::string>() + "\"";
      select += (select.empty() ? "" : " || '|' || ") + std::string("typeof(") + name +
                ") || ':' || hex(" + name + ")";
    }
    std::string dump;
    for (const json& r : rows_of("SELECT " + select + " FROM payments ORDER BY id")) {
      dump += r[0].get<std::string>() + "\n";
    }
    return dump;
  }
  int64_t last_seq() { return one("SELECT COALESCE(MAX(seq), 0) FROM watch_log").get<int64_t>(); }

  // The payment `answer` recorded is stored on `doc`, which right now is here and this
  // installation's own, with the document's uid when that is text, else ''.
  void expect_recorded(const json& answer, const Doc& doc, const std::string& when) {
    ASSERT_TRUE(answer.contains("id") && answer["id"].is_number_integer()) << answer << "\n"
                                                                           << when;
    const std::vector<json> rows = rows_of(
        "SELECT p.source_type, p.source_id, d.id IS NOT NULL, NOT "
        "(typeof(d.origin_device_id) = 'text' AND d.origin_device_id != ''), "
        "typeof(p.source_uid) = 'text' AND CAST(p.source_uid AS BLOB) = CAST(CASE WHEN "
        "typeof(d.sync_uid) = 'text' THEN d.sync_uid ELSE '' END AS BLOB), "
        "typeof(p.source_uid) || ':' || hex(p.source_uid), typeof(d.sync_uid) || ':' || "
        "hex(d.sync_uid), typeof(d.origin_device_id) || ':' || hex(d.origin_device_id) "
        "FROM payments AS p LEFT JOIN " +
            table_of(doc.type) + " AS d ON d.id = p.source_id WHERE p.id = ?",
        {answer["id"]});
    ASSERT_EQ(rows.size(), 1u) << "no payment " << answer << "\n" << when;
    const json& r = rows[0];
    EXPECT_EQ(r[0], doc.type) << when;
    EXPECT_EQ(r[1], doc.id) << when;
    EXPECT_EQ(r[2], 1) << "its document is gone\n" << when;
    EXPECT_EQ(r[3], 1) << "its document is another store's (origin " << r[7] << ")\n" << when;
    EXPECT_EQ(r[4], 1) << "source uid " << r[5] << ", the document's uid " << r[6] << "\n" << when;
  }
  // Every payment's insert found its document here and own, and took its text uid.
  void expect_watched_on_own(const std::string& when) {
    EXPECT_EQ(json(rows_of("SELECT payment_id, doc_type, doc_id, found, typeof(origin) || "
                           "':' || hex(origin), typeof(uid) || ':' || hex(uid), "
                           "typeof(source_uid) || ':' || hex(source_uid) FROM watch_log "
                           "WHERE what = 'payment' AND NOT (" +
                           std::string(WATCHED_ON_OWN) + ")")),
              json::array())
        << when;
  }
  // After a read of the dashboard (by `reader`), each invoice's kept balance is its rows'.
  void expect_balances(services::StorageService& reader, const std::string& when) {
    services::DashboardStatsService(reader).charts("month", "", true,
                                                   services::testing::ymd(2041, 3, 15));
    EXPECT_EQ(kept(), model()) << when;
  }

  // A second process and this one on the same data folder: one pays `doc` through its bridge
  // while the other makes the document another store's at the `nth` write of the store's log.
  // The payer goes on until the mover says it is moving, pays once more while the move is on
  // its way, waits for it, and pays twice after it. Payments recorded come first, then only
  // refusals; each recorded payment committed before the move, and nothing else is stored.
  void race(const Doc& doc, bool child_pays, int nth, const std::string& when) {
    ASSERT_TRUE(state_of(doc).own) << when;
    const int64_t seq_before = last_seq();
    const std::filesystem::path answers_file = root() / "answers";
    std::filesystem::remove(answers_file);
    // alive: only the payer holds its write end, so its end hangs the pipe up. ready, moving,
    // moved: the mover watches the log, is about to move, has moved.
    int alive[2];
    int ready[2];
    int moving[2];
    int moved[2];
    for (int* fds : {alive, ready, moving, moved}) ASSERT_EQ(::pipe(fds), 0);
    const auto pay = [&] {
      std::vector<json> answers;
      char signal = 0;
      if (::read(ready[0], &signal, 1) != 1) return answers;
      bool told = false;
      for (int i = 0; i < 5000 && !told; ++i) {
        answers.push_back(bridge_pay(payment_of(doc)));
        pollfd said{moving[0], POLLIN, 0};
        told = ::poll(&said, 1, 0) == 1;
      }
      // A mover that saw too few writes moves once the payer's end hangs its pipe up.
      if (!told) {
        ::close(alive[1]);
        alive[1] = -1;
      }
      answers.push_back(bridge_pay(payment_of(doc)));
      if (::read(moved[0], &signal, 1) != 1) return answers;
      answers.push_back(bridge_pay(payment_of(doc)));
      answers.push_back(bridge_pay(payment_of(doc)));
      return answers;
    };
    const auto move = [&] {
      LogWrites writes(data_folder());
      OutsideConnection mover(db_path());
      mover.prepare("UPDATE " + table_of(doc.type) +
                    " SET origin_device_id = 'device-r' WHERE id = " + std::to_string(doc.id));
      if (::write(ready[1], "r", 1) != 1) return false;
      writes.wait(nth, alive[0]);
      const bool said = ::write(moving[1], "m", 1) == 1;
      const bool ran = mover.run();
      return ::write(moved[1], "d", 1) == 1 && said && ran;
    };
    std::vector<json> answers;
    bool mover_ran = false;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int code = 0;
      try {
        if (child_pays) {
          ::close(alive[0]);
          qv::testing::write_file(answers_file, json(pay()).dump());
        } else {
          ::close(alive[1]);
          code = move() ? 0 : 1;
        }
      } catch (...) {
        code = 2;
      }
      ::_exit(code);
    }
    if (child_pays) {
      ::close(alive[1]);
      mover_ran = move();
    } else {
      ::close(alive[0]);
      answers = pay();
      if (alive[1] != -1) ::close(alive[1]);
      mover_ran = true;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (child_pays) ::close(alive[0]);
    for (int* fds : {ready, moving, moved}) {
      ::close(fds[0]);
      ::close(fds[1]);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << when;
    EXPECT_TRUE(mover_ran) << when;
    if (child_pays && std::filesystem::exists(answers_file)) {
      answers = json::parse(qv::testing::read_file(answers_file)).get<std::vector<json>>();
    }
    const std::string race_text = std::string(child_pays ? "a child pays " : "this process pays ") +
                                  doc.text() + ", moved to another store at the log's write " +
                                  std::to_string(nth) + ": " + json(answers).dump() + "\n" + when;
    ASSERT_GE(answers.size(), 4u) << race_text;

    const json move_seq =
        one("SELECT MIN(seq) FROM watch_log WHERE seq > ? AND what = 'origin' AND doc_type = ? AND "
            "doc_id = ?",
            {seq_before, doc.type, doc.id});
    ASSERT_TRUE(move_seq.is_number_integer()) << race_text;
    std::set<int64_t> acknowledged;
    bool refused = false;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const json& answer = answers[i];
      if (!answer.value("ok", false)) {
        EXPECT_EQ(unworded(answer), json({{"ok", false}, {"reason", "mirrored"}})) << i << "\n"
                                                                                   << race_text;
        refused = true;
        continue;
      }
      EXPECT_FALSE(refused) << "answer " << i << " recorded after a refusal\n" << race_text;
      EXPECT_LT(i + 2, answers.size()) << "answer " << i << " recorded after the move\n"
                                       << race_text;
      acknowledged.insert(answer["id"].get<int64_t>());
      EXPECT_LT(one("SELECT seq FROM watch_log WHERE what = 'payment' AND payment_id = ?",
                    {answer["id"]}),
                move_seq)
          << "answer " << i << " committed after the move\n"
          << race_text;
    }
    std::set<int64_t> stored;
    for (const json& r : rows_of("SELECT w.payment_id FROM watch_log AS w JOIN payments AS p ON "
                                 "p.id = w.payment_id WHERE w.seq > ? AND w.what = 'payment' "
                                 "AND p.source_type = ? AND p.source_id = ?",
                                 {seq_before, doc.type, doc.id})) {
      stored.insert(r[0].get<int64_t>());
    }
    EXPECT_EQ(stored, acknowledged) << race_text;
  }

  // A child pays `paid` in turns through its bridge, logging each payment it is answered as
  // recorded, and is killed at its `nth` write of the store's log: each acknowledged payment is
  // stored on its document, and at most the one in flight went unacknowledged. True when killed.
  bool killed_while_paying(const std::vector<Doc>& paid, int nth, const std::string& when) {
    const int64_t seq_before = last_seq();
    const std::filesystem::path acks = root() / "acks";
    std::filesystem::remove(acks);
    const qv::testing::KillPoint point{
        "a write of the store's log", IN_MODIFY,
        [](const std::string& name) { return name == "invoices.db-wal"; }, nth};
    const bool killed = qv::testing::run_until({data_folder()}, point, [&] {
      const int out = ::open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      for (int round = 0; round < 50; ++round) {
        for (const Doc& doc : paid) {
          const json answer = bridge_pay(payment_of(doc, 2));
          if (!answer.value("ok", false)) continue;
          const std::string line =
              json{{"id", answer["id"]}, {"type", doc.type}, {"doc", doc.id}}.dump() + "\n";
          if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ::_exit(3);
          }
        }
      }
      ::close(out);
    });
    const std::string text =
        "a child paying " + std::to_string(paid.size()) + " documents, " +
        (killed ? "killed at the log's write " + std::to_string(nth) : std::string("not killed")) +
        "\n" + when;
    std::set<int64_t> acknowledged;
    const std::string lines = std::filesystem::exists(acks) ? qv::testing::read_file(acks) : "";
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
      const json ack = json::parse(lines.substr(at, end - at));
      acknowledged.insert(ack["id"].get<int64_t>());
      const json stored =
          json(rows_of("SELECT source_type, source_id FROM payments WHERE id = ?", {ack["id"]}));
      EXPECT_EQ(stored, json::array({json::array({ack["type"], ack["doc"]})}))
          << "acknowledged " << ack << "\n"
          << text;
    }
    const json unacknowledged = one(
        "SELECT COUNT(*) FROM watch_log AS w JOIN payments AS p ON p.id = w.payment_id WHERE "
        "w.seq > ? AND w.what = 'payment' AND w.payment_id NOT IN (SELECT value FROM json_each(?))",
        {seq_before, json(acknowledged).dump()});
    EXPECT_LE(unacknowledged, 1) << text;
    expect_watched_on_own(text);
    return killed;
  }

  api::testing::FakeHost host;
  std::shared_ptr<api::testing::FakeWindow> window;
  std::unique_ptr<AppApi> api;
  std::unique_ptr<mcp::testing::FakeToolHost> tools;
  utils::ScopedFakeClock clock{sys_days{2041y / 3 / 15} + 12h};
};

// Each form of a document's origin and uid another program may leave: only a text origin other
// than '' is another store's, and a payment takes the uid when it is text (every byte of it),
// else ''.
TEST_F(PaymentSourceTest, OnlyATextOriginIsAnotherStoresAndAPaymentTakesATextUid) {
  const Doc invoice{"invoice", append({.number = "000001"}, "F00DA0000010123456789abcdef")};
  const Doc spent{"spending", spending("G-1")};
  struct Case {
    const char* name;
    std::string origin;  // SQL
    std::string uid;     // SQL
    bool own;
    std::string source_uid;  // hex
  };
  const Case cases[] = {
      {"an empty origin", "''", "'u-1'", true, "752D31"},
      {"a device's origin", "'device-b'", "'u-1'", false, ""},
      {"an origin of a space", "' '", "'u-1'", false, ""},
      {"an origin written as a number", "7", "'u-1'", false, ""},
      {"a non-ASCII origin", "'dispositivo-ñ'", "'u-1'", false, ""},
      {"an empty blob origin", "x''", "'u-1'", true, "752D31"},
      {"a blob origin", "x'6465'", "'u-1'", true, "752D31"},
      {"no uid", "''", "NULL", true, ""},
      {"an empty uid", "''", "''", true, ""},
      {"a uid written as a number", "''", "42", true, "3432"},
      {"a blob uid", "''", "x'00ff'", true, ""},
      {"a non-ASCII uid", "''", "'factura-€'", true, "666163747572612DE282AC"},
      {"a uid with a NUL", "''", "'a' || char(0) || 'b'", true, "610062"},
      {"a uid of no UTF-8", "''", "CAST(x'ff' AS TEXT)", true, "FF"},
  };
  for (const Doc& doc : {invoice, spent}) {
    for (const Case& c : cases) {
      const std::string when = doc.text() + ", " + c.name;
      const std::string out =
          outside("UPDATE " + table_of(doc.type) + " SET origin_device_id = " + c.origin +
                  ", sync_uid = " + c.uid + " WHERE id = " + std::to_string(doc.id));
      ASSERT_EQ(out, "") << when;
      const std::string before = payments_dump();
      const json answer = bridge_pay(payment_of(doc, 5));
      if (!c.own) {
        EXPECT_EQ(unworded(answer), json({{"ok", false}, {"reason", "mirrored"}})) << when;
        EXPECT_EQ(payments_dump(), before) << when;
        continue;
      }
      ASSERT_EQ(answer.value("ok", false), true) << answer << "\n" << when;
      expect_recorded(answer, doc, when);
      EXPECT_EQ(one("SELECT hex(source_uid) FROM payments WHERE id = ?", {answer["id"]}),
                c.source_uid)
          << when;
    }
  }
  expect_watched_on_own("after every case");
  expect_balances(store(), "after every case");
}

// The id a payment names is the document it is stored on: one that names no document (none
// given, null, or a number beyond any row id) pays none, even where another program stored
// rows under ids 0 and -1.
TEST_F(PaymentSourceTest, AnIdThatNamesNoDocumentPaysNone) {
  for (const int64_t id : {int64_t{0}, int64_t{-1}}) {
    exec(
        "INSERT INTO invoices (id, issue_date, invoice_type, total_amount, hash_value) VALUES "
        "(?, '2041-01-01', 'F1', 100, ?)",
        {id, "H" + std::to_string(id)});
  }
  const int64_t own = add_invoice({.date = "2041-01-01", .subtotal = 100, .vat = 0});
  struct Case {
    const char* name;
    std::optional<json> source_id;  // none: not given
    std::optional<int64_t> pays;    // the document named; none when it names none
  };
  const Case cases[] = {
      {"a number", json(own), own},
      {"its text", json(std::to_string(own)), own},
      {"0", json(0), 0},
      {"the text -1", json("-1"), -1},
      {"a fraction", json(1.5), std::nullopt},
      {"true", json(true), std::nullopt},
      {"the text 2^64 - 1", json("18446744073709551615"), std::nullopt},
      // The bridge read these two as id 0 and paid invoice 0.
      {"none", std::nullopt, std::nullopt},
      {"null", json(nullptr), std::nullopt},
      // The bridge wrapped this one to -1 and paid invoice -1.
      {"2^64 - 1", json(std::numeric_limits<uint64_t>::max()), std::nullopt},
  };
  for (const Case& c : cases) {
    json payload = {{"source_type", "invoice"}, {"amount", 5}};
    if (c.source_id) payload["source_id"] = *c.source_id;
    const std::string before = payments_dump();
    const json answer = bridge_pay(payload);
    if (!answer.value("ok", false)) {
      EXPECT_FALSE(c.pays) << c.name << ": " << answer;
      EXPECT_EQ(payments_dump(), before) << c.name;
      continue;
    }
    const json stored = one("SELECT source_id FROM payments WHERE id = ?", {answer["id"]});
    if (!c.pays) {
      ADD_FAILURE() << c.name << " paid invoice " << stored;
      continue;
    }
    EXPECT_EQ(stored, *c.pays) << c.name;
  }
  expect_balances(store(), "after every case");
}

// A pull over a document whose origin another program wrote as a blob (own, for a payment) is
// applied or skipped like any other, and a payment then follows the origin the row has.
TEST_F(PaymentSourceTest, APullOverADocumentWithABlobOriginIsTakenLikeAnyOther) {
  start_documents();
  for (const Doc& doc : {Doc{"invoice", 3}, Doc{"spending", 1}}) {
    for (const std::string origin : {"x''", "x'6465'"}) {
      const std::string when = doc.text() + ", origin " + origin;
      ASSERT_EQ(outside("UPDATE " + table_of(doc.type) + " SET origin_device_id = " + origin +
                        " WHERE id = " + std::to_string(doc.id)),
                "")
          << when;
      const std::string uid =
          one("SELECT sync_uid FROM " + table_of(doc.type) + " WHERE id = ?", {doc.id});
      const json record = doc.type == "invoice" ? pulled_invoice(uid, 5) : pulled_spending(uid, 5);
      // The pull reads the row's origin as text, a blob's as the list of its bytes.
      EXPECT_NO_THROW(api->storage_service().apply_remote_batch({record})) << when;
      const DocState state = state_of(doc);
      const std::string before = payments_dump();
      const json answer = bridge_pay(payment_of(doc));
      if (state.own) {
        expect_recorded(answer, doc, when);
      } else {
        EXPECT_EQ(unworded(answer), json({{"ok", false}, {"reason", "mirrored"}})) << when;
        EXPECT_EQ(payments_dump(), before) << when;
      }
    }
  }
  expect_watched_on_own("after the pulls");
}

// A second process pays while this one makes the document another store's, and the other way
// round, the move landing at writes of the log from the first payment's on.
TEST_F(PaymentSourceTest, APaymentRacingAMoveToAnotherStoreIsRecordedOnlyBeforeIt) {
  int made = 0;
  for (const std::string type : {"invoice", "spending"}) {
    for (const bool child_pays : {true, false}) {
      for (const int nth : {1, 3, 8}) {
        const Doc doc{type, type == "invoice"
                                ? add_invoice({.date = "2041-01-01", .subtotal = 100, .vat = 0})
                                : spending("R-" + std::to_string(++made))};
        race(doc, child_pays, nth, doc.text());
        expect_watched_on_own(doc.text());
        expect_balances(api->storage_service(), doc.text());
      }
    }
  }
}

// A child paying own and another store's documents, killed at a write of the store's log.
TEST_F(PaymentSourceTest, AChildKilledWhilePayingLeavesOnlyPaymentsOnOwnDocuments) {
  start_documents();
  const std::vector<Doc> paid = {{"invoice", 1},
                                 {"spending", 1},
                                 {"spending", one("SELECT MAX(id) FROM spendings").get<int64_t>()}};
  int killed = 0;
  for (const int nth : {1, 2, 4, 7, 11, 16}) {
    const std::string when = "killed at " + std::to_string(nth);
    killed += killed_while_paying(paid, nth, when) ? 1 : 0;
    expect_balances(store(), when);
    // The store goes on: a payment after the kill is recorded.
    const json answer = bridge_pay(payment_of({"spending", 1}));
    ASSERT_EQ(answer.value("ok", false), true) << answer << "\n" << when;
    expect_recorded(answer, {"spending", 1}, when);
  }
  EXPECT_GT(killed, 0);
}

// Seeded sequences of every writer of payments and of their documents; after each step the
// payments it recorded, the payments it refused and the kept balances are checked. A failure
// names the seed and the steps.
class PaymentSourceSequenceTest : public PaymentSourceTest,
                                  public ::testing::WithParamInterface<int>,
                                  protected qv::testing::SeededSteps {
 protected:
  // A document of the type: mostly one here, else one gone or one there never was.
  Doc some_doc(const std::string& type) {
    std::vector<Doc> here;
    for (const Doc& doc : documents()) {
      if (doc.type == type) here.push_back(doc);
    }
    if (!here.empty() && pick(4) != 0) return here[pick(here.size())];
    std::vector<Doc> none = {{type, 99999}};
    for (const Doc& doc : gone_) {
      if (doc.type == type) none.push_back(doc);
    }
    return none[pick(none.size())];
  }
  std::optional<Doc> some_own_doc() {
    std::vector<Doc> found;
    for (const Doc& doc : documents()) {
      if (state_of(doc).own) found.push_back(doc);
    }
    if (found.empty()) return std::nullopt;
    return found[pick(found.size())];
  }
  static std::string described(const DocState& state) {
    return !state.here ? "none" : state.own ? "own" : "another store's";
  }
  // The answer against those it may be: "ok", a refusal's reason, or "error" for an answer
  // without a reason; a refusal leaves the payments as they were.
  void expect_answer(const json& answer, const std::set<std::string>& expected, const Doc& doc,
                     const std::string& before) {
    const std::string got = answer.value("ok", false)   ? "ok"
                            : answer.contains("reason") ? answer["reason"].get<std::string>()
                                                        : "error";
    EXPECT_TRUE(expected.contains(got)) << got << "\n" << history();
    if (got == "ok") {
      expect_recorded(answer, doc, history());
    } else {
      EXPECT_EQ(payments_dump(), before) << history();
    }
  }

  void bridge_pays() {
    const std::string type = pick(8) != 0 ? one_of<std::string>({"invoice", "spending"})
                                          : one_of<std::string>({"Invoice", "budget", ""});
    const bool known = type == "invoice" || type == "spending";
    json payload = json::object();
    if (!type.empty()) payload["source_type"] = type;
    Doc doc = some_doc(known ? type : "invoice");
    bool whole = true;
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        payload["source_id"] = doc.id;
        break;
      case 4:
      case 5:
      case 6:
        payload["source_id"] = std::to_string(doc.id);
        break;
      case 7:
        doc.id = 0;  // none given: no document has id 0 here
        break;
      case 8:
        payload["source_id"] = static_cast<double>(doc.id) + 0.5;
        whole = false;
        break;
      default:
        payload["source_id"] = "abc";
        whole = false;
    }
    struct Amount {
      json value;  // null: none given
      const char* method;
      bool valid;
    };
    const Amount amounts[] = {
        {10, "transfer", true},       {"12,50", "transfer", true}, {0.5, "cash", true},
        {"33.33", "bizum", true},     {-5, "reversal", true},      {0, "transfer", false},
        {"abc", "transfer", false},   {"1e309", "cash", false},    {-5, "transfer", false},
        {nullptr, "transfer", false},
    };
    // Most amounts are valid, so that most payments reach their document.
    const Amount& amount = amounts[pick(3) ? pick(5) : 5 + pick(5)];
    if (!amount.value.is_null()) payload["amount"] = amount.value;
    payload["method"] = amount.method;
    if (pick(2)) payload["payment_date"] = "2041-03-01";

    const DocState state = state_of(doc);
    // An amount refused and a document refused may be told in either order.
    const std::string for_document = !state.here ? "not_found" : !state.own ? "mirrored" : "ok";
    std::set<std::string> expected = {for_document};
    if (!amount.valid) {
      expected = {"invalid_amount"};
      if (for_document != "ok") expected.insert(for_document);
    }
    if (!whole) expected = {"error"};
    if (!known) expected = {"invalid_source"};
    const std::string before = payments_dump();
    const json answer = bridge_pay(payload);
    step("the bridge pays " + payload.dump() + " (" + doc.text() + ", " + described(state) +
         "): " + answer.dump());
    expect_answer(answer, expected, doc, before);
  }

  void tool_pays() {
    const std::string type = one_of<std::string>({"invoice", "spending"});
    const Doc doc = some_doc(type);
    const json amount = one_of<json>({json(10), json("7.5"), json(0), json(-5)});
    const json args = {{"source_type", type},
                       {"source_id", pick(2) ? json(doc.id) : json(std::to_string(doc.id))},
                       {"amount", amount}};
    const DocState state = state_of(doc);
    const std::string before = payments_dump();
    const json answer = tool_pay(args);
    step("the agent pays " + args.dump() + " (" + described(state) + "): " + answer.dump());
    const bool ok = answer.value("ok", false);
    if (ok) {
      expect_recorded(answer, doc, history());
    } else {
      EXPECT_EQ(payments_dump(), before) << history();
    }
    if (!state.here || !state.own) {
      EXPECT_FALSE(ok) << history();
    }
    const bool positive = amount == 10 || amount == "7.5";
    if (type == "spending" && state.here && state.own && positive) {
      EXPECT_TRUE(ok) << history();
    }
  }

  // A document's uid that a pulled record can carry, none when it has no plain text uid.
  std::optional<std::string> uid_of(const Doc& doc) {
    const json uid = one("SELECT sync_uid FROM " + table_of(doc.type) +
                             " WHERE id = ? AND typeof(sync_uid) = 'text' AND sync_uid != '' "
                             "AND sync_uid NOT GLOB '*[^ -~]*'",
                         {doc.id});
    if (!uid.is_string()) return std::nullopt;
    return uid.get<std::string>();
  }
  json record_of(const Doc& doc, const std::string& uid, const std::string& op = "upsert") {
    const int64_t version = ++versions_[uid];
    return doc.type == "invoice" ? pulled_invoice(uid, version, op)
                                 : pulled_spending(uid, version, op);
  }

  void pulled() {
    services::StorageService& storage = api->storage_service();
    const std::vector<Doc> here = documents();
    std::optional<Doc> known;
    std::optional<std::string> uid;
    if (!here.empty()) {
      known = here[pick(here.size())];
      uid = uid_of(*known);
    }
    std::string text;
    try {
      switch (pick(5)) {
        case 0: {
          const std::string fresh = "m-" + std::to_string(++pulled_);
          const Doc doc{one_of<std::string>({"invoice", "spending"}), 0};
          text = "a new " + doc.type + " of another store " + fresh + ": " +
                 storage.apply_remote_batch({record_of(doc, fresh)}).dump();
          break;
        }
        case 1:
          if (!uid) return;
          text = "a new version of " + known->text() + " (" + *uid +
                 "): " + storage.apply_remote_batch({record_of(*known, *uid)}).dump();
          break;
        case 2:
          if (!uid) return;
          text = "the deletion of " + known->text() + " (" + *uid +
                 "): " + storage.apply_remote_batch({record_of(*known, *uid, "delete")}).dump();
          break;
        case 3: {
          if (!uid) return;
          const services::RemotePage page =
              storage.apply_remote_page({record_of(*known, *uid)}, true, nullptr, "dev-b");
          text = "a record of this installation's own of " + known->text() + " (" + *uid +
                 "), state " + std::to_string(static_cast<int>(page.state));
          break;
        }
        default: {
          const auto [from, to] = one_of<std::pair<std::string, std::string>>(
              {{"dev-b", "dev-c"}, {"dev-c", "dev-a"}, {"dev-b", "dev-a"}, {"device-r", "dev-a"}});
          text = "the records of " + from + " moved to " + to;
          storage.move_mirrors(from, to, "dev-a");
        }
      }
    } catch (const std::exception& error) {
      text += std::string(" threw: ") + error.what();
    }
    step("pulled: " + text);
  }

  void another_program() {
    const std::vector<Doc> here = documents();
    if (here.empty()) return;
    const Doc doc = here[pick(here.size())];
    const std::string table = table_of(doc.type);
    const std::string where = " WHERE id = " + std::to_string(doc.id);
    const std::string n = std::to_string(++written_);
    std::string sql;
    switch (pick(6)) {
      case 0:
      case 1:
        sql = "UPDATE " + table + " SET origin_device_id = " +
              one_of<std::string>(
                  {"''", "'device-b'", "' '", "7", "x''", "x'6465'", "'dispositivo-ñ'", "NULL"}) +
              where;
        break;
      case 2:
      case 3:
        sql = "UPDATE " + table + " SET sync_uid = " +
              one_of<std::string>({"'uid-" + n + "'", "NULL", "4200" + n,
                                   "CAST(x'00ff' || '" + n + "' AS BLOB)", "'факт-€-" + n + "'",
                                   "'a' || char(0) || '" + n + "'",
                                   "CAST(x'ff' AS TEXT) || '" + n + "'", "''"}) +
              where;
        break;
      case 4:
        sql = "DELETE FROM " + table + where;
        break;
      default:
        sql =
            "DELETE FROM payments WHERE id = (SELECT id FROM payments ORDER BY id LIMIT 1 "
            "OFFSET " +
            std::to_string(pick(5)) + ")";
    }
    const std::string out = outside(sql);
    step("another program: " + sql + (out.empty() ? "" : " (" + out + ")"));
  }

  // An own invoice owed at a store, or an own spending.
  void new_document() {
    const int n = ++made_;
    if (pick(2)) {
      const int64_t id = add_invoice({.date = "2041-01-01",
                                      .subtotal = static_cast<double>(20 * n),
                                      .vat = 0,
                                      .store = one_of<std::string>({"", "S1", "S2"}),
                                      .due = "2041-02-" + std::to_string(10 + n % 18)});
      step("a new invoice " + std::to_string(id));
    } else {
      step("a new spending " + std::to_string(spending("N-" + std::to_string(n))));
    }
  }

  void raced() {
    const std::optional<Doc> doc = some_own_doc();
    if (!doc) return;
    const bool child_pays = pick(2) == 0;
    const int nth = 1 + static_cast<int>(pick(12));
    step(std::string("a race: ") + (child_pays ? "a child" : "this process") + " pays " +
         doc->text() + " until refused, moved to another store at the log's write " +
         std::to_string(nth));
    race(*doc, child_pays, nth, history());
  }

  void killed() {
    const std::vector<Doc> here = documents();
    if (here.empty()) return;
    const std::vector<Doc> paid = {here[pick(here.size())], here[pick(here.size())]};
    const int nth = 1 + static_cast<int>(pick(12));
    const std::string text =
        "a child pays " + paid[0].text() + " and " + paid[1].text() + " in turns, ";
    const bool killed = killed_while_paying(paid, nth, history() + "\n  " + text);
    step(text + (killed ? "killed at the log's write " + std::to_string(nth) : "not killed"));
  }

  std::vector<Doc> gone_;
  std::map<std::string, int64_t> versions_;  // of each pulled uid
  int pulled_ = 1;
  int written_ = 0;
  int made_ = 0;
};

TEST_P(PaymentSourceSequenceTest, EveryStepKeepsPaymentsOnOwnDocuments) {
  seed(GetParam());
  start_documents();
  for (int n = 0; n < 25 && !HasFailure(); ++n) {
    const std::vector<Doc> before = documents();
    switch (pick(16)) {
      case 0:
      case 1:
      case 2:
      case 3:
        bridge_pays();
        break;
      case 4:
      case 5:
        tool_pays();
        break;
      case 6:
      case 7:
        pulled();
        break;
      case 8:
      case 9:
      case 10:
        another_program();
        break;
      case 11:
      case 12:
        new_document();
        break;
      case 13:
        raced();
        break;
      case 14:
        killed();
        break;
      default:
        open();
        step("restart");
    }
    const std::vector<Doc> after = documents();
    const std::set<Doc> still(after.begin(), after.end());
    for (const Doc& doc : before) {
      if (!still.contains(doc)) gone_.push_back(doc);
    }
    expect_watched_on_own(history());
    expect_balances(pick(2) ? store() : api->storage_service(), history());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, PaymentSourceSequenceTest, ::testing::Values(1, 2, 3, 4, 5));

}  // namespace
}  // namespace qv::api
