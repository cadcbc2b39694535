// Milliseconds per invoice PDF: the warm long-lived renderer against one headless Chromium run
// per document (--print-to-pdf) on the same HTML. Usage: bench_html_pdf_bench [documents]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "models/invoice.h"
#include "services/documents/document_service.h"
#include "services/verifactu/qr_service.h"
#include "utils/html_pdf.h"

// Handed to posix_spawn so that Chromium inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

// The index only changes the invoice number: 0 gives 100000 and 19 gives 100019. Everything else
// is the same, so the documents cost about the same to print.
models::Invoice sample_invoice(int number) {
  models::InvoiceFields f;
  f.invoice_series = "A-2025";
  f.invoice_number = std::to_string(100000 + number);
  f.issue_date = *utils::parse_iso_datetime("2025-03-15T10:30:00");
  f.issuer.name = "Taller Quorvanta S.L.";
  f.issuer.nif = "B12345678";
  f.issuer.address = "Calle Mayor 1, 28001 Madrid";
  f.recipient =
      models::Recipient(models::RecipientFields{.name = "Cliente Ejemplo S.A.",
                                                .address = "Avenida del Puerto 8, Valencia",
                                                .nif = "A87654321"});
  // Quantity and price grow together: the first line is 1 x 12.5, the second 2 x 25.0 and the
  // eighth 8 x 100.0. Even lines carry 21 % and odd ones 10 %, so each invoice mixes two rates.
  for (int line = 0; line < 8; ++line) {
    f.items.push_back(models::InvoiceItem({.description = "Servicio " + std::to_string(line),
                                           .quantity = line + 1,
                                           .unit_price = 12.5 * (line + 1),
                                           .vat_rate = line % 2 == 0 ? 21.0 : 10.0}));
  }
  f.environment = "production";
  return models::Invoice(f);
}

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One Chromium process that prints one file and exits.
bool one_shot(const fs::path& html, const fs::path& pdf, const fs::path& profile) {
  // The strings own the text that argv points into, so they must outlive the spawn. The profile
  // folder comes from the caller, who passes a different one each time, so no run reuses or waits
  // for another's profile.
  std::vector<std::string> args = {"/usr/bin/chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.string(),
                                   "--no-pdf-header-footer",
                                   "--print-to-pdf=" + pdf.string()};
  // Chromium refuses to start as root while its sandbox is on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.push_back("file://" + html.string());
  std::vector<char*> argv;
  // Pointers are collected only once args is complete, because a later push_back could move the
  // strings and leave them dangling. The null added after the loop ends the list, as posix_spawn
  // requires.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output and errors of the child go to /dev/null, which keeps Chromium's messages out of the
  // figures.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The program path is used as given, with no search through PATH. Failure comes back as a
  // nonzero return value, and the file actions are released before it is examined, so both
  // outcomes free them.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A normal exit with code 0 is not enough: the PDF must also exist, or the run counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(pdf);
}

}  // namespace

int main(int argc, char** argv) {
  // At least one document, since pages.front() and the divisions below need it. Text that is not a
  // number reads as 0 and becomes 1.
  const int documents = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const qv::bench::BenchFolder run_folder("qv-html-pdf-bench");
  const fs::path& work = run_folder.path();

  const services::DocumentService service(std::make_shared<services::QRService>(), {});
  std::vector<std::string> pages;
  // All pages are generated before either clock starts, so both ways print identical HTML and
  // neither timing includes building it.
  for (int i = 0; i < documents; ++i) pages.push_back(service.generate_html(sample_invoice(i)));

  utils::HtmlPdfRenderer renderer;
  renderer.render(pages.front());  // start and warm the browser
  // The clock starts after the first render, so browser start-up is left out of the warm figure.
  // The first page is rendered again inside the loop, which keeps the divisor equal to the number
  // of timed renders.
  const Clock::time_point warm_start = Clock::now();
  for (const std::string& page : pages) renderer.render(page);
  const double warm_ms = milliseconds_since(warm_start) / documents;

  const Clock::time_point cold_start = Clock::now();
  for (int i = 0; i < documents; ++i) {
    const fs::path html = work / ("invoice" + std::to_string(i) + ".html");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Chromium opens it. This write counts towards the one-shot time.
    std::ofstream(html, std::ios::binary) << pages[static_cast<std::size_t>(i)];
    // One failed run ends the benchmark with exit code 1 before any figure is printed, since the
    // average would otherwise include a document that was not made.
    if (!one_shot(html, work / ("invoice" + std::to_string(i) + ".pdf"),
                  work / ("profile" + std::to_string(i)))) {
      std::fprintf(stderr, "one-shot Chromium run %d failed\n", i);
      return 1;
    }
  }
  const double cold_ms = milliseconds_since(cold_start) / documents;

  std::printf("documents: %d\n", documents);
  std::printf("warm renderer: %.1f ms per invoice\n", warm_ms);
  std::printf("one-shot chromium --print-to-pdf: %.1f ms per invoice\n", cold_ms);
  std::printf("ratio one-shot / warm: %.1f\n", cold_ms / warm_ms);
  return 0;
}
