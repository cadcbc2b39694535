// Hub replication end to end through the real `--hub` process on 127.0.0.1, at 1,000 and
// 10,000 issued invoices (chained, with their record XML and signed record): one store pushes
// them, a head office pulls and applies them as mirrors, and the mirrors are compared with the
// originals. Beside them the floors of the same work: a bare copy of the same rows (SQLite
// INSERT, 100 rows a transaction) and a bare push that stores (the same push bodies posted with
// cpp-httplib to a server that parses each and writes its records to SQLite in one
// transaction). The invoices are issued under /dev/shm and copied to the disk folder where
// everything runs. Usage: bench_hub_sync_bench [invoices ...]
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_chain_records.h"
#include "bench_timing.h"
#include "config/secure_config.h"
#include "issuing_bench_folder.h"
#include "services/hub/hub_sync_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "utils/sqlite_db.h"

namespace {

namespace fs = std::filesystem;
using qv::json;
using qv::bench::Clock;
using qv::bench::seconds_since;

constexpr const char* TOKEN = "bench-token-123";

struct Hub {
  pid_t pid = -1;
  int port = 0;
  std::thread drain;
};

// Starts the program's hub and reads the port it chose from its log.
bool start_hub(Hub& hub, const fs::path& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  hub.pid = ::fork();
  if (hub.pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::setenv("QUORVANTA_HUB_TOKEN", TOKEN, 1);
    const std::string dir = folder.string();
    ::execl(QV_PROGRAM, QV_PROGRAM, "--hub", "--host", "127.0.0.1", "--port", "0", "--data-dir",
            dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string seen;
  char buffer[4096];
  const std::string listening = "listening on http://127.0.0.1:";
  size_t at = std::string::npos;
  while ((at = seen.find(listening)) == std::string::npos ||
         seen.find(' ', at + listening.size()) == std::string::npos) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
  }
  hub.port = std::atoi(seen.c_str() + at + listening.size());
  hub.drain = std::thread([fd = fds[0]] {
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  });
  return true;
}

void stop_hub(Hub& hub) {
  ::kill(hub.pid, SIGTERM);
  int status = 0;
  ::waitpid(hub.pid, &status, 0);
  hub.drain.join();
}

json settings(const std::string& url, const std::string& role, const std::string& code) {
  return json{{"enabled", true}, {"url", url},   {"token_mode", "custom"},
              {"token", TOKEN},  {"role", role}, {"store_code", code}};
}

// The push bodies of the queued rows as the service sends them, PUSH_BATCH envelopes each.
std::vector<std::string> push_bodies(const qv::services::StorageService& store,
                                     const std::string& device_id) {
  std::vector<std::string> bodies;
  const auto entries = store.get_outbox_batch(store.count_outbox());
  for (size_t first = 0; first < entries.size(); first += qv::services::PUSH_BATCH) {
    std::vector<std::string> uids;
    for (size_t i = first; i < std::min(entries.size(), first + qv::services::PUSH_BATCH); ++i) {
      uids.push_back(entries[i].sync_uid);
    }
    const json rows = store.get_sync_payloads("invoices", uids).value_or(json::object());
    std::string body = "{\"records\": [";
    for (const std::string& uid : uids) {
      const json& record = rows[uid];
      const json envelope = {{"table", "invoices"},
                             {"sync_uid", uid},
                             {"op", "upsert"},
                             {"version", record["version"]},
                             {"origin_device_id", device_id},
                             {"store_id", record["store_id"]},
                             {"doc_key", record["doc_key"]},
                             {"updated_at", record["updated_at"]},
                             {"payload", record["payload"]}};
      body += (body.back() == '[' ? "" : ", ") + envelope.dump();
    }
    bodies.push_back(body + "]}");
  }
  return bodies;
}

// Seconds to post `bodies` to a bare cpp-httplib server that parses each and writes its
// records to SQLite (WAL, as the hub's file) in one transaction per body.
double bare_storing_push(const std::vector<std::string>& bodies, const fs::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; CREATE TABLE records (table_name TEXT, sync_uid TEXT "
               "PRIMARY KEY, origin_device_id TEXT, store_id TEXT, doc_key TEXT, version "
               "INTEGER, op TEXT, payload TEXT, seq INTEGER, updated_at TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &insert,
                     nullptr);
  int64_t seq = 0;
  httplib::Server bare;
  bare.Post("/v1/hub/push", [&](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const json& rec : body["records"]) {
      const auto text = [&](int column, const std::string& value) {
        sqlite3_bind_text(insert, column, value.data(), static_cast<int>(value.size()),
                          SQLITE_TRANSIENT);
      };
      text(1, rec["table"].get<std::string>());
      text(2, rec["sync_uid"].get<std::string>());
      text(3, rec["origin_device_id"].get<std::string>());
      text(4, rec["store_id"].get<std::string>());
      text(5, rec["doc_key"].get<std::string>());
      sqlite3_bind_int64(insert, 6, rec["version"].get<int64_t>());
      text(7, rec["op"].get<std::string>());
      text(8, rec["payload"].dump());
      sqlite3_bind_int64(insert, 9, ++seq);
      text(10, rec["updated_at"].get<std::string>());
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    res.set_content("{\"ok\": true}", "application/json");
  });
  bare.set_tcp_nodelay(true);
  const int port = bare.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::yield();
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const auto start = Clock::now();
  for (const std::string& body : bodies) client.Post("/v1/hub/push", body, "application/json");
  const double seconds = seconds_since(start);
  bare.stop();
  serving.join();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

// Seconds to copy every invoice row of `source` into a table of the same columns, 100 rows a
// transaction.
double bare_copy(const std::string& source_path, const fs::path& db_path) {
  auto source = qv::utils::sqlite::Connection::open(source_path);
  const qv::utils::sqlite::Rows rows = source.execute("SELECT * FROM invoices");
  auto target = qv::utils::sqlite::Connection::open(db_path.string());
  std::string columns;
  std::string marks;
  for (const std::string& column : rows.columns) {
    columns += (columns.empty() ? "" : ", ") + qv::utils::sqlite::quote_identifier(column);
    marks += marks.empty() ? "?" : ", ?";
  }
  target.execute("CREATE TABLE bare (" + columns + ")");
  target.commit();
  const auto start = Clock::now();
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    const json& row = rows.rows[i];
    target.execute("INSERT INTO bare (" + columns + ") VALUES (" + marks + ")",
                   qv::utils::sqlite::Params(row.begin(), row.end()));
    if ((i + 1) % 100 == 0) target.commit();
  }
  target.commit();
  return seconds_since(start);
}

// Mirrored invoices of `mirror` equal to their original in `origin` in every column that
// travels.
long same_rows(const std::string& mirror, const std::string& origin) {
  auto conn = qv::utils::sqlite::Connection::open(mirror);
  conn.execute("ATTACH DATABASE ? AS origin", {origin});
  const json same = conn.query_value(
      "SELECT COUNT(*) FROM invoices m JOIN origin.invoices o USING (sync_uid) WHERE "
      "m.origin_device_id != '' AND m.hash_value = o.hash_value AND m.previous_hash = "
      "o.previous_hash AND m.invoice_data = o.invoice_data AND m.xml_content = o.xml_content "
      "AND m.signed_xml = o.signed_xml AND m.total_amount = o.total_amount");
  return same.get<long>();
}

bool run(const fs::path& root, const fs::path& scratch, long count, const std::string& signed_xml) {
  const fs::path folder = root / std::to_string(count);
  Hub hub;
  if (!start_hub(hub, folder / "hub")) {
    std::fprintf(stderr, "the hub did not start\n");
    return false;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(hub.port);
  const std::string tag = std::to_string(count);
  qv::config::SecureConfig config;

  // Store A issues its invoices while in hub mode: each is queued.
  config.set_hub_settings(settings(url, "store", "A1"));
  qv::services::hub_sync::apply_flags(config.get_hub_settings());
  // Issued in memory, where each record's commit costs no disk flush, then moved to disk.
  const auto issue_start = Clock::now();
  const fs::path issued = scratch / tag;
  qv::bench::issue_chain(issued, count, {}, signed_xml);
  fs::create_directories(folder / "a");
  {
    // Through the backup API: the issued store keeps a write-ahead log a file copy would miss.
    qv::utils::sqlite::Connection from =
        qv::utils::sqlite::Connection::open_read_only((issued / "invoices.db").string());
    qv::utils::sqlite::Connection to =
        qv::utils::sqlite::Connection::open((folder / "a" / "invoices.db").string());
    qv::utils::sqlite::backup_database(from, to);
  }
  fs::remove_all(issued);
  const double issue_s = seconds_since(issue_start);
  const auto store_a =
      std::make_shared<qv::services::StorageService>((folder / "a" / "invoices.db").string());
  const std::vector<std::string> bodies = push_bodies(*store_a, "dev-a-" + tag);

  qv::services::HubSyncService sync_a(store_a, config, {}, "dev-a-" + tag, "bench");
  const auto push_start = Clock::now();
  while (store_a->count_outbox() > 0) {
    if (!sync_a.run_cycle()) {
      std::fprintf(stderr, "push cycle failed: %s\n",
                   sync_a.get_status()["last_error"].dump().c_str());
      break;
    }
  }
  const double push_s = seconds_since(push_start);

  // The head office pulls everything and applies it as mirrors.
  auto store_m =
      std::make_shared<qv::services::StorageService>((folder / "m" / "invoices.db").string());
  config.set_hub_settings(settings(url, "manager", ""));
  qv::services::HubSyncService sync_m(store_m, config, {}, "dev-m-" + tag, "bench");
  const auto pull_start = Clock::now();
  const bool pulled = sync_m.run_cycle();
  const double pull_s = seconds_since(pull_start);
  const long same = same_rows(store_m->db_path(), store_a->db_path());

  // The two halves of the pull: the hub's pages alone, then applying them to a fresh store.
  // The head office's own device reads them: a second manager would need its hand-over.
  qv::services::HubClient reader(url, TOKEN, "dev-m-" + tag);
  reader.set_device_secret(config.get_hub_settings().value("device_secret", ""));
  std::vector<std::vector<json>> pages;
  const auto pages_start = Clock::now();
  for (int64_t since = 0;;) {
    json page = reader.pull(since, "all", qv::services::PULL_LIMIT);
    pages.emplace_back(std::make_move_iterator(page["records"].begin()),
                       std::make_move_iterator(page["records"].end()));
    since = page["cursor"].get<int64_t>();
    if (page["more"] != true) break;
  }
  const double pages_s = seconds_since(pages_start);
  qv::services::StorageService store_r((folder / "r" / "invoices.db").string());
  const auto apply_start = Clock::now();
  for (const auto& page : pages) store_r.apply_remote_batch(page, false);
  const double apply_s = seconds_since(apply_start);
  stop_hub(hub);

  fs::create_directories(folder / "bare");
  const double storing_s = bare_storing_push(bodies, folder / "bare" / "pushed.db");
  const double copy_s = bare_copy(store_a->db_path(), folder / "bare" / "copy.db");

  const double both_s = push_s + pull_s;
  std::printf("%ld issued invoices (issued and queued in %.1f s)\n", count, issue_s);
  std::printf("  push through the hub         %8.3f s (%.0f records/s)\n", push_s, count / push_s);
  std::printf("  pull and apply               %8.3f s (%.0f records/s)%s\n", pull_s, count / pull_s,
              pulled ? "" : "  [cycle failed]");
  std::printf("    of which hub pages         %8.3f s\n", pages_s);
  std::printf("    of which applying them     %8.3f s\n", apply_s);
  std::printf("  both                         %8.3f s (goal <= 10 s at 10,000)\n", both_s);
  std::printf("  mirrors equal to the origin  %ld of %ld\n", same, count);
  std::printf("  bare copy of the rows        %8.3f s\n", copy_s);
  std::printf("  bare push that stores        %8.3f s (%zu bodies)\n", storing_s, bodies.size());
  std::printf("  both / bare copy             %8.1fx (goal <= 8x)\n", both_s / copy_s);
  std::printf("  push / bare push             %8.1fx\n", push_s / storing_s);
  return pulled && same == count;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atol(argv[i]));
  if (counts.empty()) counts = {1000, 10000};
  const qv::bench::BenchFolder folder = qv::bench::issuing_bench_folder("qv_hub_sync_bench");
  qv::utils::get_logger("services.hub_sync_service")->set_level(spdlog::level::err);
  const std::string signed_xml = qv::bench::signed_sample_xml();
  std::optional<qv::bench::BenchFolder> in_memory;
  if (fs::exists("/dev/shm")) in_memory.emplace("qv_hub_sync_bench", "/dev/shm");
  const fs::path scratch = in_memory ? in_memory->path() : folder.path() / "scratch";
  bool all = true;
  for (const long count : counts) all = run(folder.path(), scratch, count, signed_xml) && all;
  return all ? 0 : 1;
}
