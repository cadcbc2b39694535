// Hub replication end to end through the real `--hub` process on 127.0.0.1: one store pushes
// its own local-mode invoices, a head office pulls and applies them; beside bare cpp-httplib
// POSTs of the same push bodies and a bare SQLite INSERT+COMMIT of the same rows in 100-row
// transactions. Usage: bench_hub_sync_bench [invoices]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "config/secure_config.h"
#include "issuing_bench_folder.h"
#include "models/invoice.h"
#include "services/hub/hub_sync_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "utils/pkcs12.h"
#include "utils/sqlite_db.h"
#include "utils/text_case.h"

namespace {

using qv::json;
using qv::bench::Clock;
using qv::bench::seconds_since;

constexpr const char* TOKEN = "bench-token-123";

// A fingerprint as the chain stores it: upper-case hexadecimal SHA-256.
std::string sha256_hex(const std::string& input) {
  return qv::utils::ascii_upper(qv::utils::sha256_hex(input));
}

struct Hub {
  pid_t pid = -1;
  int port = 0;
  std::thread drain;
};

// Starts the program's hub and reads the port it chose from its log.
bool start_hub(Hub& hub, const std::filesystem::path& folder) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  hub.pid = ::fork();
  if (hub.pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::setenv("QUORVANTA_HUB_TOKEN", TOKEN, 1);
    const std::string dir = (folder / "hub").string();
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

json settings(const std::string& url, const std::string& role, const std::string& code) {
  return json{
      {"enabled", true}, {"url", url}, {"token", TOKEN}, {"role", role}, {"store_code", code}};
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 10000;
  const auto folder = qv::bench::issuing_bench_folder("qv_hub_sync_bench");
  if (!folder) return 1;
  qv::utils::get_logger("services.hub_sync_service")->set_level(spdlog::level::err);
  Hub hub;
  if (!start_hub(hub, *folder)) {
    std::fprintf(stderr, "the hub did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(hub.port);
  qv::config::SecureConfig config;

  // Store A writes its invoices while in hub mode: each is queued.
  auto store_a =
      std::make_shared<qv::services::StorageService>((*folder / "a" / "invoices.db").string());
  config.set_hub_settings(settings(url, "store", "A1"));
  qv::services::hub_sync::apply_flags(config.get_hub_settings());
  qv::models::InvoiceFields fields;
  fields.issuer.nif = "B12345678";
  fields.issuer.name = "Bench";
  fields.invoice_series = "A";
  fields.items.push_back(qv::models::InvoiceItem(
      {.description = "line", .quantity = 1, .unit_price = 100.10, .vat_rate = 21.0}));
  std::string previous;
  for (long i = 0; i < count; ++i) {
    qv::models::Invoice invoice(fields);
    const std::string number = std::to_string(i + 1);
    invoice.invoice_number = std::string(number.size() < 6 ? 6 - number.size() : 0, '0') + number;
    std::string hash = sha256_hex(invoice.invoice_number + "|" + previous);
    store_a->save_invoice(invoice, hash, previous);
    previous = std::move(hash);
  }
  // The push bodies the service will send, kept for the bare HTTP run.
  std::vector<std::string> bodies;
  {
    std::string body;
    int in_body = 0;
    for (const auto& entry : store_a->get_outbox_batch(count)) {
      const json record = store_a->get_sync_payload(entry.table, entry.sync_uid);
      json envelope = {{"table", entry.table},
                       {"sync_uid", entry.sync_uid},
                       {"op", "upsert"},
                       {"version", record["version"]},
                       {"origin_device_id", "dev-a"},
                       {"store_id", record["store_id"]},
                       {"doc_key", record["doc_key"]},
                       {"updated_at", record["updated_at"]},
                       {"payload", record["payload"]}};
      body += (in_body == 0 ? "{\"records\": [" : ", ") + envelope.dump();
      if (++in_body == qv::services::PUSH_BATCH) {
        bodies.push_back(body + "]}");
        body.clear();
        in_body = 0;
      }
    }
    if (in_body > 0) bodies.push_back(body + "]}");
  }

  qv::services::HubSyncService sync_a(store_a, config, {}, "dev-a", "bench");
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
      std::make_shared<qv::services::StorageService>((*folder / "m" / "invoices.db").string());
  config.set_hub_settings(settings(url, "manager", ""));
  qv::services::HubSyncService sync_m(store_m, config, {}, "dev-m", "bench");
  const auto pull_start = Clock::now();
  const bool pulled = sync_m.run_cycle();
  const double pull_s = seconds_since(pull_start);
  const json mirrored = store_m->count_mirrored_by_table();

  // The two halves of the pull: the hub's pages alone, then applying them to a fresh store.
  qv::services::HubClient reader(url, TOKEN, "dev-r");
  reader.register_device("manager", "");
  std::vector<std::vector<json>> pages;
  const auto pages_start = Clock::now();
  for (int64_t since = 0;;) {
    const json page = reader.pull(since, "all", qv::services::PULL_LIMIT);
    pages.emplace_back(page["records"].begin(), page["records"].end());
    since = page["cursor"].get<int64_t>();
    if (page["more"] != true) break;
  }
  const double pages_s = seconds_since(pages_start);
  qv::services::StorageService store_r((*folder / "r" / "invoices.db").string());
  const auto apply_start = Clock::now();
  for (const auto& page : pages) store_r.apply_remote_batch(page, false);
  const double apply_s = seconds_since(apply_start);

  // Bare cpp-httplib: the same bodies posted to a server that only answers.
  httplib::Server bare;
  bare.Post("/v1/hub/push", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\": true}", "application/json");
  });
  bare.set_tcp_nodelay(true);
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::yield();
  httplib::Client client("127.0.0.1", bare_port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  const auto http_start = Clock::now();
  for (const std::string& body : bodies) client.Post("/v1/hub/push", body, "application/json");
  const double http_s = seconds_since(http_start);
  bare.stop();
  bare_thread.join();

  // Bare SQLite: the same rows into a table of the same columns, 100 rows a transaction.
  double sqlite_s = 0;
  {
    auto source = qv::utils::sqlite::Connection::open(store_a->db_path());
    const qv::utils::sqlite::Rows rows = source.execute("SELECT * FROM invoices");
    std::filesystem::create_directories(*folder / "bare");
    auto target = qv::utils::sqlite::Connection::open((*folder / "bare" / "bare.db").string());
    std::string columns;
    std::string marks;
    for (const std::string& column : rows.columns) {
      columns += (columns.empty() ? "" : ", ") + qv::utils::sqlite::quote_identifier(column);
      marks += marks.empty() ? "?" : ", ?";
    }
    target.execute("CREATE TABLE bare (" + columns + ")");
    target.commit();
    const auto sqlite_start = Clock::now();
    for (size_t i = 0; i < rows.rows.size(); ++i) {
      const json& row = rows.rows[i];
      target.execute("INSERT INTO bare (" + columns + ") VALUES (" + marks + ")",
                     qv::utils::sqlite::Params(row.begin(), row.end()));
      if ((i + 1) % 100 == 0) target.commit();
    }
    target.commit();
    sqlite_s = seconds_since(sqlite_start);
  }

  ::kill(hub.pid, SIGTERM);
  int status = 0;
  ::waitpid(hub.pid, &status, 0);
  hub.drain.join();

  std::printf("invoices                     %ld\n", count);
  std::printf("push through the hub         %.3f s (%.0f records/s)\n", push_s, count / push_s);
  std::printf("pull and apply               %.3f s (%.0f records/s)%s\n", pull_s, count / pull_s,
              pulled ? "" : "  [cycle failed]");
  std::printf("  of which hub pages          %.3f s\n", pages_s);
  std::printf("  of which applying them     %.3f s\n", apply_s);
  std::printf("both                         %.3f s (goal <= 10 s)\n", push_s + pull_s);
  std::printf("mirrored invoices            %s\n",
              mirrored.value("invoices", json(0)).dump().c_str());
  std::printf("bare httplib POSTs           %.3f s (%zu bodies)\n", http_s, bodies.size());
  std::printf("bare SQLite INSERT+COMMIT    %.3f s\n", sqlite_s);
  std::printf("push / bare HTTP             %.1fx\n", push_s / http_s);
  std::printf("pull+apply / bare SQLite     %.1fx\n", pull_s / sqlite_s);
  std::filesystem::remove_all(*folder);
  return 0;
}
