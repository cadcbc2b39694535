// Issuing from several processes on one data folder, in the local signed mode with the program's
// renderer: the combined rate of 1, 2 and 4 processes, each issuing N invoices after one that is
// not counted (it starts the renderer), beside a bare INSERT+COMMIT of the same rows and that
// commit plus one bare XAdES signature. Usage: bench_issue_processes_bench [N]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bare_insert.h"
#include "bench_issue_invoice.h"
#include "config/secure_config.h"
#include "issuing_bench_folder.h"
#include "models/invoice.h"
#include "services/issuing/invoice_service.h"
#include "services/signing/own_key_service.h"
#include "services/store/storage_service.h"
#include "services/verifactu/xml_service_signing.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qv::bench::ISSUER_NIF;
using qv::bench::sample_invoice;

// A child: issues one invoice, says it is ready, waits for `start` to close, issues `count`
// more; exits with the number that failed or came without their PDF.
[[noreturn]] void issuing_child(int ready, int start, int count) {
  services::InvoiceService::Options options;
  options.make_renderer = services::document_renderer();
  services::InvoiceService service(std::make_shared<services::StorageService>(), {},
                                   std::move(options));
  const auto issue = [&service] {
    models::Invoice invoice = sample_invoice();
    const services::CreateInvoiceResult result =
        service.create_invoice(invoice, models::SystemInfo{}, "es", true, false, false);
    return result.success && result.message.find("PDF conversion failed") == std::string::npos;
  };
  int failures = issue() ? 0 : 1;
  char byte = 'r';
  if (::write(ready, &byte, 1) != 1) ::_exit(255);
  while (::read(start, &byte, 1) > 0) {
  }
  for (int i = 0; i < count; ++i) failures += issue() ? 0 : 1;
  ::_exit(std::min(failures, 255));
}

// Invoices per second issued by `processes` processes together, `count` each.
double combined_rate(int processes, int count, int* failures) {
  int ready[2];
  int start[2];
  if (::pipe(ready) != 0 || ::pipe(start) != 0) std::exit(1);
  std::fflush(stdout);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(start[1]);
      issuing_child(ready[1], start[0], count);
    }
    children.push_back(pid);
  }
  ::close(ready[1]);
  ::close(start[0]);
  char byte = 0;
  for (int p = 0; p < processes; ++p) {
    if (::read(ready[0], &byte, 1) != 1) break;
  }
  ::close(ready[0]);
  const auto begin = Clock::now();
  ::close(start[1]);
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    *failures += WIFEXITED(status) ? WEXITSTATUS(status) : count;
  }
  const std::chrono::duration<double> elapsed = Clock::now() - begin;
  return processes * count / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const qv::bench::BenchFolder folder = qv::bench::issuing_bench_folder("qv-issue-processes");
  const fs::path& root = folder.path();
  config::SecureConfig().set("verifactu_mode", "local_compliance");
  services::own_key_service::create(ISSUER_NIF, "Emisora de Pruebas S.L.");

  std::printf("Issuing in the local signed mode with the renderer, %d invoices per process\n",
              count);
  int failures = 0;
  for (const int processes : {1, 2, 4}) {
    std::printf("%d process%s  combined %8.1f invoices/s\n", processes,
                processes == 1 ? "  " : "es", combined_rate(processes, count, &failures));
  }
  if (failures > 0) std::printf("%d issues failed or came without their PDF\n", failures);

  const auto store = std::make_shared<services::StorageService>();
  const std::vector<qv::json> rows = qv::bench::stored_rows(*store, 7 * count);
  const auto credential = services::resolve_signing_credentials(ISSUER_NIF);
  const models::Invoice probe = sample_invoice();
  const std::string unsigned_xml = services::XMLService().generate_invoice_xml(
      models::VerifactuRecord(models::VerifactuRecordFields{.invoice = probe}), false, false,
      std::nullopt, true);
  std::printf("bare INSERT+COMMIT     %8.1f rows/s\n",
              qv::bench::bare_insert_rate(root / "bare.db", rows, 1, nullptr));
  std::printf("bare commit + XAdES    %8.1f rows/s\n",
              qv::bench::bare_insert_rate(root / "signed.db", rows, 1, [&] {
                services::sign_xades_root_standalone(unsigned_xml, credential->path,
                                                     credential->password);
              }));
  return failures == 0 ? 0 : 1;
}
