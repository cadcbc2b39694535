// Issuing throughput: invoices issued per second without a renderer, in the local mode (signed
// record) and in a sending mode (queued record), on one thread and on eight, beside a bare
// SQLite INSERT+COMMIT of the same rows into the same kind of database file (rollback journal,
// as the store uses) and, for the local mode, that commit plus one bare XAdES signature.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/secure_config.h"
#include "models/invoice.h"
#include "services/issuing/invoice_service.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_service.h"
#include "services/verifactu/xml_service_signing.h"
#include "utils/logging.h"
#include "utils/sqlite_db.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr const char* ISSUER_NIF = "B12345674";

models::Invoice sample_invoice() {
  models::Issuer issuer;
  issuer.nif = ISSUER_NIF;
  issuer.name = "Emisora de Pruebas S.L.";
  std::vector<models::InvoiceItem> items;
  for (double rate : {21.0, 10.0, 4.0}) {
    items.push_back(models::InvoiceItem(models::InvoiceItemFields{
        .description = "Servicio", .unit_price = 100.0, .vat_rate = rate}));
  }
  return models::Invoice(models::InvoiceFields{
      .invoice_series = "B",
      .issuer = issuer,
      .recipient = models::Recipient(
          models::RecipientFields{.name = "Cliente de Pruebas", .nif = "12345678Z"}),
      .items = std::move(items),
  });
}

// Invoices per second issued by `threads` threads, `count` each.
double issue_rate(services::InvoiceService& service, int threads, int count) {
  std::atomic<int> failures = 0;
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < count; ++i) {
        models::Invoice invoice = sample_invoice();
        if (!service.create_invoice(invoice, models::SystemInfo{}).success) ++failures;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const std::chrono::duration<double> elapsed = clock_type::now() - start;
  if (failures > 0) std::fprintf(stderr, "%d issues failed\n", failures.load());
  return threads * count / elapsed.count();
}

// The last `count` stored rows, every column, for the bare inserts.
std::vector<json> stored_rows(const services::StorageService& store, int count) {
  utils::sqlite::Connection conn = store.get_connection();
  return conn
      .execute("SELECT * FROM invoices ORDER BY id DESC LIMIT ?", {static_cast<int64_t>(count)})
      .objects();
}

// Rows per second written by bare INSERT+COMMIT into a fresh database of the store's schema,
// each commit preceded by `extra` when given.
double bare_insert_rate(const fs::path& db, const std::vector<json>& rows, int threads,
                        const std::function<void()>& extra) {
  services::StorageService fresh(db.string());
  std::string columns;
  std::string marks;
  for (const auto& [name, value] : rows.front().items()) {
    if (name == "id" || name == "sync_uid") continue;
    columns += (columns.empty() ? "" : ", ") + name;
    marks += marks.empty() ? "?" : ", ?";
  }
  const std::string sql = "INSERT INTO invoices (" + columns + ") VALUES (" + marks + ")";
  std::atomic<std::size_t> next = 0;
  const auto start = clock_type::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < rows.size();) {
        utils::sqlite::Params params;
        for (const auto& [name, value] : rows[i].items()) {
          if (name == "id" || name == "sync_uid") continue;
          params.emplace_back(name == "invoice_number" ? json(std::to_string(i)) : value);
        }
        if (extra) extra();
        utils::sqlite::Connection conn = fresh.get_connection();
        conn.begin();
        conn.execute(sql, params);
        conn.commit();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const std::chrono::duration<double> elapsed = clock_type::now() - start;
  return rows.size() / elapsed.count();
}

void print_line(const char* mode, int threads, double issued, const char* bare_what, double bare) {
  std::printf("%-16s %d thread%s  issued %8.1f /s   %-22s %8.1f /s   bare/issued %5.2f\n", mode,
              threads, threads == 1 ? " " : "s", issued, bare_what, bare, bare / issued);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 40;
  char folder[] = "/tmp/qv-invoice-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const fs::path root(folder);
  ::setenv("QUORVANTA_DATA_DIR", (root / "appdata").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  for (const char* name : {"services.invoice_service", "services.xml_service",
                           "services.storage_service", "services.own_key_service"}) {
    utils::get_logger(name)->set_level(spdlog::level::err);
  }

  auto store = std::make_shared<services::StorageService>();
  services::own_key_service::create(ISSUER_NIF, "Emisora de Pruebas S.L.");
  const auto credential = services::resolve_signing_credentials(ISSUER_NIF);
  services::InvoiceService service(store);

  std::printf("Invoice issuing without a renderer, %d invoices per thread\n", count);
  for (const char* mode : {"local_compliance", "preproduction"}) {
    config::SecureConfig().set("verifactu_mode", mode);
    const bool local = std::string(mode) == "local_compliance";
    // One record's unsigned standalone XML, for the bare signature.
    models::Invoice probe = sample_invoice();
    service.create_invoice(probe, models::SystemInfo{});
    const std::string unsigned_xml = services::XMLService().generate_invoice_xml(
        models::VerifactuRecord(models::VerifactuRecordFields{.invoice = probe}), false, false,
        std::nullopt, true);
    const std::function<void()> sign = [&] {
      services::sign_xades_root_standalone(unsigned_xml, credential->path, credential->password);
    };
    for (const int threads : {1, 8}) {
      const double issued = issue_rate(service, threads, count);
      const std::vector<json> rows = stored_rows(*store, threads * count);
      const std::string name = std::string(mode) + "-" + std::to_string(threads);
      print_line(mode, threads, issued, "bare INSERT+COMMIT",
                 bare_insert_rate(root / ("bare-" + name + ".db"), rows, threads, nullptr));
      if (local) {
        print_line(mode, threads, issued, "bare commit + XAdES",
                   bare_insert_rate(root / ("signed-" + name + ".db"), rows, threads, sign));
      }
    }
  }
  fs::remove_all(root);
  return 0;
}
