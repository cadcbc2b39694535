// Issuing throughput: invoices issued per second without a renderer, in the local mode (signed
// record) and in a sending mode (queued record), on one thread and on eight, beside a bare
// SQLite INSERT+COMMIT of the same rows into the same kind of database file (rollback journal,
// as the store uses) and, for the local mode, that commit plus one bare XAdES signature; then two
// processes of eight threads issuing into the same database: throughput, the wait for the chain
// lock (longest and 99th percentile), the mean and longest hold, and the longest run of holds by
// one process.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bare_insert.h"
#include "config/secure_config.h"
#include "issuing_bench_folder.h"
#include "models/invoice.h"
#include "services/issuing/invoice_service.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_service.h"
#include "services/verifactu/xml_service_signing.h"
#include "utils/chain_lock.h"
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

void print_line(const char* mode, int threads, double issued, const char* bare_what, double bare) {
  std::printf("%-16s %d thread%s  issued %8.1f /s   %-22s %8.1f /s   bare/issued %5.2f\n", mode,
              threads, threads == 1 ? " " : "s", issued, bare_what, bare, bare / issued);
}

// One issue as a process of the two-process run sees it.
struct Sample {
  double wait_s;  // for the chain lock
  double hold_s;
};

// A child of the two-process run: issues once, writes a byte to `ready`, waits for `start` to
// close, then `threads` threads issue `count` invoices each. Each issue runs inside a chain lock
// the bench takes itself (the issue's own lock nests in it), so the wait is timed alone; each hold
// appends `tag` to `order`. Writes the samples to `samples` and exits with the number of failed
// issues.
[[noreturn]] void issuing_child(int ready, int start, char tag, const fs::path& order,
                                const fs::path& samples, int threads, int count) {
  auto store = std::make_shared<services::StorageService>();
  services::InvoiceService service(store);
  const int order_fd = ::open(order.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // One issue before the start, so the figures leave out the process's first-use costs.
  models::Invoice first = sample_invoice();
  service.create_invoice(first, models::SystemInfo{});
  char byte = 'r';
  if (::write(ready, &byte, 1) != 1) ::_exit(255);
  while (::read(start, &byte, 1) > 0) {
  }
  std::mutex guard;
  std::vector<Sample> all;
  std::atomic<int> failures = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<Sample> mine;
      for (int i = 0; i < count; ++i) {
        models::Invoice invoice = sample_invoice();
        const auto asked = clock_type::now();
        try {
          const utils::ChainLock hold(store->db_path());
          const auto held = clock_type::now();
          if (::write(order_fd, &tag, 1) != 1) ++failures;
          if (!service.create_invoice(invoice, models::SystemInfo{}).success) ++failures;
          mine.push_back({std::chrono::duration<double>(held - asked).count(),
                          std::chrono::duration<double>(clock_type::now() - held).count()});
        } catch (const utils::ChainLockTimeout&) {
          ++failures;
        }
      }
      std::lock_guard lock(guard);
      all.insert(all.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& worker : workers) worker.join();
  std::ofstream(samples, std::ios::binary)
      .write(reinterpret_cast<const char*>(all.data()),
             static_cast<std::streamsize>(all.size() * sizeof(Sample)));
  ::_exit(std::min(failures.load(), 255));
}

// Two processes of `threads` threads issuing `count` invoices each into the store's database.
void two_process_run(const fs::path& root, const char* mode, int threads, int count) {
  const fs::path order = root / "order";
  std::ofstream(order).close();
  int ready[2];
  int start[2];
  if (::pipe(ready) != 0 || ::pipe(start) != 0) return;
  std::vector<pid_t> children;
  std::vector<fs::path> sample_files;
  // Nothing buffered is printed twice.
  std::fflush(stdout);
  for (const char tag : {'a', 'b'}) {
    sample_files.push_back(root / (std::string("samples-") + tag));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(start[1]);
      issuing_child(ready[1], start[0], tag, order, sample_files.back(), threads, count);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(start[0]);
  // Both processes are ready before either starts.
  char byte = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (::read(ready[0], &byte, 1) != 1) break;
  }
  ::close(ready[0]);
  const auto begin = clock_type::now();
  ::close(start[1]);
  int failures = 0;
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    failures += WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  const std::chrono::duration<double> elapsed = clock_type::now() - begin;

  std::vector<Sample> samples;
  for (const fs::path& file : sample_files) {
    std::vector<Sample> part(fs::file_size(file) / sizeof(Sample));
    std::ifstream(file, std::ios::binary)
        .read(reinterpret_cast<char*>(part.data()),
              static_cast<std::streamsize>(part.size() * sizeof(Sample)));
    samples.insert(samples.end(), part.begin(), part.end());
  }
  std::string holders;
  std::getline(std::ifstream(order), holders);
  std::size_t longest_run = 0;
  for (std::size_t i = 0, run = 0; i < holders.size(); ++i) {
    run = i > 0 && holders[i] == holders[i - 1] ? run + 1 : 1;
    longest_run = std::max(longest_run, run);
  }
  if (failures > 0) std::fprintf(stderr, "%d issues failed\n", failures);
  if (samples.empty()) return;
  std::vector<double> waits;
  double held = 0;
  double longest_hold = 0;
  for (const Sample& sample : samples) {
    waits.push_back(sample.wait_s);
    held += sample.hold_s;
    longest_hold = std::max(longest_hold, sample.hold_s);
  }
  std::sort(waits.begin(), waits.end());
  const double p99 = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  std::printf(
      "%-16s 2 processes x %d threads  issued %8.1f /s   lock wait longest %8.1f ms, 99th "
      "percentile %8.1f ms   hold mean %6.1f ms, longest %8.1f ms   longest run of one process "
      "%zu of %zu\n",
      mode, threads, samples.size() / elapsed.count(), waits.back() * 1e3, p99 * 1e3,
      held / samples.size() * 1e3, longest_hold * 1e3, longest_run, holders.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 40;
  const qv::bench::BenchFolder folder = qv::bench::issuing_bench_folder("qv-invoice-bench");
  const fs::path& root = folder.path();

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
      const std::vector<json> rows = qv::bench::stored_rows(*store, threads * count);
      const std::string name = std::string(mode) + "-" + std::to_string(threads);
      print_line(
          mode, threads, issued, "bare INSERT+COMMIT",
          qv::bench::bare_insert_rate(root / ("bare-" + name + ".db"), rows, threads, nullptr));
      if (local) {
        print_line(
            mode, threads, issued, "bare commit + XAdES",
            qv::bench::bare_insert_rate(root / ("signed-" + name + ".db"), rows, threads, sign));
      }
    }
    two_process_run(root, mode, 8, count);
  }
  return 0;
}
