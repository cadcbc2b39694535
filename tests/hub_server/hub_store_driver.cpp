// One installation for the replication tests, run as a child process: its own data folder, its
// store and its HubSyncService against a hub.
//
// usage: qv_hub_store_driver DATA_DIR URL ROLE STORE_CODE STEP [COUNT | ARG]
//   STEP "before": rows written before joining (hub mode off), then the enrolment back-fill.
//   STEP "work":   the loop runs while 4 threads write (invoices issued on one, quotes saved and
//                  edited on one, spendings and payments on the others); a manager adds users and
//                  files an invoice under store B2.
//   STEP "settle": sync until the outbox is empty and a cycle pulls nothing new.
// One-shot steps print "result: " and the JSON answer, and exit 0 when it is ok:
//   "join" (register_now, with ARG the claim code the page passes on), "sync" (sync_now), "invoice"
//   (one invoice issued, then sync_now), "users" (a manager's users ARG, comma-separated, then
//   sync_now), "owner" (a local admin made before joining), "handover" (a manager hands ARG
//   "CODE:DEVICE_ID" over), "move_office" (a manager hands its own place over to the device ARG),
//   "deactivate" (a manager deactivates user ARG, then sync_now), "credentials" (the device id
//   and secret), "lose_secret" (the kept secret forgotten).
// Prints "ok" and exits 0 when the step finished.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/hub/hub_sync_service.h"
#include "services/issuing/invoice_service.h"
#include "services/store/hub_sync_service.h"
#include "services/store/storage_service.h"
#include "utils/store_code.h"

namespace {

using qv::json;

// Own invoices of one issuer, issued in local mode by the issuing service: numbered, chained
// and fingerprinted as the program does it (the checker recomputes the fingerprints).
bool issue_invoices(qv::services::InvoiceService& issuing, const std::string& issuer, int count,
                    const std::string& series = "A") {
  for (int i = 0; i < count; ++i) {
    qv::models::InvoiceFields fields;
    fields.issuer.nif = issuer;
    fields.issuer.name = "Store";
    fields.invoice_series = series;
    fields.recipient =
        qv::models::Recipient(qv::models::RecipientFields{.name = "Cliente", .nif = "12345678Z"});
    fields.items.push_back(qv::models::InvoiceItem(
        {.description = "line", .quantity = 1, .unit_price = 10.0 + i, .vat_rate = 21.0}));
    qv::models::Invoice invoice(fields);
    if (!issuing.create_invoice(invoice, qv::models::SystemInfo{}).success) return false;
  }
  return true;
}

// Quotes saved and then edited while the loop runs: a status change, and every third one linked
// to the store's first own invoice.
void edit_budgets(qv::services::StorageService& store, const std::string& code, int count) {
  for (int i = 0; i < count; ++i) {
    const int64_t id = store.save_budget(json{{"budget_number", code + "-" + std::to_string(i)},
                                              {"series", "P"},
                                              {"issue_date", "2025-03-07"},
                                              {"customer_name", "Cliente"},
                                              {"total_amount", 12.1 + i}});
    store.update_budget_status(id, i % 2 ? "accepted" : "sent");
    if (i % 3 != 0) continue;
    const json first = store.get_connection().query_value(
        "SELECT MIN(id) FROM invoices WHERE origin_device_id = ''");
    if (first.is_number_integer())
      store.link_budget_to_invoice(id, first.get<int64_t>(), "initial");
  }
}

// Waits until the hub at `url` (http://127.0.0.1:PORT) accepts a connection again, as it does
// once the test has restarted it after a kill; false after 30 s.
bool hub_accepts(const std::string& url) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool open =
        fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd >= 0) ::close(fd);
    if (open) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A round that fails waits for the hub to listen again: it may be between a kill and its restart.
bool settle(qv::services::HubSyncService& sync, qv::services::StorageService& store,
            const std::string& url) {
  for (int round = 0; round < 20; ++round) {
    const int64_t cursor_before = sync.get_status()["cursor"].get<int64_t>();
    if (!sync.sync_now()["ok"].get<bool>()) {
      if (!hub_accepts(url)) return false;
      continue;
    }
    if (store.count_outbox() == 0 && sync.get_status()["cursor"].get<int64_t>() == cursor_before) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::filesystem::path data(argv[1]);
  const std::string url = argv[2];
  const std::string role = argv[3];
  const std::string code = argv[4];
  const std::string step = argv[5];
  const std::string arg = argc > 6 ? argv[6] : "";
  const int count = argc > 6 ? std::atoi(argv[6]) : 20;
  ::setenv("QUORVANTA_DATA_DIR", data.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (data / "config").c_str(), 1);
  const char* token = std::getenv("QUORVANTA_HUB_TOKEN");
  const std::string own_code = qv::utils::normalise_store_code(code);
  const std::string issuer = own_code.empty() ? "B00000000" : "B1111111" + own_code.substr(0, 1);

  auto store = std::make_shared<qv::services::StorageService>(
      qv::services::StorageService::resolve_db_path());
  qv::config::SecureConfig config;
  const json settings = {{"enabled", step != "before" && step != "owner"},
                         {"url", url},
                         {"token_mode", "custom"},
                         {"token", token ? token : ""},
                         {"role", role},
                         {"store_code", code},
                         {"store_name", "Store " + code}};
  config.update_hub_settings([&](json& stored) {
    for (const auto& [key, value] : settings.items()) stored[key] = value;
  });
  qv::services::HubSyncService sync(store, config, {}, "", "test");
  qv::services::InvoiceService issuing(store);

  const auto result = [](const json& answer) {
    std::printf("result: %s\n", answer.dump().c_str());
    return answer.value("ok", false) ? 0 : 1;
  };
  // Writes of the one-shot steps are queued as the running program queues them.
  sync.apply_flags(json());
  if (step == "join") return result(sync.register_now(false, arg));
  if (step == "sync") return result(sync.sync_now());
  if (step == "invoice") {
    if (!issue_invoices(issuing, issuer, 1, "R")) return result(json{{"ok", false}});
    return result(sync.sync_now());
  }
  if (step == "users") {
    for (size_t at = 0; at <= arg.size();) {
      const size_t comma = std::min(arg.find(',', at), arg.size());
      store->create_user(arg.substr(at, comma - at), "From " + code, "admin", nullptr);
      at = comma + 1;
    }
    return result(sync.sync_now());
  }
  if (step == "owner") {
    store->create_user("admin", "Owner " + code, "admin", nullptr);
    return result(json{{"ok", true}});
  }
  if (step == "handover") {
    const size_t colon = arg.find(':');
    return result(sync.hand_over(arg.substr(colon + 1), arg.substr(0, colon)));
  }
  if (step == "move_office") {
    return result(sync.hand_over(arg, "", "manager", sync.device_id()));
  }
  if (step == "deactivate") {
    const json user = store->get_user_by_username(arg);
    if (user.is_null()) return 1;
    store->update_user(user["id"].get<int64_t>(), {.is_active = false});
    return result(sync.sync_now());
  }
  if (step == "credentials") {
    (void)sync.client(json());
    const json s = config.get_hub_settings();
    return result(json{{"ok", true},
                       {"device_id", sync.device_id()},
                       {"device_secret", s.value("device_secret", "")}});
  }
  if (step == "lose_secret") {
    config.update_hub_settings([](json& stored) { stored.erase("device_secret"); });
    return result(json{{"ok", true}});
  }
  if (step == "before") {
    if (!issue_invoices(issuing, issuer, count)) return 1;
    store->save_spending(json{{"concept", "before joining"}, {"total", 3.5}});
    config.update_hub_settings([](json& stored) { stored["enabled"] = true; });
    if (!sync.register_now(false)["ok"].get<bool>()) return 1;
    sync.apply_flags(json());
    store->enqueue_all_local_rows(code);
  } else if (step == "work") {
    sync.start();
    std::vector<std::jthread> writers;
    std::atomic<bool> issued = true;
    writers.emplace_back([&] { issued = issue_invoices(issuing, issuer, count); });
    writers.emplace_back([&] { edit_budgets(*store, code.empty() ? "M" : code, count); });
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < count; ++i) {
          const int64_t id = store->save_spending(
              json{{"concept", "t" + std::to_string(t) + "-" + std::to_string(i)}, {"total", i}});
          store->update_spending_status(id, "paid");
          store->save_payment(json{
              {"source_type", "spending"}, {"source_id", id}, {"direction", "out"}, {"amount", i}});
          if (i % 5 == 0) sync.wake();
        }
      });
    }
    if (role == "manager") {
      store->create_user("boss", "Boss", "admin", nullptr);
      store->create_user("clerk", "Clerk", "staff", nullptr);
      if (!issue_invoices(issuing, "B99999999", 1, "M")) issued = false;
      const int64_t id = store->get_connection()
                             .query_value("SELECT id FROM invoices WHERE invoice_series = 'M'")
                             .get<int64_t>();
      store->set_invoice_store(id, "B2");
    }
    sync.sync_now();
    for (std::jthread& writer : writers) writer.join();
    sync.stop();
    if (!issued) return 1;
    if (!settle(sync, *store, url)) return 1;
  } else if (step == "settle") {
    if (!settle(sync, *store, url)) return 1;
  } else {
    return 2;
  }
  std::printf("ok\n");
  return 0;
}
